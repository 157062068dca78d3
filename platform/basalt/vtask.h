// VTask: a flow of execution (the main thread, a thread of its own, or a fiber on a thread) and the
// state that belongs to it rather than to the OS thread underneath: identity, keyed data, the error
// stack, the legacy per-task words, the message queue and the dying flag.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VErrorBase;
class VErrorContext;
class VMessage;
class VTask;
struct VTaskHost;
class VRoundRobinScheduler;

using VTaskID = sLONG;
using VTaskDataKey = sLONG;

// What runs a task: the thread's own flow (a thread the layer did not start, the main thread among
// them), a thread of its own, or a fiber that shares the thread that started it.
enum ETaskStyle : sLONG {
  eTaskStyleAdoptedThread = 0,
  eTaskStylePreemptive = 1,
  eTaskStyleFiber = 3,
};

enum ETaskState : sLONG {
  eTaskStateCreated = 0,  // made, Run not called yet
  eTaskStateRunning = 1,  // Run called (a fiber may not have had its first turn yet)
  eTaskStateDead = 2,     // its entry returned or it exited
};

// What the program says a task is doing, for process lists (0: nothing special; 1 sleeping, 2 frozen,
// 3 and 4 waiting for an event or messages, 5 to 9 other waits such as 7 for a semaphore).
using TaskUserState = sLONG;

// The entry of a task; its answer is kept as the task's exit code.
using TaskEntry = sLONG (*)(VTask* task);

// How a wait made through the layer ended.
enum class EWaitResult { kDone, kTimedOut, kDying };

// A time-out in milliseconds meaning "no time limit".
constexpr sLONG kWaitForever = -1;

constexpr OsType kCOMPONENT_TASK = MakeOsType("task");
constexpr VError VE_TASK_CANNOT_START = MakeVError(kCOMPONENT_TASK, 1);    // no stack or thread
constexpr VError VE_TASK_NOT_RUNNABLE = MakeVError(kCOMPONENT_TASK, 2);    // Run on a started task
constexpr VError VE_TASK_IS_DEAD = MakeVError(kCOMPONENT_TASK, 3);         // message to an ended task
constexpr VError VE_TASK_WAIT_TIMED_OUT = MakeVError(kCOMPONENT_TASK, 4);  // SendTo gave up
constexpr VError VE_TASK_IS_DYING = MakeVError(kCOMPONENT_TASK, 5);        // the waiter was killed

class VTask : public IRefCountable, public VObject {
 public:
  // A task to start with Run. stackSize is the size of a fiber's stack (the usable part; a guard page
  // lies below it); a thread of its own gets the system's default stack. owner may be null.
  VTask(VTask* owner, size_t stackSize, ETaskStyle style, TaskEntry entry);
  VTask(const VTask&) = delete;
  VTask& operator=(const VTask&) = delete;

  // The task that is running; never null (a thread the layer did not start gets a task on first use).
  static VTask* GetCurrent();
  static VTaskID GetCurrentID() { return GetCurrent()->GetID(); }
  // The first task created (ID 1): the main thread's.
  static VTask* GetMain();
  // Gives other tasks of this thread a chance to run (VTaskMgr::Yield).
  static void Yield();

  // Starts the task: a thread starts at once; a fiber joins the calling thread and gets its first turn
  // when the scheduler switches to it. False (error pushed) when it cannot start or was started before.
  bool Run();
  // Asks the task to end: it becomes dying, and every wait it is in (or enters later) through this
  // layer ends with a dying answer. The task's own code decides when to return.
  void Kill();
  bool IsDying() const { return fDying.load(std::memory_order_acquire); }
  ETaskState GetState() const { return fState.load(std::memory_order_acquire); }
  bool IsDead() const { return GetState() == eTaskStateDead; }
  sLONG GetExitCode() const { return fExitCode; }
  // Ends the calling fiber for good, switching to next (a task of the same thread, such as the main
  // task); never returns. A thread task cannot exit this way: it returns from its entry.
  [[noreturn]] static void Exit(VTask* next);
  // The calling task waits ms milliseconds, less when it is killed (other tasks run meanwhile).
  static void Sleep(sLONG ms);

