// Two processes exchange variables: one reads and writes the other's process variables while it
// runs, and the other sees the values written when it ends.
#include <gtest/gtest.h>

#include "platform/basalt/vtask.h"
#include "process/q7_task.h"
#include "testing/harness/language_harness.h"
#include "testing/support/process/process_test_support.h"

namespace {

using namespace process_test;

TEST(ProcessVariables, ReadAndWrittenWhileTheOtherProcessRuns) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.AddMethods(
      "=== Child\n"
      "v:=41\n"
      "w:=\"x\"\n"
      "Declare date(d)\n"
      "<>pid:=Current process number\n"
      "<>ran:=1\n"
      "While (<>release=0)\n"
      "Delay process(Current process number;1)\n"
      "End while\n"
      "<>seen:=v\n"
      "<>seenw:=w\n"
      "=== Exchange\n"
      "Get process variable(<>pid; v; got; w; gotw)\n"
      "Set process variable(<>pid; v; 7)\n"
      "Copy variables to process(<>pid; w; \"y\")\n"
      "Set process variable(<>pid; d; \"not a date\")\n"
      "Get process variable(<>pid; nothing; gotnothing)\n"
      "=== AfterEnd\n"
      "late:=-1\n"
      "Get process variable(<>pid; v; late)\n"
      "Set process variable(<>pid; v; 8)\n"
      "Get process variable(-999; v; late)\n"
));
  ASSERT_TRUE(harness.Problems().empty()) << harness.Problems().front();
  ChampVar zero = Real(0);
  harness.SetVar("<>release", zero);
  harness.SetVar("<>ran", zero);
  auto process = Launch(harness, "Child", kContexts);
  ASSERT_TRUE(process);
  ASSERT_TRUE(WaitUntil([&] { return harness.Var("<>ran") == "1r"; }));

  harness.Run("Exchange", {});
  EXPECT_EQ(harness.Var("got"), "41r");
  EXPECT_EQ(harness.Var("gotw"), "'x'");
  // A variable of another kind refuses the value; a variable the other process lacks is not there
  // to read, and that is no error.
  EXPECT_EQ(harness.ErrorsText(), "54@Exchange:4");
  EXPECT_EQ(harness.Var("gotnothing"), "missing");

  // The process ends in between, with the values written into its variables.
  ChampVar one = Real(1);
  harness.SetVar("<>release", one);
  ASSERT_TRUE(WaitUntil([&] { return process->GetTask()->IsDead(); }));
  EXPECT_EQ(harness.Var("<>seen"), "7r");
  EXPECT_EQ(harness.Var("<>seenw"), "'y'");

  // Once it has ended, or for a number no process ever had, the commands leave everything alone.
  harness.Run("AfterEnd", {});
  EXPECT_EQ(harness.ErrorsText(), "none");
  EXPECT_EQ(harness.Var("late"), "-1r");
}

}  // namespace
