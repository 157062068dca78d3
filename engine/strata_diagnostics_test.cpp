// Diagnostics: the JSON reports read by jq, the engine parameters and their refusals, the test
// hooks and the operations that answer nothing yet.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vjson_writer.h"
#include "platform/basalt/vvalue_bag.h"
#include "testing/support/core/file_test_support.h"
#include "testing/support/engine/strata_test_support.h"

using namespace kelp;

namespace {

// Turns a JSON value into UTF-8 text for RunJq: the writer fills a VString, which is converted
// once at the end.
std::string Text(const VJSONValue& value) {
  VString text;
  VJSONWriter().StringifyValue(value, text);
  return text.ToUTF8();
}

using test_files::ReadFile;

// Each test gets a fresh folder holding the base "d" with one table and one field, plus the
// retained manager, that table and a context on the base.
class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fFolder = strata_test::MakeFolder("q7-diagnostics-test");
    ASSERT_FALSE(fFolder.empty());
    // Adopt takes over the reference RetainManager returns, so the ref pointer's release in
    // TearDown balances it.
    fManager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    fBase = strata_test::CreateBase(*fManager, fFolder, "d", {{"Name", 10}});
    ASSERT_TRUE(fBase);
    fTable = VRefPtr<CStrataTable>::Adopt(fBase->RetainNthTable(1));
    fContext = VRefPtr<CStrataBaseContext>::Adopt(fBase->NewContext());
  }
  // Undoes SetUp in reverse: the context and table references go before the base is closed, and
  // the folder is removed only after the manager reference is dropped.
  void TearDown() override {
    fContext = nullptr;
    fTable = nullptr;
    // Forget hands the single reference to CloseAndRelease, so fBase is null afterwards and is not
    // released a second time; the check skips a SetUp that failed before the base existed.
    if (fBase) fBase.Forget()->CloseAndRelease(true);
    fManager = nullptr;
    strata_test::RemoveFolder(fFolder);
  }

  std::string fFolder;
  VRefPtr<CStrataManager> fManager;
  VRefPtr<CStrataBase> fBase;
  VRefPtr<CStrataTable> fTable;
  VRefPtr<CStrataBaseContext> fContext;
};

TEST_F(DiagnosticsTest, ReportsParametersAndStubs) {
  for (int i = 0; i < 3; ++i) {
    auto record = VRefPtr<CStrataRecord>::Adopt(fTable->NewRecord(fContext.Get()));
    ASSERT_TRUE(record->Save());
  }
  fManager->LogEvent(VString("checked \"quotes\""));
  // The event text holds quotes, so reading .events[-1] through jq shows that they survive JSON
  // escaping; the expected flush delay is read from the manager rather than fixed, as earlier
  // settings may have changed it.
  EXPECT_EQ(strata_test::RunJq(Text(fManager->RetainCacheInfo(VJSONValue(), fBase.Get())),
                               "[.base, .events[-1], (.cacheSize > 0), .flushDelay]", fFolder),
            "[\"d\",\"checked \\\"quotes\\\"\",true," + std::to_string(fManager->GetFlushDelay()) + "]\n");
  EXPECT_EQ(strata_test::RunJq(Text(fBase->RetainMeasures(VJSONValue())), "[.tables[] | [.name, .records]]", fFolder),
            "[[\"Items\",3]]\n");
  // The cache statistics are one of the operations that answer nothing: a null pointer.
  EXPECT_EQ(fManager->GetCacheStatistics(), nullptr);

  // Starts at -1 so that a Get that wrote nothing would not pass for the 7 set just before.
  sLONG8 value = -1;
  EXPECT_EQ(fManager->SetEngineParameter(42, 7), VE_OK);
  EXPECT_EQ(fManager->GetEngineParameter(42, value), VE_OK);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(fManager->SetEngineParameter(95, 1500), VE_OK);
  EXPECT_EQ(fManager->GetFlushDelay(), 1500) << "the flush delay the periodic flush keeps";
  {
    StErrorContextInstaller quiet(false);
    // Four refusals, each with VE_INVALID_PARAMETER: -1 for selector 42, 2^40 for 61, a zero flush
    // delay for 95, and any value for selector 7.
    for (auto [selector, bad] : {std::pair{42, -1LL}, std::pair{61, 1LL << 40}, std::pair{95, 0LL}, std::pair{7, 0LL}})
      EXPECT_EQ(fManager->SetEngineParameter(selector, bad), VE_INVALID_PARAMETER) << selector;
    EXPECT_EQ(fManager->RunTest(VString("nothing")), VE_UNIMPLEMENTED);
  }
  // Selector 61 still reads 0 after the refused 2^40, so a refusal stores nothing.
  EXPECT_EQ(fManager->GetEngineParameter(61, value), VE_OK);
  EXPECT_EQ(value, 0) << "a refused value changes nothing";
  // A delay of 20000 makes the later checks distinct: RunTest("flush") succeeds and TestCache(3)
  // answers that same 20000.
  fManager->SetEngineParameter(95, 20000);
  EXPECT_EQ(fManager->RunTest(VString("flush")), VE_OK);
  EXPECT_EQ(fManager->TestCache(3), 20000);

  // The vector starts with one element, so an empty result shows that GetRESTSessions cleared it
  // rather than leaving it as it was.
  std::vector<VUUID> sessions(1);
  fManager->GetRESTSessions(sessions);
  EXPECT_TRUE(sessions.empty());
  EXPECT_EQ(Text(fManager->RetainSchemaList()), "[]");
  EXPECT_EQ(fBase->RetainDataClass(VString("Items")), nullptr);
  // The numbered slot operations answer false or an empty result, whatever the arguments.
  EXPECT_FALSE(fBase->SlotOperation57(fContext.Get(), true, 1));
  EXPECT_FALSE(fBase->SlotOperation59(fContext.Get(), true, 1));
  EXPECT_TRUE(fBase->SlotOperation112(true).empty());
  EXPECT_TRUE(fBase->SlotOperation113(true).empty());
}

