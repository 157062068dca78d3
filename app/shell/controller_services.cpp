// The program's services of the timer process: what exists of the program answers, the rest does
// nothing and answers "none" until its subsystem lands.
#include "app/shell/controller_services.h"

#include <memory>

#include "app/q7_database_application.h"
#include "app/shell/application.h"
#include "app/shell/application_database.h"
#include "app/shell/monitor_local_delegate.h"
#include "structure/q7_database.h"
#include "design/debugger/runtime_explorer.h"
#include "design/explorer/explorer_updates.h"
#include "engine/strata_base.h"
#include "media/picture_housekeeping.h"
#include "network/service_connection.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vsync_event.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vuuid.h"
#include "plugins/plugin_value_collector.h"
#include "process/controller_services.h"
#include "process/q7_event.h"
#include "process/q7_task_launch.h"
#include "server/controllers/service_values.h"
#include "server/monitor.h"
#include "structure/product_version.h"
#include "structure/style_sheets.h"
#include "tools/backup/backup_scheduler.h"
#include "ui/progress_manager.h"
#include "ui/toolbar.h"
#include "ui/window_manager.h"
#include "web/proc_info_manager.h"

namespace {

// The client's service connection handler seen through the timer process's interface.
class VServiceConnectionAdapter final : public IQ7ServiceConnectionHandler {
 public:
  // The adapter takes ownership of handler: the unique_ptr deletes it when the adapter is
  // destroyed, so whoever gets the adapter from CreateServiceConnectionHandler must not delete the
  // wrapped handler. Each method forwards to it unchanged.
  explicit VServiceConnectionAdapter(VQ7ServiceConnectionHandler* handler) : fHandler(handler) {}
  bool Postpone(uint64_t& outTime) override { return fHandler->Postpone(outTime); }
  bool IsPostponed() override { return fHandler->IsPostponed(); }
  bool PeekNextRequest() override { return fHandler->PeekNextRequest(); }
  void SetIdleTimeOut(uint32_t value) override { fHandler->SetIdleTimeOut(value); }

 private:
  // Never null when the adapter is made by CreateServiceConnectionHandler, which wraps only a
  // handler that Create returned.
  std::unique_ptr<VQ7ServiceConnectionHandler> fHandler;
};

// The timer process's only set of services, a function-local static handed out by
// InstallQ7ControllerServices. Most answers read the application database or a global singleton on
// each call and keep no state of their own.
class VQ7ControllerServices final : public IQ7ControllerServices {
 public:
  uint32_t GetCurrentTicks() override { return Q7TickCount(); }

  // quit is the global byte that QuitAsynchronously sets and _Init_Dialogs clears; any nonzero
  // value counts as a request.
  bool IsQuitRequested() override { return quit != 0; }
  bool IsDataFileOpen() override {
    // A data file counts as open only when the database, its engine base and its data file all
    // exist; a null at any step answers false.
    VQ7Database* database = VQ7Database::GetApplicationDatabase();
    return database && database->GetStrataBase() && database->GetDataFile();
  }
  // The application singleton is null before it is made and after it is destroyed; then nothing is
  // quitting.
  bool IsQuitting() override { return VQ7Application::sSingleton && VQ7Application::sSingleton->IsQuitting(); }
  VQ7Database* GetApplicationDatabase() override { return VQ7Database::GetApplicationDatabase(); }
  // There is no server yet: a database that is not a remote client is stand-alone.
  bool IsStandAlone(VQ7Database* database) override { return database && !database->IsHostDatabaseRemote(); }
  // A null database answers false here and in IsStandAlone, so it is neither stand-alone nor a
  // remote client.
  bool IsRemoteClient(VQ7Database* database) override { return database && database->IsHostDatabaseRemote(); }
  void SetCriticalNetworkError(VQ7Database*) override {}
  // The resource-folder notifications do not exist yet; the progress manager connects.
  void ConnectDatabaseSignals(VQ7Database* database) override { VQ7ProgressManager::ConnectSignals(database); }
  void IdleResourceFolderNotifications(VQ7Database*) override {}
  void DisconnectDatabaseSignals(VQ7Database* database) override { VQ7ProgressManager::DisconnectSignals(database); }
  bool IsUserEnvironmentActive() override { return false; }
  void SetMainWindowRToL(bool) override {}
  void ReemitInfoStruct(VQ7Database*, const VStructInfo&) override {}
  void ServerShutdownProgress(const kelp::VTime&, int32_t, const kelp::VString&) override {}
  void TerminateServerShutdownProgress() override {}
  kelp::IRefCountable* CloneStartupParametersForRestart() override { return nullptr; }
  void EmitQuitFromServer(const kelp::VValueBag&, kelp::IRefCountable*, bool*) override {}
  void RestartAsynchronously(kelp::IRefCountable*) override {}
  int64_t GetServerTimeDelta() override { return 0; }
  void GetServerUserUUID(kelp::VUUID& outUUID) override { outUUID.SetNull(true); }

