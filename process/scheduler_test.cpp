// The cooperative scheduler and the process table, driven the way the application's main loop drives
// them (scanprocess on the main fiber): processes interleave by time slices, waits end on their flag,
// time-out or abort, suspended processes never run, per-process globals stay with their process, and
// the table hands out numbers, keeps ended names and registers workers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "structure/q7_database.h"
#include "core/text/legacy_handles.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vtask.h"
#include "process/q7_event_loop.h"
#include "process/q7_scheduler.h"
#include "process/q7_task_launch.h"
#include "process/task_manager.h"
#include "process/worker.h"
#include "structure/method_list.h"
#include "testing/harness/language_harness.h"
#include "testing/support/process/scheduler_cycles.h"

using process_test::CycleUntil;

namespace {

using kelp::VRefPtr;
using Clock = std::chrono::steady_clock;

VQ7Scheduler* Scheduler() { return VQ7Scheduler::sInstance; }

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// What the entries below share with the test.
std::vector<int32_t> sLog;           // process numbers, one per slice (or per step)
std::atomic<int> sFlag{0};
std::atomic<int> sStop{0};
std::atomic<double> sWaited{0};
std::atomic<bool> sWaitBegan{false};  // set by a waiting entry once its own clock runs
std::atomic<bool> sOk{true};

int32_t Self() { return GetCurrentQ7Task()->GetNumber(); }

// Spins until asked to stop, logging its number each time it gets a new slice.
void SpinEntry(VQ7TaskConcrete*, kelp::IRefCountable*) {
  int32_t self = Self();
  while (sStop.load() == 0) {
    if (sLog.empty() || sLog.back() != self) sLog.push_back(self);
    Scheduler()->Yield();
  }
}

// Logs its number three times, giving control away after each.
void StepEntry(VQ7TaskConcrete*, kelp::IRefCountable*) {
  for (int i = 0; i < 3; ++i) {
    sLog.push_back(Self());
    Scheduler()->YieldNow();
  }
}

void WaitFlagEntry(VQ7TaskConcrete*, kelp::IRefCountable*) {
  auto start = Clock::now();
  sWaitBegan = true;
  Scheduler()->WaitFlag(reinterpret_cast<int*>(&sFlag), 0);
  sWaited = MsSince(start);
}

void WaitFlagLongEntry(VQ7TaskConcrete*, kelp::IRefCountable*) {
  auto start = Clock::now();
  sWaitBegan = true;
  Scheduler()->WaitFlagWithTimeout(reinterpret_cast<int*>(&sFlag), 0, INT32_MAX);
  sWaited = MsSince(start);
}

void WaitFlagTenMsEntry(VQ7TaskConcrete*, kelp::IRefCountable*) {
  auto start = Clock::now();
  Scheduler()->WaitFlagWithTimeout(reinterpret_cast<int*>(&sFlag), 0, 10);
  sWaited = MsSince(start);
}

void WaitForEventEntry(VQ7TaskConcrete*, kelp::IRefCountable* argument) {
  auto start = Clock::now();
  double ticks = argument ? 6 : 100000;  // 100 ms, or "forever"
  Scheduler()->WaitForEvent(ticks);
  sWaited = MsSince(start);
}

// Sleeps through the task layer (a wait that only a wake-up, its time or a kill ends).
void LongSleepEntry(VQ7TaskConcrete*, kelp::IRefCountable*) {
  auto start = Clock::now();
  kelp::VTask::Sleep(600000);
  sWaited = MsSince(start);
}

// Keeps its own legacy error word and escape flag across slices.
void GlobalsEntry(VQ7TaskConcrete*, kelp::IRefCountable*) {
  int16_t mine = int16_t(100 + Self());
  erreure = mine;
  escape = uint8_t(Self());
  for (int i = 0; i < 5; ++i) {
    Scheduler()->YieldNow();
    if (erreure != mine || escape != uint8_t(Self()) || rurar != GetCurrentQ7Task() || theprocessid != Self())
      sOk = false;
  }
}

void CountingEntry(VQ7TaskConcrete* process, kelp::IRefCountable*) {
  while (sStop.load() == 0 && !process->GetTask()->IsDying()) {
    sFlag.fetch_add(1);
    Scheduler()->YieldNow();
  }
}

void EmptyEntry(VQ7TaskConcrete*, kelp::IRefCountable*) {}

// Works 200 ms without checking its slice, then gives the thread back by a wait on the flag (with an
// argument) or by YieldNow, and waits for the test to end.
void BusyThenGiveBackEntry(VQ7TaskConcrete*, kelp::IRefCountable* argument) {
  auto start = Clock::now();
  while (MsSince(start) < 200) {
  }
  sWaitBegan = true;
  if (argument) {
    Scheduler()->WaitFlag(reinterpret_cast<int*>(&sFlag), 0);
  } else {
    Scheduler()->YieldNow();
  }
  while (sStop.load() == 0) Scheduler()->YieldNow();
}


int32_t Start(Q7TaskEntry entry, const char* name, kelp::IRefCountable* argument = nullptr, uint32_t flags = 0) {
  return NewQ7Task(entry, 0, kelp::VString(name), kTaskKindNewProcess, flags, argument, nullptr);
}

VRefPtr<VQ7Task> Process(int32_t number) { return VRefPtr<VQ7Task>::Adopt(VQ7TaskManager::Get()->GetTask(number)); }

bool Ended(int32_t number) {
  auto process = Process(number);
  return !process;
}

class SchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initprocesses();
    sLog.clear();
    sFlag = 0;
    sStop = 0;
    sWaited = 0;
    sWaitBegan = false;
    sOk = true;
  }
  void TearDown() override {
    sStop = 1;
    sFlag = 1;
    CycleUntil([] { return VQ7TaskManager::Get()->CountActiveTasks() == 0; });
    deinitprocesses();
  }
};

