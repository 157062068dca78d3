// Change streams and change sets as a client or a peer may send them: byte 0 says what reads the
// rest (even: the change-stream reader, one change at a time; odd: IntegrateReplication, binary
// or, with bit 1, JSON). An integration that fails must leave the table as it was.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_replication.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/basalt/vvalue_single.h"
#include "testing/support/engine/strata_test_support.h"

using namespace kelp;

namespace {

// The table's identity, which the seeds carry: 00112233-...-FF.
constexpr const char* kTableUUID = "00112233445566778899AABBCCDDEEFF";

// One base for the whole run: a synchronised table "Items" (Key, Name, Amount; primary key Key).
struct Fixture {
  std::string fFolder;
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataBase> fBase;
  VRefPtr<CStrataTable> fTable;
  VRefPtr<CStrataBaseContext> fContext;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "q7-change-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    fFolder = pattern;
    fManager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    auto file = [&](const char* name) { return VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(fFolder + name)))); };
    VError error = VE_OK;
    fBase = VRefPtr<CStrataBase>::Adopt(fManager->CreateBase(file("/f.q7b").Get(), 2, nullptr, &error));
    if (!fBase) std::abort();
    auto table = strata_test::TableBag("Items", {{"Key", 4}, {"Name", 10}, {"Amount", 6}});
    table->SetAttribute("uuid", kTableUUID);
    table->SetAttribute("keep_record_sync_info", true);
    strata_test::AddPrimaryKey(*table, "Items", "Key");
    auto structure = VRefPtr<VValueBag>::Adopt(new VValueBag);
    structure->AddElement("table", table.Get());
    if (fBase->CreateElements(*structure) != VE_OK || !fBase->CreateData(file("/f.q7d").Get(), 2, nullptr, 0, &error))
      std::abort();
    fTable = VRefPtr<CStrataTable>::Adopt(fBase->RetainNthTable(1));
    fContext = VRefPtr<CStrataBaseContext>::Adopt(fBase->NewContext());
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
  VMemoryStream input(data + 1, size - 1);
  input.OpenReading();
  if ((data[0] & 1) == 0) {
    for (int n = 0; n < 10000; ++n) {
      uBYTE action = kStrataReplication_BeforeRead;
      sLONG8 stamp = 0, time = 0;
      std::vector<VValueSingle*> keys, values;
      VError error = f.fTable->GetModificationsSinceStamp(input, f.fContext.Get(), action, stamp, time, keys, values);
      for (VValueSingle* value : keys) delete value;
      for (VValueSingle* value : values) delete value;
      if (error || action == kStrataReplication_Invalid) break;
    }
    return 0;
  }
  const sLONG8 before = f.fTable->CountRecordsInTable(f.fContext.Get());
  sLONG8 stamp = 1, changed = 0;
  VError error = f.fTable->IntegrateReplication(input, f.fContext.Get(), {}, nullptr, stamp, &changed, (data[0] & 2) == 0);
  if (error && f.fTable->CountRecordsInTable(f.fContext.Get()) != before) std::abort();
  if (!error && stamp < 1) std::abort();
  return 0;
}
