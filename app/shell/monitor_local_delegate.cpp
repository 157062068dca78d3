// The monitor's local delegate: administration actions on this program (monitor_local_delegate.h).
#include "app/shell/monitor_local_delegate.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "app/shell/application.h"
#include "app/shell/headless_environment.h"
#include "app/shell/quitting.h"
#include "components/http/http_server_component.h"
#include "components/sqls/sql_server.h"
#include "core/text/localization_manager.h"
#include "language/runtime/database_language.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vmessage.h"
#include "platform/basalt/vprocess.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vvalue_bag.h"
#include "process/q7_event.h"
#include "process/q7_task.h"
#include "process/q7_task_launch.h"
#include "process/task_manager.h"
#include "process/task_queries.h"
#include "server/controllers/server_data_controller.h"
#include "server/controllers/users_processes.h"
#include "sql/sql_source_commands.h"
#include "structure/q7_database.h"
#include "tools/backup/backup_scheduler.h"
#include "tools/maintenance/compact_tools.h"
#include "tools/maintenance/data_tools.h"
#include "web/web_server.h"
#include "web/web_services.h"

using kelp::VRefPtr;
using kelp::VString;
using kelp::VValueBag;

namespace {

// What a verification or compaction process is handed: the tool (owned until the end message
// takes it), the delegate, the task the end message goes to, and the action's bag.
class VTaskParams_MonitorVerifyTask : public kelp::VObject, public kelp::IRefCountable {
 public:
  VTaskParams_MonitorVerifyTask(GenericDataTools* tool, VQ7MonitorLocalDelegate* delegate, kelp::VTask* target,
                                VValueBag* bag)
      : fTool(tool), fDelegate(delegate), fTarget(target), fBag(bag) {}

  GenericDataTools* TakeTool() { return fTool.release(); }
  GenericDataTools* GetTool() const { return fTool.get(); }
  VQ7MonitorLocalDelegate* GetDelegate() const { return fDelegate.Get(); }
  kelp::VTask* GetTarget() const { return fTarget.Get(); }
  VValueBag* GetBag() const { return fBag.Get(); }

 protected:
  ~VTaskParams_MonitorVerifyTask() override = default;

 private:
  std::unique_ptr<GenericDataTools> fTool;
  // The delegate is kept alive until its end message ran, even when the monitor let it go.
  VRefPtr<VQ7MonitorLocalDelegate> fDelegate;
  VRefPtr<kelp::VTask> fTarget;
  VRefPtr<VValueBag> fBag;
};

// The end message of a tool's process, run on the task that asked for the tool.
class VToolEndMessage : public kelp::VMessage {
 public:
  VToolEndMessage(VQ7MonitorLocalDelegate* delegate, GenericDataTools* tool, VValueBag* bag)
      : fDelegate(delegate), fTool(tool), fBag(bag) {}

 protected:
  ~VToolEndMessage() override { delete fTool; }
  void DoExecute() override {
    GenericDataTools* tool = fTool;
    fTool = nullptr;
    fDelegate->VerifyOrCompactTask_EndMessage(tool, fBag.Get());
  }

 private:
  VRefPtr<VQ7MonitorLocalDelegate> fDelegate;
  GenericDataTools* fTool;  // owned until the message runs
  VRefPtr<VValueBag> fBag;
};

void RunTool(kelp::IRefCountable* parameters, bool verificationOnly) {
  auto* params = dynamic_cast<VTaskParams_MonitorVerifyTask*>(parameters);
  if (!params || !params->GetTool()) return;
  if (verificationOnly && !dynamic_cast<VerifyDataTools*>(params->GetTool())) return;
  VRefPtr<VTaskParams_MonitorVerifyTask> hold(params);
  // A language context of its own for the tool's callbacks, on the monitored database.
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  auto context = VRefPtr<VDBLanguageContext>::Adopt(database ? CreateLanguageContext(database, nullptr, nullptr) : nullptr);
  params->GetTool()->Start(context.Get());
  context = nullptr;
  VValueBag* bag = verificationOnly ? nullptr : params->GetBag();
  GenericDataTools* tool = params->TakeTool();
  kelp::VTask* target = params->GetTarget();
  auto message = VRefPtr<VToolEndMessage>::Adopt(new VToolEndMessage(params->GetDelegate(), tool, bag));
  // Without a task to tell, or when it ended, the end is run here.
  if (!target || !message->PostTo(target)) message->Execute();
}

bool BagFlag(const VValueBag& bag, const char* name) {
  bool value = false;
  return bag.GetBool(VString(name), value) && value;
}

VString BagText(const VValueBag& bag, const char* name) {
  VString value;
  bag.GetString(VString(name), value);
  return value;
}

}  // namespace

