// VSyncEvent and VStorageLocker: an event tasks wait for, and the lock of a shared object. Waiting in a
// fiber hands the thread to the other fibers; killing a waiting task ends its wait.
#pragma once

#include <mutex>
#include <vector>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vtask.h"

namespace kelp {

// A manual-reset event: once signalled, every wait returns until it is reset.
class VSyncEvent : public VObject, public IRefCountable {
 public:
  VSyncEvent() = default;
  ~VSyncEvent() override;

  void Signal();
  void Reset();
  bool IsSignaled() const;
  // Waits until the event is signalled (kDone), ms passes (kTimedOut; ms 0 just tests) or the calling
  // task is killed (kDying).
  EWaitResult Wait(sLONG ms = kWaitForever);

 private:
  mutable std::mutex fMutex;
  bool fSignaled = false;
  std::vector<VTask*> fWaiters;  // retained
};

// The lock of an object shared between tasks. The task that uses it may use it again (each Use needs
// its EndUse); other tasks wait. A wait that would close a cycle (the holder waits, directly or through
// other holders, for a lock the caller holds) is refused at once instead of hanging every task of the
// cycle: of the tasks that form a cycle, the one whose wait would close it is refused.
class VStorageLocker : public VObject, public IRefCountable {
 public:
  VStorageLocker() = default;
  ~VStorageLocker() override;

  // Claims the lock for the calling task. True once held; false when ms passed first, the caller was
  // killed while it waited, or the wait would close a cycle (*outDeadlock true then); nothing is held
  // after false.
  bool Use(sLONG ms = kWaitForever, bool* outDeadlock = nullptr);
  // Gives back one claim of the calling task; does nothing when it holds none.
  void EndUse();
  // True when a task other than the caller holds it.
  bool IsUsedByAnotherTask() const;
  // The identifier of the task that holds it (VTask::GetID); 0 when it is free or its holder ended.
  uint64_t GetOwnerID() const;
  // The number of waits of the calling task refused so far for closing a cycle: a caller that runs code
  // it does not control (a method that may have handled the refusal and gone on) compares it before
  // and after.
  static uint64_t GetRefusedWaitCount();
  // The locker's identifier: a number that no other locker of the process has had, from 1 on.
  uint64_t GetID() const { return fID; }

 private:
  const uint64_t fID = NextID();
  static uint64_t NextID();
  // The holder, when it is a live task other than none; call without fMutex held.
  VTask* _LiveOwner() const;
  // Whether self waiting for this lock would close a cycle of waits; call under the wait graph's lock.
  bool _WaitClosesCycle(VTask* self) const;

  mutable std::mutex fMutex;
  VTask* fOwner = nullptr;  // retained; a lock whose owner ended is free for the next task
  sLONG fCount = 0;
  std::vector<VTask*> fWaiters;  // retained
};

}  // namespace kelp
