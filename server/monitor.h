// VQ7Monitor: the activity monitor of the program (its states, requesters and data families, the
// refreshes of its data controller on the monitor task, the administration actions handed to its
// delegate) and VQ7MonitorDialogTask, the task that shows its window.
//
// The monitor task is the task that runs Idle (the controller process): every refresh, every action
// that reaches a delegate and the monitor's start and stop run there. Other tasks reach it through
// queues that the next idle turn drains (actions) or that they wait on (the stop request).
//
// The database's signals, its open status and quitting belong to the application above this floor,
// which installs them (SetApplicationHooks); without hooks the monitor watches no signal and
// counts every database as open.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vsignal.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_bag.h"

class VQ7Database;
class VQ7Server;
class VQ7ServerDataController;
class VValueController_ProgressIndicator;

namespace kelp {
class VDuration;
class VFile;
class VProgressIndicator;
class VTask;
class VTime;
}  // namespace kelp

enum EQ7MonitorState : int32_t {
  eMonitorState_Stopped = 1,
  eMonitorState_Running = 2,
  eMonitorState_Paused = 3,
  eMonitorState_Stopping = 4,
};

enum EQ7MonitorDataFamily : int32_t {
  eMonitorDataFamily_All = -1,
  eMonitorDataFamily_Users = 1,
  eMonitorDataFamily_Processes = 2,
};

// The administration actions of the monitor. 7 to 11 are exclusive; 12 to 21 are control kinds of the
// monitor control request and do nothing when triggered; 29 is not used.
enum EMonitorActionType : int32_t {
  eMonitorAction_ServerPublish = 1,
  eMonitorAction_HTTPServerStartStop = 2,
  eMonitorAction_AcceptRejectWebRequests = 3,
  eMonitorAction_AcceptRejectSOAPRequests = 4,
  eMonitorAction_HTTPClearCache = 5,
  eMonitorAction_SQLStart = 6,
  eMonitorAction_VerifyRecordsIndexes = 7,
  eMonitorAction_VerifyApplication = 8,
  eMonitorAction_CompactData = 9,
  eMonitorAction_LaunchBackup = 10,
  eMonitorAction_RestartServer = 11,
  eMonitorAction_GetSimpleMultiTaskBlocker = 12,
  eMonitorAction_CancelProgress = 13,
  eMonitorAction_AddRequester = 14,
  eMonitorAction_RemoveRequester = 15,
  eMonitorAction_AddDataFamilyRequester = 16,
  eMonitorAction_RemoveDataFamilyRequester = 17,
  eMonitorAction_GetLocalUpdateInterval = 18,
  eMonitorAction_SetLocalUpdateInterval = 19,
  eMonitorAction_SetLocalCleanupFrequency = 20,
  eMonitorAction_SetUpdateIntervalAndHistoryDuration = 21,
  eMonitorAction_GetVerifyLogInfo = 22,
  eMonitorAction_GetVerifyLog = 23,
  eMonitorAction_GetCompactLogInfo = 24,
  eMonitorAction_GetCompactLog = 25,
  eMonitorAction_RequestLogStartStop = 26,
  eMonitorAction_GetRequestLog = 27,
  eMonitorAction_GetRequestLogList = 28,
  eMonitorAction_UsersSendMessage = 30,
  eMonitorAction_UsersDisconnect = 31,
  eMonitorAction_ProcessKill = 32,
  eMonitorAction_ProcessPause = 33,
  eMonitorAction_ProcessRun = 34,
  eMonitorAction_ProcessDebug = 35,
};

