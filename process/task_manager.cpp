// VQ7TaskManager: process numbers, the creation of processes and the entry of their tasks, the
// dropping of ended processes, sleep and wake-up requests, and the workers processes start with.
#include "process/task_manager.h"

#include "process/security_link.h"

#include <chrono>
#include <thread>

#include "core/text/legacy_handles.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/types.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vmessage.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "process/q7_scheduler.h"
#include "process/q7_task_launch.h"
#include "process/worker.h"
#include "structure/security_token.h"

namespace {

// The kind tag set on every process's toolbox task; the task's kind data then holds the process's
// slot number, which _TaskQ7Proc and TaskCouldNotStart use to find the process again.
constexpr kelp::OsType kProcessTaskKind = kelp::MakeOsType("q7ut");
// Milliseconds a creator waits at a time for the start of a process.
constexpr kelp::sLONG kStartWaitSlice = 500;

// Starts a cooperative process's fiber on the main thread, where cooperative processes run, while the
// program's scheduler is not installed.
class VStartFiberMessage : public kelp::VMessage {
 public:
  explicit VStartFiberMessage(VQ7TaskConcrete* process) : fProcess(process) {}

 protected:
  // Runs on the main task once the posted message is executed; a fiber that does not run is
  // reported through TaskCouldNotStart, which signals the waiting creator.
  void DoExecute() override {
    // A failed start reaches the creator through the start state, not as an error of the main task.
    kelp::StErrorContextInstaller dropped(false);
    if (!fProcess->GetTask()->Run()) VQ7TaskManager::Get()->TaskCouldNotStart(fProcess->GetTask());
  }

 private:
  // Holds the process until the message has run, so a process whose slot is emptied in the
  // meantime is still valid here.
  kelp::VRefPtr<VQ7TaskConcrete> fProcess;
};

// The resource file of a new cooperative process.
int16_t ResourceFileOf(const VTaskStartupOptions* options) {
  // Answers -1 when the options ask for no resource file; otherwise applres, whatever its value is
  // when the process is created.
  if (options->HasFlag(VTaskStartupOptions::kNoResourceFile)) return -1;
  // The open resource files of the application database join here with resource files.
  return applres;
}

}  // namespace

// Slot 0 is filled with null at once, so the first process gets number 1; the worker map starts
// with 10 buckets and rehashes as soon as it holds more entries than buckets.
VQ7TaskManager::VQ7TaskManager() : fTable(1, nullptr), fWorkers(10) {
  fWorkers.max_load_factor(1);
  // Logins reach the processes through the table.
  InstallSecurityProcessLink();
}

// Releases the registry's reference to each worker and the table's reference to each process.
VQ7TaskManager::~VQ7TaskManager() {
  for (auto& [name, worker] : fWorkers) worker->Release();
  for (VQ7TaskConcrete* process : fTable) {
    if (process) process->Release();
  }
}

VQ7TaskManager* VQ7TaskManager::Get() {
  // Lives as long as the program: processes may still be ending when static objects are destroyed.
  static VQ7TaskManager* manager = new VQ7TaskManager();
  return manager;
}

