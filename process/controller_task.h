// VQ7ControllerTask: the timer process, the application's housekeeping process. Started once before
// the user logs in, it keeps progress windows and window housekeeping alive; while a database is in
// use it runs a fixed series of idle duties between events (pushed server requests, scheduled
// backups, picture cache washing, structure synchronisation, progress and monitor idling, toolbar
// refresh), receives structure notices and the critical network error, and shows the fatal network
// error dialog. What it calls of other subsystems goes through IQ7ControllerServices.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <memory>

#include "platform/basalt/vmessage.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vsync_event.h"
#include "platform/basalt/vtime.h"
#include "process/controller_services.h"

class VQ7Database;
class VQ7Event;
class VQ7EventScope;
class VQ7ServerUser;
class VQ7TaskConcrete;

class VQ7ControllerTask : public kelp::VObject, public kelp::IRefCountable, public kelp::IMessageable {
 public:
  // The periods of the costly duties, in ticks.
  static constexpr uint32_t kPictureWashPeriod = 36000;
  static constexpr uint32_t kLibraryStampPeriod = 600;
  static constexpr uint32_t kStructureCheckPeriod = 60;
  static constexpr uint32_t kBackupCheckPeriod = 120;
  static constexpr int kMaxRequestsPerPass = 10;
  static constexpr int32_t kRestoreTimeOut = 60000;  // ms

  // ----- Static operations, on the running instance.
  // Starts the timer process once; true when an instance exists.
  static bool StartTask();
  // Kills the timer process's task; when ms is not 0 and the caller is not the timer process, waits up
  // to ms for its death.
  static void KillTask(int32_t ms);
  // The timer process's number, -1 when there is none.
  static int32_t GetProcessID();
  // The running instance (borrowed), null when none.
  static VQ7ControllerTask* Get() { return sInstance.load(std::memory_order_acquire); }
  // Brings the structure in line with the engine's (not on a remote client whose engine holds the
  // synchronisation); changed, when given, tells whether anything changed.
  static void _CheckForStructureUpdate(VQ7Database* application, bool force, bool* changed, VQ7ServerUser* user);

  // Where the application's critical-network-error signal and the databases' "info_struct" signal
  // arrive: each is carried into the timer process as a message and handled there. Nothing when no
  // timer process runs.
  static void DeliverCriticalNetworkError(VQ7Database* application, kelp::VError error);
  static void DeliverInfoStruct(VQ7Database* database, const VStructInfo& info);
  // Where a remote client's "server_shutdown" signal arrives (the bag is copied).
  static void DeliverServerShutdown(VQ7Database* database, const kelp::VValueBag& bag);

  // ----- Instance operations.
  // A database opened: the timer process enters its database loop.
  void StartUsingDatabase(VQ7Database* application);
  // The database will close: returns once the timer process has left its database loop.
  void StopUsingDatabase();
  // The service connection requests of the client/server subsystem.
  void PostponeConnectionAsync();
  void RestoreConnectionAsync();
  // Waits up to ms (60,000 unless a caller needs less) for the restore that RestoreConnectionAsync asked.
  bool WaitForRestore(int32_t ms = kRestoreTimeOut);
  void SetIdleTimeOut(uint32_t value);
  // Whether a language error dialog may show now (wait: until the fatal error dialog closed); abort
  // tells the caller to abort its context.
  bool CanDisplayErrorDialog(bool wait, bool* abort);
  // The end of a backup.
  void Backup_DidEndMessage() { fBackupEnded.store(true); }

  // Set by the custom-menus mode and the preferences dialog.
  void SetToolbarRefreshNeeded() { fToolbarRefreshNeeded.store(true); }
  // Set by the client's system-sleep notification.
  void SetRequestsSuspended(bool suspended) { fRequestsSuspended.store(suspended); }

  VQ7TaskConcrete* GetProcess() const { return fProcess; }
  bool IsUsingDatabase() const { return fUseDatabase.load(); }
  bool IsInDatabaseLoop() const { return fInDatabaseLoop.load(); }
  bool IsNetworkBroken() const { return fNetworkBroken.load(); }