// The monitor's errors: an exclusive action already runs (2 verification, 3 compaction, 4 backup,
// 5 restart), and the user who asked may not administer the server (6).
constexpr kelp::OsType kCOMPONENT_MONITOR = kelp::MakeOsType("MONI");
constexpr kelp::VError VE_MONITOR_VERIFY_RUNNING = kelp::MakeVError(kCOMPONENT_MONITOR, 2);
constexpr kelp::VError VE_MONITOR_COMPACT_RUNNING = kelp::MakeVError(kCOMPONENT_MONITOR, 3);
constexpr kelp::VError VE_MONITOR_BACKUP_RUNNING = kelp::MakeVError(kCOMPONENT_MONITOR, 4);
constexpr kelp::VError VE_MONITOR_RESTART_RUNNING = kelp::MakeVError(kCOMPONENT_MONITOR, 5);
constexpr kelp::VError VE_MONITOR_ACCESS_DENIED = kelp::MakeVError(kCOMPONENT_MONITOR, 6);
// No output bag, no database, no request logger, or a kind outside 1 to 35.
constexpr kelp::VError VE_MONITOR_INVALID_REQUEST = kelp::MakeVError(kelp::kCOMPONENT_KELP, 3);

class VQ7Monitor;

// What acts on a monitor action: the local delegate acts on this program's own services, a remote one
// sends the action to the server. Called on the monitor task only, after the monitor checked the
// rights of the user who asked; each delegate that acts checks them again where it acts.
class IQ7MonitorDelegate : public kelp::VObject, public kelp::IRefCountable {
 public:
  virtual void SetMonitor(VQ7Monitor* monitor) = 0;
  virtual void StartStopPublishQ7Server(bool, VValueController_ProgressIndicator*, kelp::VTask*) = 0;
  virtual void StartSQLServer(bool, VValueController_ProgressIndicator*, kelp::VTask*) = 0;
  virtual void StartStopHTTPServer(bool, VValueController_ProgressIndicator*, kelp::VTask*) = 0;
  virtual void AcceptRejectWebRequests(bool, VValueController_ProgressIndicator*, kelp::VTask*) = 0;
  virtual void AcceptRejectSOAPRequests(bool, VValueController_ProgressIndicator*, kelp::VTask*) = 0;
  virtual void ClearWebCache(bool, VValueController_ProgressIndicator*, kelp::VTask*) = 0;
  virtual void VerifyRecordsAndIndexes(kelp::VTask* monitorTask) = 0;
  virtual void VerifyApplication(kelp::VTask* monitorTask) = 0;
  // The log file, retained, or left untouched when there is none.
  virtual void OpenVerifyLog(bool, VValueController_ProgressIndicator*, kelp::VTask*, kelp::VFile** outFile) = 0;
  virtual void CompactData(kelp::VTask*, kelp::VValueBag& bag) = 0;
  virtual void OpenCompactLog(bool, VValueController_ProgressIndicator*, kelp::VTask*, kelp::VFile** outFile) = 0;
  virtual void RestartDatabase(VQ7Server*, kelp::VValueBag& bag) = 0;
  virtual void LaunchBackup(bool, VValueController_ProgressIndicator*, kelp::VTask*) = 0;
  virtual void StartStopRequestLog(bool, VValueController_ProgressIndicator*, kelp::VTask*) = 0;
  virtual void FetchRequestLogs(bool, VValueController_ProgressIndicator*, kelp::VTask*) = 0;
  virtual void UserSendMessage(VQ7Server*, kelp::VValueBag& bag) = 0;
  virtual void UserDisconnect(VQ7Server*, kelp::VValueBag& bag) = 0;
  virtual void KillProcesses(VQ7Server*, kelp::VValueBag& bag) = 0;
  virtual void PauseProcesses(VQ7Server*, kelp::VValueBag& bag) = 0;
  virtual void RunProcesses(VQ7Server*, kelp::VValueBag& bag) = 0;
  virtual void DebugProcesses(VQ7Server*, kelp::VValueBag& bag) = 0;
  virtual bool IsLocalDelegate() = 0;
  virtual bool IsRemoteDelegate() = 0;
  // Whether an exclusive action runs, and its kind.
  virtual bool GetSimpleMultiTaskBlocker(int* outKind) = 0;

 protected:
  ~IQ7MonitorDelegate() override = default;
};

// Who asked for an action: the user's name and whether the user may administer the server (the
// Designer or an administrator). The monitor takes it from the asking process, or from the server's
// users for a remote administrator's action.
struct VQ7MonitorRequester {
  kelp::VString fUserName;
  bool fMayAdminister = false;
};

