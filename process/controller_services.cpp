// The default services of the timer process: what exists of the program answers, the rest does
// nothing and answers "none" until its subsystem lands.
#include "process/controller_services.h"

#include <cstdio>

#include "app/q7_database.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vsync_event.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vuuid.h"
#include "process/q7_event.h"
#include "ui/window_manager.h"

namespace {

class VQ7ControllerServices final : public IQ7ControllerServices {
 public:
  uint32_t GetCurrentTicks() override { return Q7TickCount(); }

  bool IsQuitRequested() override { return false; }
  bool IsDataFileOpen() override { return false; }
  bool IsQuitting() override { return false; }
  VQ7Database* GetApplicationDatabase() override { return VQ7Database::GetApplicationDatabase(); }
  // There is no server yet: a database that is not a remote client is stand-alone.
  bool IsStandAlone(VQ7Database* database) override { return database && !database->IsHostDatabaseRemote(); }
  bool IsRemoteClient(VQ7Database* database) override { return database && database->IsHostDatabaseRemote(); }
  void SetCriticalNetworkError(VQ7Database*) override {}
  void ConnectDatabaseSignals(VQ7Database*) override {}
  void IdleResourceFolderNotifications(VQ7Database*) override {}
  void DisconnectDatabaseSignals(VQ7Database*) override {}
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

  bool UseLegacyNetworkComponent() override { return false; }
  IQ7ServiceConnectionHandler* CreateServiceConnectionHandler(VQ7Database*) override { return nullptr; }
  void LogNetMessage(const kelp::VString&, int32_t) override {}
  // Without a dialog layer the error goes to the standard error stream and the dialog counts as
  // closed at once, so that the error dialogs of other processes do not wait for it forever.
  void ShowNetworkFatalErrorDialog(kelp::VError error, kelp::VSyncEvent* closed, kelp::IRefCountable** outDialog) override {
    std::fprintf(stderr, "Q7: the connection to the server was lost (error %lld).\n", static_cast<long long>(error));
    if (outDialog) *outDialog = nullptr;
    if (closed) closed->Signal();
  }

  bool HoldsStructureSync(VQ7Database*) override { return false; }
  bool SynchronizeFromStrataStructure(VQ7Database* database, bool force) override {
    return database && database->GetStrataBase() && database->SynchronizeFromStrataStructure(force) > 0;
  }
  void UpdateFieldInList(VQ7Database*, int32_t) override {}
  void Reload(VQ7Database*, EReload, const VStructInfo&) override {}
  bool HasTable(VQ7Database* database, int32_t table) override {
    return database && table > 0 && table <= INT16_MAX && database->GetCritHandle(int16_t(table)) != nullptr;
  }

  bool HasBackupScheduler() override { return false; }
  bool ConnectBackupEndSignal(VQ7ControllerTask*) override { return false; }
  void DisconnectBackupEndSignal(VQ7ControllerTask*) override {}
  bool HasBackupSettings() override { return false; }
  bool GetBackupSettingsFileTime(VQ7Database*, kelp::VTime&) override { return false; }
  void ReloadBackupSettings() override {}
  bool GetDataFileTime(VQ7Database*, kelp::VTime&) override { return false; }
  int32_t GetBackupProcessNumber() override { return fBackupProcess; }
  void SetBackupProcessNumber(int32_t number) override { fBackupProcess = number; }
  bool IsTimeToStartBackup() override { return false; }
  bool BackupOnlyChangedDataFile() override { return false; }
  bool GetForceBackup() override { return false; }
  void SetForceBackup(bool) override {}
  int32_t StartBackupProcess(const kelp::VString&, taskusertype, uint32_t) override { return -1; }
  void ComputeNextScheduledBackup(kelp::VTime& outTime) override { outTime.SetNull(true); }
  void SetBackupReferenceTime(const kelp::VTime&) override {}
  void AddFullBackupPostponed(const kelp::VTime&, const kelp::VTime&, const kelp::VTime&) override {}

  void WashPictureManager(VQ7Database*) override {}
  VQ7Database* GetDialogDatabase() override { return nullptr; }
  void WashPictureCodecs() override {}
  void UpdatePictureLibraryStamp(VQ7Database*) override {}

  void ProgressInit() override {}
  void ProgressDisable() override {}
  void ProgressIdle() override {}
  void ProgressCleanup() override {}
  void MonitorIdle() override {}
  void SubscribeToBreaksModification(VQ7Database*) override {}
  void OpenStatWindow(bool) override {}
  void CloseStatWindow() override {}
  void PurgePluginValues(bool) override {}

  void IdleWindows() override { ::IdleWindows(); }
  bool IsFullScreenTransitionInProgress() override { return false; }
  bool IsMenuBarVisible() override { return true; }
  int32_t GetWindowListStamp() override { return 0; }
  void RefreshToolbar() override {}

 private:
  int32_t fBackupProcess = 0;
};

VQ7ControllerServices sDefaultServices;
IQ7ControllerServices* sServices = nullptr;

}  // namespace

IQ7ControllerServices* GetQ7ControllerServices() { return sServices ? sServices : &sDefaultServices; }

void SetQ7ControllerServices(IQ7ControllerServices* services) { sServices = services; }