  bool UseLegacyNetworkComponent() override { return gUseLegacyNetworkComponent; }
  // The caller owns the returned adapter, and through it the handler. The answer is null when
  // Create gives no handler.
  IQ7ServiceConnectionHandler* CreateServiceConnectionHandler(VQ7Database* database) override {
    VQ7ServiceConnectionHandler* handler = VQ7ServiceConnectionHandler::Create(database);
    return handler ? new VServiceConnectionAdapter(handler) : nullptr;
  }
  void LogNetMessage(const kelp::VString& text, int32_t level) override { ::LogNetMessage(text, level); }
  void ShowNetworkFatalErrorDialog(kelp::VError error, kelp::VSyncEvent* closed, kelp::IRefCountable** outDialog) override {
    VNetworkFatalErrorDialogDelegate::CreateAndShow(error, closed, outDialog);
  }

  // False for a null database or for one that has no engine base yet.
  bool HoldsStructureSync(VQ7Database* database) override {
    CStrataBase* base = database ? database->GetStrataBase() : nullptr;
    return base && base->HoldsStructureSync();
  }
  bool SynchronizeFromStrataStructure(VQ7Database* database, bool force) override {
    // Only a positive count from SynchronizeFromStrataStructure means success; zero or a negative
    // count answers false. Without an engine base no synchronization is tried.
    return database && database->GetStrataBase() && database->SynchronizeFromStrataStructure(force) > 0;
  }
  // The table number is kept to 1..INT16_MAX before it is narrowed to int16_t, so 40000 cannot
  // wrap to a negative index; outside that range, or without a database, UpdateFieldInList is
  // given null.
  void UpdateFieldInList(VQ7Database* database, int32_t table) override {
    ::UpdateFieldInList(database, table > 0 && table <= INT16_MAX && database ? database->GetCritHandle(int16_t(table))
                                                                                 : nullptr);
  }
  // The lists and settings that cannot be reloaded yet (methods, forms, menus, filters, database
  // settings) are left as they are.
  void Reload(VQ7Database* database, EReload what, const VStructInfo& info) override {
    // info is read only by the group update, which takes the whole struct, and by the method
    // analysis, which takes its fID.
    switch (what) {
      case kReloadChoiceLists:
        VChoiceListManager::Get(database)->Reload();
        break;
      case kReloadStyleSheets:
        // A client reads the server's sheets again (a database served here has nothing to reload).
        if (VStyleSheetManager* sheets = database ? database->GetStyleSheetManager() : nullptr) sheets->Reload();
        break;
      case kUpdateGroups:
        GroupMgr::Get(database)->UpdateFromInfoStructFromControllerTask(info);
        break;
      case kAnalyzeMethod:
        VProcInfoManager::AnalyzeOneMethodById(info.fID, true);
        break;
      // Every other reload kind is accepted and does nothing.
      default:
        break;
    }
  }
  // Same range check as UpdateFieldInList: 0, a negative number or one above INT16_MAX answers
  // false without asking the database.
  bool HasTable(VQ7Database* database, int32_t table) override {
    return database && table > 0 && table <= INT16_MAX && database->GetCritHandle(int16_t(table)) != nullptr;
  }

