// What the timer process needs of the rest of the program: the application's quit state and database
// mode, the client's service connection and its fatal error dialog, the backup scheduler, the picture
// caches, the structure synchronisation, the progress manager, the monitor, the toolbar and the window
// housekeeping, and its clock. One installable object answers for all of them, so that the timer
// process keeps the order, conditions and deadlines of its duties while each subsystem fills its own
// operations. The program installs its object (app/shell/controller_services.h) before it starts the
// timer process, which does not start without one; tests install their own to watch the duties.
#pragma once

#include <cstdint>

#include "platform/basalt/types.h"
#include "process/q7_task.h"

namespace kelp {
class VSyncEvent;
class VTime;
class VString;
class VUUID;
class VValueBag;
}  // namespace kelp
class VQ7ControllerTask;
class VQ7Database;

// A structure notice, as the server or the engine posts it: category = action >> 16.
struct VStructInfo {
  int32_t fAction = 0;
  int32_t fID = 0;
  int32_t fGroupID = 0;
  int32_t fTableID = 0;
  int32_t fParameter = 0;
  int32_t GetCategory() const { return fAction >> 16; }
  // The bag form: "kind" "info_struct", then "action", "id", "group_id", "table_id" and "parameter".
  void ToValueBag(kelp::VValueBag& bag) const;
  // Reads the five numbers back (0 for a missing one); "kind" is not read.
  void FromValueBag(const kelp::VValueBag& bag);
  // Tells the server (request 70: the five numbers in that order). The request's error, which is
  // its no-server error while the program has no client/server connection.
  int16_t Send() const;
};

// The service connection through which a remote client serves the requests its server pushes.
class IQ7ServiceConnectionHandler {
 public:
  virtual ~IQ7ServiceConnectionHandler() = default;
  // Postpones the connection (the computer goes to sleep); whether it succeeded.
  virtual bool Postpone(uint64_t& outTime) = 0;
  virtual bool IsPostponed() = 0;
  // Serves one pending pushed request; whether one was served.
  virtual bool PeekNextRequest() = 0;
  virtual void SetIdleTimeOut(uint32_t value) = 0;
};

class IQ7ControllerServices {
 public:
  virtual ~IQ7ControllerServices() = default;

  // ----- clock
  // Ticks (sixtieths of a second).
  virtual uint32_t GetCurrentTicks() = 0;

  // ----- application (subsystem 5)
  // The global quit flag: a quit was requested.
  virtual bool IsQuitRequested() = 0;
  // The global flag set once the data file has opened, cleared when the database closes.
  virtual bool IsDataFileOpen() = 0;
  virtual bool IsQuitting() = 0;
  // The application database (borrowed), null when none.
  virtual VQ7Database* GetApplicationDatabase() = 0;
  virtual bool IsStandAlone(VQ7Database* database) = 0;
  virtual bool IsRemoteClient(VQ7Database* database) = 0;
  // Records in database that a critical network error happened.
  virtual void SetCriticalNetworkError(VQ7Database* database) = 0;
  // The resource-folder notifications and the progress manager, connected to the database and
  // disconnected; the idle step of the resource-folder notifications.
  virtual void ConnectDatabaseSignals(VQ7Database* database) = 0;
  virtual void IdleResourceFolderNotifications(VQ7Database* database) = 0;
  virtual void DisconnectDatabaseSignals(VQ7Database* database) = 0;
  // Whether the user environment is active; the right-to-left step of the main window and of the user
  // environment's window.
  virtual bool IsUserEnvironmentActive() = 0;
  virtual void SetMainWindowRToL(bool rightToLeft) = 0;
  // The structure notices that pass on to the structure task.
  virtual void ReemitInfoStruct(VQ7Database* database, const VStructInfo& info) = 0;
  // The server's shutdown as a remote client shows it: the pending shutdown (ServerShutdownProgress)
  // and the end of that display (TerminateServerShutdownProgress).
  virtual void ServerShutdownProgress(const kelp::VTime& time, int32_t userCount, const kelp::VString& message) = 0;
  virtual void TerminateServerShutdownProgress() = 0;
  // A copy of this application's start-up parameters for a restart (owned by the caller, passed back to
  // the calls below and then released with ReleaseStartupParameters); null when there are none.
  virtual kelp::IRefCountable* CloneStartupParametersForRestart() = 0;
  // Emits the application's quit-from-server signal; a receiver may clear *quit (quit may be null).
  virtual void EmitQuitFromServer(const kelp::VValueBag& bag, kelp::IRefCountable* restartParameters, bool* quit) = 0;
  virtual void RestartAsynchronously(kelp::IRefCountable* restartParameters) = 0;
  // The offset of the server's clock from this client's, in milliseconds; this client's server user.
  virtual int64_t GetServerTimeDelta() = 0;
  virtual void GetServerUserUUID(kelp::VUUID& outUUID) = 0;

  // ----- client/server connection (subsystem 22)
  // Whether the legacy network component is in use (the service connection requests do nothing then).
  virtual bool UseLegacyNetworkComponent() = 0;
  // A new handler of database's service connection (owned by the caller), null when none.
  virtual IQ7ServiceConnectionHandler* CreateServiceConnectionHandler(VQ7Database* database) = 0;
  // One line of the network log.
  virtual void LogNetMessage(const kelp::VString& text, int32_t level) = 0;
  // Shows the network fatal error dialog; closed is set when it closes. outDialog receives the open
  // dialog (retained) or null.
  virtual void ShowNetworkFatalErrorDialog(kelp::VError error, kelp::VSyncEvent* closed, kelp::IRefCountable** outDialog) = 0;

