// The language commands that make work happen in another process: a new process on a project method
// (here or on the server), method calls posted to workers, a worker's stop, and method calls posted
// to the form shown in a window.
#include <cstdint>
#include <vector>

#include "core/value/buffer_temp.h"
#include "core/value/champvar.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/parameter_list.h"
#include "structure/q7_request.h"
#include "platform/basalt/vmessage.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vuuid.h"
#include "process/process_commands.h"
#include "process/process_windows.h"
#include "process/q7_event_hooks.h"
#include "process/q7_task.h"
#include "process/q7_task_launch.h"
#include "process/task_manager.h"
#include "process/task_queries.h"
#include "process/worker.h"
#include "structure/method_list.h"
#include "structure/q7_database.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

constexpr int16_t kErrorMethodNotFound = 21;   // syntax error
constexpr int16_t kErrorNotAllowed = -9991;
constexpr int16_t kErrorMemory = -108;
constexpr int32_t kActionProcess = 96;         // action text of group 91
constexpr int32_t kMinimumStackSize = 16384;
constexpr int16_t kRequestNewProcessOnServer = 65;

// The options of a new process: its base window, base context and language contexts, the creator
// waiting for its start, and the base context flag for the database, which a process whose name
// begins with "$" does not get.
constexpr uint32_t kLocalNewProcessOptions = VTaskStartupOptions::kBaseWindow | VTaskStartupOptions::kBaseContext |
                                             VTaskStartupOptions::kLanguageContexts |
                                             VTaskStartupOptions::kWaitForStart;
constexpr uint32_t kNewProcessOptions = kLocalNewProcessOptions | VTaskStartupOptions::kBaseContextFlag;
static_assert(kNewProcessOptions == 79 && kLocalNewProcessOptions == 78);

// The debugger's one-shot request to trace the next new process: taken and cleared.
bool TakeTraceRequest() { return stopnewprocess.exchange(false); }

// Cells of a method call: [0] the undefined result, then the arguments. Frees every cell.
class ArgumentCells {
 public:
  ArgumentCells() { Add(); }
  ~ArgumentCells() {
    for (ChampVar& cell : fCells) effcv(cell);
  }
  ArgumentCells(const ArgumentCells&) = delete;
  ArgumentCells& operator=(const ArgumentCells&) = delete;
  // A new undefined cell at the end.
  ChampVar& Add() {
    fCells.emplace_back();
    BuildEmptyCV(kCV_Undefined, 0, fCells.back());
    return fCells.back();
  }
  int32_t Count() const { return int32_t(fCells.size()) - 1; }
  ChampVar* Cells() { return fCells.data(); }
  // Moves the cells into a parameter list (element 0 the result); clone: objects and collections are
  // cloned, so that the list can cross to another process.
  void MoveTo(VLanguageParameterList& list, bool clone) {
    if (clone) {
      VQ7WorkerMessage::CopyArguments(Count(), Cells(), list);
      return;
    }
    VLanguageParameterList own(int32_t(fCells.size()), kCV_Undefined);
    for (int32_t i = 1; i < own.GetCount(); ++i) {
      own.SetValue(i, fCells[size_t(i)]);
      BuildEmptyCV(kCV_Undefined, 0, fCells[size_t(i)]);  // the list took the payload
    }
    list.swap(own);
  }

 private:
  std::vector<ChampVar> fCells;
};

// Parameters first to the last, as copies, into cells.
void CopyParameters(runtimeq7Link* link, int32_t first, ArgumentCells& cells) {
  for (int32_t n = first; n <= link->fParameterCount; ++n) {
    ChampVar& cell = cells.Add();
    GetParamCV(link, n, &cell);
    cell.refmark = 0;
  }
}

// The runnable project method named name (retained); null, with the error raised, when there is none
// or the user may not run it.
VMethodInfo_resource* RetainRunnableMethod(runtimeq7Link* link, const VString& name) {
  VQ7Database* database = link->GetDatabase();
  VMethodInfo_resource* method = database ? database->RetainRunnableMethodInfo(name) : nullptr;
  if (!method) {
    zsyntax(kErrorMethodNotFound, link);
    return nullptr;
  }
  if (!method->IsAllowed()) {
    method->Release();
    procerr7(link->fBlock, kActionProcess, kErrorNotAllowed);
    return nullptr;
  }
  return method;
}

// The method named by parameter 2 of a worker or form call. True with *method null when the name is
// empty and that is allowed; false, with the error raised, otherwise.
bool RetainMethodInfoParameter(runtimeq7Link* link, VMethodInfo_resource** method, bool emptyAllowed) {
  *method = nullptr;
  VString name;
  GetStringParam(link, 2, name);
  if (name.IsEmpty()) {
    if (emptyAllowed) return true;
    zsyntax(kErrorMethodNotFound, link);
    return false;
  }
  *method = RetainRunnableMethod(link, name);
  return *method != nullptr;
}

