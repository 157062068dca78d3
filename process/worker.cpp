// Workers and worker messages: the queue, the run of a message in the worker's process, the loop of
// a persistent worker's process, and the bookkeeping of the process that runs a worker.
#include "process/worker.h"

#include "structure/q7_database.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "language/runtime/subsystem_hooks.h"
#include "platform/basalt/vtask.h"
#include "process/q7_event_scope.h"
#include "process/q7_scheduler.h"
#include "process/q7_task.h"
#include "process/q7_task_launch.h"
#include "process/task_manager.h"
#include "structure/method_list.h"
#include "structure/security_token.h"
#include "language/runtime/database_language.h"

namespace {

// The user state of a worker's process while it waits for messages (reported as waiting for an
// event); posting a message wakes a process in this state or in 3 (waiting for an event).
constexpr kelp::TaskUserState kWaitingForMessages = 4;
// The longest wait of a persistent worker's process between two looks at its queue and flags.
constexpr int32_t kWorkerWaitMs = 1000;
// The start options of a worker's process: base context (and its flag), language contexts, the
// creator waits for the start; a cooperative one also gets a base window (bit 0x02), a preemptive
// one a thread of its own (bit 0x80).
constexpr uint32_t kWorkerOptionsCooperative = 335;
constexpr uint32_t kWorkerOptionsPreemptive = 461;

bool IsWaitingForMessagesOrEvents(kelp::VTask* task) {
  kelp::TaskUserState state = task->GetUserState();
  return state == 3 || state == kWaitingForMessages;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Messages

VQ7WorkerMessage* VQ7WorkerMessage::CreateProjectMethodMessage(const VMethodInfo_resource* method,
                                                               VLanguageParameterList& params, bool trace) {
  auto* message = new VQ7WorkerMessage();
  message->fMethod = const_cast<VMethodInfo_resource*>(method);
  if (message->fMethod) message->fMethod->Retain();
  message->fDatabase = GetDatabaseOfMethod(method);
  message->fTrace = trace;
  message->fParameters.swap(params);
  return message;
}

VQ7WorkerMessage* VQ7WorkerMessage::CreateDatabaseMethodMessage(VQ7Database* database, int16_t methodNumber) {
  auto* message = new VQ7WorkerMessage();
  message->fDatabase = database;
  message->fDatabaseMethod = methodNumber;
  return message;
}

void VQ7WorkerMessage::CopyArguments(int32_t count, const ChampVar* cells, VLanguageParameterList& out) {
  if (count < 0 || !cells) count = 0;
  VLanguageParameterList list(count + 1, kCV_Undefined);
  for (int32_t i = 1; i <= count && i < list.GetCount(); ++i) {
    ChampVar copy;
    BuildEmptyCV(kCV_Undefined, 0, copy);
    if (!copycv_clone(cells[i], copy, 0)) {
      effcv(copy);
      continue;  // out of memory: the argument stays undefined
    }
    copy.refmark = 0;  // a value of its own, whatever the given cell was
    list.SetValue(i, copy);
  }
  out.swap(list);
}

VQ7WorkerMessage::~VQ7WorkerMessage() {
  if (fMethod) fMethod->Release();
}

int16_t VQ7WorkerMessage::_Execute(VDBLanguageContext* ctx, VFormContext* formContext) {
  if (!ctx) return 0;
  int32_t count = fParameters.GetParameterCount();
  char** cells = fParameters.GetCells();
  if (fDatabaseMethod != 0) {
    if (fDatabase) ExecuteDatabaseMethod(fDatabase, ctx, fDatabaseMethod, count, cells);
  } else {
    // Starting under the debugger (fTrace) joins here with the debugger's trace.
    ctx->ExecuteProjectMethod(fMethod, count, cells, nullptr, formContext, 0, 0);
  }
  int16_t error = ctx->CheckErrorStack(false);
  if (error != 0 && ctx->IsOnErrorCallbackEnabled() && !ctx->IsAborting()) {
    VDBLanguageRoot* root = ctx->GetRoot();
    if (VQ7Database* database = root ? root->GetDatabase() : nullptr) ExecuteOnErrorCallback(database, ctx, error);
    return 0;
  }
  return error;
}

int16_t VQ7WorkerMessage::ExecuteInFormContext(VFormContext* formContext) {
  return _Execute(GetFormContextLanguageContext(formContext), formContext);
}

// ---------------------------------------------------------------------------------------------
// Workers

VQ7Worker::VQ7Worker(const kelp::VString& name, VMethodInfo_resource* method, bool persistent,
                     VQ7ServerUser* serverUser)
    : fName(name),
      fPersistent(persistent),
      fStartupParameters(method ? new VTaskStartupParameters_q7method(method, serverUser) : nullptr),
      fLaunching(!persistent) {}

VQ7Worker::VQ7Worker(VQ7TaskConcrete* process)
    : fName(process->GetTask()->GetName()),
      fPersistent(false),
      fStartupParameters(nullptr),
      fRunningTask(process),
      fLaunching(false) {}

VQ7Worker::~VQ7Worker() {
  PurgeMessages();
  if (fStartupParameters) fStartupParameters->Release();
}

bool VQ7Worker::CanRecycle() const {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  return !fRunningTask && !fLaunching && (!fPersistent || fMessages.empty());
}

void VQ7Worker::PostMessage(VQ7WorkerMessage* message) {
  if (!message) return;
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  message->Retain();
  fMessages.push_back(message);
  if (fRunningTask && IsWaitingForMessagesOrEvents(fRunningTask->GetTask()))
    fRunningTask->GetTask()->SetMessageQueueEvent();
}

VQ7WorkerMessage* VQ7Worker::PopMessage() {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  if (fMessages.empty()) return nullptr;
  VQ7WorkerMessage* message = fMessages.front();
  fMessages.pop_front();
  return message;
}

bool VQ7Worker::HasPendingMessage() const {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  return !fMessages.empty();
}

void VQ7Worker::PurgeMessages() {
  std::deque<VQ7WorkerMessage*> messages;
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    messages.swap(fMessages);
  }
  for (VQ7WorkerMessage* message : messages) message->Release();
}

bool VQ7Worker::MustStop() const {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  return fStopRequested || (fRunningTask && fRunningTask->GetTask()->IsDying());
}

int16_t VQ7Worker::ExecuteMessages(VDBLanguageContext* ctx) {
  if (!ctx) {
    VQ7TaskConcrete* current = GetCurrentQ7Task();
    ctx = current ? current->GetLanguageContext() : VDBLanguageContext::GetCurrent();
  }
  if (!ctx) return 0;
  int16_t result = 0;
  // The stop is checked before a message is taken, never after: a message taken when the loop must
  // stop would be lost, neither run nor left in the queue (a failed message aborts the context, and
  // what follows it must stay queued for the next process).
  while (result == 0 && !ctx->IsAborting() && !MustStop()) {
    VQ7WorkerMessage* message = PopMessage();
    if (!message) break;
    result = message->_Execute(ctx, nullptr);
    ctx->HideDebugWindow();
    message->Release();
  }
  return result;
}

void VQ7Worker::WaitForMessages(kelp::VTask* task, int32_t ms) {
  // The state is set before the queue is looked at: a message posted after the look sees it and
  // wakes the wait, whose event stays set until the wait takes it.
  bool marked = task->GetUserState() == 0;
  if (marked) task->SetUserState(kWaitingForMessages);
  if (!HasPendingMessage() && !MustStop()) task->ExecuteMessagesWithTimeout(ms, true);
  if (marked) task->SetUserState(0);
}

int16_t VQ7Worker::Run(VQ7TaskConcrete* process) {
  SetRunningTask(process);
  VDBLanguageContext* ctx = process->GetLanguageContext();
  kelp::VTask* task = process->GetTask();
  int16_t result = 0;
  if (fPersistent) {
    // A cooperative worker's pass is one pass of its event loop, so that its windows and forms stay
    // alive (waiting for an event, state 3, a post wakes it). Without the scheduler, whose records
    // the event loop waits in, it serves its requests and waits for messages as a preemptive worker
    // does (the wait lets the other fibers run).
    bool eventLoop = !process->IsPreemptive() && VQ7Scheduler::sInstance && theprocessid > 0;
    while (ctx && !task->IsDying() && !ctx->IsAborting() && !MustStop()) {
      if (eventLoop && !HasPendingMessage()) {
        VQ7EventScope scope;
        scope.RunEventLoop(nullptr);
      } else {
        if (!process->IsPreemptive()) process->CheckThingsToDo();
        WaitForMessages(task, kWorkerWaitMs);
      }
      result = ExecuteMessages(ctx);
      if (result != 0) task->Kill();
    }
  } else if (VQ7WorkerMessage* message = PopMessage()) {
    // A private or volatile worker's process runs one message: its start message.
    result = message->_Execute(ctx, nullptr);
    message->Release();
  }
  if (ctx) ctx->Reset();
  SetRunningTask(nullptr);
  CreateTaskIfNecessary();
  return result;
}

void VQ7Worker::CreateTaskIfNecessary() {
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    if (!fPersistent || fRunningTask || fMessages.empty() || fLaunching) return;
    fPurgeOnEnd = false;
    fLaunching = true;
    fStopRequested = false;
  }
  auto method = kelp::VRefPtr<VMethodInfo_resource>::Adopt(fStartupParameters ? fStartupParameters->RetainMethodInfo()
                                                                             : nullptr);
  bool preemptive = method && ShouldLaunchMethodInPreemptiveThread(method.Get());
  auto options = kelp::VRefPtr<VTaskStartupOptions>::Adopt(new VTaskStartupOptions(
      preemptive ? kWorkerOptionsPreemptive : kWorkerOptionsCooperative, VQ7Database::GetApplicationDatabase()));
  auto token = kelp::VRefPtr<VSecurityToken>::Adopt(RetainCurrentLoginToken());
  auto process = kelp::VRefPtr<VQ7TaskConcrete>::Adopt(VQ7TaskManager::Get()->CreateTask(
      &TaskQ7MethodProc, 0, fName, kTaskKindWorker, options.Get(), token.Get(), fStartupParameters, this, nullptr));
  if (!process) {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    fLaunching = false;
  }
}

void VQ7Worker::SetRunningTask(VQ7TaskConcrete* process) {
  bool purge = false;
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    fRunningTask = process;
    if (process) fLaunching = false;
    purge = !process && fPurgeOnEnd;
  }
  if (purge) PurgeMessages();
}

VQ7TaskConcrete* VQ7Worker::GetRunningTask() const {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  return fRunningTask;
}

bool VQ7Worker::IsLaunching() const {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  return fLaunching;
}

void VQ7Worker::StopPersistentWorkerTask() {
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    if (fPersistent && fRunningTask) {
      fStopRequested = true;
      fPurgeOnEnd = true;
      // A process waiting for messages leaves its wait now rather than at the end of it.
      if (IsWaitingForMessagesOrEvents(fRunningTask->GetTask())) fRunningTask->GetTask()->SetMessageQueueEvent();
      return;
    }
  }
  PurgeMessages();
}

void VQ7Worker::TaskWillDie(VQ7Task* process, bool* forget) {
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    if (process == fRunningTask) {
      fRunningTask = nullptr;
      fLaunching = false;
      fStopRequested = false;
    }
  }
  if (forget) *forget = !fPersistent;
}