  // Nothing ends a backup until the backup run exists: the end-of-backup signal stays unconnected.
  bool HasBackupScheduler() override { return VBackupScheduler::Get() != nullptr; }
  // False tells the caller that no signal was connected, so the matching disconnect has nothing to
  // undo.
  bool ConnectBackupEndSignal(VQ7ControllerTask*) override { return false; }
  void DisconnectBackupEndSignal(VQ7ControllerTask*) override {}
  bool HasBackupSettings() override { return VBackupPref::Get() != nullptr; }
  // The backup settings file's path is derived from the structure file's path. An invalid path, a
  // missing file or a failed read answers false, and outTime is meaningful only when the answer is
  // true.
  bool GetBackupSettingsFileTime(VQ7Database* database, kelp::VTime& outTime) override {
    if (!database) return false;
    kelp::VFilePath path;
    xBackupGetXMLPrefFilePath(database->GetStructureFilePath(), path);
    if (!path.IsValid()) return false;
    // Adopt takes the new VFile's first reference, so the file object is released when file leaves
    // scope.
    auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
    return file->Exists() && file->GetTimeAttributes(outTime) == kelp::VE_OK;
  }
  // Each half is skipped when its singleton is absent: the settings are loaded again first, then
  // the scheduler's failure counter starts again from zero.
  void ReloadBackupSettings() override {
    if (VBackupPref* settings = VBackupPref::Get()) settings->Load(false);
    if (VBackupScheduler* scheduler = VBackupScheduler::Get()) scheduler->ResetFailureCounter();
  }
  // The engine does not tell the data file's time yet.
  bool GetDataFileTime(VQ7Database*, kelp::VTime&) override { return false; }
  // The number lives in the global gXBackupSchedulerTask, which the backup code shares; the setter
  // below writes the same variable.
  int32_t GetBackupProcessNumber() override { return gXBackupSchedulerTask; }
  void SetBackupProcessNumber(int32_t number) override { gXBackupSchedulerTask = number; }
  // False when there is no scheduler.
  bool IsTimeToStartBackup() override {
    VBackupScheduler* scheduler = VBackupScheduler::Get();
    return scheduler && scheduler->IsTimeToStart();
  }
  bool BackupOnlyChangedDataFile() override {
    VBackupPref* settings = VBackupPref::Get();
    return settings && settings->GetBackupOnlyIfDataFileChanged();
  }
  bool GetForceBackup() override {
    VBackupScheduler* scheduler = VBackupScheduler::Get();
    return scheduler && scheduler->GetForceBackup();
  }
  void SetForceBackup(bool force) override {
    if (VBackupScheduler* scheduler = VBackupScheduler::Get()) scheduler->SetForceBackup(force);
  }
  int32_t StartBackupProcess(const kelp::VString& name, taskusertype kind, uint32_t flags) override {
    // Starts a new process that runs xBackupStartBackupProcess under the given name, kind and
    // flags, and answers whatever NewQ7Task returns.
    return NewQ7Task(&xBackupStartBackupProcess, 0, name, kind, flags, nullptr, nullptr);
  }
  // Without a scheduler outTime is set null, so the caller reads no next backup rather than
  // whatever the time held before.
  void ComputeNextScheduledBackup(kelp::VTime& outTime) override {
    if (VBackupScheduler* scheduler = VBackupScheduler::Get()) {
      scheduler->ComputeNextScheduledBackup(outTime);
    } else {
      outTime.SetNull(true);
    }
  }
  void SetBackupReferenceTime(const kelp::VTime& time) override {
    if (VBackupScheduler* scheduler = VBackupScheduler::Get()) scheduler->SetReferenceTime(time);
  }
  // The postponement is written only when gBackupJournal exists; otherwise it goes unrecorded.
  void AddFullBackupPostponed(const kelp::VTime& next, const kelp::VTime& now, const kelp::VTime& following) override {
    if (gBackupJournal) gBackupJournal->AddFullBackupPostponed(next, now, following);
  }

  void WashPictureManager(VQ7Database* database) override { AutoWashPictureManager(database, true); }
  // Always null: the timer process is given no dialogs database.
  VQ7Database* GetDialogDatabase() override { return nullptr; }
  // Both washes run on every call, the picture codecs first.
  void WashPictureCodecs() override {
    VPictureCodecFactory::AutoWash(false);
    VDocumentImageDataManager::AutoWash();
  }
  void UpdatePictureLibraryStamp(VQ7Database* database) override { VPictureLibrary::UpdateTimeStamp(database); }

  void ProgressInit() override { VQ7ProgressManager::Init(); }
  void ProgressDisable() override { VQ7ProgressManager::Disable(); }
  void ProgressIdle() override { VQ7ProgressManager::Idle(); }
  void ProgressCleanup() override { VQ7ProgressManager::Cleanup(); }
  void MonitorIdle() override { VQ7Monitor::Idle(); }
  void SubscribeToBreaksModification(VQ7Database* database) override { VDebugger::SubscribeToBreaksModification(database); }
  void OpenStatWindow(bool flag) override { ::OpenStatWindow(flag); }
  void CloseStatWindow() override { ::CloseStatWindow(); }
  // Only the collector that GetGarbageCollector returns for 2 is purged, and only when it exists.
  void PurgePluginValues(bool force) override {
    if (PluginCV_GarbageCollector* collector = PluginCV_GarbageCollector::GetGarbageCollector(2)) collector->Purge(force);
  }

