// VQ7Scheduler: the cooperative scheduler. Cooperative processes are fibers of the main thread; the
// scheduler keeps one record (processinfo) per cooperative process, indexed by process number, and
// switches between the main fiber and the process fibers: each cycle (scanprocess) pulls system events
// when a process waits for them, executes the main task's messages, then gives every ready process one
// time slice (one tick) in process-number order. A process gives control back at its yield points
// (Yield, YieldNow, the waits). Installed as the task layer's fiber scheduler, it also serves the
// layer's blocking primitives when they are called in a fiber or on the main fiber.
//
// Process 0 is the main fiber: it always has a record, in slot 0, and is never scheduled.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vsync_event.h"
#include "platform/basalt/vtask_mgr.h"

namespace kelp {
class VMessage;
class VTask;
}  // namespace kelp
class VQ7TaskConcrete;
class VWindowRecord;

// ----- Program-wide values (the main thread reads and writes them).
// The number of the cooperative process whose slice runs; 0 on the main fiber.
extern int32_t theprocessid;
// The process object of the running cooperative process; null between slices.
extern VQ7TaskConcrete* rurar;
// The legacy escape flag of the running process, saved and restored per process. (The legacy error
// word erreure, core/text/legacy_handles.h, follows each task through the task layer and is kept in
// the record too.)
extern uint8_t escape;
// The end of the current time slice (absolute time, Q7CoarseTime).
extern uint64_t gProcessTimer;
// Above 0 while the main fiber runs scheduler code; starts at 1.
extern int32_t gScheduler_level;
// The front process; -1 when unknown.
extern int32_t frontProcess;
// The priority process that receives all user events (the on-event-call process); -1 when none.
// Written from any thread (an aborted process clears it).
extern std::atomic<int32_t> priorityevent;
// While above 0, windows are not drawn directly.
extern uint16_t noDirectUpdate;
// True between trappourprocess and detrappourprocess.
extern uint8_t ProcessTrapped;
// Turns on the scheduler statistics.
extern uint8_t gShowFullCacheStats;
// Published statistics: microseconds and calls of reason 0 (in the scheduler), 1 (process slices) and
// 2 (waiting for system events), for the runtime explorer.
extern int32_t gSchedulerTime[6];
extern int32_t gSchedulerCalls[6];

// The absolute time of the scheduler: microseconds of the steady clock. Q7CoarseTime is the same
// clock as of its last tick (never ahead of Q7AbsoluteTime, at most a few milliseconds behind) and
// much cheaper: the cycle and the slices read it, so that a deadline taken from the precise clock is
// met a little late, never early. Waits take their deadlines from the precise clock.
uint64_t Q7AbsoluteTime();
uint64_t Q7CoarseTime();

// The application's own resource file, and the resource file in use (no resource files are opened
// yet: both stay the application's).
extern int16_t applres;
int16_t Q7CurResFile();
void Q7UseResFile(int16_t file);

// The globals of a process, restored at the start of each of its slices and saved at its end.
struct SProcessGlobals {
  VQ7TaskConcrete* fRurar = nullptr;
  int16_t fErreure = 0;
  uint8_t fEscape = 0;
  int16_t fResFile = -1;
};

// The scheduler's record of one cooperative process.
class VQ7Event;
class VQ7EventQueue;

class processinfo : public kelp::VObject {
 public:
  processinfo(int32_t number, kelp::VTask* task, int32_t sliceTicks, int16_t resFile);
  ~processinfo() override;

  int32_t fNumber;
  uint8_t fWaitingForEvent = 0;
  int32_t fSuspended = 0;          // while not 0 the process is never scheduled
  uint64_t fSliceStart;            // when the current or last slice began
  double fRunningTime = 0;         // ticks spent in slices
  double fWaitTime = 0;            // ticks of a timed wait; 0: no limit
  uint64_t fDeadline = 0;          // end of a timed wait
  double fRunningTime2 = 0;
  int32_t* fIOWord = nullptr;      // set while the process waits for network input or output
  uint32_t fMessageStamp = 0;      // the task's message stamp when the wait began
  int* fWaitFlag = nullptr;        // set while the process waits on a flag
  int fWaitValue = 0;
  kelp::VTask* fTask;              // retained
  int32_t fSliceTicks;
  int32_t fDirectUpdateOff = 0;
  int32_t fMinFreeStack = -1;
  int32_t fPollingOff = 0;         // this process's share of the polling off count
  int32_t fFrontChangeSeen = 0;
  uint8_t fWaitWhileEqual = 1;     // 1: the wait ends when the flag differs from the value
  SProcessGlobals fGlobals;
  VQ7EventQueue* fEventQueue;      // owned; made and deleted with the record
  VQ7Event* fCurrentEvent = nullptr;  // retained
  VQ7Event* fPreviousEvent = nullptr;  // retained
  uint8_t fLastWasUpdate = 0;      // the last event taken was an update event
  // A drawing or resizing of one of its windows that the main fiber asked of the process (retained);
  // the process runs it at its next switch to the main fiber, with fExecutingDirectMessage set.
  kelp::VMessage* fPendingDirectMessage = nullptr;
  uint8_t fExecutingDirectMessage = 0;
  int32_t fDirectUpdateWhileWaiting = 0;  // above 0: it may be drawn directly while it waits on a flag
};

