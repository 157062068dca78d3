// The method executor (one process serving a queue of calls from outside threads) and the
// cooperative executor (one process per engine base context serving one action at a time).
#include "process/method_executor.h"

#include <mutex>
#include <set>

#include "core/text/localization_manager.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "engine/strata_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/method_runner.h"
#include "language/runtime/parameter_list.h"
#include "language/runtime/subsystem_hooks.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vvalue_single.h"
#include "process/q7_task.h"
#include "process/q7_task_launch.h"
#include "process/task_queries.h"
#include "structure/method_list.h"
#include "structure/q7_database.h"
#include "structure/security_manager.h"
#include "structure/security_token.h"

using kelp::VError;
using kelp::VRefPtr;
using kelp::VString;

namespace {

constexpr int16_t kOnSQLAuthentication = 12;

// The processes whose last change of user succeeded, by unique ID (never reused, so an ended
// process's entry can never vouch for another one).
std::mutex sAuthenticatedLock;
std::set<uint32_t> sAuthenticated;

// The name of the bridge processes: string 8 of group 170, else the default.
VString BridgeProcessName(const char* fallback) {
  VString name;
  if (LocalizeQ7String(170, 8, name) && !name.IsEmpty()) return name;
  return VString(fallback);
}

// The language kind of $0 for a result kind the component asks for.
uint8_t ResultKindToLanguageKind(uint16_t kind) {
  switch (kind) {
    case 1: return 6;              // boolean
    case 2: case 3: return 8;      // integer
    case 4: case 5: return 9;      // longint
    case 6: case 7: return 1;      // real
    case 8: return 4;              // date
    case 9: return 11;             // time
    case 10: return 33;            // text
    case 11: return 30;            // BLOB
    case 14: return 2;             // alpha
    default: return 12;            // 12, 13 and the rest: a picture
  }
}

// The calling process's login token during one call: put back when the call ends, whatever the call
// logged in (its own user, or a change of user in the method), so that nothing of one call's login
// remains for the next call the process serves.
class StLoginRestorer {
 public:
  explicit StLoginRestorer(VQ7TaskConcrete* process) : fProcess(process) {
    if (fProcess) fToken = VRefPtr<VSecurityToken>::Adopt(fProcess->GetLoginToken());
  }
  ~StLoginRestorer() {
    if (fProcess) fProcess->SetLoginToken(fToken.Get());
  }
  StLoginRestorer(const StLoginRestorer&) = delete;
  StLoginRestorer& operator=(const StLoginRestorer&) = delete;

 private:
  VQ7TaskConcrete* fProcess;
  VRefPtr<VSecurityToken> fToken;
};

}  // namespace

void SetProcessAuthentication(bool succeeded) {
  VQ7TaskConcrete* process = GetCurrentQ7Task();
  if (!process) return;
  std::lock_guard lock(sAuthenticatedLock);
  if (succeeded)
    sAuthenticated.insert(process->GetUniqueID());
  else
    sAuthenticated.erase(process->GetUniqueID());
}

bool GetProcessAuthentication() {
  VQ7TaskConcrete* process = GetCurrentQ7Task();
  if (!process) return false;
  std::lock_guard lock(sAuthenticatedLock);
  return sAuthenticated.count(process->GetUniqueID()) != 0;
}

// ================================================================================================
// CBQ7MethodCall

CBQ7MethodCall::CBQ7MethodCall(const VString* databaseID, const VString* methodName, uint16_t resultKind,
                               const std::vector<kelp::VValueSingle*>* parameters, CStrataBaseContext* baseContext,
                               const VString* user, const VString* password, bool passwordFlag,
                               const kelp::VUUID& uuid)
    : fDatabaseID(databaseID),
      fMethodName(methodName),
      fDatabaseMethod(-1),
      fResultKind(resultKind),
      fParameters(parameters),
      fBaseContext(baseContext),
      fUser(user),
      fPassword(password),
      fPasswordFlag(passwordFlag),
      fUUID(uuid) {
  if (fBaseContext) fBaseContext->Retain();
}