  void IdleWindows() override { ::IdleWindows(); }
  // Windows never go full screen without a display.
  bool IsFullScreenTransitionInProgress() override { return false; }
  bool IsMenuBarVisible() override { return VTreeMenuManager::IsMenuBarVisible(); }
  int32_t GetWindowListStamp() override { return VQ7WindowManager::Get()->GetModificationStamp(); }
  // The toolbar is checked, its user window refreshed, and only then is the MDI area resized for
  // it.
  void RefreshToolbar() override {
    VQ7Toolbar* toolbar = VQ7Toolbar::Get();
    toolbar->CheckToolBar();
    toolbar->RefreshUserToolbarWindow();
    toolbar->ResizeMDIForToolbar();
  }
};

}  // namespace

// sServices is a function-local static, so every call hands the same object to
// SetQ7ControllerServices; the monitor hooks, facts and opening-time reader are built and set
// again on each call.
void InstallQ7ControllerServices() {
  static VQ7ControllerServices sServices;
  SetQ7ControllerServices(&sServices);
  // The monitor's uptime value reads when the application database was opened.
  // The monitor follows the application database: its open status, its closing and verifications,
  // the quitting application and a running backup.
  VQ7Monitor::ApplicationHooks hooks;
  // Only a VQ7Database_application has an open status; any other database, or null, answers 0.
  hooks.openStatus = [](VQ7Database* database) {
    auto* application = dynamic_cast<VQ7Database_application*>(database);
    return application ? application->GetOpenStatus() : 0;
  };
  hooks.isQuitting = [] { return VQ7Application::sSingleton && VQ7Application::sSingleton->IsQuitting(); };
  // Listeners are kept under key, so disconnectWillClose with the same key removes them. Nothing
  // connects while there is no application singleton.
  hooks.connectWillClose = [](const void* key, std::function<void()> listener) {
    if (VQ7Application::sSingleton) VQ7Application::sSingleton->GetDatabaseWillCloseSignal().Connect(key, std::move(listener));
  };
  hooks.disconnectWillClose = [](const void* key) {
    if (VQ7Application::sSingleton) VQ7Application::sSingleton->GetDatabaseWillCloseSignal().Disconnect(key);
  };
  // Only VQ7Database_application_impl has the verify-done signal. The wrapper drops the signal's
  // database, number and time and calls the listener with no arguments; other databases connect
  // nothing.
  hooks.connectVerifyDone = [](VQ7Database* database, const void* key, std::function<void()> listener) {
    if (auto* application = dynamic_cast<VQ7Database_application_impl*>(database)) {
      application->GetSignalVerifyDone().Connect(
          key, [listener = std::move(listener)](VQ7Database_application*, int32_t, kelp::VTime) { listener(); });
    }
  };
  hooks.disconnectVerifyDone = [](VQ7Database* database, const void* key) {
    if (auto* application = dynamic_cast<VQ7Database_application_impl*>(database)) application->GetSignalVerifyDone().Disconnect(key);
  };
  // The database is ignored: whether a backup runs is the one global scheduler's state.
  hooks.isBackupRunning = [](VQ7Database*) {
    VBackupScheduler* scheduler = VBackupScheduler::Get();
    return scheduler && scheduler->IsBackupRunning();
  };
  // The local delegate must get the hooks before they are moved into the monitor below; after
  // std::move the hooks object may no longer hold its functions.
  InstallQ7MonitorLocalDelegate(hooks);
  // The monitor's version text; the program runs no client/server service and has no build number.
  VQ7MonitorServiceFacts facts;
  // Only the version word is filled in; the other facts keep their default values.
  facts.fVersionWord = Q7_PROGRAM_VERSION_WORD;
  SetQ7MonitorServiceFacts(facts);
  VQ7Monitor::SetApplicationHooks(std::move(hooks));
  // The reader fills outTime and outUptime only for application databases; for any other database
  // both stay as the caller left them.
  VQ7Monitor::SetOpeningTimeReader([](VQ7Database* database, kelp::VTime& outTime, kelp::VDuration& outUptime) {
    if (auto* application = dynamic_cast<VQ7Database_application*>(database)) {
      application->GetOpeningTime(outTime, &outUptime);
    }
  });
}