// The stack size a new process asks for: 0 the kind's default, at least 16,384 bytes otherwise. A
// negative size is taken as the default rather than as a huge unsigned one.
int32_t StackSizeForNewProcess(int32_t requested) {
  if (requested <= 0) return 0;
  return requested < kMinimumStackSize ? kMinimumStackSize : requested;
}

void NewProcessHere(runtimeq7Link* link) {
  bool trace = TakeTraceRequest();
  VString methodName;
  GetStringParam(link, 1, methodName);
  int32_t stack = StackSizeForNewProcess(GetLongParam(link, 2));
  VString processName;
  if (link->fParameterCount >= 3) GetStringParam(link, 3, processName);

  ArgumentCells cells;
  bool unique = false;
  for (int32_t n = 4; n <= link->fParameterCount; ++n) {
    if (IsStarParam(link, n)) {
      unique = true;
      continue;
    }
    ChampVar& cell = cells.Add();
    GetParamCV(link, n, &cell);
    cell.refmark = 0;
  }

  if (unique) {
    int32_t existing = FindQ7TaskByName(processName);
    if (existing > 0) {
      returnLong(link, existing);
      return;
    }
  }
  auto method = VRefPtr<VMethodInfo_resource>::Adopt(RetainRunnableMethod(link, methodName));
  if (!method) {
    returnLong(link, 0);
    return;
  }
  uint32_t options = processName.GetLength() > 0 && processName[0] == '$' ? kLocalNewProcessOptions
                                                                           : kNewProcessOptions;
  if (trace) options |= VTaskStartupOptions::kTrace;
  int32_t count = cells.Count() > 0 ? cells.Count() : -1;
  int32_t pid = LaunchMethodTask(method.Get(), stack, processName, kTaskKindNewProcess, options, count,
                                 cells.Cells(), nullptr, nullptr, nullptr, kelp::VUUID());
  if (pid < 1) {
    procerr7(link->fBlock, kActionProcess, kErrorMemory);
    pid = 0;
  }
  returnLong(link, pid);
}

// Command 373 on a remote client: the server starts the process; its number comes back negated.
void NewProcessOnServer(runtimeq7Link* link) {
  bool trace = TakeTraceRequest();
  (void)trace;  // the server's debugger decides on its own processes
  VString methodName, processName;
  GetStringParam(link, 1, methodName);
  int32_t stack = GetLongParam(link, 2);
  bool unique = false;
  int16_t argumentCount = -1;
  buffertemp buffer{};
  InitBufTempForWrite(buffer, link->HostDatabaseClientNeedsByteSwap(), true);
  if (link->fParameterCount >= 3 && IsStarParam(link, 3)) {
    unique = true;
  } else {
    if (link->fParameterCount >= 3) GetStringParam(link, 3, processName);
    for (int32_t n = 4; n <= link->fParameterCount; ++n) {
      if (IsStarParam(link, n)) {
        unique = true;
        continue;
      }
      ChampVar value;
      GetParamCV(link, n, &value);
      vardef def{};
      def.index = -1;
      def.index2 = -1;
      def.scope = 3;
      AddVarToBuff(buffer, def, &value, GetLinkContext(link));
      effcv(value);
      argumentCount = int16_t(argumentCount < 0 ? 1 : argumentCount + 1);
    }
  }
  int32_t reply = 0;
  {
    StQ7Request request(kRequestNewProcessOnServer);
    kelp::VStream* out = request->GetOutputStream();
    out->PutString(methodName);
    out->PutString(processName);
    out->PutLong(kelp::sLONG(stack));
    out->PutLong(1);
    out->PutWord(argumentCount);
    out->PutByte(unique ? 1 : 0);
    out->PutLong(GetBuffLen(buffer));
    if (GetBuffLen(buffer) > 0) out->PutData(GetBuffPtr(buffer), kelp::VSize(GetBuffLen(buffer)));
    if (request->Send() == 0) {
      kelp::sLONG answer = 0;
      if (request->GetInputStream()->GetLong(answer) == kelp::VE_OK) reply = answer;
    }
  }
  KillBuff(buffer);
  returnLong(link, -reply);
}

// A call-form request of another process, run on the main task: the form in the window gets the
// message when it is open; otherwise it is dropped.
class VMessage_CallForm : public kelp::VMessage {
 public:
  VMessage_CallForm(int32_t window, VQ7WorkerMessage* message) : fWindow(window), fMessage(message) {
    fMessage->Retain();
  }

 protected:
  ~VMessage_CallForm() override { fMessage->Release(); }
  void DoExecute() override { PostToWindowForm(fWindow, fMessage); }

 public:
  // Hands message to the form shown in window; false when the window shows none.
  static bool PostToWindowForm(int32_t window, VQ7WorkerMessage* message) {
    VWindowRecord* record = Q7ProcessWindows().FindWindowByID(window);
    VQ7WindowState* state = record ? Q7ProcessWindows().GetState(record) : nullptr;
    IQ7FormRuntime* runtime = GetQ7FormRuntime();
    if (!state || !state->fForm || !runtime) return false;
    runtime->PostWorkerMessage(state->fForm, message);
    return true;
  }

