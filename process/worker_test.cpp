// Workers run for real: persistent workers get one process for what is posted and run it in order,
// a failing message ends that process and the rest start another, the error method turns a failure
// into a handled one, a kill or an abort drops what is queued, a private worker runs only its start
// message, a volatile worker runs its messages where its process asks, and many processes on fibers
// and threads post to one worker without losing or repeating a call.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "structure/q7_database.h"
#include "testing/harness/language_harness.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "platform/basalt/vtask.h"
#include "testing/support/process/process_test_support.h"
#include "platform/basalt/vsystem.h"
#include "process/q7_scheduler.h"
#include "process/q7_task.h"
#include "process/task_queries.h"
#include "process/worker.h"
#include "testing/support/process/scheduler_cycles.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;
using namespace process_test;

// One call of a recording method: the unique ID of the process that ran it and its values.
struct Call {
  int32_t process;
  int32_t value;
  int32_t sequence;
  bool operator==(const Call&) const = default;
};

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness.AddMethods(
        "=== Record\n"
        "Test long($1)\n"
        "=== Fail\n"
        "Test long(-1)\n"
        "=== Catch\n"
        "Test long(-2)\n"
        "=== HandleErrors\n"
        "Test long(-3)\n"
        "=== Busy\n"
        "$spins:=0\n"
        "While (<>go=0)\n"
        "$spins:=$spins+1\n"
        "End while\n"
        "Test long($1)\n"
        "=== Poster\n"
        "For ($i;1;$2)\n"
        "Test three(\"post\";$1;$i)\n"
        "End for\n"
        "=== Work\n"
        "Test three(\"work\";$1;$2)\n"));
    ASSERT_TRUE(harness.Problems().empty()) << harness.Problems().front();
    harness.SetCommand(VLanguageHarness::CommandNumber("Test long"), [this](runtimeq7Link* link) {
      int32_t value = GetLongParam(link, 1);
      if (value == -1) {
        zsyntax(53, link);  // a failing method
        return;
      }
      if (value == -3) {
        GetLinkContext(link)->SetOnErrorCallback(VString("Catch"));
        GetLinkContext(link)->SetOnErrorCallbackEnabled(true);
        return;
      }
      Record(value, 0);
    });
    ChampVar go = Real(0);
    harness.SetVar("<>go", go);
  }
  void TearDown() override {
    for (auto& worker : workers) {
      worker->StopPersistentWorkerTask();
      VQ7TaskManager::Get()->UnregisterWorker(worker.Get());
    }
    for (auto& worker : workers) EXPECT_TRUE(WaitUntil([&] { return !worker->GetRunningTask(); }));
  }

  void Record(int32_t value, int32_t sequence) {
    VQ7TaskConcrete* process = GetCurrentQ7Task();
    std::lock_guard lock(callsMutex);
    calls.push_back({process ? process->GetUniqueID() : 0, value, sequence});
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(callsMutex);
    return calls;
  }
  size_t CountCalls() { return Calls().size(); }

  // The persistent worker of that name, running method.
  VRefPtr<VQ7Worker> Worker(const char* name, const char* method) {
    auto worker = VRefPtr<VQ7Worker>::Adopt(
        VQ7TaskManager::Get()->RetainWorkerOrCreatePersistent(VString(name), Method(harness, method).Get()));
    workers.push_back(worker);
    return worker;
  }
  // A call of method with longint arguments.
  VRefPtr<VQ7WorkerMessage> Message(const char* method, std::vector<int32_t> arguments = {}) {
    VLanguageParameterList parameters(int32_t(arguments.size()) + 1, kCV_Undefined);
    for (size_t i = 0; i < arguments.size(); ++i) parameters.SetLong(int32_t(i) + 1, arguments[i]);
    return VRefPtr<VQ7WorkerMessage>::Adopt(
        VQ7WorkerMessage::CreateProjectMethodMessage(Method(harness, method).Get(), parameters, false));
  }
  // Posts a call, then starts a process for the worker when it needs one (what posting commands do).
  void Post(VQ7Worker* worker, const char* method, std::vector<int32_t> arguments = {}, bool start = true) {
    worker->PostMessage(Message(method, std::move(arguments)).Get());
    if (start) worker->CreateTaskIfNecessary();
  }
  VRefPtr<VQ7TaskConcrete> Running(VQ7Worker* worker) { return VRefPtr<VQ7TaskConcrete>(worker->GetRunningTask()); }

  VLanguageHarness harness;
  std::mutex callsMutex;
  std::vector<Call> calls;
  std::vector<VRefPtr<VQ7Worker>> workers;
};

