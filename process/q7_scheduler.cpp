// The cooperative scheduler: its records, the cycle and the slices, the yields and waits, event
// polling, the scheduling presets, sleep and wake-up, the statistics, and its set-up.
#include "process/q7_scheduler.h"
#include "process/q7_signals.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include <dlfcn.h>

#include "core/text/legacy_handles.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vmessage.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_switch.h"
#include "process/process_windows.h"
#include "process/q7_event.h"
#include "process/q7_event_loop.h"
#include "process/task_manager.h"

int32_t theprocessid = 0;
VQ7TaskConcrete* rurar = nullptr;
uint8_t escape = 0;
uint64_t gProcessTimer = 0;
int32_t gScheduler_level = 1;
int32_t frontProcess = -1;
std::atomic<int32_t> priorityevent{-1};
uint16_t noDirectUpdate = 0;
uint8_t ProcessTrapped = 0;
uint8_t gShowFullCacheStats = 0;
int32_t gSchedulerTime[6] = {};
int32_t gSchedulerCalls[6] = {};
int16_t applres = 0;

VQ7Scheduler* VQ7Scheduler::sInstance = nullptr;

namespace {

constexpr kelp::OsType kProcessTaskKind = kelp::MakeOsType("q7ut");
constexpr uint64_t kMicrosPerMs = 1000;
// The busy-wait bound of the main fiber: a flag written without a wake-up is seen within one tick.
constexpr uint64_t kOneTickMicros = 16 * kMicrosPerMs;
constexpr uint64_t kStatisticsPeriod = 3000000;
constexpr int32_t kAbandonedIO = -10052;
constexpr double kTicksPerMicro = 60.0 / 1e6;

int16_t sCurResFile = 0;
// The scheduler's pace: the last coarse reading on the main thread, by the cycle, by a process checking
// its slice in Yield, or by a process giving the thread back. A slice ends at the reading its process
// made as it gave the thread back, so the cycle reads the clock once, not once more after each slice.
uint64_t sClock = 0;
// The length of the slice under way, which begins at its process's first check (the cycle's reading
// may be behind by a slice that ran long without checking); gProcessTimer is 0 until then.
uint64_t sSliceLength = 0;
kelp::IFiberScheduler* sPreviousScheduler = nullptr;  // retained while the scheduler is installed

// The coarse clock is read at each switch back to the main fiber: the kernel's own reader, mapped into
// the process, is called directly, since the C library's wrapper and its stub cost about as much as
// the reading. The library's function until the kernel's is found (or when there is none).
using ClockReader = int (*)(clockid_t, timespec*);
ClockReader sClockReader = &clock_gettime;

ClockReader FindKernelClockReader() {
  void* image = dlopen("linux-vdso.so.1", RTLD_LAZY | RTLD_NOLOAD);
  void* reader = image ? dlsym(image, "__vdso_clock_gettime") : nullptr;
  return reader ? reinterpret_cast<ClockReader>(reader) : &clock_gettime;
}

struct KernelClockReaderInstaller {
  KernelClockReaderInstaller() { sClockReader = FindKernelClockReader(); }
} sKernelClockReaderInstaller;

// trunc(ticks × 1000 / 60) milliseconds, in microseconds; bounded so that a huge wait cannot overflow.
uint64_t TicksToMicros(double ticks) {
  if (!(ticks > 0)) return 0;
  double ms = std::trunc(ticks * 1000.0 / 60.0);
  return uint64_t(std::min(ms, 1e12)) * kMicrosPerMs;
}

int LoadFlag(int* flag) { return std::atomic_ref<int>(*flag).load(std::memory_order_seq_cst); }

// Whether the flag condition of a waiting record is met.
bool FlagConditionMet(const processinfo* record) {
  int current = LoadFlag(record->fWaitFlag);
  return record->fWaitWhileEqual ? current != record->fWaitValue : current == record->fWaitValue;
}

// Whether a process waiting for an event has a reason to run before its deadline: its task got a
// message, an event was queued for it, or its task was asked to end (a quit killing the timer process
// would otherwise wait out the process's whole wait).
bool WokenFromEventWait(const processinfo* record) {
  return record->fTask->GetMessageStamp() != record->fMessageStamp || HasQ7EventsForProcess(record->fNumber) ||
         record->fTask->IsDying();
}

}  // namespace

