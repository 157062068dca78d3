// The engine cache and diagnostic commands from method text on the data commands' test database:
// the cache size and flush threshold, a flush that the sqlite3 tool sees, the priorities passed to
// the engine, the last query's plan compared with SQLite's own for the same statement, the cache
// report with and without a base, the selection marker, and the locks a second process holds.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "language/runtime/base_context.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vstring.h"
#include "testing/harness/record_test_database.h"
#include "testing/support/engine/strata_test_support.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

class CacheCommands : public testing::Test {
 protected:
  void SetUp() override {
    fData = std::make_unique<record_test::RecordTestDatabase>();
    ASSERT_TRUE(fData->IsReady()) << fData->Problem();
  }
  void TearDown() override { fData.reset(); }

  std::string Run(const std::string& text) { return fData->Run(text); }
  VRefPtr<CStrataManager> Manager() { return VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager()); }
  std::string DataFile() {
    VString path;
    fData->Db().Base()->GetDataFilePath(path);
    return path.ToUTF8();
  }

  std::unique_ptr<record_test::RecordTestDatabase> fData;
};

TEST_F(CacheCommands, CacheSizeAndFlushThreshold) {
  EXPECT_EQ(Run("Set cache size(100000000)\n$0:=Get cache size"), "100000000r | none");
  EXPECT_EQ(Manager()->GetFlushThreshold(), 10000000u);  // a tenth of the size when not given
  EXPECT_EQ(Run("Set cache size(50000000; 123456)\n$0:=Get cache size"), "50000000r | none");
  EXPECT_EQ(Manager()->GetFlushThreshold(), 123456u);
  // Sizes the machine cannot give are kept within a few MiB and its memory.
  EXPECT_EQ(Run("Set cache size(-5)\n$0:=Get cache size"), "4194304r | none");
  Run("Set cache size(1e30)");
  EXPECT_GT(Manager()->GetCacheSize(), 4194304u);
  EXPECT_LT(Manager()->GetCacheSize(), 1ull << 50);
}

TEST_F(CacheCommands, AFlushWritesSavedRecordsToTheDataFile) {
  for (const char* call : {"Flush data cache", "Flush data cache(*)", "Flush data cache(0)"}) {
    Manager()->SetFlushThreshold(1ull << 40);
    const std::string before = strata_test::RunSQLite(DataFile(), "SELECT count(*) FROM v_People");
    EXPECT_EQ(Run("Create new record([People])\n[People]Name:=\"flushed\"\nSave current record([People])\n" + std::string(call)),
              "undefined | none") << call;
    EXPECT_EQ(std::stoi(strata_test::RunSQLite(DataFile(), "SELECT count(*) FROM v_People")), std::stoi(before) + 1)
        << call;
  }
}