CBQ7MethodCall::CBQ7MethodCall(const VString* databaseID, int16_t databaseMethod, uint16_t resultKind,
                               const std::vector<kelp::VValueSingle*>* parameters, const VString* user,
                               const VString* password, bool passwordFlag, const kelp::VUUID& uuid)
    : fDatabaseID(databaseID),
      fMethodName(nullptr),
      fDatabaseMethod(databaseMethod),
      fResultKind(resultKind),
      fParameters(parameters),
      fBaseContext(nullptr),
      fUser(user),
      fPassword(password),
      fPasswordFlag(passwordFlag),
      fUUID(uuid) {}

CBQ7MethodCall::~CBQ7MethodCall() {
  delete fResult;
  if (fBaseContext) fBaseContext->Release();
}

void CBQ7MethodCall::Finish(kelp::VValueSingle* result, VError error) {
  delete fResult;
  fResult = result;
  fError = error;
  fDone.Signal();
}

kelp::VValueSingle* CBQ7MethodCall::TakeResult() {
  kelp::VValueSingle* result = fResult;
  fResult = nullptr;
  return result;
}

// ================================================================================================
// CBQ7MethodCallQueue

void CBQ7MethodCallQueue::Push(CBQ7MethodCall* call) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  fCalls.push_back(call);
  fPushed.Signal();
}

CBQ7MethodCall* CBQ7MethodCallQueue::Pop(VError& outError) {
  outError = kelp::VE_OK;
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  if (fCalls.empty()) return nullptr;
  CBQ7MethodCall* call = fCalls.front();
  fCalls.pop_front();
  fPushed.Reset();
  return call;
}

std::vector<CBQ7MethodCall*> CBQ7MethodCallQueue::TakeAll() {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  std::vector<CBQ7MethodCall*> calls(fCalls.begin(), fCalls.end());
  fCalls.clear();
  fPushed.Reset();
  return calls;
}

bool CBQ7MethodCallQueue::Remove(CBQ7MethodCall* call) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  for (auto it = fCalls.begin(); it != fCalls.end(); ++it) {
    if (*it != call) continue;
    fCalls.erase(it);
    return true;
  }
  return false;
}

bool CBQ7MethodCallQueue::IsEmpty() const {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  return fCalls.empty();
}

// ================================================================================================
// CBQ7MethodExecutor

std::atomic<int32_t> CBQ7MethodExecutor::m_nMethodRunnerTaskID{kNoMethodRunnerTask};
CBQ7MethodCallQueue* CBQ7MethodExecutor::m_qMethodCalls = nullptr;

namespace {

// Guards the queue pointer against a close while a caller pushes.
kelp::VCriticalSection sQueueLock;
// The number a starting executor holds while NewQ7Task runs, so that two callers start one process.
constexpr int32_t kStartingTask = -2;

}  // namespace

bool CBQ7MethodExecutor::CanExecuteDirectly(kelp::VTask* task) {
  auto process = VRefPtr<VQ7Task>::Adopt(GetTaskuserForTask(task));
  return process && process->GetLanguageContext() != nullptr;
}

