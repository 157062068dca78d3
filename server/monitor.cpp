// The activity monitor: its life on the monitor task, its requesters and families, the refreshes of
// its data controller, the update and control requests of a remote client, and the administration
// actions with their exclusivity, rights and log.
#include "server/monitor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/basalt/vduration.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vprocess.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vsystem.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtime.h"
#include "server/controllers/console_progress_maintenance.h"
#include "server/controllers/server_data_controller.h"
#include "server/controllers/value_controller.h"
#include "structure/q7_database.h"
#include "structure/q7_request.h"
#include "structure/security_current.h"
#include "structure/security_token.h"

using kelp::StLocker;
using kelp::VCriticalSection;
using kelp::VError;
using kelp::VString;
using kelp::VUUID;
using kelp::VValueBag;
using kelp::sLONG;
using kelp::sLONG8;
using kelp::VE_OK;

namespace {

// The monitor's update and control requests.
constexpr int16_t kMonitorUpdateRequest = 84;
constexpr int16_t kMonitorControlRequest = 85;

// The class lock: the singleton pointer, Init, DeInit, _Init, _DeInit, the requesters and families.
// Re-entrant (RemoveRequester takes it again through RemoveDataFamilyRequester).
std::recursive_mutex sCriticalSection;
// Created on the first Get and dropped by DeInit or Destroy, which give up the reference it holds.
// Every read and write of it takes sCriticalSection.
VQ7Monitor* sMonitor = nullptr;  // one reference

// GetNewID's state: the last identifier given and the direction, undecided until an application
// database exists.
std::mutex sIDMutex;
int32_t sLastID = 0;
// The direction is fixed by the first call made after an application database exists. A client
// counts down and anything else counts up. For example, three local calls give 1, 2 and 3. If the
// application database is then remote, sLastID becomes -3 and the next call returns -4. Until a
// database exists, ids count up and the direction stays undecided.
enum class IDDirection { kUndecided, kUp, kDown } sDirection = IDDirection::kUndecided;

std::mutex sOpeningTimeMutex;
// When no reader is set, GetApplicationOpeningTime leaves its outputs at a null time and zero
// uptime.
VQ7Monitor::OpeningTimeReader sOpeningTimeReader;

std::mutex sHooksMutex;
VQ7Monitor::ApplicationHooks sHooks;
// An empty clock makes _Now fall back to the system's current time.
VQ7Monitor::Clock sClock;

// Returns a copy so that callers run hooks without sHooksMutex held. A hook can therefore call
// SetApplicationHooks or SetClock without blocking on the mutex.
VQ7Monitor::ApplicationHooks Hooks() {
  std::lock_guard<std::mutex> lock(sHooksMutex);
  return sHooks;
}

// Inclusive range test on the action kinds, so which kinds count as exclusive depends on the
// enum's ordering between these two values.
bool IsExclusive(int kind) { return kind >= eMonitorAction_VerifyRecordsIndexes && kind <= eMonitorAction_RestartServer; }

// The user of the calling process: the Designer or an administrator may administer. A process that
// logged in answers with its token; one that did not, with the program's user kind.
VQ7MonitorRequester CurrentRequester() {
  VQ7MonitorRequester requester;
  const EQ7UserKind kind = GetQ7CurrentUserKind();
  // Both the Designer and an administrator start out allowed. A security token can still withdraw
  // the right when it is not an admin token.
  requester.fMayAdminister = kind != EQ7UserKind::kPlainUser;
  if (auto token = kelp::VRefPtr<VSecurityToken>::Adopt(RetainCurrentSecurityToken())) {
    token->GetUserName(requester.fUserName);
    requester.fMayAdminister = requester.fMayAdminister && token->IsAdmin();
  } else {
    // Without a token the name only describes the program's user kind; the right stays as computed
    // from that kind.
    requester.fUserName = kind == EQ7UserKind::kDesigner        ? VString("Designer")
                          : kind == EQ7UserKind::kAdministrator ? VString("Administrator")
                                                                : VString("(no user)");
  }
  return requester;
}

// A remote administrator's action names the server user who asked; that user's rights count, never
// the rights of the process that carries the request.
bool RequesterOfRemoteAction(const VValueBag& bag, VQ7MonitorRequester& requester) {
  bool remote = false;
  // A missing or false IsRemoteAction flag returns false, and TriggerAction then falls back to the
  // calling process's own user.
  if (!bag.GetBool("IsRemoteAction", remote) || !remote) return false;
  // From here on the requester defaults to a user without rights. A remote action can therefore
  // never borrow the carrying process's rights.
  requester = VQ7MonitorRequester{VString("(unknown remote user)"), false};
  VString text;
  VUUID uuid;
  // A missing, unparsable or null UUID still returns true, so the action is refused later as
  // coming from an unknown user.
  if (!bag.GetString("RemoteUserUUID", text) || !uuid.FromString(text) || uuid.IsNull()) return true;
  auto hooks = Hooks();
  // A missing lookup hook, or a user the hook cannot find, keeps the rights off and puts the raw
  // UUID text into the logged name.
  if (!hooks.findServerUser || !hooks.findServerUser(uuid, requester)) {
    requester = VQ7MonitorRequester{VString("(unknown remote user ") + text + ")", false};
  }
  return true;
}

void LogAction(int kind, int source, const VQ7MonitorRequester& requester, const char* outcome) {
  kelp::VProcess* process = kelp::VProcess::Get();
  // Without a current process there is no logger, and the action goes unrecorded.
  if (!process) return;
  VString line("Monitor action ");
  line += VString(std::to_string(kind));
  line += " (source ";
  line += VString(std::to_string(source));
  line += ") asked by \"";
  line += requester.fUserName;
  line += "\": ";
  line += outcome;
  // Actions from users without rights are logged as warnings; all others are logged as
  // information.
  process->GetLogger()->Log(requester.fMayAdminister ? kelp::kMessageInfo : kelp::kMessageWarning, line);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The singleton

void VQ7Monitor::SetApplicationHooks(ApplicationHooks hooks) {
  std::lock_guard<std::mutex> lock(sHooksMutex);
  sHooks = std::move(hooks);
}

void VQ7Monitor::SetClock(Clock clock) {
  std::lock_guard<std::mutex> lock(sHooksMutex);
  sClock = std::move(clock);
}

// Copies the clock under the lock and calls it outside, so a clock that itself calls SetClock does
// not block. The result is truncated to 32 bits; the refresh timing compares such values with
// wrap-around arithmetic.
uint32_t VQ7Monitor::_Now() const {
  Clock clock;
  {
    std::lock_guard<std::mutex> lock(sHooksMutex);
    clock = sClock;
  }
  return clock ? clock() : uint32_t(kelp::VSystem::GetCurrentTime());
}

VQ7Monitor::VQ7Monitor() = default;

// Releases the references the monitor holds. The data controller is released only when _Init
// created it (fOwnsDataController).
VQ7Monitor::~VQ7Monitor() {
  _DisconnectDatabaseSignals();
  if (fDelegate) fDelegate->Release();
  if (fOwnsDataController && fDataController) fDataController->Release();
  if (fProgressWindow) fProgressWindow->Release();
  if (fMonitorTask) fMonitorTask->Release();
}

VQ7Monitor* VQ7Monitor::Get() {
  std::lock_guard<std::recursive_mutex> lock(sCriticalSection);
  // Lazily constructs the singleton; Init relies on this to create the monitor on first use.
  if (!sMonitor) sMonitor = new VQ7Monitor;
  return sMonitor;
}

bool VQ7Monitor::Exists(bool running) {
  std::lock_guard<std::recursive_mutex> lock(sCriticalSection);
  // With running false this only tests that the singleton exists. With running true it also
  // requires the Running state.
  return sMonitor && (!running || sMonitor->GetState() == eMonitorState_Running);
}

void VQ7Monitor::Init(VQ7Database* database) {
  // A null database is ignored: no monitor is created and no state changes.
  if (!database) return;
  std::lock_guard<std::recursive_mutex> lock(sCriticalSection);
  VQ7Monitor* monitor = Get();
  monitor->SetQ7DatabaseApplication(database);
  // Running makes the next _Idle turn on the calling task run _Init, which adopts that task as the
  // monitor task.
  monitor->fState = eMonitorState_Running;
}

bool VQ7Monitor::DeInit() {
  // The singleton is read under the lock, and the stop then runs without it.
  kelp::VRefPtr<VQ7Monitor> monitor;
  {
    std::lock_guard<std::recursive_mutex> lock(sCriticalSection);
    monitor = kelp::VRefPtr<VQ7Monitor>(sMonitor);
  }
  if (!monitor) return true;
  // A monitor that never got a database has nothing to stop and is simply dropped below.
  if (monitor->fDatabase) {
    if (!monitor->_IsRemote()) {
      // The monitor task runs the stop. The class lock is not held while waiting for it: the
      // monitor task takes it in _DeInit, and a caller holding it here would wait forever.
      if (monitor->_IsMonitorTask() || !monitor->fMonitorTask) {
        // On the monitor task itself, or when no task was ever adopted, the stop runs inline.
        // Waiting here for a turn of the monitor task would never end.
        monitor->_DoDeinitFromMessage();
      } else {
        std::unique_lock<std::mutex> lock(monitor->fDeinitLock);
        // _Idle on the monitor task sees this flag, runs the stop, sets fDeinitFinished and
        // notifies fDeinitDone; wait_for releases fDeinitLock while it waits.
        monitor->fDeinitRequested = true;
        monitor->fDeinitFinished = false;
        // A monitor task that stopped turning never answers; the stop then happens without it.
        if (!monitor->fDeinitDone.wait_for(lock, std::chrono::seconds(10), [&] { return monitor->fDeinitFinished; })) {
          // On timeout the request is withdrawn, so a later turn of the monitor task does not stop
          // a monitor that has already been dropped below.
          monitor->fDeinitRequested = false;
        }
      }
    } else {
      int32_t expected = eMonitorState_Stopping;
      // A client is stopped by state alone. _SendUpdateRequest starts nothing once the state is
      // not Running, so the wait below only lets exchanges already in flight finish.
      if (monitor->fState.load() != expected) monitor->fState = eMonitorState_Stopping;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
      // Polls every 17 ms for at most five seconds; exchanges still running after that are not
      // waited for.
      while (monitor->fExchangesInFlight.load() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(17));
      }
    }
  }
  std::lock_guard<std::recursive_mutex> lock(sCriticalSection);
  // Another DeInit or Destroy may have dropped or replaced the singleton while the lock was free.
  // Only the one still installed is released here.
  if (sMonitor == monitor.Get()) {
    // A monitor dropped before its task stopped it must not keep listening to the database.
    sMonitor->_DisconnectDatabaseSignals();
    sMonitor = nullptr;
    monitor->Release();
  }
  return true;
}

// Drops the singleton without running any stop, unlike DeInit. Its database listeners are cut
// first so that no signal reaches it afterwards.
void VQ7Monitor::Destroy() {
  std::lock_guard<std::recursive_mutex> lock(sCriticalSection);
  if (!sMonitor) return;
  sMonitor->_DisconnectDatabaseSignals();
  sMonitor->Release();
  sMonitor = nullptr;
}

void VQ7Monitor::Idle() {
  kelp::VRefPtr<VQ7Monitor> monitor;
  {
    std::lock_guard<std::recursive_mutex> lock(sCriticalSection);
    // Idle is called from the monitor task's loop. All start, stop, queued-action and refresh work
    // happens in _Idle on that task.
    monitor = kelp::VRefPtr<VQ7Monitor>(sMonitor);
  }
  if (monitor) monitor->_Idle();
}

bool VQ7Monitor::MonitorDialogCanBeOpened(VQ7Database* database) {
  if (!database) database = VQ7Database::GetApplicationDatabase();
  // A stand-alone database, a missing database or a monitor that was never created cannot open the
  // window, whatever the user's rights.
  if (!database || !Exists(false) || database->IsStandAlone()) return false;
  return Get()->IsCurrentUserAuthorized();
}

int32_t VQ7Monitor::GetNewID() {
  std::lock_guard<std::mutex> lock(sIDMutex);
  VQ7Database* application = VQ7Database::GetApplicationDatabase();
  const bool remote = application && application->IsRemote();
  // The direction is decided only once an application database is found, never before.
  if (sDirection == IDDirection::kUndecided && application) {
    sDirection = remote ? IDDirection::kDown : IDDirection::kUp;
    if (remote && sLastID > 0) sLastID = -sLastID;
  } else if (sDirection != IDDirection::kDown && remote && sLastID > 0) {
    sDirection = IDDirection::kDown;
    sLastID = -sLastID;
  }
  if (sDirection == IDDirection::kDown) return --sLastID;
  return ++sLastID;
}

// The reader is called outside the lock in GetApplicationOpeningTime, so it may take as long as it
// needs.
void VQ7Monitor::SetOpeningTimeReader(OpeningTimeReader reader) {
  std::lock_guard<std::mutex> lock(sOpeningTimeMutex);
  sOpeningTimeReader = std::move(reader);
}

void VQ7Monitor::GetApplicationOpeningTime(VQ7Database* database, kelp::VTime& outTime, kelp::VDuration& outUptime) {
  // Defaults are set first so that callers get a null time and zero uptime when there is no reader
  // or no database.
  outTime.SetNull(true);
  outUptime.FromNbMilliseconds(0);
  OpeningTimeReader reader;
  {
    std::lock_guard<std::mutex> lock(sOpeningTimeMutex);
    reader = sOpeningTimeReader;
  }
  if (reader && database) reader(database, outTime, outUptime);
}

// ---------------------------------------------------------------------------------------------
// State and database

VQ7Database* VQ7Monitor::GetQ7DatabaseApplication() const {
  // Before Init, and after _DeInit clears fDatabase, questions about the database fall back to the
  // application database.
  return fDatabase ? fDatabase : VQ7Database::GetApplicationDatabase();
}

// Remote-ness follows GetQ7DatabaseApplication, so it can change as fDatabase is set and cleared.
bool VQ7Monitor::_IsRemote() const {
  VQ7Database* database = GetQ7DatabaseApplication();
  return database && database->IsRemote();
}

// False whenever no task has been adopted, so code guarded by it does nothing before _Init or
// after _DeInit.
bool VQ7Monitor::_IsMonitorTask() const { return fMonitorTask && fMonitorTask == kelp::VTask::GetCurrent(); }

// Paused makes _Idle return without refreshing; queued actions still run.
void VQ7Monitor::Pause() { fState = eMonitorState_Paused; }

void VQ7Monitor::SetQ7DatabaseApplication(VQ7Database* database) {
  // The verification listener is tied to one database. It is cut before fDatabase changes and
  // reattached afterwards.
  _DisconnectVerifyDone();
  if (database != fDatabase) {
    auto hooks = Hooks();
    if (!database) {
      fDatabase = nullptr;
    } else if (!hooks.openStatus || hooks.openStatus(database) == 0) {
      fDatabase = database;
    }
  }
  _ConnectVerifyDone();
}

void VQ7Monitor::_ConnectVerifyDone() {
  // Attaches only once, only after a monitor task exists and only for a local database.
  if (fConnectedToVerify || !fMonitorTask || !fDatabase || fDatabase->IsRemote()) return;
  auto hooks = Hooks();
  if (!hooks.connectVerifyDone) return;
  VQ7Database* watched = fDatabase;
  // The callback checks that the database it watched is still the current one, so a late signal
  // from a replaced database changes nothing.
  hooks.connectVerifyDone(watched, this, [this, watched] {
    // The last verification's date and status are read again at the next refresh.
    if (watched == fDatabase && fDataController) fDataController->ForceValuesUpdate(std::vector<int32_t>{85, 86});
  });
  fConnectedToVerify = true;
}

void VQ7Monitor::_DisconnectVerifyDone() {
  if (!fConnectedToVerify) return;
  auto hooks = Hooks();
  if (hooks.disconnectVerifyDone) hooks.disconnectVerifyDone(fDatabase, this);
  // The flag is cleared even when no disconnect hook exists, so a later connect can attach again.
  fConnectedToVerify = false;
}

void VQ7Monitor::_DisconnectDatabaseSignals() {
  auto hooks = Hooks();
  // Each listener is cut only if it was attached, and both flags are cleared even without hooks.
  if (fConnectedToWillClose && hooks.disconnectWillClose) hooks.disconnectWillClose(this);
  if (fConnectedToDidOpen && hooks.disconnectDidOpen) hooks.disconnectDidOpen(this);
  fConnectedToWillClose = fConnectedToDidOpen = false;
  _DisconnectVerifyDone();
}

// The database closing stops the whole monitor through DeInit, including the wait for the monitor
// task.
void VQ7Monitor::DatabaseWillClose_Message() { DeInit(); }

// Once a database opens, the monitor listens for its closing, recomputes the rights and creates
// the delegate, just as _Init does when the database is already known.
void VQ7Monitor::DatabaseDidOpen_Message() {
  auto hooks = Hooks();
  if (!fConnectedToWillClose && hooks.connectWillClose) {
    hooks.connectWillClose(this, [this] { DatabaseWillClose_Message(); });
    fConnectedToWillClose = true;
  }
  ForceUpdateIsCurrentUserAuthorized(nullptr);
  _CreateMonitorDelegate();
}

// ---------------------------------------------------------------------------------------------
// The idle step, start and stop

void VQ7Monitor::_Idle() {
  {
    // A pending stop is handled before anything else on this turn. The lock is held across the
    // stop so that the waiting DeInit cannot miss the notify.
    std::lock_guard<std::mutex> lock(fDeinitLock);
    if (fDeinitRequested && _IsMonitorTask()) {
      fDeinitRequested = false;
      _DoDeinitFromMessage();
      fDeinitFinished = true;
      fDeinitDone.notify_all();
      return;
    }
  }
  // Actions posted by other tasks run at every turn of the monitor task, paused or not.
  if (fInited && _IsMonitorTask()) _DrainPendingActions();
  switch (fState.load()) {
    case eMonitorState_Stopping:
      // A Stopping state reached without the DeInit handshake, such as a client's, is finished
      // here on the next turn.
      _DeInit();
      fState = eMonitorState_Stopped;
      return;
    case eMonitorState_Running:
      break;
    default:
      return;
  }
  if (!fInited) {
    // The first Running turn initializes. The task running this turn becomes the monitor task for
    // the rest of the run.
    _Init();
    fInited = true;
    fDidInit.Trigger();
    std::lock_guard<std::recursive_mutex> lock(sCriticalSection);
    // Without requesters there is nobody to refresh for, so the monitor pauses until AddRequester
    // sets Running.
    fState = fRequesters.empty() ? eMonitorState_Paused : eMonitorState_Running;
    return;
  }
  // After init, refreshes and rights checks run only on the monitor task; turns on other tasks
  // stop here.
  if (!_IsMonitorTask()) return;
  UpdateIsCurrentUserAuthorizedIfNeeded(nullptr);
  _UpdateDataIfNeeded();
}

void VQ7Monitor::_Init() {
  std::lock_guard<std::recursive_mutex> lock(sCriticalSection);
  // Second guard under the class lock, so a concurrent call cannot initialize twice.
  if (fInited) return;
  fUpdatedOnce = false;
  if (fProgressWindow) fProgressWindow->Release();
  fProgressWindow = nullptr;
  // A fresh UUID for each run is the key that a null requester stands for in the requester and
  // family maps.
  fRequesterUUID.Regenerate();
  if (fMonitorTask) fMonitorTask->Release();
  fMonitorTask = kelp::VTask::GetCurrent();
  fMonitorTask->Retain();
  if (fOwnsDataController && fDataController) fDataController->Release();
  // The data controller gets its time from _Now, so a clock set with SetClock also drives its
  // timing.
  fDataController = new VQ7ServerDataController([this] { return int64_t(_Now()); });
  fOwnsDataController = true;
  fDataController->Init(_IsRemote());
  // Any delegate from an earlier run is dropped. _CreateMonitorDelegate makes a new one only when
  // the user is authorized.
  SetDelegate(nullptr);
  auto hooks = Hooks();
  // With a known database the monitor listens for its closing. Without one it waits for a database
  // to open and does the same setup then.
  if (fDatabase) {
    if (!fConnectedToWillClose && hooks.connectWillClose) {
      hooks.connectWillClose(this, [this] { DatabaseWillClose_Message(); });
      fConnectedToWillClose = true;
    }
    ForceUpdateIsCurrentUserAuthorized(fDatabase);
    _CreateMonitorDelegate();
  } else if (!fConnectedToDidOpen && hooks.connectDidOpen) {
    hooks.connectDidOpen(this, [this] { DatabaseDidOpen_Message(); });
    fConnectedToDidOpen = true;
  }
  _ConnectVerifyDone();
}

// Shared by DeInit's inline path and the monitor task's handling of a stop request.
void VQ7Monitor::_DoDeinitFromMessage() {
  fState = eMonitorState_Stopping;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
  // Local mode exchanges nothing remotely, so only a client waits, up to five seconds, for
  // exchanges in flight.
  while (!fLocalMode && fExchangesInFlight.load() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(17));
  }
  _DeInit();
  fState = eMonitorState_Stopped;
}