TEST_F(SchedulerTest, ProcessesInterleaveInNumberOrder) {
  int32_t a = Start(&StepEntry, "A");
  int32_t b = Start(&StepEntry, "B");
  ASSERT_GT(b, a);
  ASSERT_TRUE(CycleUntil([&] { return Ended(a) && Ended(b); }));
  EXPECT_EQ(sLog, (std::vector<int32_t>{a, b, a, b, a, b}));
}

TEST_F(SchedulerTest, ProcessesThatOnlyYieldShareTheThreadByTicks) {
  int32_t a = Start(&SpinEntry, "A");
  int32_t b = Start(&SpinEntry, "B");
  auto start = Clock::now();
  CycleUntil([&] { return MsSince(start) > 200; });
  sStop = 1;
  ASSERT_TRUE(CycleUntil([&] { return Ended(a) && Ended(b); }));
  // About 200 ms / 16 ms slices, alternating.
  ASSERT_GE(sLog.size(), 6u);
  EXPECT_LE(sLog.size(), 20u);
  for (size_t i = 1; i < sLog.size(); ++i) EXPECT_NE(sLog[i], sLog[i - 1]);
}

TEST_F(SchedulerTest, WorkDoneBeforeGivingTheThreadBackCountsAsRunningTime) {
  struct Marker : kelp::IRefCountable {};
  auto wait = VRefPtr<Marker>::Adopt(new Marker());
  for (kelp::IRefCountable* byWait : {static_cast<kelp::IRefCountable*>(wait.Get()), static_cast<kelp::IRefCountable*>(nullptr)}) {
    SCOPED_TRACE(byWait ? "wait" : "YieldNow");
    sWaitBegan = false;
    int32_t number = Start(&BusyThenGiveBackEntry, "Busy", byWait);
    ASSERT_TRUE(CycleUntil([] { return sWaitBegan.load(); }));
    processinfo* record = Scheduler()->GetProcess(number);
    ASSERT_TRUE(record);
    // 200 ms are 12 ticks; the coarse clock may lose a few milliseconds at each end.
    EXPECT_GE(record->fRunningTime, 11);
  }
}

