// Sync events and storage lockers, waited for through the task layer (fibers yield, kills wake).
#include "platform/basalt/vsync_event.h"

#include <algorithm>
#include <atomic>

#include "platform/basalt/vtask_internal.h"

namespace kelp {

namespace {

void AddWaiter(std::vector<VTask*>& waiters, VTask* task) {
  task->Retain();
  waiters.push_back(task);
}

void RemoveWaiter(std::vector<VTask*>& waiters, VTask* task) {
  auto at = std::find(waiters.begin(), waiters.end(), task);
  if (at == waiters.end()) return;
  waiters.erase(at);
  task->Release();
}

void WakeAll(const std::vector<VTask*>& waiters) {
  for (VTask* task : waiters) VTaskInternals::Wake(task);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// VSyncEvent

VSyncEvent::~VSyncEvent() {
  for (VTask* task : fWaiters) task->Release();
}

void VSyncEvent::Signal() {
  std::lock_guard lock(fMutex);
  fSignaled = true;
  WakeAll(fWaiters);
}

void VSyncEvent::Reset() {
  std::lock_guard lock(fMutex);
  fSignaled = false;
}

bool VSyncEvent::IsSignaled() const {
  std::lock_guard lock(fMutex);
  return fSignaled;
}

EWaitResult VSyncEvent::Wait(sLONG ms) {
  VTask* self = VTask::GetCurrent();
  {
    std::lock_guard lock(fMutex);
    if (fSignaled) return EWaitResult::kDone;
    if (ms == 0) return EWaitResult::kTimedOut;
    AddWaiter(fWaiters, self);
  }
  EWaitResult result = VTaskInternals::WaitFor(self, [&] { return IsSignaled(); }, VTaskInternals::DeadlineAfter(ms));
  std::lock_guard lock(fMutex);
  RemoveWaiter(fWaiters, self);
  return result;
}

// ---------------------------------------------------------------------------------------------
// VStorageLocker

VStorageLocker::~VStorageLocker() {
  for (VTask* task : fWaiters) task->Release();
  if (fOwner) fOwner->Release();
}

bool VStorageLocker::Use(sLONG ms) {
  VTask* self = VTask::GetCurrent();
  // Takes the lock when it is free, ours, or held by a task that ended; call under fMutex.
  auto take = [&] {
    if (fOwner == self) {
      ++fCount;
      return true;
    }
    if (fOwner && !fOwner->IsDead()) return false;
    if (fOwner) fOwner->Release();
    self->Retain();
    fOwner = self;
    fCount = 1;
    return true;
  };
  {
    std::lock_guard lock(fMutex);
    if (take()) return true;
    if (ms == 0) return false;
    AddWaiter(fWaiters, self);
  }
  EWaitResult result = VTaskInternals::WaitFor(
      self,
      [&] {
        std::lock_guard lock(fMutex);
        return take();
      },
      VTaskInternals::DeadlineAfter(ms));
  std::lock_guard lock(fMutex);
  RemoveWaiter(fWaiters, self);
  return result == EWaitResult::kDone;
}

void VStorageLocker::EndUse() {
  VTask* self = VTask::GetCurrent();
  std::lock_guard lock(fMutex);
  if (fOwner != self || --fCount > 0) return;
  fOwner->Release();
  fOwner = nullptr;
  fCount = 0;
  WakeAll(fWaiters);
}

bool VStorageLocker::IsUsedByAnotherTask() const {
  VTask* self = VTask::GetCurrent();
  std::lock_guard lock(fMutex);
  return fOwner && fOwner != self && !fOwner->IsDead();
}

uint64_t VStorageLocker::GetOwnerID() const {
  std::lock_guard lock(fMutex);
  return fOwner && !fOwner->IsDead() ? uint64_t(uint32_t(fOwner->GetID())) : 0;
}

uint64_t VStorageLocker::NextID() {
  static std::atomic<uint64_t> sLast{0};
  return sLast.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace kelp