class VQ7Scheduler : public kelp::VObject, public kelp::IFiberScheduler {
 public:
  static VQ7Scheduler* sInstance;
  // Makes the instance (one reference held by sInstance) with the record of process 0.
  static void CreateInstance();

  // ----- Records
  // Makes the record of process number on task (retained) with its slice and resource file: on the
  // main task it is activated at once, on any other task it waits for the next cycle. False when an
  // activation at once failed (the record is gone and the process never runs).
  bool CreateProcess(int32_t number, kelp::VTask* task, int32_t sliceTicks, int16_t resFile);
  // Puts record into its slot and starts its fiber: the number, or -1 (record deleted) when the slot
  // is taken, the number is not above 0 or the fiber cannot start.
  int32_t ActivateProcess(processinfo* record);
  void ActivatePendingProcesses();
  // Deletes the record of that slot and empties it (numbers out of range are ignored).
  void DeleteProcess(int32_t number);
  // The record of the caller: slot 0 on the main task, its own for a cooperative process; else null.
  processinfo* GetCurrentProcess();
  // The record of number, or null.
  processinfo* GetProcess(int32_t number);
  int32_t CountSlots() const { return int32_t(fTable.size()); }

  // ----- Scheduling
  // One cycle on the main fiber; the application's main loop calls it with (true, true).
  void scanprocess(bool pollEvents, bool runLoop);
  // One slice of process number when it may run; true when a slice ran.
  bool ScheduleOneProcess(int32_t number, bool onlyWhenReady);
  // The calling process waits for an event of its own, at most ticks.
  void WaitForEvent(double ticks);

  // ----- The fiber scheduler of the task layer
  void Yield() override;
  void YieldNow() override;
  void WaitFlag(int* flag, int value) override;
  void WaitFlagWithTimeout(int* flag, int value, kelp::sLONG ms) override;
  void SetSystemEventPolling(bool on) override;
  bool WithSystemEventPolling() override;
  void WakeUpSystemEventPolling() override;
  void SetSystemCallCFRunloop(bool on) override { fCallRunLoop = on ? 1 : 0; }
  bool ExecuteInProcess0() override;

  // ----- Event polling
  void SetCurrentProcessSystemEventPolling(int32_t count);
  int32_t GetCurrentProcessSystemEventPolling();
  int32_t GetPollingOffCount() const { return fPollingOffCount.load(std::memory_order_acquire); }
  void PauseSystemEventPolling();
  void CancelPauseSystemEventPolling() { fPaused = 0; }
  // Whether system events must be pulled now, and for how long (ticks, in *wait).
  bool NeedsToPullEvent(int32_t code, int32_t* wait);
  void OnSystemSleep();
  void OnSystemWakeUp();
  bool IsAsleep() const { return fAsleep.load(std::memory_order_acquire); }

  // ----- The three scheduling values
  void SetSettings(int16_t busyInterval, int16_t busyTimeout, int16_t idleTimeout);
  void GetSettings(int16_t* busyInterval, int16_t* busyTimeout, int16_t* idleTimeout) const;
  static int32_t GetStdSchedulerValues(int32_t type, int16_t* busyInterval, int16_t* busyTimeout,
                                       int16_t* idleTimeout);
  static int32_t GetSchedulerValueType(int16_t busyInterval, int16_t busyTimeout, int16_t idleTimeout);
  // The integer setting of the preferences and of the database parameter, and back.
  void ConvertSettingToSchedulerValues(int32_t setting, int16_t* busyInterval, int16_t* busyTimeout,
                                       int16_t* idleTimeout) const;
  static int32_t ConvertSchedulerValuesToSetting(int16_t busyInterval, int16_t busyTimeout, int16_t idleTimeout);