TEST_F(WorkerTest, TwoPostsToAnIdleWorkerStartOneProcessThatRunsThemInOrder) {
  auto worker = Worker("Queue", "Record");
  EXPECT_FALSE(worker->GetRunningTask());
  Post(worker.Get(), "Record", {1});
  Post(worker.Get(), "Record", {2});
  ASSERT_TRUE(WaitUntil([&] { return CountCalls() == 2; }));
  auto process = Running(worker.Get());
  ASSERT_TRUE(process);
  EXPECT_EQ(Calls(), (std::vector<Call>{{process->GetUniqueID(), 1, 0}, {process->GetUniqueID(), 2, 0}}));
  EXPECT_EQ(process->GetKind(), kTaskKindWorker);
  EXPECT_EQ(process->GetTask()->GetName(), VString("Queue"));
  EXPECT_TRUE(process->GetTask()->IsFiber());
  // The process stays and waits for more, shown as waiting for an event.
  ASSERT_TRUE(WaitUntil([&] { return process->GetTask()->GetUserState() == 4; }));
  EXPECT_EQ(TaskUserStateToQ7ProcessState(4), 2);
  Post(worker.Get(), "Record", {3});
  ASSERT_TRUE(WaitUntil([&] { return CountCalls() == 3; }));
  EXPECT_EQ(Calls().back().process, process->GetUniqueID());
  // A worker that runs cannot be replaced by a new one of its name.
  EXPECT_FALSE(worker->CanRecycle());

  worker->StopPersistentWorkerTask();
  ASSERT_TRUE(WaitUntil([&] { return process->GetTask()->IsDead(); }));
  EXPECT_FALSE(worker->GetRunningTask());
  EXPECT_TRUE(worker->CanRecycle());
}

TEST_F(WorkerTest, AFailingMessageEndsTheProcessAndTheRestRunInANewOne) {
  auto worker = Worker("Failing", "Record");
  Post(worker.Get(), "Record", {1}, false);
  Post(worker.Get(), "Fail", {}, false);
  Post(worker.Get(), "Record", {2}, false);
  Post(worker.Get(), "Record", {3}, false);
  worker->CreateTaskIfNecessary();
  ASSERT_TRUE(WaitUntil([&] { return CountCalls() == 3; }));
  std::vector<Call> seen = Calls();
  EXPECT_EQ(seen[0].value, 1);
  EXPECT_EQ(seen[1].value, 2);
  EXPECT_EQ(seen[2].value, 3);
  EXPECT_NE(seen[0].process, seen[1].process);  // the failure ended the first process
  EXPECT_EQ(seen[1].process, seen[2].process);
  EXPECT_FALSE(worker->HasPendingMessage());
}

TEST_F(WorkerTest, TheErrorMethodTurnsAFailureIntoAHandledOneAndTheProcessGoesOn) {
  auto worker = Worker("Handled", "Record");
  Post(worker.Get(), "HandleErrors", {}, false);
  Post(worker.Get(), "Fail", {}, false);
  Post(worker.Get(), "Record", {5}, false);
  worker->CreateTaskIfNecessary();
  ASSERT_TRUE(WaitUntil([&] { return CountCalls() == 2; }));
  std::vector<Call> seen = Calls();
  EXPECT_EQ(seen[0].value, -2);  // Catch ran
  EXPECT_EQ(seen[1].value, 5);
  EXPECT_EQ(seen[0].process, seen[1].process);
}

TEST_F(WorkerTest, KillingAWorkerDropsWhatIsQueuedAndStartsNothingForIt) {
  auto worker = Worker("Killed", "Record");
  Post(worker.Get(), "Busy", {1}, false);
  Post(worker.Get(), "Record", {2}, false);
  Post(worker.Get(), "Record", {3}, false);
  worker->CreateTaskIfNecessary();
  ASSERT_TRUE(WaitUntil([&] { return worker->GetRunningTask() != nullptr; }));
  auto process = Running(worker.Get());
  kelp::VTask::Sleep(20);
  worker->StopPersistentWorkerTask();
  Post(worker.Get(), "Record", {4});  // posted while the process stops: dropped with the rest
  ChampVar go = Real(1);
  harness.SetVar("<>go", go);
  ASSERT_TRUE(WaitUntil([&] { return process->GetTask()->IsDead(); }));
  EXPECT_EQ(Calls(), (std::vector<Call>{{process->GetUniqueID(), 1, 0}}));  // the message in hand finishes
  EXPECT_FALSE(worker->HasPendingMessage());
  EXPECT_FALSE(worker->GetRunningTask());
  EXPECT_FALSE(worker->IsLaunching());

  // An idle worker's queue is emptied at once; the worker takes new calls afterwards.
  Post(worker.Get(), "Record", {5}, false);
  worker->StopPersistentWorkerTask();
  EXPECT_FALSE(worker->HasPendingMessage());
  Post(worker.Get(), "Record", {6});
  ASSERT_TRUE(WaitUntil([&] { return CountCalls() == 2; }));
  EXPECT_EQ(Calls().back().value, 6);
}

