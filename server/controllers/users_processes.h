// The users list and the processes list of the monitor: one row per connected user of the server and
// one row per task of the program (language processes, workers, web processes, threads), each with a
// handful of live values.
//
//   VValueController_ProcessProxy   a value of one task (types 21 to 28): kind, state, number, name,
//                                   processor time, activity, session, client;
//   VValueController_UserProxy      a value of one user (types 29 to 39);
//   VObjectController_Process       a row of the processes list, bound to a task;
//   VObjectController_User          a row of the users list, bound to a server user;
//   VObjectsArrayController_Processes / _Users   the two lists, which refresh themselves from the task
//                                   layer and from the server during every refresh round.
//
// Related processes are grouped under one main row whose processor time value holds the group's
// merged processor time, activity and state: the language process that serves a remote client with
// the engine task of that client, and all SQL server tasks.
//
// What the lists read of the database server (its users, the task serving the same session, the
// postponed processes, the session information of REST users) is IQ7MonitorServer, installed by the
// server when the program runs as one (SetQ7MonitorServer). Without it the users list stays empty and
// no process belongs to a user or a group.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vuuid.h"
#include "server/controllers/object_controller.h"
#include "server/controllers/value_controller.h"

namespace kelp {
class VTask;
}
class VQ7Task;
class VObjectController_Process;
class VObjectController_User;
class VObjectsArrayController_Processes;
class VQ7ServerDataController;

// ---------------------------------------------------------------------------------------------
// What the lists need of the database server.

// Session kinds of a server user (the kinds the lists tell apart).
enum : int32_t {
  kServerSessionREST = -7,       // a session opened through the REST server
  kServerSessionSQL = -6,        // gets no row
  kServerSessionStoredProc = -5, // gets no row; its processes are named after their client's user
};

// One user connected to the server.
class IQ7MonitorServerUser : public kelp::IRefCountable {
 public:
  // False once the user left the server.
  virtual bool IsAttached() const = 0;
  virtual int32_t GetSessionKind() const = 0;
  virtual kelp::VUUID GetUUID() const = 0;
  virtual kelp::VString GetQ7LoginUserName() const = 0;
  virtual kelp::VString GetSystemLoginUserName() const = 0;
  virtual kelp::VString GetHostName() const = 0;
  virtual kelp::VString GetHostIP() const = 0;
  virtual int32_t GetHostType() const = 0;
  virtual kelp::VTime GetLoginTime() const = 0;
  // The user's client machine sleeps.
  virtual bool IsClientSleeping() const = 0;

 protected:
  virtual ~IQ7MonitorServerUser() = default;
};

class IQ7MonitorServer {
 public:
  virtual ~IQ7MonitorServer() = default;
  // Raised whenever users join, and whenever users leave.
  virtual uint32_t GetNewUsersVersion() = 0;
  virtual uint32_t GetRemovedUsersVersion() = 0;
  // The UUIDs of the users added after version since (every user for 0).
  virtual void GetServerUsersUIDs(std::vector<kelp::VUUID>& out, uint32_t since) = 0;
  // New references, or null.
  virtual IQ7MonitorServerUser* RetainServerUserByUID(const kelp::VUUID& id) = 0;
  virtual IQ7MonitorServerUser* RetainServerUserByTask(kelp::VTask* task) = 0;
  // The other task of the same client session (retained), or null.
  virtual kelp::VTask* RetainTaskSibling(kelp::VTask* task) = 0;
  virtual bool IsTaskPostponed(int32_t taskID) = 0;
  // The properties of the session information the engine keeps for a REST user; false when none.
  virtual bool GetUserSessionInfo(const kelp::VUUID& user, std::map<kelp::VString, kelp::VString>& out) = 0;
};

// Installs the server (not owned; null: the program runs as no server). The server outlives the
// monitor's refreshes.
void SetQ7MonitorServer(IQ7MonitorServer* server);
IQ7MonitorServer* GetQ7MonitorServer();

// ---------------------------------------------------------------------------------------------
// The process types and states the lists show.

