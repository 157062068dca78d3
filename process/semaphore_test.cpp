// Named semaphores: the list's rules (owners, one clear per semaphore, the stamp, abort by owner), waits
// across threads and fibers with their time-outs, the name rule, the end of a process releasing what
// it set, and the three commands run by language processes, with many processes contending.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <vector>

#include "language/runtime/command_parameters.h"
#include "language/runtime/language_root.h"
#include "language/runtime/mode_interpreted.h"
#include "platform/basalt/vsystem.h"
#include "platform/basalt/vtask.h"
#include "process/semaphore_list.h"
#include "process/task_queries.h"
#include "testing/harness/language_harness.h"
#include "testing/support/process/process_test_support.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;
using namespace process_test;

VRefPtr<VQ7SemaphoreList> NewList() { return VRefPtr<VQ7SemaphoreList>::Adopt(new VQ7SemaphoreList()); }

int32_t OwnerOf(VQ7SemaphoreList* list, const char* name) {
  int32_t owner = -1;
  return list->GetSemaphoreOwner(VString(name), &owner) ? owner : 0;
}

TEST(SemaphoreList, OnlyTheOwnerClearsAndOneClearReleasesTwoSets) {
  auto list = NewList();
  int32_t stamp = list->GetStamp();
  EXPECT_TRUE(list->SetSemaphore(VString("s"), 3));
  EXPECT_TRUE(list->SetSemaphore(VString("s"), 3));  // its owner obtains it again
  EXPECT_FALSE(list->SetSemaphore(VString("s"), 4));
  EXPECT_EQ(list->GetStamp(), stamp + 1);  // one creation
  EXPECT_FALSE(list->ClearSemaphore(VString("s"), 4));
  EXPECT_FALSE(list->ClearSemaphore(VString("never set"), 3));
  EXPECT_EQ(list->GetStamp(), stamp + 3);  // every clear request counts
  EXPECT_EQ(OwnerOf(list.Get(), "s"), 3);
  EXPECT_TRUE(list->ClearSemaphore(VString("s"), 3));
  int32_t owner = 77;
  EXPECT_FALSE(list->GetSemaphoreOwner(VString("s"), &owner));
  EXPECT_EQ(owner, 0);
  EXPECT_FALSE(list->GetSemaphoreOwner(VString("s"), nullptr));
  // The cleared semaphore is reused for the next one.
  EXPECT_TRUE(list->SetSemaphore(VString("t"), 4));
  EXPECT_EQ(OwnerOf(list.Get(), "t"), 4);
}

TEST(SemaphoreList, NamesAreStrictAndAbortClearsOnlyTheOwners) {
  auto list = NewList();
  for (const char* name : {"b", "a", "A", "\xC3\xA1"}) EXPECT_TRUE(list->SetSemaphore(VString(name), 1));
  EXPECT_TRUE(list->SetSemaphore(VString("c"), 2));
  std::vector<VString> names;
  list->GetSemaphoreNames(names);
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names.front(), VString("A"));  // code unit order: case and accents count
  EXPECT_EQ(names.back(), VString("\xC3\xA1"));
  int32_t stamp = list->GetStamp();
  list->AbortSemaphoresByOwner(1);
  EXPECT_EQ(list->GetStamp(), stamp + 1);
  names.clear();
  list->GetSemaphoreNames(names);
  EXPECT_EQ(names, std::vector<VString>{VString("c")});
}

TEST(SemaphoreList, ATimeOutOfZeroOrLessTriesOnce) {
  auto list = NewList();
  ASSERT_TRUE(list->SetSemaphore(VString("s"), 1));
  kelp::sLONG8 start = kelp::VSystem::GetCurrentTime();
  EXPECT_FALSE(list->SetSemaphoreWithTimeout(VString("s"), 2, 0));
  EXPECT_FALSE(list->SetSemaphoreWithTimeout(VString("s"), 2, -50));
  EXPECT_LT(kelp::VSystem::GetCurrentTime() - start, 50);
  EXPECT_TRUE(list->SetSemaphoreWithTimeout(VString("free"), 2, 0));
}

// The main thread's task must be the first task made: it is the one that starts fibers.
void AdoptMainTask() { kelp::VTask::GetCurrent(); }

