// Ending a pass of the main loop: the On Exit method, the end of the language processes, and the
// close of the application database.
#include "app/shell/quitting.h"

#include <cstdio>
#include <string>
#include <vector>

#include "app/shell/application.h"
#include "app/shell/application_database.h"
#include "app/shell/core_application.h"
#include "app/shell/first_process.h"
#include "sql/sql_remote_server.h"
#include "web/web_server.h"
#include "app/shell/startup_parameters.h"
#include "commands/data/data_file_commands.h"
#include "commands/environment/environment_commands.h"
#include "design/explorer/design_windows.h"
#include "core/text/dates.h"
#include "core/text/program_logger.h"
#include "engine/strata_manager.h"
#include "language/runtime/language_context.h"
#include "core/text/file_kinds.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vobject.h"
#include "platform/quor/vprocess_launcher.h"
#include "structure/q7_folders.h"
#include "platform/basalt/vtask.h"
#include "platform/marlo/vpreferences.h"
#include "process/controller_task.h"
#include "process/q7_event.h"
#include "process/q7_scheduler.h"
#include "process/q7_task.h"
#include "process/q7_task_launch.h"
#include "process/task_manager.h"
#include "process/task_queries.h"
#include "process/worker.h"
#include "language/runtime/database_language.h"

uint8_t instartup = 0;
uint8_t okkillpremieretache = 0;
uint8_t dejacallexitproc = 0;
int32_t structprocess = -1;
int32_t countDialPendantQuit = 0;
int32_t numprocessauto = 0;
uint32_t gTimeToKill_t0 = 0;
uint32_t gTimeToAbortExecution_t0 = 0;

namespace {

// The kinds the quit never aborts or freezes: the controller (timer) process and the two engine
// housekeeping kinds.
constexpr taskusertype kKindIndexing = -15;
constexpr taskusertype kKindCacheManager = -31;
// The close-all command each process receives (closes its modeless dialogs, the Design process its
// windows).
constexpr uint32_t kCommandCloseAll = kelp::MakeOsType("cALP");
// Start options of the On Exit process: base window, base context and language contexts.
constexpr uint32_t kExitProcessOptions = 14;
// The engine's reason of a full flush.
constexpr kelp::sLONG kFlushAllReason = 206;

QuitTickSource sTickSource = nullptr;

// A restart copy of the application database's start-up parameters that names the data file in
// use and never asks for a new one; null without an application database.
kelp::VRefPtr<VDatabaseStartupParameters> RestartParametersWithDataFileInUse() {
  VDatabaseStartupParameters* current = gDatabase_application ? gDatabase_application->GetStartupParameters() : nullptr;
  auto parameters = kelp::VRefPtr<VDatabaseStartupParameters>::Adopt(current ? current->CloneForRestart() : nullptr);
  if (parameters && !parameters->IsRemote()) {
    if (kelp::VFile* data = gDatabase_application->GetDataFile()) parameters->SetDataFile(data);
    parameters->SetCreateDataFile(false);
  }
  return parameters;
}

// What the quit command asks of the application object.
class VApplicationQuitCommandHandler final : public IQ7QuitCommandHandler {
 public:
  bool IsQuitting() override { return VQ7Application::sSingleton && VQ7Application::sSingleton->IsQuitting(); }
  void QuitAsynchronously() override {
    if (VQ7Application* app = VQ7Application::sSingleton) app->QuitAsynchronously(nullptr);
  }
  void RestartWithSameDatabase() override {
    VQ7Application* app = VQ7Application::sSingleton;
    if (!app) return;
    VDatabaseStartupParameters* current = gDatabase_application ? gDatabase_application->GetStartupParameters() : nullptr;
    auto parameters = kelp::VRefPtr<VDatabaseStartupParameters>::Adopt(current ? current->CloneForRestart() : nullptr);
    app->RestartAsynchronously(nullptr, parameters.Get());
  }
  void RestartWithSameDataFile() override {
    VQ7Application* app = VQ7Application::sSingleton;
    if (!app) return;
    auto parameters = RestartParametersWithDataFileInUse();
    app->RestartAsynchronously(nullptr, parameters.Get());
  }
  void RestartWithUpdater(kelp::VProcessLauncher* launcher) override {
    VQ7Application* app = VQ7Application::sSingleton;
    if (!app) {
      delete launcher;
      return;
    }
    // Nothing is opened again here: the updater relaunches the application once it has replaced it.
    app->SetLauncherAtExit(launcher);
    app->RestartAsynchronously(nullptr, nullptr);
  }
  bool IsBuiltAsBoundClient() override {
    return VQ7Application::sSingleton && VQ7Application::sSingleton->HasBuildHardLink();
  }
  std::string GenerateRestartParamsFile() override {
    auto file = kelp::VRefPtr<kelp::VFile>::Adopt(::GenerateRestartParamsFile(nullptr));
    return file ? file->GetPath().GetPath().ToUTF8() : std::string();
  }
};

VApplicationQuitCommandHandler sQuitCommandHandler;

// What opening another data file asks of the application object.
class VApplicationDataFileRestarter final : public IQ7DataFileRestarter {
 public:
  bool GetStartupDataFile(kelp::VFilePath& outPath) override {
    VDatabaseStartupParameters* current = gDatabase_application ? gDatabase_application->GetStartupParameters() : nullptr;
    kelp::VFile* data = current ? current->GetDataFile() : nullptr;
    if (!data) return false;
    outPath = data->GetPath();
    return true;
  }
  bool RestartOnDataFile(const kelp::VFilePath& dataFile, bool create) override {
    VQ7Application* app = VQ7Application::sSingleton;
    VDatabaseStartupParameters* current = gDatabase_application ? gDatabase_application->GetStartupParameters() : nullptr;
    auto parameters = kelp::VRefPtr<VDatabaseStartupParameters>::Adopt(current ? current->CloneForRestart() : nullptr);
    if (!app || !parameters) return false;
    auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(dataFile));
    parameters->SetDataFile(file.Get());
    parameters->SetCreateDataFile(create);
    app->RestartAsynchronously(nullptr, parameters.Get());
    return true;
  }
};