TEST_F(DiagnosticsTest, LiveObjectsAndLeaksAreCountedByClass) {
  // Reads the count of live record objects from the objects report.
  auto records = [&] { return strata_test::RunJq(Text(fManager->RetainObjectsInfo()), ".record", fFolder); };
  // Reads the leak report as [tracking flag, total leaks, leaks of records]; a class with no leak
  // has no key, which jq prints as null.
  auto leaks = [&] {
    VString report;
    fManager->GetMemoryLeaks(report);
    return strata_test::RunJq(report.ToUTF8(), "[.tracking, .total, .leaks.record]", fFolder);
  };
  // SetUp's base, table and context are alive, so each of their classes counts at least one.
  EXPECT_EQ(strata_test::RunJq(Text(fManager->RetainObjectsInfo()), "[.base >= 1, .table >= 1, .baseContext >= 1]",
                               fFolder),
            "[true,true,true]\n");
  EXPECT_EQ(records(), "0\n");

  fManager->StartMemoryLeakTracking();
  // Made while tracking, and still referenced when the report is read.
  auto leaked = VRefPtr<CStrataRecord>::Adopt(fTable->NewRecord(fContext.Get()));  // kept on purpose
  ASSERT_TRUE(leaked->Save());
  {
    // Released at the end of this block, so it is not a leak: the report below counts only the
    // kept record, [true,1,1].
    auto released = VRefPtr<CStrataRecord>::Adopt(fTable->NewRecord(fContext.Get()));
    ASSERT_TRUE(released->Save());
  }
  EXPECT_EQ(leaks(), "[true,1,1]\n");
  fManager->StopMemoryLeakTracking();
  // Loads record 1 after tracking stopped; it is live but not watched, so the leak report keeps
  // its count of 1 while the live count reaches 2.
  auto untracked = VRefPtr<CStrataRecord>::Adopt(fTable->LoadRecord(1, 0, fContext.Get()));
  ASSERT_TRUE(untracked);
  EXPECT_EQ(leaks(), "[false,1,1]\n") << "objects made after the stop are not watched";
  EXPECT_EQ(records(), "2\n");
  // Dropping the last tracked object empties the leak report, while the untracked record still
  // counts as live until it too is released.
  leaked = nullptr;
  EXPECT_EQ(leaks(), "[false,0,null]\n");
  untracked = nullptr;
  EXPECT_EQ(records(), "0\n");
}

