// VMessage: work handed to another task, run by that task when it executes its messages; and
// IMessageable, an object whose messages run in the task it is bound to.
#pragma once

#include <atomic>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vtask.h"

namespace kelp {

class IMessageable;

// A message is reference counted; the queue retains it while it waits. It runs at most once: a
// message whose task ends before running it is abandoned (never run) and its sender learns so.
class VMessage : public VObject, public IRefCountable {
 public:
  VMessage() = default;

  // Queues the message for task without waiting. When the queue already holds a message that has not
  // run with the same non-zero coalescing signature, that message absorbs this one (DoCoalesce) and
  // this one is not queued: it counts as done. False when the task has ended (the message never
  // runs). Like the waits below, this reports through its answer and pushes nothing.
  bool PostTo(VTask* task);
  bool PostTo(IMessageable* target);
  // Queues the message (never coalesced) and waits until the task has run it. VE_OK once it ran;
  // VE_TASK_WAIT_TIMED_OUT when ms passed first (a message that had not started is taken back and
  // never runs); VE_TASK_IS_DEAD when the task ended without running it; VE_TASK_IS_DYING when the
  // caller was killed while waiting (the message is taken back when it had not started). Sending to
  // the calling task itself runs the message at once.
  VError SendTo(VTask* task, sLONG ms = kWaitForever);
  // As SendTo, but the caller executes its own messages while it waits (two tasks that send to each
  // other do not block each other).
  VError PostToAndWaitExecutingMessages(VTask* task, sLONG ms = kWaitForever);

  // Runs the message in the calling task, once: later calls do nothing. Wakes a waiting sender.
  void Execute();
  // Hands the message to task without queueing it: task is woken, and the code it runs (a scheduler
  // that holds the message) calls Execute.
  void ActivateContext(VTask* task);

  bool IsExecuted() const { return fState.load(std::memory_order_acquire) == kDone; }
  bool IsAbandoned() const { return fState.load(std::memory_order_acquire) == kAbandoned; }

  // Messages with the same non-zero signature may be merged while they wait; 0: never merged.
  virtual uLONG GetCoalescingSignature() const { return 0; }

 protected:
  ~VMessage() override;
  // The work of the message.
  virtual void DoExecute() = 0;
  // Called on the waiting message with a newer one of the same signature, which is then dropped; take
  // from it what must not be lost. The default keeps the waiting message as it is.
  virtual void DoCoalesce(VMessage* newer) { (void)newer; }

 private:
  friend class VTask;
  friend struct VTaskInternals;
  enum State : int { kWaiting = 0, kRunning, kDone, kAbandoned };

  VError _PostAndWait(VTask* task, sLONG ms, bool executeOwnMessages);
  void _Finish(State state);

  std::atomic<int> fState{kWaiting};
  std::atomic<VTask*> fWaiter{nullptr};  // retained while set: the sender to wake when it ends
};

// An object whose messages run in one task: bind it to a task, then start messaging. Messages posted
// to it while it is not messaging are refused.
class IMessageable {
 public:
  IMessageable() = default;
  IMessageable(const IMessageable&) = delete;
  IMessageable& operator=(const IMessageable&) = delete;
  virtual ~IMessageable();

  // Binds to task (retained); null unbinds and stops messaging.
  void SetMessagingTask(VTask* task);
  VTask* RetainMessagingTask() const;
  void StartMessaging() { fMessaging.store(true, std::memory_order_release); }
  void StopMessaging() { fMessaging.store(false, std::memory_order_release); }
  bool IsMessaging() const { return fMessaging.load(std::memory_order_acquire); }

 private:
  mutable std::mutex fMutex;
  VTask* fTask = nullptr;  // retained
  std::atomic<bool> fMessaging{false};
};

}  // namespace kelp