TEST_F(WorkerTest, AbortingAWorkerProcessThatWaitsForMessagesEndsIt) {
  auto worker = Worker("Aborted", "Record");
  Post(worker.Get(), "Record", {1});
  ASSERT_TRUE(WaitUntil([&] { return CountCalls() == 1; }));
  auto process = Running(worker.Get());
  ASSERT_TRUE(process);
  ASSERT_TRUE(WaitUntil([&] { return process->GetTask()->GetUserState() == 4; }));
  process->Abort();
  ASSERT_TRUE(WaitUntil([&] { return process->GetTask()->IsDead(); }));
  EXPECT_FALSE(worker->GetRunningTask());
  // The next call gets a new process.
  Post(worker.Get(), "Record", {2});
  ASSERT_TRUE(WaitUntil([&] { return CountCalls() == 2; }));
  EXPECT_NE(Calls().back().process, process->GetUniqueID());
}

TEST_F(WorkerTest, APrivateWorkerRunsOnlyItsStartMessage) {
  auto process = Launch(harness, "Record", kContexts, {Real(7)});
  ASSERT_TRUE(process);
  VRefPtr<VQ7Worker> worker(process->GetWorker());
  ASSERT_TRUE(worker);
  EXPECT_FALSE(worker->IsPersistent());
  Post(worker.Get(), "Record", {8});  // no process is started for a private worker
  WaitForEnd(process.Get());
  ASSERT_EQ(CountCalls(), 1u);
  EXPECT_EQ(Calls()[0].value, 7);
  EXPECT_TRUE(worker->HasPendingMessage());
}

TEST_F(WorkerTest, ADatabaseMethodMessageRunsTheDatabaseMethod) {
  ASSERT_TRUE(harness.AddMethods("=== OnStartupBody\nTest long(42)\n"));
  VQ7Database* database = harness.GetDatabase();
  database->SetDatabaseMethodID(1, Method(harness, "OnStartupBody")->GetID());
  auto worker = Worker("Database", "Record");
  worker->PostMessage(VRefPtr<VQ7WorkerMessage>::Adopt(VQ7WorkerMessage::CreateDatabaseMethodMessage(database, 1)).Get());
  worker->CreateTaskIfNecessary();
  ASSERT_TRUE(WaitUntil([&] { return CountCalls() == 1; }));
  EXPECT_EQ(Calls()[0].value, 42);
}

TEST_F(WorkerTest, UnderTheSchedulerACooperativeWorkerWaitsInItsEventLoop) {
  initprocesses();
  auto worker = Worker("Scheduled", "Record");
  Post(worker.Get(), "Record", {1});
  ASSERT_TRUE(process_test::CycleUntil([&] { return CountCalls() == 1; }));
  auto process = Running(worker.Get());
  ASSERT_TRUE(process);
  // Idle, it waits for an event; a post wakes it.
  ASSERT_TRUE(process_test::CycleUntil([&] { return process->GetTask()->GetUserState() == 3; }));
  Post(worker.Get(), "Record", {2});
  ASSERT_TRUE(process_test::CycleUntil([&] { return CountCalls() == 2; }));
  EXPECT_EQ(Calls().back(), (Call{process->GetUniqueID(), 2, 0}));
  worker->StopPersistentWorkerTask();
  ASSERT_TRUE(process_test::CycleUntil([&] { return process->GetTask()->IsDead(); }));
  deinitprocesses();
}

// A process that gives itself a volatile worker and runs its messages when the test arms it.
std::atomic<int> sArmed{0};
std::atomic<bool> sLeave{false};
std::atomic<int32_t> sLastResult{-99};
std::atomic<int> sRuns{0};
void IdleLoopEntry(VQ7TaskConcrete* process, kelp::IRefCountable*) {
  process->MakeVolatileWorkerIfNecessary();
  process->MakeVolatileWorkerIfNecessary();  // kept: one worker per process
  while (!sLeave) {
    if (sArmed.exchange(0) && process->GetWorker()->HasPendingMessage()) {
      sLastResult = process->GetWorker()->ExecuteMessages(nullptr);
      // As an idle loop ends each of its top-level executions: an abort does not outlive it.
      process->GetLanguageContext()->Reset();
      ++sRuns;
    }
    kelp::VTask::Sleep(1);
  }
}

