// The timer process: its start and end, its two loops, its idle duties, the service connection
// requests, the critical network error and the structure notices.
#include "process/controller_task.h"

#include <chrono>
#include <functional>
#include <utility>

#include "structure/q7_database.h"
#include "core/text/localization_manager.h"
#include "language/runtime/error_dialog.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vstring_format.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "process/q7_event.h"
#include "process/q7_event_direct.h"
#include "process/q7_event_hooks.h"
#include "process/q7_event_scope.h"
#include "process/q7_scheduler.h"
#include "process/q7_task.h"
#include "process/q7_task_launch.h"
#include "process/task_queries.h"

namespace {

constexpr uint32_t kRuntimeExplorerCommand = 0x52455850;  // 'REXP'
constexpr uint32_t kTimerProcessFlags = VTaskStartupOptions::kWaitForStart;  // 64
constexpr uint32_t kBackupProcessFlags = 14;  // base window, base context, language contexts
constexpr int32_t kLogLevelInfo = 4;

// The error dialogs wait while the timer process shows the fatal network error dialog.
bool MayShowErrorDialog(bool wait, bool* abort) {
  // Installed by StartTask as the error dialog gate. With no registered controller every dialog
  // may show; otherwise CanDisplayErrorDialog supplies both the answer and *abort.
  VQ7ControllerTask* controller = VQ7ControllerTask::Get();
  return !controller || controller->CanDisplayErrorDialog(wait, abort);
}
constexpr int32_t kLogLevelCritical = 6;

// Dereferences the installed services without a check. StartTask creates no controller while none
// are installed, so the controller's methods rely on this. CheckForStructureUpdate, which can run
// without a controller, checks first.
IQ7ControllerServices& Services() { return *GetQ7ControllerServices(); }

// A piece of work carried into the timer process through the controller's messaging.
class VControllerMessage : public kelp::VMessage {
 public:
  // The work is moved in and runs once per execution of the message, on whichever task executes
  // it.
  explicit VControllerMessage(std::function<void()> work) : fWork(std::move(work)) {}

 protected:
  void DoExecute() override { fWork(); }

 private:
  std::function<void()> fWork;
};

// The reference pointer adopts the creation reference, and the message is posted to the
// controller. The work therefore runs on the timer process's messaging task, set in _Run, rather
// than on the caller. An empty work item only wakes the process from its wait.
void PostToController(VQ7ControllerTask* controller, std::function<void()> work) {
  auto message = kelp::VRefPtr<VControllerMessage>::Adopt(new VControllerMessage(std::move(work)));
  message->PostTo(static_cast<kelp::IMessageable*>(controller));
}

// Whether a deadline in ticks has come (deadlines compare unsigned).
bool HasPassed(uint32_t now, uint32_t deadline) { return now >= deadline; }

}  // namespace

// Set in StartTask before the process starts. It is cleared by compare-exchange on a failed start
// or in _RunProc, so only the controller that registered itself can unregister itself.
std::atomic<VQ7ControllerTask*> VQ7ControllerTask::sInstance{nullptr};

// ---------------------------------------------------------------------------------------------
// Life

VQ7ControllerTask::VQ7ControllerTask() {
  // Each periodic deadline starts one full period after construction, so the first picture wash,
  // library stamp and structure check do not run on the first idle pass.
  uint32_t now = Services().GetCurrentTicks();
  fNextPictureWash = now + kPictureWashPeriod;
  fNextLibraryStamp = now + kLibraryStampPeriod;
  fNextStructureCheck = now + kStructureCheckPeriod;
  // The progress manager is initialised here and disabled by the destructor; _Run cleans it up
  // when its loops end.
  Services().ProgressInit();
}

VQ7ControllerTask::~VQ7ControllerTask() {
  Services().ProgressDisable();
  if (fFatalErrorDialog) fFatalErrorDialog->Release();
  // exchange takes each pointer out before releasing it, so the dialog-closed event and a leave
  // waiter that was never woken are released at most once.
  if (kelp::VSyncEvent* closed = fDialogClosedEvent.exchange(nullptr)) closed->Release();
  if (kelp::VTask* waiter = fLeaveWaiter.exchange(nullptr)) waiter->Release();
}

bool VQ7ControllerTask::StartTask() {
  // A second start while a controller is registered succeeds without creating another.
  if (Get()) return true;
  // Every duty of the timer process goes through the services: without them there is nothing to run.
  if (!GetQ7ControllerServices()) return false;
  // The gate is installed before the controller is registered; until Get() finds one,
  // MayShowErrorDialog lets every dialog through.
  SetErrorDialogGate(&MayShowErrorDialog);
  kelp::VString name("Timer Process");
  kelp::VString localized;
  if (LocalizeQ7String(170, 7, localized) && !localized.IsEmpty()) name = localized;
  // The creation reference goes to _RunProc, which releases it when the process ends.
  auto* controller = new VQ7ControllerTask();
  // Published before NewQ7Task, so Get() finds the controller as soon as the process can run.
  sInstance.store(controller, std::memory_order_release);
  int32_t number = NewQ7Task(&VQ7ControllerTask::_RunProc, 0, name, kTaskKindTimer, kTimerProcessFlags, controller,
                             nullptr);
  if (number <= 0) {
    // The process never ran: nothing else holds the controller.
    VQ7ControllerTask* expected = controller;
    // The compare-exchange leaves sInstance untouched if another controller replaced this one
    // meanwhile.
    sInstance.compare_exchange_strong(expected, nullptr);
    controller->Release();
    return false;
  }
  return true;
}