  // ----- structure (subsystems 5, 7 and 33, and the engine)
  // Whether the engine keeps the client's structure synchronised itself.
  virtual bool HoldsStructureSync(VQ7Database* database) = 0;
  // Brings the structure view in line with the engine's; whether anything changed.
  virtual bool SynchronizeFromStrataStructure(VQ7Database* database, bool force) = 0;
  // Refreshes the field lists of one table, or of all (table 0).
  virtual void UpdateFieldInList(VQ7Database* database, int32_t table) = 0;
  // The reloads a structure notice asks for.
  enum EReload {
    kReloadProjectMethods,
    kReloadDatabaseMethods,
    kReloadProjectForms,
    kReloadTableForms,  // the forms of the notice's table
    kReloadSettings,
    kReloadMenus,
    kReloadChoiceLists,
    kReloadStyleSheets,
    kReloadFilters,
    kUpdateGroups,      // the group manager applies the notice
    kAnalyzeMethod,     // the web services re-analyse the notice's method
  };
  virtual void Reload(VQ7Database* database, EReload what, const VStructInfo& info) = 0;
  // Whether the database has a table of that number.
  virtual bool HasTable(VQ7Database* database, int32_t table) = 0;

  // ----- backup (subsystem 37)
  virtual bool HasBackupScheduler() = 0;
  // Connects controller's Backup_DidEndMessage to the scheduler's end-of-backup signal; whether done.
  virtual bool ConnectBackupEndSignal(VQ7ControllerTask* controller) = 0;
  virtual void DisconnectBackupEndSignal(VQ7ControllerTask* controller) = 0;
  virtual bool HasBackupSettings() = 0;
  // The modification time of the backup settings file of database; false when it does not exist.
  virtual bool GetBackupSettingsFileTime(VQ7Database* database, kelp::VTime& outTime) = 0;
  // Reloads the backup settings and resets the scheduler's postponement counter.
  virtual void ReloadBackupSettings() = 0;
  // The modification time of the data file; false when the database has none.
  virtual bool GetDataFileTime(VQ7Database* database, kelp::VTime& outTime) = 0;
  // The number of the running backup process (gXBackupSchedulerTask), 0 when none.
  virtual int32_t GetBackupProcessNumber() = 0;
  virtual void SetBackupProcessNumber(int32_t number) = 0;
  virtual bool IsTimeToStartBackup() = 0;
  // The settings ask to back up only a changed data file.
  virtual bool BackupOnlyChangedDataFile() = 0;
  virtual bool GetForceBackup() = 0;
  virtual void SetForceBackup(bool force) = 0;
  // Starts the backup process; its number, or -1.
  virtual int32_t StartBackupProcess(const kelp::VString& name, taskusertype kind, uint32_t flags) = 0;
  virtual void ComputeNextScheduledBackup(kelp::VTime& outTime) = 0;
  virtual void SetBackupReferenceTime(const kelp::VTime& time) = 0;
  virtual void AddFullBackupPostponed(const kelp::VTime& next, const kelp::VTime& now, const kelp::VTime& following) = 0;

  // ----- pictures (subsystem 39)
  // Washes the picture cache of database (AutoWash(true)).
  virtual void WashPictureManager(VQ7Database* database) = 0;
  // The old dialog interface's database, null when none.
  virtual VQ7Database* GetDialogDatabase() = 0;
  // Washes the codec factory (AutoWash(false)) and the document image data manager.
  virtual void WashPictureCodecs() = 0;
  // Refreshes the stamp of the database's picture library when it has one.
  virtual void UpdatePictureLibraryStamp(VQ7Database* database) = 0;

  // ----- progress, monitor, debugger, plug-ins (subsystems 9, 23, 30, 29)
  virtual void ProgressInit() = 0;
  virtual void ProgressDisable() = 0;
  virtual void ProgressIdle() = 0;
  virtual void ProgressCleanup() = 0;
  virtual void MonitorIdle() = 0;
  virtual void SubscribeToBreaksModification(VQ7Database* database) = 0;
  // The runtime explorer window: opened (with its flag) and closed.
  virtual void OpenStatWindow(bool flag) = 0;
  virtual void CloseStatWindow() = 0;
  // Purges plug-in value collector 2.
  virtual void PurgePluginValues(bool force) = 0;

  // ----- windows, menus and the toolbar (subsystem 8)
  virtual void IdleWindows() = 0;
  virtual bool IsFullScreenTransitionInProgress() = 0;
  virtual bool IsMenuBarVisible() = 0;
  virtual int32_t GetWindowListStamp() = 0;
  // CheckToolBar, RefreshUserToolbarWindow and ResizeMDIForToolbar.
  virtual void RefreshToolbar() = 0;
};

// The services the timer process uses; null until the program installs its own.
IQ7ControllerServices* GetQ7ControllerServices();
// Installs services (not owned; null: none).
void SetQ7ControllerServices(IQ7ControllerServices* services);