TEST_F(DiagnosticsTest, TheCacheLogRecordsFlushesAndEventsInItsOwnFile) {
  // The path lies in a Logs subfolder that does not exist yet; StartCacheLog makes it, as the
  // assertion's message says.
  std::string path = fFolder + "/Logs/CacheLog_2026-12-14T04-40-09.txt";
  auto file = VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(path))));
  auto description = VRefPtr<VValueBag>::Adopt(new VValueBag);
  description->SetAttribute(VString("mem_stats_level"), sLONG(1));
  // Tabs and carriage returns inside an attribute value come out as spaces in the log, so
  // "Adaptative\t1\rFixed size\t0\r" is written as "Adaptative 1 Fixed size 0 " after its key and
  // a tab.
  description->SetAttribute(VString("cache_settings"), "Adaptative\t1\rFixed size\t0\r");
  ASSERT_EQ(fManager->StartCacheLog(file.Get(), description.Get()), VE_OK) << "its folder made";
  sLONG8 running = -1;
  // Selector 65 reads 1 while a cache log runs and 0 once it is stopped.
  EXPECT_EQ(fManager->GetEngineParameter(65, running), VE_OK);
  EXPECT_EQ(running, 1);

  auto record = VRefPtr<CStrataRecord>::Adopt(fTable->NewRecord(fContext.Get()));
  record->SetString(1, VString("logged"));
  ASSERT_TRUE(record->Save());
  // This flush writes a line naming the data file and its one row.
  fManager->FlushCache(true, false, 200);
  fManager->LogEvent(VString("a note"));
  {
    StErrorContextInstaller quiet(false);
    EXPECT_EQ(fManager->SetEngineParameter(65, 3), VE_INVALID_PARAMETER) << "a start needs its file";
    // The file already exists because the running log writes to it, so the start is refused and
    // the log goes on.
    EXPECT_EQ(fManager->StartCacheLog(file.Get(), nullptr), VE_FILE_ALREADY_EXISTS) << "never over a file";
  }
  EXPECT_TRUE(fManager->IsCacheLogStarted()) << "a refused start leaves the running log";
  // A new log stops the running one.
  ASSERT_EQ(fManager->StartCacheLog(VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(path + "2")))).Get(), nullptr),
            VE_OK);
  // Read only after the second start, which stopped the first log and so wrote its "stopped" line.
  std::string log = ReadFile(path);
  VString data;
  fBase->GetDataFilePath(data);
  // rfind with a start position of 0 finds the prefix only at offset 0, so the log must begin with
  // it.
  EXPECT_EQ(log.rfind("Cache log started\t", 0), 0u) << log;
  EXPECT_NE(log.find("\nmem_stats_level\t1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\ncache_settings\tAdaptative 1 Fixed size 0 \n"), std::string::npos) << log;
  // The flush line carries the base's data file path, read from the base rather than built here.
  EXPECT_NE(log.find("\tflush\t" + data.ToUTF8() + "\t1 rows\t"), std::string::npos) << log;
  EXPECT_NE(log.find("\tevent\ta note\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Cache log stopped\t"), std::string::npos) << log;

  // Selector 65 set to 0 stops the second log: the first file is left as read above, and the
  // second gains its own "stopped" line.
  EXPECT_EQ(fManager->SetEngineParameter(65, 0), VE_OK);
  EXPECT_EQ(fManager->GetEngineParameter(65, running), VE_OK);
  EXPECT_EQ(running, 0);
  EXPECT_EQ(ReadFile(path), log) << "a stopped log is left as it was";
  EXPECT_NE(ReadFile(path + "2").find("Cache log stopped\t"), std::string::npos);

}

TEST_F(DiagnosticsTest, SavesReachTheFileWithinTheFlushDelay) {
  // Kept so that the end of the test restores the delay for the tests that share the manager.
  sLONG previous = fManager->GetFlushDelay();
  ASSERT_EQ(fManager->SetEngineParameter(95, 200), VE_OK);
  auto record = VRefPtr<CStrataRecord>::Adopt(fTable->NewRecord(fContext.Get()));
  record->SetString(1, VString("flushed by the timer"));
  ASSERT_TRUE(record->Save());
  // Nothing here flushes: only the periodic flush brings the row to the file, which another
  // program (the sqlite3 tool) then reads. The bound is generous; the delay is 200 ms.
  std::string found;
  // Polls at most 600 times, 50 ms apart, about 30 seconds in all, and stops as soon as the tool
  // prints the row.
  for (int waited = 0; waited < 600 && found != "flushed by the timer\n"; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The table's rows are read through its view v_Items in d.q7d.
    found = strata_test::RunSQLite(fFolder + "/d.q7d", "SELECT Name FROM v_Items");
  }
  EXPECT_EQ(found, "flushed by the timer\n");
  fManager->SetParameterFromSettings(previous);
}

}  // namespace
