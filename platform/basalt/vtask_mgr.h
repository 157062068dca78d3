// VTaskMgr: the operations on tasks as a whole (switching and yielding, the fiber scheduler, the list
// of tasks, data keys, the free stack) and IFiberScheduler, the interface of whoever schedules fibers.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vtask.h"

namespace kelp {

// Schedules the fibers of one thread. The layer calls it from every blocking primitive made in a
// fiber (yields, waits for messages, sync events and storage lockers), so that a waiting fiber hands
// the thread to the others instead of blocking it. The program may install its own (SetFiberScheduler);
// until then a plain round-robin scheduler serves. The operations after WaitFlagWithTimeout concern the
// program's event loop; the defaults do nothing.
class IFiberScheduler : public IRefCountable {
 public:
  // Gives the thread to other fibers when the current one has used its turn.
  virtual void Yield() = 0;
  // Gives the thread to other fibers at once.
  virtual void YieldNow() = 0;
  // Returns when *flag differs from value (the flag is written by other tasks through atomic stores;
  // read it with std::atomic_ref). WithTimeout also returns when ms milliseconds have passed
  // (kWaitForever: no limit).
  virtual void WaitFlag(int* flag, int value) = 0;
  virtual void WaitFlagWithTimeout(int* flag, int value, sLONG ms) = 0;

  virtual void SetSystemEventPolling(bool on) { (void)on; }
  virtual bool WithSystemEventPolling() { return true; }
  virtual void PollAndExecuteUpdateEvent() {}
  virtual void SetDirectUpdate(bool on) { (void)on; }
  virtual void WakeUpSystemEventPolling() {}
  virtual void SetSystemCallCFRunloop(bool on) { (void)on; }
  virtual bool ExecuteInProcess0() { return false; }
  virtual void SetDirectUpdateAllowedEvenIfWaitingForFlag(bool on) { (void)on; }
};

class VTaskMgr {
 public:
  static VTaskMgr* Get();

  // Through the calling thread's fiber scheduler: Yield when the turn is used up, YieldNow at once.
  // Both return at once on a thread without other fibers.
  static void Yield();
  static void YieldNow();
  // Switches from the calling task to fiber (a task of the same thread: a started fiber or the thread's
  // own task) and returns when some task switches back. False, without switching, when fiber is the
  // caller, is dead, not started, or belongs to another thread.
  // The switch reads no clock and allocates nothing: the scheduler that gives the turns measures them
  // at its own pace and charges each fiber the time it held the thread.
  // Schedulers that switch on a hot path use VFiberSwitch::To (vtask_switch.h), which jumps in the
  // caller's own frame; this one is a call into the layer.
  static bool YieldToFiber(VTask* fiber);
  // Adds nanos to the processor time of fiber (a fiber task; other tasks are measured by the system).
  static void ChargeFiberTime(VTask* fiber, sLONG8 nanos);

  // The calling thread's fiber scheduler (the round-robin one unless another was installed).
  IFiberScheduler* GetFiberScheduler();
  // Installs scheduler (retained) for the calling thread's fibers; null puts the round-robin one back.
  void SetFiberScheduler(IFiberScheduler* scheduler);
  // The program's scheduler no longer schedules fiber: the layer may free what it keeps for it.
  void FiberStoppedBeingScheduled(VTask* fiber);
  // Forwards to the calling thread's fiber scheduler.
  void SetSystemEventPolling(bool on);

  // Bytes of stack left below the caller's frame, from the recorded bounds of the current fiber or
  // thread; 0 when the bounds are unknown.
  static size_t GetCurrentFreeStackSize();
  // The same for task, which the caller found to be the current one (a caller that also reads the
  // task's data looks it up once).
  static size_t GetFreeStackSize(const VTask* task);
  // The number of tasks that run or have been made to run and have not ended; with alive, those that
  // are dying are left out too.
  sLONG GetTaskCount(bool alive);
  // A number that changes whenever a task is made to run or ends, so that a list of tasks can tell
  // whether it must be taken again.
  sLONG GetStamp();
  // Every task that runs or has been made to run and has not ended, in order of creation (retained).
  void GetTasks(std::vector<VRefPtr<VTask>>& tasks);
  static VTaskDataKey CreateDataKey(void (*destructor)(void*) = nullptr) { return VTask::CreateDataKey(destructor); }
  VTask* GetMainTask() { return VTask::GetMain(); }

 private:
  friend struct VFiberSwitch;
  // The calling task when a switch to fiber may be made, after everything but the jump is done (the
  // per-task words swapped, fiber made current); null, with nothing done, when it may not.
  static VTask* BeginSwitch(VTask* fiber);
  // Frees what an ended fiber held, once the thread has left its stack.
  static void ReapFiber(VTask* fiber);
  static void*& ContextOf(VTask* fiber) { return fiber->fContext; }
};

}  // namespace kelp
