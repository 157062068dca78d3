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
#include "engine/strata_test_support.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vjson_writer.h"
#include "platform/basalt/vvalue_bag.h"

using namespace kelp;

namespace {

std::string Text(const VJSONValue& value) {
  VString text;
  VJSONWriter().StringifyValue(value, text);
  return text.ToUTF8();
}

TEST(DiagnosticsTest, ReportsParametersAndStubs) {
  std::string folder = strata_test::MakeFolder("q7-diagnostics-test");
  ASSERT_FALSE(folder.empty());
  {
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    auto base = strata_test::CreateBase(*manager, folder, "d", {{"Name", 10}});
    ASSERT_TRUE(base);
    auto table = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(1));
    auto context = VRefPtr<CStrataBaseContext>::Adopt(base->NewContext());
    for (int i = 0; i < 3; ++i) {
      auto record = VRefPtr<CStrataRecord>::Adopt(table->NewRecord(context.Get()));
      ASSERT_TRUE(record->Save());
    }
    manager->LogEvent(VString("checked \"quotes\""));
    EXPECT_EQ(strata_test::RunJq(Text(manager->RetainCacheInfo(VJSONValue(), base.Get())),
                                 "[.base, .events[-1], (.cacheSize > 0), .flushDelay]", folder),
              "[\"d\",\"checked \\\"quotes\\\"\",true," + std::to_string(manager->GetFlushDelay()) + "]\n");
    EXPECT_EQ(strata_test::RunJq(Text(base->RetainMeasures(VJSONValue())), "[.tables[] | [.name, .records]]", folder),
              "[[\"Items\",3]]\n");
    EXPECT_EQ(manager->GetCacheStatistics(), nullptr);

    sLONG8 value = -1;
    EXPECT_EQ(manager->SetEngineParameter(42, 7), VE_OK);
    EXPECT_EQ(manager->GetEngineParameter(42, value), VE_OK);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(manager->SetEngineParameter(95, 1500), VE_OK);
    EXPECT_EQ(manager->GetFlushDelay(), 1500) << "the flush delay the periodic flush keeps";
    {
      StErrorContextInstaller quiet(false);
      for (auto [selector, bad] : {std::pair{42, -1LL}, std::pair{61, 1LL << 40}, std::pair{95, 0LL}, std::pair{7, 0LL}})
        EXPECT_EQ(manager->SetEngineParameter(selector, bad), VE_INVALID_PARAMETER) << selector;
      EXPECT_EQ(manager->RunTest(VString("nothing")), VE_UNIMPLEMENTED);
    }
    EXPECT_EQ(manager->GetEngineParameter(61, value), VE_OK);
    EXPECT_EQ(value, 0) << "a refused value changes nothing";
    manager->SetEngineParameter(95, 20000);
    EXPECT_EQ(manager->RunTest(VString("flush")), VE_OK);
    EXPECT_EQ(manager->TestCache(3), 20000);

    std::vector<VUUID> sessions(1);
    manager->GetRESTSessions(sessions);
    EXPECT_TRUE(sessions.empty());
    EXPECT_EQ(Text(manager->RetainSchemaList()), "[]");
    EXPECT_EQ(base->RetainDataClass(VString("Items")), nullptr);
    EXPECT_FALSE(base->SlotOperation57(context.Get(), true, 1));
    EXPECT_FALSE(base->SlotOperation59(context.Get(), true, 1));
    EXPECT_TRUE(base->SlotOperation112(true).empty());
    EXPECT_TRUE(base->SlotOperation113(true).empty());
    context = nullptr;
    table = nullptr;
    base.Forget()->CloseAndRelease(true);
  }
  strata_test::RemoveFolder(folder);
}

}  // namespace

namespace {

TEST(DiagnosticsTest, LiveObjectsAndLeaksAreCountedByClass) {
  std::string folder = strata_test::MakeFolder("q7-objects-test");
  ASSERT_FALSE(folder.empty());
  {
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    auto base = strata_test::CreateBase(*manager, folder, "o", {{"Name", 10}});
    ASSERT_TRUE(base);
    auto table = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(1));
    auto context = VRefPtr<CStrataBaseContext>::Adopt(base->NewContext());
    auto records = [&] { return strata_test::RunJq(Text(manager->RetainObjectsInfo()), ".record", folder); };
    auto leaks = [&] {
      VString report;
      manager->GetMemoryLeaks(report);
      return strata_test::RunJq(report.ToUTF8(), "[.tracking, .total, .leaks.record]", folder);
    };
    EXPECT_EQ(strata_test::RunJq(Text(manager->RetainObjectsInfo()), "[.base >= 1, .table >= 1, .baseContext >= 1]",
                                 folder),
              "[true,true,true]\n");
    EXPECT_EQ(records(), "0\n");

    manager->StartMemoryLeakTracking();
    auto leaked = VRefPtr<CStrataRecord>::Adopt(table->NewRecord(context.Get()));  // kept on purpose
    ASSERT_TRUE(leaked->Save());
    {
      auto released = VRefPtr<CStrataRecord>::Adopt(table->NewRecord(context.Get()));
      ASSERT_TRUE(released->Save());
    }
    EXPECT_EQ(leaks(), "[true,1,1]\n");
    manager->StopMemoryLeakTracking();
    auto untracked = VRefPtr<CStrataRecord>::Adopt(table->LoadRecord(1, 0, context.Get()));
    ASSERT_TRUE(untracked);
    EXPECT_EQ(leaks(), "[false,1,1]\n") << "objects made after the stop are not watched";
    EXPECT_EQ(records(), "2\n");
    leaked = nullptr;
    EXPECT_EQ(leaks(), "[false,0,null]\n");
    untracked = nullptr;
    EXPECT_EQ(records(), "0\n");

    context = nullptr;
    table = nullptr;
    base.Forget()->CloseAndRelease(true);
  }
  strata_test::RemoveFolder(folder);
}

}  // namespace