// The entry point of the timer process. It runs the loops until the task dies, then unregisters
// the controller only if it is still the registered one. Finally it drops the creation reference,
// which may destroy the controller.
void VQ7ControllerTask::_RunProc(VQ7TaskConcrete* process, kelp::IRefCountable* parameter) {
  auto* controller = static_cast<VQ7ControllerTask*>(parameter);
  controller->_Run(process);
  VQ7ControllerTask* expected = controller;
  sInstance.compare_exchange_strong(expected, nullptr);
  controller->Release();
}

// Asks the timer process's task to die. It then waits with WaitForTaskEnd for up to ms, unless ms
// is 0 or the caller is the timer process itself, which cannot wait for its own end. The reference
// pointer keeps the task valid during the wait.
void VQ7ControllerTask::KillTask(int32_t ms) {
  VQ7ControllerTask* controller = Get();
  if (!controller || !controller->fProcess) return;
  VQ7TaskConcrete* process = controller->fProcess;
  kelp::VRefPtr<kelp::VTask> task(process->GetTask());
  task->Kill();
  if (ms == 0 || GetCurrentQ7Task() == process) return;
  WaitForTaskEnd(task.Get(), ms);
}

// Returns -1 when no controller is registered or _Run has not yet recorded its process.
int32_t VQ7ControllerTask::GetProcessID() {
  VQ7ControllerTask* controller = Get();
  return controller && controller->fProcess ? controller->fProcess->GetNumber() : -1;
}

// A controller whose _Run has not set fProcess counts as dying.
bool VQ7ControllerTask::_IsDying() const { return !fProcess || fProcess->GetTask()->IsDying(); }