void VQ7Monitor::_DeInit() {
  // Only the monitor task may tear down. A call on any other task does nothing, and the state set
  // by the caller stays as it is.
  if (!_IsMonitorTask()) return;
  // Listeners are told before the class lock is taken, so they can still call monitor methods that
  // take it.
  fWillDeInit.Trigger();
  std::lock_guard<std::recursive_mutex> lock(sCriticalSection);
  fInited = false;
  // The progress signals belong to the data controller's indicator and are cut while the
  // controller still exists.
  _DisconnectProgress();
  if (fDataController) {
    fDataController->DeInit();
    if (fOwnsDataController) fDataController->Release();
  }
  fDataController = nullptr;
  fOwnsDataController = false;
  SetDelegate(nullptr);
  // Requesters end with the run, so the next run starts paused until someone adds one.
  fRequesters.clear();
  // Every listener goes, the will-close one included: a closed database must never reach a monitor
  // that is stopped or gone.
  _DisconnectDatabaseSignals();
  {
    std::lock_guard<std::mutex> pending(fPendingLock);
    // Actions still queued are dropped rather than run by a stopped monitor.
    fPendingActions.clear();
  }
  fUserAuthorized = false;
  fAuthorizationComputed = false;
  fDatabase = nullptr;
  // fMonitorTask is non-null here because _IsMonitorTask passed above.
  fMonitorTask->Release();
  fMonitorTask = nullptr;
}

