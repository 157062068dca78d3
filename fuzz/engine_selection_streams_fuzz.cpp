// The stream forms of selections and sets as a peer or a set file may hand them over: byte 0 says
// which (even: a selection, odd: a set), the rest is the form. What reads back is written again
// and must read back the same.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/strata_base.h"
#include "fuzz/engine_fuzz_support.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_bag.h"

using namespace kelp;

namespace {

// One base for the whole run: a table of 100 records.
struct Fixture : engine_fuzz::Base {
  Fixture() : Base("q7-selection-fuzz", {{"Number", 4}}) {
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
  if (size < 1) return 0;
  Fixture& f = Shared();
  StErrorContextInstaller quiet(false);
  VMemoryStream input;
  input.OpenWriting();
  input.PutData(data + 1, size - 1);
  input.CloseWriting();
  input.OpenReading();
  VMemoryStream again;
  again.OpenWriting();
  if (data[0] & 1) {
    auto set = VRefPtr<CStrataSet>::Adopt(f.fBase->BuildSetFromServer(input, f.fContext.Get(), f.fTable.Get()));
    if (!set) return 0;
    set->WriteToStream(again);
    again.CloseWriting();
    again.OpenReading();
    auto copy = VRefPtr<CStrataSet>::Adopt(f.fBase->BuildSetFromServer(again, f.fContext.Get(), f.fTable.Get()));
    if (!copy || copy->CountMarkedRecords() != set->CountMarkedRecords() ||
        copy->GetMaxRecords() != set->GetMaxRecords())
      std::abort();
  } else {
    auto selection =
        VRefPtr<CStrataSelection>::Adopt(f.fBase->BuildSelectionFromServer(input, f.fContext.Get(), f.fTable.Get()));
    if (!selection) return 0;
    selection->ToServer(again, f.fContext.Get());
    again.CloseWriting();
    again.OpenReading();
    auto copy =
        VRefPtr<CStrataSelection>::Adopt(f.fBase->BuildSelectionFromServer(again, f.fContext.Get(), f.fTable.Get()));
    if (!copy || copy->CountRecordsInSelection() != selection->CountRecordsInSelection()) std::abort();
    for (sLONG8 p = 1; p <= copy->CountRecordsInSelection(); ++p)
      if (copy->GetSelectedRecordID(p) != selection->GetSelectedRecordID(p)) std::abort();
  }
  return 0;
}