// The new process holds two references when it is returned: one for the table and one for the
// caller.
VQ7TaskConcrete* VQ7TaskManager::CreateTask(Q7TaskEntry entry, int32_t stackSize, const kelp::VString& name,
                                            taskusertype kind, VTaskStartupOptions* options, VSecurityToken* token,
                                            kelp::IRefCountable* argument, VQ7Worker* worker,
                                            uint32_t* outUniqueID) {
  // Cleared first so that every early return leaves 0 in *outUniqueID.
  if (outUniqueID) *outUniqueID = 0;
  // Without options no slot is taken and no task is made.
  if (!options) return nullptr;
  if (stackSize <= 0) stackSize = GetStackSizeFromTaskType(kind);
  bool preemptive = options->HasFlag(VTaskStartupOptions::kPreemptive);
  // Half the stack size again plus 128 KB: a stack size of 262144 gives 262144 + 131072 + 131072 =
  // 524288 bytes.
  size_t taskStack = size_t(stackSize) + size_t(stackSize) / 2 + 131072;

  VQ7TaskConcrete* process = nullptr;
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    // Purging first drops ended processes at the end of the table, so their numbers can be handed
    // out again by the search below.
    _PurgeDeadTasks();
    size_t slot = 1;
    while (slot < fTable.size() && fTable[slot]) ++slot;
    if (slot == fTable.size()) fTable.push_back(nullptr);
    auto task = kelp::VRefPtr<kelp::VTask>::Adopt(new kelp::VTask(
        nullptr, taskStack, preemptive ? kelp::eTaskStylePreemptive : kelp::eTaskStyleFiber, &_TaskQ7Proc));
    task->SetKind(kProcessTaskKind);
    // The slot number is stored on the task so that the task's entry can find its process without
    // searching the table.
    task->SetKindData(kelp::sLONG(slot));
    task->SetName(name);
    process = new VQ7TaskConcrete(int32_t(slot), task.Get(), entry, kind, token, options, argument, worker);
    // The process is in the table before its task runs, so _TaskQ7Proc finds it even on a
    // preemptive thread that starts at once.
    fTable[slot] = process;
    process->Retain();  // the caller's reference
  }

  // Cooperative processes are fibers of the main thread, handed to the scheduler (which starts a
  // fiber made on another thread in its next cycle). Until the scheduler is installed, the task
  // layer runs them, and a creator on another thread has the main task start the fiber.
  kelp::VTask* caller = kelp::VTask::GetCurrent();
  bool started = true;
  if (preemptive) {
    // A preemptive process gets a thread of its own and starts in every case here.
    started = process->GetTask()->Run();
  } else if (VQ7Scheduler* scheduler = VQ7Scheduler::sInstance) {
    // The scheduler receives the process number, the task, 1 and the resource file from
    // ResourceFileOf.
    started = scheduler->CreateProcess(process->GetNumber(), process->GetTask(), 1, ResourceFileOf(options));
  } else if (caller->IsMain() || caller->IsFiber()) {
    started = process->GetTask()->Run();
  } else {
    auto message = kelp::VRefPtr<VStartFiberMessage>::Adopt(new VStartFiberMessage(process));
    // A creator on another thread posts the start to the main task; a post that fails counts as a
    // start that failed.
    started = message->PostTo(kelp::VTask::GetMain());
  }
  // A task that never runs fails the start here: the creator is not left waiting for it.
  if (!started) _FailStart(process);

  if (options->HasFlag(VTaskStartupOptions::kWaitForStart)) {
    // Each pass executes the caller's messages for up to 500 ms; the loop ends only when the start
    // state leaves kStarting, set by the new process or by _FailStart.
    while (process->GetStartState() == VQ7Task::kStarting) {
      if (caller->ExecuteMessagesWithTimeout(kStartWaitSlice) || !caller->IsDying()) continue;
      // A killed creator's waits end at once: it still lets the new process run its start.
      kelp::VTaskMgr::YieldNow();
      // A thread of its own sleeps 1 ms so that a dying creator does not spin; a fiber has already
      // handed over through YieldNow.
      if (!caller->IsFiber()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Without kWaitForStart and with a task that did start, a start failing later is not seen here:
  // the process is returned and the caller reads its start state.
  if (process->GetStartState() == VQ7Task::kStartFailed &&
      (!started || options->HasFlag(VTaskStartupOptions::kWaitForStart))) {
    // After _FailStart the slot no longer holds the process, so this is then a no-op; the Release
    // drops the caller's reference.
    _EmptySlot(process);
    process->Release();
    return nullptr;
  }
  if (outUniqueID) *outUniqueID = uint32_t(process->GetUniqueID());
  return process;
}

// A task whose slot no longer holds it, for example after a failed start emptied it, returns 0 at
// once without running any code of the process.
kelp::sLONG VQ7TaskManager::_TaskQ7Proc(kelp::VTask* task) {
  VQ7TaskManager* manager = Get();
  kelp::VRefPtr<VQ7TaskConcrete> process;
  {
    kelp::StLocker<kelp::VCriticalSection> lock(manager->fLock);
    size_t slot = size_t(task->GetKindData());
    // The slot must still hold this very task; a slot that was emptied and reused by another
    // process is not mistaken for this one.
    if (slot < manager->fTable.size() && manager->fTable[slot] && manager->fTable[slot]->GetTask() == task)
      process = kelp::VRefPtr<VQ7TaskConcrete>(manager->fTable[slot]);
  }
  if (!process) return 0;
  SetCurrentQ7Task(process.Get());
  // rurar, erreure and escape are set only for a fiber while the scheduler is installed; a
  // preemptive thread and a fiber run without the scheduler leave them untouched.
  if (task->IsFiber() && VQ7Scheduler::sInstance) {
    rurar = process.Get();
    erreure = 0;
    escape = 0;
  }
  // A context made on a preemptive process's thread calls commands through the preemptive table.
  SetCurrentTaskKind(process->IsPreemptive() ? kQ7TaskKindPreemptive : kQ7TaskKindCooperative);
  // Runs the process to its end; Close and the worker's notice follow only after the entry
  // returns.
  TaskQ7Proc(process.Get());
  process->Close();
  if (VQ7Worker* worker = process->GetWorker()) {
    bool forget = false;
    // The worker sets forget to ask to leave the registry; it is then unregistered only when the
    // registry still holds that same worker.
    worker->TaskWillDie(process.Get(), &forget);
    if (forget) manager->UnregisterWorker(worker);
  }
  // Cleared last, so the worker's TaskWillDie still sees this process as the current one.
  SetCurrentQ7Task(nullptr);
  return 0;
}

// The creator is signalled only when the process has startup options; its slot is then emptied
// when it still holds the process.
void VQ7TaskManager::_FailStart(VQ7TaskConcrete* process) {
  process->SetStartState(VQ7Task::kStartFailed);
  if (VTaskStartupOptions* options = process->GetStartupOptions()) options->SignalCreator();
  _EmptySlot(process);
}

// Checks that the slot still holds this process before clearing it, so a second call, or a call
// after the slot was reused, changes nothing and releases no second time.
void VQ7TaskManager::_EmptySlot(VQ7TaskConcrete* process) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  size_t slot = size_t(process->GetNumber());
  if (slot < fTable.size() && fTable[slot] == process) {
    fTable[slot] = nullptr;
    process->Release();
  }
}

// The process is held by a reference of its own during _FailStart, so it outlives the table's
// release inside _EmptySlot.
void VQ7TaskManager::TaskCouldNotStart(kelp::VTask* task) {
  kelp::VRefPtr<VQ7TaskConcrete> process;
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    size_t slot = size_t(task->GetKindData());
    if (slot < fTable.size() && fTable[slot] && fTable[slot]->GetTask() == task)
      process = kelp::VRefPtr<VQ7TaskConcrete>(fTable[slot]);
  }
  if (process) _FailStart(process.Get());
}