TEST(SemaphoreList, AWaiterTimesOutOrGetsTheSemaphoreWhenItsOwnerClearsIt) {
  AdoptMainTask();
  auto list = NewList();
  ASSERT_TRUE(list->SetSemaphore(VString("s"), 1));
  std::atomic<bool> got{true};
  std::atomic<int64_t> elapsed{0};
  RunInTask(kelp::eTaskStylePreemptive, 0, [&] {
    kelp::sLONG8 start = kelp::VSystem::GetCurrentTime();
    got = list->SetSemaphoreWithTimeout(VString("s"), 2, 100);
    elapsed = kelp::VSystem::GetCurrentTime() - start;
  });
  EXPECT_FALSE(got);
  EXPECT_GE(elapsed, 100);

  std::function<void()> body = [&] {
    kelp::sLONG8 start = kelp::VSystem::GetCurrentTime();
    got = list->SetSemaphoreWithTimeout(VString("s"), 2, 20000);
    elapsed = kelp::VSystem::GetCurrentTime() - start;
  };
  auto waiter = VRefPtr<kelp::VTask>::Adopt(NewBodyTask(kelp::eTaskStylePreemptive, 0, &body));
  ASSERT_TRUE(waiter->Run());
  // The waiting task shows a semaphore wait.
  ASSERT_TRUE(WaitUntil([&] { return waiter->GetUserState() == 7; }));
  EXPECT_EQ(TaskUserStateToQ7ProcessState(7), 4);
  EXPECT_TRUE(list->ClearSemaphore(VString("s"), 1));
  ASSERT_TRUE(WaitUntil([&] { return waiter->IsDead(); }));
  EXPECT_TRUE(got);
  EXPECT_LT(elapsed, 10000);
  EXPECT_EQ(OwnerOf(list.Get(), "s"), 2);
  EXPECT_EQ(waiter->GetUserState(), 0);
}

TEST(SemaphoreList, WaitersOfAClearedSemaphoreTakeItOneAtATime) {
  AdoptMainTask();
  auto list = NewList();
  ASSERT_TRUE(list->SetSemaphore(VString("s"), 1));
  constexpr int kWaiters = 5;
  std::atomic<int> inside{0}, overlaps{0}, obtained{0};
  std::vector<std::function<void()>> bodies;
  std::vector<VRefPtr<kelp::VTask>> tasks;
  bodies.reserve(kWaiters);
  for (int i = 0; i < kWaiters; ++i) {
    int32_t owner = 10 + i;
    bodies.push_back([&, owner] {
      if (!list->SetSemaphoreWithTimeout(VString("s"), owner, 20000)) return;
      if (inside.fetch_add(1) != 0) ++overlaps;
      ++obtained;
      kelp::VTask::Sleep(5);
      inside.fetch_sub(1);
      list->ClearSemaphore(VString("s"), owner);
    });
  }
  for (auto& body : bodies) {
    tasks.push_back(VRefPtr<kelp::VTask>::Adopt(NewBodyTask(kelp::eTaskStylePreemptive, 0, &body)));
    ASSERT_TRUE(tasks.back()->Run());
  }
  for (auto& task : tasks) ASSERT_TRUE(WaitUntil([&] { return task->GetUserState() == 7; }));
  EXPECT_TRUE(list->ClearSemaphore(VString("s"), 1));
  for (auto& task : tasks) ASSERT_TRUE(WaitUntil([&] { return task->IsDead(); }, 30));
  EXPECT_EQ(obtained, kWaiters);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(list->GetCount(), 0u);
}

TEST(SemaphoreNames, ADollarMakesANameLocalAndIsNotStored) {
  struct Case {
    const char* name;
    ENamedSemaphoreRange range;
    const char* stored;
  };
  for (const Case& c : {Case{"$lock", eNamedSemaphoreLocal, "lock"}, Case{"lock", eNamedSemaphoreGlobal, "lock"},
                        Case{"", eNamedSemaphoreGlobal, ""}, Case{"$", eNamedSemaphoreLocal, ""},
                        Case{"$$a", eNamedSemaphoreLocal, "$a"}, Case{"a$", eNamedSemaphoreGlobal, "a$"}}) {
    VString stored("unchanged");
    EXPECT_EQ(sema_GetRangeFromDecoratedName(VString(c.name), stored), c.range) << c.name;
    EXPECT_EQ(stored, VString(c.stored)) << c.name;
  }
}

TEST(SemaphoreNames, ARequestToAnUnreachableServerAnswersNo) {
  for (ESemaphoreRequest operation : {eSemaphoreRequestSet, eSemaphoreRequestSetWithTimeout, eSemaphoreRequestGetOwner,
                                      eSemaphoreRequestClear}) {
    int32_t owner = 5;
    EXPECT_FALSE(sema_SendRequest(VString("global"), operation, 100, &owner));
    EXPECT_EQ(owner, 5);
  }
}

// ---------------------------------------------------------------------------------------------
// Language processes and the commands

class SemaphoreCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness.AddMethods(
        "=== Hold\n"
        "<>held:=Logical not(Take semaphore($1))\n"
        "$spins:=0\n"
        "While (<>release=0)\n"
        "$spins:=$spins+1\n"
        "End while\n"
        "Release semaphore($1)\n"
        "=== TryFor\n"
        "<>notObtained:=Take semaphore($1;$2)\n"
        "<>tried:=<>tried+1\n"
        "=== TryOnce\n"
        "<>notObtained:=Take semaphore($1)\n"
        "<>tried:=<>tried+1\n"
        "=== Probe\n"
        "<>taken:=Semaphore is taken($1)\n"
        "<>notObtained:=Take semaphore($1)\n"
        "Release semaphore($1)\n"
        "<>tried:=<>tried+1\n"
        "=== TakeAndLeave\n"
        "<>notObtained:=Take semaphore(\"$mine\")\n"
        "<>notObtained:=Take semaphore(\"shared\")\n"
        "$spins:=0\n"
        "While (<>release=0)\n"
        "$spins:=$spins+1\n"
        "End while\n"
        "=== ReleaseNever\n"
        "Release semaphore(\"never set\")\n"
        "$0:=Semaphore is taken(\"never set\")\n"
        "=== Contend\n"
        "For ($i;1;$1)\n"
        "If (Logical not(Take semaphore(\"stress\";600)))\n"
        "Test long(1)\n"
        "Test long(2)\n"
        "Release semaphore(\"stress\")\n"
        "Else\n"
        "Test long(3)\n"
        "End if\n"
        "End for\n"));
    ASSERT_TRUE(harness.Problems().empty()) << harness.Problems().front();
    SetVar("<>release", 0);
    SetVar("<>tried", 0);
  }

  void SetVar(const char* name, double value) {
    ChampVar cell = Real(value);
    harness.SetVar(name, cell);
  }
  // Runs a method in a new process and waits for it to have run it; the process.
  VRefPtr<VQ7Task> RunProcess(const char* method, std::vector<ChampVar> arguments) {
    int tried = Tried();
    auto process = Launch(harness, method, kContexts, std::move(arguments));
    EXPECT_TRUE(process);
    EXPECT_TRUE(WaitUntil([&] { return Tried() > tried; }));
    return process;
  }
  int Tried() { return int(std::stod(harness.Var("<>tried"))); }
  VQ7SemaphoreList* List() { return harness.GetRoot()->GetSemaphoreList(); }

  VLanguageHarness harness;
};

TEST_F(SemaphoreCommands, AHeldSemaphoreMakesATimedTakeFailUntilItsOwnerReleasesIt) {
  auto holder = Launch(harness, "Hold", kContexts, {Text("s")});
  ASSERT_TRUE(holder);
  ASSERT_TRUE(WaitUntil([&] { return harness.Var("<>held") == "true"; }));
  EXPECT_EQ(OwnerOf(List(), "s"), holder->GetNumber());

  // 6 ticks: the take gives up after 100 ms.
  kelp::sLONG8 start = kelp::VSystem::GetCurrentTime();
  RunProcess("TryFor", {Text("s"), Real(6)});
  EXPECT_GE(kelp::VSystem::GetCurrentTime() - start, 100);
  EXPECT_EQ(harness.Var("<>notObtained"), "true");

  // 600 ticks: the holder releases it during the wait, and the waiter gets it.
  int tried = Tried();
  auto waiter = Launch(harness, "TryFor", kContexts, {Text("s"), Real(600)});
  ASSERT_TRUE(waiter);
  ASSERT_TRUE(WaitUntil([&] { return waiter->GetTask()->GetUserState() == 7; }));
  start = kelp::VSystem::GetCurrentTime();
  SetVar("<>release", 1);
  ASSERT_TRUE(WaitUntil([&] { return Tried() > tried; }));
  EXPECT_LT(kelp::VSystem::GetCurrentTime() - start, 5000);
  EXPECT_EQ(harness.Var("<>notObtained"), "false");
  // The waiter ended without releasing it: its end did.
  WaitForEnd(waiter.Get());
  EXPECT_FALSE(List()->GetSemaphoreOwner(VString("s"), nullptr));
}