namespace {

std::string ReadFile(const std::string& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    std::fclose(file);
  }
  return text;
}

TEST(DiagnosticsTest, TheCacheLogRecordsFlushesAndEventsInItsOwnFile) {
  std::string folder = strata_test::MakeFolder("q7-cache-log-test");
  ASSERT_FALSE(folder.empty());
  {
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    auto base = strata_test::CreateBase(*manager, folder, "c", {{"Name", 10}});
    ASSERT_TRUE(base);
    auto table = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(1));
    auto context = VRefPtr<CStrataBaseContext>::Adopt(base->NewContext());
    std::string path = folder + "/Logs/CacheLog_2026-12-14T04-40-09.txt";
    auto file = VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(path))));
    auto description = VRefPtr<VValueBag>::Adopt(new VValueBag);
    description->SetAttribute(VString("mem_stats_level"), sLONG(1));
    description->SetAttribute(VString("cache_settings"), "Adaptative\t1\rFixed size\t0\r");
    ASSERT_EQ(manager->StartCacheLog(file.Get(), description.Get()), VE_OK) << "its folder made";
    sLONG8 running = -1;
    EXPECT_EQ(manager->GetEngineParameter(65, running), VE_OK);
    EXPECT_EQ(running, 1);

    auto record = VRefPtr<CStrataRecord>::Adopt(table->NewRecord(context.Get()));
    record->SetString(1, VString("logged"));
    ASSERT_TRUE(record->Save());
    manager->FlushCache(true, false, 200);
    manager->LogEvent(VString("a note"));
    {
      StErrorContextInstaller quiet(false);
      EXPECT_EQ(manager->SetEngineParameter(65, 3), VE_INVALID_PARAMETER) << "a start needs its file";
      EXPECT_EQ(manager->StartCacheLog(file.Get(), nullptr), VE_FILE_ALREADY_EXISTS) << "never over a file";
    }
    EXPECT_TRUE(manager->IsCacheLogStarted()) << "a refused start leaves the running log";
    // A new log stops the running one.
    ASSERT_EQ(manager->StartCacheLog(VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(path + "2")))).Get(), nullptr),
              VE_OK);
    std::string log = ReadFile(path);
    VString data;
    base->GetDataFilePath(data);
    EXPECT_EQ(log.rfind("Cache log started\t", 0), 0u) << log;
    EXPECT_NE(log.find("\nmem_stats_level\t1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\ncache_settings\tAdaptative 1 Fixed size 0 \n"), std::string::npos) << log;
    EXPECT_NE(log.find("\tflush\t" + data.ToUTF8() + "\t1 rows\t"), std::string::npos) << log;
    EXPECT_NE(log.find("\tevent\ta note\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Cache log stopped\t"), std::string::npos) << log;

    EXPECT_EQ(manager->SetEngineParameter(65, 0), VE_OK);
    EXPECT_EQ(manager->GetEngineParameter(65, running), VE_OK);
    EXPECT_EQ(running, 0);
    EXPECT_EQ(ReadFile(path), log) << "a stopped log is left as it was";
    EXPECT_NE(ReadFile(path + "2").find("Cache log stopped\t"), std::string::npos);

    context = nullptr;
    table = nullptr;
    record = nullptr;
    base.Forget()->CloseAndRelease(true);
  }
  strata_test::RemoveFolder(folder);
}

}  // namespace

namespace {

TEST(DiagnosticsTest, SavesReachTheFileWithinTheFlushDelay) {
  std::string folder = strata_test::MakeFolder("q7-flush-delay-test");
  ASSERT_FALSE(folder.empty());
  {
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    sLONG previous = manager->GetFlushDelay();
    ASSERT_EQ(manager->SetEngineParameter(95, 200), VE_OK);
    auto base = strata_test::CreateBase(*manager, folder, "f", {{"Name", 10}});
    ASSERT_TRUE(base);
    auto table = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(1));
    auto context = VRefPtr<CStrataBaseContext>::Adopt(base->NewContext());
    auto record = VRefPtr<CStrataRecord>::Adopt(table->NewRecord(context.Get()));
    record->SetString(1, VString("flushed by the timer"));
    ASSERT_TRUE(record->Save());
    // Nothing here flushes: only the periodic flush brings the row to the file, which another
    // program (the sqlite3 tool) then reads. The bound is generous; the delay is 200 ms.
    std::string found;
    for (int waited = 0; waited < 600 && found != "flushed by the timer\n"; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      found = strata_test::RunSQLite(folder + "/f.q7d", "SELECT Name FROM v_Items");
    }
    EXPECT_EQ(found, "flushed by the timer\n");
    manager->SetParameterFromSettings(previous);
    record = nullptr;
    context = nullptr;
    table = nullptr;
    base.Forget()->CloseAndRelease(true);
  }
  strata_test::RemoveFolder(folder);
}

}  // namespace