enum : int32_t {
  kProcessTypeSpare = 9,
  kProcessStateSpare = 4,
  kProcessStateNotRead = -101,
  kProcessStateNoTask = -100,
  kProcessStateSleepingClient = 11,
};

// The threading state the lists read of a task: 0 made, 1 running, 2 waiting (its user state says
// it sleeps or waits), 3 dying, 4 dead.
int32_t GetMonitorTaskState(const kelp::VTask* task);

class VValueController_ProcessProxy : public VStreamedValueController {
 public:
  explicit VValueController_ProcessProxy(int32_t type);
  // task may be null; it is retained.
  VValueController_ProcessProxy(const kelp::VString& name, int32_t type, kelp::VTask* task);

  int32_t GetControllerType() const override { return fType; }
  int32_t GetValueType() const override;
  void Reinit() override { _Init(); }
  void GetFormattedString(kelp::VString& out) const override;
  int32_t GetLong() const override;
  double GetReal() const override;
  double GetHistoryMaximumLimit() const override { return fType == 26 ? 100.0 : -1.0; }
  void GetHistoryUnity(kelp::VString& out) const override;
  kelp::VError ReadValueFromStream(kelp::VStream* stream) override;
  kelp::VError WriteValueToStream(kelp::VStream* stream) const override;

  void SetIsSpare(bool spare);
  bool IsLanguageProcess() const { return fLanguageProcess; }
  // The server user that owns the task (retained), or null.
  IQ7MonitorServerUser* RetainServerUser() const;
  // The process record, while the process it was made for runs (retained), or null.
  VQ7Task* GetTaskUser() const;
  // Set by the row once it has looked up its user row.
  void SetHasUserRow(bool has) { fHasUserRow = has; }

  static bool IsUserProcessType(int32_t type);
  static bool IsQ7ProcessType(int32_t type);
  static bool IsSQLProcessType(int32_t type);

  // The merged value of kind (22 state, 25 processor time, 26 activity) of the group, found through
  // the main brother links; the value's own when it has no group.
  template <class T>
  void _GetMainBrotherValue(int32_t kind, T& out) const;
  // Carries this value's last change into the group's merged values.
  void _UpdateMainBrotherValues();

  // Read by the tests and the rows.
  int32_t GetMergedProcessorTime() const { return fMergedCPUTime; }
  double GetMergedActivity() const { return fMergedActivity; }
  int32_t GetMergedState() const { return fMergedState; }

 protected:
  ~VValueController_ProcessProxy() override;
  bool _UpdateValue(uint32_t now) override;

 private:
  void _Init();
  VObjectController_Process* _Row() const;
  // Whether the task is gone (the row is told); reads nothing then.
  bool _TaskIsGone(const kelp::VRefPtr<VQ7Task>& record) const;
  int32_t _ComputeType(const kelp::VRefPtr<VQ7Task>& record) const;
  int32_t _ComputeState(const kelp::VRefPtr<VQ7Task>& record) const;
  // The task's processor seconds (0 when the task layer has none).
  double _ProcessorSeconds() const;
  void _ResolveUserRow();

  int32_t fType;
  kelp::VTask* fTask = nullptr;  // retained
  bool fLanguageProcess = false;
  int16_t fProcessNumber = 0;
  uint32_t fProcessUniqueID = 0;
  uint8_t fSpareState = 0;  // 0 not spare, 2 just became spare, 1 spare and reported
  int32_t fState = kProcessStateNotRead;
  int32_t fNumber = 0;
  kelp::VString fName;
  int32_t fCPUTime = 0;
  int32_t fCPUTimeDelta = 0;
  double fActivity = 0;
  double fActivityDelta = 0;
  uint32_t fLastSample = 0;  // the owner's milliseconds of the last sample
  bool fSampled = false;
  int32_t fPreviousCPUTime = 0;
  double fPreviousSeconds = 0;
  kelp::VString fSessionText;
  kelp::VString fSessionDisplayText;
  kelp::VString fClientType;
  int32_t fProcessType = 0;
  bool fUserRowResolved = false;
  bool fHasUserRow = false;
  int32_t fMergedCPUTime = 0;
  double fMergedActivity = 0;
  int32_t fMergedState = -1234;
};