VError CBQ7MethodExecutor::Execute(CBQ7MethodCall& call) {
  VQ7TaskConcrete* process = GetCurrentQ7Task();
  StLoginRestorer restoreLogin(process);
  auto finish = [&call](VError error) {
    call.Finish(nullptr, error);
    return error;
  };
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  VSecurityManager* security = database ? database->GetSecurityManager() : nullptr;

  // 1. The call's own login.
  if (call.fUser && !call.fUser->IsEmpty()) {
    const VString password = call.fPassword ? *call.fPassword : VString();
    auto token = VRefPtr<VSecurityToken>::Adopt(
        security ? security->RetainToken(*call.fUser, password, call.fPasswordFlag, nullptr) : nullptr);
    if (!token || !security->Login(token.Get(), 0, true)) return finish(MakeBridgeError(kBridgeErrLoginFailed));
  }

  // 2, 3. The method.
  _q7MethodRunner runner;
  if (call.fDatabaseID) runner.SetDatabaseID(*call.fDatabaseID);
  if (call.fDatabaseMethod < 0) {
    if (!call.fMethodName || !runner.SetMethodName(*call.fMethodName))
      return finish(MakeBridgeError(kBridgeErrMethodNotFound));
    // SQL runs only what its designer published for SQL.
    if (!runner.GetMethod()->IsPublishedSQL()) return finish(MakeBridgeError(kBridgeErrNotPublished));
  } else if (!runner.SetDatabaseMethod(call.fDatabaseMethod)) {
    return finish(MakeBridgeError(kBridgeErrMethodNotFound));
  }

  // 4. The parameters.
  const int32_t count = call.fParameters ? int32_t(call.fParameters->size()) : 0;
  VLanguageParameterList list(count + 1, ResultKindToLanguageKind(call.fResultKind));
  for (int32_t i = 1; i <= count; ++i) {
    const kelp::VValueSingle* value = (*call.fParameters)[size_t(i - 1)];
    if (!value) return finish(MakeBridgeError(kBridgeErrBadArgument));
    if (VError error = list.SetVValue(i, *value)) return finish(error);
  }

  // 5, 6. The run. The SQL authentication method must itself change the user for the login to count.
  VDBLanguageContext* context = process ? process->GetLanguageContext() : nullptr;
  const bool authenticating = call.fDatabaseMethod == kOnSQLAuthentication;
  if (authenticating) SetProcessAuthentication(false);
  if (!runner.ExecuteMethod(list)) {
    // The process serves the next call afresh: the failure ends with this one.
    if (context) {
      context->CancelAbort();
      context->SetError(0);
    }
    return finish(MakeBridgeError(kBridgeErrExecutionFailed));
  }

  // 7. An embedded SQL block of the method that failed on the local database.
  if (int64_t pending = TakeLocalSQLSessionError(context)) return finish(VError(pending));

  // 8. $0.
  kelp::VValueSingle* result = nullptr;
  if (const ChampVar* element = list.GetElement(0)) CVToVValue(*element, &result);

  // 9. A database method tells who is logged in now.
  VError error = kelp::VE_OK;
  if (call.fDatabaseMethod >= 0) {
    auto token = VRefPtr<VSecurityToken>::Adopt(process ? process->GetLoginToken() : nullptr);
    call.fUserID = token ? token->GetUserID() : 0;
    if (authenticating && !GetProcessAuthentication())
      error = MakeBridgeError(kBridgeErrNotAuthenticated);
  }
  call.Finish(result, error);
  return error;
}

void CBQ7MethodExecutor::Start() {
  int32_t none = kNoMethodRunnerTask;
  if (!m_nMethodRunnerTaskID.compare_exchange_strong(none, kStartingTask)) return;
  // The executor runs as nobody: each call logs in as its own user, so no caller's login is lent to
  // the calls that follow.
  auto options = VRefPtr<VTaskStartupOptions>::Adopt(new VTaskStartupOptions(
      VTaskStartupOptions::kBaseWindow | VTaskStartupOptions::kBaseContext | VTaskStartupOptions::kLanguageContexts,
      VQ7Database::GetApplicationDatabase(), kelp::VUUID(), kelp::VUUID()));
  const int32_t number = NewQ7Task(&CBQ7MethodExecutor::DoRun, 0, BridgeProcessName("Component Bridge Process"),
                                   kTaskKindComponentBridge, options.Get(), nullptr, nullptr, nullptr);
  int32_t starting = kStartingTask;
  // The process may already have ended and put back "none" by the time NewQ7Task answers.
  m_nMethodRunnerTaskID.compare_exchange_strong(starting, number > 0 ? number : kNoMethodRunnerTask);
}

void CBQ7MethodExecutor::DoRun(VQ7TaskConcrete* process, kelp::IRefCountable*) {
  kelp::VTask* task = process->GetTask();
  // Make sure the number is ours even when the process ran before Start stored it.
  m_nMethodRunnerTaskID.store(process->GetNumber());
  while (!task->IsDying() && !task->IsDead() && process->GetStartState() != VQ7Task::kEnding) {
    CBQ7MethodCall* call = nullptr;
    {
      kelp::StLocker<kelp::VCriticalSection> lock(sQueueLock);
      if (!m_qMethodCalls) break;
      VError ignored;
      call = m_qMethodCalls->Pop(ignored);
    }
    if (call)
      Execute(*call);
    else
      kelp::VTask::Sleep(5);
  }
  m_nMethodRunnerTaskID.store(kNoMethodRunnerTask);
}

