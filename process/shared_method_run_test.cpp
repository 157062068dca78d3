// Two processes in one method at once: the lines a method's calls share (with what is derived from
// them once: the structures' ends, the locals' slots, the method each call site names) serve both,
// while each call keeps its own frame and its own copy of the lines when the code changes under it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "language/syntax/tokens/method_tokens.h"
#include "platform/basalt/vstring.h"
#include "process/q7_task.h"
#include "testing/harness/language_harness.h"
#include "testing/support/process/process_test_support.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;
using namespace process_test;

// Each process waits until both are inside, then loops with its own locals through a call site, an
// If and a nested loop, checking at every turn that the other process moves meanwhile (every line
// may give the turn away; a short delay now and then makes sure it does, however fast the loop runs). Process n leaves n*(1+2+...+400)*2 in <>rn.
const char* const kMethods =
    "=== Shared\n"
    "<>inside:=<>inside+1\n"
    "While (<>go=0)\n"
    "$spins:=1\n"
    "End while\n"
    "$sum:=0\n"
    "$seen:=0\n"
    "For ($i;1;400)\n"
    "$before:=<>ticks\n"
    "If ($i%100=50)\n"
    "Delay process(Current process number;1)\n"
    "End if\n"
    "$sum:=$sum+Times($i;$1)\n"
    "If ($i%2=0)\n"
    "For ($j;1;2)\n"
    "$sum:=$sum+$1\n"
    "End for\n"
    "Else\n"
    "$sum:=$sum+Times($i;$1)-(2*$1)\n"
    "End if\n"
    "<>ticks:=<>ticks+1\n"
    "If (<>ticks>($before+1))\n"
    "$seen:=$seen+1\n"
    "End if\n"
    "End for\n"
    "If ($1=1)\n"
    "<>r1:=$sum\n"
    "<>seen1:=$seen\n"
    "Else\n"
    "<>r2:=$sum\n"
    "<>seen2:=$seen\n"
    "End if\n"
    "<>done:=<>done+1\n"
    "=== Times\n"
    "$0:=$1*$2\n";

// The sum Shared leaves for n: odd turns add 2*i*n - 2n, even turns i*n + 2n.
double Expected(int n) {
  double sum = 0;
  for (int i = 1; i <= 400; ++i) sum += i % 2 == 0 ? i * n + 2 * n : 2 * i * n - 2 * n;
  return sum;
}

std::string Described(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0fr", value);
  return text;
}

TEST(SharedMethodRun, TwoProcessesInOneMethodKeepTheirOwnFramesAndTheLinesTheyBeganWith) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.AddMethods(kMethods));
  ASSERT_TRUE(harness.Problems().empty()) << harness.Problems().front();
  for (const char* name : {"<>inside", "<>go", "<>ticks", "<>done"}) harness.SetVar(name, Real(0));
  // One call in this process first, so that both processes find the lines and what was derived from
  // them already kept.
  harness.SetVar("<>go", Real(1));
  std::vector<ChampVar> three{Real(3)};
  ASSERT_EQ(harness.Run("Shared", three), 0);
  effcv(three[0]);
  EXPECT_EQ(harness.Var("<>r2"), Described(Expected(3)));
  for (const char* name : {"<>inside", "<>go", "<>ticks", "<>done"}) harness.SetVar(name, Real(0));

  std::vector<VRefPtr<VQ7Task>> processes;
  for (int n : {1, 2}) {
    processes.push_back(Launch(harness, "Shared", kContexts, {Real(n)}));
    ASSERT_TRUE(processes.back());
  }
  ASSERT_TRUE(WaitUntil([&] { return harness.Var("<>inside") == "2r"; }));
  // Both calls are running: new code for the method does not reach them.
  VQ7Database* database = harness.GetDatabase();
  int32_t id = database->GetMethodIDFromName(VString("Shared"));
  VString changed;
  changed.FromUTF8("<>r1:=-1\r<>r2:=-1\r<>done:=<>done+1");
  auto tokens = VRefPtr<VQ7Tokens>::Adopt(VQ7Tokens::CreateTokens(database, nullptr, false, nullptr, changed));
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->WriteResource(database, id), 0);
  harness.SetVar("<>go", Real(1));
  ASSERT_TRUE(WaitUntil([&] { return harness.Var("<>done") == "2r"; }, 60));
  for (auto& process : processes) EXPECT_TRUE(WaitUntil([&] { return process->GetTask()->IsDead(); }));

  EXPECT_EQ(harness.Var("<>r1"), Described(Expected(1)));
  EXPECT_EQ(harness.Var("<>r2"), Described(Expected(2)));
  // Each saw the other move while it looped: the two ran at once, not one after the other.
  EXPECT_NE(harness.Var("<>seen1"), "0r");
  EXPECT_NE(harness.Var("<>seen2"), "0r");
  EXPECT_EQ(harness.Var("<>ticks"), "800r");

  // The next call runs the new code.
  EXPECT_EQ(harness.Run("Shared"), 0);
  EXPECT_EQ(harness.Var("<>r1"), "-1r");
  EXPECT_EQ(harness.Var("<>done"), "3r");
}

}  // namespace