VQ7MonitorLocalDelegate::VQ7MonitorLocalDelegate(VQ7Monitor* monitor) { SetMonitor(monitor); }

VQ7MonitorLocalDelegate::~VQ7MonitorLocalDelegate() {
  _DisconnectBackup();
  if (fMonitor) fMonitor->Release();
}

void VQ7MonitorLocalDelegate::SetMonitor(VQ7Monitor* monitor) {
  if (fMonitor) {
    _DisconnectBackup();
    fMonitor->Release();
  }
  fMonitor = monitor;
  if (fMonitor) {
    fMonitor->Retain();
    _ConnectBackup();
  }
}

void VQ7MonitorLocalDelegate::_ConnectBackup() {
  VBackupScheduler* scheduler = VBackupScheduler::Get();
  if (!scheduler || fBackupConnected) return;
  scheduler->GetBackupStartedSignal().Connect(this, [this] { Backup_WillStartMessage(); });
  scheduler->GetBackupEndedSignal().Connect(this, [this] { Backup_DidEndMessage(); });
  fBackupConnected = true;
}

void VQ7MonitorLocalDelegate::_DisconnectBackup() {
  if (!fBackupConnected) return;
  if (VBackupScheduler* scheduler = VBackupScheduler::Get()) {
    scheduler->GetBackupStartedSignal().Disconnect(this);
    scheduler->GetBackupEndedSignal().Disconnect(this);
  }
  fBackupConnected = false;
}

void VQ7MonitorLocalDelegate::Backup_WillStartMessage() {
  std::lock_guard lock(fLock);
  fBusy = true;
  fBlockingKind = eMonitorAction_LaunchBackup;
}

void VQ7MonitorLocalDelegate::Backup_DidEndMessage() { _ClearBusy(); }

bool VQ7MonitorLocalDelegate::GetSimpleMultiTaskBlocker(int* outKind) {
  std::lock_guard lock(fLock);
  if (outKind) *outKind = fBlockingKind;
  return fBusy;
}

bool VQ7MonitorLocalDelegate::_StartExclusive(int32_t kind) {
  std::lock_guard lock(fLock);
  if (fBusy) return false;
  fBusy = true;
  fBlockingKind = kind;
  return true;
}

void VQ7MonitorLocalDelegate::_ClearBusy() {
  std::lock_guard lock(fLock);
  fBusy = false;
  fBlockingKind = 0;
}

// ---------------------------------------------------------------------------------------------
// Services

void VQ7MonitorLocalDelegate::StartStopPublishQ7Server(bool, VValueController_ProgressIndicator*, kelp::VTask*) {
  // The program runs no client/server service to publish.
}

namespace {

// The application's command code: posted to the process that serves the menus, as the menu item
// would be; while none takes commands, the application carries it out at once (and without an
// application, toggle does).
void PostApplicationCommand(uint32_t command, const std::function<void()>& toggle) {
  if (structprocess > 0) {
    PostQ7Command(structprocess, command, 0, 0);
  } else if (IsApplicationEnvironmentServing()) {
    PostQ7Command(1, command, 0, 0);
  } else if (VQ7Application::sSingleton) {
    auto message = VRefPtr<VQ7Command>::Adopt(new VQ7Command(command, 0, 0, VString(), 0));
    VQ7Application::sSingleton->ProcessQ7Command(message.Get());
  } else {
    toggle();
  }
}

}  // namespace

