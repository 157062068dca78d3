// Messages between tasks: posting, sending with a time-out, executing once, and IMessageable.
#include "platform/basalt/vmessage.h"

#include "platform/basalt/vtask_internal.h"

namespace kelp {

VMessage::~VMessage() {
  // Exchanging the pointer to null means only one of this destructor and _Finish releases the
  // waiter's reference.
  if (VTask* waiter = fWaiter.exchange(nullptr)) waiter->Release();
}

// Only this path passes true to Enqueue; the waiting path passes false, and the header says a sent
// message is never coalesced.
bool VMessage::PostTo(VTask* task) { return task && VTaskInternals::Enqueue(task, this, true); }

bool VMessage::PostTo(IMessageable* target) {
  if (!target || !target->IsMessaging()) return false;
  // The task is held across the post so that a concurrent unbinding cannot free it mid-call.
  VTask* task = target->RetainMessagingTask();
  bool posted = PostTo(task);
  if (task) task->Release();
  return posted;
}

VError VMessage::SendTo(VTask* task, sLONG ms) { return _PostAndWait(task, ms, false); }

VError VMessage::PostToAndWaitExecutingMessages(VTask* task, sLONG ms) { return _PostAndWait(task, ms, true); }

VError VMessage::_PostAndWait(VTask* task, sLONG ms, bool executeOwnMessages) {
  if (!task) return VE_INVALID_PARAMETER;
  VTask* self = VTask::GetCurrent();
  if (task == self) {
    // If the message already ran or was abandoned, Execute does nothing, and IsExecuted picks the
    // result.
    Execute();
    return IsExecuted() ? VE_OK : VE_TASK_IS_DEAD;
  }
  // The caller is retained before it is published as the waiter, because _Finish on the other task
  // releases that reference.
  self->Retain();
  if (VTask* previous = fWaiter.exchange(self)) previous->Release();
  if (!VTaskInternals::Enqueue(task, this, false)) {
    if (VTask* waiter = fWaiter.exchange(nullptr)) waiter->Release();
    return VE_TASK_IS_DEAD;
  }
  EWaitResult result = VTaskInternals::WaitFor(
      self,
      [&] {
        if (executeOwnMessages) self->ExecuteMessages(true);
        // A value of kDone or higher covers both a message that ran and one that was abandoned.
        return fState.load(std::memory_order_acquire) >= kDone;
      },
      VTaskInternals::DeadlineAfter(ms));
  if (VTask* waiter = fWaiter.exchange(nullptr)) waiter->Release();
  if (result == EWaitResult::kDone) return IsExecuted() ? VE_OK : VE_TASK_IS_DEAD;
  // Take the message back unless it has started: a sender that gave up never has it run later.
  int waiting = kWaiting;
  // This fails once the message is running or done, and then it is left as it is.
  fState.compare_exchange_strong(waiting, kAbandoned);
  if (IsExecuted()) return VE_OK;
  return result == EWaitResult::kDying ? VE_TASK_IS_DYING : VE_TASK_WAIT_TIMED_OUT;
}

void VMessage::Execute() {
  int waiting = kWaiting;
  // Only the caller that moves the state from waiting to running executes DoExecute, so the
  // message runs at most once.
  if (!fState.compare_exchange_strong(waiting, kRunning)) return;
  DoExecute();
  _Finish(kDone);
}

void VMessage::_Finish(State state) {
  // The release store pairs with the acquire loads in IsExecuted and in the wait predicate, so the
  // sender sees what DoExecute wrote.
  fState.store(state, std::memory_order_release);
  if (VTask* waiter = fWaiter.exchange(nullptr)) {
    VTaskInternals::Wake(waiter);
    waiter->Release();
  }
}

void VMessage::ActivateContext(VTask* task) {
  if (task) VTaskInternals::Wake(task);
}

// ---------------------------------------------------------------------------------------------
// IMessageable

IMessageable::~IMessageable() {
  if (fTask) fTask->Release();
}

void IMessageable::SetMessagingTask(VTask* task) {
  if (task) task->Retain();
  VTask* previous;
  {
    std::lock_guard lock(fMutex);
    previous = fTask;
    fTask = task;
  }
  if (!task) StopMessaging();
  // The previous task is released outside the lock, because Release may delete it.
  if (previous) previous->Release();
}

VTask* IMessageable::RetainMessagingTask() const {
  std::lock_guard lock(fMutex);
  // The task is retained under the mutex so that SetMessagingTask cannot release it between the
  // read and the retain; the caller owns the returned reference.
  if (fTask) fTask->Retain();
  return fTask;
}

}  // namespace kelp