uint64_t Q7AbsoluteTime() {
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

uint64_t Q7CoarseTime() {
  timespec now;
  sClockReader(CLOCK_MONOTONIC_COARSE, &now);
  return uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
}

int16_t Q7CurResFile() { return sCurResFile; }
void Q7UseResFile(int16_t file) { sCurResFile = file; }

// ---------------------------------------------------------------------------------------------
// Records

processinfo::processinfo(int32_t number, kelp::VTask* task, int32_t sliceTicks, int16_t resFile)
    : fNumber(number),
      fSliceStart(Q7AbsoluteTime()),
      fTask(task),
      fSliceTicks(sliceTicks),
      fEventQueue(new VQ7EventQueue()) {
  fTask->Retain();
  fGlobals.fResFile = resFile;
}

processinfo::~processinfo() {
  if (fCurrentEvent) fCurrentEvent->Release();
  if (fPreviousEvent) fPreviousEvent->Release();
  if (fPendingDirectMessage) fPendingDirectMessage->Release();
  delete fEventQueue;
  if (fTask->IsFiber()) kelp::VTaskMgr::Get()->FiberStoppedBeingScheduled(fTask);
  fTask->Release();
}

VQ7Scheduler::VQ7Scheduler() : fMainTask(kelp::VTask::GetMain()) {
  fTable.push_back(new processinfo(0, fMainTask, 1, Q7CurResFile()));
}

VQ7Scheduler::~VQ7Scheduler() {
  for (processinfo* record : fTable) delete record;
  for (processinfo* record : fPending) delete record;
}

void VQ7Scheduler::CreateInstance() {
  if (!sInstance) sInstance = new VQ7Scheduler();
}

bool VQ7Scheduler::_IsMainThread() { return Q7OnMainThread(); }

bool VQ7Scheduler::CreateProcess(int32_t number, kelp::VTask* task, int32_t sliceTicks, int16_t resFile) {
  auto* record = new processinfo(number, task, sliceTicks, resFile);
  // A fiber joins the thread that starts it: only the main thread may start a process's fiber.
  if (_IsMainThread()) return ActivateProcess(record) >= 0;
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fPendingLock);
    fPending.push_back(record);
    fHasPending.store(true, std::memory_order_release);
  }
  WakeUpSystemEventPolling();
  return true;
}

int32_t VQ7Scheduler::ActivateProcess(processinfo* record) {
  int32_t number = record->fNumber;
  bool placed = false;
  if (number > 0) {
    if (size_t(number) >= fTable.size()) fTable.resize(size_t(number) + 1, nullptr);
    if (!fTable[size_t(number)]) {
      fTable[size_t(number)] = record;
      placed = true;
      if (record->fTask->Run()) return number;
      fTable[size_t(number)] = nullptr;
    }
  }
  // The process never runs: its creator must not be left waiting for its start.
  if (record->fTask->GetKind() == kProcessTaskKind) VQ7TaskManager::Get()->TaskCouldNotStart(record->fTask);
  (void)placed;
  delete record;
  return -1;
}

void VQ7Scheduler::ActivatePendingProcesses() {
  if (!fHasPending.load(std::memory_order_acquire)) return;
  std::vector<processinfo*> pending;
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fPendingLock);
    pending.swap(fPending);
    fHasPending.store(false, std::memory_order_release);
  }
  // These processes were made on other threads: a start that fails is told to their creators through
  // the start state, and leaves no error on the task that runs the cycle.
  kelp::StErrorContextInstaller dropped(false);
  for (processinfo* record : pending) ActivateProcess(record);
}

void VQ7Scheduler::DeleteProcess(int32_t number) {
  if (number < 0 || size_t(number) >= fTable.size()) return;
  delete fTable[size_t(number)];
  fTable[size_t(number)] = nullptr;
}

processinfo* VQ7Scheduler::GetProcess(int32_t number) {
  if (number < 0 || size_t(number) >= fTable.size()) return nullptr;
  return fTable[size_t(number)];
}

