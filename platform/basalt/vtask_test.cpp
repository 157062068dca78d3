/*
 * Exercises the task layer through its public calls, with fibers and preemptive threads started by
 * the Tasks helper. Tasks keeps each test's lambda in a list and hands its address to the shared
 * entry RunBody through a per-task data key. The tests check fiber turn order and per-fiber state,
 * how tasks end and are listed, storage lockers and their cycle refusal, kills that end waits,
 * message sending and coalescing, time-outs, free-stack figures, task attributes and counts,
 * shared JSON lockers and an installed fiber scheduler. A Tasks object waits for its tasks when
 * destroyed, so lambdas capturing locals by reference finish before those locals go.
 */
#include "platform/basalt/vtask.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_shared_locker.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vmessage.h"
#include "platform/basalt/vsync_event.h"
#include "platform/basalt/vtask_mgr.h"

using namespace kelp;

namespace {

// The stack the process table gives a language process of the default size.
constexpr size_t kProcessStack = 524288 + 524288 / 2 + 131072;

// A per-task word, as the legacy last-error words are.
thread_local int16_t tTestWord = 0;
// Registered at static initialization: the callback gives the address of the calling thread's word
// and the size says how many bytes it holds. The first test requires a non-negative slot and then
// checks that each fiber keeps its own value of tTestWord across yields.
const sLONG kTestWordSlot = VTask::RegisterPerTaskWord([]() -> void* { return &tTestWord; }, sizeof tTestWord);

// A function-local static, so it is created once on first call and RunBody and Tasks::Start always
// use the same key.
VTaskDataKey BodyKey() {
  static const VTaskDataKey key = VTask::CreateDataKey();
  return key;
}

// Entry of every task Tasks starts: it calls the std::function stored under BodyKey. The fixed 7
// is the exit code FibersEndTheirWayAndReportThemselves reads back with GetExitCode.
sLONG RunBody(VTask* task) {
  (*static_cast<std::function<void()>*>(task->GetData(BodyKey())))();
  return 7;
}

// Starts tasks whose entry runs a lambda, and waits for them to end.
class Tasks {
 public:
  VRefPtr<VTask> Start(ETaskStyle style, std::function<void()> body) {
    // A std::list keeps each stored body at a fixed address while later ones are added, because
    // the task only holds a pointer to it.
    fBodies.push_back(std::move(body));
    auto task = VRefPtr<VTask>::Adopt(new VTask(nullptr, kProcessStack, style, &RunBody));
    // Set before Run, because the task may start at once and read this data in RunBody.
    task->SetData(BodyKey(), &fBodies.back());
    EXPECT_TRUE(task->Run());
    fTasks.push_back(task);
    return task;
  }
  // Waits (letting fibers run) until every task started has ended; false after a generous time.
  bool WaitAll() {
    // One deadline for all the tasks together, not one per task.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (auto& task : fTasks) {
      while (!task->IsDead()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        // Sleeping gives the fibers of this thread their turn, so they can reach their end while
        // the caller waits.
        VTask::Sleep(1);
      }
    }
    return true;
  }
  // Waiting here keeps fBodies alive until every task that calls into it has ended.
  ~Tasks() { EXPECT_TRUE(WaitAll()); }

 private:
  std::list<std::function<void()>> fBodies;
  // The references keep each task object readable (IsDead, GetExitCode) after the task has ended.
  std::vector<VRefPtr<VTask>> fTasks;
};

// A message that counts its runs in a counter shared by the test and records the task it ran in.
// Messages with equal signatures posted to one queue are merged, as CoalescedMessagesRunOnce
// shows, and DoCoalesce counts each merge on the message that stays.
class CountingMessage : public VMessage {
 public:
  CountingMessage(std::atomic<int>* runs, uLONG signature = 0) : fRuns(runs), fSignature(signature) {}
  uLONG GetCoalescingSignature() const override { return fSignature; }
  std::atomic<int> fCoalesced{0};
  std::atomic<VTaskID> fRanIn{0};

 protected:
  void DoExecute() override {
    // Lets a test check that the message ran in the receiving task rather than in the sender.
    fRanIn = VTask::GetCurrentID();
    ++*fRuns;
  }
  // Called on the queued message for each later one absorbed into it; four absorbed posts give 4.
  void DoCoalesce(VMessage*) override { ++fCoalesced; }

 private:
  std::atomic<int>* fRuns;
  uLONG fSignature;
};

}  // namespace