VApplicationDataFileRestarter sDataFileRestarter;

// What the design windows' services read of the application.
DesignWindowsHost ApplicationDesignWindowsHost() {
  DesignWindowsHost host;
  host.isInUserModeAndNotQuitting = [] { return inusermode != 0 && quit == 0 && peutquit == 0; };
  host.hasDesignProcess = [] { return structprocess != -1; };
  host.getStartupStructureOpeningMode = [] {
    VDatabaseStartupParameters* current = gDatabase_application ? gDatabase_application->GetStartupParameters() : nullptr;
    return current ? current->GetStructureOpeningMode() : int32_t(0);
  };
  return host;
}

// Constants of the restart parameters file.
constexpr int32_t kConversionModeForRestart = 2;

// Ticks since start, however the clock wrapped.
uint32_t Elapsed(uint32_t start) {
  uint32_t now = GetQuitTicks();
  return now >= start ? now - start : start - now;
}

bool IsSparedKind(taskusertype kind) {
  return kind == kTaskKindTimer || kind == kKindIndexing || kind == kKindCacheManager;
}

// One turn of the waits: the main task runs the scheduler (which also executes its messages); a
// process executes its task's messages and gives the processor to the others.
void ExecuteMessagesAndYield() {
  kelp::VTask* self = kelp::VTask::GetCurrent();
  if (self->IsMain() && VQ7Scheduler::sInstance && GetCurrentQ7Task() == nullptr) {
    VQ7Scheduler::sInstance->scanprocess(true, true);
    return;
  }
  self->ExecuteMessages();
  kelp::VTaskMgr::YieldNow();
}