// Alternates between the two loops for as long as the task lives. Each loop returns when
// fUseDatabase changes or the task dies, and the outer loop then picks the other. After the
// database loop, _LeftDatabaseLoop settles fInDatabaseLoop and wakes a waiting StopUsingDatabase.
void VQ7ControllerTask::_Run(VQ7TaskConcrete* process) {
  fProcess = process;
  SetMessagingTask(kelp::VTask::GetCurrent());
  StartMessaging();
  kelp::VTask::ReleaseCurrentActivityToken();
  while (!_IsDying()) {
    if (fUseDatabase.load()) {
      // The database is fetched from the services at each entry, so every new use works on the
      // current application database.
      _RunWithDatabase(Services().GetApplicationDatabase());
      _LeftDatabaseLoop();
    } else {
      _RunWithoutDatabase();
    }
  }
  // A closing process may wait for the loop to be left.
  fInDatabaseLoop.store(false);
  _WakeLeaveWaiter();
  Services().ProgressCleanup();
  StopMessaging();
  SetMessagingTask(nullptr);
  if (fFatalErrorDialog) {
    fFatalErrorDialog->Release();
    fFatalErrorDialog = nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// Loops

bool VQ7ControllerTask::_WaitNextEvent(VQ7EventScope& scope) {
  // A false return means the wait ended without an event, which the loops treat as an idle pass.
  // The runtime explorer command opens the stat window only when the palette does not take the
  // event. The command's parameter 1 gives the flag true.
  VQ7Event* event = scope.WaitNextQ7Event();
  if (!event) return false;
  if (!EventDialQ7Palette(event) && event->GetKind() == kQ7EventKindCommand && event->GetCommand() &&
      event->GetCommand()->GetCode() == kRuntimeExplorerCommand) {
    Services().OpenStatWindow(event->GetCommand()->GetParameter() == 1);
  }
  return true;
}

void VQ7ControllerTask::_RunWithoutDatabase() {
  VQ7EventScope scope;
  while (!_IsDying() && !fUseDatabase.load()) {
    // Called on every pass, so a use that began and ended before this loop noticed still gets
    // fInDatabaseLoop cleared and its waiter woken.
    _LeftDatabaseLoop();
    bool gotEvent = _WaitNextEvent(scope);
    // Rechecked right after the wait, so the wake-up message from StartUsingDatabase leaves the
    // loop without an idle pass.
    if (fUseDatabase.load()) break;
    if (!gotEvent) {
      Services().ProgressIdle();
      Services().IdleWindows();
    }
  }
}

// Both flags are stored under fLoopLock, the lock _LeftDatabaseLoop takes, so the loop cannot
// clear fInDatabaseLoop between the two stores. fInDatabaseLoop is set before the loop actually
// runs, so a StopUsingDatabase right after this still waits.
void VQ7ControllerTask::StartUsingDatabase(VQ7Database* application) {
  (void)application;
  {
    std::lock_guard<std::mutex> lock(fLoopLock);
    fUseDatabase.store(true);
    fInDatabaseLoop.store(true);
  }
  // As at the close: the timer process may sleep out its idling period before it looks at the flag,
  // and a message makes it look now.
  PostToController(this, [] {});
}

void VQ7ControllerTask::_LeftDatabaseLoop() {
  // A database used and closed again before the timer process noticed leaves "in database loop" set
  // although the loop never ran: clear it, unless a new use began meanwhile.
  {
    // Trace: StartUsingDatabase sets both flags, then StopUsingDatabase clears fUseDatabase before
    // the process wakes. The next pass here sees fUseDatabase false, clears fInDatabaseLoop and so
    // releases the waiter.
    std::lock_guard<std::mutex> lock(fLoopLock);
    if (!fUseDatabase.load()) fInDatabaseLoop.store(false);
  }
  // Woken even when fInDatabaseLoop stays set; the waiter's timed loop then rechecks on its own.
  _WakeLeaveWaiter();
}

void VQ7ControllerTask::_WakeLeaveWaiter() {
  // exchange makes sure a registered waiter is woken and released once, even though
  // _LeftDatabaseLoop and _Run both call here. The release drops the reference StopUsingDatabase
  // took.
  kelp::VTask* waiter = fLeaveWaiter.exchange(nullptr);
  if (!waiter) return;
  // An empty message ends the waiter's wait for messages; it runs harmlessly if the wait is over.
  auto message = kelp::VRefPtr<VControllerMessage>::Adopt(new VControllerMessage([] {}));
  message->PostTo(waiter);
  waiter->Release();
}

void VQ7ControllerTask::StopUsingDatabase() {
  // The timer process cannot wait for itself; a dead one has left its loop.
  if (!fProcess || GetCurrentQ7Task() == fProcess) {
    fUseDatabase.store(false);
    return;
  }
  kelp::VRefPtr<kelp::VTask> task(fProcess->GetTask());
  // Who waits is known before the loop can be left, so that leaving it wakes the wait at once.
  kelp::VTask* self = kelp::VTask::GetCurrent();
  // Retained for fLeaveWaiter; any waiter registered before is released, because only one is kept.
  self->Retain();
  if (kelp::VTask* former = fLeaveWaiter.exchange(self)) former->Release();
  fUseDatabase.store(false);
  // The timer process sleeps until its next event or the end of its idling period: a message makes
  // it look at the flag now (a quit would otherwise wait out the period).
  PostToController(this, [] {});
  while (fInDatabaseLoop.load() && !task->IsDead()) self->ExecuteMessagesWithTimeout(50, true);
  // Drops the registration when the controller did not take it, for example when the task died
  // first.
  if (kelp::VTask* mine = fLeaveWaiter.exchange(nullptr)) mine->Release();
}

// Sets up the database's connection handler and signals, and runs the idle duties on each pass
// that brought no event. When the loop ends, it undoes the setup.
void VQ7ControllerTask::_RunWithDatabase(VQ7Database* application) {
  IQ7ControllerServices& services = Services();
  // A broken network from an earlier use does not carry over.
  fNetworkBroken.store(false);
  {
    std::lock_guard<std::mutex> lock(fHandlerLock);
    // Guarded by fHandlerLock because SetIdleTimeOut reaches the handler from other tasks.
    fServiceConnectionHandler.reset(services.CreateServiceConnectionHandler(application));
  }
  fDatabase = application;
  services.ConnectDatabaseSignals(application);
  services.SubscribeToBreaksModification(application);
  // Connected only if not already connected; _Idle_Backup tries again when this attempt fails.
  if (!fBackupSignalConnected && services.HasBackupScheduler()) fBackupSignalConnected = services.ConnectBackupEndSignal(this);

  VQ7EventScope scope;
  while (!_IsDying() && fUseDatabase.load()) {
    bool gotEvent = _WaitNextEvent(scope);
    if (!fUseDatabase.load()) break;
    // With the network broken, nothing runs on a pass, not even the pushed requests, until the use
    // ends.
    if (fNetworkBroken.load()) continue;
    _Idle_ServiceConnection();
    // fNetworkBroken is read again, because it may have been set during the service connection
    // step.
    if (gotEvent || fNetworkBroken.load()) continue;
    services.IdleWindows();
    // Backups are not started once a quit is requested; _Idle_Backup checks this again with its
    // other conditions.
    if (!services.IsQuitRequested()) _Idle_Backup(application);
    _Idle_PictureManager(application);
    services.ProgressIdle();
    _Idle_Structure(application);
    services.IdleResourceFolderNotifications(application);
    services.MonitorIdle();
    if (GetFrontProcessQ7(true) == 1 && !services.IsUserEnvironmentActive()) services.SetMainWindowRToL(true);
    services.PurgePluginValues(false);
    _Idle_Toolbars();
  }

  services.CloseStatWindow();
  if (fBackupSignalConnected) {
    services.DisconnectBackupEndSignal(this);
    fBackupSignalConnected = false;
  }
  services.DisconnectDatabaseSignals(application);
  services.ProgressCleanup();
  fDatabase = nullptr;
  {
    std::lock_guard<std::mutex> lock(fHandlerLock);
    // Reset under the lock, so SetIdleTimeOut never reaches a destroyed handler.
    fServiceConnectionHandler.reset();
  }
  // A forced purge at the end, unlike the unforced one on each idle pass.
  services.PurgePluginValues(true);
}

// ---------------------------------------------------------------------------------------------
// The service connection

void VQ7ControllerTask::_Idle_ServiceConnection() {
  // Postpone and restore requests are handled only with the new network component. A postpone
  // request stays set until Postpone succeeds, so it is retried on each pass; success also lifts
  // fRequestsSuspended. Then up to kMaxRequestsPerPass pushed requests are served, stopping early
  // when none is pending.
  IQ7ControllerServices& services = Services();
  if (!services.UseLegacyNetworkComponent()) {
    if (fServiceConnectionHandler && fPostponeRequested.load()) {
      uint64_t time = 0;
      if (fServiceConnectionHandler->Postpone(time)) {
        fRequestsSuspended.store(false);
        fPostponeRequested.store(false);
        services.LogNetMessage(kelp::VString("Postponed controller task connection"), kLogLevelInfo);
      }
    }
    if (fRestoreRequested.load() && fServiceConnectionHandler) _DoRestoreConnection();
  }
  if (!fRequestsSuspended.load() && fServiceConnectionHandler) {
    // The loop body is empty: PeekNextRequest serves the request itself.
    for (int i = 0; i < kMaxRequestsPerPass && fServiceConnectionHandler->PeekNextRequest(); ++i) {
    }
  }
}

void VQ7ControllerTask::_DoRestoreConnection() {
  IQ7ControllerServices& services = Services();
  if (services.UseLegacyNetworkComponent()) return;
  // Cleared first, so a failed restore is not retried on every pass.
  fRestoreRequested.store(false);
  // A connection that is not postponed needs nothing more than the signal to WaitForRestore.
  if (!fServiceConnectionHandler->IsPostponed()) {
    fRestoreEvent.Signal();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(fHandlerLock);
    // The old handler is destroyed before the new one is created, so the two never coexist.
    fServiceConnectionHandler.reset();
    fServiceConnectionHandler.reset(services.CreateServiceConnectionHandler(fDatabase));
  }
  if (fServiceConnectionHandler) {
    fRestoreEvent.Signal();
    services.LogNetMessage(kelp::VString("Q7 application, restored controller task connection"), kLogLevelInfo);
  } else {
    services.LogNetMessage(kelp::VString("Q7 application, failed to restore controller task connection"),
                           kLogLevelInfo);
    // This reaches _NetworkFatalError through a posted message, not at once.
    DeliverCriticalNetworkError(fDatabase, kelp::MakeVError(kelp::MakeOsType("kelp"), 1));
  }
}

void VQ7ControllerTask::PostponeConnectionAsync() {
  if (Services().UseLegacyNetworkComponent()) return;
  // Only sets a flag; the timer process postpones at its next idle pass that has a handler.
  fPostponeRequested.store(true);
}

void VQ7ControllerTask::RestoreConnectionAsync() {
  if (Services().UseLegacyNetworkComponent()) return;
  // Ignored while no database is in use, as there is no handler to restore.
  if (fUseDatabase.load()) fRestoreRequested.store(true);
}

// Returns true at once when there is nothing to wait for. The event is reset after every wait,
// timed out or not, so each later wait needs a new signal.
bool VQ7ControllerTask::WaitForRestore(int32_t ms) {
  if (Services().UseLegacyNetworkComponent() || !fUseDatabase.load()) return true;
  bool restored = fRestoreEvent.Wait(ms) == kelp::EWaitResult::kDone;
  fRestoreEvent.Reset();
  return restored;
}

// Holds fHandlerLock, so this may be called from any task while the timer process replaces or
// drops the handler.
void VQ7ControllerTask::SetIdleTimeOut(uint32_t value) {
  if (Services().UseLegacyNetworkComponent()) return;
  std::lock_guard<std::mutex> lock(fHandlerLock);
  if (fServiceConnectionHandler) fServiceConnectionHandler->SetIdleTimeOut(value);
}

// ---------------------------------------------------------------------------------------------
// The critical network error

void VQ7ControllerTask::DeliverCriticalNetworkError(VQ7Database* application, kelp::VError error) {
  VQ7ControllerTask* controller = Get();
  if (!controller) return;
  // Posted rather than handled here, so the flags and the dialog are handled on the timer process.
  PostToController(controller, [controller, application, error] { controller->_NetworkFatalError(application, error); });
}

void VQ7ControllerTask::_NetworkFatalError(VQ7Database* application, kelp::VError error) {
  // A nested call while the dialog is showing returns at once.
  if (fFatalErrorInProgress) return;
  IQ7ControllerServices& services = Services();
  services.LogNetMessage(kelp::VString("Q7 controller task, critical net error signal"), kLogLevelCritical);
  // Stops the database loop's duties and makes CanDisplayErrorDialog refuse dialogs on the timer
  // process.
  fNetworkBroken.store(true);
  fFatalErrorInProgress = true;
  if (application) services.SetCriticalNetworkError(application);
  if (!services.IsQuitting()) {
    kelp::VSyncEvent* closed = fDialogClosedEvent.load();
    // The dialog-closed event is created once and kept for the controller's life, so
    // CanDisplayErrorDialog consults it from the first error onward.
    if (!closed) {
      closed = new kelp::VSyncEvent();
      fDialogClosedEvent.store(closed);
    }
    // A dialog kept from an earlier error is released before the call fills the pointer again.
    if (fFatalErrorDialog) {
      fFatalErrorDialog->Release();
      fFatalErrorDialog = nullptr;
    }
    services.ShowNetworkFatalErrorDialog(error, closed, &fFatalErrorDialog);
  }
  fFatalErrorInProgress = false;
}

// Cases: with no fatal error so far, yes. On the timer process while the network is broken, no
// without abort, since it would wait on its own dialog. Otherwise the dialog must have closed
// (waited for when wait is set), or the answer is no with abort. After the close, a dialog is
// refused, with abort, only when the network is broken and the application is quitting.
bool VQ7ControllerTask::CanDisplayErrorDialog(bool wait, bool* abort) {
  auto answer = [abort](bool can, bool aborted) {
    if (abort) *abort = aborted;
    return can;
  };
  kelp::VSyncEvent* closed = fDialogClosedEvent.load();
  if (!closed) return answer(true, false);
  if (GetCurrentQ7Task() == fProcess && fNetworkBroken.load()) return answer(false, false);
  if (wait) {
    if (closed->Wait() != kelp::EWaitResult::kDone) return answer(false, true);
  } else if (!closed->IsSignaled()) {
    return answer(false, true);
  }
  bool can = !(fNetworkBroken.load() && Services().IsQuitting());
  return answer(can, !can);
}

// ---------------------------------------------------------------------------------------------
// Idle duties

void VQ7ControllerTask::_Idle_Backup(VQ7Database* application) {
  // Runs only for a database that is not a remote client, has its data file open and has a
  // scheduler, and only outside a quit. It runs at most once per kBackupCheckPeriod ticks.
  IQ7ControllerServices& services = Services();
  if (services.IsQuitRequested() || !services.IsDataFileOpen() || !services.HasBackupScheduler() ||
      services.IsQuitting() || services.IsRemoteClient(application)) {
    return;
  }
  // Retried here in case the connection in _RunWithDatabase failed or the scheduler appeared
  // later.
  if (!fBackupSignalConnected) fBackupSignalConnected = services.ConnectBackupEndSignal(this);
  uint32_t now = services.GetCurrentTicks();
  // The unsigned difference stays correct across tick wraparound. fLastBackupCheck is only updated
  // at the end, so a pass that returns because a backup is running checks again on the next idle
  // pass.
  if (!services.HasBackupSettings() || now - fLastBackupCheck <= kBackupCheckPeriod) return;

  // The modification time of the settings file last loaded.
  static kelp::VTime sFileTimeStamp;
  kelp::VTime settingsTime;
  if (services.GetBackupSettingsFileTime(application, settingsTime) && !(settingsTime == sFileTimeStamp)) {
    services.ReloadBackupSettings();
    sFileTimeStamp = settingsTime;
  }

  kelp::VTime dataFileTime;
  bool hasDataFile = services.GetDataFileTime(application, dataFileTime);
  // After a backup has ended, the data file's current time becomes the reference, so only a later
  // change makes current differ from fDataFileStamp.
  if (fBackupEnded.load() && hasDataFile) {
    fBackupEnded.store(false);
    fDataFileStamp = dataFileTime;
  }
  // Without a data file time, the reference itself is used, which counts as unchanged.
  kelp::VTime current = hasDataFile ? dataFileTime : fDataFileStamp;

  // A recorded number that is no longer a valid task is cleared, so the schedule may start a new
  // backup.
  if (int32_t running = services.GetBackupProcessNumber(); running != 0) {
    if (IsValidTaskID(running)) return;  // a backup runs
    services.SetBackupProcessNumber(0);
  }

  if (services.IsTimeToStartBackup()) {
    bool onlyChanged = services.BackupOnlyChangedDataFile();
    // Example: only-changed backups are set, the data file time equals the stamp and no force is
    // set, so the backup is postponed. A changed time or a forced backup starts it instead.
    if (!onlyChanged || !(current == fDataFileStamp) || services.GetForceBackup()) {
      // The force flag is cleared before the start, whether or not the start succeeds.
      services.SetForceBackup(false);
      int32_t number = services.StartBackupProcess(kelp::VString("BackupProcess"), kTaskKindBackup, kBackupProcessFlags);
      // A failed start (-1) records nothing, so the number stays 0.
      if (number > 0) services.SetBackupProcessNumber(number);
    } else {
      // The postponement computes next from the old reference time, moves the reference to now,
      // and computes following from the new reference.
      kelp::VTime next;
      services.ComputeNextScheduledBackup(next);
      kelp::VTime nowTime = kelp::VTime::Now();
      services.SetBackupReferenceTime(nowTime);
      kelp::VTime following;
      services.ComputeNextScheduledBackup(following);
      services.AddFullBackupPostponed(next, nowTime, following);
    }
  }
  fLastBackupCheck = now;
}

// Every kPictureWashPeriod ticks, washes the picture caches of the application database, each of
// its components (numbered from 1) and the dialog database, then the codecs. Remote clients also
// refresh the library stamp every kLibraryStampPeriod ticks. Each deadline is rescheduled from the
// current ticks, so a late pass delays the next one.
void VQ7ControllerTask::_Idle_PictureManager(VQ7Database* application) {
  IQ7ControllerServices& services = Services();
  uint32_t now = services.GetCurrentTicks();
  if (HasPassed(now, fNextPictureWash)) {
    if (application) {
      services.WashPictureManager(application);
      for (int32_t i = 1; i <= application->CountComponents(); ++i) services.WashPictureManager(application->GetNthComponent(i));
    }
    if (VQ7Database* dialogs = services.GetDialogDatabase()) services.WashPictureManager(dialogs);
    services.WashPictureCodecs();
    fNextPictureWash = now + kPictureWashPeriod;
  }
  if (services.IsRemoteClient(application) && HasPassed(now, fNextLibraryStamp)) {
    services.UpdatePictureLibraryStamp(application);
    fNextLibraryStamp = now + kLibraryStampPeriod;
  }
}

void VQ7ControllerTask::_Idle_Structure(VQ7Database* application) {
  IQ7ControllerServices& services = Services();
  // Only databases that are not remote clients poll here; a remote client checks when a category-2
  // notice arrives.
  if (services.IsRemoteClient(application)) return;
  uint32_t now = services.GetCurrentTicks();
  if (!HasPassed(now, fNextStructureCheck)) return;
  _CheckForStructureUpdate(application, false, nullptr, nullptr);
  fNextStructureCheck = now + kStructureCheckPeriod;
}

void VQ7ControllerTask::_CheckForStructureUpdate(VQ7Database* application, bool force, bool* changed,
                                                 VQ7ServerUser* user) {
  (void)user;
  IQ7ControllerServices& services = Services();
  if (changed) *changed = false;
  // A remote client whose engine keeps the structure synchronised is skipped, leaving *changed
  // false.
  if (services.IsRemoteClient(application) && services.HoldsStructureSync(application)) return;
  bool didChange = services.SynchronizeFromStrataStructure(application, force);
  // Any change refreshes the field lists of every table (table 0).
  if (didChange) services.UpdateFieldInList(application, 0);
  if (changed) *changed = didChange;
}

// The toolbar is refreshed when the window list stamp changes, when the menu bar's visibility
// flips, or after a full-screen transition ends. No refresh happens during a transition, but
// fToolbarRefreshNeeded keeps the request. Example: transition true on one pass and false on the
// next, so the second pass refreshes.
void VQ7ControllerTask::_Idle_Toolbars() {
  IQ7ControllerServices& services = Services();
  bool transition = services.IsFullScreenTransitionInProgress();
  if (!transition && fLastFullScreenTransition) fToolbarRefreshNeeded.store(true);
  fLastFullScreenTransition = transition;
  bool menuBarVisible = services.IsMenuBarVisible();
  if (menuBarVisible != fLastMenuBarVisible) fToolbarRefreshNeeded.store(true);
  fLastMenuBarVisible = menuBarVisible;
  if (transition) return;
  int32_t stamp = services.GetWindowListStamp();
  if (fToolbarRefreshNeeded.load() || stamp != fLastWindowListStamp) {
    fToolbarRefreshNeeded.store(false);
    fLastWindowListStamp = stamp;
    services.RefreshToolbar();
  }
}

// ---------------------------------------------------------------------------------------------
// Structure notices

void VQ7ControllerTask::DeliverInfoStruct(VQ7Database* database, const VStructInfo& info) {
  VQ7ControllerTask* controller = Get();
  if (!controller) return;
  // The notice is captured by value. The handler is chosen by how the database is used when the
  // message runs, not when it was posted.
  PostToController(controller, [controller, database, info] {
    // Connected only while the database is in use.
    if (!controller->fInDatabaseLoop.load() || !controller->fUseDatabase.load()) return;
    IQ7ControllerServices& services = Services();
    if (services.IsRemoteClient(database)) {
      controller->_RemoteInfoStructHandler(database, info);
    } else if (services.IsStandAlone(database)) {
      controller->_StandAloneInfoStructHandler(database, info);
    } else {
      controller->_ServerInfoStructHandler(database, info);
    }
  });
}

void VQ7ControllerTask::_StandAloneInfoStructHandler(VQ7Database* database, const VStructInfo& info) {
  IQ7ControllerServices& services = Services();
  // Example: action 0x40000 has category 4 (0x40000 >> 16); with parameter 2 and a non-zero id it
  // asks for the method analysis. Every notice is passed on afterwards.
  if (info.GetCategory() == 4 && info.fParameter == 2 && info.fID != 0) {
    services.Reload(database, IQ7ControllerServices::kAnalyzeMethod, info);
  }
  services.ReemitInfoStruct(database, info);
}

void VQ7ControllerTask::_ServerInfoStructHandler(VQ7Database* database, const VStructInfo& info) {
  IQ7ControllerServices& services = Services();
  int32_t category = info.GetCategory();
  // The three checks are independent. Action 0x70004 has category 7 and reloads the choice lists.
  // This handler passes no notice on.
  if (category == 4 && info.fParameter == 2) services.Reload(database, IQ7ControllerServices::kReloadProjectMethods, info);
  if (category == 6) services.Reload(database, IQ7ControllerServices::kUpdateGroups, info);
  if (info.fAction == 0x70004) services.Reload(database, IQ7ControllerServices::kReloadChoiceLists, info);
}

void VQ7ControllerTask::_RemoteInfoStructHandler(VQ7Database* database, const VStructInfo& info) {
  using S = IQ7ControllerServices;
  IQ7ControllerServices& services = Services();
  auto reload = [&](S::EReload what) { services.Reload(database, what, info); };
  // Dispatch on category, action >> 16. For example 0x70005 >> 16 is 7, and the full action then
  // selects the style sheets. Every notice, handled or not, is passed on after the switch.
  switch (info.GetCategory()) {
    case 2:
      // Forces a check of the host database; HoldsStructureSync may still skip it for a remote
      // client.
      _CheckForStructureUpdate(database ? database->GetHostDatabase() : nullptr, true, nullptr, nullptr);
      break;
    case 3:
      // Reloads the table's forms when the notice's table exists, and the project forms otherwise.
      reload(services.HasTable(database, info.fTableID) ? S::kReloadTableForms : S::kReloadProjectForms);
      break;
    case 4:
      switch (info.fParameter) {
        case 1: reload(S::kReloadDatabaseMethods); break;
        case 2:
          reload(S::kReloadProjectMethods);
          if (info.fID != 0) reload(S::kAnalyzeMethod);
          break;
        case 3: reload(S::kReloadSettings); break;
        case 4: reload(S::kReloadProjectForms); break;
        case 5:
          // A table that no longer exists reloads nothing.
          if (services.HasTable(database, info.fTableID)) reload(S::kReloadTableForms);
          break;
        default: break;
      }
      break;
    case 6:
      reload(S::kUpdateGroups);
      break;
    case 7:
      switch (info.fAction) {
        case 0x70002: reload(S::kReloadMenus); break;
        case 0x70004: reload(S::kReloadChoiceLists); break;
        case 0x70005: reload(S::kReloadStyleSheets); break;
        case 0x70006: reload(S::kReloadFilters); break;
        default: break;
      }
      break;
    default:
      break;
  }
  services.ReemitInfoStruct(database, info);
}

// ---------------------------------------------------------------------------------------------
// The server's shutdown notice

void VQ7ControllerTask::DeliverServerShutdown(VQ7Database* database, const kelp::VValueBag& bag) {
  VQ7ControllerTask* controller = Get();
  if (!controller) return;
  // The bag is cloned before posting, so the message works on its own copy, kept alive by the
  // captured reference pointer.
  auto copy = kelp::VRefPtr<kelp::VValueBag>::Adopt(bag.Clone());
  PostToController(controller, [controller, database, copy] {
    // Connected only while a remote client's database is in use.
    if (!controller->fInDatabaseLoop.load() || !Services().IsRemoteClient(database)) return;
    controller->_ServerShutdownNotificationHandler(database, *copy);
  });
}

void VQ7ControllerTask::_ServerShutdownNotificationHandler(VQ7Database* database, const kelp::VValueBag& bag) {
  (void)database;
  IQ7ControllerServices& services = Services();
  bool canceled = false;
  // A cancelled shutdown ends the progress display and emits quit-from-server without restart
  // parameters or a quit flag.
  if (bag.GetBool(kelp::VString("canceled"), canceled) && canceled) {
    services.TerminateServerShutdownProgress();
    services.EmitQuitFromServer(bag, nullptr, nullptr);
    return;
  }

  kelp::sLONG userCount = 0, sleepingUserCount = 0;
  bag.GetLong(kelp::VString("user_count"), userCount);
  bag.GetLong(kelp::VString("sleeping_user_count"), sleepingUserCount);
  kelp::VUUID lastUser;
  if (const kelp::VValueSingle* value = bag.GetAttribute(kelp::VString("last_user_uuid"))) {
    // A last_user_uuid that cannot be read counts as no last user.
    if (lastUser.FromValue(*value) != kelp::VE_OK) lastUser.SetNull(true);
  }
  bool lastUserIsAlone = false, shutdownNow = false;
  bag.GetBool(kelp::VString("last_user_is_alone"), lastUserIsAlone);
  bag.GetBool(kelp::VString("shutdown_now"), shutdownNow);

  kelp::VUUID me;
  services.GetServerUserUUID(me);
  bool isMe = !lastUser.IsNull() && lastUser == me;
  // Every client other than the last user quits when due. The last user quits only when alone with
  // user_count 1, and then quits at once with restart parameters.
  bool quitWhenDue = !isMe;
  bool quitAtOnce = false;
  kelp::IRefCountable* restartParameters = nullptr;
  if (isMe && lastUserIsAlone && userCount == 1) {
    quitAtOnce = quitWhenDue = true;
    restartParameters = services.CloneStartupParametersForRestart();
  }

  bool quit;
  if (shutdownNow) {
    // With shutdown_now the decision applies directly and no progress is shown.
    quit = quitAtOnce || quitWhenDue;
  } else {
    auto copy = kelp::VRefPtr<kelp::VValueBag>::Adopt(bag.Clone());
    kelp::VTime time;
    const kelp::VValueSingle* timeValue = bag.GetAttribute(kelp::VString("shutdown_time"));
    if (timeValue) {
      timeValue->GetTime(time);
      // Moves the server's time onto this client's clock by subtracting the offset. Example: 1500
      // ms remaining gives a quit when due (1500 <= 2000); 5000 ms remaining shows the progress
      // instead.
      time.AddMilliseconds(-services.GetServerTimeDelta());
      kelp::sLONG8 remaining = time.GetMilliseconds() - kelp::VTime::Now().GetMilliseconds();
      quit = quitWhenDue ? (quitAtOnce || remaining <= 2000) : false;
    } else {
      time.SetNull(true);
      // Without a time, only the lone last user quits.
      quit = quitAtOnce;
    }

    kelp::VString message;
    // client_message is preferred, and message is the fallback when it is missing or empty.
    // Failing both, a localized key gives the text.
    if (!bag.GetString(kelp::VString("client_message"), message) || message.IsEmpty()) {
      if (!bag.GetString(kelp::VString("message"), message)) message.Clear();
    }
    if (message.IsEmpty()) {
      const char* key = "TheServerIsShuttingDown";
      // With a time, the key depends on the user counts, and the copy's shutdown_time becomes the
      // short local time for formatting.
      if (timeValue) {
        kelp::sLONG year, month, day, hour, minute, second, ms;
        time.GetLocalTime(year, month, day, hour, minute, second, ms);
        kelp::VString formatted;
        kelp::VIntlMgr::GetCurrent()->FormatTime(hour, minute, second, kelp::eTS_Short, formatted);
        copy->SetAttribute(kelp::VString("shutdown_time"), formatted);
        if (userCount == 1) {
          key = sleepingUserCount > 0 ? "TheServerWillShutDownOneClientWithSleeping" : "TheServerWillShutDownOneClient";
        } else if (sleepingUserCount > 0) {
          key = "TheServerWillShutDownWithSleeping";
          // The sleeping count goes into the copy only for this key.
          copy->SetAttribute(kelp::VString("sleeping_user_count"), sleepingUserCount);
        } else {
          key = "TheServerWillShutDown";
        }
      }
      LocalizeQ7String(key, message);
    }
    // The progress is shown only when this client stays and is not already quitting; the copy
    // fills the message's placeholders.
    if (!quit && !services.IsQuitting()) {
      kelp::FormatStringWithBag(message, *copy, 0);
      services.ServerShutdownProgress(time, userCount, message);
    }
  }

  if (quit) {
    // A receiver may clear quitFlag to stop the restart. restartParameters is null unless this
    // client is the lone last user.
    bool quitFlag = true;
    services.EmitQuitFromServer(bag, restartParameters, &quitFlag);
    if (quitFlag) services.RestartAsynchronously(restartParameters);
  }
  // The clone is owned here and released on every path past the cancelled case.
  if (restartParameters) restartParameters->Release();
}

// With services installed, the check goes through them, skipping remote clients whose engine
// synchronises itself. Without services, the database synchronises directly, with no field-list
// refresh.
void CheckForStructureUpdate(VQ7Database* application) {
  if (!application) return;
  if (GetQ7ControllerServices()) {
    VQ7ControllerTask::_CheckForStructureUpdate(application, false, nullptr, nullptr);
    return;
  }
  application->SynchronizeFromStrataStructure(false);
}