void VQ7Monitor::_CreateMonitorDelegate() {
  // Nothing is created for an unauthorized user, so _RunAction later finds no delegate.
  if (!fUserAuthorized) return;
  auto hooks = Hooks();
  IQ7MonitorDelegate* delegate = hooks.createDelegate ? hooks.createDelegate(this, GetQ7DatabaseApplication()) : nullptr;
  if (_IsRemote()) {
    // A client refreshes by default once per 1000 ms; the value is saved so that a progress
    // window's faster rate can be undone.
    if (fRemoteUpdateInterval == 0) fRemoteUpdateInterval = 1000;
    fSavedRemoteUpdateInterval = fRemoteUpdateInterval;
    fLocalMode = false;
  } else {
    fLocalMode = true;
  }
  if (!delegate) return;
  SetDelegate(delegate);
  // SetDelegate takes its own reference, so the one returned by createDelegate is given up here.
  delegate->Release();
}

void VQ7Monitor::SetDelegate(IQ7MonitorDelegate* delegate) {
  // The new delegate is retained before the swap and the old one is released after it. Releasing
  // outside fDelegateLock keeps a destructor from running under the lock.
  if (delegate) delegate->Retain();
  IQ7MonitorDelegate* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(fDelegateLock);
    old = fDelegate;
    fDelegate = delegate;
  }
  if (old) old->Release();
  // The delegate is told its monitor only after it is installed.
  if (delegate) delegate->SetMonitor(this);
}

