// The start and end of a language process (TaskQ7Proc, Close), the ways processes are created
// (NewQ7Task, LaunchMethodTask) and the contexts the application database makes for a process.
#include "process/q7_task_launch.h"

#include <algorithm>

#include "core/text/legacy_handles.h"
#include "language/runtime/base_context.h"
#include "data/strata_base_context.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "language/runtime/database_language.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_root.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vuuid.h"
#include "process/process_windows.h"
#include "process/semaphore_list.h"
#include "process/task_manager.h"
#include "process/worker.h"
#include "structure/method_list.h"
#include "structure/plugin_host.h"
#include "structure/q7_database.h"
#include "structure/res_messages.h"
#include "structure/security_token.h"

// Runs the life of a language process. TaskQ7Proc builds, as the startup flags ask and in this
// order, the process's base context, its language contexts and a hidden base window; it then marks
// the process running, signals its creator, calls the entry and winds down. VQ7TaskConcrete::Close
// releases the process's windows, semaphores, contexts and connections. NewQ7Task and
// LaunchMethodTask build startup options and a login token for the task manager, and
// LaunchMethodTask also posts a project-method message to a private worker that TaskQ7MethodProc
// runs. Steps are reported to an optional listener and optional life hooks, and stopnewprocess is
// a one-shot flag that the next LaunchMethodTask copies into its message and then clears.
std::atomic<bool> stopnewprocess{false};

namespace {

// Atomic so a listener set on one thread is seen by processes reporting steps on their own
// threads; null means steps go unreported.
std::atomic<TaskProcListener> sListener{nullptr};
VTaskLifeHooks sLifeHooks;

// The base window: kind, level and options of the window, and its proxy icon.
constexpr int16_t kBaseWindowType = 8;
constexpr int32_t kBaseWindowLevel = 0;
constexpr uint32_t kBaseWindowOptions = 13;
constexpr int16_t kBaseWindowProxyIcon = 205;

// The execution-mode byte that asks for a preemptive process.
constexpr uint8_t kExecutionModePreemptive = 2;

// Start steps 4.1 to 4.4: the hidden base window of the process; false when it cannot be made.
bool MakeBaseWindow(VQ7TaskConcrete* process) {
  // The window stack that will keep the base window comes with the windows; until then the
  // process keeps it, and a language context is what the start requires.
  if (!process->GetLanguageContext()) return false;
  // The frame comes from the process number, so successive processes get staggered windows; Adopt
  // takes the reference NewWindow returns.
  auto window = kelp::VRefPtr<VWindowRecord>::Adopt(
      Q7ProcessWindows().NewWindow(ComputeBaseWindowFrame(process->GetNumber()), process->GetTask()->GetName(),
                                   kBaseWindowType, kBaseWindowLevel, nullptr, kBaseWindowOptions, 0));
  if (!window) return false;
  // Hidden at once; a process shows no window until its code opens one.
  window->Hide();
  window->SetProxyIcon(kBaseWindowProxyIcon);
  process->SetBaseWindow(window.Get());
  return true;
}

// Marks the start as failed and still signals any creator waiting on the startup options, so a
// failed start does not leave the creator blocked.
void FailStart(VQ7TaskConcrete* process) {
  process->SetStartState(VQ7Task::kStartFailed);
  NotifyTaskProcStep(process, ETaskProcStep::kStartFailed);
  if (VTaskStartupOptions* options = process->GetStartupOptions()) options->SignalCreator();
}

}  // namespace

// Finds which database owns a method by looking its ID up in the application first, then in
// components 1 to CountComponents. A database matches only when its lookup returns this same
// object, so an equal ID in another database is not enough. Returns null for a null method, when
// there is no application database, or when no database matches.
VQ7Database* GetDatabaseOfMethod(const VMethodInfo_resource* method) {
  VQ7Database* application = VQ7Database::GetApplicationDatabase();
  if (!application || !method) return nullptr;
  auto holds = [method](VQ7Database* database) {
    auto found =
        kelp::VRefPtr<VMethodInfo_resource>::Adopt(database->GetMethodList()->RetainMethodInfo(method->GetID()));
    return found.Get() == method;
  };
  if (holds(application)) return application;
  for (int32_t i = 1; i <= application->CountComponents(); ++i) {
    VQ7Database* component = application->GetNthComponent(i);
    if (component && holds(component)) return component;
  }
  return nullptr;
}