// The live processes other than the caller, retained, in number order.
std::vector<kelp::VRefPtr<VQ7Task>> OtherProcesses() {
  std::vector<kelp::VRefPtr<VQ7Task>> processes;
  VQ7TaskConcrete* self = GetCurrentQ7Task();
  for (VQ7TaskIterator iterator; iterator.GetTask(); iterator._Next()) {
    if (iterator.GetTask() != self) processes.emplace_back(iterator.GetTask());
  }
  return processes;
}

// The engine writes every cache to disk (flush_all).
void flush_all() {
  if (auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager()))
    manager->FlushCache(true, false, kFlushAllReason);
}

void FlushPreferences() {
  if (VQ7CoreApplication* core = VQ7CoreApplication::sSingleton) {
    if (kelp::VPreferences* preferences = core->GetPreferences()) preferences->Flush(false);
  }
}

// Step 10: asks every process to abort until all ended, or the time is up (and no dialog keeps the
// quit waiting). True when all ended.
bool AbortProcessesUntilTheyEnd() {
  bool allEnded = true;
  for (;;) {
    allEnded = true;
    for (const auto& process : OtherProcesses()) {
      if (IsSparedKind(process->GetKind())) continue;
      if (aborttask_async(process->GetNumber())) {
        // The first process waits for okkillpremieretache: it does not hold the quit.
        if (process->GetKind() != kTaskKindFirstProcess) allEnded = false;
      } else {
        int32_t state = process->GetStartState();
        if (state == VQ7Task::kStarting || state == VQ7Task::kRunning) allEnded = false;
      }
    }
    if (VQ7Scheduler::sInstance && GetCurrentQ7Task() == nullptr) {
      VQ7Scheduler::sInstance->scanprocess(true, true);
    } else {
      ExecuteMessagesAndYield();
    }
    if (countDialPendantQuit <= 0 && (allEnded || Elapsed(gTimeToKill_t0) > kTicksForProcessesToEnd)) break;
  }
  return allEnded;
}

// Step 13: lets the first process return; aborts it after 600 ticks and freezes it after 780.
// False when it had to be frozen.
bool WaitForTheFirstProcess() {
  VQ7TaskConcrete* self = GetCurrentQ7Task();
  if (GetGreatestQ7TaskID() <= 0 || (self && self->GetNumber() == 1)) return true;
  SetTimeToKill_t0(GetQuitTicks());
  bool aborted = false;
  for (;;) {
    auto first = kelp::VRefPtr<VQ7Task>::Adopt(GetQ7Task(1));
    if (!first) return true;
    if (Elapsed(gTimeToKill_t0) > kTicksForProcessesToEnd) {
      first->AskToFreeze();
      return false;
    }
    if (!aborted && Elapsed(gTimeToAbortExecution_t0) > kTicksBeforeFirstProcessAbort) {
      first->Abort();
      aborted = true;
    }
    first = nullptr;
    ExecuteMessagesAndYield();
  }
}

}  // namespace

kelp::VFilePath BuildApplicationRestartParamsFilePath(const kelp::VFile* structureFile) {
  kelp::VFilePath path = GetQ7FolderPlace(kQ7Folder_ProductSupport);
  if (!structureFile || !path.IsValid()) return kelp::VFilePath();
  kelp::VString name;
  structureFile->GetPath().GetFileName(name, false);
  name.AppendUTF8("_restart.");
  name.AppendString(kelp::VString(std::u16string_view(kQ7LinkFileExtension)));
  if (!path.ToSubFile(name)) return kelp::VFilePath();
  return path;
}

kelp::VFile* GenerateRestartParamsFile(const kelp::VFilePath* target) {
  auto parameters = RestartParametersWithDataFileInUse();
  if (!parameters) return nullptr;
  kelp::VFilePath path = target ? *target : BuildApplicationRestartParamsFilePath(parameters->GetStructureFile());
  if (!path.IsValid()) return nullptr;
  parameters->SetStructureConversionMode(kConversionModeForRestart);
  parameters->SetDataConversionMode(kConversionModeForRestart);
  auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
  kelp::StErrorContextInstaller silent(false);
  if (parameters->SaveToFile(*file) != kelp::VE_OK) return nullptr;
  return file.Forget();
}

