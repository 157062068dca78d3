// Tasks: threads and fibers (Boost.Context), the switches between fibers, the round-robin scheduler,
// waits and wake-ups, message queues, keyed data, the error stack and the per-task words.
#include "platform/basalt/vtask.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/context/detail/fcontext.hpp>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstddef>
#include <type_traits>
#include <thread>

#include "platform/basalt/verror.h"
#include "platform/basalt/vmessage.h"
#include "platform/basalt/vtask_internal.h"
#include "platform/basalt/vtask_mgr.h"
#include "platform/basalt/vtask_switch.h"

#if defined(__SANITIZE_ADDRESS__)
#define Q7_TASK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define Q7_TASK_ASAN 1
#endif
#endif

#ifdef Q7_TASK_ASAN
extern "C" {
void __sanitizer_start_switch_fiber(void** fake_stack_save, const void* bottom, size_t size);
void __sanitizer_finish_switch_fiber(void* fake_stack_save, const void** bottom_old, size_t* size_old);
void __asan_unpoison_memory_region(const volatile void* addr, size_t size);
}
#endif

// ThreadSanitizer follows each fiber as a thread of its own; a switch orders what the fiber did
// before it with what the next one does after it, as one thread does.
#if defined(__SANITIZE_THREAD__)
#define Q7_TASK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define Q7_TASK_TSAN 1
#endif
#endif