void SetTaskLifeHooks(const VTaskLifeHooks& hooks) { sLifeHooks = hooks; }

void SetTaskProcListener(TaskProcListener listener) { sListener.store(listener, std::memory_order_release); }

void NotifyTaskProcStep(VQ7TaskConcrete* process, ETaskProcStep step) {
  if (TaskProcListener listener = sListener.load(std::memory_order_acquire)) listener(process, step);
}

// Staggers the window by process number and keeps it on the main screen. Process 3 gets no offset,
// process 1 moves by -20 and -40, and process 5 by +20 and +40. The right and bottom edges are
// clamped to 5 pixels inside the screen. If clamping leaves a height of 199 or less, the top is
// set 200 above the bottom. A width of 349 or less is widened leftward to 350.
VWindowRect ComputeBaseWindowFrame(int32_t number) {
  IQ7ProcessWindows& windows = Q7ProcessWindows();
  int32_t toolbar = windows.GetVisibleToolbarHeight();
  // The visible toolbar height is added to the first and third values, pushing the starting frame
  // down past the toolbar.
  VWindowRect frame{50 + toolbar, 50, 310 + toolbar, 540};
  int32_t dx = 10 * number - 30;
  int32_t dy = 20 * number - 60;
  frame.left += dx;
  frame.right += dx;
  frame.top += dy;
  frame.bottom += dy;
  VWindowRect screen = windows.GetMainScreenFrame();
  frame.right = std::min(frame.right, screen.left + screen.GetWidth() - 5);
  frame.bottom = std::min(frame.bottom, screen.top + screen.GetHeight() - 5);
  if (frame.GetHeight() <= 199) frame.top = frame.bottom - 200;
  if (frame.GetWidth() <= 349) frame.left = frame.right - 350;
  return frame;
}

// ---------------------------------------------------------------------------------------------
// The contexts of a process on the application database

VDBBaseContext* CreateBaseContext(VQ7Database* database, VQ7TaskConcrete* process, const kelp::VUUID& contextID,
                                  bool flag) {
  CStrataBase* base = database->GetStrataBase();
  // An engine context is made only when the database has an engine base and the process lacks one.
  // A null contextID asks for a new context; otherwise an existing one is retained by ID, in both
  // cases with the flag inverted.
  if (base && !process->GetEngineContext()) {
    auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    // A missing manager or context fails the whole call with null, unlike a database without an
    // engine base, which falls through to a plain context.
    if (!manager) return nullptr;
    CStrataContext* made = contextID.IsNull() ? manager->NewContext(!flag) : manager->RetainContextByID(contextID, !flag);
    if (!made) return nullptr;
    process->SetEngineContext(made);
    // The process now holds the context, so this call's own reference is dropped.
    made->Release();
  }
  if (base && process->GetEngineContext()) {
    auto* context = new VDBBaseContext_strata(database, process->GetEngineContext());
    if (CStrataBaseContext* engine = context->GetStrataBaseContext()) {
      VDBBaseContext_strata::UpdateStrataBaseContextExtraData(engine, database, process, true);
      return context;
    }
    // If the wrapper has no engine-side context it is released, and a plain base context is
    // returned instead.
    context->Release();
  }
  return new VDBBaseContext(database, nullptr);
}

// Returns a retained language context, or null, for the process with this number. The current
// process answers directly; any other is found through the task manager and asked for its fiber
// language context.
VDBLanguageContext* RetainTaskLanguageContext(VQ7Database* /*database*/, int32_t number) {
  VQ7TaskConcrete* current = GetCurrentQ7Task();
  if (current && current->GetNumber() == number) {
    VDBLanguageContext* context = current->GetLanguageContext();
    if (context) context->Retain();
    return context;
  }
  auto process = kelp::VRefPtr<VQ7Task>::Adopt(VQ7TaskManager::Get()->GetTask(number));
  auto* concrete = dynamic_cast<VQ7TaskConcrete*>(process.Get());
  return concrete ? concrete->RetainFiberLanguageContext() : nullptr;
}

