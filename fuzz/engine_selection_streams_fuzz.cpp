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

// One base for the whole run: a table of 100 records, its files removed at exit.
struct Fixture {
  std::string fFolder;
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataBase> fBase;
  VRefPtr<CStrataTable> fTable;
  VRefPtr<CStrataBaseContext> fContext;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "q7-selection-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    fFolder = pattern;
    fManager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    auto file = [&](const char* name) {
      return VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(fFolder + "/" + name))));
    };
    VError error = VE_OK;
    fBase = VRefPtr<CStrataBase>::Adopt(fManager->CreateBase(file("fuzz.q7b").Get(), 2, nullptr, &error));
    auto table = VRefPtr<VValueBag>::Adopt(new VValueBag);
    table->SetAttribute("name", "Items");
    auto field = VRefPtr<VValueBag>::Adopt(new VValueBag);
    field->SetAttribute("name", "Number");
    field->SetAttribute("type", sLONG(4));
    table->AddElement("field", field.Get());
    auto structure = VRefPtr<VValueBag>::Adopt(new VValueBag);
    structure->AddElement("table", table.Get());
    if (!fBase || fBase->CreateElements(*structure) != VE_OK ||
        !fBase->CreateData(file("fuzz.q7d").Get(), 2, nullptr, 0, &error))
      std::abort();
    fTable = VRefPtr<CStrataTable>::Adopt(fBase->RetainNthTable(1));
    fContext = VRefPtr<CStrataBaseContext>::Adopt(fBase->NewContext());
    for (int i = 0; i < 100; ++i) {
      auto record = VRefPtr<CStrataRecord>::Adopt(fTable->NewRecord(fContext.Get()));
      record->SetLong(1, i);
      record->Save();
    }
  }
  ~Fixture() {
    fContext = nullptr;
    fTable = nullptr;
    if (fBase) fBase.Forget()->CloseAndRelease(true);
    std::error_code ignored;
    std::filesystem::remove_all(fFolder, ignored);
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