void InstallApplicationQuitCommandHandler(bool install) {
  if (install) {
    SetQuitCommandHandler(&sQuitCommandHandler);
    SetDataFileRestarter(&sDataFileRestarter);
    SetDesignWindowsHost(ApplicationDesignWindowsHost());
    return;
  }
  if (GetQuitCommandHandler() == &sQuitCommandHandler) SetQuitCommandHandler(nullptr);
  if (GetDataFileRestarter() == &sDataFileRestarter) SetDataFileRestarter(nullptr);
  SetDesignWindowsHost(DesignWindowsHost());
}

// ---------------------------------------------------------------------------------------------
// Clocks

void SetQuitTickSource(QuitTickSource source) { sTickSource = source; }

uint32_t GetQuitTicks() { return sTickSource ? sTickSource() : Q7TickCount(); }

void SetTimeToKill_t0(uint32_t ticks) {
  gTimeToKill_t0 = ticks;
  gTimeToAbortExecution_t0 = ticks;
}

// ---------------------------------------------------------------------------------------------
// One process

bool aborttask_async(int32_t number) {
  auto process = kelp::VRefPtr<VQ7Task>::Adopt(GetQ7Task(number));
  if (!process) return false;
  if (VQ7Worker* worker = process->GetWorker()) VQ7TaskManager::Get()->UnregisterWorker(worker);
  process->Abort();
  return true;
}

void aborttask(int32_t number) {
  kelp::VRefPtr<kelp::VTask> task;
  if (auto process = kelp::VRefPtr<VQ7Task>::Adopt(GetQ7Task(number))) task.Set(process->GetTask());
  if (aborttask_async(number) && task) WaitForTaskEnd(task.Get(), 20000);
}

void AbortControlerTask() { VQ7ControllerTask::KillTask(30000); }

// ---------------------------------------------------------------------------------------------
// On Exit

void TaskQ7ExitMethodProc(VQ7TaskConcrete* process, kelp::IRefCountable*) {
  VDBLanguageContext* context = process ? process->GetLanguageContext() : nullptr;
  VQ7Database_application_impl* database = gDatabase_application;
  if (!context || !database) return;
  database->ExecuteComponentsOnHostDatabaseEvent(context, 3);
  ExecuteDatabaseMethod(database, context, 3, -1, nullptr);
  database->ExecuteComponentsOnHostDatabaseEvent(context, 4);
  context->Reset();
}

void CallExitProc() {
  // 1. 2.
  if (dejacallexitproc) return;
  bool startupRan = instartup != 0;
  if (gDatabase_application && gDatabase_application->GetStartupStatus() == 2) startupRan = true;
  if (!startupRan) return;
  // 3.
  dejacallexitproc = 1;
  // 4.
  if (application) {
    uint8_t savedQuit = quit, savedPeutquit = peutquit;
    quit = peutquit = 0;
    uint32_t uniqueID = 0;
    int32_t number = NewQ7Task(&TaskQ7ExitMethodProc, 0, kelp::VString("$xx"), kTaskKindExitMethod,
                               kExitProcessOptions, nullptr, &uniqueID);
    if (number > 0) WaitTaskTermination(number, uniqueID);
    quit = savedQuit;
    peutquit = savedPeutquit;
  }
  // 5.
  dejacallexitproc = 0;
}

// ---------------------------------------------------------------------------------------------
// The end of a pass

bool CheckQuitMode(bool clean) {
  if (!clean) {
    if (VQ7Application* app = VQ7Application::sSingleton) {
      if (VDatabaseStartupParameters* parameters = app->ForgetNextStartupParameters()) parameters->Release();
    }
    fermepourquit = 1;
  }
  return clean;
}