TEST(VTaskTest, FibersTakeTurnsAndKeepTheirOwnState) {
  ASSERT_GE(kTestWordSlot, 0);
  static const VTaskDataKey key = VTask::CreateDataKey();
  constexpr int kFibers = 12, kRounds = 20;
  std::vector<int> order;
  std::atomic<int> mismatches{0};
  // Main's own value: it must read -1 again after the fibers, so each fiber's writes went to its
  // own copy.
  tTestWord = -1;
  VTask::GetCurrent()->SetData(key, &order);
  // Baseline for main's error count, which the errors thrown in the fibers must leave unchanged.
  size_t mainErrors = GetCurrentErrorContext().GetCount();
  {
    Tasks tasks;
    for (int f = 0; f < kFibers; ++f) {
      tasks.Start(eTaskStyleFiber, [f, &order, &mismatches] {
        VTask* self = VTask::GetCurrent();
        self->SetData(key, reinterpret_cast<void*>(intptr_t(f + 1)));
        tTestWord = int16_t(100 + f);
        // Each fiber installs its own error context; the error thrown next lands there, so the
        // count read back in every round is 1.
        StErrorContextInstaller errors(false);
        _ThrowError(MakeVError(MakeOsType("test"), uLONG(f)));
        for (int round = 0; round < kRounds; ++round) {
          order.push_back(f);
          VTaskMgr::YieldNow();
          // After each yield, the current task, its data, the per-task word, the last error and
          // the error count must all still be this fiber's own.
          bool mine = VTask::GetCurrent() == self && self->GetData(key) == reinterpret_cast<void*>(intptr_t(f + 1)) &&
                      tTestWord == int16_t(100 + f) && GetLastError() == MakeVError(MakeOsType("test"), uLONG(f)) &&
                      errors.GetContext().GetCount() == 1;
          if (!mine) ++mismatches;
        }
      });
    }
    // Asserted inside the inner scope so the Tasks destructor finds every fiber already ended.
    ASSERT_TRUE(tasks.WaitAll());
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(tTestWord, -1);
  EXPECT_EQ(VTask::GetCurrent()->GetData(key), &order);
  EXPECT_EQ(GetCurrentErrorContext().GetCount(), mainErrors);  // the fibers' errors stayed theirs
  // Round robin: every fiber does one round before any does the next.
  ASSERT_EQ(order.size(), size_t(kFibers * kRounds));
  // With 12 fibers and 20 rounds, entry round*12+f must be f; for example entry 13 is fiber 1 in
  // the second round.
  for (int round = 0; round < kRounds; ++round)
    for (int f = 0; f < kFibers; ++f) EXPECT_EQ(order[size_t(round * kFibers + f)], f) << round << " " << f;
}

TEST(VTaskTest, FibersEndTheirWayAndReportThemselves) {
  Tasks tasks;
  VTask* main = VTask::GetCurrent();
  std::atomic<bool> reachedAfterExit{false};
  auto exiting = tasks.Start(eTaskStyleFiber, [&] {
    // Exit ends the fiber here: reachedAfterExit must stay false, so the lambda's next line never
    // runs.
    VTask::Exit(VTask::GetMain());
    reachedAfterExit = true;
  });
  auto plain = tasks.Start(eTaskStyleFiber, [] { VTaskMgr::YieldNow(); });
  std::vector<VRefPtr<VTask>> list;
  // The list is taken before this task sleeps in WaitAll, and the test expects both fibers to be
  // in it.
  VTaskMgr::Get()->GetTasks(list);
  auto listed = [&](VTask* t) { return std::find(list.begin(), list.end(), VRefPtr<VTask>(t)) != list.end(); };
  EXPECT_TRUE(listed(main) && listed(exiting.Get()) && listed(plain.Get()));
  // Fibers run on the main task's thread, so they share its system ID, the kernel thread ID that
  // gettid returns.
  EXPECT_EQ(exiting->GetSystemID(), main->GetSystemID());
  EXPECT_EQ(main->GetSystemID(), gettid());
  ASSERT_TRUE(tasks.WaitAll());
  EXPECT_FALSE(reachedAfterExit);
  EXPECT_EQ(plain->GetExitCode(), 7);
  VTaskMgr::Get()->GetTasks(list);
  EXPECT_FALSE(listed(exiting.Get()) || listed(plain.Get()));
  EXPECT_FALSE(VTaskMgr::YieldToFiber(plain.Get()));  // dead
  EXPECT_FALSE(plain->Run());                           // once only
  // Leaves the main task's error context empty, since later tests compare error counts against it.
  VTask::GetCurrent()->GetErrorContext().Clear();
}

// The owner ID is 0 while the locker is free and the current task's ID while it is in use.
TEST(VTaskTest, AStorageLockerNamesItsHolder) {
  auto locker = VRefPtr<VStorageLocker>::Adopt(new VStorageLocker);
  EXPECT_EQ(locker->GetOwnerID(), 0u);
  ASSERT_TRUE(locker->Use());
  EXPECT_EQ(locker->GetOwnerID(), uint64_t(VTask::GetCurrentID()));
  locker->EndUse();
  EXPECT_EQ(locker->GetOwnerID(), 0u);
}

// Three threads each hold one locker and then wait for the next one's: the wait that closes the
// cycle is refused at once, so the thread that made it gives its own locker back and the two others
// go on. A hundred rounds; plain waiting would hang the first one.
TEST(VTaskTest, AWaitThatClosesACycleOfStorageLockersIsRefused) {
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    // Fresh lockers each round, so no state from an earlier round can change who is refused.
    VRefPtr<VStorageLocker> lockers[3];
    for (auto& locker : lockers) locker = VRefPtr<VStorageLocker>::Adopt(new VStorageLocker);
    std::atomic<int> holding{0}, refused{0}, completed{0};
    {
      Tasks tasks;
      for (int i = 0; i < 3; ++i) {
        // Preemptive threads, so the three waits really block at the same time.
        tasks.Start(eTaskStylePreemptive, [&, i] {
          ASSERT_TRUE(lockers[i]->Use());
          ++holding;
          while (holding < 3) VTask::Sleep(0);
          bool deadlock = false;
          // Use returns false and sets deadlock for the one wait refused; the other two wait until
          // a locker is given back.
          if (lockers[(i + 1) % 3]->Use(kWaitForever, &deadlock)) {
            lockers[(i + 1) % 3]->EndUse();
            ++completed;
          } else {
            EXPECT_TRUE(deadlock);
            ++refused;
          }
          // Giving back its own locker lets the thread that waits on it go on.
          lockers[i]->EndUse();
        });
      }
      ASSERT_TRUE(tasks.WaitAll());
    }
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(completed, 2);
  }
  // A wait that closes no cycle is not refused: time-outs still time out.
  auto locker = VRefPtr<VStorageLocker>::Adopt(new VStorageLocker);
  Tasks tasks;
  std::atomic<bool> held{false}, release{false};
  tasks.Start(eTaskStylePreemptive, [&] {
    // The thread holds the locker until release is set, so the main task's Use below can only time
    // out.
    locker->Use();
    held = true;
    while (!release) VTask::Sleep(1);
    locker->EndUse();
  });
  while (!held) VTask::Sleep(1);
  // Starts true, so the check below shows that Use itself set it to false on a plain time-out.
  bool deadlock = true;
  EXPECT_FALSE(locker->Use(20, &deadlock));
  EXPECT_FALSE(deadlock);
  // Lets the thread give the locker back and end, which the Tasks destructor waits for.
  release = true;
}

