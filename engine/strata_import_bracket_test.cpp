// The bracket of a bulk import: its refusals, index upkeep paused in between, every paused index
// built once at the end, and duplicate keys of a unique index reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_errors.h"
#include "engine/strata_index.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vsync_event.h"
#include "testing/support/engine/strata_test_support.h"

using namespace kelp;

namespace {

// Field numbers in creation order: Name is field 1 and Code is field 2.
enum : sLONG { kName = 1, kCode };

using kelp::AdoptRef;

class ImportBracketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fRoot = strata_test::MakeFolder("q7-import-test");
    ASSERT_FALSE(fRoot.empty());
    fManager = AdoptRef(CStrataManager::RetainManager());
    fBase = strata_test::CreateBase(*fManager, fRoot, "app", {{"Name", 10}, {"Code", 4}});
    ASSERT_TRUE(fBase);
    fTable = AdoptRef(fBase->RetainNthTable(1));
    fProcess = AdoptRef(fManager->NewContext());
    fContext = AdoptRef(fProcess->RetainBaseContext(fBase.Get(), true));
    // Name gets a plain index and Code a unique one. The test later expects them back from
    // RetainImportIndexes in this order. Waiting on each event makes both builds finish before any
    // test runs.
    for (auto [field, unique] : {std::pair{kName, false}, std::pair{kCode, true}}) {
      auto done = AdoptRef(new VSyncEvent);
      ASSERT_EQ(fBase->CreateIndexOnOneField(AdoptRef(fTable->RetainNthField(field)).Get(), 0, unique, nullptr, 0,
                                             nullptr, nullptr, 0, done.Get(), fContext.Get()),
                VE_OK);
      done->Wait();
    }
  }
  void TearDown() override {
    fContext = nullptr;
    fProcess = nullptr;
    fTable = nullptr;
    // Forget hands the base's reference to CloseAndRelease, after the contexts that refer to it
    // are dropped.
    if (fBase) fBase.Forget()->CloseAndRelease(true);
    strata_test::RemoveFolder(fRoot);
    // Clears errors pushed during the test so they do not carry into the next one.
    GetCurrentErrorContext().Clear();
  }
  bool Add(const std::string& name, sLONG code) {
    auto record = AdoptRef(fTable->NewRecord(fContext.Get()));
    record->SetString(kName, VString(name));
    record->SetLong(kCode, code);
    return record->Save();
  }
  // The SQLite indexes of the data file, as the sqlite3 tool counts them.
  std::string IndexCount() {
    // The tool prints the count followed by a newline, so the expected strings end in "\n".
    return strata_test::RunSQLite(fRoot + "/app.q7d", "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'i_%'");
  }

  std::string fRoot;
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataBase> fBase;
  VRefPtr<CStrataTable> fTable;
  VRefPtr<CStrataContext> fProcess;
  VRefPtr<CStrataBaseContext> fContext;
};

TEST_F(ImportBracketTest, IndexesAreBuiltOnceAtTheEndAndDuplicatesReported) {
  ASSERT_EQ(IndexCount(), "2\n");
  ASSERT_EQ(fBase->CheckBeforeDataImport(), VE_OK);
  fBase->BeginDataImport();
  {
    StErrorContextInstaller quiet(false);
    // The first import is still running, so a second check is refused with VE_DB_FILE_BUSY.
    EXPECT_EQ(fBase->CheckBeforeDataImport(), VE_DB_FILE_BUSY) << "one import at a time";
  }
  EXPECT_EQ(IndexCount(), "0\n") << "no index upkeep during the import";
  // These saves use codes 0 to 299, so the save below with code 7 repeats record 7's key in the
  // unique index.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(Add("name " + std::to_string(i), i));
  ASSERT_TRUE(Add("again", 7)) << "a paused unique index checks nothing";
  EXPECT_EQ(fBase->EndDataImport(0, 0, 0), VE_OK);
  // Only the Name index is rebuilt, because the Code build met the duplicate key and removed its
  // index.
  EXPECT_EQ(IndexCount(), "1\n") << "the index of names built; the unique one met duplicates";

  std::vector<CStrataIndex*> indexes;
  // EndDataImport has already waited for both builds, so the build errors read here are final.
  fBase->RetainImportIndexes(indexes, 0, 1);
  ASSERT_EQ(indexes.size(), 2u);
  std::vector<std::pair<VError, VString>> seen;
  for (CStrataIndex* index : indexes) {
    auto field = AdoptRef(index->RetainTargetField());
    VString name;
    if (field) field->GetName(name);
    seen.emplace_back(index->GetBuildError(), name);
    // Balances the retain made by RetainImportIndexes.
    index->Release();
  }
  EXPECT_EQ(seen[0], std::make_pair(VE_OK, VString("Name")));
  EXPECT_EQ(seen[1], std::make_pair(VE_DB_DUPLICATE_KEYS, VString("Code")));
  // The failed unique build removes only the index: 300 records plus the duplicate make 301.
  EXPECT_EQ(fTable->CountRecordsInTable(fContext.Get()), 301) << "the records all stay";
  EXPECT_EQ(fBase->EndDataImport(0, 0, 0), VE_OK) << "an end without a beginning does nothing";
}

TEST_F(ImportBracketTest, AnImportCannotStartOverAnOpenTransaction) {
  // An open transaction in any context of the base refuses the import, and the rollback lifts the
  // refusal.
  ASSERT_EQ(fContext->StartTransaction(0), VE_OK);
  {
    StErrorContextInstaller quiet(false);
    EXPECT_EQ(fBase->CheckBeforeDataImport(), VE_DB_TRANSACTION_OPEN);
  }
  ASSERT_EQ(fContext->RollBackTransaction(), VE_OK);
  EXPECT_EQ(fBase->CheckBeforeDataImport(), VE_OK);
}

}  // namespace
