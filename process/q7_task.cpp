// The process object: its construction and destruction, its lock-guarded slots, the requests other
// processes make to it and their serving, and the binding of a process to its task.
#include "process/q7_task.h"

#include <atomic>

#include "language/runtime/base_context.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vtask.h"
#include "process/q7_scheduler.h"
#include "process/q7_task_launch.h"
#include "process/task_queries.h"
#include "process/task_manager.h"
#include "process/window_records.h"
#include "process/worker.h"
#include "structure/method_list.h"
#include "structure/res_messages.h"
#include "structure/security_token.h"

namespace {

// Installed as the language's process finder by the VQ7Task constructor; it answers the process
// table's object for number through GetQ7Task.
VLanguageProcess* RetainProcessByNumber(int32_t number) { return GetQ7Task(number); }

// The task data key under which the calling task's process is found (borrowed).
kelp::VTaskDataKey CurrentProcessKey() {
  // The static local is made once, on the first call, with thread-safe initialisation; every later
  // call returns that same key, so GetCurrentQ7Task and SetCurrentQ7Task always read and write the
  // same task data slot.
  static const kelp::VTaskDataKey key = kelp::VTask::CreateDataKey();
  return key;
}

// Task user states shown in process lists while a process sleeps or is frozen.
constexpr kelp::TaskUserState kUserStateSleeping = 1;
constexpr kelp::TaskUserState kUserStateFrozen = 2;

// 524288 bytes (512 KiB), which GetStackSizeFromTaskType gives for every kind.
constexpr int32_t kDefaultStackSize = 524288;

// Unique IDs: incremented before each use, so the first process gets 1; never reused.
std::atomic<int32_t> sUniqueIDCounter{0};

// Retains the new value before releasing the old one. Passing the value already in the slot
// therefore keeps it alive, where releasing first could drop its last reference. Either side may
// be null.
template <class T>
void Replace(T*& slot, T* value) {
  if (value) value->Retain();
  if (slot) slot->Release();
  slot = value;
}

}  // namespace

// The named timer, component bridge, plug-in, first-process and worker kinds answer false, and so
// do the four bare negative values listed. Every other kind, web and utility included, answers
// true.
bool UserCanKillTask(taskusertype kind) {
  switch (kind) {
    case kTaskKindTimer:
    case kTaskKindComponentBridge:
    case -13:
    case kTaskKindPlugin:
    case -5:
    case -4:
    case -2:
    case kTaskKindFirstProcess:
    case kTaskKindWorker:
      return false;
    default:
      return true;
  }
}

int32_t GetStackSizeFromTaskType(taskusertype) { return kDefaultStackSize; }

// ---------------------------------------------------------------------------------------------
// Start options

VTaskStartupOptions::VTaskStartupOptions(uint32_t flags, VQ7Database* database)
    : VTaskStartupOptions(flags, database, kelp::VUUID(), kelp::VUUID()) {}

// The calling task becomes the creator and is retained until the destructor. SignalCreator later
// sets its message queue event, which is what a creator waiting with kWaitForStart blocks on.
VTaskStartupOptions::VTaskStartupOptions(uint32_t flags, VQ7Database* database, const kelp::VUUID& contextID,
                                         const kelp::VUUID& secondID)
    : fFlags(flags), fDatabase(database), fContextID(contextID), fCreator(kelp::VTask::GetCurrent()),
      fSecondID(secondID) {
  fCreator->Retain();
}

VTaskStartupOptions::~VTaskStartupOptions() { fCreator->Release(); }

void VTaskStartupOptions::SignalCreator() const { fCreator->SetMessageQueueEvent(); }

// The server user is dropped. The database comes from GetDatabaseOfMethod, and the method may be
// null, so every use of fMethod checks it.
VTaskStartupParameters_q7method::VTaskStartupParameters_q7method(VMethodInfo_resource* method, VQ7ServerUser*)
    : fDatabase(GetDatabaseOfMethod(method)), fMethod(method) {
  if (fMethod) fMethod->Retain();
  (void)fValue;
}

VTaskStartupParameters_q7method::~VTaskStartupParameters_q7method() {
  if (fMethod) fMethod->Release();
}

// The caller owns the returned reference and must release it.
VMethodInfo_resource* VTaskStartupParameters_q7method::RetainMethodInfo() const {
  if (fMethod) fMethod->Retain();
  return fMethod;
}

// ---------------------------------------------------------------------------------------------
// The process object