kelp::VRefPtr<IQ7MonitorDelegate> VQ7Monitor::_RetainDelegate() const {
  // Other tasks ask the delegate whether an exclusive action runs while the monitor task may drop it.
  std::lock_guard<std::mutex> lock(fDelegateLock);
  // The returned pointer keeps the delegate alive for the caller even if SetDelegate drops it
  // meanwhile.
  return kelp::VRefPtr<IQ7MonitorDelegate>(fDelegate);
}

// ---------------------------------------------------------------------------------------------
// Authorization

bool VQ7Monitor::IsCurrentUserAuthorized() {
  // Asked by many processes: each answer is about the asking process's own user.
  return CurrentRequester().fMayAdminister;
}

void VQ7Monitor::ForceUpdateIsCurrentUserAuthorized(VQ7Database* database) {
  // The right is cleared first, so any early exit below leaves the user unauthorized.
  fUserAuthorized = false;
  SetQ7DatabaseApplication(database ? database : VQ7Database::GetApplicationDatabase());
  auto hooks = Hooks();
  if (fDatabase && (!hooks.openStatus || hooks.openStatus(fDatabase) == 0)) {
    // While the program is quitting the right stays off, but the computation still counts as done.
    if (!hooks.isQuitting || !hooks.isQuitting()) fUserAuthorized = CurrentRequester().fMayAdminister;
    // The flag is set only once a database was adopted. Otherwise
    // UpdateIsCurrentUserAuthorizedIfNeeded retries on the next turn.
    fAuthorizationComputed = true;
  }
  if (!fUserAuthorized) VQ7MonitorDialogTask::CloseIfUserIsNotAuthorized();
}

void VQ7Monitor::UpdateIsCurrentUserAuthorizedIfNeeded(VQ7Database* database) {
  if (!fAuthorizationComputed) ForceUpdateIsCurrentUserAuthorized(database);
}

// ---------------------------------------------------------------------------------------------
// Refreshes

