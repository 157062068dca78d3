// The stream forms of arrays of values as the program (or a client, on a server) hands them over:
// byte 0 says which form (even: the native one, odd: the list of values) and which field the
// array is compared with (byte 0 / 2 modulo 3: Name, Age, Score), the rest is the form. A query
// with the array runs over a small table: any form is read, or refused and asked per record.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/strata_callbacks.h"
#include "engine/strata_query.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "fuzz/engine_fuzz_support.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_single.h"

using namespace kelp;

namespace {

struct Fixture : engine_fuzz::Base {
  Fixture() : Base("q7-array-fuzz", {{"Name", 10}, {"Age", 4}, {"Score", 6}}) {
    const char* names[] = {"alpha", "Élan", "a@b", "", "beta"};
    for (int i = 0; i < 20; ++i) {
      auto record = VRefPtr<CStrataRecord>::Adopt(fTable->NewRecord(fContext.Get()));
      record->SetString(1, VString(names[i % 5]));
      record->SetLong(2, i);
      record->SetReal(3, i / 4.0);
      record->Save();
    }
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// An array whose stream form is the fuzzer's bytes; it finds nothing by itself.
struct Bytes final : StrataArrayOfValues {
  const uint8_t* fData = nullptr;
  size_t fSize = 0;
  OsType fSignature = kStrataArrayOfValues_Native;
  bool Find(const VValueSingle&, const StrataCompareOptions&) const override { return false; }
  sLONG Count() const override { return 1; }
  VError PutInto(VStream& stream) const override { return stream.PutData(fData, fSize); }
  OsType GetSignature() const override { return fSignature; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Fixture& f = Shared();
  StErrorContextInstaller quiet(false);
  auto values = VRefPtr<Bytes>::Adopt(new Bytes);
  values->fData = data + 1;
  values->fSize = size - 1;
  values->fSignature = data[0] & 1 ? kStrataArrayOfValues_Values : kStrataArrayOfValues_Native;
  auto field = VRefPtr<CStrataField>::Adopt(f.fTable->RetainNthField(1 + (data[0] >> 1) % 3));
  auto query = VRefPtr<CStrataQuery>::Adopt(f.fTable->NewQuery());
  if (!query->AddCriteriaWithArray(field.Get(), data[0] & 0x40 ? 13 : 1, values.Get())) std::abort();
  VError error = VE_OK;
  auto found = VRefPtr<CStrataSelection>::Adopt(f.fTable->ExecuteQuery(query.Get(), f.fContext.Get(), nullptr,
                                                                        nullptr, 0, 0, &error));
  if (!found || error != VE_OK || found->CountRecordsInSelection() > 20) std::abort();
  return 0;
}