VQ7Task::VQ7Task(kelp::VTask* task)
    : fTask(task ? task : kelp::VTask::GetCurrent()),
      fMenuBarController(std::make_unique<VTaskMenuBarController>(this)) {
  // fTask is the given task or else the caller's. It is retained here and released in ~VQ7Task.
  fTask->Retain();
  // The language finds processes by number through the process table once there is a process.
  SetLanguageProcessFinder(&RetainProcessByNumber);
}

VQ7Task::VQ7Task(int32_t number, kelp::VTask* task, Q7TaskEntry entry, taskusertype kind, VSecurityToken* token,
                 VTaskStartupOptions* options, kelp::IRefCountable* argument, VQ7Worker* worker)
    : VQ7Task(task) {
  fNumber = number;
  // fetch_add returns the value before the increment, so a counter at 0 gives ID 1. The atomic add
  // keeps IDs distinct even when processes are made on several threads at once.
  fUniqueID = sUniqueIDCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  fKind.store(kind, std::memory_order_relaxed);
  fEntry = entry;
  Replace(fLoginToken, token);
  Replace(fOptions, options);
  Replace(fArgument, argument);
  Replace(fWorker, worker);
}

VQ7Task::~VQ7Task() {
  delete fResourceNotifications;
  if (fLanguageContext) fLanguageContext->Release();
  if (fLoginToken) fLoginToken->Release();
  if (fArgument) fArgument->Release();
  if (fOptions) fOptions->Release();
  fTask->Release();
  if (fWorker) fWorker->Release();
}

bool VQ7Task::IsPreemptive() const { return fOptions && fOptions->HasFlag(VTaskStartupOptions::kPreemptive); }

void VQ7Task::SetLanguageContext(VDBLanguageContext* context) { Replace(fLanguageContext, context); }

// Answers only when the process runs on a fiber and the caller is a fiber or the main task; the
// caller must release the result.
VDBLanguageContext* VQ7Task::RetainFiberLanguageContext() const {
  if (!fTask->IsFiber()) return nullptr;
  kelp::VTask* caller = kelp::VTask::GetCurrent();
  if (!caller->IsFiber() && !caller->IsMain()) return nullptr;
  if (fLanguageContext) fLanguageContext->Retain();
  return fLanguageContext;
}

VSecurityToken* VQ7Task::GetLoginToken() const {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  if (fLoginToken) fLoginToken->Retain();
  return fLoginToken;
}

void VQ7Task::SetLoginToken(VSecurityToken* token) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  Replace(fLoginToken, token);
}

void VQ7Task::PostResourceNotification(void (*function)(uint32_t, int32_t, int16_t), uint32_t a, int32_t b,
                                       int16_t c) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  // The array is made lazily under the lock, so two first posts arriving at once cannot both
  // allocate it.
  if (!fResourceNotifications) fResourceNotifications = new VResMessageArray();
  fResourceNotifications->AddMessage(function, a, b, c);
}

void VQ7Task::ExecuteResourceNotifications() {
  VResMessageArray waiting;
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    if (!fResourceNotifications || fResourceNotifications->IsEmpty()) return;
    // Swapping the queue out under the lock and running it afterwards keeps fLock free while the
    // notifications run. Anything posted meanwhile lands in the emptied array and waits for the
    // next call.
    std::swap(waiting, *fResourceNotifications);
  }
  waiting.CheckMessages();
}

void VQ7Task::Abort() {
  if (fWorker) fWorker->StopPersistentWorkerTask();
  // Clears the priority event process when it is this one, so user events stop going to an aborted
  // process.
  if (fNumber > 0 && getpriorityevent() == fNumber) setpriorityevent(-1);
  // The abort bit is raised only when there is a language context to abort. The kill and the queue
  // event still happen either way, and the event wakes the task if it is blocked waiting on its
  // queue, as in FreezeOrSleep.
  if (fLanguageContext) fRequests.fetch_or(kRequestAbort, std::memory_order_acq_rel);
  fTask->Kill();
  fTask->SetMessageQueueEvent();
  taskusertype kind = GetKind();
  if (kind == kTaskKindWeb || kind == kTaskKindIdleWeb) AbandonProcessIO(fNumber);
}

void VQ7Task::AskToSleep(int32_t ms) {
  if (ms <= 0) return;
  fSleepDuration = ms;
  // The acq_rel read-modify-write publishes fSleepDuration, written just before it, to the
  // ServeRequests that clears the bit.
  fRequests.fetch_or(kRequestSleep, std::memory_order_acq_rel);
}

void VQ7Task::AskToFreeze() {
  fSleepDuration = -1;
  fRequests.fetch_or(kRequestSleep, std::memory_order_acq_rel);
}