void ToggleQ7SQLServer(VQ7Database* database) {
  CSQLServer* server = GetSQLServerComponent();
  if (!server) return;
  if (server->IsSQLServerStarted()) {
    StopSQLServing();
  } else if (database && !database->IsRemote()) {
    // The SQL component and its network service.
    if (StartSQLServing(database) != kelp::VE_OK) std::fprintf(stderr, "Q7: the SQL server could not be started\n");
  }
}

void VQ7MonitorLocalDelegate::StartSQLServer(bool, VValueController_ProgressIndicator*, kelp::VTask*) {
  // The application's command starts the SQL server when it is stopped and stops it otherwise.
  PostApplicationCommand(kelp::MakeOsType("SQLS"), [this] { ToggleQ7SQLServer(fMonitor ? fMonitor->GetQ7DatabaseApplication() : nullptr); });
}

void VQ7MonitorLocalDelegate::StartStopHTTPServer(bool, VValueController_ProgressIndicator*, kelp::VTask*) {
  PostApplicationCommand(kelp::MakeOsType("WEBS"), [] {
    if (WebServerInfos::IsWebServerRunning()) StopWebServer(false);
    else StartWebServer(false);
  });
}

void VQ7MonitorLocalDelegate::AcceptRejectSOAPRequests(bool, VValueController_ProgressIndicator*, kelp::VTask*) {
  if (GetAllowSoapServer()) {
    SetAllowSoapServer(false);
  } else {
    if (!WebServerInfos::IsWebServerRunning()) StartWebServer(false);
    SetAllowSoapServer(true);
  }
}

void VQ7MonitorLocalDelegate::ClearWebCache(bool, VValueController_ProgressIndicator*, kelp::VTask*) {
  if (!WebServerInfos::IsWebServerRunning()) return;
  if (CHTTPServerComponent* component = VWebServer::Get().GetComponent()) component->ClearCache();
}

// ---------------------------------------------------------------------------------------------
// Verification and compaction

void VQ7MonitorLocalDelegate::VerifyRecordsAndIndexes(kelp::VTask* monitorTask) { _StartVerification(monitorTask, false); }

void VQ7MonitorLocalDelegate::VerifyApplication(kelp::VTask* monitorTask) { _StartVerification(monitorTask, true); }

void VQ7MonitorLocalDelegate::_StartVerification(kelp::VTask* task, bool application) {
  if (!_StartExclusive(application ? eMonitorAction_VerifyApplication : eMonitorAction_VerifyRecordsIndexes)) return;
  if (!fMonitor || !fMonitor->GetQ7DatabaseApplication()) {
    _ClearBusy();
    return;
  }
  auto* tool = new VerifyDataTools(nullptr, nullptr);
  if (application) {
    // The structure as a whole with its design resources.
    tool->fCheckAll = true;
    tool->fStructureOnly = true;
  } else {
    tool->fCheckRecords = true;
    tool->fCheckIndexes = true;
    tool->fTimeStampLogName = true;
  }
  tool->fWriteLog = true;
  if (!_StartToolProcess(task, tool, nullptr, application ? "TOOLS_VerifyingApplication" : "TOOLS_VerifyingData",
                         application ? "Verifying the application" : "Verifying the data", application)) {
    _ClearBusy();
  }
}

bool VQ7MonitorLocalDelegate::_StartToolProcess(kelp::VTask* task, GenericDataTools* tool, VValueBag* bag,
                                                const char* nameKey, const char* nameFallback, bool application) {
  auto params = VRefPtr<VTaskParams_MonitorVerifyTask>::Adopt(new VTaskParams_MonitorVerifyTask(tool, this, task, bag));
  const int32_t number =
      NewQ7Task(application ? &VerifyOrCompactApplicationTask : &VerifyRecordsAndIndexesTask, 0,
                gs(VString(nameKey), nameFallback), kTaskKindVerify, 0u, params.Get(), nullptr);
  return number > 0;
}

void VQ7MonitorLocalDelegate::VerifyRecordsAndIndexesTask(VQ7TaskConcrete*, kelp::IRefCountable* parameters) {
  RunTool(parameters, true);
}