class VValueController_UserProxy : public VStreamedValueController {
 public:
  explicit VValueController_UserProxy(int32_t type);
  // user may be null; it is retained.
  VValueController_UserProxy(const kelp::VString& name, int32_t type, IQ7MonitorServerUser* user);

  int32_t GetControllerType() const override { return fType; }
  int32_t GetValueType() const override;
  void GetFormattedString(kelp::VString& out) const override;
  int32_t GetLong() const override;
  double GetReal() const override;
  void GetTime(kelp::VTime& out) const override;
  void AddToLong(int32_t delta) override;
  void AddToReal(double delta) override;
  kelp::VError ReadValueFromStream(kelp::VStream* stream) override;
  kelp::VError WriteValueToStream(kelp::VStream* stream) const override;

 protected:
  ~VValueController_UserProxy() override;
  bool _UpdateValue(uint32_t now) override;

 private:
  void _Init();

  int32_t fType;
  IQ7MonitorServerUser* fUser = nullptr;  // retained
  kelp::VString fName;
  kelp::VString fMachineName;
  kelp::VString fSessionName;
  kelp::VString fAddress;
  kelp::VTime fLoginTime;
  bool fLoginTimeKnown = false;
  int32_t fCPUTime = 0;
  double fActivity = -1.0;
  int32_t fLastCPUTime = -1;
  double fLastActivity = 0;
  int32_t fMachineType = 0;
};

// ---------------------------------------------------------------------------------------------
// Rows

class VObjectController_User : public VObjectController {
 public:
  VObjectController_User();
  explicit VObjectController_User(IQ7MonitorServerUser* user);

  bool UpdateIfNeeded(uint32_t now, VVCList& updated, int64_t version) override;
  void AutoCheckNeedsTobeDeleted() override;
  int32_t GetControllerType() const override { return eVOC_User; }
  int32_t GetCountOfVVCsInOneRow() const override { return 9; }

  IQ7MonitorServerUser* RetainServerUser() const;
  void AddToCPUTime(int32_t seconds);
  void AddToCPUActivity(double percent);

 protected:
  ~VObjectController_User() override;

 private:
  IQ7MonitorServerUser* fUser = nullptr;                // retained
  VValueController_UserProxy* fCPUTime = nullptr;       // retained
  VValueController_UserProxy* fActivity = nullptr;      // retained
};

class VObjectController_Process : public VObjectController {
 public:
  VObjectController_Process();
  explicit VObjectController_Process(kelp::VTask* task);

  bool UpdateIfNeeded(uint32_t now, VVCList& updated, int64_t version) override;
  void AutoCheckNeedsTobeDeleted() override;
  void SetMainBrother(VObjectController* brother, bool keep) override;
  void CheckAndUpdateMainBrotherWithID() override;
  int32_t GetControllerType() const override { return eVOC_Process; }
  int32_t GetCountOfVVCsInOneRow() const override { return 8; }
  virtual void CleanupSiblingWithoutUpdatingParentArray();

  // Retained, or null.
  kelp::VTask* RetainTask() const;
  kelp::VTask* GetTask() const { return fTask; }
  bool IsSpareProcess() const;
  bool IsUserProcess() const;
  bool IsQ7Process() const;
  bool IsSQLProcess() const;
  VValueController_ProcessProxy* RetainProcessTypeController() const;
  VValueController_ProcessProxy* RetainProcessNameController() const;
  VValueController_ProcessProxy* RetainProcessSessionNameController() const;
  VObjectController* GetMainSQLVOC() const;
  VObjectController_User* GetUserRow() const { return fUserRow; }

  // Called by the process values and the bases.
  void UpdateVOCUser(bool clear);
  void AddToVOCUserTotalCPUTime(int32_t delta);
  void AddToVOCUserTotalCPUActivity(double delta);
  void CleanupVOCUserStats();
  void ResetVVCValues();
  void HandleTaskIsDeadOrDying();
  void HandleIsBecomingSpare();
  void HandleSpareIsReused();
  void UpdateSiblings();
  void UpdateProxySiblings(VObjectController* main, VObjectController* brother);
  void RemoveProxySiblings();
  void ReleaseRefToMainBrother(bool deleting);
  void UpdateAddedValueController(VValueController* value) override;
  bool IsAlreadyGrouped() const { return fAlreadyGrouped; }
  void SetAlreadyGrouped(bool grouped) { fAlreadyGrouped = grouped; }