TEST_F(WorkerTest, AVolatileWorkerRunsItsMessagesWhereItsProcessAsksAndStopsAtAFailure) {
  sArmed = 0;
  sLeave = false;
  sRuns = 0;
  int32_t number = NewQ7Task(&IdleLoopEntry, 0, VString("Idle loop"), kTaskKindNewProcess,
                             kContexts | VTaskStartupOptions::kWaitForStart, nullptr, nullptr);
  ASSERT_GT(number, 0);
  auto process = VRefPtr<VQ7Task>::Adopt(VQ7TaskManager::Get()->GetTask(number));
  ASSERT_TRUE(process);
  ASSERT_TRUE(WaitUntil([&] { return process->GetWorker() != nullptr; }));
  auto worker = VRefPtr<VQ7Worker>::Adopt(VQ7TaskManager::Get()->RetainWorker(VString("Idle loop")));
  ASSERT_EQ(worker.Get(), process->GetWorker());
  EXPECT_FALSE(worker->IsPersistent());

  Post(worker.Get(), "Record", {1});  // starts nothing: the process runs its worker's messages
  Post(worker.Get(), "Fail");
  Post(worker.Get(), "Record", {2});
  sArmed = 1;
  ASSERT_TRUE(WaitUntil([&] { return sRuns == 1; }));
  // The failure was shown (here: logged) and aborted its method, which stops the run.
  EXPECT_EQ(sLastResult, 0);
  EXPECT_EQ(Calls(), (std::vector<Call>{{process->GetUniqueID(), 1, 0}}));
  EXPECT_TRUE(worker->HasPendingMessage());  // the call after the failure stays queued

  sArmed = 1;
  ASSERT_TRUE(WaitUntil([&] { return sRuns == 2; }));
  EXPECT_EQ(sLastResult, 0);
  EXPECT_EQ(CountCalls(), 2u);
  sLeave = true;
  WaitForEnd(process.Get());
  // A volatile worker is forgotten with its process.
  EXPECT_EQ(VQ7TaskManager::Get()->RetainWorker(VString("Idle loop")), nullptr);
}

TEST_F(WorkerTest, ManyProcessesOnFibersAndThreadsPostToOneWorkerWithoutLossOrRepeat) {
  auto worker = Worker("Stress", "Work");
  harness.SetCommand(VLanguageHarness::CommandNumber("Test three"), [&](runtimeq7Link* link) {
    VString what;
    GetStringParam(link, 1, what);
    int32_t poster = GetLongParam(link, 2);
    int32_t sequence = GetLongParam(link, 3);
    if (what == VString("post")) {
      Post(worker.Get(), "Work", {poster, sequence});
    } else {
      Record(poster, sequence);
    }
  });
  constexpr int kPosters = 8;
  constexpr int kCalls = 25;
  // A poster on its own thread may end before its launcher looks it up: each is followed by its
  // number, and every one started is waited for before anything is checked.
  std::vector<int32_t> posters;
  for (int p = 1; p <= kPosters; ++p) {
    uint32_t flags = kContexts | (p % 2 ? VTaskStartupOptions::kPreemptive : 0u);
    const int32_t number = LaunchNumber(harness, "Poster", flags, {Real(p), Real(kCalls)});
    EXPECT_GE(number, 0);
    if (number >= 0) posters.push_back(number);
  }
  for (int32_t number : posters) EXPECT_TRUE(WaitUntil([&] { return Ended(number); }, 60));
  ASSERT_EQ(posters.size(), size_t(kPosters));
  ASSERT_TRUE(WaitUntil([&] { return CountCalls() == size_t(kPosters * kCalls); }, 60));
  kelp::VTask::Sleep(20);
  std::vector<Call> seen = Calls();
  ASSERT_EQ(seen.size(), size_t(kPosters * kCalls));  // nothing run twice
  std::map<int32_t, int32_t> last;
  for (const Call& call : seen) {
    EXPECT_EQ(call.process, seen[0].process);  // one process ran them all
    EXPECT_EQ(call.sequence, last[call.value] + 1) << "poster " << call.value;  // in each poster's order
    last[call.value] = call.sequence;
  }
  for (int p = 1; p <= kPosters; ++p) EXPECT_EQ(last[p], kCalls);
}

}  // namespace