TEST(VTaskTest, KillEndsEveryKindOfWait) {
  struct Wait {
    const char* name;
    // Every entry blocks for at least ten minutes unless the kill ends it first.
    std::function<bool()> wait;  // true when it ended with the dying answer
  };
  auto event = VRefPtr<VSyncEvent>::Adopt(new VSyncEvent);
  auto locker = VRefPtr<VStorageLocker>::Adopt(new VStorageLocker);
  // Since the main task holds the locker, the "storage locker" wait blocks until it is killed.
  ASSERT_TRUE(locker->Use());  // held by the main task throughout
  // It waits on silentEvent without serving messages, so a send to it waits until the sender dies.
  VRefPtr<VTask> silent;       // a thread that never executes its messages
  auto silentEvent = VRefPtr<VSyncEvent>::Adopt(new VSyncEvent);
  std::atomic<int> runs{0};
  std::vector<Wait> waits = {
      {"messages", [] {
         bool timedOut = true;
         VTask::GetCurrent()->WaitAndExecuteMessages(kWaitForever, &timedOut);
         // A forever wait that returns without timing out while the task is dying means the kill
         // ended it.
         return !timedOut && VTask::GetCurrent()->IsDying();
       }},
      {"messages with time-out", [] { return !VTask::GetCurrent()->ExecuteMessagesWithTimeout(600000); }},
      {"sync event", [&] { return event->Wait() == EWaitResult::kDying; }},
      {"storage locker", [&] { return !locker->Use(); }},
      {"sleep", [] {
         // Sleep gives nothing back to check: returning well before WaitAll's 60-second limit is
         // the proof.
         VTask::Sleep(600000);
         return true;
       }},
      {"send", [&] {
         auto message = VRefPtr<CountingMessage>::Adopt(new CountingMessage(&runs));
         // The send ends because its sender is dying, not because the silent thread answered.
         return message->SendTo(silent.Get()) == VE_TASK_IS_DYING;
       }},
  };
  Tasks helpers;
  // Started before the loop and released only after it, so every "send" case finds it silent.
  silent = helpers.Start(eTaskStylePreemptive, [&] { silentEvent->Wait(); });
  for (ETaskStyle style : {eTaskStyleFiber, eTaskStylePreemptive}) {
    for (auto& w : waits) {
      SCOPED_TRACE(std::string(w.name) + (style == eTaskStyleFiber ? " in a fiber" : " in a thread"));
      // Stays -1 if the body never finishes, so a wait the kill did not end fails the check below.
      std::atomic<int> answer{-1};
      Tasks tasks;
      auto task = tasks.Start(style, [&] { answer = w.wait() ? 1 : 0; });
      // Let it reach its wait (a fiber gets its turn here); the kill must end it wherever it is.
      VTask::Sleep(20);
      task->Kill();
      ASSERT_TRUE(tasks.WaitAll());
      EXPECT_EQ(answer, 1);
    }
  }
  // Frees the silent thread so that helpers can end.
  silentEvent->Signal();
  ASSERT_TRUE(helpers.WaitAll());
  EXPECT_EQ(runs, 0);  // the sends taken back never ran
  locker->EndUse();
}