bool InitLanguageContexts(VQ7Database* database, VQ7TaskConcrete* process) {
  if (!database || !process) return false;
  // An existing base context is reused, which happens when TaskQ7Proc already built one from the
  // startup options.
  if (!process->GetBaseContext()) {
    kelp::VUUID contextID;
    bool flag = database->GetProcessEngineContext(contextID);
    VDBBaseContext* base = CreateBaseContext(database, process, contextID, flag);
    if (!base) return false;
    process->SetBaseContext(base);
    base->Release();
  }
  VDBLanguageContext* context = CreateLanguageContext(database, process->GetBaseContext(), nullptr);
  if (!context) return false;
  process->SetLanguageContext(context);
  context->Release();
  // The context is linked back to the process and to the engine context before component contexts
  // are made; the result of making those is the result of the whole call.
  context->SetQ7Task(process);
  if (process->GetEngineContext()) process->GetEngineContext()->SetLanguageContext(context);
  return context->CreateComponentsLanguageContexts();
}

// ---------------------------------------------------------------------------------------------
// Start and end

void TaskQ7Proc(VQ7TaskConcrete* process) {
  VTaskStartupOptions* options = process->GetStartupOptions();
  uint32_t flags = options ? options->GetFlags() : 0;
  VQ7Database* database = options ? options->GetDatabase() : nullptr;

  // Every step needs a database in the options; without one the steps are skipped rather than
  // failed.
  if ((flags & VTaskStartupOptions::kBaseContext) && database) {
    VDBBaseContext* base = CreateBaseContext(database, process, options->GetContextID(),
                                                       (flags & VTaskStartupOptions::kBaseContextFlag) != 0);
    if (!base) return FailStart(process);
    process->SetBaseContext(base);
    base->Release();
    NotifyTaskProcStep(process, ETaskProcStep::kBaseContext);
  }
  if ((flags & VTaskStartupOptions::kLanguageContexts) && database) {
    if (!InitLanguageContexts(database, process)) return FailStart(process);
    // The new language context becomes current before the didStart hook and the listener see the
    // process.
    VDBLanguageContext::SetCurrent(process->GetLanguageContext());
    if (sLifeHooks.didStart) sLifeHooks.didStart(process);
    // Starting under the debugger (kTrace) joins here with the debugger's trace.
    NotifyTaskProcStep(process, ETaskProcStep::kLanguageContexts);
  }
  if ((flags & VTaskStartupOptions::kBaseWindow) && database) {
    // MakeBaseWindow fails when no language context exists, so kBaseWindow without
    // kLanguageContexts fails the start.
    if (!MakeBaseWindow(process)) return FailStart(process);
    NotifyTaskProcStep(process, ETaskProcStep::kBaseWindow);
  }

  callpacks(-3, 0, process->GetNumber());
  erreure = 0;
  process->SetStartState(VQ7Task::kRunning);
  NotifyTaskProcStep(process, ETaskProcStep::kStarted);
  // The creator is released before the entry runs, so its wait covers only the start, not the
  // process's work.
  if (options) options->SignalCreator();
  if (Q7TaskEntry entry = process->GetEntry()) entry(process, process->GetArgument());

  // The message dialog and the first window of the window stack, the verify page of the
  // maintenance centre, modeless dialogs and the dialogs of the process's forms join here with the
  // windows and dialogs; none can be open yet.
  if (VWindowRecord* window = process->GetBaseWindow()) window->Hide();
  // The order of the ending steps is fixed: the state becomes kEnding, the listener is told, the
  // language context is reset, then willDie runs, so hooks see an ended but not yet closed
  // process.
  process->SetStartState(VQ7Task::kEnding);
  NotifyTaskProcStep(process, ETaskProcStep::kEntryReturned);
  if (VDBLanguageContext* context = process->GetLanguageContext()) context->Reset();
  if (sLifeHooks.willDie) sLifeHooks.willDie(process);
  NotifyTaskProcStep(process, ETaskProcStep::kEnded);
}

