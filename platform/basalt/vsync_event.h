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
// its EndUse); other tasks wait.
class VStorageLocker : public VObject, public IRefCountable {
 public:
  VStorageLocker() = default;
  ~VStorageLocker() override;

  // Claims the lock for the calling task. True once held; false when ms passed first or the caller was
  // killed while it waited (nothing is held then).
  bool Use(sLONG ms = kWaitForever);
  // Gives back one claim of the calling task; does nothing when it holds none.
  void EndUse();
  // True when a task other than the caller holds it.
  bool IsUsedByAnotherTask() const;
  // The identifier of the task that holds it (VTask::GetID); 0 when it is free or its holder ended.
  uint64_t GetOwnerID() const;
  // The locker's identifier: a number that no other locker of the process has had, from 1 on.
  uint64_t GetID() const { return fID; }

 private:
  const uint64_t fID = NextID();
  static uint64_t NextID();

  mutable std::mutex fMutex;
  VTask* fOwner = nullptr;  // retained; a lock whose owner ended is free for the next task
  sLONG fCount = 0;
  std::vector<VTask*> fWaiters;  // retained
};

}  // namespace kelp