TEST(VTaskTest, SendToAnswersTimeOutsAndRunsOnce) {
  std::atomic<int> runs{0};
  auto release = VRefPtr<VSyncEvent>::Adopt(new VSyncEvent);
  Tasks tasks;
  auto worker = tasks.Start(eTaskStylePreemptive, [&] {
    // Until release is signalled, messages sent to the worker wait unserved.
    release->Wait();  // messages wait meanwhile
    VTask* self = VTask::GetCurrent();
    while (!self->IsDying()) self->WaitAndExecuteMessages(50);
  });
  auto late = VRefPtr<CountingMessage>::Adopt(new CountingMessage(&runs));
  auto start = std::chrono::steady_clock::now();
  // A zero time-out returns at once with the time-out answer, because the worker is not serving
  // messages yet.
  EXPECT_EQ(late->SendTo(worker.Get(), 0), VE_TASK_WAIT_TIMED_OUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  auto later = VRefPtr<CountingMessage>::Adopt(new CountingMessage(&runs));
  EXPECT_EQ(later->SendTo(worker.Get(), 30), VE_TASK_WAIT_TIMED_OUT);
  release->Signal();
  auto sent = VRefPtr<CountingMessage>::Adopt(new CountingMessage(&runs));
  // Once released, the worker serves the message well within the 60-second limit.
  EXPECT_EQ(sent->SendTo(worker.Get(), 60000), VE_OK);
  EXPECT_EQ(sent->fRanIn, worker->GetID());
  // The message taken back after its time-out never runs, even now that the worker serves messages.
  auto probe = VRefPtr<CountingMessage>::Adopt(new CountingMessage(&runs));
  // When the probe has run, any earlier message still queued would have run too; runs of 2 counts
  // only sent and probe.
  EXPECT_EQ(probe->PostToAndWaitExecutingMessages(worker.Get(), 60000), VE_OK);
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(late->IsExecuted() || later->IsExecuted());
  worker->Kill();
  ASSERT_TRUE(tasks.WaitAll());
  // An ended task takes no messages.
  auto toDead = VRefPtr<CountingMessage>::Adopt(new CountingMessage(&runs));
  EXPECT_FALSE(toDead->PostTo(worker.Get()));
  // An ended task answers that it is dead rather than that the wait timed out.
  EXPECT_EQ(toDead->SendTo(worker.Get(), 1000), VE_TASK_IS_DEAD);
  EXPECT_EQ(runs, 2);
}

TEST(VTaskTest, MessagesLeftInAnEndingTaskAreAbandonedNotRun) {
  std::atomic<int> runs{0};
  auto go = VRefPtr<VSyncEvent>::Adopt(new VSyncEvent);
  Tasks tasks;
  // The task ends right after its wait and never serves messages.
  auto task = tasks.Start(eTaskStylePreemptive, [&] { go->Wait(); });
  auto posted = VRefPtr<CountingMessage>::Adopt(new CountingMessage(&runs));
  // Posted while the task still blocks, so the message is queued when the task ends.
  ASSERT_TRUE(posted->PostTo(task.Get()));
  go->Signal();
  ASSERT_TRUE(tasks.WaitAll());
  // The message left in the queue is marked abandoned and never runs.
  EXPECT_TRUE(posted->IsAbandoned());
  EXPECT_EQ(runs, 0);
}

TEST(VTaskTest, CoalescedMessagesRunOnce) {
  std::atomic<int> runs{0};
  VTask* self = VTask::GetCurrent();
  auto first = VRefPtr<CountingMessage>::Adopt(new CountingMessage(&runs, 42));
  // Messages posted to the main task run only when it calls ExecuteMessages itself.
  ASSERT_TRUE(first->PostTo(self));
  for (int i = 0; i < 4; ++i) {
    auto again = VRefPtr<CountingMessage>::Adopt(new CountingMessage(&runs, 42));
    ASSERT_TRUE(again->PostTo(self));
    EXPECT_TRUE(again->IsExecuted());  // absorbed: counts as done
  }
  // Signature 0 differs from 42, so this message stays separate and runs on its own.
  auto other = VRefPtr<CountingMessage>::Adopt(new CountingMessage(&runs, 0));
  ASSERT_TRUE(other->PostTo(self));
  // True because something ran; runs of 2 means first and other, with the four absorbed posts
  // merged into first.
  EXPECT_TRUE(self->ExecuteMessages());
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(first->fCoalesced, 4);
  // Nothing is left, so it returns false.
  EXPECT_FALSE(self->ExecuteMessages());
  first->Execute();  // once only
  EXPECT_EQ(runs, 2);
}

TEST(VTaskTest, MessagesFromAThreadWakeTheMainLoopDescriptor) {
  std::atomic<int> runs{0};
  VTask* self = VTask::GetCurrent();
  // The descriptor of the main task's queue event, which a main loop can poll.
  int fd = self->GetMessageQueueEventFD();
  ASSERT_GE(fd, 0);
  auto message = VRefPtr<CountingMessage>::Adopt(new CountingMessage(&runs));
  Tasks tasks;
  tasks.Start(eTaskStylePreemptive, [&] { message->PostTo(self); });
  pollfd p{fd, POLLIN, 0};
  // A post from another thread must make the descriptor readable; poll returns 1 for the single
  // ready descriptor.
  ASSERT_EQ(poll(&p, 1, 60000), 1);
  ASSERT_TRUE(tasks.WaitAll());
  EXPECT_TRUE(self->ExecuteMessagesWithTimeout(60000));
  EXPECT_EQ(message->fRanIn, self->GetID());
  EXPECT_EQ(runs, 1);
}

TEST(VTaskTest, ZeroTimeOutsReturnAtOnce) {
  VTask* self = VTask::GetCurrent();
  auto event = VRefPtr<VSyncEvent>::Adopt(new VSyncEvent);
  auto locker = VRefPtr<VStorageLocker>::Adopt(new VStorageLocker);
  auto start = std::chrono::steady_clock::now();
  bool timedOut = false;
  // A zero time-out with an empty queue comes back at once with timedOut set.
  self->WaitAndExecuteMessages(0, &timedOut);
  EXPECT_TRUE(timedOut);
  EXPECT_FALSE(self->ExecuteMessagesWithTimeout(0));
  EXPECT_EQ(event->Wait(0), EWaitResult::kTimedOut);
  event->Signal();
  EXPECT_EQ(event->Wait(0), EWaitResult::kDone);
  EXPECT_EQ(event->Wait(), EWaitResult::kDone);
  // Signals the queue event by hand, so the forever wait below returns at once.
  self->SetMessageQueueEvent();
  self->WaitAndExecuteMessages(kWaitForever, &timedOut);  // the event was already signalled
  EXPECT_FALSE(timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A lock held by an ended task is free.
  Tasks tasks;
  // The thread ends while still holding the locker, without EndUse.
  tasks.Start(eTaskStylePreemptive, [&] { locker->Use(); });
  ASSERT_TRUE(tasks.WaitAll());
  EXPECT_TRUE(locker->Use(0));
  EXPECT_TRUE(locker->Use(0));  // again: recursive
  locker->EndUse();
  // Two EndUse calls match the two Use calls above.
  locker->EndUse();
}

TEST(VTaskTest, AUseInOneFiberMakesAnotherWaitWithoutBlockingAThird) {
  auto locker = VRefPtr<VStorageLocker>::Adopt(new VStorageLocker);
  std::vector<std::string> order;
  bool releaseA = false;
  int thirdRounds = 0;
  Tasks tasks;
  tasks.Start(eTaskStyleFiber, [&] {
    locker->Use();
    order.push_back("A uses");
    while (!releaseA) VTaskMgr::YieldNow();
    order.push_back("A ends use");
    locker->EndUse();
  });
  tasks.Start(eTaskStyleFiber, [&] {
    order.push_back("B asks");
    // B's wait yields, so C keeps getting turns while B is held up.
    EXPECT_TRUE(locker->Use());
    order.push_back("B uses");
    locker->EndUse();
  });
  tasks.Start(eTaskStyleFiber, [&] {
    // C's 50 yields all happen while B waits, which the thirdRounds check confirms.
    for (; thirdRounds < 50; ++thirdRounds) VTaskMgr::YieldNow();
    order.push_back("C done");
    releaseA = true;
  });
  ASSERT_TRUE(tasks.WaitAll());
  EXPECT_EQ(thirdRounds, 50);
  // B gets the locker only after A's EndUse, which follows C's release.
  std::vector<std::string> expected = {"A uses", "B asks", "C done", "A ends use", "B uses"};
  EXPECT_EQ(order, expected);
}

TEST(VTaskTest, ThreadsAndFibersWaitOnEachOther) {
  // A fiber waits on an event that a thread signals; meanwhile another fiber runs.
  auto event = VRefPtr<VSyncEvent>::Adopt(new VSyncEvent);
  auto release = VRefPtr<VSyncEvent>::Adopt(new VSyncEvent);
  std::atomic<int> spins{0};
  std::atomic<bool> waiterDone{false};
  EWaitResult result = EWaitResult::kTimedOut;
  Tasks tasks;
  tasks.Start(eTaskStyleFiber, [&] {
    // A ten-minute limit, so only the thread's signal ends the wait in time.
    result = event->Wait(600000);
    waiterDone = true;
  });
  tasks.Start(eTaskStyleFiber, [&] {
    while (!waiterDone) {
      ++spins;
      // At the 100th spin this fiber frees the thread, which then signals the event the other
      // fiber waits on.
      if (spins == 100) release->Signal();
      // Sleeping in a fiber lets the waiting fiber and the rest of the thread's fibers run.
      VTask::Sleep(1);
    }
  });
  tasks.Start(eTaskStylePreemptive, [&] {
    release->Wait();
    event->Signal();
  });
  ASSERT_TRUE(tasks.WaitAll());
  EXPECT_EQ(result, EWaitResult::kDone);
  EXPECT_GE(spins, 100);
}

namespace {

// Recurses with a frame of about 1 KB until the free stack is at the language's lower threshold,
// recording the free stack at each level.
void Recurse(std::vector<size_t>& seen) {
  // About 1 KB per call, volatile so the array is kept in each frame.
  volatile char frame[1024];
  frame[0] = char(seen.size());
  size_t free = VTaskMgr::GetCurrentFreeStackSize();
  // frame[0] & 0 adds nothing, but reading the volatile array ties it to this frame.
  seen.push_back(free + size_t(frame[0] & 0));
  // Stops at the first level whose free stack is at or under 32767 bytes.
  if (free > 32767) Recurse(seen);
}

}  // namespace

TEST(VTaskTest, FreeStackShrinksWithRecursionUpToTheThreshold) {
  for (ETaskStyle style : {eTaskStyleFiber, eTaskStylePreemptive}) {
    SCOPED_TRACE(style == eTaskStyleFiber ? "fiber" : "thread");
    std::vector<size_t> seen;
    // Reserved ahead, so push_back never reallocates during the deep recursion.
    seen.reserve(20000);
    Tasks tasks;
    tasks.Start(style, [&] { Recurse(seen); });
    ASSERT_TRUE(tasks.WaitAll());
    ASSERT_GT(seen.size(), 10u);
    if (style == eTaskStyleFiber) {
      // A fiber's stack is kProcessStack bytes (524288 + 262144 + 131072 = 917504), so its free
      // stack cannot be larger.
      EXPECT_LE(seen.front(), kProcessStack);
    }
    // Strictly decreasing: each deeper level must report less free stack.
    for (size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i], seen[i - 1]);
    EXPECT_LE(seen.back(), 32767u);
    EXPECT_GT(seen.back(), 32767u - 8192);  // steps of about a frame: the threshold is met, not jumped
  }
  // The main task's own free stack is still reported above 40959 bytes after the tasks end.
  size_t mainFree = VTaskMgr::GetCurrentFreeStackSize();
  EXPECT_GT(mainFree, 40959u);
}

TEST(VTaskTest, UserStateNameKindAndCPUTimes) {
  Tasks tasks;
  std::atomic<bool> stop{false};
  auto task = tasks.Start(eTaskStylePreemptive, [&] {
    // The busy loop uses up CPU time for GetCPUTimes to report.
    volatile uint64_t sum = 0;
    while (!stop) sum = sum + 1;
  });
  task->SetName(VString("worker"));
  task->SetKind(MakeOsType("q7ut"));
  task->SetUserState(7);
  EXPECT_EQ(task->GetName(), VString("worker"));
  EXPECT_EQ(task->GetKind(), MakeOsType("q7ut"));
  EXPECT_EQ(task->GetUserState(), 7);
  EXPECT_EQ(task->GetStyle(), eTaskStylePreemptive);
  double user = 0, system = 0;
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit) {
    // Polls until the thread has used 0.02 s of user plus system time; GetCPUTimes returns true
    // while the task is alive.
    if (task->GetCPUTimes(user, system) && user + system >= 0.02) break;
    VTask::Sleep(5);
  }
  EXPECT_GE(user + system, 0.02);
  EXPECT_NE(task->GetSystemID(), VTask::GetCurrent()->GetSystemID());
  stop = true;
  ASSERT_TRUE(tasks.WaitAll());
  EXPECT_FALSE(task->GetCPUTimes(user, system));  // ended
}