void VQ7Task::ServeRequests() {
  // fetch_and clears the bit and returns the previous word in one step, so each raised request is
  // served once. Sleep wins and returns early, leaving a pending abort for the next call.
  if (fRequests.fetch_and(~kRequestSleep, std::memory_order_acq_rel) & kRequestSleep) {
    int32_t duration = fSleepDuration;
    fSleepDuration = 0;
    FreezeOrSleep(duration);
    return;
  }
  // The abort bit is cleared even without a language context, in which case nothing is aborted.
  if ((fRequests.fetch_and(~kRequestAbort, std::memory_order_acq_rel) & kRequestAbort) && fLanguageContext)
    fLanguageContext->Abort(true);
}

void VQ7Task::FreezeOrSleep(int32_t ms) {
  if (fLanguageContext) {
    VDBBaseContext* base = fLanguageContext->GetBaseContext();
    if (CStrataBaseContext* engine = base ? base->GetStrataBaseContext() : nullptr) {
      // Runs the engine's periodic tasks before blocking, since the process executes nothing else
      // while it sleeps.
      if (CStrataBase* owner = engine->GetOwner()) owner->ExecutePeriodicTasks(engine);
    }
    fLanguageContext->HideDebugWindow();
  }
  kelp::TaskUserState state = ms > 0 ? kUserStateSleeping : kUserStateFrozen;
  // The user state is only set, and later reset to 0, when the task had none. A state someone else
  // set is therefore neither overwritten nor cleared.
  bool mark = fTask->GetUserState() == 0;
  if (mark) fTask->SetUserState(state);
  // For ms of 0 or less the wait has no limit and ends only when the task's message queue is
  // signalled, for example by Abort.
  fTask->WaitAndExecuteMessages(ms > 0 ? ms : kelp::kWaitForever);
  if (mark) fTask->SetUserState(0);
}

void VQ7Task::MakeVolatileWorkerIfNecessary() {
  if (fWorker) return;
  // The returned worker is kept in fWorker and released in ~VQ7Task.
  fWorker = VQ7TaskManager::Get()->CreateVolatileWorkerForTask(this);
}

// ---------------------------------------------------------------------------------------------
// VQ7TaskConcrete's slots

VQ7TaskConcrete::~VQ7TaskConcrete() {
  fPrintingAccumulation.reset();
  fExtraSlot = nullptr;
  fWebServiceClient.reset();
  fSQLSession.reset();
  fMenuBarController.reset();
  fPluginVariables.reset();
  // Component contexts are released before the context itself.
  if (fLanguageContext) {
    fLanguageContext->ReleaseComponentContexts();
    fLanguageContext->Release();
    // The pointer is nulled so that ~VQ7Task, which runs next, does not release it a second time.
    fLanguageContext = nullptr;
  }
  if (fBaseWindow) fBaseWindow->Release();
  if (fBaseContext) fBaseContext->Release();
  if (fEngineContext) fEngineContext->Release();
  if (fLoginToken) fLoginToken->Release();
  // Nulled for the same reason: ~VQ7Task releases a non-null fLoginToken.
  fLoginToken = nullptr;
  if (fDragContext) fDragContext->Release();
}

// Each setter goes through Replace: the new context is retained and the previous one released.
void VQ7TaskConcrete::SetEngineContext(CStrataContext* context) { Replace(fEngineContext, context); }

void VQ7TaskConcrete::SetBaseContext(VDBBaseContext* context) { Replace(fBaseContext, context); }

void VQ7TaskConcrete::SetBaseWindow(VWindowRecord* window) { Replace(fBaseWindow, window); }

void VQ7TaskConcrete::SetDragContext(VDragContext* context) { Replace(fDragContext, context); }

// ---------------------------------------------------------------------------------------------
// The process of the calling task

VQ7TaskConcrete* GetCurrentQ7Task() {
  // Null for a task on which SetCurrentQ7Task was never called.
  return static_cast<VQ7TaskConcrete*>(kelp::VTask::GetCurrent()->GetData(CurrentProcessKey()));
}

void SetCurrentQ7Task(VQ7TaskConcrete* process) {
  kelp::VTask::GetCurrent()->SetData(CurrentProcessKey(), process);
  // Binds the language layer's current process as well, so both lookups agree.
  SetCurrentLanguageProcess(process);
}

// The name is looked up by number in the task queries, so it is empty or stale for a process with
// no table slot.
void VQ7Task::GetProcessName(kelp::VString& name) const { GetTaskName(fNumber, name); }