TEST_F(SchedulerTest, GlobalsOfOneProcessNeverLeakIntoAnother) {
  erreure = 7;
  escape = 0;
  int32_t a = Start(&GlobalsEntry, "A");
  int32_t b = Start(&GlobalsEntry, "B");
  ASSERT_TRUE(CycleUntil([&] { return Ended(a) && Ended(b); }));
  EXPECT_TRUE(sOk);
  EXPECT_EQ(erreure, 7);
  EXPECT_EQ(theprocessid, 0);
  EXPECT_EQ(rurar, nullptr);
}

TEST_F(SchedulerTest, WaitFlagEndsWhenAnotherThreadChangesTheFlag) {
  int32_t number = Start(&WaitFlagEntry, "Waiter");
  // The 50 ms count from when the waiter's own clock started: on a loaded machine its first slice
  // can come a while after Start.
  ASSERT_TRUE(CycleUntil([] { return sWaitBegan.load(); }));
  auto start = Clock::now();
  CycleUntil([&] { return MsSince(start) > 50; });
  EXPECT_FALSE(Ended(number));
  std::thread([] { sFlag.store(1); }).join();
  ASSERT_TRUE(CycleUntil([&] { return Ended(number); }));
  EXPECT_GE(sWaited.load(), 50);
  // The longest time-out: the flag still ends the wait.
  sFlag = 0;
  number = Start(&WaitFlagLongEntry, "Long");
  start = Clock::now();
  CycleUntil([&] { return MsSince(start) > 30; });
  EXPECT_FALSE(Ended(number));
  sFlag = 1;
  ASSERT_TRUE(CycleUntil([&] { return Ended(number); }));
  EXPECT_LT(sWaited.load(), 1000);
}

TEST_F(SchedulerTest, ShortTimedWaitsLastOneTickInAProcessAndOneCycleOnTheMainFiber) {
  int32_t number = Start(&WaitFlagTenMsEntry, "Waiter");
  ASSERT_TRUE(CycleUntil([&] { return Ended(number); }));
  EXPECT_GE(sWaited.load(), 16);
  // On the main fiber 10 ms make 0 ticks: one cycle, and back.
  int32_t counter = Start(&CountingEntry, "Counter");
  ASSERT_TRUE(CycleUntil([] { return sFlag.load() > 0; }));
  int before = sFlag.load();
  int flag = 0;
  Scheduler()->WaitFlagWithTimeout(&flag, 0, 10);
  EXPECT_EQ(sFlag.load(), before + 1);
  sStop = 1;
  ASSERT_TRUE(CycleUntil([&] { return Ended(counter); }));
}

TEST_F(SchedulerTest, WaitForEventEndsOnAMessageOnItsTimeAndOnAbort) {
  // A signal of its message queue.
  int32_t number = Start(&WaitForEventEntry, "Events");
  auto start = Clock::now();
  CycleUntil([&] { return MsSince(start) > 30; });
  ASSERT_FALSE(Ended(number));
  Process(number)->GetTask()->SetMessageQueueEvent();
  ASSERT_TRUE(CycleUntil([&] { return Ended(number); }));
  EXPECT_LT(sWaited.load(), 1000);
  // Its time.
  struct Marker : kelp::IRefCountable {};
  auto timed = VRefPtr<Marker>::Adopt(new Marker());
  number = Start(&WaitForEventEntry, "Timed", timed.Get());
  ASSERT_TRUE(CycleUntil([&] { return Ended(number); }));
  EXPECT_GE(sWaited.load(), 99);
  // An abort.
  number = Start(&WaitForEventEntry, "Aborted");
  start = Clock::now();
  CycleUntil([&] { return MsSince(start) > 30; });
  Process(number)->Abort();
  ASSERT_TRUE(CycleUntil([&] { return Ended(number); }));
  EXPECT_LT(sWaited.load(), 1000);
  // A kill of its task (as the quit ends the timer process): long before its time.
  number = Start(&WaitForEventEntry, "Killed");
  start = Clock::now();
  CycleUntil([&] { return MsSince(start) > 30; });
  ASSERT_FALSE(Ended(number));
  Process(number)->GetTask()->Kill();
  ASSERT_TRUE(CycleUntil([&] { return Ended(number); }));
  EXPECT_LT(sWaited.load(), 1000);
}