TEST(VTaskTest, TheTaskStampAndCountFollowTasksThatStartAndEnd) {
  VTaskMgr* manager = VTaskMgr::Get();
  VTask::GetCurrent();  // the calling thread's task is made on first use
  Tasks tasks;
  std::atomic<bool> stop{false};
  sLONG stamp = manager->GetStamp();
  sLONG count = manager->GetTaskCount(true);
  auto task = tasks.Start(eTaskStylePreemptive, [&] {
    while (!stop) VTask::Sleep(1);
  });
  // Starting a task changes the stamp, and the count of live tasks grows by one.
  EXPECT_NE(manager->GetStamp(), stamp);
  EXPECT_EQ(manager->GetTaskCount(true), count + 1);
  // A dying task no longer counts as alive, but is still listed.
  task->Kill();
  // True counts only live tasks; false also counts the dying one that is still listed.
  EXPECT_EQ(manager->GetTaskCount(true), count);
  EXPECT_EQ(manager->GetTaskCount(false), count + 1);
  sLONG running = manager->GetStamp();
  stop = true;
  ASSERT_TRUE(tasks.WaitAll());
  // The task's end changes the stamp again.
  EXPECT_NE(manager->GetStamp(), running);
  EXPECT_EQ(manager->GetTaskCount(false), count);
}