  // The bytes of the task's stack (0 while its bounds are unknown: a thread not yet run).
  size_t GetStackSize() const { return fStackHigh > fStackLow ? size_t(fStackHigh - fStackLow) : 0; }

  VTaskID GetID() const { return fID; }
  bool IsMain() const { return fID == kMainTaskID; }
  ETaskStyle GetStyle() const { return fStyle; }
  bool IsFiber() const { return fStyle == eTaskStyleFiber; }
  VTask* GetOwner() const { return fOwner; }
  VString GetName() const;
  void SetName(const VString& name);
  // A four-character tag saying which part of the program made the task, and a number it chooses.
  OsType GetKind() const { return fKind; }
  void SetKind(OsType kind) { fKind = kind; }
  sLONG GetKindData() const { return fKindData; }
  void SetKindData(sLONG data) { fKindData = data; }
  TaskUserState GetUserState() const { return fUserState.load(std::memory_order_relaxed); }
  void SetUserState(TaskUserState state) { fUserState.store(state, std::memory_order_relaxed); }

  // The id of the OS thread that runs the task (fibers answer their thread's); 0 before it runs.
  sLONG8 GetSystemID() const { return fSystemID.load(std::memory_order_relaxed); }
  // Seconds of CPU the task has used, split into user and system time when the system tells them
  // apart (a fiber's time is counted while it holds its thread, all as user time). False when the
  // task has not run.
  bool GetCPUTimes(double& user, double& system) const;
  // The share of one CPU (0…1) the task used since the previous call (0 on the first call).
  double GetCPUUsage();

  // ----- Messages. These run in the task itself: called from another task they do nothing.
  // Executes the queued messages (all of them, or only the first when all is false); true when at
  // least one ran.
  bool ExecuteMessages(bool all = true);
  // Waits up to ms for a message or the message-queue event, then executes what is queued. True when
  // a message ran or the event was signalled; false on time-out or when the task is dying.
  bool ExecuteMessagesWithTimeout(sLONG ms, bool all = true);
  // Executes messages as they come until the message-queue event is signalled, ms passes
  // (kWaitForever: no limit) or the task is dying. timedOut, when given, tells whether the time ran out.
  void WaitAndExecuteMessages(sLONG ms = kWaitForever, bool* timedOut = nullptr);
  // Signals the task's message-queue event: its current or next WaitAndExecuteMessages ends.
  void SetMessageQueueEvent();
  // Whether messages wait in the queue (any task may ask).
  bool HasPendingMessages() const;
  // A stamp that changes whenever a message is queued or the message-queue event is signalled, so that
  // a scheduler can tell whether a waiting task got something since it began to wait.
  uLONG GetMessageStamp() const { return fMessageStamp.load(std::memory_order_acquire); }
  // A descriptor that becomes readable when a task of this task's thread is woken (a message, the
  // event, a kill), so that a thread's event loop can sleep in poll() until work arrives. Calling it
  // makes every wake-up of the thread's tasks write to it; read it to clear it.
  int GetMessageQueueEventFD();
  // Lets the system idle the process although the task is running; nothing holds it awake here.
  static void ReleaseCurrentActivityToken() {}

  // ----- Keyed per-task data. Keys come from CreateDataKey and are valid in every task; a key that
  // was never set reads as null. The task does not own what the pointers designate, unless the key
  // has a destructor: it is then called on each non-null value when the task is destroyed.
  static VTaskDataKey CreateDataKey(void (*destructor)(void*) = nullptr);
  void* GetData(VTaskDataKey key) const;
  void SetData(VTaskDataKey key, void* data);

  // ----- The error stack: a stack of contexts, the last one current. Never empty.
  VErrorContext& GetErrorContext();
  // The current context; never null here (the stack always has one), kept for callers that ask.
  VErrorContext* GetErrorContext(bool mayCreate) { (void)mayCreate; return &GetErrorContext(); }
  // Pushes the error (retained) on the current context.
  void PushError(VErrorBase* error);
  size_t PushErrorContext();  // returns the depth of the new context
  void PopErrorContext(size_t depth, bool keepErrors);
  // The error-push counter: raised and lowered by the task itself around the pushes of code that
  // wants them counted (above zero while such a push is in progress).
  void RaiseErrorPushCounter() { ++fErrorPushCounter; }
  void LowerErrorPushCounter() { --fErrorPushCounter; }
  sLONG GetErrorPushCounter() const { return fErrorPushCounter; }