void VQ7MonitorLocalDelegate::VerifyOrCompactApplicationTask(VQ7TaskConcrete*, kelp::IRefCountable* parameters) {
  RunTool(parameters, false);
}

void VQ7MonitorLocalDelegate::VerifyOrCompactTask_EndMessage(GenericDataTools* tool, VValueBag* bag) {
  std::unique_ptr<GenericDataTools> owned(tool);
  if (auto* compaction = dynamic_cast<CompactDataTools*>(tool); compaction && !compaction->IsAborted()) {
    if (bag && BagFlag(*bag, "IsRemoteAction")) {
      // The remote administrator who asked is told of the new data file through the server, which
      // this program does not run yet: nobody to tell.
    }
    // A compaction asked on this machine reopens the database on the compacted data through the
    // server, which this program does not run: the compacted file stays where it was made.
  }
  _ClearBusy();
}

void VQ7MonitorLocalDelegate::CompactData(kelp::VTask* task, VValueBag& bag) {
  if (!_StartExclusive(eMonitorAction_CompactData)) return;
  if (BagFlag(bag, "IsRemoteAction")) {
    if (!_CompactData(task, bag)) _ClearBusy();
    return;
  }
  // Asked on this machine, the compaction first empties the server of its users and stops it; this
  // program runs no server, so there is nothing to compact through.
  _ClearBusy();
}

VString VQ7MonitorLocalDelegate::MakeCompactFolderName(const VString& folderName, const kelp::VTime& start) {
  kelp::sLONG year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  start.GetLocalTime(year, month, day, hour, minute, second, millisecond);
  char suffix[64];
  std::snprintf(suffix, sizeof suffix, " %d-%02d-%02d %02d-%02d-%02d", int(year), int(month), int(day), int(hour),
                int(minute), int(second));
  return folderName + VString(suffix);
}

bool VQ7MonitorLocalDelegate::_CompactData(kelp::VTask* task, VValueBag& bag) {
  VQ7Database* database = fMonitor ? fMonitor->GetQ7DatabaseApplication() : nullptr;
  kelp::VFile* dataFile = database ? database->GetDataFile() : nullptr;
  if (!dataFile) return false;
  VString folderName;
  if (!gs(folderName, 1012, 69) || folderName.IsEmpty()) folderName = VString("Compacted");
  kelp::VFilePath folderPath = dataFile->GetPath();
  folderPath.ToParent();
  folderPath.ToSubFolder(MakeCompactFolderName(folderName, kelp::VTime::Now()));
  auto folder = VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(folderPath));
  folder->Create();
  if (!folder->Exists()) return false;
  VString dataName;
  dataFile->GetName(dataName);
  kelp::VFilePath targetPath = folderPath;
  targetPath.ToSubFile(VString("_") + dataName);
  auto target = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(targetPath));
  auto* tool = new CompactDataTools(nullptr, nullptr, target.Get(), nullptr);
  tool->fWriteLog = true;
  tool->fTimeStampLogName = true;
  auto copy = VRefPtr<VValueBag>::Adopt(bag.Clone());
  return _StartToolProcess(task, tool, copy.Get(), "TOOLS_CompactingData", "Compacting the data", true);
}

void VQ7MonitorLocalDelegate::OpenVerifyLog(bool, VValueController_ProgressIndicator*, kelp::VTask*, kelp::VFile** outFile) {
  // The latest log is found by the monitor's log lookup; this delegate adds nothing to it.
  if (outFile) *outFile = nullptr;
}

void VQ7MonitorLocalDelegate::OpenCompactLog(bool, VValueController_ProgressIndicator*, kelp::VTask*, kelp::VFile** outFile) {
  if (outFile) *outFile = nullptr;
}

void VQ7MonitorLocalDelegate::RestartDatabase(VQ7Server* server, VValueBag&) {
  // Restarting goes through the server, which this program does not run.
  (void)server;
}

void VQ7MonitorLocalDelegate::LaunchBackup(bool, VValueController_ProgressIndicator*, kelp::VTask*) {
  if (!_StartExclusive(eMonitorAction_LaunchBackup)) return;
  xBackupSetLastError(0);
  if (VBackupScheduler* scheduler = VBackupScheduler::Get()) {
    scheduler->SetForceBackup(true);
  } else {
    _ClearBusy();
  }
}