void VQ7TaskConcrete::Close() {
  callpacks(-4, 0, fNumber);
  if (sLifeHooks.killPrinting) sLifeHooks.killPrinting();
  if (fLanguageContext) {
    fLanguageContext->HideDebugWindow();
    // A process never leaves a semaphore set behind it: those it set are cleared and their waiters
    // retry at once.
    VDBLanguageRoot* root = fLanguageContext->GetRoot();
    // Semaphores are aborted while the language context and its root are still held, since they
    // are found through them.
    if (VQ7SemaphoreList* semaphores = root ? root->GetSemaphoreList() : nullptr)
      semaphores->AbortSemaphoresByOwner(fNumber);
  }
  SetBaseWindow(nullptr);
  Q7ProcessWindows().CloseProcessWindows(fNumber);
  fAboutBoxShown = 0;
  fFormPrinting = 0;
  fExtraSlot = nullptr;
  {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    // Resource notifications are torn down under the process lock.
    DeinitResMessages(&fResourceNotifications, fNumber);
  }
  if (fLanguageContext) fLanguageContext->ReleaseComponentContexts();

  kelp::VRefPtr<CStrataBase> engineBase;
  bool closing = false;  // databases are not closed under running processes yet
  if (fBaseContext) {
    // The engine base is captured before the base context is released, so periodic tasks can still
    // be run on it afterwards.
    if (CStrataBaseContext* engine = fBaseContext->GetStrataBaseContext()) engineBase = kelp::VRefPtr<CStrataBase>(engine->GetOwner());
  }
  if (fLanguageContext) {
    // The context is unlinked from the current slot and from the engine context before its
    // release, so neither keeps a pointer to it.
    if (VDBLanguageContext::GetCurrent() == fLanguageContext) VDBLanguageContext::SetCurrent(nullptr);
    if (fEngineContext && fEngineContext->GetLanguageContext() == fLanguageContext) fEngineContext->SetLanguageContext(nullptr);
    fLanguageContext->Release();
    fLanguageContext = nullptr;
  }
  if (fBaseContext) {
    fBaseContext->ReleaseDependencies();
    SetBaseContext(nullptr);
  }
  SetEngineContext(nullptr);
  // The engine closes the contexts nobody holds any more here: the process's open transaction is
  // rolled back and its record locks released before the process reads as ended. An aborted
  // (dying) process does it too; otherwise its locks would outlive it until the engine's next
  // periodic tasks.
  if (engineBase && !closing) engineBase->ExecutePeriodicTasks(nullptr);
  engineBase = nullptr;

  fWebServiceClient.reset();
  fSQLSession.reset();
  fApplicationConnection = nullptr;  // the SQL commands' remote connections close with them
  SetLoginToken(nullptr);
  if (fArgument) fArgument->Release();
  fArgument = nullptr;
  NotifyTaskProcStep(this, ETaskProcStep::kClosed);
}

// ---------------------------------------------------------------------------------------------
// Creation

int32_t NewQ7Task(Q7TaskEntry entry, int32_t stackSize, const kelp::VString& name, taskusertype kind, uint32_t flags,
                  kelp::IRefCountable* argument, uint32_t* outUniqueID) {
  // Builds options from the flags and the application database, and takes the current login token,
  // both released when this call returns.
  auto options = kelp::VRefPtr<VTaskStartupOptions>::Adopt(
      new VTaskStartupOptions(flags, VQ7Database::GetApplicationDatabase()));
  auto token = kelp::VRefPtr<VSecurityToken>::Adopt(RetainCurrentLoginToken());
  return NewQ7Task(entry, stackSize, name, kind, options.Get(), token.Get(), argument, outUniqueID);
}