processinfo* VQ7Scheduler::GetCurrentProcess() {
  kelp::VTask* task = kelp::VTask::GetCurrent();
  if (task->IsMain()) return fTable[0];
  if (task->GetKind() != kProcessTaskKind || !task->IsFiber()) return nullptr;
  processinfo* record = GetProcess(task->GetKindData());
  return record && record->fTask == task ? record : nullptr;
}

// ---------------------------------------------------------------------------------------------
// The cycle and the slices

void VQ7Scheduler::scanprocess(bool pollEvents, bool runLoop) {
  bool timedOut = false;
  if (pollEvents && WithSystemEventPolling()) {
    for (;;) {
      int32_t wait = 0;
      if (fWaitingCount <= 0 || !NeedsToPullEvent(1, &wait)) break;
      // Without a display no system event can come: while somebody is ready to run, waiting out the
      // busy timeout would only hold it back (a quit waiting for the processes to end paid it on
      // every turn), so the pull takes what is already there.
      if (fSomeoneReady) wait = 0;
      if (!_PullEvent(wait)) {
        timedOut = true;
        break;
      }
      bool drained = false;
      while (WithSystemEventPolling() && fWaitingCount > 0) {
        if (!_PullEvent(0)) {
          drained = true;
          break;
        }
      }
      if (drained || !WithSystemEventPolling()) break;
    }
  }
  bool asleep = IsAsleep();
  if (runLoop || asleep) {
    // There is no native run loop to run (call run loop only chooses whether it would run); the main
    // task's messages are executed. Its stamp tells without a lock whether any came.
    kelp::VTask* main = kelp::VTask::GetMain();
    kelp::uLONG stamp = main->GetMessageStamp();
    if (stamp != fMainStamp) {
      main->ExecuteMessages(timedOut);
      fMainStamp = main->HasPendingMessages() ? stamp - 1 : stamp;
    }
  }
  // A quit signal becomes the 'QUIT' command here, on the main thread, before any process runs.
  ProcessPendingQ7Signals();
  // Other threads run on their own cores: nothing to hand the thread to here.
  uint64_t now = sClock = Q7CoarseTime();
  for (int32_t number = 1; size_t(number) < fTable.size(); ++number) _ScheduleOne(number, false, now);
  ActivatePendingProcesses();
}

bool VQ7Scheduler::ScheduleOneProcess(int32_t number, bool onlyWhenReady) {
  uint64_t now = sClock = Q7CoarseTime();
  return _ScheduleOne(number, onlyWhenReady, now);
}