void VQ7TaskManager::_CollectDeadTaskName(VQ7TaskConcrete* process) {
  size_t number = size_t(process->GetNumber());
  // Grows the list to reach number: for process 5 with 3 names kept, the list becomes 6 long and
  // the new places hold empty strings.
  if (fEndedNames.size() < number + 1) fEndedNames.resize(number + 1);
  fEndedNames[number] = process->GetTask()->GetName();
}

// Runs with fLock held by its caller.
void VQ7TaskManager::_PurgeDeadTasks() {
  auto dead = [](VQ7TaskConcrete* process) { return process && process->GetTask()->IsDead(); };
  // Trims from the end every slot that is empty or holds an ended process, down to slot 0: [null,
  // A, B ended, C ended] becomes [null, A]; the names of B and C are not kept.
  while (fTable.size() > 1 && (!fTable.back() || dead(fTable.back()))) {
    if (fTable.back()) fTable.back()->Release();
    fTable.pop_back();
  }
  // Walks from the last slot down to 1: ended processes in the middle leave their name and an
  // empty slot, so the numbers after them stay the same.
  for (size_t slot = fTable.size(); slot-- > 1;) {
    if (!dead(fTable[slot])) continue;
    _CollectDeadTaskName(fTable[slot]);
    fTable[slot]->Release();
    fTable[slot] = nullptr;
  }
}