  // ----- Small operations by process number (unknown numbers are ignored)
  void SetProcessSuspended(int32_t number, bool suspended);
  // A process waiting for network input or output: -10052 in its I/O word ends the wait.
  void AbandonProcessIO(int32_t number);
  // A process waiting for an event runs in the next cycle.
  void WakeUpFiberEventQueue(int32_t number);
  int32_t GetMinFreeStack(int32_t number);

  // ----- Update events, direct drawing and the front process (process/q7_event_direct.cpp)
  // Makes the update event of the calling process, when it has one, executes and releases it.
  void PollAndExecuteUpdateEvent() override;
  // SetDirectUpdate for the calling process.
  void SetDirectUpdate(bool on) override;
  // The calling process may (true) be drawn directly while it waits on a flag, once more or less.
  void SetDirectUpdateAllowedEvenIfWaitingForFlag(bool allowed) override;
  void FrontProcessHasChanged(int32_t number);
  // A window closed: it loses the mouse capture and the next mouse up.
  void DidWindowClosed(VWindowRecord* window);

  // ----- Statistics: reasons 0 in the scheduler, 1 running a slice, 2 waiting for system events.
  int32_t EnterScheduler();
  void ExitScheduler(int32_t reason);
  int32_t GetReason() const { return fReason.load(std::memory_order_acquire); }

 protected:
  ~VQ7Scheduler() override;

 private:
  VQ7Scheduler();

  // From a process fiber: back to the main fiber until the scheduler gives the process a slice again.
  // The slice is charged up to a clock reading made here, unless the caller has just made one
  // (clockRead).
  void _SwitchToMainFiber(processinfo* record, bool clockRead = false);
  // YieldNow; clockRead as for _SwitchToMainFiber.
  void _YieldNow(bool clockRead);
  void _ScheduleProcessesWithoutEventPolling();
  // ScheduleOneProcess at now (the clock read last); a slice leaves its end time in now.
  bool _ScheduleOne(int32_t number, bool onlyWhenReady, uint64_t& now);
  // Pulls one system event, waiting up to ticks; true when one came.
  bool _PullEvent(double ticks);
  // The main fiber waits on the flag (timed when deadline is not 0).
  void _MainWaitFlag(int* flag, int value, uint64_t deadline);
  // Sleeps the main fiber on the task layer's wake-up descriptor until the first record's deadline or
  // limit, when no process is ready.
  void _IdleUntil(uint64_t limit);
  void _WaitForWakeUpWhenAsleep();
  static bool _IsMainThread();

  kelp::VTask* fMainTask;              // the main fiber's task, which slot 0's record retains
  std::vector<processinfo*> fTable;    // owned; slot 0 the main process
  std::vector<processinfo*> fPending;  // owned; records made on other threads
  kelp::VCriticalSection fPendingLock;
  std::atomic<bool> fHasPending{false};
  std::atomic<int32_t> fPollingOffCount{0};
  uint64_t fPauseDeadline = 0;
  uint8_t fPaused = 0;
  uint8_t fCallRunLoop = 0;
  int32_t fWaitingCount = 0;
  uint64_t fLastPull = 0;
  bool fSomeoneReady = false;  // what the last NeedsToPullEvent found: a process (or the main task) to run
  int16_t fBusyInterval = 0;    // ticks
  int16_t fIdleTimeout = 2048;  // 1/256 tick
  int16_t fBusyTimeout = 0;     // 1/256 tick
  std::atomic<bool> fAsleep{false};
  kelp::VSyncEvent fWakeUpEvent;
  uint64_t fSlicesRun = 0;      // slices given so far
  kelp::uLONG fMainStamp = 0;   // the main task's message stamp when its messages were last executed
  // Statistics.
  std::atomic<int32_t> fReason{0};
  uint64_t fLastChange = 0;
  uint64_t fSamplingStart = 0;
  int64_t fCurrentTime[3] = {};
  int32_t fCurrentCalls[3] = {};
  int32_t fOverheadIndex = 0;
};

// ----- Set-up (the core application's start and quit)
// Makes the scheduler and installs it as the main thread's fiber scheduler; the former one is kept.
void initprocesses();
// Puts the former fiber scheduler back and releases the scheduler.
void deinitprocesses();
void trappourprocess();
void detrappourprocess();

// The priority process, which receives the events before the processes that own the windows
// (the on-event-call process); -1 when none.
void setpriorityevent(int32_t number);
int32_t getpriorityevent();

// Abandons the pending network input or output of process number (a process being aborted).
void AbandonProcessIO(int32_t number);

// The free function that turns system event polling on or off through the task layer.
void SetSystemEventPolling(bool on);