// Inline in its callers' loops, like the switch in it: a return made after the switch goes to an
// address the processor did not record (its record of calls belongs to the other fiber), so each
// return between the switch and the loop costs a misprediction.
__attribute__((always_inline)) inline bool VQ7Scheduler::_ScheduleOne(int32_t number, bool onlyWhenReady,
                                                                      uint64_t& now) {
  if (number <= 0 || size_t(number) >= fTable.size()) return false;
  processinfo* record = fTable[size_t(number)];
  if (!record || record->fSuspended != 0) return false;
  bool timeUp = record->fWaitTime > 0 && now >= record->fDeadline;
  // A direct drawing or resizing asked of the process runs whatever it waits for: it runs the message
  // at once when resumed and goes back to its wait.
  bool direct = record->fPendingDirectMessage && !record->fExecutingDirectMessage;
  if (!direct) {
    if (record->fWaitFlag) {
      if (!FlagConditionMet(record) && !(record->fIOWord && *record->fIOWord <= 0) && !timeUp) return false;
      record->fWaitTime = 0;
    } else if (record->fIOWord) {
      if (*record->fIOWord > 0 && !timeUp) return false;
      record->fWaitTime = 0;
    } else if (record->fWaitTime != 0) {
      if (onlyWhenReady) {
        if (record->fWaitingForEvent || now < record->fDeadline) return false;
      } else {
        // Before its deadline a process waiting for an event runs when its task got a message, an
        // event was queued for it or one of its windows needs drawing.
        bool woken = record->fWaitingForEvent && WokenFromEventWait(record);
        if (now < record->fDeadline && !woken) return false;
        record->fWaitTime = 0;
      }
    }
  }

  record->fSliceStart = now;
  rurar = record->fGlobals.fRurar;
  escape = record->fGlobals.fEscape;
  if (record->fGlobals.fResFile != Q7CurResFile()) Q7UseResFile(record->fGlobals.fResFile);
  theprocessid = number;
  sSliceLength = uint64_t(record->fSliceTicks) * 1000 / 60 * kMicrosPerMs;
  gProcessTimer = 0;
  ++fSlicesRun;
  // ExitScheduler(1) and EnterScheduler() around the slice, written out when no statistics are
  // taken (the common case costs no call).
  if (gShowFullCacheStats) {
    ExitScheduler(1);
  } else {
    --gScheduler_level;
    fReason.store(1, std::memory_order_release);
  }
  kelp::VFiberSwitch::To(record->fTask);
  if (gShowFullCacheStats) {
    EnterScheduler();
  } else {
    ++gScheduler_level;
    fReason.store(0, std::memory_order_release);
  }

  record->fGlobals.fRurar = rurar;
  record->fGlobals.fEscape = escape;
  record->fGlobals.fResFile = Q7CurResFile();
  theprocessid = 0;
  now = sClock;
  // As if the slice had begun with its turn, for the main fiber's own Yield.
  if (gProcessTimer == 0) gProcessTimer = record->fSliceStart + sSliceLength;
  // The switch reads no clock: the slice measured here is the fiber's processor time too.
  if (now != record->fSliceStart) {
    kelp::VTaskMgr::ChargeFiberTime(record->fTask, kelp::sLONG8(now - record->fSliceStart) * 1000);
    double elapsed = double(now - record->fSliceStart) * kTicksPerMicro;
    record->fRunningTime += elapsed;
    record->fRunningTime2 += elapsed;
  }
  if (record->fTask->IsDead()) {
    if (priorityevent.load(std::memory_order_relaxed) == number) priorityevent.store(-1, std::memory_order_relaxed);
    if (frontProcess == number) frontProcess = -1;
    Q7ProcessWindows().CloseProcessWindows(number);
    DeleteProcess(number);
  }
  rurar = nullptr;
  return true;
}

// Inline in its callers, for the reason given at _ScheduleOne.
__attribute__((always_inline)) inline void VQ7Scheduler::_SwitchToMainFiber(processinfo* record, bool clockRead) {
  // The legacy error word follows the task through the task layer; the record keeps it too.
  record->fGlobals.fErreure = erreure;
  for (;;) {
    // The slice is charged up to here: whatever the process did since its last check in Yield (a long
    // command before a delay or a wait) is running time too.
    if (!clockRead) sClock = Q7CoarseTime();
    clockRead = false;
    kelp::VFiberSwitch::To(fMainTask);
    // Resumed for a drawing or resizing that the main fiber waits for: run it, then switch back.
    kelp::VMessage* message = record->fPendingDirectMessage;
    if (!message || record->fExecutingDirectMessage) break;
    record->fExecutingDirectMessage = 1;
    message->Execute();
    record->fPendingDirectMessage = nullptr;
    record->fExecutingDirectMessage = 0;
    message->Release();
  }
  erreure = record->fGlobals.fErreure;
}

void VQ7Scheduler::_ScheduleProcessesWithoutEventPolling() {
  kelp::VTaskMgr::Get()->SetSystemEventPolling(false);
  uint64_t now = sClock = Q7CoarseTime();
  for (int32_t number = 1; size_t(number) < fTable.size(); ++number) _ScheduleOne(number, true, now);
  kelp::VTaskMgr::Get()->SetSystemEventPolling(true);
}

// ---------------------------------------------------------------------------------------------
// Giving control away

void VQ7Scheduler::Yield() {
  uint64_t now = sClock = Q7CoarseTime();
  if (gProcessTimer == 0 && theprocessid != 0) gProcessTimer = now + sSliceLength;
  if (now < gProcessTimer) return;
  _YieldNow(true);
  if (theprocessid == 0) gProcessTimer = Q7CoarseTime() + kOneTickMicros;
}

void VQ7Scheduler::YieldNow() { _YieldNow(false); }