bool ferme() {
  NotifyQ7StartupStep("ferme");
  // 1.
  quitglobal = 1;
  countDialPendantQuit = 0;
  // 2. 3. There is no client-to-client messaging and no modeless dialog headless.
  // 4.
  kelp::VTask* self = kelp::VTask::GetCurrent();
  for (const auto& process : OtherProcesses()) {
    if (process->GetTask() != self) PostQ7Command(process->GetNumber(), kCommandCloseAll, 0, 0);
  }
  // 5.
  CheckQuitMode(true);
  if (dejacallexitproc) {
    while (dejacallexitproc) ExecuteMessagesAndYield();
  } else {
    CallExitProc();
  }
  // 6. No backup runs yet (the backup process does not exist).
  numprocessauto = 0;
  // 7. There are no web sessions yet; the server stops listening before the processes are asked to
  // end. 8. There is no SQL executor process yet; the SQL server's network service closes its
  // connections before the database goes.
  if (WebServerInfos::IsWebServerRunning()) StopWebServer(fermepourquit != 0);
  StopSQLNetworkService();
  // 9. The compiled mode has no compiler process.
  quit = 1;
  NotifyQ7StartupStep("ferme.processes");
  // 10.
  SetTimeToKill_t0(GetQuitTicks());
  bool clean = AbortProcessesUntilTheyEnd();
  // 11.
  if (!clean) {
    quit = 0;
    for (const auto& process : OtherProcesses()) {
      taskusertype kind = process->GetKind();
      if (!IsSparedKind(kind) && kind != kTaskKindFirstProcess) process->AskToFreeze();
    }
  }
  // 12.
  countDialPendantQuit = 0;
  okkillpremieretache = 1;
  // 13.
  if (!WaitForTheFirstProcess()) clean = false;
  // 14.
  if (auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager()))
    manager->StopBackgroundTasks(100);
  VQ7TaskManager::Get()->ForgetAllWorkers();
  rurar = nullptr;
  // 15.
  std::fputs(clean ? "Clean application quit.\r\n" : "DIRTY APPLICATION QUIT.\r\n", stderr);
  NotifyQ7StartupStep(clean ? "ferme.clean" : "ferme.dirty");
  // 16.
  if (gDatabase_application && VQ7Application::sSingleton)
    VQ7Application::sSingleton->TellDatabaseWillClose(gDatabase_application);
  bool keep = CheckQuitMode(clean);
  // 17. Object libraries, the design-object mover, plug-ins, shared object lists, the print
  // manager's pages and the shared connection do not exist yet.
  if (keep) {
    if (application) {
      // Compiled code never runs in this program: the last opening is interpreted.
      if (gDatabase_application && !gDatabase_application->IsRemote())
        gDatabase_application->SetLastOpeningMode(gDatabase_application->GetRunCompiled() ? 1 : 0);
      DefaultCentury = 0;
      PivotYear = 0;
    }
    if (gDatabase_application) gDatabase_application->CloseSecurityManager();
  }
  // The database's preferences and (below) the engine's cache are written on a dirty close too: saves
  // still in the cache would be lost otherwise. Only what a frozen process may still use is kept.
  if (gDatabase_application) FlushPreferences();
  // 18.
  if (gDatabase_application && keep) {
    application = 0;
    hparam = nullptr;
    VQ7Database_application_impl* database = gDatabase_application;
    gDatabase_application = nullptr;
    if (VQ7Database::GetApplicationDatabase() == database) VQ7Database::SetApplicationDatabase(nullptr);
    database->Release();
    // The update settings go with the application database.
    ClearUpdateSettings();
    NotifyQ7StartupStep("ferme.database-released");
  }
  // 19. There is no SSL bridge to tell; the backup preferences went with the database's services.
  if (keep) {
    bool forQuit = fermepourquit != 0;
    Init_ApplicationTitle();
    if (VQ7Application* app = VQ7Application::sSingleton) app->UpdateDatabaseSettingsMenu();
    if (forQuit) DeinitLogger();
  }
  flush_all();
  NotifyQ7StartupStep("ferme.flushed");
  // 20.
  return keep;
}