class VQ7Monitor : public kelp::VObject, public kelp::IRefCountable {
 public:
  // The steady clock of refreshes, in milliseconds (kelp::VSystem::GetCurrentTime by default).
  using Clock = std::function<uint32_t()>;

  // What the monitor needs of the application (installed at start-up by the application; every
  // member may be empty).
  struct ApplicationHooks {
    // The open status of the application database (0: open); empty counts 0.
    std::function<int32_t(VQ7Database*)> openStatus;
    std::function<bool()> isQuitting;
    // Connect and disconnect listeners by key: the database will close, did open, was verified.
    std::function<void(const void*, std::function<void()>)> connectWillClose;
    std::function<void(const void*)> disconnectWillClose;
    std::function<void(const void*, std::function<void()>)> connectDidOpen;
    std::function<void(const void*)> disconnectDidOpen;
    std::function<void(VQ7Database*, const void*, std::function<void()>)> connectVerifyDone;
    std::function<void(VQ7Database*, const void*)> disconnectVerifyDone;
    // Whether the database reports a running backup.
    std::function<bool(VQ7Database*)> isBackupRunning;
    // The latest readable log of kind 1 (verification) or 2 (compaction), retained, or null.
    std::function<kelp::VFile*(VQ7Database*, int32_t)> retainLatestLogFile;
    // The request log files of the database: false when it has no request logger.
    std::function<bool(VQ7Database*, std::vector<kelp::VFile*>&)> retainRequestLogFiles;
    // A user of the server by UUID, for a remote administrator's action: false when unknown.
    std::function<bool(const kelp::VUUID&, VQ7MonitorRequester&)> findServerUser;
    // Makes the monitor's delegate for the database (one reference), or null.
    std::function<IQ7MonitorDelegate*(VQ7Monitor*, VQ7Database*)> createDelegate;
  };
  static void SetApplicationHooks(ApplicationHooks hooks);

  // ======== the singleton
  // The monitor, made on first call.
  static VQ7Monitor* Get();
  // Whether the monitor exists and, with running, is running (state 2).
  static bool Exists(bool running);
  // Starts monitoring database (null: ignored); the real start is the next idle turn.
  static void Init(VQ7Database* database);
  // Stops the monitor and drops it; true. On a local database the monitor task stops it and this
  // waits for that without holding the class lock, which that task needs.
  static bool DeInit();
  // Drops the monitor without stopping it (the application quits).
  static void Destroy();
  // The monitor's idle step, called by the controller process at every turn of its loop.
  static void Idle();
  // Whether the monitor's window may open for database (null: the application database).
  static bool MonitorDialogCanBeOpened(VQ7Database* database);

  // The next identifier of a value controller, object controller or object array. A remote client
  // counts down (-1, -2 ...) so that its own controllers never share an identifier with those its
  // server sends; a local database counts up. The first call made while an application database
  // exists settles the direction; a program that counted up and then becomes a remote client turns
  // down and goes on from the negated last identifier.
  static int32_t GetNewID();

  // When the application database was opened (null time before) and how long ago. The application
  // installs the reader at start-up; without one, a null time and a zero duration.
  using OpeningTimeReader = std::function<void(VQ7Database*, kelp::VTime&, kelp::VDuration&)>;
  static void SetOpeningTimeReader(OpeningTimeReader reader);
  static void GetApplicationOpeningTime(VQ7Database* database, kelp::VTime& outTime, kelp::VDuration& outUptime);

  // The clock of later refreshes (null: the system's); tests give a fake one.
  static void SetClock(Clock clock);

  // ======== state
  int32_t GetState() const { return fState.load(); }
  bool IsInited() const { return fInited; }
  void Pause();
  VQ7Database* GetQ7DatabaseApplication() const;
  void SetQ7DatabaseApplication(VQ7Database* database);