TEST_F(CacheCommands, PrioritiesReachTheEngineShifted) {
  struct Case {
    const char* set;
    const char* get;
    const char* expected;
  } cases[] = {
      {"Set table cache priority([People]; -1)", "Get table cache priority([People])", "0"},
      {"Set table cache priority([People]; 0)", "Get table cache priority([People])", "1500"},
      {"Set table cache priority([People]; 20)\nAdjust table cache priority([People]; 5)",
       "Get table cache priority([People])", "1525"},
      {"Set BLOB cache priority([People]; 7)", "Get BLOB cache priority([People])", "1507"},
      {"Set index cache priority([People]Name; 3)", "Get index cache priority([People]Name)", "1503"},
      {"Set index cache priority([People]Name; -1)", "Get index cache priority([People]Name)", "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(std::string(c.set) + "\n$0:=" + c.get), std::string(c.expected) + " | none") << c.set;
  }
}

TEST_F(CacheCommands, TheLastQueryPlanIsSQLitesPlan) {
  for (int i = 0; i < 50; ++i) {
    Run("Create new record([People])\n[People]Name:=\"p" + std::to_string(i) + "\"\n[People]Count:=" + std::to_string(i) +
        "\nSave current record([People])");
  }
  fData->Flush();
  // The plan names the index SQLite chose for the indexed field: the data file holds it, on that
  // column of the table, as the sqlite3 tool reads it. The other field has none: SQLite scans.
  const std::string indexed = Run("Set query description(True)\nSearch records([People];[People]Name;=;\"p7\")\n"
                                  "$0:=Last query plan(0)");
  const size_t at = indexed.find("USING INDEX ");
  ASSERT_NE(at, std::string::npos) << indexed;
  const std::string index = indexed.substr(at + 12, indexed.find(' ', at + 12) - at - 12);
  const std::string definition =
      strata_test::RunSQLite(DataFile(), "SELECT sql FROM sqlite_master WHERE type='index' AND name='" + index + "'");
  const size_t column = definition.find("(\"f_");
  ASSERT_NE(column, std::string::npos) << index << ": " << definition;
  const std::string columnName = definition.substr(column + 1, definition.find('"', column + 2) - column);
  const std::string view = strata_test::RunSQLite(DataFile(), "SELECT sql FROM sqlite_master WHERE name='v_People'");
  EXPECT_NE(view.find(columnName + " AS \"Name\""), std::string::npos) << columnName << ": " << view;
  const std::string scanned = Run("Search records([People];[People]Count;=;7)\n$0:=Last query plan(0)");
  EXPECT_EQ(scanned.find("INDEX"), std::string::npos) << scanned;
  EXPECT_NE(scanned.find("SCAN"), std::string::npos) << scanned;
  EXPECT_NE(strata_test::RunSQLite(DataFile(), "EXPLAIN QUERY PLAN SELECT rowid FROM v_People WHERE Count = 7").find("SCAN"),
            std::string::npos);
  // Without the description on, the path and plan stay those of the last described query.
  EXPECT_NE(Run("$0:=Last query path(0)"), "'' | none");
}

TEST_F(CacheCommands, ReportsAndTheSelectionMarker) {
  EXPECT_EQ(Run("$0:=Value to JSON(Selection marker object([Cities]))"),
            R"('{"__$SELECTION":true,"__$TABLE":2}' | none)");
  const std::string own = Run("$0:=Value to JSON(Get cache report)");
  EXPECT_NE(own.find("\"cacheSize\""), std::string::npos) << own;
  EXPECT_NE(own.find("\"dataFile\""), std::string::npos) << own;
  const std::string all = Run("$0:=Value to JSON(Get cache report(JSON to value(\"{\\\"dbFilter\\\":\\\"all\\\"}\")))");
  EXPECT_EQ(all.find("\"dataFile\""), std::string::npos) << all;
  const std::string dumped =
      Run("$0:=Value to JSON(Get cache report(JSON to value(\"{\\\"dbFilter\\\":\\\"all\\\",\\\"dumpMem\\\":{}}\")))");
  EXPECT_NE(dumped.find("\"dataFile\""), std::string::npos) << dumped;
  const std::string objects = Run("$0:=Value to JSON(Get engine measures)");
  EXPECT_EQ(objects.find("undefined"), std::string::npos) << objects;
}

TEST_F(CacheCommands, LocksHeldByAnotherProcessAreListed) {
  const std::string saved = Run("Create new record([People])\n[People]Name:=\"held\"\nSave current record([People])\n"
                                "$0:=Current record number([People])\nUnload current record([People])");
  const kelp::sLONG8 id = std::stoll(saved);
  fData->Flush();
  EXPECT_EQ(Run("$0:=Value to JSON(Get record locks report([People]))"), R"('{"records":[]}' | none)");
  // Another process of the engine holds the record for writing.
  VRefPtr<CStrataTable> people = fData->Db().EngineTable("People");
  auto other = VRefPtr<CStrataContext>::Adopt(Manager()->NewContext());
  auto otherBase = VRefPtr<CStrataBaseContext>::Adopt(other->RetainBaseContext(fData->Db().Base(), true));
  auto record = VRefPtr<CStrataRecord>::Adopt(people->LoadRecord(id, kStrataLoad_Write, otherBase.Get()));
  ASSERT_TRUE(record);
  const std::string locks = Run("$0:=Value to JSON(Get record locks report([People]))");
  EXPECT_NE(locks.find("\"record\":" + std::to_string(id)), std::string::npos) << locks;
  record = nullptr;
  EXPECT_EQ(Run("$0:=Value to JSON(Get record locks report([People]))"), R"('{"records":[]}' | none)");
}

}  // namespace