 private:
  int32_t fWindow;
  VQ7WorkerMessage* fMessage;  // retained
};

int32_t CallerNumber() {
  VQ7TaskConcrete* process = GetCurrentQ7Task();
  return process ? process->GetNumber() : 0;
}

}  // namespace

void do_newprocess(runtimeq7Link* link) { NewProcessHere(link); }

void do_ExecOnServer(runtimeq7Link* link) {
  if (link->IsHostDatabaseRemote())
    NewProcessOnServer(link);
  else
    NewProcessHere(link);
}

void do_CallWorker(runtimeq7Link* link) {
  bool trace = TakeTraceRequest();
  VMethodInfo_resource* named = nullptr;
  if (!RetainMethodInfoParameter(link, &named, true)) return;
  auto method = VRefPtr<VMethodInfo_resource>::Adopt(named);

  VRefPtr<VQ7Worker> worker;
  if (IsAlphaKind(GetParamKind(link, 1))) {
    VString name;
    GetStringParam(link, 1, name);
    worker = VRefPtr<VQ7Worker>::Adopt(VQ7TaskManager::Get()->RetainWorkerOrCreatePersistent(name, method.Get()));
  } else {
    auto process = VRefPtr<VQ7Task>::Adopt(GetQ7Task(GetLongParam(link, 1)));
    if (process) worker = VRefPtr<VQ7Worker>(process->GetWorker());
  }
  if (!worker) return;

  VQ7TaskConcrete* caller = GetCurrentQ7Task();
  bool own = caller && caller->GetWorker() == worker.Get();
  ArgumentCells cells;
  CopyParameters(link, 3, cells);
  VLanguageParameterList arguments(0, kCV_Undefined);
  if (link->fParameterCount >= 3) cells.MoveTo(arguments, !own);

  if (!method) {
    VTaskStartupParameters_q7method* startup = worker->GetStartupParameters();
    method = VRefPtr<VMethodInfo_resource>::Adopt(startup ? startup->RetainMethodInfo() : nullptr);
    if (!method) return;
  }
  auto message = VRefPtr<VQ7WorkerMessage>::Adopt(
      VQ7WorkerMessage::CreateProjectMethodMessage(method.Get(), arguments, trace));
  worker->PostMessage(message.Get());
  worker->CreateTaskIfNecessary();
}

void do_KillWorker(runtimeq7Link* link) {
  VRefPtr<VQ7Worker> worker;
  if (link->fParameterCount < 1) {
    VQ7TaskConcrete* caller = GetCurrentQ7Task();
    if (caller) worker = VRefPtr<VQ7Worker>(caller->GetWorker());
  } else if (IsAlphaKind(GetParamKind(link, 1))) {
    VString name;
    GetStringParam(link, 1, name);
    worker = VRefPtr<VQ7Worker>::Adopt(VQ7TaskManager::Get()->RetainWorker(name));
  } else {
    auto process = VRefPtr<VQ7Task>::Adopt(GetQ7Task(GetLongParam(link, 1)));
    if (process) worker = VRefPtr<VQ7Worker>(process->GetWorker());
  }
  if (!worker) return;
  if (worker->IsPersistent()) {
    VQ7TaskManager::Get()->UnregisterWorker(worker.Get());
    worker->StopPersistentWorkerTask();
  } else {
    worker->PurgeMessages();
  }
}

void do_CallForm(runtimeq7Link* link) {
  bool trace = TakeTraceRequest();
  int32_t window = GetLongParam(link, 1);
  VDBLanguageContext* ctx = GetLinkContext(link);
  bool preemptive = ctx && ctx->IsPreemptive();
  // The window list belongs to the main thread: a preemptive caller never reads it.
  bool sameProcess = !preemptive && Q7ProcessWindows().GetOwnerByID(window) == CallerNumber();

  ArgumentCells cells;
  CopyParameters(link, 3, cells);
  VLanguageParameterList arguments(0, kCV_Undefined);
  if (link->fParameterCount >= 3) cells.MoveTo(arguments, !sameProcess);

  VMethodInfo_resource* named = nullptr;
  if (!RetainMethodInfoParameter(link, &named, false)) return;
  auto method = VRefPtr<VMethodInfo_resource>::Adopt(named);
  auto message = VRefPtr<VQ7WorkerMessage>::Adopt(
      VQ7WorkerMessage::CreateProjectMethodMessage(method.Get(), arguments, trace));

  if (sameProcess) {
    // The windows of a process are kept for their forms only once forms open in them: a window
    // without a form keeps no pending call, so the message is dropped.
    VMessage_CallForm::PostToWindowForm(window, message.Get());
    return;
  }
  auto post = VRefPtr<VMessage_CallForm>::Adopt(new VMessage_CallForm(window, message.Get()));
  post->PostTo(kelp::VTask::GetMain());
}