#ifdef Q7_TASK_TSAN
extern "C" {
void* __tsan_get_current_fiber(void);
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#endif

namespace bctx = boost::context::detail;

// The layer's own declaration of the jump (vtask_switch.h) must match the library's.
static_assert(sizeof(kelp::fiber_jump::Transfer) == sizeof(bctx::transfer_t) &&
              offsetof(kelp::fiber_jump::Transfer, fContext) == offsetof(bctx::transfer_t, fctx) &&
              offsetof(kelp::fiber_jump::Transfer, fData) == offsetof(bctx::transfer_t, data));
static_assert(std::is_same_v<bctx::fcontext_t, void*>);

namespace kelp {

class VRoundRobinScheduler;

// One per OS thread that runs tasks: the thread's own task, the fibers started on it, the task that
// holds the thread now, and how the thread sleeps when every one of them waits.
struct VTaskHost {
  VTask* fThreadTask = nullptr;   // retained
  bool fAdopted = false;          // the thread was not started by the layer
  VTask* fCurrent = nullptr;      // the task running on this thread
  std::vector<VTask*> fRing;      // the thread task, then the started fibers not yet dead (retained)
  IFiberScheduler* fScheduler = nullptr;  // installed by the program (retained), or null
  VRoundRobinScheduler* fRoundRobin = nullptr;  // owned, made on first need
  int fEventFD = -1;
  std::atomic<bool> fSleeping{false};      // the thread is in Sleep (wake-ups must write fEventFD)
  std::atomic<bool> fExternalPoll{false};  // an event loop polls fEventFD itself
  pid_t fTID = 0;
  // The thread's CPU-time clock (pthread_getcpuclockid), read by other threads; -1 marks none (a
  // thread clock's ID is negative but never -1).
  std::atomic<clockid_t> fCPUClock{-1};
  sLONG8 fSliceStart = 0;  // steady-clock nanoseconds when the round-robin scheduler last gave a turn
  // Addresses of the registered per-task words in this thread, and how many are known.
  void* fWordAddress[8] = {};
  size_t fWordSize[8] = {};
  sLONG fWordCount = 0;

  VTaskHost();
  // Ends what the host holds for its thread, which is ending; the host may serve another thread.
  void Retire();
  IFiberScheduler* Scheduler();
  // Wakes the thread when it sleeps (or when someone polls its descriptor).
  void Notify() {
    if (fSleeping.load(std::memory_order_seq_cst) || fExternalPoll.load(std::memory_order_relaxed)) {
      uint64_t one = 1;
      ssize_t written = write(fEventFD, &one, sizeof one);
      (void)written;  // a full counter already wakes the reader
    }
  }
  // Sleeps the thread until a wake-up or the deadline; ready() is checked once the thread counts as
  // sleeping, so that a wake-up given just before is not lost.
  template <class Ready>
  void Sleep(sLONG8 deadline, Ready&& ready);
};

namespace {

// ---------------------------------------------------------------------------------------------
// Program-wide state

std::atomic<VTaskID> sNextTaskID{1};
std::atomic<VTaskDataKey> sNextDataKey{0};
std::atomic<VTask*> sMainTask{nullptr};

std::mutex& RegistryMutex() {
  static std::mutex* mutex = new std::mutex;  // lives as long as any task
  return *mutex;
}
std::vector<VTask*>& Registry() {  // tasks that run, in order of creation (retained)
  static std::vector<VTask*>* tasks = new std::vector<VTask*>;
  return *tasks;
}
std::atomic<sLONG> sRegistryStamp{1};  // raised whenever a task joins or leaves the registry

std::mutex& DataKeyMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}
std::vector<void (*)(void*)>& DataKeyDestructors() {  // by key; null for keys without one
  static std::vector<void (*)(void*)>* destructors = new std::vector<void (*)(void*)>;
  return *destructors;
}

void Register(VTask* task) {
  task->Retain();
  std::lock_guard lock(RegistryMutex());
  auto& tasks = Registry();
  auto at = std::upper_bound(tasks.begin(), tasks.end(), task,
                             [](VTask* a, VTask* b) { return a->GetID() < b->GetID(); });
  tasks.insert(at, task);
  sRegistryStamp.fetch_add(1, std::memory_order_release);
}

void Unregister(VTask* task) {
  {
    std::lock_guard lock(RegistryMutex());
    auto& tasks = Registry();
    auto at = std::find(tasks.begin(), tasks.end(), task);
    if (at == tasks.end()) return;
    tasks.erase(at);
    sRegistryStamp.fetch_add(1, std::memory_order_release);
  }
  task->Release();
}

// Per-task words registered by the layers above: constant-initialized, so that registrations made
// during static initialization find them ready.
struct PerTaskWord {
  void* (*fAddress)() = nullptr;
  size_t fSize = 0;
};
PerTaskWord sWords[8];
std::atomic<sLONG> sWordCount{0};
std::mutex sWordMutex;

// ---------------------------------------------------------------------------------------------
// The calling thread

thread_local VTask* tCurrent = nullptr;
thread_local VTaskHost* tHost = nullptr;

// Hosts of ended threads, kept for the next threads: a host is never freed (see VTask::fHost).
std::mutex sHostPoolMutex;
std::vector<VTaskHost*>& HostPool() {
  static std::vector<VTaskHost*>* pool = new std::vector<VTaskHost*>;  // outlives every thread
  return *pool;
}

VTaskHost* NewHost() {
  VTaskHost* host = nullptr;
  {
    std::lock_guard lock(sHostPoolMutex);
    if (!HostPool().empty()) {
      host = HostPool().back();
      HostPool().pop_back();
    }
  }
  if (!host) host = new VTaskHost;
  host->fTID = gettid();
  clockid_t clock = -1;
  host->fCPUClock.store(pthread_getcpuclockid(pthread_self(), &clock) == 0 ? clock : clockid_t(-1),
                        std::memory_order_release);
  host->fSliceStart = VTaskInternals::Now();
  host->fWordCount = 0;  // the words' addresses are the new thread's
  return host;
}

// Retires the thread's host when the thread ends. An adopted thread's task ends with it.
struct HostHolder {
  VTaskHost* fHost = nullptr;
  ~HostHolder() {
    if (!fHost) return;
    VTaskHost* host = fHost;
    fHost = nullptr;
    host->Retire();
    tHost = nullptr;
    tCurrent = nullptr;
    std::lock_guard lock(sHostPoolMutex);
    HostPool().push_back(host);
  }
};
thread_local HostHolder tHostHolder;

// Records the bounds of the calling thread's stack in task.
void RecordThreadStack(VTask* task, char** low, char** high) {
  (void)task;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* address = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &address, &size) == 0) {
    *low = static_cast<char*>(address);
    *high = static_cast<char*>(address) + size;
  }
  pthread_attr_destroy(&attr);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The round-robin scheduler: each fiber of the thread (the thread's own task included) in turn, in
// the order they started; a fiber that waits on a flag is skipped until the flag changes or its
// deadline passes. When every one waits, the thread sleeps until a wake-up or the nearest deadline.

class VRoundRobinScheduler : public IFiberScheduler {
 public:
  explicit VRoundRobinScheduler(VTaskHost* host) : fHost(host) {}

  // A turn lasts one tick (1/60 second) of holding the thread, as the program's own scheduler gives:
  // one clock reading per call, which also measures the turn.
  void Yield() override {
    sLONG8 now = VTaskInternals::Now();
    if (now - fHost->fSliceStart < kTurnNanos) return;
    if (VTask* next = NextReady(tCurrent, now)) SwitchCharging(next, now);
  }

  // One clock reading per turn given: it checks the deadlines of the waiting fibers and measures the
  // turn that ends.
  void YieldNow() override {
    sLONG8 now = VTaskInternals::Now();
    if (VTask* next = NextReady(tCurrent, now)) SwitchCharging(next, now);
  }

  void WaitFlag(int* flag, int value) override { WaitFlagWithTimeout(flag, value, kWaitForever); }

  void WaitFlagWithTimeout(int* flag, int value, sLONG ms) override {
    VTask* self = tCurrent;
    sLONG8 deadline = VTaskInternals::DeadlineAfter(ms);
    self->fWaitFlag = flag;
    self->fWaitValue = value;
    self->fWaitDeadline = deadline;
    for (;;) {
      if (std::atomic_ref<int>(*flag).load(std::memory_order_seq_cst) != value) break;
      sLONG8 now = VTaskInternals::Now();
      if (deadline >= 0 && now >= deadline) break;
      if (VTask* next = NextReady(self, now)) {
        SwitchCharging(next, now);
        continue;
      }
      fHost->Sleep(NearestDeadline(), [&] { return IsReady(self, VTaskInternals::Now()) || AnyReady(); });
    }
    self->fWaitFlag = nullptr;
    self->fWaitDeadline = -1;
  }

 private:
  static constexpr sLONG8 kTurnNanos = 1000000000 / 60;

  // Charges the caller the time since its turn began and hands the thread to next, whose turn begins.
  void SwitchCharging(VTask* next, sLONG8 now) {
    VTask* self = tCurrent;
    if (self->IsFiber()) VTaskMgr::ChargeFiberTime(self, now - fHost->fSliceStart);
    fHost->fSliceStart = now;
    VFiberSwitch::To(next);
  }

  static bool IsReady(VTask* task, sLONG8 now) {
    if (task->IsDead()) return false;
    if (!task->fWaitFlag) return true;
    if (std::atomic_ref<int>(*task->fWaitFlag).load(std::memory_order_seq_cst) != task->fWaitValue) return true;
    return task->fWaitDeadline >= 0 && now >= task->fWaitDeadline;
  }

  // The first ready task after self in the ring, self excluded; null when none.
  VTask* NextReady(VTask* self, sLONG8 now) {
    auto& ring = fHost->fRing;
    size_t count = ring.size();
    if (count < 2) return nullptr;
    size_t at = size_t(std::find(ring.begin(), ring.end(), self) - ring.begin());
    for (size_t step = 1; step <= count; ++step) {
      VTask* candidate = ring[(at + step) % count];
      if (candidate != self && IsReady(candidate, now)) return candidate;
    }
    return nullptr;
  }

  bool AnyReady() {
    sLONG8 now = VTaskInternals::Now();
    for (VTask* task : fHost->fRing)
      if (task != tCurrent && IsReady(task, now)) return true;
    return false;
  }

  sLONG8 NearestDeadline() {
    sLONG8 nearest = -1;
    for (VTask* task : fHost->fRing)
      if (!task->IsDead() && task->fWaitFlag && task->fWaitDeadline >= 0)
        nearest = nearest < 0 ? task->fWaitDeadline : std::min(nearest, task->fWaitDeadline);
    return nearest;
  }

  VTaskHost* fHost;
};

VTaskHost::VTaskHost() : fEventFD(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), fTID(gettid()), fSliceStart(VTaskInternals::Now()) {}

void VTaskHost::Retire() {
  if (fAdopted && fThreadTask) {
    VTaskInternals::Enqueue(fThreadTask, nullptr, false);  // closes the queue
    fThreadTask->fState.store(eTaskStateDead, std::memory_order_release);
    Unregister(fThreadTask);
  }
  for (VTask* task : fRing) task->Release();
  fRing.clear();
  if (fAdopted && fThreadTask) fThreadTask->Release();  // the reference made with the task
  fThreadTask = nullptr;
  fCurrent = nullptr;
  fAdopted = false;
  if (fScheduler) fScheduler->Release();
  fScheduler = nullptr;
  fExternalPoll.store(false);
  uint64_t count;
  while (read(fEventFD, &count, sizeof count) > 0) {
  }
}

IFiberScheduler* VTaskHost::Scheduler() {
  if (fScheduler) return fScheduler;
  if (!fRoundRobin) fRoundRobin = new VRoundRobinScheduler(this);
  return fRoundRobin;
}

template <class Ready>
void VTaskHost::Sleep(sLONG8 deadline, Ready&& ready) {
  fSleeping.store(true, std::memory_order_seq_cst);
  if (!ready()) {
    int timeout = -1;
    if (deadline >= 0) {
      sLONG8 left = deadline - VTaskInternals::Now();
      timeout = left <= 0 ? 0 : int(std::min<sLONG8>((left + 999999) / 1000000, INT_MAX));
    }
    pollfd fd{fEventFD, POLLIN, 0};
    poll(&fd, 1, timeout);
  }
  fSleeping.store(false, std::memory_order_seq_cst);
  uint64_t count;
  while (read(fEventFD, &count, sizeof count) > 0) {
  }
}

// ---------------------------------------------------------------------------------------------
// Hosts and switches

namespace {

// The calling thread's host; a thread the layer did not start gets one, with a task of its own.
VTaskHost* CurrentHost() {
  if (tHost) return tHost;
  VTaskHost* host = NewHost();
  host->fAdopted = true;
  tHostHolder.fHost = host;
  tHost = host;
  VTask* task = VTaskInternals::Adopt(host);
  host->fThreadTask = task;
  host->fCurrent = task;
  host->fRing.push_back(task);
  task->Retain();
  tCurrent = task;
  return host;
}

// Copies a per-task word of size bytes (1, 2, 4 or 8).
__attribute__((always_inline)) inline void CopyWord(void* to, const void* from, size_t size) {
  switch (size) {
    case 1: *static_cast<uint8_t*>(to) = *static_cast<const uint8_t*>(from); break;
    case 2: *static_cast<uint16_t*>(to) = *static_cast<const uint16_t*>(from); break;
    case 4: *static_cast<uint32_t*>(to) = *static_cast<const uint32_t*>(from); break;
    case 8: std::memcpy(to, from, 8); break;  // a fixed size: a move, not a call
    default: std::memcpy(to, from, size); break;
  }
}

// Learns the addresses of words registered since the thread last switched.
__attribute__((noinline)) void RefreshWords(VTaskHost* host, sLONG count) {
  for (sLONG i = host->fWordCount; i < count; ++i) {
    host->fWordAddress[i] = sWords[i].fAddress();
    host->fWordSize[i] = sWords[i].fSize;
  }
  host->fWordCount = count;
}

// Saves the outgoing task's per-task words and loads the incoming one's.
__attribute__((always_inline)) inline void SwapWords(VTaskHost* host, uint64_t* fromWords, const uint64_t* toWords) {
  sLONG count = sWordCount.load(std::memory_order_acquire);
  if (host->fWordCount != count) RefreshWords(host, count);
  for (sLONG i = 0; i < count; ++i) {
    CopyWord(&fromWords[i], host->fWordAddress[i], host->fWordSize[i]);
    CopyWord(host->fWordAddress[i], &toWords[i], host->fWordSize[i]);
  }
}

// SwapWords kept out of the switch's own frame: with no words registered (a thread of the layer's own
// tests, a program that registers none) the switch saves no registers for it.
__attribute__((noinline)) void SwapWordsOutOfLine(VTaskHost* host, uint64_t* fromWords, const uint64_t* toWords) {
  SwapWords(host, fromWords, toWords);
}

}  // namespace

VTask* VTaskInternals::Adopt(VTaskHost* host) {
  VTaskID id = sNextTaskID.fetch_add(1);
  VTask* task = new VTask(id, eTaskStyleAdoptedThread);
  task->fHost.store(host, std::memory_order_release);
  task->fSystemID.store(host->fTID, std::memory_order_relaxed);
  RecordThreadStack(task, &task->fStackLow, &task->fStackHigh);
#ifdef Q7_TASK_TSAN
  task->fTsanFiber = __tsan_get_current_fiber();
#endif
  task->fState.store(eTaskStateRunning, std::memory_order_release);
  if (id == VTask::kMainTaskID) sMainTask.store(task, std::memory_order_release);
  Register(task);
  // the host's reference (released when the thread ends) is the creation reference
  return task;
}

__attribute__((always_inline)) inline void VTaskInternals::PrepareSwitch(VTaskHost* host, VTask* from, VTask* to,
                                                                        bool fromEnds) {
  if (sWordCount.load(std::memory_order_acquire) != 0) SwapWordsOutOfLine(host, from->fWords, to->fWords);
  host->fCurrent = to;
  tCurrent = to;
#ifdef Q7_TASK_ASAN
  __sanitizer_start_switch_fiber(fromEnds ? nullptr : &from->fAsanFakeStack, to->fStackLow,
                                 size_t(to->fStackHigh - to->fStackLow));
#else
  (void)fromEnds;
#endif
#ifdef Q7_TASK_TSAN
  // Last before the jump: what follows runs as the other fiber.
  __tsan_switch_to_fiber(to->fTsanFiber, 0);
#endif
}

__attribute__((always_inline)) inline void VTaskInternals::SwitchTo(VTaskHost* host, VTask* from, VTask* to,
                                                                   bool fromEnds) {
  PrepareSwitch(host, from, to, fromEnds);
  bctx::transfer_t back = bctx::jump_fcontext(to->fContext, from);
  AfterResume(back.fctx, static_cast<VTask*>(back.data));
}

__attribute__((always_inline)) inline void VTaskInternals::AfterResume(void* fromContext, VTask* from) {
#ifdef Q7_TASK_ASAN
  __sanitizer_finish_switch_fiber(tCurrent->fAsanFakeStack, nullptr, nullptr);
#endif
  from->fContext = fromContext;
  if (!from->IsFiber() || !from->IsDead()) return;
  ReapFiber(from);
}

void VTaskInternals::ReapFiber(VTask* from) {
  // The fiber ended: nobody switches to it again, and we are off its stack.
  ReleaseFiberStack(from);
  VTaskHost* host = tHost;
  auto at = std::find(host->fRing.begin(), host->fRing.end(), from);
  if (at != host->fRing.end()) {
    host->fRing.erase(at);
    from->Release();
  }
}

void VTaskInternals::ReleaseFiberStack(VTask* task) {
  if (!task->fStackMapping) return;
#ifdef Q7_TASK_TSAN
  // Never the running fiber: the stack goes once the switch away from the fiber is complete, or
  // with a task that never ran.
  if (task->fTsanFiber) __tsan_destroy_fiber(task->fTsanFiber);
  task->fTsanFiber = nullptr;
#endif
#ifdef Q7_TASK_ASAN
  // Frames the fiber never unwound leave their red zones marked; memory mapped here later must not
  // inherit them.
  __asan_unpoison_memory_region(task->fStackLow, size_t(task->fStackHigh - task->fStackLow));
#endif
  munmap(task->fStackMapping, task->fStackMappingSize);
  task->fStackMapping = nullptr;
  task->fStackMappingSize = 0;
  task->fContext = nullptr;
}

void VTaskInternals::FiberMain(bctx::transfer_t start) {
  AfterResume(start.fctx, static_cast<VTask*>(start.data));
  VTask* self = tCurrent;
  sLONG code = -1;
  try {
    code = self->fEntry(self);
  } catch (...) {
    // Nothing may unwind past the fiber's first frame.
  }
  self->fExitCode = code;
  EndFiber(self, nullptr);
}

void VTaskInternals::EndFiber(VTask* self, VTask* next) {
  VTaskHost* host = tHost;
  bool resumable = next && next != self && next->fHost.load(std::memory_order_relaxed) == host && !next->IsDead() &&
                   next->fContext;
  if (!resumable) next = host->fThreadTask;
  MarkDead(self);
  SwitchTo(host, self, next, true);
  std::abort();  // a dead fiber is never switched to
}

void VTaskInternals::MarkDead(VTask* task) {
  Enqueue(task, nullptr, false);  // closes the queue and abandons what it held, before it counts as dead
  task->fState.store(eTaskStateDead, std::memory_order_release);
  Unregister(task);
}

void VTaskInternals::ThreadMain(VTask* task) {
  VTaskHost* host = NewHost();
  tHostHolder.fHost = host;
  tHost = host;
  host->fThreadTask = task;  // the thread's reference
  host->fCurrent = task;
  host->fRing.push_back(task);
  task->Retain();
  tCurrent = task;
  task->fHost.store(host, std::memory_order_release);
  task->fSystemID.store(host->fTID, std::memory_order_relaxed);
  RecordThreadStack(task, &task->fStackLow, &task->fStackHigh);
#ifdef Q7_TASK_TSAN
  task->fTsanFiber = __tsan_get_current_fiber();
#endif
  sLONG code = -1;
  try {
    code = task->fEntry(task);
  } catch (...) {
  }
  task->fExitCode = code;
  MarkDead(task);
  host->fThreadTask = nullptr;
  task->Release();
}

// ---------------------------------------------------------------------------------------------
// Waits and wake-ups

sLONG8 VTaskInternals::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

sLONG8 VTaskInternals::DeadlineAfter(sLONG ms) { return ms < 0 ? -1 : Now() + sLONG8(ms) * 1000000; }

void VTaskInternals::Wake(VTask* task) {
  std::atomic_ref<int>(task->fWakeFlag).store(1, std::memory_order_seq_cst);
  if (VTaskHost* host = task->fHost.load(std::memory_order_acquire)) host->Notify();
}

void VTaskInternals::Block(VTask* self, sLONG8 deadline) {
  VTaskHost* host = self->fHost.load(std::memory_order_relaxed);
  if (self->IsFiber() || host->fRing.size() > 1 || host->fScheduler) {
    sLONG ms = kWaitForever;
    if (deadline >= 0) {
      sLONG8 left = deadline - Now();
      ms = left <= 0 ? 0 : sLONG(std::min<sLONG8>((left + 999999) / 1000000, INT_MAX));
    }
    host->Scheduler()->WaitFlagWithTimeout(&self->fWakeFlag, 0, ms);
    return;
  }
  std::atomic_ref<int> wake(self->fWakeFlag);
  host->Sleep(deadline, [&] { return wake.load(std::memory_order_seq_cst) != 0; });
}

bool VTaskInternals::Enqueue(VTask* task, VMessage* message, bool coalesce) {
  std::vector<VMessage*> abandoned;
  {
    std::lock_guard lock(task->fQueueMutex);
    if (!message) {  // closing: the task has ended
      task->fQueueClosed = true;
      abandoned.assign(task->fQueue.begin(), task->fQueue.end());
      task->fQueue.clear();
    } else {
      if (task->fQueueClosed) return false;
      uLONG signature = coalesce ? message->GetCoalescingSignature() : 0;
      if (signature != 0) {
        for (VMessage* waiting : task->fQueue) {
          if (waiting->GetCoalescingSignature() != signature) continue;
          if (waiting->fState.load(std::memory_order_acquire) != VMessage::kWaiting) continue;
          waiting->DoCoalesce(message);
          message->_Finish(VMessage::kDone);
          return true;
        }
      }
      message->Retain();
      task->fQueue.push_back(message);
    }
  }
  for (VMessage* dropped : abandoned) {
    int waiting = VMessage::kWaiting;
    if (dropped->fState.compare_exchange_strong(waiting, VMessage::kAbandoned)) dropped->_Finish(VMessage::kAbandoned);
    dropped->Release();
  }
  if (message) {
    task->fMessageStamp.fetch_add(1, std::memory_order_acq_rel);
    Wake(task);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// VTask

VTask::VTask(VTask* owner, size_t stackSize, ETaskStyle style, TaskEntry entry)
    : fID(sNextTaskID.fetch_add(1)), fStyle(style), fOwner(owner), fEntry(entry), fStackSize(stackSize) {
  fErrorContexts.push_back(std::make_unique<VErrorContext>());
}

VTask::VTask(VTaskID id, ETaskStyle style) : fID(id), fStyle(style) {
  fErrorContexts.push_back(std::make_unique<VErrorContext>());
}

VTask::~VTask() {
  VTaskInternals::ReleaseFiberStack(this);
  if (!fData.empty()) {
    std::vector<void (*)(void*)> destructors;
    {
      std::lock_guard lock(DataKeyMutex());
      destructors = DataKeyDestructors();
    }
    for (size_t key = 0; key < fData.size() && key < destructors.size(); ++key)
      if (fData[key] && destructors[key]) destructors[key](fData[key]);
  }
  for (VMessage* message : fQueue) message->Release();
}

VTask* VTask::GetCurrent() {
  if (VTask* task = tCurrent) return task;
  CurrentHost();
  return tCurrent;
}

VTask* VTask::GetMain() {
  if (VTask* main = sMainTask.load(std::memory_order_acquire)) return main;
  return nullptr;
}

void VTask::Yield() { VTaskMgr::Yield(); }

bool VTask::Run() {
  ETaskState created = eTaskStateCreated;
  if (!fEntry || !fState.compare_exchange_strong(created, eTaskStateRunning)) {
    _ThrowError(VE_TASK_NOT_RUNNABLE);
    return false;
  }
  if (fStyle == eTaskStyleFiber) {
    VTaskHost* host = CurrentHost();
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t usable = std::max<size_t>((fStackSize + page - 1) / page * page, 4 * page);
    size_t mappingSize = usable + page;
    void* mapping = mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                         -1, 0);
    if (mapping == MAP_FAILED) {
      fState.store(eTaskStateCreated, std::memory_order_release);
      _ThrowError(VE_TASK_CANNOT_START);
      return false;
    }
    // The lowest page stays inaccessible: running off the stack faults instead of corrupting memory.
    mprotect(mapping, page, PROT_NONE);
    fStackMapping = static_cast<char*>(mapping);
    fStackMappingSize = mappingSize;
    fStackLow = fStackMapping + page;
    fStackHigh = fStackMapping + mappingSize;
    fContext = bctx::make_fcontext(fStackHigh, usable, &VTaskInternals::FiberMain);
#ifdef Q7_TASK_TSAN
    fTsanFiber = __tsan_create_fiber(0);
#endif
    fHost.store(host, std::memory_order_release);
    fSystemID.store(host->fTID, std::memory_order_relaxed);
    Retain();
    host->fRing.push_back(this);
    Register(this);
    return true;
  }
  Register(this);
  Retain();  // the thread's
  try {
    std::thread(&VTaskInternals::ThreadMain, this).detach();
  } catch (...) {
    Release();
    Unregister(this);
    fState.store(eTaskStateCreated, std::memory_order_release);
    _ThrowError(VE_TASK_CANNOT_START);
    return false;
  }
  return true;
}

void VTask::Kill() {
  fDying.store(true, std::memory_order_release);
  VTaskInternals::Wake(this);
}

void VTask::Exit(VTask* next) {
  VTask* self = GetCurrent();
  if (!self->IsFiber()) std::abort();  // a thread ends by returning from its entry
  VTaskInternals::EndFiber(self, next);
}

void VTask::Sleep(sLONG ms) {
  if (ms <= 0) return;
  VTask* self = GetCurrent();
  VTaskInternals::WaitFor(self, [] { return false; }, VTaskInternals::DeadlineAfter(ms));
}

VString VTask::GetName() const {
  std::lock_guard lock(fNameMutex);
  return fName;
}

void VTask::SetName(const VString& name) {
  std::lock_guard lock(fNameMutex);
  fName = name;
}

bool VTask::GetCPUTimes(double& user, double& system) const {
  user = system = 0;
  if (GetState() != eTaskStateRunning) return false;
  if (IsFiber()) {
    user = double(fFiberNanos.load(std::memory_order_relaxed)) / 1e9;
    return true;
  }
  // The CPU clock of the task's thread: nanoseconds, user and system time together, given as user
  // time. The clock names the thread by its system ID, so a thread that has ended answers an error
  // instead of another's time.
  VTaskHost* host = fHost.load(std::memory_order_acquire);
  clockid_t clock = host ? host->fCPUClock.load(std::memory_order_acquire) : clockid_t(-1);
  if (clock == clockid_t(-1)) return false;
  timespec spent{};
  if (clock_gettime(clock, &spent) != 0) return false;
  user = double(spent.tv_sec) + double(spent.tv_nsec) / 1e9;
  return true;
}

double VTask::GetCPUUsage() {
  double user, system;
  if (!GetCPUTimes(user, system)) return 0;
  double cpu = user + system;
  sLONG8 now = VTaskInternals::Now();
  double usage = 0;
  if (fLastUsageWall != 0 && now > fLastUsageWall)
    usage = std::clamp((cpu - fLastUsageCPU) / (double(now - fLastUsageWall) / 1e9), 0.0, 1.0);
  fLastUsageCPU = cpu;
  fLastUsageWall = now;
  return usage;
}

// ----- Messages

bool VTask::ExecuteMessages(bool all) {
  if (this != tCurrent) return false;
  bool ran = false;
  for (;;) {
    VMessage* message;
    {
      std::lock_guard lock(fQueueMutex);
      if (fQueue.empty()) break;
      message = fQueue.front();
      fQueue.pop_front();
    }
    bool runs = message->fState.load(std::memory_order_acquire) == VMessage::kWaiting;
    message->Execute();
    message->Release();
    ran = ran || runs;
    if (ran && !all) break;
  }
  return ran;
}

bool VTask::ExecuteMessagesWithTimeout(sLONG ms, bool all) {
  if (this != tCurrent) return false;
  bool event = false;
  VTaskInternals::WaitFor(
      this,
      [&] {
        if (fEventSignaled.exchange(false)) event = true;
        std::lock_guard lock(fQueueMutex);
        return event || !fQueue.empty();
      },
      VTaskInternals::DeadlineAfter(ms));
  return ExecuteMessages(all) || event;
}

void VTask::WaitAndExecuteMessages(sLONG ms, bool* timedOut) {
  if (timedOut) *timedOut = false;
  if (this != tCurrent) return;
  EWaitResult result = VTaskInternals::WaitFor(
      this,
      [&] {
        ExecuteMessages(true);
        return fEventSignaled.exchange(false);
      },
      VTaskInternals::DeadlineAfter(ms));
  if (timedOut) *timedOut = result == EWaitResult::kTimedOut;
}

bool VTask::HasPendingMessages() const {
  std::lock_guard lock(fQueueMutex);
  return !fQueue.empty();
}

void VTask::SetMessageQueueEvent() {
  fEventSignaled.store(true, std::memory_order_release);
  fMessageStamp.fetch_add(1, std::memory_order_acq_rel);
  VTaskInternals::Wake(this);
}

int VTask::GetMessageQueueEventFD() {
  VTaskHost* host = fHost.load(std::memory_order_acquire);
  if (!host) return -1;
  host->fExternalPoll.store(true, std::memory_order_relaxed);
  return host->fEventFD;
}

// ----- Keyed data

VTaskDataKey VTask::CreateDataKey(void (*destructor)(void*)) {
  std::lock_guard lock(DataKeyMutex());
  VTaskDataKey key = sNextDataKey.fetch_add(1);
  DataKeyDestructors().resize(size_t(key) + 1, nullptr);
  DataKeyDestructors()[size_t(key)] = destructor;
  return key;
}

void* VTask::GetData(VTaskDataKey key) const {
  return (key >= 0 && size_t(key) < fData.size()) ? fData[size_t(key)] : nullptr;
}

void VTask::SetData(VTaskDataKey key, void* data) {
  if (key < 0) return;
  if (size_t(key) >= fData.size()) fData.resize(size_t(key) + 1, nullptr);
  fData[size_t(key)] = data;
}

// ----- Errors

VErrorContext& VTask::GetErrorContext() { return *fErrorContexts.back(); }

void VTask::PushError(VErrorBase* error) {
  if (error) GetErrorContext().Push(error);
}

namespace {

// Emptied error contexts kept for the next push on the thread: a context pushed and popped around
// every record load would otherwise cost an allocation and a free each time. They hold nothing, so
// any task running on the thread may take one.
// tSparesGone tells code run by the thread's exit after the list is destroyed to leave it alone.
thread_local bool tSparesGone = false;
struct SpareErrorContexts : std::vector<std::unique_ptr<VErrorContext>> {
  ~SpareErrorContexts() { tSparesGone = true; }
};
thread_local SpareErrorContexts tSpareErrorContexts;

}  // namespace

size_t VTask::PushErrorContext() {
  if (tSparesGone || tSpareErrorContexts.empty()) {
    fErrorContexts.push_back(std::make_unique<VErrorContext>());
  } else {
    fErrorContexts.push_back(std::move(tSpareErrorContexts.back()));
    tSpareErrorContexts.pop_back();
  }
  return fErrorContexts.size() - 1;
}

void VTask::PopErrorContext(size_t depth, bool keepErrors) {
  // The base context (depth 0) is never popped; contexts above depth are folded in with it.
  if (depth == 0 || depth >= fErrorContexts.size()) return;
  while (fErrorContexts.size() > depth) {
    std::unique_ptr<VErrorContext> top = std::move(fErrorContexts.back());
    fErrorContexts.pop_back();
    if (keepErrors) fErrorContexts.back()->Append(*top);
    // Only a few are kept, and none that grew large; the errors are released now, as before.
    constexpr size_t kSpares = 8, kKeptRoom = 16;
    if (!tSparesGone && tSpareErrorContexts.size() < kSpares && top->GetErrors().capacity() <= kKeptRoom) {
      top->Clear();
      tSpareErrorContexts.push_back(std::move(top));
    }
  }
}

// ----- Per-task words

sLONG VTask::RegisterPerTaskWord(void* (*address)(), size_t size) {
  if (!address || size == 0 || size > sizeof(uint64_t)) return -1;
  std::lock_guard lock(sWordMutex);
  sLONG slot = sWordCount.load(std::memory_order_relaxed);
  if (slot >= sLONG(kMaxPerTaskWords)) return -1;
  sWords[slot] = PerTaskWord{address, size};
  sWordCount.store(slot + 1, std::memory_order_release);
  return slot;
}

// ---------------------------------------------------------------------------------------------
// VTaskMgr

VTaskMgr* VTaskMgr::Get() {
  static VTaskMgr manager;
  return &manager;
}

void VTaskMgr::Yield() {
  VTaskHost* host = tHost;
  if (host && host->fRing.size() > 1) host->Scheduler()->Yield();
}

void VTaskMgr::YieldNow() {
  VTaskHost* host = tHost;
  if (host && host->fRing.size() > 1) host->Scheduler()->YieldNow();
}

VTask* VTaskMgr::BeginSwitch(VTask* fiber) {
  VTaskHost* host = tHost ? tHost : CurrentHost();
  VTask* self = tCurrent;
  if (!fiber || fiber == self || fiber->fHost.load(std::memory_order_relaxed) != host || fiber->IsDead() ||
      !fiber->fContext)
    return nullptr;
  VTaskInternals::PrepareSwitch(host, self, fiber, false);
  return self;
}

void VTaskMgr::ReapFiber(VTask* fiber) { VTaskInternals::ReapFiber(fiber); }

bool VTaskMgr::YieldToFiber(VTask* fiber) {
  VTask* self = BeginSwitch(fiber);
  if (!self) return false;
  bctx::transfer_t back = bctx::jump_fcontext(fiber->fContext, self);
  VTaskInternals::AfterResume(back.fctx, static_cast<VTask*>(back.data));
  return true;
}

void VTaskMgr::ChargeFiberTime(VTask* fiber, sLONG8 nanos) {
  if (!fiber || !fiber->IsFiber() || nanos <= 0) return;
  fiber->fFiberNanos.store(fiber->fFiberNanos.load(std::memory_order_relaxed) + nanos, std::memory_order_relaxed);
}

IFiberScheduler* VTaskMgr::GetFiberScheduler() { return CurrentHost()->Scheduler(); }

void VTaskMgr::SetFiberScheduler(IFiberScheduler* scheduler) {
  VTaskHost* host = CurrentHost();
  if (scheduler) scheduler->Retain();
  if (host->fScheduler) host->fScheduler->Release();
  host->fScheduler = scheduler;
}

void VTaskMgr::FiberStoppedBeingScheduled(VTask* fiber) {
  // A dead fiber's stack goes when the switch away from it completes; a live one that is no longer
  // scheduled keeps its stack (its frames still hold objects) until the task is destroyed.
  (void)fiber;
}

void VTaskMgr::SetSystemEventPolling(bool on) { GetFiberScheduler()->SetSystemEventPolling(on); }

size_t VTaskMgr::GetCurrentFreeStackSize() {
  VTask* task = VTask::GetCurrent();
  char* here = static_cast<char*>(__builtin_frame_address(0));
  if (!task->fStackLow || here <= task->fStackLow || here > task->fStackHigh) return 0;
  return size_t(here - task->fStackLow);
}

size_t VTaskMgr::GetFreeStackSize(const VTask* task) {
  char* here = static_cast<char*>(__builtin_frame_address(0));
  if (!task->fStackLow || here <= task->fStackLow || here > task->fStackHigh) return 0;
  return size_t(here - task->fStackLow);
}

sLONG VTaskMgr::GetTaskCount(bool alive) {
  std::lock_guard lock(RegistryMutex());
  if (!alive) return sLONG(Registry().size());
  return sLONG(std::count_if(Registry().begin(), Registry().end(),
                             [](VTask* task) { return !task->IsDead() && !task->IsDying(); }));
}

sLONG VTaskMgr::GetStamp() { return sRegistryStamp.load(std::memory_order_acquire); }

void VTaskMgr::GetTasks(std::vector<VRefPtr<VTask>>& tasks) {
  tasks.clear();
  std::lock_guard lock(RegistryMutex());
  for (VTask* task : Registry()) tasks.emplace_back(task);
}

}  // namespace kelp