int32_t NewQ7Task(Q7TaskEntry entry, int32_t stackSize, const kelp::VString& name, taskusertype kind,
                  VTaskStartupOptions* options, VSecurityToken* token, kelp::IRefCountable* argument,
                  uint32_t* outUniqueID) {
  // The caller's options are retained for the call; null options become default ones with no
  // flags, so no start step runs.
  kelp::VRefPtr<VTaskStartupOptions> held(options);
  if (!held) held = kelp::VRefPtr<VTaskStartupOptions>::Adopt(new VTaskStartupOptions(0, VQ7Database::GetApplicationDatabase()));
  auto process = kelp::VRefPtr<VQ7TaskConcrete>::Adopt(VQ7TaskManager::Get()->CreateTask(
      entry, stackSize, name, kind, held.Get(), token, argument, nullptr, outUniqueID));
  // -1 means the task manager made no process.
  return process ? process->GetNumber() : -1;
}

bool ShouldLaunchMethodInPreemptiveThread(VMethodInfo_resource* method) {
  VQ7Database* database = GetDatabaseOfMethod(method);
  VDBLanguageRoot* root = database ? database->GetLanguageRoot() : nullptr;
  // Preemptive launch needs all of these: the method's database is found, its root uses the
  // Unicode language and the host database is local. The method must also ask for preemptive mode,
  // and the compiled root must report the method thread safe. A null method fails the first test.
  if (!root || !root->WithUnicodeLanguage() || database->IsHostDatabaseRemote()) return false;
  if (method->GetExecutionMode() != kExecutionModePreemptive) return false;
  VDBLanguageRoot* compiled = root->GetRoot_compiled();
  return compiled && compiled->IsCompiledMethodThreadSafe(method->GetID());
}

int32_t LaunchMethodTask(VMethodInfo_resource* method, int32_t stackSize, const kelp::VString& name,
                         taskusertype kind, uint32_t flags, int32_t count, const ChampVar* arguments,
                         uint32_t* outUniqueID, Q7TaskEntry entry, VQ7ServerUser* serverUser,
                         const kelp::VUUID& contextID) {
  // The unique ID starts at 0 before any work, so callers read 0 unless CreateTask sets it.
  if (outUniqueID) *outUniqueID = 0;
  if (ShouldLaunchMethodInPreemptiveThread(method))
    flags = (flags & ~(VTaskStartupOptions::kBaseWindow | VTaskStartupOptions::kPreemptive)) |
            VTaskStartupOptions::kPreemptive;
  auto options = kelp::VRefPtr<VTaskStartupOptions>::Adopt(
      new VTaskStartupOptions(flags, VQ7Database::GetApplicationDatabase(), kelp::VUUID(), contextID));
  VQ7TaskManager* table = VQ7TaskManager::Get();
  auto worker = kelp::VRefPtr<VQ7Worker>::Adopt(table->CreatePrivateWorker(name, method, serverUser));
  VLanguageParameterList parameters(0, kCV_Undefined);
  VQ7WorkerMessage::CopyArguments(count, arguments, parameters);
  auto message = kelp::VRefPtr<VQ7WorkerMessage>::Adopt(VQ7WorkerMessage::CreateProjectMethodMessage(
      method, parameters, stopnewprocess.load(std::memory_order_relaxed)));
  // The message is posted before the process exists, so it is already waiting when the worker
  // starts.
  worker->PostMessage(message.Get());
  // Clearing here makes stopnewprocess apply only to the one launch that read it.
  stopnewprocess.store(false, std::memory_order_relaxed);
  auto token = kelp::VRefPtr<VSecurityToken>::Adopt(RetainCurrentLoginToken());
  auto process = kelp::VRefPtr<VQ7TaskConcrete>::Adopt(
      table->CreateTask(entry ? entry : &TaskQ7MethodProc, stackSize, name, kind, options.Get(), token.Get(),
                        worker->GetStartupParameters(), worker.Get(), outUniqueID));
  return process ? process->GetNumber() : -1;
}

// Hands the process to the worker attached at creation; a process without a worker ends without
// running anything.
void TaskQ7MethodProc(VQ7TaskConcrete* process, kelp::IRefCountable*) {
  if (VQ7Worker* worker = process->GetWorker()) worker->Run(process);
}