  // The server data controller that holds the monitored values (borrowed): the monitor's own once
  // started, else one set from outside (tests).
  VQ7ServerDataController* GetDataController() const { return fDataController; }
  void SetDataController(VQ7ServerDataController* controller) { fDataController = controller; }

  // ======== authorization: the Designer or an administrator
  bool IsCurrentUserAuthorized();
  void ForceUpdateIsCurrentUserAuthorized(VQ7Database* database);
  void UpdateIsCurrentUserAuthorizedIfNeeded(VQ7Database* database);

  // ======== settings
  void SetLocalUpdateInterval(int interval);
  int GetLocalUpdateInterval();
  void SetRemoteUpdateInterval(int interval);
  int GetRemoteUpdateInterval() const { return fRemoteUpdateInterval; }
  void SetLocalCleanupFrequency(int frequency);
  int GetLocalCleanupFrequency() const { return fCleanupFrequency; }
  void SetUpdateIntervalAndHistoryDuration(int type, int historyDuration, int updateInterval);
  int64_t GetUpdateCounter() const { return fUpdateCounter; }

  // ======== requesters and data families (the null UUID: the monitor's own requester)
  void AddRequester(const kelp::VUUID& requester);
  void RemoveRequester(const kelp::VUUID& requester);
  void AddDataFamilyRequester(const kelp::VUUID& requester, EQ7MonitorDataFamily family);
  void RemoveDataFamilyRequester(const kelp::VUUID& requester, EQ7MonitorDataFamily family);
  const kelp::VUUID& GetRequesterUUID() const { return fRequesterUUID; }
  std::map<kelp::VUUID, int64_t> GetRequesters() const;
  std::map<int32_t, std::vector<kelp::VUUID>> GetDataFamilies() const;

  // A refresh at the next idle turn; with wait, waits for it (at most 10 seconds).
  void ForceValuesUpdate(bool wait);

  // ======== actions
  // Runs or forwards action kind asked by source (see EMonitorActionType); outBag receives the
  // answers of kinds 22, 24 and 28. The rights of the user who asks are checked here and again where
  // the action runs; every action is logged with that user.
  kelp::VError TriggerAction(int kind, int sourceID, kelp::VValueBag& ioBag, kelp::VValueBag* outBag);
  bool CanTriggerAction(int kind, uint64_t* outError);
  void SetDelegate(IQ7MonitorDelegate* delegate);
  // Borrowed: use it on the monitor task only.
  IQ7MonitorDelegate* GetDelegate() const { return fDelegate; }
  // The number the monitor's own actions carry.
  int32_t GetSourceNumber() const { return fSourceNumber; }
  // The window of a running action's progress, or null.
  kelp::VProgressIndicator* GetProgressWindow() const { return fProgressWindow; }

  // ======== signals
  kelp::VSignalT_0& GetSignal_DidInit() { return fDidInit; }
  kelp::VSignalT_0& GetSignal_WillDeInit() { return fWillDeInit; }
  kelp::VSignalT<kelp::VString>& GetSignal_WantsToOpenLogFile() { return fWantsToOpenLogFile; }
  kelp::VSignalT_0& GetSignal_WantsToRevealLogFolders() { return fWantsToRevealLogFolders; }

  // The database will close: the monitor stops.
  void DatabaseWillClose_Message();
  void DatabaseDidOpen_Message();

 protected:
  ~VQ7Monitor() override;

 private:
  VQ7Monitor();

  struct PendingAction {
    int kind;
    int source;
    kelp::VRefPtr<kelp::VValueBag> bag;  // a copy of the caller's
    VQ7MonitorRequester requester;
  };