VError CBQ7MethodExecutor::ExecuteQueued(CBQ7MethodCall& call) {
  {
    kelp::StLocker<kelp::VCriticalSection> lock(sQueueLock);
    if (!m_qMethodCalls) {
      call.Finish(nullptr, MakeBridgeError(kBridgeErrCannotServe));
      return call.fError;
    }
    m_qMethodCalls->Push(&call);
  }
  if (m_nMethodRunnerTaskID.load() == kNoMethodRunnerTask) Start();
  // A process that ends before taking the call leaves it queued: the waiter starts the next one. A
  // process that cannot be started at all answers the call instead of leaving it waiting.
  int failedStarts = 0;
  call.WaitDone([&] {
    if (m_nMethodRunnerTaskID.load() != kNoMethodRunnerTask) return true;
    if (failedStarts++ >= 3) {
      kelp::StLocker<kelp::VCriticalSection> lock(sQueueLock);
      if (m_qMethodCalls && m_qMethodCalls->Remove(&call)) call.Finish(nullptr, MakeBridgeError(kBridgeErrCannotServe));
      return true;
    }
    Start();
    return true;
  });
  return call.fError;
}

void CBQ7MethodExecutor::Open() {
  kelp::StLocker<kelp::VCriticalSection> lock(sQueueLock);
  if (!m_qMethodCalls) m_qMethodCalls = new CBQ7MethodCallQueue();
}

void CBQ7MethodExecutor::Close() {
  CBQ7MethodCallQueue* queue;
  {
    kelp::StLocker<kelp::VCriticalSection> lock(sQueueLock);
    queue = m_qMethodCalls;
    m_qMethodCalls = nullptr;
  }
  if (!queue) return;
  // Every call still waiting is answered; none of them runs.
  for (CBQ7MethodCall* call : queue->TakeAll()) call->Finish(nullptr, MakeBridgeError(kBridgeErrCannotServe));
  delete queue;
}

// ================================================================================================
// The cooperative executor

VError DBMethodAction::Do() { return fCall ? CBQ7MethodExecutor::Execute(*fCall) : kelp::VE_OK; }

VTaskParameter::VTaskParameter(CStrataBaseContext* context) : fContext(context) {
  if (fContext) fContext->Retain();
}

VTaskParameter::~VTaskParameter() {
  if (fContext) fContext->Release();
}

VCooperativeExecutor::~VCooperativeExecutor() { Stop(); }

size_t VCooperativeExecutor::CountProcesses() const {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  return fParameters.size();
}

VTaskParameter* VCooperativeExecutor::FindParameter(CStrataBaseContext* context, bool remove) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  for (auto it = fParameters.begin(); it != fParameters.end(); ++it) {
    VTaskParameter* parameter = *it;
    if (parameter->GetContext() != context) continue;
    if (remove)
      fParameters.erase(it);  // the vector's reference goes to the caller
    else
      parameter->Retain();
    return parameter;
  }
  return nullptr;
}

VTaskParameter* VCooperativeExecutor::CreateQ7Task(CStrataBaseContext* context, const kelp::VUUID& uuid) {
  auto parameter = VRefPtr<VTaskParameter>::Adopt(new VTaskParameter(context));
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    parameter->Retain();
    fParameters.push_back(parameter.Get());
  }
  auto message = VRefPtr<VCreateQ7TaskMessage>::Adopt(new VCreateQ7TaskMessage(
      context, parameter.Get(), BridgeProcessName("Component Bridge Cooperative Executor"), uuid));
  const VError sent = message->SendTo(kelp::VTask::GetMain(), 15000);
  if (sent != kelp::VE_OK || message->GetProcessNumber() <= 0) {
    // No process will serve it: forget it, so that the next request tries again.
    VRefPtr<VTaskParameter> removed = VRefPtr<VTaskParameter>::Adopt(FindParameter(context, true));
    (void)removed;
    parameter->fEnded.store(true);
  }
  return parameter.Forget();
}