void VQ7Monitor::_UpdateDataIfNeeded() {
  // Nothing is refreshed before init, for an unauthorized user, or without a data controller.
  if (!fInited || !fUserAuthorized || !fDataController) return;
  // Raised before fForceUpdate is consumed, so ForceValuesUpdate's wait never sees both flags down
  // in the middle of a refresh.
  fUpdateInProgress = true;
  if (_IsRemote()) {
    // A forced refresh clears fUpdatedOnce, so the skip test below lets this turn send at once.
    if (fForceUpdate.exchange(false)) fUpdatedOnce = false;
    const uint32_t now = _Now();
    // Signed wrap-around compare. For example, with now at 0xFFFFFFF0 and next at 0x00000010 the
    // difference reads as -32, so the refresh waits. An interval of zero or less sends only the
    // first update until one is forced.
    const bool skip = fUpdatedOnce && (fRemoteUpdateInterval <= 0 || int32_t(now - fNextRemoteUpdate) < 0);
    if (!skip) {
      // After a progress window closes, the interval saved before it replaces the faster 300 ms
      // rate.
      if (!fProgressWindow && fRemoteUpdateInterval != fSavedRemoteUpdateInterval) {
        fRemoteUpdateInterval = fSavedRemoteUpdateInterval;
      }
      _SendUpdateRequest();
      fNextRemoteUpdate = _Now() + uint32_t(fRemoteUpdateInterval);
      fUpdatedOnce = true;
      ++fUpdateCounter;
      // Every fCleanupFrequency-th update lets the controller drop its record of added and deleted
      // objects.
      if (fUpdateCounter % fCleanupFrequency == 0) fDataController->CleanupAddedAndDeletedObjects();
    }
    fUpdateInProgress = false;
    return;
  }
  if (fForceUpdate.exchange(false)) {
    fDataController->ForceValuesUpdate();
    // Zeroing the next time, with the wrap-around compare, makes the timed branch below due at
    // once.
    fNextLocalUpdate = 0;
  }
  bool cleanup = false;
  // A zero interval means automatic. The first update goes through the else branch, and
  // _AutoUpdateLocalUpdateIntervall then sets a timed interval of at least 1000, so later turns
  // take this branch.
  if (fLocalUpdateInterval != 0) {
    const uint32_t now = _Now();
    // A negative interval updates only once until a refresh is forced.
    const bool skip = fUpdatedOnce && (fLocalUpdateInterval < 0 || int32_t(now - fNextLocalUpdate) < 0);
    if (!skip) {
      fDataController->UpdateValuesIfNeeded();
      _AutoUpdateLocalUpdateIntervall();
      fNextLocalUpdate = _Now() + uint32_t(fLocalUpdateInterval);
      fUpdatedOnce = true;
      ++fUpdateCounter;
      cleanup = fUpdateCounter % fCleanupFrequency == 0;
    }
  } else {
    fDataController->UpdateValuesIfNeeded();
    _AutoUpdateLocalUpdateIntervall();
    fUpdatedOnce = true;
    ++fUpdateCounter;
    // The untimed branch cleans every 300 updates, not every fCleanupFrequency.
    cleanup = fUpdateCounter % 300 == 0;
  }
  if (cleanup) {
    // The monitor's own version is recorded first; the controller may then clean only up to what
    // every requester has reached.
    _SetRequesterCanCleanUntilVersion(fRequesterUUID, fDataController->GetCanCleanUntilVersion());
    fDataController->SetCanCleanUntilVersion(_GetMinimalCanCleanUntilVersion());
    fDataController->CleanupAddedAndDeletedObjects();
  }
  fUpdateInProgress = false;
}

void VQ7Monitor::_AutoUpdateLocalUpdateIntervall() {
  if (!fAutomaticLocalInterval || !fDataController) return;
  const int32_t count = fDataController->GetTotalCountOfVVCs();
  // Grows with the number of values. For example, 500 values give 1000 ms, 3000 give 3000 ms and
  // 6000 give 5000 ms.
  fLocalUpdateInterval = count <= 999 ? 1000 : count < 4500 ? count : 5000;
}