__attribute__((always_inline)) inline void VQ7Scheduler::_YieldNow(bool clockRead) {
  if (theprocessid != 0) {
    // A slice runs: the caller is the fiber of process theprocessid.
    if (processinfo* record = GetProcess(theprocessid)) _SwitchToMainFiber(record, clockRead);
    return;
  }
  if (!kelp::VTask::GetCurrent()->IsMain()) return;
  if (gScheduler_level > 0) {
    scanprocess(false, false);
  } else {
    int32_t reason = EnterScheduler();
    _ScheduleProcessesWithoutEventPolling();
    ExitScheduler(reason);
  }
}

// ---------------------------------------------------------------------------------------------
// Waits

void VQ7Scheduler::WaitFlag(int* flag, int value) {
  if (LoadFlag(flag) != value) return;
  if (kelp::VTask::GetCurrent()->IsMain()) return _MainWaitFlag(flag, value, 0);
  processinfo* record = GetCurrentProcess();
  if (!record) return;
  record->fWaitFlag = flag;
  record->fWaitValue = value;
  record->fWaitWhileEqual = 1;
  record->fWaitTime = 0;
  _SwitchToMainFiber(record);
  record->fWaitFlag = nullptr;
}

void VQ7Scheduler::WaitFlagWithTimeout(int* flag, int value, kelp::sLONG ms) {
  // The task layer's "no time limit".
  if (ms < 0) return WaitFlag(flag, value);
  if (LoadFlag(flag) != value) return;
  int64_t scaled = int64_t(ms) * 60;
  int64_t ticks = scaled / 1000;
  uint64_t now = Q7AbsoluteTime();
  if (kelp::VTask::GetCurrent()->IsMain()) return _MainWaitFlag(flag, value, now + TicksToMicros(double(ticks)));
  processinfo* record = GetCurrentProcess();
  if (!record) return;
  record->fWaitFlag = flag;
  record->fWaitValue = value;
  record->fWaitWhileEqual = 1;
  record->fWaitTime = (scaled > -1000 && scaled < 1000) ? 1 : double(ticks);
  record->fDeadline = now + TicksToMicros(record->fWaitTime);
  _SwitchToMainFiber(record);
  record->fWaitFlag = nullptr;
  record->fWaitTime = 0;
}

void VQ7Scheduler::_MainWaitFlag(int* flag, int value, uint64_t deadline) {
  bool enter = gScheduler_level == 0;
  int32_t reason = enter ? EnterScheduler() : 0;
  for (;;) {
    uint64_t slices = fSlicesRun;
    scanprocess(false, false);
    if (LoadFlag(flag) != value) break;
    uint64_t now = Q7AbsoluteTime();
    if (deadline != 0 && now >= deadline) break;
    // Nobody ran: sleep until a wake-up of a task of this thread, the next deadline or one tick.
    if (fSlicesRun == slices) _IdleUntil(deadline != 0 ? std::min(deadline, now + kOneTickMicros) : now + kOneTickMicros);
  }
  if (enter) ExitScheduler(reason);
}

void VQ7Scheduler::_IdleUntil(uint64_t limit) {
  if (fHasPending.load(std::memory_order_acquire) || kelp::VTask::GetMain()->HasPendingMessages()) return;
  for (size_t number = 1; number < fTable.size(); ++number) {
    processinfo* record = fTable[number];
    if (record && record->fWaitTime > 0) limit = std::min(limit, record->fDeadline);
  }
  uint64_t now = Q7AbsoluteTime();
  if (limit <= now) return;
  int ms = int((limit - now + kMicrosPerMs - 1) / kMicrosPerMs);
  ExitScheduler(2);
  WaitForQ7EventLoopWakeUp(ms);
  EnterScheduler();
}

void VQ7Scheduler::WaitForEvent(double ticks) {
  processinfo* record = GetProcess(theprocessid);
  if (!record) return;
  bool fiber = theprocessid != 0;
  ++fWaitingCount;
  record->fWaitingForEvent = 1;
  record->fWaitTime = ticks;
  record->fMessageStamp = record->fTask->GetMessageStamp();
  bool marked = record->fTask->GetUserState() == 0;
  if (marked) record->fTask->SetUserState(3);
  record->fDeadline = Q7AbsoluteTime() + TicksToMicros(ticks);
  if (fiber) {
    _SwitchToMainFiber(record);
  } else if (gScheduler_level == 0) {
    int32_t reason = EnterScheduler();
    scanprocess(true, true);
    ExitScheduler(reason);
  } else if (fTable.size() == 1) {
    _PullEvent(ticks);
  } else {
    scanprocess(true, true);
  }
  record->fWaitTime = 0;
  record->fWaitingForEvent = 0;
  --fWaitingCount;
  if (marked) record->fTask->SetUserState(0);
}