TEST(VTaskTest, ASharedLockerHoldsTheTargetInUseUntilEndUse) {
  auto locker = VRefPtr<VStorageLocker>::Adopt(new VStorageLocker);
  auto object = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
  // Made with a locker, it puts the locker in use and retains the object: the count goes from 1 to
  // 2.
  auto shared = VRefPtr<VJSONSharedLocker>::Adopt(new VJSONSharedLocker(object.Get(), locker.Get()));
  EXPECT_TRUE(shared->IsInUse());
  EXPECT_EQ(object->GetRefCount(), 2);
  bool otherGotIt = true;
  Tasks tasks;
  // Another thread's zero-time-out Use fails while the shared locker holds the locker.
  tasks.Start(eTaskStylePreemptive, [&] { otherGotIt = locker->Use(0); });
  ASSERT_TRUE(tasks.WaitAll());
  EXPECT_FALSE(otherGotIt);
  shared->EndUse();
  shared->EndUse();  // once only
  EXPECT_EQ(object->GetRefCount(), 1);
  // After EndUse the object is released and the locker is free for other tasks.
  EXPECT_FALSE(locker->IsUsedByAnotherTask());
  tasks.Start(eTaskStylePreemptive, [&] {
    otherGotIt = locker->Use(0);
    if (otherGotIt) locker->EndUse();
  });
  ASSERT_TRUE(tasks.WaitAll());
  EXPECT_TRUE(otherGotIt);
  // Without a locker the target is not shared: only retained.
  auto array = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
  {
    auto plain = VRefPtr<VJSONSharedLocker>::Adopt(new VJSONSharedLocker(array.Get(), nullptr));
    EXPECT_FALSE(plain->IsInUse());
    EXPECT_EQ(array->GetRefCount(), 2);
  }
  // Destroying the plain shared locker released its reference.
  EXPECT_EQ(array->GetRefCount(), 1);
}