TEST_F(SemaphoreCommands, DollarAndPlainNamesAreOneSemaphoreAndATakeWithoutTimeOutTriesOnce) {
  auto holder = Launch(harness, "Hold", kContexts, {Text("$x")});
  ASSERT_TRUE(holder);
  ASSERT_TRUE(WaitUntil([&] { return harness.Var("<>held") == "true"; }));
  // Another process sees "x" taken, cannot take it, and its release leaves it set.
  RunProcess("Probe", {Text("x")});
  EXPECT_EQ(harness.Var("<>taken"), "true");
  EXPECT_EQ(harness.Var("<>notObtained"), "true");
  EXPECT_EQ(OwnerOf(List(), "x"), holder->GetNumber());
  // No time-out, 0 or a negative one: one try while the holder keeps it.
  RunProcess("TryOnce", {Text("x")});
  EXPECT_EQ(harness.Var("<>notObtained"), "true");
  for (double ticks : {0.0, -5.0}) {
    RunProcess("TryFor", {Text("$x"), Real(ticks)});
    EXPECT_EQ(harness.Var("<>notObtained"), "true");
  }
  EXPECT_EQ(harness.Var("<>held"), "true");

  SetVar("<>release", 1);
  WaitForEnd(holder.Get());
  RunProcess("Probe", {Text("$x")});
  EXPECT_EQ(harness.Var("<>taken"), "false");
  EXPECT_EQ(harness.Var("<>notObtained"), "false");
  EXPECT_EQ(List()->GetCount(), 0u);

  // Releasing a semaphore that was never set does nothing and raises nothing.
  EXPECT_EQ(harness.Run("ReleaseNever"), 0);
  EXPECT_EQ(harness.ErrorsText(), "none");
  EXPECT_EQ(harness.Result(), "false");
}

TEST_F(SemaphoreCommands, TheEndOfAProcessReleasesWhatItSetAndItsWaitersGetItAtOnce) {
  auto process = Launch(harness, "TakeAndLeave", kContexts);
  ASSERT_TRUE(process);
  ASSERT_TRUE(WaitUntil([&] { return List()->GetCount() == 2; }));
  // The process leaves without releasing them. This task waits for "shared" (the process's fiber
  // runs meanwhile) and gets it once the process has ended.
  SetVar("<>release", 1);
  EXPECT_TRUE(List()->SetSemaphoreWithTimeout(VString("shared"), 999, 20000));
  EXPECT_TRUE(process->GetTask()->IsDead() || process->GetStartState() == VQ7Task::kEnding);
  EXPECT_FALSE(List()->GetSemaphoreOwner(VString("mine"), nullptr));
  EXPECT_EQ(OwnerOf(List(), "shared"), 999);
  EXPECT_TRUE(List()->ClearSemaphore(VString("shared"), 999));
}

TEST_F(SemaphoreCommands, AnAbortEndsTheWaitOfAProcessWithAVeryLongTimeOut) {
  ASSERT_TRUE(List()->SetSemaphore(VString("a"), 999));
  // The longest time-out in ticks: about 414 days, waited as the longest wait rather than wrapping.
  auto waiter = Launch(harness, "TryFor", kContexts, {Text("a"), Real(2147483647.0)});
  ASSERT_TRUE(waiter);
  ASSERT_TRUE(WaitUntil([&] { return waiter->GetTask()->GetUserState() == 7; }));
  kelp::VTask::Sleep(50);
  EXPECT_EQ(waiter->GetTask()->GetUserState(), 7);
  waiter->Abort();
  ASSERT_TRUE(WaitUntil([&] { return waiter->GetTask()->IsDead(); }));
  EXPECT_EQ(OwnerOf(List(), "a"), 999);
  EXPECT_TRUE(List()->ClearSemaphore(VString("a"), 999));
}

TEST_F(SemaphoreCommands, ManyProcessesOnFibersAndThreadsContendWithoutOverlapOrLoss) {
  std::atomic<int> inside{0}, overlaps{0}, entered{0}, timeouts{0};
  harness.SetCommand(VLanguageHarness::CommandNumber("Test long"), [&](runtimeq7Link* link) {
    switch (GetLongParam(link, 1)) {
      case 1:
        if (inside.fetch_add(1) != 0) ++overlaps;
        ++entered;
        kelp::VTask::Yield();  // let the others try while it is held
        break;
      case 2:
        inside.fetch_sub(1);
        break;
      default:
        ++timeouts;
    }
  });
  constexpr int kRounds = 20;
  // A process on its own thread may end before its launcher looks it up: each is followed by its
  // number, and every one started is waited for before anything is checked.
  std::vector<int32_t> numbers;
  for (int i = 0; i < 8; ++i) {
    uint32_t flags = kContexts | (i % 2 ? VTaskStartupOptions::kPreemptive : 0u);
    const int32_t number = LaunchNumber(harness, "Contend", flags, {Real(kRounds)});
    EXPECT_GE(number, 0);
    if (number >= 0) numbers.push_back(number);
  }
  for (int32_t number : numbers) EXPECT_TRUE(WaitUntil([&] { return Ended(number); }, 60));
  ASSERT_EQ(numbers.size(), 8u);
  EXPECT_EQ(entered, 8 * kRounds);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(timeouts, 0);
  EXPECT_EQ(List()->GetCount(), 0u);
}

}  // namespace