bool VQ7Scheduler::ExecuteInProcess0() { return !kelp::VTask::GetCurrent()->IsMain(); }

// ---------------------------------------------------------------------------------------------
// Event polling

bool VQ7Scheduler::_PullEvent(double ticks) {
  ExitScheduler(2);
  fLastPull = Q7AbsoluteTime();
  bool came = ReceiveNextNSEvent(ticks / 60.0);
  EnterScheduler();
  return came;
}

bool VQ7Scheduler::NeedsToPullEvent(int32_t code, int32_t* wait) {
  uint64_t now = Q7AbsoluteTime();
  bool someone = code == 2;
  if (!someone) {
    uint64_t nearest = now + 1666 * kMicrosPerMs;
    someone = kelp::VTask::GetCurrent()->HasPendingMessages();
    for (size_t number = fTable.size() == 1 ? 0 : 1; number < fTable.size() && !someone; ++number) {
      processinfo* record = fTable[number];
      if (!record) continue;
      if (record->fWaitFlag) {
        someone = FlagConditionMet(record);
      } else if (record->fIOWord) {
        someone = *record->fIOWord <= 0;
      } else if (record->fWaitTime <= 0) {
        someone = true;
      }
      if (record->fWaitingForEvent && WokenFromEventWait(record)) someone = true;
      if (record->fPendingDirectMessage) someone = true;
      if (record->fWaitTime > 0) {
        if (now >= record->fDeadline) someone = true;
        else nearest = std::min(nearest, record->fDeadline);
      }
    }
    fSomeoneReady = someone;
    if (!someone) {
      int32_t untilNearest = int32_t((nearest - now) * 60 / 1000000);
      *wait = std::min(untilNearest, int32_t(fIdleTimeout / 256));
      return true;
    }
  }
  fSomeoneReady = true;
  *wait = fBusyTimeout / 256;
  uint64_t interval = TicksToMicros(std::max<int32_t>(fBusyInterval, 1));
  return now - fLastPull >= interval;
}

void VQ7Scheduler::_WaitForWakeUpWhenAsleep() {
  if (!_IsMainThread() && IsAsleep()) fWakeUpEvent.Wait();
}

void VQ7Scheduler::SetSystemEventPolling(bool on) {
  _WaitForWakeUpWhenAsleep();
  int32_t delta = on ? -1 : 1;
  if (processinfo* record = _IsMainThread() ? GetCurrentProcess() : nullptr) record->fPollingOff += delta;
  fPollingOffCount.fetch_add(delta, std::memory_order_acq_rel);
}

void VQ7Scheduler::SetCurrentProcessSystemEventPolling(int32_t count) {
  _WaitForWakeUpWhenAsleep();
  processinfo* record = _IsMainThread() ? GetCurrentProcess() : nullptr;
  if (!record) return;
  fPollingOffCount.fetch_add(count - record->fPollingOff, std::memory_order_acq_rel);
  record->fPollingOff = count;
}

int32_t VQ7Scheduler::GetCurrentProcessSystemEventPolling() {
  processinfo* record = _IsMainThread() ? GetCurrentProcess() : nullptr;
  return record ? record->fPollingOff : 0;
}

bool VQ7Scheduler::WithSystemEventPolling() {
  if (fPaused && Q7AbsoluteTime() < fPauseDeadline) return false;
  fPaused = 0;
  return fPollingOffCount.load(std::memory_order_acquire) == 0;
}

void VQ7Scheduler::PauseSystemEventPolling() {
  fPauseDeadline = Q7AbsoluteTime() + 200 * kMicrosPerMs;
  fPaused = 1;
}

void VQ7Scheduler::WakeUpSystemEventPolling() {
  if (_IsMainThread()) return;
  if (GetReason() == 2) NSWakeUpEventLoop();
}