void VQ7Monitor::ForceValuesUpdate(bool wait) {
  fForceUpdate = true;
  // Without wait, or unless Running, this only flags a forced refresh for the next turn.
  if (!wait || fState.load() != eMonitorState_Running) return;
  if (_IsMonitorTask()) {
    // On the monitor task the refresh runs inline; polling here would block the very task that
    // does it.
    _UpdateDataIfNeeded();
    return;
  }
  // Polls every 250 ms for at most ten seconds until the monitor task has taken the flag and
  // finished the refresh, or the monitor leaves Running.
  for (int waited = 0; waited < 10000 && (fForceUpdate.load() || fUpdateInProgress.load()) &&
                       fState.load() == eMonitorState_Running;
       waited += 250) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// ---------------------------------------------------------------------------------------------
// Settings

void VQ7Monitor::SetLocalUpdateInterval(int interval) {
  // Negative values become 0, which means an automatic interval.
  if (interval < 0) interval = 0;
  if (_IsRemote()) {
    // A client forwards the setting to the server and keeps its own fields unchanged.
    _SendControlRequest(eMonitorAction_SetLocalUpdateInterval, fSourceNumber, {interval}, false);
    return;
  }
  fLocalUpdateInterval = interval;
  fAutomaticLocalInterval = interval == 0;
}

int VQ7Monitor::GetLocalUpdateInterval() {
  // On a client, the server's reply overwrites fLocalUpdateInterval before it is returned. A
  // failed request returns the last known value.
  if (_IsRemote()) _SendControlRequest(eMonitorAction_GetLocalUpdateInterval, fSourceNumber, {}, true);
  return fLocalUpdateInterval;
}

void VQ7Monitor::SetRemoteUpdateInterval(int interval) {
  // Only negative values become 1000; zero is kept and makes a client send its first update only.
  if (interval < 0) interval = 1000;
  fRemoteUpdateInterval = fSavedRemoteUpdateInterval = interval;
}

void VQ7Monitor::SetLocalCleanupFrequency(int frequency) {
  // Zero or negative falls back to 30. This keeps the cleanup modulo in _UpdateDataIfNeeded away
  // from zero.
  if (frequency <= 0) frequency = 30;
  if (_IsRemote()) {
    _SendControlRequest(eMonitorAction_SetLocalCleanupFrequency, fSourceNumber, {frequency}, false);
    return;
  }
  fCleanupFrequency = frequency;
}

void VQ7Monitor::SetUpdateIntervalAndHistoryDuration(int type, int historyDuration, int updateInterval) {
  if (_IsRemote()) {
    // The wire order puts the update interval before the history duration, the reverse of the
    // parameters.
    _SendControlRequest(eMonitorAction_SetUpdateIntervalAndHistoryDuration, fSourceNumber,
                        {type, updateInterval, historyDuration}, false);
    return;
  }
  if (!fDataController) return;
  auto controller = kelp::VRefPtr<VValueController>::Adopt(fDataController->RetainValueControllerWithType(type));
  if (!controller) return;
  // -1 hands history sizing to the controller, and the given update interval is then not applied.
  if (historyDuration == -1) {
    controller->SetHistoryAutoUpdateInfos(true);
  } else {
    controller->SetHistoryAutoUpdateInfos(false);
    controller->SetHistoryDuration(historyDuration);
    controller->SetMinimumIntervalUpdate(updateInterval);
  }
  // Applies the new settings on the controller's next update.
  controller->ForceNextUpdate(false);
}

// ---------------------------------------------------------------------------------------------
// Requesters and data families

std::map<VUUID, int64_t> VQ7Monitor::GetRequesters() const {
  // Returns a copy, so callers can read it after the lock is released.
  std::lock_guard<std::recursive_mutex> lock(sCriticalSection);
  return fRequesters;
}

std::map<int32_t, std::vector<VUUID>> VQ7Monitor::GetDataFamilies() const {
  std::lock_guard<std::recursive_mutex> lock(sCriticalSection);
  return fDataFamilies;
}

void VQ7Monitor::AddRequester(const VUUID& requester) {
  if (_IsRemote()) {
    // A client registers with the server and sends no UUID, so the given requester is not used on
    // that path.
    _SendControlRequest(eMonitorAction_AddRequester, 0, {}, false);
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(sCriticalSection);
  // A null UUID stands for the monitor itself. Adding again resets that requester's cleanup
  // version to 0.
  fRequesters[requester.IsNull() ? fRequesterUUID : requester] = 0;
  // Any added requester resumes refreshing.
  fState = fRequesters.empty() ? eMonitorState_Paused : eMonitorState_Running;
}

void VQ7Monitor::RemoveRequester(const VUUID& requester) {
  // Without any database there is nothing to remove from, locally or remotely.
  if (!GetQ7DatabaseApplication()) return;
  if (_IsRemote()) {
    _SendControlRequest(eMonitorAction_RemoveRequester, 0, {}, false);
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(sCriticalSection);
  const VUUID key = requester.IsNull() ? fRequesterUUID : requester;
  if (auto found = fRequesters.find(key); found != fRequesters.end()) {
    // The requester's families go first, so the fetch switches reflect its departure.
    RemoveDataFamilyRequester(key, eMonitorDataFamily_All);
    fRequesters.erase(key);
    fState = fRequesters.empty() ? eMonitorState_Paused : eMonitorState_Running;
  }
  // When the last requester leaves, every family is cleared, even entries kept under other UUIDs.
  if (fRequesters.empty() && !fDataFamilies.empty()) {
    fDataFamilies.clear();
    _AutoUpdateDataFamiliesToFetch();
  }
}

void VQ7Monitor::AddDataFamilyRequester(const VUUID& requester, EQ7MonitorDataFamily family) {
  if (_IsRemote()) {
    _SendControlRequest(eMonitorAction_AddDataFamilyRequester, 0, {family}, false);
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(sCriticalSection);
  // All expands to Users and Processes; the recursion re-enters the class lock, which is why it is
  // recursive.
  if (family == eMonitorDataFamily_All) {
    AddDataFamilyRequester(requester, eMonitorDataFamily_Users);
    AddDataFamilyRequester(requester, eMonitorDataFamily_Processes);
    return;
  }
  const VUUID key = requester.IsNull() ? fRequesterUUID : requester;
  auto& list = fDataFamilies[family];
  // A requester is listed once per family however often it asks.
  if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
  _AutoUpdateDataFamiliesToFetch();
}

void VQ7Monitor::RemoveDataFamilyRequester(const VUUID& requester, EQ7MonitorDataFamily family) {
  if (_IsRemote()) {
    _SendControlRequest(eMonitorAction_RemoveDataFamilyRequester, 0, {family}, false);
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(sCriticalSection);
  // With no families there is nothing to remove, and the fetch switches are left as they are.
  if (fDataFamilies.empty()) return;
  if (family == eMonitorDataFamily_All) {
    RemoveDataFamilyRequester(requester, eMonitorDataFamily_Users);
    RemoveDataFamilyRequester(requester, eMonitorDataFamily_Processes);
    return;
  }
  const VUUID key = requester.IsNull() ? fRequesterUUID : requester;
  if (auto entry = fDataFamilies.find(family); entry != fDataFamilies.end()) {
    auto& list = entry->second;
    if (auto found = std::find(list.begin(), list.end(), key); found != list.end()) list.erase(found);
    // Empty lists are erased, so the presence of a family key means someone still wants that
    // family.
    if (list.empty()) fDataFamilies.erase(entry);
  }
  _AutoUpdateDataFamiliesToFetch();
}

void VQ7Monitor::_AutoUpdateDataFamiliesToFetch() {
  if (!fDataController) return;
  // The controller fetches user and process data only while that family has a requester.
  fDataController->SetDoUpdateUsersVVCs(fDataFamilies.count(eMonitorDataFamily_Users) != 0);
  fDataController->SetDoUpdateProcessesVVCs(fDataFamilies.count(eMonitorDataFamily_Processes) != 0);
}

void VQ7Monitor::_SetRequesterCanCleanUntilVersion(const VUUID& requester, int64_t version) {
  std::lock_guard<std::recursive_mutex> lock(sCriticalSection);
  // Unknown requesters are ignored; only registered ones carry a version.
  if (auto found = fRequesters.find(requester); found != fRequesters.end()) found->second = version;
}

int64_t VQ7Monitor::_GetMinimalCanCleanUntilVersion() const {
  std::lock_guard<std::recursive_mutex> lock(sCriticalSection);
  // No requesters gives 0. Otherwise the minimum counts: with versions 40 and 25 the controller
  // may clean up to 25.
  if (fRequesters.empty()) return 0;
  int64_t minimum = INT64_MAX;
  for (const auto& [uuid, version] : fRequesters) minimum = std::min(minimum, version);
  return minimum;
}

// ---------------------------------------------------------------------------------------------
// Requests of a remote client

VError VQ7Monitor::_SendUpdateRequest() {
  auto hooks = Hooks();
  // Sends nothing unless Running and not quitting. Stopping a client therefore blocks new
  // exchanges.
  if (fState.load() != eMonitorState_Running || (hooks.isQuitting && hooks.isQuitting()) || !fDataController) {
    return VE_OK;
  }
  // The in-flight count brackets the whole exchange so that DeInit and _DoDeinitFromMessage can
  // wait for it to end.
  ++fExchangesInFlight;
  VError result = VE_OK;
  {
    StQ7Request request(kMonitorUpdateRequest);
    kelp::VStream* out = request->GetOutputStream();
    // Tells the server the client's data version, last change time and cleanup version, so that
    // the server can answer with what changed.
    out->PutLong8(fDataController->GetVersion());
    out->PutLong(fDataController->GetLastChangeTime());
    out->PutLong8(fDataController->GetCanCleanUntilVersion());
    request->Send();
    // The reply is read only on success, and only if the monitor still exists.
    if (request->GetErrorQ7() == 0 && Exists(false)) {
      result = fDataController->ReadFromStream(request->GetInputStream());
    } else {
      // A failed exchange becomes a monitor error from the request's error number, keeping its low
      // 16 bits.
      result = kelp::MakeVError(kCOMPONENT_MONITOR, uint32_t(uint16_t(request->GetErrorQ7())));
    }
  }
  --fExchangesInFlight;
  return result;
}

void VQ7Monitor::_SendControlRequest(int kind, int source, const std::vector<int32_t>& arguments, bool readInterval) {
  StQ7Request request(kMonitorControlRequest);
  kelp::VStream* out = request->GetOutputStream();
  // Layout: kind, source, a zero word, then each argument as a 4-byte value.
  out->PutLong(kind);
  out->PutLong(source);
  out->PutLong(0);
  for (int32_t argument : arguments) out->PutLong(argument);
  // The request's error is dropped: these settings change nothing here whatever the server did.
  if (request->Send() != 0 || !readInterval) return;
  kelp::VStream* in = request->GetInputStream();
  sLONG8 status = -1;
  // The reply starts with an 8-byte status; any nonzero status leaves the local interval
  // unchanged.
  if (in->GetLong8(status) != VE_OK || status != 0) return;
  sLONG interval = 0;
  if (in->GetLong(interval) == VE_OK) fLocalUpdateInterval = interval;
}

// ---------------------------------------------------------------------------------------------
// Actions

bool VQ7Monitor::CanTriggerAction(int kind, uint64_t* outError) {
  VError error = VE_OK;
  auto delegate = _RetainDelegate();
  // Only exclusive kinds are checked, and only while a delegate exists. Every other kind may
  // always start.
  if (IsExclusive(kind) && delegate) {
    int running = 0;
    // A running exclusive kind that is not listed below gives no error.
    if (delegate->GetSimpleMultiTaskBlocker(&running)) {
      switch (running) {
        case eMonitorAction_VerifyRecordsIndexes:
        case eMonitorAction_VerifyApplication: error = VE_MONITOR_VERIFY_RUNNING; break;
        case eMonitorAction_CompactData: error = VE_MONITOR_COMPACT_RUNNING; break;
        case eMonitorAction_LaunchBackup: error = VE_MONITOR_BACKUP_RUNNING; break;
        case eMonitorAction_RestartServer: error = VE_MONITOR_RESTART_RUNNING; break;
        default: break;
      }
    } else {
      auto hooks = Hooks();
      VQ7Database* database = GetQ7DatabaseApplication();
      // When the delegate reports no running action, a backup started elsewhere still blocks
      // exclusive kinds.
      if (database && hooks.isBackupRunning && hooks.isBackupRunning(database)) error = VE_MONITOR_BACKUP_RUNNING;
    }
  }
  if (outError) *outError = error;
  return error == VE_OK;
}

VError VQ7Monitor::TriggerAction(int kind, int sourceID, VValueBag& ioBag, VValueBag* outBag) {
  VQ7MonitorRequester requester;
  // A remote action counts with the named server user's rights; any other action counts with the
  // calling process's user.
  if (!RequesterOfRemoteAction(ioBag, requester)) requester = CurrentRequester();
  return _RunAction(kind, sourceID, ioBag, outBag, requester);
}

VError VQ7Monitor::_RunAction(int kind, int source, VValueBag& bag, VValueBag* outBag,
                              const VQ7MonitorRequester& requester) {
  // An exclusive action holds the lock until it has started; any other waits for that and goes on.
  if (!IsExclusive(kind)) {
    // Taking and releasing the lock waits for an exclusive action that is starting, without
    // holding the lock afterwards.
    fActionLock.Lock();
    fActionLock.Unlock();
  }
  StLocker<VCriticalSection> actionLock(IsExclusive(kind) ? &fActionLock : nullptr);
  // Kinds outside 1 to 35, and kind 29, are refused.
  if (kind < 1 || kind > 35 || kind == 29) {
    LogAction(kind, source, requester, "refused, no such action");
    return VE_MONITOR_INVALID_REQUEST;
  }
  // Checks run in order: a valid kind, then the user's rights, then exclusivity. Each refusal is
  // logged.
  if (!requester.fMayAdminister) {
    LogAction(kind, source, requester, "refused, the user may not administer the server");
    return VE_MONITOR_ACCESS_DENIED;
  }
  uint64_t error = VE_OK;
  if (!CanTriggerAction(kind, &error)) {
    LogAction(kind, source, requester, "refused, another exclusive action runs");
    return error;
  }
  VQ7Database* database = GetQ7DatabaseApplication();
  auto hooks = Hooks();
  // Listing log files reads files directly, on any task and without a delegate.
  if (kind == eMonitorAction_GetRequestLogList) {
    std::vector<kelp::VFile*> files;
    if (!database || !outBag || !hooks.retainRequestLogFiles || !hooks.retainRequestLogFiles(database, files)) {
      // Files a failing hook may already have handed back are released.
      for (kelp::VFile* file : files) file->Release();
      return VE_MONITOR_INVALID_REQUEST;
    }
    outBag->SetAttribute("fileCount", sLONG(files.size()));
    for (size_t i = 0; i < files.size(); ++i) {
      // Attributes are numbered from 1, so the first file fills fileName1, modTime1 and
      // dataForkSize1.
      const std::string n = std::to_string(i + 1);
      kelp::VTime modified;
      files[i]->GetTimeAttributes(modified);
      VString name;
      files[i]->GetName(name);
      sLONG8 size = 0;
      files[i]->GetSize(size);
      outBag->SetAttribute(VString("fileName" + n), name);
      outBag->SetAttribute(VString("modTime" + n), modified);
      outBag->SetAttribute(VString("dataForkSize" + n), size);
      files[i]->Release();
    }
    LogAction(kind, source, requester, "done");
    return VE_OK;
  }
  if (kind == eMonitorAction_GetVerifyLogInfo || kind == eMonitorAction_GetCompactLogInfo) {
    auto file = kelp::VRefPtr<kelp::VFile>::Adopt(
        database && hooks.retainLatestLogFile
            ? hooks.retainLatestLogFile(database, kind == eMonitorAction_GetVerifyLogInfo ? 1 : 2)
            : nullptr);
    // A missing log is returned as not found and is not logged.
    if (!file || !file->Exists()) return kelp::VE_FILE_NOT_FOUND;
    if (!outBag) return VE_MONITOR_INVALID_REQUEST;
    kelp::VTime modified;
    file->GetTimeAttributes(modified);
    VString name;
    file->GetName(name);
    sLONG8 size = 0;
    file->GetSize(size);
    outBag->SetAttribute("fileName", name);
    outBag->SetAttribute("dataFork", size);
    outBag->SetAttribute("resourceFork", sLONG8(0));
    outBag->SetAttribute("modTime", modified);
    LogAction(kind, source, requester, "done");
    return VE_OK;
  }
  auto delegateRef = _RetainDelegate();
  IQ7MonitorDelegate* delegate = delegateRef.Get();
  // Off the monitor task, or with no delegate, the action is not run here.
  if (!_IsMonitorTask() || !delegate) {
    // Without a delegate (nobody authorized on the monitor task) the action would come back at every
    // turn: it is dropped, and the caller told so.
    if (!delegate && _IsMonitorTask()) {
      LogAction(kind, source, requester, "dropped, the monitor has no delegate");
      return VE_MONITOR_INVALID_REQUEST;
    }
    // The action is queued for the monitor task and VE_OK is returned before it has run. The
    // checks are made again when it runs there.
    _Tell_TriggerAction(kind, source, bag, requester);
    return VE_OK;
  }
  LogAction(kind, source, requester, "started");
  // The shared indicator may be absent; the delegate is then handed a null progress.
  VValueController_ProgressIndicator* progress = fDataController ? fDataController->GetSharedProgressIndicatorVC() : nullptr;
  kelp::VTask* task = fMonitorTask;
  // Tags the indicator with the caller's source and attaches the progress window's signals before
  // the action reports anything.
  auto withProgress = [&] {
    if (progress) progress->SetSourceID(source);
    _ConnectProgress();
  };
  kelp::VFile* logFile = nullptr;
  switch (kind) {
    case eMonitorAction_ServerPublish: withProgress(); delegate->StartStopPublishQ7Server(true, progress, task); break;
    case eMonitorAction_HTTPServerStartStop: withProgress(); delegate->StartStopHTTPServer(true, progress, task); break;
    case eMonitorAction_AcceptRejectWebRequests: withProgress(); delegate->AcceptRejectWebRequests(true, progress, task); break;
    case eMonitorAction_AcceptRejectSOAPRequests: withProgress(); delegate->AcceptRejectSOAPRequests(true, progress, task); break;
    case eMonitorAction_HTTPClearCache: withProgress(); delegate->ClearWebCache(true, progress, task); break;
    case eMonitorAction_SQLStart: withProgress(); delegate->StartSQLServer(true, progress, task); break;
    case eMonitorAction_VerifyRecordsIndexes: delegate->VerifyRecordsAndIndexes(task); break;
    case eMonitorAction_VerifyApplication: delegate->VerifyApplication(task); break;
    case eMonitorAction_CompactData: delegate->CompactData(task, bag); break;
    case eMonitorAction_LaunchBackup: withProgress(); delegate->LaunchBackup(true, progress, task); break;
    case eMonitorAction_RestartServer: delegate->RestartDatabase(nullptr, bag); break;
    case eMonitorAction_GetVerifyLog: withProgress(); delegate->OpenVerifyLog(true, progress, task, &logFile); break;
    case eMonitorAction_GetCompactLog: withProgress(); delegate->OpenCompactLog(true, progress, task, &logFile); break;
    case eMonitorAction_RequestLogStartStop: withProgress(); delegate->StartStopRequestLog(true, progress, task); break;
    case eMonitorAction_GetRequestLog:
      withProgress();
      delegate->FetchRequestLogs(true, progress, task);
      fWantsToRevealLogFolders.Trigger();
      break;
    case eMonitorAction_UsersSendMessage: delegate->UserSendMessage(nullptr, bag); break;
    case eMonitorAction_UsersDisconnect: delegate->UserDisconnect(nullptr, bag); break;
    case eMonitorAction_ProcessKill: delegate->KillProcesses(nullptr, bag); break;
    case eMonitorAction_ProcessPause: delegate->PauseProcesses(nullptr, bag); break;
    case eMonitorAction_ProcessRun: delegate->RunProcesses(nullptr, bag); break;
    case eMonitorAction_ProcessDebug: delegate->DebugProcesses(nullptr, bag); break;
    default: break;  // the control kinds 12 to 21 do nothing here
  }
  if (logFile) {
    // The log file the delegate opened is announced by path, then released.
    fWantsToOpenLogFile.Trigger(logFile->GetPath().GetPath());
    logFile->Release();
  }
  return VE_OK;
}

void VQ7Monitor::_Tell_TriggerAction(int kind, int source, VValueBag& bag, const VQ7MonitorRequester& requester) {
  std::lock_guard<std::mutex> lock(fPendingLock);
  // The bag is cloned, so the caller may change or free its own after this returns.
  fPendingActions.push_back(PendingAction{kind, source, kelp::VRefPtr<VValueBag>::Adopt(bag.Clone()), requester});
}

void VQ7Monitor::_DrainPendingActions() {
  std::deque<PendingAction> actions;
  {
    std::lock_guard<std::mutex> lock(fPendingLock);
    // Swapping under the lock lets the actions run without it. Actions posted meanwhile wait for
    // the next turn.
    actions.swap(fPendingActions);
  }
  // Each runs with the rights of the user who asked for it, checked again here where it runs.
  for (PendingAction& action : actions) _RunAction(action.kind, action.source, *action.bag, nullptr, action.requester);
}

// ---------------------------------------------------------------------------------------------
// The progress window of an action

void VQ7Monitor::_ConnectProgress() {
  // Attaches once per run, and only after a monitor task exists.
  VValueController_ProgressIndicator* progress = fDataController ? fDataController->GetSharedProgressIndicatorVC() : nullptr;
  if (!progress || !fMonitorTask || fConnectedToProgress) return;
  progress->GetSignal_WillStart().Connect(this, [this](int, VString title) { _ProgressWillStart(title); });
  progress->GetSignal_Progress().Connect(this, [this](int, double value, VString message) { _ProgressChanged(value, message); });
  progress->GetSignal_DidStop().Connect(this, [this](int) { _ProgressDidStop(); });
  fConnectedToProgress = true;
}

void VQ7Monitor::_DisconnectProgress() {
  if (!fConnectedToProgress) return;
  // With no controller left, the signals are not reached, but the flag is still cleared.
  if (VValueController_ProgressIndicator* progress = fDataController ? fDataController->GetSharedProgressIndicatorVC() : nullptr) {
    progress->GetSignal_WillStart().Disconnect(this);
    progress->GetSignal_Progress().Disconnect(this);
    progress->GetSignal_DidStop().Disconnect(this);
  }
  fConnectedToProgress = false;
}

void VQ7Monitor::_ProgressWillStart(const VString& title) {
  // One window at a time, and none without a delegate.
  if (fProgressWindow || !fDelegate) return;
  int running = 0;
  fDelegate->GetSimpleMultiTaskBlocker(&running);
  // A local verification shows its progress in the database's own window.
  if ((running == eMonitorAction_VerifyRecordsIndexes || running == eMonitorAction_VerifyApplication) &&
      !fDelegate->IsRemoteDelegate()) {
    return;
  }
  // The session begins with -1 until the first progress report replaces it.
  fProgressWindow = new kelp::VProgressIndicator;
  fProgressWindow->BeginSession(-1, title);
  fSavedRemoteUpdateInterval = fRemoteUpdateInterval;
  // A client refreshes every 300 ms while the window shows. The former interval is saved for
  // _ProgressDidStop.
  fRemoteUpdateInterval = 300;
}

void VQ7Monitor::_ProgressChanged(double fraction, const VString& message) {
  if (!fProgressWindow) return;
  // The window's session counts to 100 once the action tells its share.
  if (fProgressWindow->GetMaximum() != 100) {
    fProgressWindow->EndSession();
    fProgressWindow->BeginSession(100, message);
  }
  // A fraction of 0.42 shows as 42 of 100.
  fProgressWindow->Progress(sLONG8(fraction * 100));
}

void VQ7Monitor::_ProgressDidStop() {
  // Signals are cut only on the monitor task, which attached them.
  if (_IsMonitorTask()) _DisconnectProgress();
  if (!fProgressWindow) return;
  // A negative saved interval comes back as 1000 ms.
  if (fSavedRemoteUpdateInterval < 0) fSavedRemoteUpdateInterval = 1000;
  fRemoteUpdateInterval = fSavedRemoteUpdateInterval;
  fProgressWindow->EndSession();
  fProgressWindow->Release();
  fProgressWindow = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The window's task

bool VQ7MonitorDialogTask::StartTaskAndShow() {
  // The window shows a server's activity, read through the client's connection: a database that is
  // not a client has none to show, and no database is a client until client/server lands.
  return false;
}

// Called by ForceUpdateIsCurrentUserAuthorized whenever the user ends up without the right.
void VQ7MonitorDialogTask::CloseIfUserIsNotAuthorized() {
  // No window is ever open (see StartTaskAndShow).
}