TEST_F(SchedulerTest, ThePullDoesNotHoldBackAProcessThatIsReady) {
  // A busy timeout of 100 ticks, pulls every tick: a process waits for an event (so the cycle
  // pulls) while another is always ready. Without a display no event can come, so the pull must not
  // wait: twenty cycles take far less than one such timeout.
  Scheduler()->SetSettings(1, 25600, 25600);
  int32_t waiting = Start(&WaitForEventEntry, "Waiting");
  Start(&CountingEntry, "Ready");
  ASSERT_TRUE(CycleUntil([] { return sFlag.load() > 0; }));
  auto start = Clock::now();
  int cycles = 0;
  CycleUntil([&] { return ++cycles > 20 && MsSince(start) > 40; });
  EXPECT_LT(MsSince(start), 1000);
  Process(waiting)->GetTask()->Kill();
}

TEST_F(SchedulerTest, AbortEndsAWaitOfTheTaskLayer) {
  int32_t number = Start(&LongSleepEntry, "Sleeper");
  auto start = Clock::now();
  CycleUntil([&] { return MsSince(start) > 30; });
  ASSERT_FALSE(Ended(number));
  // From another thread, as another process would.
  auto process = Process(number);
  std::thread([&] { process->Abort(); }).join();
  ASSERT_TRUE(CycleUntil([&] { return Ended(number); }));
  EXPECT_LT(sWaited.load(), 1000);
}

TEST_F(SchedulerTest, ASuspendedProcessIsNeverScheduled) {
  int32_t number = Start(&CountingEntry, "Counter");
  ASSERT_TRUE(CycleUntil([] { return sFlag.load() > 0; }));
  Scheduler()->SetProcessSuspended(number, true);
  int before = sFlag.load();
  for (int i = 0; i < 20; ++i) Scheduler()->scanprocess(true, true);
  EXPECT_FALSE(Scheduler()->ScheduleOneProcess(number, false));
  EXPECT_EQ(sFlag.load(), before);
  Scheduler()->SetProcessSuspended(number, false);
  ASSERT_TRUE(CycleUntil([&] { return sFlag.load() > before; }));
}

TEST_F(SchedulerTest, AnEndedProcessLeavesTheSchedulerAndItsPriorityAndFront) {
  int32_t number = Start(&StepEntry, "Front");
  setpriorityevent(number);
  frontProcess = number;
  ASSERT_NE(Scheduler()->GetProcess(number), nullptr);
  ASSERT_TRUE(CycleUntil([&] { return Scheduler()->GetProcess(number) == nullptr; }));
  EXPECT_EQ(getpriorityevent(), -1);
  EXPECT_EQ(frontProcess, -1);
  // Operations on a number without a record change nothing.
  Scheduler()->AbandonProcessIO(number);
  Scheduler()->SetProcessSuspended(-3, true);
  Scheduler()->WakeUpFiberEventQueue(1000);
  EXPECT_GT(Scheduler()->GetMinFreeStack(number), 0);
}

TEST_F(SchedulerTest, AProcessNotWaitingForIOIsLeftAsItIs) {
  int32_t number = Start(&CountingEntry, "Counter");
  processinfo* record = Scheduler()->GetProcess(number);
  ASSERT_NE(record, nullptr);
  Scheduler()->AbandonProcessIO(number);
  EXPECT_EQ(record->fIOWord, nullptr);
  int32_t word = 1;
  record->fIOWord = &word;
  int before = sFlag.load();
  for (int i = 0; i < 5; ++i) Scheduler()->scanprocess(false, false);
  EXPECT_EQ(sFlag.load(), before);  // waiting for its network I/O
  Scheduler()->AbandonProcessIO(number);
  EXPECT_EQ(word, -10052);
  ASSERT_TRUE(CycleUntil([&] { return sFlag.load() > before; }));
  record->fIOWord = nullptr;
}