  // The structure notice handlers of the three modes.
  void _StandAloneInfoStructHandler(VQ7Database* database, const VStructInfo& info);
  void _ServerInfoStructHandler(VQ7Database* database, const VStructInfo& info);
  void _RemoteInfoStructHandler(VQ7Database* database, const VStructInfo& info);
  // The server's shutdown notice on a remote client.
  void _ServerShutdownNotificationHandler(VQ7Database* database, const kelp::VValueBag& bag);
  // The critical network error, in the timer process.
  void _NetworkFatalError(VQ7Database* application, kelp::VError error);

 protected:
  ~VQ7ControllerTask() override;

 private:
  VQ7ControllerTask();

  static void _RunProc(VQ7TaskConcrete* process, kelp::IRefCountable* parameter);
  void _Run(VQ7TaskConcrete* process);
  bool _IsDying() const;
  bool _WaitNextEvent(VQ7EventScope& scope);
  void _RunWithoutDatabase();
  void _RunWithDatabase(VQ7Database* application);
  void _LeftDatabaseLoop();
  // Wakes the task that waits in StopUsingDatabase for the loop to be left, if any.
  void _WakeLeaveWaiter();
  void _Idle_ServiceConnection();
  void _DoRestoreConnection();
  void _Idle_Backup(VQ7Database* application);
  void _Idle_PictureManager(VQ7Database* application);
  void _Idle_Structure(VQ7Database* application);
  void _Idle_Toolbars();

  static std::atomic<VQ7ControllerTask*> sInstance;

  VQ7TaskConcrete* fProcess = nullptr;  // the timer process, set when it starts
  // Flags that other processes and threads set and the timer process polls on every pass.
  std::atomic<bool> fUseDatabase{false};
  std::atomic<bool> fInDatabaseLoop{false};
  std::mutex fLoopLock;  // held while both flags above are written together
  // The task waiting in StopUsingDatabase (retained), woken when the loop is left; null when none.
  std::atomic<kelp::VTask*> fLeaveWaiter{nullptr};
  std::atomic<bool> fRequestsSuspended{false};
  std::atomic<bool> fPostponeRequested{false};
  std::atomic<bool> fRestoreRequested{false};
  std::atomic<bool> fNetworkBroken{false};
  std::atomic<bool> fBackupEnded{false};
  std::atomic<bool> fToolbarRefreshNeeded{false};
  // Deadlines in ticks (compared unsigned).
  uint32_t fNextPictureWash;
  uint32_t fNextLibraryStamp;
  uint32_t fNextStructureCheck;
  uint32_t fLastBackupCheck = 0;
  // The client's handler of pushed requests (owned), and the database it serves; both set and used in
  // the timer process only, except SetIdleTimeOut, which takes fHandlerLock.
  std::unique_ptr<IQ7ServiceConnectionHandler> fServiceConnectionHandler;
  std::mutex fHandlerLock;
  VQ7Database* fDatabase = nullptr;
  kelp::VSyncEvent fRestoreEvent;
  kelp::IRefCountable* fFatalErrorDialog = nullptr;  // retained: the open network fatal error dialog
  bool fFatalErrorInProgress = false;                 // the timer process's own
  // Made at the first fatal error and kept until the controller goes; set when its dialog closed.
  std::atomic<kelp::VSyncEvent*> fDialogClosedEvent{nullptr};
  kelp::VTime fDataFileStamp;  // the data file's modification time when the last backup ended
  bool fBackupSignalConnected = false;
  int32_t fLastWindowListStamp = 0;
  bool fLastFullScreenTransition = false;
  bool fLastMenuBarVisible = true;
};

// Brings application's structure in line with its engine after the engine's structure was changed
// from outside the design tools: the controller's check when its services are installed, else the
// database's own synchronisation.
void CheckForStructureUpdate(VQ7Database* application);
