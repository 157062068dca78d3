// The utility process for real, under the cooperative scheduler: it starts for the application's
// move to the background or the foreground and hands each to On System Event, runs once however
// often it is asked for, ends after its idle period or when killed, and starts again afterwards.
#include "commands/methods/utility_task.h"

#include <gtest/gtest.h>

#include <chrono>

#include "process/q7_scheduler.h"
#include "process/q7_task.h"
#include "process/task_manager.h"
#include "process/task_queries.h"
#include "testing/harness/language_harness.h"
#include "testing/support/process/process_test_support.h"
#include "testing/support/process/scheduler_cycles.h"
#include "ui/process_windows.h"

using process_test::CycleUntil;

namespace {

using kelp::VString;
using namespace process_test;

bool Running() { return true; }
bool Stopped() { return false; }

class UtilityTask : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallProcessWindows();
    initprocesses();
    ASSERT_TRUE(harness.AddMethods(
        "=== SystemEvent\n"
        "<>last:=$1\n"
        "<>events:=<>events+1\n"));
    ASSERT_TRUE(harness.Problems().empty()) << harness.Problems().front();
    harness.SetVar("<>events", Real(0));
    harness.GetDatabase()->SetDatabaseMethodID(kDatabaseMethod_OnSystemEvent, Method(harness, "SystemEvent")->GetID());
    SetHooks(&Running);
  }
  void TearDown() override {
    KillUtilityTask();
    CycleUntil([] { return GetUtilityTaskNumber() == -1 && VQ7TaskManager::Get()->CountActiveTasks() == 0; });
    SetUtilityTaskIdleLimit(kUtilityTaskIdleLimit);
    SetUtilityTaskHooks(VUtilityTaskHooks());
    harness.GetDatabase()->SetDatabaseMethodID(kDatabaseMethod_OnSystemEvent, 0);
    deinitprocesses();
  }

  static void SetHooks(bool (*running)()) {
    VUtilityTaskHooks hooks;
    hooks.isRunning = running;
    SetUtilityTaskHooks(hooks);
  }
  bool Events(int n) {
    return CycleUntil([&] { return harness.Var("<>events") == std::to_string(n) + "r"; });
  }
  int CountUtilityProcesses() {
    int count = 0;
    for (int32_t i = 1; i <= GetGreatestQ7TaskID(); ++i) {
      if (IsValidTaskID(i) && getprocesstype(i) == kTaskKindUtility) ++count;
    }
    return count;
  }

  VLanguageHarness harness;
};

TEST_F(UtilityTask, BackgroundAndForegroundReachOnSystemEventInOneProcess) {
  PostApplicationActivationToUtilityTask(true);
  ASSERT_TRUE(Events(1));
  EXPECT_EQ(harness.Var("<>last"), "1");
  const int32_t number = GetUtilityTaskNumber();
  ASSERT_GT(number, 0);
  EXPECT_EQ(getprocesstype(number), kTaskKindUtility);

  PostApplicationActivationToUtilityTask(false);
  ASSERT_TRUE(Events(2));
  EXPECT_EQ(harness.Var("<>last"), "2");
  // Asked again and again, it is still the one process.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(LaunchUtilityTask(), number);
  EXPECT_EQ(CountUtilityProcesses(), 1);
}

// After its idle period without a window it ends and gives its number back; the next change starts
// a new one.
TEST_F(UtilityTask, EndsWhenIdleAndStartsAgainForTheNextChange) {
  SetUtilityTaskIdleLimit(6);
  PostApplicationActivationToUtilityTask(true);
  ASSERT_TRUE(Events(1));
  ASSERT_TRUE(CycleUntil([] { return GetUtilityTaskNumber() == -1; }));
  ASSERT_TRUE(CycleUntil([&] { return CountUtilityProcesses() == 0; }));

  SetUtilityTaskIdleLimit(kUtilityTaskIdleLimit);
  PostApplicationActivationToUtilityTask(false);
  ASSERT_TRUE(Events(2));
  EXPECT_EQ(harness.Var("<>last"), "2");
  EXPECT_GT(GetUtilityTaskNumber(), 0);
}

TEST_F(UtilityTask, KillEndsItAndNothingStartsWhileTheApplicationDoesNotRun) {
  LaunchUtilityTask();
  ASSERT_TRUE(CycleUntil([] { return GetUtilityTaskNumber() > 0; }));
  KillUtilityTask();
  ASSERT_TRUE(CycleUntil([] { return GetUtilityTaskNumber() == -1; }));
  ASSERT_TRUE(CycleUntil([&] { return CountUtilityProcesses() == 0; }));

  SetHooks(&Stopped);
  EXPECT_EQ(LaunchUtilityTask(), -1);
  PostApplicationActivationToUtilityTask(true);
  for (int i = 0; i < 20; ++i) VQ7Scheduler::sInstance->scanprocess(true, true);
  EXPECT_EQ(CountUtilityProcesses(), 0);
  EXPECT_EQ(harness.Var("<>events"), "0r");
  // Killing when none runs does nothing.
  KillUtilityTask();
}

}  // namespace