// The process comes back retained, and the caller must release it.
VQ7Task* VQ7TaskManager::GetTask(int32_t number) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  if (number < 1 || size_t(number) >= fTable.size()) return nullptr;
  VQ7TaskConcrete* process = fTable[size_t(number)];
  if (!process) return nullptr;
  // An ended process found here is dropped on the spot, as in _PurgeDeadTasks, keeping its name.
  if (process->GetTask()->IsDead()) {
    _CollectDeadTaskName(process);
    fTable[size_t(number)] = nullptr;
    process->Release();
    return nullptr;
  }
  process->Retain();
  return process;
}

// A slot that still holds a process gives its task's name even when that task has ended; a kept
// name is read only for an empty slot or a number past the table.
void VQ7TaskManager::GetTaskName(int32_t number, kelp::VString& name) {
  name.Clear();
  if (number < 0) return;
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  if (size_t(number) < fTable.size() && fTable[size_t(number)]) {
    name = fTable[size_t(number)]->GetTask()->GetName();
  } else if (size_t(number) < fEndedNames.size()) {
    name = fEndedNames[size_t(number)];
  }
}

// A slot whose process has ended but has not been dropped yet still counts.
bool VQ7TaskManager::IsValidPID(int32_t number) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  return number >= 1 && size_t(number) < fTable.size() && fTable[size_t(number)];
}

int32_t VQ7TaskManager::GetGreatestPID() {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  // Counts every slot past 0, the empty ones included: [null, A, null, B] gives 3.
  return int32_t(fTable.size()) - 1;
}

int32_t VQ7TaskManager::CountActiveTasks() {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  int32_t count = 0;
  for (VQ7TaskConcrete* process : fTable) {
    if (process && !process->GetTask()->IsDead()) ++count;
  }
  return count;
}

void VQ7TaskManager::SleepTask(int32_t number, int32_t ms) {
  // A duration of zero or less is ignored.
  if (ms <= 0) return;
  auto process = kelp::VRefPtr<VQ7Task>::Adopt(GetTask(number));
  if (!process) return;
  // The calling process sleeps at once, inside this call.
  if (process.Get() == GetCurrentQ7Task()) return process->FreezeOrSleep(ms);
  process->AskToSleep(ms);
  kelp::TaskUserState state = process->GetTask()->GetUserState();
  // The request alone does not reach a process that is waiting; a task in user state 1 or 2 also
  // gets its message queue event, so it wakes and sees the request.
  if (state == 1 || state == 2) process->GetTask()->SetMessageQueueEvent();
}

void VQ7TaskManager::FreezeTask(int32_t number) {
  auto process = kelp::VRefPtr<VQ7Task>::Adopt(GetTask(number));
  if (!process) return;
  // -1 makes the calling process freeze at once; another process only gets the request, with no
  // wake-up event.
  if (process.Get() == GetCurrentQ7Task()) return process->FreezeOrSleep(-1);
  process->AskToFreeze();
}

void VQ7TaskManager::AwakeTask(int32_t number) {
  VQ7TaskConcrete* current = GetCurrentQ7Task();
  // The caller's own number does nothing, not even a lookup.
  if (current && current->GetNumber() == number) return;
  auto process = kelp::VRefPtr<VQ7Task>::Adopt(GetTask(number));
  if (process) process->GetTask()->SetMessageQueueEvent();
}

// ---------------------------------------------------------------------------------------------
// Workers

VQ7Worker* VQ7TaskManager::CreatePrivateWorker(const kelp::VString& name, VMethodInfo_resource* method,
                                               VQ7ServerUser* serverUser) {
  // The false argument marks the worker as not persistent, unlike the true one
  // RetainWorkerOrCreatePersistent passes; the worker is not put in the registry.
  return new VQ7Worker(name, method, false, serverUser);
}

