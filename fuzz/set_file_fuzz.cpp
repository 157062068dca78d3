// Set files as a user may hand them to the set loading command: any bytes, read into a set of a
// table of 100 records. Nothing may crash or allocate what the file does not hold; a file that reads
// is written again and must read back the same set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "data/set_file.h"
#include "data/user_set.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "fuzz/engine_fuzz_support.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstream.h"

using namespace kelp;

namespace {

struct Fixture : engine_fuzz::Base {
  Fixture() : Base("q7-set-file-fuzz", {{"Number", 4}}) {
    for (int i = 0; i < 100; ++i) {
      auto record = VRefPtr<CStrataRecord>::Adopt(fTable->NewRecord(fContext.Get()));
      record->SetLong(1, i);
      record->Save();
    }
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fixture& f = Shared();
  StErrorContextInstaller quiet(false);
  VConstPtrStream input(data, size);
  input.OpenReading();
  auto set = VRefPtr<CStrataSet>::Adopt(f.fTable->NewSet());
  int32_t current = -1;
  if (ReadSetFile(input, *set, &current) != 0) return 0;
  auto named = VRefPtr<VNamedSet>::Adopt(VNamedSet::Create(1, VString("S"), set.Get(), current, -1));
  VMemoryStream again;
  again.OpenWriting();
  if (WriteSetFile(again, *named) != 0) std::abort();
  again.CloseWriting();
  again.OpenReading();
  auto copy = VRefPtr<CStrataSet>::Adopt(f.fTable->NewSet());
  int32_t currentAgain = -2;
  if (ReadSetFile(again, *copy, &currentAgain) != 0 || currentAgain != current ||
      copy->CountMarkedRecords() != set->CountMarkedRecords())
    std::abort();
  for (sLONG8 id = set->FindNextMarked(0); id >= 0; id = set->FindNextMarked(id + 1))
    if (!copy->IsOn(id)) std::abort();
  return 0;
}
