// The task layer's own helpers, shared by its sources (tasks, messages, sync events); not for callers.
#pragma once

#include <atomic>

#include "platform/basalt/vtask.h"

namespace boost::context::detail {
struct transfer_t;
}

namespace kelp {

struct VTaskInternals {
  // Steady-clock nanoseconds.
  static sLONG8 Now();
  // The deadline of a wait of ms milliseconds from now; -1 for kWaitForever (or any negative ms).
  static sLONG8 DeadlineAfter(sLONG ms);
  // Tells task that something it may wait for happened (any thread may call it).
  static void Wake(VTask* task);
  // The calling task waits until done() answers true (kDone), the deadline passes (kTimedOut) or it
  // is killed (kDying). done() is evaluated once at first, then after every wake-up; a fiber hands its
  // thread to the other fibers meanwhile.
  template <class Done>
  static EWaitResult WaitFor(VTask* self, Done&& done, sLONG8 deadline) {
    std::atomic_ref<int> wake(self->fWakeFlag);
    for (;;) {
      wake.store(0, std::memory_order_seq_cst);
      if (done()) return EWaitResult::kDone;
      if (self->IsDying()) return EWaitResult::kDying;
      if (deadline >= 0 && Now() >= deadline) return EWaitResult::kTimedOut;
      Block(self, deadline);
    }
  }
  // Blocks the calling task until its wake flag is set or the deadline passes (or spuriously).
  static void Block(VTask* self, sLONG8 deadline);
  // Queues message for task (retained); false when the task's queue is closed. coalesce: may merge it
  // into a waiting message of the same signature.
  // With a null message: closes the task's queue and abandons what it holds.
  static bool Enqueue(VTask* task, VMessage* message, bool coalesce);

  // Threads and fibers (vtask.cpp).
  static VTask* Adopt(VTaskHost* host);
  static void ThreadMain(VTask* task);
  static void FiberMain(boost::context::detail::transfer_t start);
  // A switch: PrepareSwitch (the per-task words, the current task, the sanitizers' notices), the
  // jump, then AfterResume on the task that was switched back to. SwitchTo does all three.
  static void PrepareSwitch(VTaskHost* host, VTask* from, VTask* to, bool fromEnds);
  static void SwitchTo(VTaskHost* host, VTask* from, VTask* to, bool fromEnds);
  static void AfterResume(void* fromContext, VTask* from);
  // Frees what an ended fiber held for running (its stack, its place in the ring), once off its stack.
  static void ReapFiber(VTask* from);
  [[noreturn]] static void EndFiber(VTask* self, VTask* next);
  static void MarkDead(VTask* task);
  static void ReleaseFiberStack(VTask* task);
};

}  // namespace kelp