// ---------------------------------------------------------------------------------------------
// Users and processes

std::vector<int32_t> VQ7MonitorLocalDelegate::SplitIDs(const VValueBag& bag) {
  std::vector<int32_t> ids;
  const std::string text = BagText(bag, "IDs").ToUTF8();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    if (!piece.empty() && piece.find_first_not_of("-0123456789") == std::string::npos && piece.size() < 12) {
      const long long value = std::stoll(piece);
      if (value >= INT32_MIN && value <= INT32_MAX) ids.push_back(int32_t(value));
    }
    start = end + 1;
  }
  return ids;
}

namespace {

// The tasks of the process objects an action names, each retained.
std::vector<VRefPtr<kelp::VTask>> NamedTasks(VQ7Monitor* monitor, const VValueBag& bag) {
  std::vector<VRefPtr<kelp::VTask>> tasks;
  VQ7ServerDataController* data = monitor ? monitor->GetDataController() : nullptr;
  if (!data) return tasks;
  for (int32_t id : VQ7MonitorLocalDelegate::SplitIDs(bag)) {
    auto object = VRefPtr<VObjectController>::Adopt(data->RetainObjectWithID(id));
    auto* process = dynamic_cast<VObjectController_Process*>(object.Get());
    if (!process) continue;
    if (auto task = VRefPtr<kelp::VTask>::Adopt(process->RetainTask())) tasks.push_back(task);
  }
  return tasks;
}

}  // namespace

void VQ7MonitorLocalDelegate::UserSendMessage(VQ7Server*, VValueBag& bag) {
  // The users are the server's, which this program does not run: the list holds none to tell.
  (void)bag;
}

void VQ7MonitorLocalDelegate::UserDisconnect(VQ7Server*, VValueBag& bag) { (void)bag; }

void VQ7MonitorLocalDelegate::KillProcesses(VQ7Server*, VValueBag& bag) {
  for (const VRefPtr<kelp::VTask>& task : NamedTasks(fMonitor, bag)) {
    const kelp::OsType kind = task->GetKind();
    if (kind == kelp::MakeOsType("HTTP")) {
      if (CHTTPServerComponent* component = VWebServer::Get().GetComponent()) component->AbortTask(task->GetID());
    } else if (kind == kelp::MakeOsType("SQLS")) {
      if (CSQLServer* server = GetSQLServerComponent()) server->AbortTask(task->GetID());
    } else {
      const int32_t number = getprocessid(task.Get());
      // Processes the program cannot do without are never aborted from here.
      if (number > 0 && UserCanKillTask(getprocesstype(number))) aborttask_async(number);
    }
  }
}

void VQ7MonitorLocalDelegate::PauseProcesses(VQ7Server*, VValueBag& bag) {
  for (const VRefPtr<kelp::VTask>& task : NamedTasks(fMonitor, bag)) {
    if (const int32_t number = getprocessid(task.Get()); number > 0) VQ7TaskManager::Get()->FreezeTask(number);
  }
}

void VQ7MonitorLocalDelegate::RunProcesses(VQ7Server*, VValueBag& bag) {
  for (const VRefPtr<kelp::VTask>& task : NamedTasks(fMonitor, bag)) {
    if (const int32_t number = getprocessid(task.Get()); number > 0) VQ7TaskManager::Get()->AwakeTask(number);
  }
}

void VQ7MonitorLocalDelegate::DebugProcesses(VQ7Server*, VValueBag& bag) {
  // Tracing a process needs the debugger's window, which the headless program does not show.
  (void)bag;
}

void InstallQ7MonitorLocalDelegate(VQ7Monitor::ApplicationHooks& hooks) {
  hooks.createDelegate = [](VQ7Monitor* monitor, VQ7Database* database) -> IQ7MonitorDelegate* {
    if (database && database->IsRemote()) return nullptr;
    return new VQ7MonitorLocalDelegate(monitor);
  };
}