  // ----- Legacy per-task words: thread-local variables (a last-error word and the like) that must
  // follow the task, not the thread. address answers the variable of the calling thread; the layer
  // saves and restores its value (size bytes, at most 8) whenever fibers switch. Answers the slot,
  // or -1 when every slot is taken. Call once per variable, at start-up.
  static sLONG RegisterPerTaskWord(void* (*address)(), size_t size);

 private:
  friend class VTaskMgr;
  friend class VMessage;
  friend struct VTaskInternals;
  friend struct VTaskHost;
  friend class VRoundRobinScheduler;
  static constexpr VTaskID kMainTaskID = 1;
  static constexpr size_t kMaxPerTaskWords = 8;

  ~VTask() override;
  VTask(VTaskID id, ETaskStyle style);  // a thread's own task

  // Identity (fixed once the task runs).
  VTaskID fID;
  ETaskStyle fStyle;
  VTask* fOwner = nullptr;  // not retained
  TaskEntry fEntry = nullptr;
  size_t fStackSize = 0;
  OsType fKind = 0;
  sLONG fKindData = 0;
  mutable std::mutex fNameMutex;  // the name may be read from another thread (process lists)
  VString fName;

  // Life.
  std::atomic<ETaskState> fState{eTaskStateCreated};
  std::atomic<bool> fDying{false};
  std::atomic<TaskUserState> fUserState{0};
  std::atomic<sLONG8> fSystemID{0};
  sLONG fExitCode = 0;

  // Wake-ups. fWakeFlag goes to 1 whenever something the task may wait for happens (a message, the
  // event, a kill, a sync event or a storage locker it waits on); a wait clears it before it looks at
  // its condition, so no wake-up is lost. fEventSignaled is the message-queue event.
  int fWakeFlag = 0;  // accessed through std::atomic_ref (schedulers wait on its address)
  std::atomic<bool> fEventSignaled{false};
  std::atomic<uLONG> fMessageStamp{0};
  // The thread the task runs on; set by Run (or adoption). Hosts are recycled, never freed, so that a
  // wake-up racing with the end of a thread is at worst a spurious one.
  std::atomic<VTaskHost*> fHost{nullptr};

  // Messages, guarded by fQueueMutex. Closed (no more posts) once the task is dead.
  mutable std::mutex fQueueMutex;
  std::deque<VMessage*> fQueue;  // retained
  bool fQueueClosed = false;

  // Per-task state (only the task itself touches it).
  std::vector<void*> fData;
  std::vector<std::unique_ptr<VErrorContext>> fErrorContexts;
  sLONG fErrorPushCounter = 0;
  uint64_t fWords[kMaxPerTaskWords] = {};      // saved per-task words while the task is switched out

  // Fibers: the stack (guard page included) and the saved context while switched out.
  void* fContext = nullptr;    // the suspended context (Boost.Context fcontext)
  char* fStackMapping = nullptr;
  size_t fStackMappingSize = 0;
  char* fStackLow = nullptr;   // lowest usable byte of the stack (fibers and threads)
  char* fStackHigh = nullptr;  // one past the highest
  void* fAsanFakeStack = nullptr;
  void* fTsanFiber = nullptr;  // ThreadSanitizer's fiber of the task (a thread's own for a thread task)

  // Waiting under the default scheduler: the flag and value of WaitFlag, and its deadline.
  int* fWaitFlag = nullptr;
  int fWaitValue = 0;
  sLONG8 fWaitDeadline = -1;  // steady-clock nanoseconds, -1 for none

  // CPU accounting of fibers (nanoseconds while holding the thread, as charged by the scheduler that
  // gave the turns), and the last usage sample.
  std::atomic<sLONG8> fFiberNanos{0};  // written by the task's thread only
  double fLastUsageCPU = 0;
  sLONG8 fLastUsageWall = 0;
};

}  // namespace kelp