namespace {

// A program's scheduler in miniature: the main task drives one fiber by switching to it; the
// fiber's yields and waits come back here and switch to the main task.
class DrivingScheduler : public IFiberScheduler {
 public:
  // Every yield of the fiber switches back to the main task, which drives it.
  void Yield() override { ++fYields; VTaskMgr::YieldToFiber(VTask::GetMain()); }
  void YieldNow() override { Yield(); }
  void WaitFlag(int* flag, int value) override { WaitFlagWithTimeout(flag, value, kWaitForever); }
  // The time-out is ignored: it keeps switching to the main task while *flag still equals value,
  // read through atomic_ref because another task writes it.
  void WaitFlagWithTimeout(int* flag, int value, sLONG) override {
    ++fWaits;
    while (std::atomic_ref<int>(*flag).load() == value) VTaskMgr::YieldToFiber(VTask::GetMain());
  }
  int fYields = 0, fWaits = 0;
};

}  // namespace

TEST(VTaskTest, AnInstalledSchedulerServesTheFibersBlockingPrimitives) {
  auto scheduler = VRefPtr<DrivingScheduler>::Adopt(new DrivingScheduler);
  auto event = VRefPtr<VSyncEvent>::Adopt(new VSyncEvent);
  // Installed before the fiber starts, so its yields and its event wait go through this scheduler.
  VTaskMgr::Get()->SetFiberScheduler(scheduler.Get());
  EXPECT_EQ(VTaskMgr::Get()->GetFiberScheduler(), scheduler.Get());
  std::vector<std::string> order;
  Tasks tasks;
  auto fiber = tasks.Start(eTaskStyleFiber, [&] {
    order.push_back("fiber starts");
    VTaskMgr::YieldNow();
    order.push_back("fiber waits");
    EXPECT_EQ(event->Wait(), EWaitResult::kDone);
    order.push_back("fiber wakes");
  });
  // The main task drives the fiber by switching to it, for at most 1000 turns.
  for (int turn = 0; !fiber->IsDead() && turn < 1000; ++turn) {
    // The signal comes at turn 10, long after the fiber reached its wait, so "main signals" falls
    // between wait and wake.
    if (turn == 10) {
      order.push_back("main signals");
      event->Signal();
    }
    VTaskMgr::YieldToFiber(fiber.Get());
  }
  EXPECT_TRUE(fiber->IsDead());
  // Removed before the test ends, so the manager no longer points at this scheduler.
  VTaskMgr::Get()->SetFiberScheduler(nullptr);
  EXPECT_GE(scheduler->fYields, 1);
  EXPECT_GE(scheduler->fWaits, 1);
  std::vector<std::string> expected = {"fiber starts", "fiber waits", "main signals", "fiber wakes"};
  EXPECT_EQ(order, expected);
}

TEST(VTaskTest, YieldHandsTheThreadOverOnceTheTurnIsUsedUp) {
  bool otherRan = false;
  sLONG8 yields = 0;
  Tasks tasks;
  tasks.Start(eTaskStyleFiber, [&] {
    while (!otherRan) {
      // Yield may return without switching while the turn lasts, so the loop runs until the second
      // fiber has run.
      VTask::Yield();
      ++yields;
    }
  });
  tasks.Start(eTaskStyleFiber, [&] { otherRan = true; });
  ASSERT_TRUE(tasks.WaitAll());
  EXPECT_TRUE(otherRan);
  EXPECT_GT(yields, 0);
}
