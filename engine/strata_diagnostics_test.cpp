// Diagnostics: the JSON reports read by jq, the engine parameters and their refusals, the test
// hooks and the operations that answer nothing yet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "engine/strata_test_support.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vjson_writer.h"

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