TEST_F(SchedulerTest, ThePullWaitsForTheNearestDeadlineAndTheIdleTimeout) {
  processinfo* main = Scheduler()->GetProcess(0);
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(Scheduler()->GetCurrentProcess(), main);
  // Only process 0: its own wait counts.
  main->fWaitTime = 3;
  main->fDeadline = Q7AbsoluteTime() + 50000;
  int32_t wait = -1;
  EXPECT_TRUE(Scheduler()->NeedsToPullEvent(1, &wait));
  EXPECT_LE(wait, 3);
  // With another process slot 0 is not scanned; a process waiting on an unchanged flag is not ready.
  int32_t number = Start(&WaitFlagEntry, "Waiter");
  Scheduler()->scanprocess(false, false);
  EXPECT_TRUE(Scheduler()->NeedsToPullEvent(1, &wait));
  EXPECT_EQ(wait, 2048 / 256);
  main->fWaitTime = 0;
  sFlag = 1;
  ASSERT_TRUE(CycleUntil([&] { return Ended(number); }));
}

TEST_F(SchedulerTest, TheMainFiberSleepsUntilWokenFromAnotherThread) {
  Scheduler()->SetSettings(0, 0, 100 * 256);  // an idle pull lasts up to 100 ticks
  std::thread waker([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    while (Scheduler()->GetReason() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Scheduler()->WakeUpSystemEventPolling();
  });
  ReceiveNextNSEvent(0);  // what earlier wake-ups left
  auto start = Clock::now();
  Scheduler()->WaitForEvent(600);
  waker.join();
  double waited = MsSince(start);
  EXPECT_GE(waited, 99);
  EXPECT_LT(waited, 1500);
}

TEST_F(SchedulerTest, PollingCountsAndPause) {
  EXPECT_TRUE(Scheduler()->WithSystemEventPolling());
  SetSystemEventPolling(false);
  EXPECT_EQ(Scheduler()->GetCurrentProcessSystemEventPolling(), 1);
  EXPECT_FALSE(Scheduler()->WithSystemEventPolling());
  Scheduler()->SetCurrentProcessSystemEventPolling(0);
  EXPECT_EQ(Scheduler()->GetPollingOffCount(), 0);
  Scheduler()->PauseSystemEventPolling();
  EXPECT_FALSE(Scheduler()->WithSystemEventPolling());
  Scheduler()->CancelPauseSystemEventPolling();
  EXPECT_TRUE(Scheduler()->WithSystemEventPolling());
}

TEST_F(SchedulerTest, APreemptiveThreadThatChangesPollingWhileAsleepWaitsForTheWakeUp) {
  Scheduler()->OnSystemSleep();
  std::atomic<bool> done{false};
  std::thread thread([&] {
    SetSystemEventPolling(false);
    SetSystemEventPolling(true);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  Scheduler()->OnSystemWakeUp();
  thread.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(Scheduler()->GetPollingOffCount(), 0);
}

// Slices and deadlines mix the two clocks: the coarse one must be the same clock, never ahead.
TEST(SchedulerClock, TheCoarseClockIsThePreciseOneAFewMillisecondsBehind) {
  for (int i = 0; i < 200; ++i) {
    uint64_t before = Q7AbsoluteTime();
    uint64_t coarse = Q7CoarseTime();
    uint64_t after = Q7AbsoluteTime();
    ASSERT_LE(coarse, after);
    // One kernel tick at most (4 ms at 250 Hz, 10 ms at 100 Hz), with room for a preempted read.
    ASSERT_GE(coarse + 50000, before);
    if (i % 20 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(SchedulerSettings, PresetsAndIntegerSettings) {
  initprocesses();
  VQ7Scheduler* scheduler = Scheduler();
  struct Case {
    int32_t setting;
    int16_t interval, busy, idle;
  };
  for (Case c : {Case{-3, 0, 256, 4096}, Case{-2, 0, 0, 2048}, Case{-1, 5, 0, 256}, Case{0, 0, 0, 0},
                 Case{-4, 20, 25600, 25600}, Case{(3 << 16) | (10 << 8) | 7, 7, 768, 2560}}) {
    int16_t interval, busy, idle;
    scheduler->ConvertSettingToSchedulerValues(c.setting, &interval, &busy, &idle);
    EXPECT_EQ(interval, c.interval) << c.setting;
    EXPECT_EQ(busy, c.busy) << c.setting;
    EXPECT_EQ(idle, c.idle) << c.setting;
  }
  EXPECT_EQ(VQ7Scheduler::ConvertSchedulerValuesToSetting(0, 256, 4096), -3);
  EXPECT_EQ(VQ7Scheduler::ConvertSchedulerValuesToSetting(-5, 0, 0), -2);
  EXPECT_EQ(VQ7Scheduler::ConvertSchedulerValuesToSetting(7, 768, 2560), (3 << 16) | (10 << 8) | 7);
  EXPECT_EQ(VQ7Scheduler::GetSchedulerValueType(5, 0, 256), 2);
  EXPECT_EQ(VQ7Scheduler::GetSchedulerValueType(5, 0, 257), 3);
  // A busy timeout above the idle one keeps the current busy timeout.
  scheduler->SetSettings(0, 512, 2048);
  int16_t interval, busy, idle;
  scheduler->ConvertSettingToSchedulerValues((50 << 16) | (2 << 8), &interval, &busy, &idle);
  EXPECT_EQ(busy, 512);
  EXPECT_EQ(idle, 512);
  deinitprocesses();
  EXPECT_EQ(Scheduler(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// The process table

TEST_F(SchedulerTest, NumbersAreTheLowestFreeAndEndedNamesStay) {
  VQ7TaskManager* table = VQ7TaskManager::Get();
  EXPECT_FALSE(table->IsValidPID(0));
  // Ended processes at the end of the table leave with their slots when the next one is made.
  std::vector<int32_t> numbers;
  for (const char* name : {"One", "Two", "Three"}) numbers.push_back(Start(&CountingEntry, name));
  int32_t first = numbers[0];
  ASSERT_EQ(numbers, (std::vector<int32_t>{first, first + 1, first + 2}));
  EXPECT_EQ(table->GetGreatestPID(), first + 2);
  // The middle one ends: its number is free again, and its name stays findable.
  Process(first + 1)->Abort();
  ASSERT_TRUE(CycleUntil([&] { return !Scheduler()->GetProcess(first + 1); }));
  kelp::VString name;
  table->GetTaskName(first + 1, name);
  EXPECT_EQ(name, kelp::VString("Two"));
  EXPECT_EQ(Start(&CountingEntry, "Two again"), first + 1);
  // The last one ends: the table shrinks, and its number goes to the next process.
  Process(first + 2)->Abort();
  ASSERT_TRUE(CycleUntil([&] { return !Scheduler()->GetProcess(first + 2); }));
  EXPECT_EQ(Start(&EmptyEntry, "Last"), first + 2);
  table->GetTaskName(-1, name);
  EXPECT_TRUE(name.IsEmpty());
  table->SleepTask(first, 0);  // nothing
  table->AwakeTask(0);
}

TEST_F(SchedulerTest, UniqueIDsNeverRepeatWhenProcessesComeAndGoFast) {
  uint32_t last = 0;
  for (int i = 0; i < 50; ++i) {
    uint32_t unique = 0;
    int32_t number = NewQ7Task(&EmptyEntry, 0, kelp::VString("Quick"), kTaskKindNewProcess, 0u, nullptr, &unique);
    ASSERT_GT(number, 0);
    EXPECT_GT(unique, last);
    last = unique;
    if (i % 3 == 0) Scheduler()->scanprocess(false, false);
  }
  ASSERT_TRUE(CycleUntil([] { return VQ7TaskManager::Get()->CountActiveTasks() == 0; }));
}

TEST_F(SchedulerTest, ACreatorOnAnotherThreadWaitsForTheStartInTheNextCycle) {
  std::atomic<int32_t> number{0};
  std::thread creator([&] { number = Start(&EmptyEntry, "From a thread", nullptr, VTaskStartupOptions::kWaitForStart); });
  ASSERT_TRUE(CycleUntil([&] { return number.load() != 0; }));
  creator.join();
  EXPECT_GT(number.load(), 0);
}

TEST_F(SchedulerTest, AFiberThatCannotStartEndsItsCreatorsWaitWithStartState1) {
  VQ7TaskManager* table = VQ7TaskManager::Get();
  std::atomic<int32_t> number{0};
  std::thread creator([&] { number = Start(&EmptyEntry, "Doomed", nullptr, VTaskStartupOptions::kWaitForStart); });
  // The record waits for the next cycle; its task is started behind the scheduler's back, so that
  // the scheduler cannot start it.
  VRefPtr<VQ7Task> process;
  int32_t expected = 0;
  for (int i = 0; i < 5000 && !process; ++i) {
    for (int32_t n = 1; n <= table->GetGreatestPID() && !process; ++n) {
      kelp::VString name;
      table->GetTaskName(n, name);
      if (name == kelp::VString("Doomed") && table->IsValidPID(n)) process = Process(expected = n);
    }
    if (!process) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(process);
  ASSERT_TRUE(process->GetTask()->Run());
  ASSERT_TRUE(CycleUntil([&] { return number.load() != 0; }));
  creator.join();
  EXPECT_EQ(number.load(), -1);
  EXPECT_EQ(process->GetStartState(), VQ7Task::kStartFailed);
  EXPECT_FALSE(table->IsValidPID(expected));
  // The creator learnt of the failure through the start state: the main task, whose cycle tried to
  // start the process, is left no error that the next command it runs would take for its own.
  EXPECT_TRUE(kelp::VTask::GetCurrent()->GetErrorContext().IsEmpty());
}

TEST(ProcessTableWorkers, RegisteredByNameAndRecycled) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.AddMethods("=== Work\n$0:=1\n"));
  auto method = VRefPtr<VMethodInfo_resource>::Adopt(harness.GetDatabase()->RetainRunnableMethodInfo(kelp::VString("Work")));
  ASSERT_TRUE(method);
  VQ7TaskManager* table = VQ7TaskManager::Get();
  EXPECT_EQ(table->RetainWorkerOrCreatePersistent(kelp::VString(), method.Get()), nullptr);
  EXPECT_EQ(table->RetainWorkerOrCreatePersistent(kelp::VString("w"), nullptr), nullptr);
  EXPECT_EQ(table->RetainWorker(kelp::VString("w")), nullptr);
  auto persistent = VRefPtr<VQ7Worker>::Adopt(table->RetainWorkerOrCreatePersistent(kelp::VString("w"), method.Get()));
  ASSERT_TRUE(persistent);
  EXPECT_TRUE(persistent->IsPersistent());
  auto again = VRefPtr<VQ7Worker>::Adopt(table->RetainWorker(kelp::VString("w")));
  EXPECT_EQ(again.Get(), persistent.Get());
  EXPECT_EQ(table->RetainWorker(kelp::VString("W")), nullptr);  // names are exact
  // A worker with pending calls is not replaced; once it can be recycled, it is.
  VLanguageParameterList parameters(1, kCV_Undefined);
  auto message = VRefPtr<VQ7WorkerMessage>::Adopt(VQ7WorkerMessage::CreateProjectMethodMessage(method.Get(), parameters, false));
  persistent->PostMessage(message.Get());
  auto other = VRefPtr<VQ7Worker>::Adopt(new VQ7Worker(kelp::VString("w"), method.Get(), true, nullptr));
  table->RegisterWorker(other.Get());
  EXPECT_EQ(VRefPtr<VQ7Worker>::Adopt(table->RetainWorker(kelp::VString("w"))).Get(), persistent.Get());
  persistent->PurgeMessages();
  table->RegisterWorker(other.Get());
  EXPECT_EQ(VRefPtr<VQ7Worker>::Adopt(table->RetainWorker(kelp::VString("w"))).Get(), other.Get());
  table->UnregisterWorker(persistent.Get());  // not the registered one: nothing
  EXPECT_TRUE(VRefPtr<VQ7Worker>::Adopt(table->RetainWorker(kelp::VString("w"))));
  table->ForgetAllWorkers();
  EXPECT_EQ(table->RetainWorker(kelp::VString("w")), nullptr);
}

}  // namespace

namespace {

// Methods of the language in cooperative processes: the interpreter gives the turn at every line,
// and the scheduler gives each process its slice in turn.
TEST(SchedulerMethods, InterpretedProcessesShareTheMainThreadBySlices) {
  VLanguageHarness harness;
  ASSERT_TRUE(harness.AddMethods(
      "=== CountA\n"
      "While (<>stop=0)\n"
      "<>a:=<>a+1\n"
      "End while\n"
      "=== CountB\n"
      "While (<>stop=0)\n"
      "<>b:=<>b+1\n"
      "End while\n"
      "=== Init\n"
      "<>stop:=0\n"
      "<>a:=0\n"
      "<>b:=0\n"));
  ASSERT_TRUE(harness.Problems().empty()) << harness.Problems().front();
  ASSERT_EQ(harness.Run("Init"), 0);
  initprocesses();
  constexpr uint32_t kContexts = VTaskStartupOptions::kBaseContext | VTaskStartupOptions::kLanguageContexts;
  std::vector<int32_t> numbers;
  for (const char* name : {"CountA", "CountB"}) {
    auto method = VRefPtr<VMethodInfo_resource>::Adopt(harness.GetDatabase()->RetainRunnableMethodInfo(kelp::VString(name)));
    ChampVar result;
    BuildEmptyCV(kCV_Undefined, 0, result);
    numbers.push_back(LaunchMethodTask(method.Get(), 0, kelp::VString(name), kTaskKindNewProcess, kContexts, 0, &result,
                                       nullptr, nullptr, nullptr, kelp::VUUID()));
    ASSERT_GT(numbers.back(), 0);
  }
  // Each cycle gives each process one slice of about one tick: both count, turn by turn.
  auto start = Clock::now();
  int cycles = 0;
  while (MsSince(start) < 300) {
    Scheduler()->scanprocess(true, true);
    ++cycles;
  }
  processinfo* a = Scheduler()->GetProcess(numbers[0]);
  processinfo* b = Scheduler()->GetProcess(numbers[1]);
  ASSERT_TRUE(a && b);
  EXPECT_GT(std::stoi(harness.Var("<>a")), 0);
  EXPECT_GT(std::stoi(harness.Var("<>b")), 0);
  EXPECT_GE(a->fRunningTime, 4);
  EXPECT_GE(b->fRunningTime, 4);
  EXPECT_LT(cycles, 30);  // slices of a tick, not a line each
  // The one that asks the others to stop runs on the main fiber, between slices.
  ChampVar one;
  BuildEmptyCV(kCV_Real, 0, one);
  CVSet<double>(one, kCVOff_Payload, 1);
  harness.SetVar("<>stop", one);
  ASSERT_TRUE(CycleUntil([&] { return Ended(numbers[0]) && Ended(numbers[1]); }));
  deinitprocesses();
}

}  // namespace