  void _Idle();
  void _Init();
  void _DeInit();
  void _DoDeinitFromMessage();
  void _CreateMonitorDelegate();
  bool _IsMonitorTask() const;
  kelp::VRefPtr<IQ7MonitorDelegate> _RetainDelegate() const;
  bool _IsRemote() const;
  void _UpdateDataIfNeeded();
  void _AutoUpdateLocalUpdateIntervall();
  void _AutoUpdateDataFamiliesToFetch();
  void _SetRequesterCanCleanUntilVersion(const kelp::VUUID& requester, int64_t version);
  int64_t _GetMinimalCanCleanUntilVersion() const;
  kelp::VError _SendUpdateRequest();
  void _SendControlRequest(int kind, int source, const std::vector<int32_t>& arguments, bool readInterval);
  void _Tell_TriggerAction(int kind, int source, kelp::VValueBag& bag, const VQ7MonitorRequester& requester);
  void _DrainPendingActions();
  kelp::VError _RunAction(int kind, int source, kelp::VValueBag& bag, kelp::VValueBag* outBag,
                          const VQ7MonitorRequester& requester);
  void _ConnectProgress();
  void _DisconnectProgress();
  void _ProgressWillStart(const kelp::VString& title);
  void _ProgressChanged(double fraction, const kelp::VString& message);
  void _ProgressDidStop();
  void _ConnectVerifyDone();
  void _DisconnectVerifyDone();
  void _DisconnectDatabaseSignals();
  uint32_t _Now() const;

  VQ7ServerDataController* fDataController = nullptr;  // one reference once started by _Init
  bool fOwnsDataController = false;
  std::atomic<int32_t> fState{eMonitorState_Stopped};
  IQ7MonitorDelegate* fDelegate = nullptr;  // one reference; changed under fDelegateLock
  mutable std::mutex fDelegateLock;
  bool fUpdatedOnce = false;
  int32_t fLocalUpdateInterval = 1000;      // ms; 0: at every idle turn
  uint32_t fNextLocalUpdate = 0;            // tick
  bool fAutomaticLocalInterval = true;      // follows the count of value controllers
  int64_t fUpdateCounter = 0;
  int32_t fCleanupFrequency = 30;           // refreshes between two cleanups
  int32_t fRemoteUpdateInterval = 1000;     // ms
  uint32_t fNextRemoteUpdate = 0;
  kelp::VProgressIndicator* fProgressWindow = nullptr;  // one reference while an action shows progress
  int32_t fSavedRemoteUpdateInterval = 1000;
  bool fInited = false;
  kelp::VTask* fMonitorTask = nullptr;      // one reference while inited
  kelp::VUUID fRequesterUUID;
  const int32_t fSourceNumber = 2147483647;
  std::atomic<bool> fForceUpdate{false};
  bool fUserAuthorized = false;
  bool fAuthorizationComputed = false;
  kelp::VSignalT_0 fDidInit{2};
  kelp::VSignalT_0 fWillDeInit{1};
  kelp::VSignalT<kelp::VString> fWantsToOpenLogFile{2};
  kelp::VSignalT_0 fWantsToRevealLogFolders{2};
  kelp::VCriticalSection fActionLock;       // held while an exclusive action is started
  VQ7Database* fDatabase = nullptr;         // not retained
  bool fConnectedToVerify = false;
  bool fConnectedToWillClose = false;
  bool fConnectedToDidOpen = false;
  bool fConnectedToProgress = false;
  bool fLocalMode = false;
  std::atomic<bool> fUpdateInProgress{false};
  std::atomic<int16_t> fExchangesInFlight{0};
  std::map<kelp::VUUID, int64_t> fRequesters;                    // requester -> can-clean-until version
  std::map<int32_t, std::vector<kelp::VUUID>> fDataFamilies;     // family -> requesters

  // Actions posted to the monitor task, run in posting order at its next idle turn.
  std::mutex fPendingLock;
  std::deque<PendingAction> fPendingActions;
  // The stop request of a local database: DeInit posts it and waits until the monitor task ran it.
  std::mutex fDeinitLock;
  std::condition_variable fDeinitDone;
  bool fDeinitRequested = false;
  bool fDeinitFinished = false;
};

class VQ7MonitorDialogTask {
 public:
  // Opens the monitor's window in its own task for the application database; false when it cannot
  // open, which is always so while no database is a client of a server.
  static bool StartTaskAndShow();
  // Closes the monitor's window when the current user may not use the monitor.
  static void CloseIfUserIsNotAuthorized();
};
