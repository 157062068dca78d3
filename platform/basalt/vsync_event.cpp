// Sync events and storage lockers, waited for through the task layer (fibers yield, kills wake).
#include "platform/basalt/vsync_event.h"

#include <algorithm>
#include <atomic>
#include <unordered_map>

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

// The storage lockers tasks are waiting for, by task: the edges of the graph of waits, each taken and
// dropped by the waiting task itself. The graph's lock is taken before any locker's own.
struct WaitGraph {
  std::mutex fMutex;
  std::unordered_map<const VTask*, const VStorageLocker*> fWaitingFor;
};

// The calling task's count of refused waits, kept in its data (a number, not a pointer).
VTaskDataKey RefusalsKey() {
  static const VTaskDataKey key = VTask::CreateDataKey();
  return key;
}

WaitGraph& Graph() {
  static WaitGraph* graph = new WaitGraph;  // never destroyed: tasks may wait while the program ends
  return *graph;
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

VTask* VStorageLocker::_LiveOwner() const {
  std::lock_guard lock(fMutex);
  return fOwner && !fOwner->IsDead() ? fOwner : nullptr;
}

bool VStorageLocker::_WaitClosesCycle(VTask* self) const {
  // Follows holder -> the lock it waits for -> its holder ... A walk longer than the number of waiting
  // tasks has met an edge that is going away (a task that took its lock and has not yet left the
  // graph), not the caller.
  const VStorageLocker* locker = this;
  auto& waiting = Graph().fWaitingFor;
  for (size_t step = 0; step <= waiting.size(); ++step) {
    VTask* owner = locker->_LiveOwner();
    if (!owner) return false;
    if (owner == self) return true;
    auto next = waiting.find(owner);
    if (next == waiting.end()) return false;
    locker = next->second;
  }
  return false;
}

bool VStorageLocker::Use(sLONG ms, bool* outDeadlock) {
  if (outDeadlock) *outDeadlock = false;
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
  }
  {
    // Checking the cycle and joining the graph are one step for all tasks, so that of two tasks that
    // start waiting for each other at the same moment exactly one sees the cycle.
    std::lock_guard graph(Graph().fMutex);
    if (_WaitClosesCycle(self)) {
      if (outDeadlock) *outDeadlock = true;
      self->SetData(RefusalsKey(), reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(self->GetData(RefusalsKey())) + 1));
      return false;
    }
    Graph().fWaitingFor[self] = this;
    std::lock_guard lock(fMutex);
    AddWaiter(fWaiters, self);
  }
  EWaitResult result = VTaskInternals::WaitFor(
      self,
      [&] {
        std::lock_guard lock(fMutex);
        return take();
      },
      VTaskInternals::DeadlineAfter(ms));
  {
    std::lock_guard graph(Graph().fMutex);
    Graph().fWaitingFor.erase(self);
  }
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

uint64_t VStorageLocker::GetRefusedWaitCount() {
  return reinterpret_cast<uintptr_t>(VTask::GetCurrent()->GetData(RefusalsKey()));
}

uint64_t VStorageLocker::NextID() {
  static std::atomic<uint64_t> sLast{0};
  return sLast.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace kelp