void VQ7Scheduler::OnSystemSleep() {
  fWakeUpEvent.Reset();
  fAsleep.store(true, std::memory_order_release);
}

void VQ7Scheduler::OnSystemWakeUp() {
  fAsleep.store(false, std::memory_order_release);
  fWakeUpEvent.Signal();
}

// ---------------------------------------------------------------------------------------------
// Settings

void VQ7Scheduler::SetSettings(int16_t busyInterval, int16_t busyTimeout, int16_t idleTimeout) {
  fBusyInterval = busyInterval;
  fBusyTimeout = busyTimeout;
  fIdleTimeout = idleTimeout;
}

void VQ7Scheduler::GetSettings(int16_t* busyInterval, int16_t* busyTimeout, int16_t* idleTimeout) const {
  *busyInterval = fBusyInterval;
  *busyTimeout = fBusyTimeout;
  *idleTimeout = fIdleTimeout;
}

int32_t VQ7Scheduler::GetStdSchedulerValues(int32_t type, int16_t* busyInterval, int16_t* busyTimeout,
                                            int16_t* idleTimeout) {
  static constexpr int16_t kPresets[3][3] = {{0, 256, 4096}, {0, 0, 2048}, {5, 0, 256}};
  bool known = type >= 0 && type < 3;
  *busyInterval = known ? kPresets[type][0] : 0;
  *busyTimeout = known ? kPresets[type][1] : 0;
  *idleTimeout = known ? kPresets[type][2] : 0;
  return 0;
}

int32_t VQ7Scheduler::GetSchedulerValueType(int16_t busyInterval, int16_t busyTimeout, int16_t idleTimeout) {
  for (int32_t type = 0; type < 3; ++type) {
    int16_t interval, busy, idle;
    GetStdSchedulerValues(type, &interval, &busy, &idle);
    if (interval == busyInterval && busy == busyTimeout && idle == idleTimeout) return type;
  }
  return 3;
}

void VQ7Scheduler::ConvertSettingToSchedulerValues(int32_t setting, int16_t* busyInterval, int16_t* busyTimeout,
                                                   int16_t* idleTimeout) const {
  if (setting >= -3 && setting <= -1) {
    GetStdSchedulerValues(setting + 3, busyInterval, busyTimeout, idleTimeout);
    return;
  }
  uint32_t bits = uint32_t(setting);
  *busyInterval = int16_t(std::min<uint32_t>(bits & 0x7F, 20));
  *idleTimeout = int16_t(std::min<uint32_t>((bits >> 8) & 0x7F, 100) * 256);
  *busyTimeout = int16_t(std::min<uint32_t>((bits >> 16) & 0x7F, 100) * 256);
  if (*busyTimeout > *idleTimeout) *busyTimeout = fBusyTimeout;
}

int32_t VQ7Scheduler::ConvertSchedulerValuesToSetting(int16_t busyInterval, int16_t busyTimeout, int16_t idleTimeout) {
  int32_t type = GetSchedulerValueType(busyInterval, busyTimeout, idleTimeout);
  if (type < 3) return type - 3;
  int32_t busy = std::min((busyTimeout / 256) % 128, 100);
  int32_t idle = std::min((idleTimeout / 256) % 128, 100);
  int32_t setting = int32_t(uint32_t(busy) << 16) | int32_t(uint32_t(idle) << 8) | std::min<int32_t>(busyInterval, 20);
  return setting < -3 ? -2 : setting;
}

// ---------------------------------------------------------------------------------------------
// Small operations by process number

void VQ7Scheduler::SetProcessSuspended(int32_t number, bool suspended) {
  if (processinfo* record = GetProcess(number)) record->fSuspended += suspended ? 1 : -1;
}

void VQ7Scheduler::AbandonProcessIO(int32_t number) {
  processinfo* record = GetProcess(number);
  if (record && record->fIOWord) *record->fIOWord = kAbandonedIO;
}

void VQ7Scheduler::WakeUpFiberEventQueue(int32_t number) {
  processinfo* record = GetProcess(number);
  if (record && record->fWaitingForEvent) record->fDeadline = Q7AbsoluteTime();
}