 protected:
  ~VObjectController_Process() override;

 private:
  VObjectsArrayController_Processes* _Array() const;
  bool _TaskIsDead() const;

  VValueController_ProcessProxy* fTypeValue = nullptr;     // the eight values by role, retained
  VValueController_ProcessProxy* fStateValue = nullptr;
  VValueController_ProcessProxy* fNumberValue = nullptr;
  VValueController_ProcessProxy* fNameValue = nullptr;
  VValueController_ProcessProxy* fCPUTimeValue = nullptr;
  VValueController_ProcessProxy* fActivityValue = nullptr;
  VValueController_ProcessProxy* fSessionValue = nullptr;
  VValueController_ProcessProxy* fClientValue = nullptr;
  kelp::VTask* fTask = nullptr;                  // retained
  bool fLanguageProcess = false;
  VObjectController_User* fUserRow = nullptr;    // retained
  int32_t fSessionStamp = 0;
  bool fAlreadyGrouped = false;
};

// ---------------------------------------------------------------------------------------------
// Lists

// The connected users (array type 0).
class VObjectsArrayController_Users : public VObjectsArrayController {
 public:
  int32_t GetControllerType() const override { return eVOC_User; }
  bool UpdateIfNeeded(uint32_t now, VVCList& updated, int64_t version) override;
  // The row of user (retained), or null.
  VObjectController_User* RetainVOCUserForVQ7ServerUser(IQ7MonitorServerUser* user) const;
  // The data controller that owns the list (not retained; null: both switches count as on).
  void SetDataController(VQ7ServerDataController* owner) { fOwner = owner; }
  VQ7ServerDataController* GetDataController() const { return fOwner; }

 private:
  VQ7ServerDataController* fOwner = nullptr;
  uint32_t fNewUsersVersion = 0;
  uint32_t fRemovedUsersVersion = 0;
};

// The tasks of the program (array type 1). On an administration client it holds what the update
// replies carry: the server's task stamp, its number of tasks and its main SQL process.
class VObjectsArrayController_Processes : public VObjectsArrayController {
 public:
  int32_t GetControllerType() const override { return eVOC_Process; }
  bool UpdateIfNeeded(uint32_t now, VVCList& updated, int64_t version) override;
  void WillReleaseObjectController(VObjectController* object) override;

  // The row of task (borrowed), or null (also when that row is marked for deletion).
  VObjectController_Process* GetVOCForVTask(kelp::VTask* task) const;
  // The row under which the SQL server's tasks are grouped; with regroup, every SQL row joins it.
  void SetMainSQLVOC(VObjectController* object, bool regroup);
  VObjectController* GetMainSQLVOC() const { return fMainSQL; }
  int32_t GetMainSQLVOCID() const { return fMainSQL ? fMainSQL->GetID() : 0; }
  void _DoMergeSiblings(bool merge);

  // The task layer's stamp at the last scan (the server's on a client) and the number of tasks.
  void SetServerLastVTaskManagerStamp(int32_t stamp) { fStamp = stamp; }
  void SetServerLastVTaskManagerStamp(int32_t stamp, int32_t count) {
    fStamp = stamp;
    fTaskCount = count;
  }
  void ResetServerLastVTaskManagerStamp() { fStamp = 0; }
  int32_t GetServerLastVTaskManagerStamp() const { return fStamp; }
  int32_t GetServerProcessCount() const { return fTaskCount; }
  void SetDataController(VQ7ServerDataController* owner) { fOwner = owner; }
  VQ7ServerDataController* GetDataController() const { return fOwner; }

 private:
  VQ7ServerDataController* fOwner = nullptr;
  std::vector<int32_t> fKnownTaskIDs;
  VObjectController* fMainSQL = nullptr;  // not retained
  int32_t fStamp = 0;
  int32_t fTaskCount = 0;
};