// The worker is made before the lock is taken; when its name is already registered, the registry
// keeps the worker it has and the new one is returned unregistered.
VQ7Worker* VQ7TaskManager::CreateVolatileWorkerForTask(VQ7Task* process) {
  auto* worker = new VQ7Worker(static_cast<VQ7TaskConcrete*>(process));
  kelp::StLocker<kelp::VCriticalSection> lock(fWorkersLock);
  auto found = fWorkers.find(worker->GetName());
  if (found == fWorkers.end()) {
    worker->Retain();
    fWorkers.emplace(worker->GetName(), worker);
  }
  return worker;
}

void VQ7TaskManager::RegisterWorker(VQ7Worker* worker) {
  if (!worker) return;
  VQ7Worker* replaced = nullptr;
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fWorkersLock);
    auto found = fWorkers.find(worker->GetName());
    if (found == fWorkers.end()) {
      worker->Retain();
      fWorkers.emplace(worker->GetName(), worker);
    } else if (found->second != worker && found->second->CanRecycle()) {
      replaced = found->second;
      worker->Retain();
      found->second = worker;
    }
  }
  // Released after the lock is left, so whatever the release runs never runs under fWorkersLock.
  if (replaced) replaced->Release();
}

void VQ7TaskManager::UnregisterWorker(VQ7Worker* worker) {
  if (!worker) return;
  VQ7Worker* removed = nullptr;
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fWorkersLock);
    auto found = fWorkers.find(worker->GetName());
    // A different worker under the same name stays registered.
    if (found != fWorkers.end() && found->second == worker) {
      removed = found->second;
      fWorkers.erase(found);
    }
  }
  if (removed) removed->Release();
}

void VQ7TaskManager::ForgetAllWorkers() {
  std::unordered_map<kelp::VString, VQ7Worker*> workers;
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fWorkersLock);
    // Swapping out the whole map leaves the registry empty at once; the releases then run after
    // the lock is left.
    workers.swap(fWorkers);
  }
  for (auto& [name, worker] : workers) worker->Release();
}

VQ7Worker* VQ7TaskManager::RetainWorker(const kelp::VString& name) {
  kelp::StLocker<kelp::VCriticalSection> lock(fWorkersLock);
  auto found = fWorkers.find(name);
  if (found == fWorkers.end()) return nullptr;
  found->second->Retain();
  return found->second;
}

VQ7Worker* VQ7TaskManager::RetainWorkerOrCreatePersistent(const kelp::VString& name, VMethodInfo_resource* method) {
  // Lookup and creation happen under one lock, so two callers asking for a new name get the same
  // worker.
  kelp::StLocker<kelp::VCriticalSection> lock(fWorkersLock);
  auto found = fWorkers.find(name);
  if (found != fWorkers.end()) {
    found->second->Retain();
    return found->second;
  }
  // An empty name or a null method makes no worker, but only once no worker of that name is
  // registered.
  if (!method || name.IsEmpty()) return nullptr;
  auto* worker = new VQ7Worker(name, method, true, nullptr);
  // The worker now holds two references: one for the registry and one handed to the caller.
  worker->Retain();  // the registry's
  fWorkers.emplace(name, worker);
  return worker;
}

VSecurityToken* RetainCurrentLoginToken() {
  if (VQ7TaskConcrete* process = GetCurrentQ7Task())
    if (VSecurityToken* token = process->GetLoginToken()) return token;
  // A caller without a token of its own works for the first process that has one.
  VQ7TaskManager* table = VQ7TaskManager::Get();
  int32_t greatest = table->GetGreatestPID();
  // Walks the numbers in order; GetTask skips empty slots and ended processes.
  for (int32_t number = 1; number <= greatest; ++number) {
    auto process = kelp::VRefPtr<VQ7Task>::Adopt(table->GetTask(number));
    if (!process) continue;
    if (VSecurityToken* token = process->GetLoginToken()) return token;
  }
  return nullptr;
}