int32_t VQ7Scheduler::GetMinFreeStack(int32_t number) {
  if (processinfo* record = GetProcess(number)) return record->fMinFreeStack;
  return int32_t(std::min<size_t>(kelp::VTaskMgr::GetCurrentFreeStackSize(), INT32_MAX));
}

// ---------------------------------------------------------------------------------------------
// Statistics

int32_t VQ7Scheduler::EnterScheduler() {
  ++gScheduler_level;
  // Only the main thread writes the reason; other threads read it.
  int32_t previous = fReason.load(std::memory_order_relaxed);
  fReason.store(0, std::memory_order_release);
  if (gShowFullCacheStats) {
    uint64_t now = Q7AbsoluteTime();
    if (previous >= 0 && previous < 3) {
      fCurrentTime[previous] += int64_t(now - fLastChange);
      ++fCurrentCalls[previous];
    }
    fLastChange = now;
  }
  return previous;
}

void VQ7Scheduler::ExitScheduler(int32_t reason) {
  --gScheduler_level;
  fReason.store(reason, std::memory_order_release);
  if (!gShowFullCacheStats) return;
  uint64_t now = Q7AbsoluteTime();
  fCurrentTime[0] += int64_t(now - fLastChange);
  ++fCurrentCalls[0];
  fLastChange = now;
  if (now - fSamplingStart > kStatisticsPeriod) {
    for (int i = 0; i < 3; ++i) {
      gSchedulerTime[i] = int32_t(std::min<int64_t>(fCurrentTime[i], INT32_MAX));
      gSchedulerCalls[i] = fCurrentCalls[i];
      fCurrentTime[i] = 0;
      fCurrentCalls[i] = 0;
    }
    fSamplingStart = now;
    fOverheadIndex = (fOverheadIndex + 1) % 10;
  }
}

// ---------------------------------------------------------------------------------------------
// Set-up

void initprocesses() {
  if (VQ7Scheduler::sInstance) return;
  kelp::VTask::GetCurrent();  // the main task exists from here on
  VQ7Scheduler::CreateInstance();
  frontProcess = -1;
  for (int i = 0; i < 6; ++i) gSchedulerTime[i] = gSchedulerCalls[i] = 0;
  gScheduler_level = 1;
  priorityevent.store(-1, std::memory_order_relaxed);
  theprocessid = 0;
  ProcessTrapped = 1;
  if (noDirectUpdate > 0) --noDirectUpdate;
  InitQ7EventLoop();
  kelp::VTaskMgr* manager = kelp::VTaskMgr::Get();
  sPreviousScheduler = manager->GetFiberScheduler();
  sPreviousScheduler->Retain();
  manager->SetFiberScheduler(VQ7Scheduler::sInstance);
}

void deinitprocesses() {
  VQ7Scheduler* scheduler = VQ7Scheduler::sInstance;
  if (!scheduler) return;
  ProcessTrapped = 0;
  ++noDirectUpdate;
  kelp::VTaskMgr::Get()->SetFiberScheduler(sPreviousScheduler);
  sPreviousScheduler->Release();
  sPreviousScheduler = nullptr;
  frontProcess = -1;
  VQ7Scheduler::sInstance = nullptr;
  scheduler->Release();
}

void trappourprocess() {
  ProcessTrapped = 1;
  if (noDirectUpdate > 0) --noDirectUpdate;
}

void detrappourprocess() {
  ProcessTrapped = 0;
  ++noDirectUpdate;
}

void setpriorityevent(int32_t number) { priorityevent.store(number, std::memory_order_relaxed); }

int32_t getpriorityevent() { return priorityevent.load(std::memory_order_relaxed); }

void AbandonProcessIO(int32_t number) {
  // The records belong to the main thread; a process of another thread has none.
  VQ7Scheduler* scheduler = VQ7Scheduler::sInstance;
  if (scheduler && kelp::VTask::GetCurrent()->IsMain()) scheduler->AbandonProcessIO(number);
}

void SetSystemEventPolling(bool on) {
  // The program's scheduler counts the requests of every thread; the task layer only knows the
  // scheduler of the calling thread.
  if (VQ7Scheduler* scheduler = VQ7Scheduler::sInstance) return scheduler->SetSystemEventPolling(on);
  kelp::VTaskMgr::Get()->SetSystemEventPolling(on);
}