void VCreateQ7TaskMessage::DoExecute() {
  kelp::VUUID owner;
  if (fContext && fContext->GetContextOwner()) owner = fContext->GetContextOwner()->GetID();
  auto options = VRefPtr<VTaskStartupOptions>::Adopt(
      new VTaskStartupOptions(VTaskStartupOptions::kBaseContext | VTaskStartupOptions::kLanguageContexts,
                              VQ7Database::GetApplicationDatabase(), owner, fUUID));
  // As the executor process, it runs as nobody: what it runs logs in for itself.
  fProcess = NewQ7Task(&VCooperativeExecutor::DoRun, 0, fName, kTaskKindComponentBridge, options.Get(), nullptr,
                       fParameter, nullptr);
}

namespace {
std::atomic<int32_t> sRunningCooperativeProcesses{0};
}  // namespace

int32_t VCooperativeExecutor::CountRunningProcesses() { return sRunningCooperativeProcesses.load(); }

void VCooperativeExecutor::DoRun(VQ7TaskConcrete* process, kelp::IRefCountable* argument) {
  auto* parameter = dynamic_cast<VTaskParameter*>(argument);
  if (!parameter) return;
  ++sRunningCooperativeProcesses;
  VRefPtr<VTaskParameter> keep(parameter);
  kelp::VTask* task = process->GetTask();
  while (parameter->fKeepRunning.load() && !task->IsDying() && !task->IsDead() &&
         process->GetStartState() != VQ7Task::kEnding) {
    if (parameter->fRequest.Wait(100) != kelp::EWaitResult::kDone) continue;
    parameter->fRequest.Reset();
    if (ICooperativeAction* action = parameter->fAction.exchange(nullptr)) {
      parameter->fResult = action->Do();
      parameter->fDone.Signal();
    }
  }
  parameter->fEnded.store(true);
  // An action handed over as the process left is answered, never left waiting.
  if (parameter->fAction.exchange(nullptr)) {
    parameter->fResult = MakeBridgeError(kBridgeErrCannotServe);
    parameter->fDone.Signal();
  }
  --sRunningCooperativeProcesses;
}

VError VCooperativeExecutor::Execute(ICooperativeAction* action, CStrataBaseContext* context) {
  if (!action || !context) return MakeBridgeError(kBridgeErrBadArgument);
  VRefPtr<VTaskParameter> parameter;
  {
    // Two first requests for one context start one process.
    kelp::StLocker<kelp::VCriticalSection> creating(fCreateLock);
    parameter = VRefPtr<VTaskParameter>::Adopt(FindParameter(context, false));
    if (parameter && parameter->fEnded.load()) {
      VRefPtr<VTaskParameter> ended = VRefPtr<VTaskParameter>::Adopt(FindParameter(context, true));
      parameter = nullptr;
    }
    if (!parameter) parameter = VRefPtr<VTaskParameter>::Adopt(CreateQ7Task(context, action->GetUUID()));
  }
  if (!parameter || parameter->fEnded.load()) return MakeBridgeError(kBridgeErrCannotServe);
  // Requests for one context are served one after the other: the parameter has one action slot.
  kelp::StLocker<kelp::VCriticalSection> serial(parameter->fServeLock);
  parameter->fDone.Reset();
  parameter->fAction.store(action);
  parameter->fRequest.Signal();
  while (parameter->fDone.Wait(100) != kelp::EWaitResult::kDone) {
    if (!parameter->fEnded.load()) continue;
    // The process left; when it did not take the action, nobody will.
    if (parameter->fAction.exchange(nullptr) == action) return MakeBridgeError(kBridgeErrCannotServe);
  }
  parameter->fDone.Reset();
  return parameter->fResult;
}

void VCooperativeExecutor::Stop(CStrataBaseContext* context) {
  auto parameter = VRefPtr<VTaskParameter>::Adopt(FindParameter(context, true));
  if (!parameter) return;
  parameter->fKeepRunning.store(false);
  parameter->fRequest.Signal();
}

void VCooperativeExecutor::Stop() {
  std::vector<VTaskParameter*> parameters;
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    parameters.swap(fParameters);
  }
  for (VTaskParameter* parameter : parameters) {
    parameter->fKeepRunning.store(false);
    parameter->fRequest.Signal();
    parameter->Release();
  }
  kelp::VTask::Yield();
}
