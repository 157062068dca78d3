// The users and processes lists of the monitor: their rows, their values and how the lists follow
// the task layer and the server.
#include "server/controllers/users_processes.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "core/text/localization_manager.h"
#include "data/web_session_manager.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "platform/nuvo/vtcp_endpoint.h"
#include "process/q7_task.h"
#include "process/task_queries.h"
#include "server/controllers/monitor_stream.h"
#include "server/controllers/server_data_controller.h"
#include "structure/q7_database.h"
#include "structure/security_token.h"

using kelp::VError;
using kelp::VRefPtr;
using kelp::VStream;
using kelp::VString;
using kelp::VTask;

namespace {

// The monitor server the values and lists ask for users, tasks and sessions. It is null until
// SetQ7MonitorServer is called, and each reader below then does without it.
std::atomic<IQ7MonitorServer*> sServer{nullptr};

// Kind of the tasks that run language processes; their kind data holds the process number.
constexpr kelp::OsType kLanguageProcessKind = kelp::MakeOsType("q7ut");

using kelp::AdoptRef;

// The process number a task of a language process keeps in its kind data; 0 for another task.
int32_t ProcessNumberOfTask(const VTask* task) {
  if (!task || task->GetKind() != kLanguageProcessKind) return 0;
  return int32_t(task->GetKindData());
}

// The process record of number while it is the one with uniqueID and has not begun to end.
VQ7Task* RetainLiveRecord(int32_t number, uint32_t uniqueID) {
  VQ7Task* record = GetQ7Task(number);
  if (!record) return nullptr;
  int32_t start = record->GetStartState();
  // The unique ID tells apart records found under the same number. A mismatch, or a record no
  // longer starting or running, is released and gives null, so the caller owns any record
  // returned.
  if (uint32_t(record->GetUniqueID()) != uniqueID || (start != VQ7Task::kStarting && start != VQ7Task::kRunning)) {
    record->Release();
    return nullptr;
  }
  return record;
}

// With no data controller both updates go ahead; otherwise the data controller decides whether the
// process and user lists are read.
bool DoUpdateProcesses(VQ7ServerDataController* owner) { return !owner || owner->DoUpdateProcessesVVCs(); }
bool DoUpdateUsers(VQ7ServerDataController* owner) { return !owner || owner->DoUpdateUsersVVCs(); }

// The type of a task that is no language process, by the kind its maker gave it.
int32_t TypeOfKind(kelp::OsType kind) {
  using kelp::MakeOsType;
  static constexpr struct {
    kelp::OsType code;
    int32_t type;
  } kTypes[] = {
      {MakeOsType("RU4C"), 3},  {MakeOsType("RU4F"), 3},  {MakeOsType("RU4G"), 3},  {MakeOsType("RU4I"), 3},
      {MakeOsType("RU4L"), 3},  {MakeOsType("RU4M"), 3},  {MakeOsType("RU4U"), 8},  {MakeOsType("HTLS"), 4},
      {MakeOsType("HTTP"), 13}, {MakeOsType("SQLN"), 2},  {MakeOsType("SQLL"), 10}, {MakeOsType("SQLS"), 10},
      {MakeOsType("WKPS"), 9},  {MakeOsType("WKPL"), 0},  {MakeOsType("LOGG"), 25}, {MakeOsType("SNET"), 26},
      {MakeOsType("SNSM"), 27},
  };
  // A linear search over the fixed table; several kinds share a type.
  for (const auto& entry : kTypes)
    if (entry.code == kind) return entry.type;
  return 28;
}

}  // namespace

// The store and load are atomic, so a server set on one thread is seen by values updated on
// another.
void SetQ7MonitorServer(IQ7MonitorServer* server) { sServer.store(server); }
IQ7MonitorServer* GetQ7MonitorServer() { return sServer.load(); }

// Maps a task to five monitor states: 4 for null or dead, 3 for dying, 0 while in the created
// state, 2 when its user state is non-zero and 1 otherwise. The order of the checks makes dead win
// over dying.
int32_t GetMonitorTaskState(const VTask* task) {
  if (!task || task->IsDead()) return 4;
  if (task->IsDying()) return 3;
  if (task->GetState() == kelp::eTaskStateCreated) return 0;
  return task->GetUserState() != 0 ? 2 : 1;
}

// =============================================================================================
// VValueController_ProcessProxy

VValueController_ProcessProxy::VValueController_ProcessProxy(int32_t type) : fType(type) { _Init(); }

// Retains the task for the value's lifetime. A task of the language-process kind counts as a
// language process only if the record of its number still points at this same task. The number and
// unique ID kept then let GetTaskUser find that record again.
VValueController_ProcessProxy::VValueController_ProcessProxy(const VString& name, int32_t type, VTask* task)
    : VStreamedValueController(name), fType(type), fTask(task) {
  kelp::RetainRefCountable(fTask);
  int32_t number = ProcessNumberOfTask(task);
  if (number > 0) {
    auto record = AdoptRef(GetQ7Task(number));
    if (record && record->GetTask() == task) {
      fLanguageProcess = true;
      fProcessNumber = int16_t(record->GetNumber());
      fProcessUniqueID = uint32_t(record->GetUniqueID());
      fNumber = record->GetNumber();
    }
  }
  _Init();
}

VValueController_ProcessProxy::~VValueController_ProcessProxy() { kelp::ReleaseRefCountable(fTask); }

// The name (24) and type (21) values of a language process whose live record is neither a web nor
// an idle web task are read once (-1). The session value (27) of any language process is read
// once, and everything else every 1000 ms. SetIsSpare reruns this to restore a value leaving
// spare.
void VValueController_ProcessProxy::_Init() {
  bool fixedRecord = false;
  if (fLanguageProcess) {
    auto record = AdoptRef(GetTaskUser());
    fixedRecord = record && record->GetKind() != kTaskKindIdleWeb && record->GetKind() != kTaskKindWeb;
  }
  switch (fType) {
    case 21:
    case 24: SetMinimumIntervalUpdate(fixedRecord ? -1 : 1000); break;
    case 27: SetMinimumIntervalUpdate(fLanguageProcess ? -1 : 1000); break;
    default: SetMinimumIntervalUpdate(1000); break;
  }
  // Resets the cached value of the type: the state to not read, the CPU and activity totals to
  // zero with no sample taken, and the texts to "-".
  switch (fType) {
    case 22:
      fState = kProcessStateNotRead;
      fMergedState = kProcessStateNotRead;
      break;
    case 25: fCPUTime = fMergedCPUTime = fPreviousCPUTime = 0; break;
    case 26:
      fSampled = false;
      fLastSample = 0;
      fActivity = fActivityDelta = fMergedActivity = fPreviousSeconds = 0;
      break;
    case 27: fSessionText = fSessionDisplayText = VString("-"); break;
    case 28: fClientType = VString("-"); break;
    default: break;
  }
}

// Name, session and client type are text, activity is real, and every other type is long.
int32_t VValueController_ProcessProxy::GetValueType() const {
  switch (fType) {
    case 24:
    case 27:
    case 28: return eVVT_Text;
    case 26: return eVVT_Real;
    default: return eVVT_Long;
  }
}

// The row this value belongs to, or null when its parent is not a process row.
VObjectController_Process* VValueController_ProcessProxy::_Row() const {
  return dynamic_cast<VObjectController_Process*>(GetParentObjectController());
}

// Null for a task that is not a language process; otherwise a retained live record, which the
// caller must release.
VQ7Task* VValueController_ProcessProxy::GetTaskUser() const {
  if (!fLanguageProcess) return nullptr;
  return RetainLiveRecord(fProcessNumber, fProcessUniqueID);
}

// The retained server user of the task, or null without a server or a task; the caller releases
// it.
IQ7MonitorServerUser* VValueController_ProcessProxy::RetainServerUser() const {
  IQ7MonitorServer* server = GetQ7MonitorServer();
  return server && fTask ? server->RetainServerUserByTask(fTask) : nullptr;
}

// Type 21 is both a user type and the type a client-IP record takes, and the two SQL types 2 and
// 10 are also in IsQ7ProcessType's list.
bool VValueController_ProcessProxy::IsUserProcessType(int32_t t) {
  switch (t) {
    case 6: case 7: case 8: case 21: case 22: case 23: case 24: case 29: case 32: case 33: case 39: return true;
    default: return false;
  }
}

bool VValueController_ProcessProxy::IsQ7ProcessType(int32_t t) {
  switch (t) {
    case 1: case 2: case 3: case 4: case 5: case 9: case 10: case 13: case 25: case 26: case 27: return true;
    default: return false;
  }
}

bool VValueController_ProcessProxy::IsSQLProcessType(int32_t t) { return t == 2 || t == 10; }

// A language process is gone once its live record is gone; any other task once its monitor state
// is dying (3) or dead (4).
bool VValueController_ProcessProxy::_TaskIsGone(const VRefPtr<VQ7Task>& record) const {
  if (fLanguageProcess) return !record;
  int32_t state = GetMonitorTaskState(fTask);
  return state == 3 || state == 4;
}

// Without a record, the type comes from the task's kind, or is 0 with no task. A record with a
// client IP gives 7 when the user may not kill its kind, otherwise 31 when preemptive or 21 when
// not. Without a client IP, the record's kind picks spare, web, worker or 1.
int32_t VValueController_ProcessProxy::_ComputeType(const VRefPtr<VQ7Task>& record) const {
  if (!record) return fTask ? TypeOfKind(fTask->GetKind()) : 0;
  bool preemptive = record->IsPreemptive();
  if (!record->GetClientIP().IsEmpty()) {
    if (!UserCanKillTask(record->GetKind())) return 7;
    return preemptive ? 31 : 21;
  }
  switch (record->GetKind()) {
    case kTaskKindIdleWeb: return kProcessTypeSpare;
    case kTaskKindWeb: return preemptive ? 33 : 23;
    case kTaskKindWorker: return preemptive ? 39 : 29;
    default: return 1;
  }
}

// A language process with no task reads as having no task. A sleeping client or a postponed task
// reads as a sleeping client, checked before the task's user state is converted. Other tasks map
// monitor states 0 to 3 onto 7 to 10, and dead (4) onto -1.
int32_t VValueController_ProcessProxy::_ComputeState(const VRefPtr<VQ7Task>& record) const {
  if (fLanguageProcess) {
    VTask* task = record ? record->GetTask() : nullptr;
    if (!task) return kProcessStateNoTask;
    if (IQ7MonitorServer* server = GetQ7MonitorServer()) {
      auto user = AdoptRef(server->RetainServerUserByTask(task));
      if ((user && user->IsClientSleeping()) || server->IsTaskPostponed(task->GetID())) {
        return kProcessStateSleepingClient;
      }
    }
    return TaskUserStateToQ7ProcessState(task->GetUserState());
  }
  switch (GetMonitorTaskState(fTask)) {
    case 0: return 7;
    case 1: return 8;
    case 2: return 9;
    case 3: return 10;
    case 4: return -1;
    default: return fState;
  }
}

// User plus system CPU seconds of the task, or 0 when there is no task or its times cannot be
// read.
double VValueController_ProcessProxy::_ProcessorSeconds() const {
  double user = 0, system = 0;
  if (!fTask || !fTask->GetCPUTimes(user, system)) return 0;
  return user + system;
}

// The first call of a CPU or activity value links the row to its user row, so totals can be passed
// on; later calls return at once.
void VValueController_ProcessProxy::_ResolveUserRow() {
  if (fUserRowResolved) return;
  fUserRowResolved = true;
  if (VObjectController_Process* row = _Row()) row->UpdateVOCUser(false);
}

// Returns whether the shown value changed. A gone task marks the row for deletion and reports no
// change. For every type but 21, a value just made spare (2) reports one change and moves to 1,
// and a spare value (1) is not read, so spare rows keep the placeholders SetIsSpare set.
bool VValueController_ProcessProxy::_UpdateValue(uint32_t now) {
  VObjectController_Process* row = _Row();
  auto record = AdoptRef(GetTaskUser());
  if (_TaskIsGone(record)) {
    if (row && !row->GetObjectNeedsToBeDeleted()) row->HandleTaskIsDeadOrDying();
    return false;
  }
  bool changed = false;
  bool read = true;
  if (fType != 21) {
    if (fSpareState == 2) {
      fSpareState = 1;
      changed = true;
      read = false;
    } else if (fSpareState == 1) {
      read = false;
    }
  }
  if (read) {
    switch (fType) {
      // A change of type regroups the row. Becoming spare drops its siblings and user link;
      // leaving spare rejoins a group. Either way the CPU and activity values restart and the user
      // row is looked up again.
      case 21: {
        int32_t type = _ComputeType(record);
        if (type == fProcessType) break;
        int32_t old = fProcessType;
        fProcessType = type;
        if (row) {
          if (type == kProcessTypeSpare) {
            row->HandleIsBecomingSpare();
          } else {
            if (old == kProcessTypeSpare) row->HandleSpareIsReused();
            row->UpdateSiblings();
          }
          row->ResetVVCValues();
          row->UpdateVOCUser(false);
        }
        // The type value keeps its spare state in step with the type it computed; it is still read
        // each round, since the gate above skips type 21.
        fSpareState = type == kProcessTypeSpare ? 1 : 0;
        changed = true;
        break;
      }
      // A state change is passed to the main brother as well, so the merged state follows the
      // latest change in the group.
      case 22: {
        int32_t state = _ComputeState(record);
        if (state != fState) {
          fState = state;
          _UpdateMainBrotherValues();
          changed = true;
        }
        break;
      }
      // The number is read once; after this round the value is no longer polled, and without a
      // record the old number stays.
      case 23:
        if (record) fNumber = record->GetNumber();
        SetMinimumIntervalUpdate(-1);
        break;
      case 24: {
        VString name = fTask ? fTask->GetName() : VString();
        if (name != fName) {
          fName = name;
          changed = true;
        }
        break;
      }
      // CPU seconds are rounded up, so 2.1 s shows as 3. Only the growth since the last read,
      // fCPUTimeDelta, is added to the user row and to the main brother, so their totals grow by
      // the same amounts as this value.
      case 25: {
        _ResolveUserRow();
        int32_t seconds = int32_t(std::ceil(_ProcessorSeconds()));
        if (seconds != fCPUTime) {
          fCPUTime = seconds;
          fCPUTimeDelta = seconds - fPreviousCPUTime;
          if (fHasUserRow && row) row->AddToVOCUserTotalCPUTime(fCPUTimeDelta);
          fPreviousCPUTime = seconds;
          _UpdateMainBrotherValues();
          changed = true;
        }
        break;
      }
      // Activity is CPU seconds used per elapsed second, as a percentage: 0.5 s over 1000 ms gives
      // 0.5 * 1000 / 1000 * 100 = 50. A clock that did not advance keeps the last value, negatives
      // clip to 0, and a sleeping client reads -1.
      case 26: {
        _ResolveUserRow();
        double seconds = _ProcessorSeconds();
        double activity = fActivity;
        if (!fSampled) {
          // No earlier sample to compare with: nothing was measured yet.
          activity = 0;
        } else if (now > fLastSample) {
          activity = std::max(0.0, (seconds - fPreviousSeconds) * 1000.0 / double(now - fLastSample)) * 100.0;
        }
        fSampled = true;
        fLastSample = now;
        fPreviousSeconds = seconds;
        if (IQ7MonitorServer* server = GetQ7MonitorServer(); server && record && record->GetTask()) {
          auto user = AdoptRef(server->RetainServerUserByTask(record->GetTask()));
          if (user && user->IsClientSleeping()) activity = -1.0;
        }
        if (activity != fActivity) {
          fActivityDelta = activity - fActivity;
          if (fHasUserRow && row) row->AddToVOCUserTotalCPUActivity(fActivityDelta);
          fActivity = activity;
          _UpdateMainBrotherValues();
          changed = true;
        }
        // With history on, each read adds a point even when unchanged, and counts as a change. The
        // main brother also adds the merged activity of its group, passing true as the third
        // argument.
        if (IsHistoryActive()) {
          InsertNewValueInHistoryNow(now, fActivity, false, false);
          changed = true;
          if (GetMainBrother() == this) {
            double merged = 0;
            _GetMainBrotherValue(26, merged);
            InsertNewValueInHistoryNow(now, merged, true, false);
          }
        }
        break;
      }
      // A server user shows its system login name, except in stored-procedure sessions. A web or
      // idle web record shows its web session ID or "-". In every other case nothing is read and
      // the old text stays.
      case 27: {
        VString text;
        auto user = AdoptRef(RetainServerUser());
        if (user) {
          if (user->GetSessionKind() == kServerSessionStoredProc) {
            // Named after the user of the client that launched it: not kept by this program's
            // processes, so the text stays empty.
          } else {
            text = user->GetSystemLoginUserName();
          }
        } else if (record && (record->GetKind() == kTaskKindWeb || record->GetKind() == kTaskKindIdleWeb)) {
          // A web process shows the web session it serves.
          text = VQ7WebSessionManager::Get()->GetSessionIDOfProcess(record->GetNumber());
          if (text.IsEmpty()) text = VString("-");
          // The session of a pooled process may change: keep reading it.
          SetMinimumIntervalUpdate(1000);
        } else {
          break;
        }
        if (text != fSessionText) {
          fSessionText = fSessionDisplayText = text;
          if (user && user->GetSessionKind() == kServerSessionStoredProc && !text.IsEmpty()) {
            fSessionDisplayText = MonitorLocalizedText("MONI_PROCESS_LaunchedBy", "Launched by {user}");
            FormatLocalizedParameter(fSessionDisplayText, "user", text);
          }
          changed = true;
        }
        break;
      }
      // Shows the user name of the record's login token, and ".Connecting..." while that name is
      // empty. Without a record or a token the old text stays.
      case 28: {
        if (!record) break;
        auto token = AdoptRef(record->GetLoginToken());
        if (!token) break;
        VString text;
        token->GetUserName(text);
        if (text.IsEmpty()) text = VString(".Connecting...");
        if (text != fClientType) {
          fClientType = text;
          changed = true;
        }
        break;
      }
      default: break;
    }
  }
  // A forced update counts as one change, then the force is cleared.
  if (IsForced()) {
    _ClearForced();
    changed = true;
  }
  return changed;
}

// Does nothing when the spare state already matches. Moving to spare sets state 2, which
// _UpdateValue reports once; the type value only records the flag. A spare value stops polling and
// shows placeholders. Leaving spare reruns _Init and forces a read, so the real values return.
void VValueController_ProcessProxy::SetIsSpare(bool spare) {
  if (spare == (fSpareState != 0)) return;
  fSpareState = spare ? 2 : 0;
  if (fType == 21) return;
  if (!spare) {
    _Init();
    ForceNextUpdate(false);
    return;
  }
  CancelForceNextUpdate();
  SetMinimumIntervalUpdate(-1);
  fState = kProcessStateSpare;
  fNumber = 0;
  fName = VString("Spare");
  fCPUTime = fMergedCPUTime = fPreviousCPUTime = 0;
  fActivity = fActivityDelta = fMergedActivity = fPreviousSeconds = 0;
  fSessionText = fSessionDisplayText = VString("-");
  fClientType = VString("-");
}

// Follows main-brother links from this value. A value that is its own main gives its merged total,
// a value with no main gives its own value, and any other link is followed. After 64 steps, or
// when the end is not a process value, the result stays 0.
template <class T>
void VValueController_ProcessProxy::_GetMainBrotherValue(int32_t kind, T& out) const {
  out = 0;
  const VValueController* current = this;
  for (int guard = 0; guard < 64; ++guard) {
    const auto* value = dynamic_cast<const VValueController_ProcessProxy*>(current);
    VValueController* brother = current->GetMainBrother();
    if (brother == current) {
      if (!value) return;
      if (kind == 22) out = T(value->fMergedState);
      else if (kind == 25) out = T(value->fMergedCPUTime);
      else out = T(value->fMergedActivity);
      return;
    }
    if (!brother) {
      if (!value) return;
      if (kind == 22) out = T(value->fState);
      else if (kind == 25) out = T(value->fCPUTime);
      else out = T(value->fActivity);
      return;
    }
    current = brother;
  }
}

// Instantiations for the two result types, which GetLong and GetReal use.
template void VValueController_ProcessProxy::_GetMainBrotherValue<int32_t>(int32_t, int32_t&) const;
template void VValueController_ProcessProxy::_GetMainBrotherValue<double>(int32_t, double&) const;

// Only when the main brother is its own main: a state replaces the merged state, while CPU time
// and activity add their deltas. The main then marks a pending change, so its update reports it.
void VValueController_ProcessProxy::_UpdateMainBrotherValues() {
  auto* main = dynamic_cast<VValueController_ProcessProxy*>(GetMainBrother());
  if (!main || main->GetMainBrother() != main) return;
  switch (fType) {
    case 22:
      if (fState == main->fMergedState) return;
      main->fMergedState = fState;
      break;
    case 25: main->fMergedCPUTime += fCPUTimeDelta; break;
    case 26: main->fMergedActivity += fActivityDelta; break;
    default: return;
  }
  main->_SetPendingChange();
}

// Text types give their kept strings. While the list merges siblings, the name of the main SQL row
// shows the localized merged SQL name instead. Other types give an empty string.
void VValueController_ProcessProxy::GetFormattedString(VString& out) const {
  out = VString();
  switch (fType) {
    case 28: out = fClientType; break;
    case 27: out = fSessionDisplayText; break;
    case 24: {
      VObjectController_Process* row = _Row();
      auto* array = row ? dynamic_cast<VObjectsArrayController_Processes*>(row->GetParentArrayController()) : nullptr;
      if (array && array->GetMergeSiblings() && array->GetMainSQLVOC() == row && row->IsSQLProcess()) {
        out = MonitorLocalizedText("MONI_PROCESS_MergedSQLName", "SQL Server");
      } else {
        out = fName;
      }
      break;
    }
    default: break;
  }
}

// State and CPU time give the main brother's merged value when merged values are asked for; type
// and number always give their own.
int32_t VValueController_ProcessProxy::GetLong() const {
  switch (fType) {
    case 21: return fProcessType;
    case 22:
    case 25: {
      if (!MustReturnMergedValues()) return fType == 22 ? fState : fCPUTime;
      int32_t merged = 0;
      _GetMainBrotherValue(fType, merged);
      return merged;
    }
    case 23: return fNumber;
    default: return 0;
  }
}

// Merged activity below 0.01, including a negative total, reads as 0.
double VValueController_ProcessProxy::GetReal() const {
  if (fType != 26) return 0.0;
  if (!MustReturnMergedValues()) return fActivity;
  double merged = 0;
  _GetMainBrotherValue(26, merged);
  return merged < 0.01 ? 0.0 : merged;
}

void VValueController_ProcessProxy::GetHistoryUnity(VString& out) const {
  if (fType == 26) out = VString("%");
}

// Each type writes its own fields. CPU time also carries the merged CPU time, activity and state,
// so the value that holds a group's totals sends them all. Returns the stream's last error.
VError VValueController_ProcessProxy::WriteValueToStream(VStream* stream) const {
  if (!stream) return kVE_MonitorNullStreamWrite;
  switch (fType) {
    case 21: stream->PutLong(fProcessType); break;
    case 22: stream->PutLong(fState); break;
    case 23: stream->PutLong(fNumber); break;
    case 24: stream->PutString(fName); break;
    case 25:
      stream->PutLong(fCPUTime);
      stream->PutLong(fMergedCPUTime);
      stream->PutReal(fMergedActivity);
      stream->PutLong(fMergedState);
      break;
    case 26: stream->PutReal(fActivity); break;
    case 27:
      stream->PutString(fSessionText);
      stream->PutString(fSessionDisplayText);
      break;
    case 28: stream->PutString(fClientType); break;
    default: break;
  }
  return stream->GetLastError();
}

// Must read the same fields in the same order as WriteValueToStream; the stream's last error is
// returned.
VError VValueController_ProcessProxy::ReadValueFromStream(VStream* stream) {
  if (!stream) return kVE_MonitorNullStreamRead;
  switch (fType) {
    case 21: fProcessType = stream->GetLong(); break;
    case 22: fState = stream->GetLong(); break;
    case 23: fNumber = stream->GetLong(); break;
    case 24: stream->GetString(fName); break;
    case 25:
      fCPUTime = stream->GetLong();
      fMergedCPUTime = stream->GetLong();
      fMergedActivity = stream->GetReal();
      fMergedState = stream->GetLong();
      break;
    case 26: fActivity = stream->GetReal(); break;
    case 27:
      stream->GetString(fSessionText);
      stream->GetString(fSessionDisplayText);
      break;
    case 28: stream->GetString(fClientType); break;
    default: break;
  }
  return stream->GetLastError();
}

// =============================================================================================
// VValueController_UserProxy

VValueController_UserProxy::VValueController_UserProxy(int32_t type) : fType(type) { _Init(); }

VValueController_UserProxy::VValueController_UserProxy(const VString& name, int32_t type, IQ7MonitorServerUser* user)
    : VStreamedValueController(name), fType(type), fUser(user) {
  kelp::RetainRefCountable(fUser);
  _Init();
}

VValueController_UserProxy::~VValueController_UserProxy() { kelp::ReleaseRefCountable(fUser); }

// Name (29) is polled every 2000 ms, and machine type (32) and connection type (37) are read once.
// Types 35 and 36 keep the base interval, and the rest are read every 1000 ms.
void VValueController_UserProxy::_Init() {
  switch (fType) {
    case 29: SetMinimumIntervalUpdate(2000); break;
    case 32:
    case 37: SetMinimumIntervalUpdate(-1); break;
    case 35:
    case 36: break;
    default: SetMinimumIntervalUpdate(1000); break;
  }
  switch (fType) {
    case 34: fLoginTimeKnown = false; break;
    case 38: fCPUTime = fLastCPUTime = 0; break;
    case 39: fActivity = 0; break;
    default: break;
  }
}

int32_t VValueController_UserProxy::GetValueType() const {
  switch (fType) {
    case 32:
    case 38: return eVVT_Long;
    case 34: return eVVT_DateAndTime;
    case 35:
    case 36: return -1;
    case 39: return eVVT_Real;
    default: return eVVT_Text;
  }
}

// A detached user marks its row for deletion and reports no change. For REST sessions, the
// server's session info is fetched once per call; the machine name and address cases use it.
bool VValueController_UserProxy::_UpdateValue(uint32_t /*now*/) {
  auto* row = dynamic_cast<VObjectController_User*>(GetParentObjectController());
  if (fUser && !fUser->IsAttached() && row && !row->GetObjectNeedsToBeDeleted()) {
    row->SetObjectNeedsToBeDeleted(true);
    return false;
  }
  IQ7MonitorServer* server = GetQ7MonitorServer();
  bool rest = fUser && fUser->GetSessionKind() == kServerSessionREST;
  std::map<VString, VString> info;
  bool hasInfo = rest && server && server->GetUserSessionInfo(fUser->GetUUID(), info);
  switch (fType) {
    // For REST, an address starting "::ffff:" that contains a dot loses those 7 characters. A
    // non-empty address that is neither one of this host's nor loopback is added as " from " plus
    // the address. An empty name never replaces the kept one.
    case 29: {
      if (!fUser) return false;
      VString name = fUser->GetQ7LoginUserName();
      if (rest) {
        VString address = fUser->GetHostIP();
        if (address.BeginsWith(VString("::ffff:")) && address.Find(VString(".")) > 0) {
          address = address.SubString(7, address.GetLength() - 7);
        }
        std::vector<VString> own = kelp::NuvoTools::GetHostIPs();
        bool local = std::find(own.begin(), own.end(), address) != own.end() || kelp::NuvoTools::IsLoopBack(address);
        if (!address.IsEmpty() && !local) name += VString(" from ") + address;
      }
      if (name.IsEmpty() || name == fName) return false;
      fName = name;
      return true;
    }
    // REST sessions with info show a fixed studio text, the user agent or "Unknown", then stop
    // polling. Without info they show "REST Direct Access" and keep polling. Other sessions show
    // the host name and stop polling once it is known.
    case 30: {
      if (!fUser) return false;
      VString text;
      if (rest) {
        if (hasInfo) {
          if (info.contains(VString("Studio"))) text = VString("Halvane Studio");
          else if (info.contains(VString("User-Agent"))) text = info[VString("User-Agent")];
          else text = VString("Unknown");
          SetMinimumIntervalUpdate(-1);
        } else {
          text = VString("REST Direct Access");
        }
      } else {
        text = fUser->GetHostName();
        if (!text.IsEmpty()) SetMinimumIntervalUpdate(-1);
      }
      if (text == fMachineName) return false;
      fMachineName = text;
      return true;
    }
    // An empty or unchanged login name keeps polling; the first new name stops it.
    case 31: {
      if (!fUser) return false;
      VString text = fUser->GetSystemLoginUserName();
      if (text.IsEmpty() || text == fSessionName) return false;
      fSessionName = text;
      SetMinimumIntervalUpdate(-1);
      return true;
    }
    // The machine type is refreshed without ever being reported as a change.
    case 32:
      if (fUser) fMachineType = fUser->GetHostType();
      return false;
    // A REST address comes from the Peer-IP info when present, which stops polling, and otherwise
    // from the host IP. Other sessions stop polling once the host IP is known, or at once for
    // stored-procedure sessions. The result compares with the address held before this read.
    case 33: {
      VString before = fAddress;
      if (!fUser) return false;
      VString address;
      if (rest) {
        if (hasInfo && info.contains(VString("Peer-IP"))) address = info[VString("Peer-IP")];
        if (!address.IsEmpty()) SetMinimumIntervalUpdate(-1);
        else address = fUser->GetHostIP();
      } else {
        address = fUser->GetHostIP();
        if (!address.IsEmpty() || fUser->GetSessionKind() == kServerSessionStoredProc) SetMinimumIntervalUpdate(-1);
      }
      fAddress = address;
      return fAddress != before;
    }
    // The login time is read once and reported as changed on that read.
    case 34:
      if (!fUser) return false;
      fLoginTime = fUser->GetLoginTime();
      fLoginTimeKnown = true;
      SetMinimumIntervalUpdate(-1);
      return true;
    // Process rows add into fCPUTime through AddToLong; this only reports whether the total moved
    // since the last report.
    case 38:
      if (fCPUTime == fLastCPUTime) return false;
      fLastCPUTime = fCPUTime;
      return true;
    // A sleeping client shows -1 when its total is 0 or already -1, and a waking client's -1
    // returns to 0. Only a change from the last reported activity counts.
    case 39:
      if (fUser && fUser->IsClientSleeping() && (fActivity == 0 || fActivity == -1)) fActivity = -1;
      else if (fActivity == -1) fActivity = 0;
      if (fActivity == fLastActivity) return false;
      fLastActivity = fActivity;
      return true;
    default: return false;
  }
}

void VValueController_UserProxy::GetFormattedString(VString& out) const {
  out = VString();
  switch (fType) {
    case 29: out = fName; break;
    case 30: out = fMachineName; break;
    case 31: out = fSessionName; break;
    case 33: out = fAddress; break;
    case 37: out = VString("-"); break;
    default: break;
  }
}

int32_t VValueController_UserProxy::GetLong() const {
  if (fType == 32) return fMachineType;
  if (fType == 38) return fCPUTime;
  return 0;
}

double VValueController_UserProxy::GetReal() const { return fType == 39 ? fActivity : 0.0; }

// Other types leave out untouched.
void VValueController_UserProxy::GetTime(kelp::VTime& out) const {
  if (fType == 34) out = fLoginTime;
}

// Process rows add their CPU-time deltas here; other types ignore them.
void VValueController_UserProxy::AddToLong(int32_t delta) {
  if (fType == 38) fCPUTime += delta;
}

void VValueController_UserProxy::AddToReal(double delta) {
  if (fType == 39) fActivity += delta;
}

// The login time is followed by a byte telling whether it was read, which ReadValueFromStream
// takes back as a flag. Returns the stream's last error.
VError VValueController_UserProxy::WriteValueToStream(VStream* stream) const {
  if (!stream) return kVE_MonitorNullStreamWrite;
  switch (fType) {
    case 29: stream->PutString(fName); break;
    case 30: stream->PutString(fMachineName); break;
    case 31: stream->PutString(fSessionName); break;
    case 32: stream->PutLong(fMachineType); break;
    case 33: stream->PutString(fAddress); break;
    case 34:
      PutMonitorTime(stream, fLoginTime);
      stream->PutByte(fLoginTimeKnown ? 1 : 0);
      break;
    case 38: stream->PutLong(fCPUTime); break;
    case 39: stream->PutReal(fActivity); break;
    default: break;
  }
  return stream->GetLastError();
}

VError VValueController_UserProxy::ReadValueFromStream(VStream* stream) {
  if (!stream) return kVE_MonitorNullStreamRead;
  switch (fType) {
    case 29: stream->GetString(fName); break;
    case 30: stream->GetString(fMachineName); break;
    case 31: stream->GetString(fSessionName); break;
    case 32: fMachineType = stream->GetLong(); break;
    case 33: stream->GetString(fAddress); break;
    case 34:
      GetMonitorTime(stream, fLoginTime);
      fLoginTimeKnown = GetMonitorFlag(stream);
      break;
    case 38: fCPUTime = stream->GetLong(); break;
    case 39: fActivity = stream->GetReal(); break;
    default: break;
  }
  return stream->GetLastError();
}

// =============================================================================================
// VObjectController_User

VObjectController_User::VObjectController_User() : VObjectController(VString("User")) {}

// Makes the nine values of a user row, each retaining the user. The row keeps its references to
// the CPU time and activity values, so process rows can add to them through AddToCPUTime and
// AddToCPUActivity. It releases its own reference to each other value after _AddValue.
VObjectController_User::VObjectController_User(IQ7MonitorServerUser* user)
    : VObjectController(VString("User")), fUser(user) {
  kelp::RetainRefCountable(fUser);
  static constexpr struct {
    const char* name;
    int32_t type;
  } kValues[] = {{"Name", 29},      {"MachineName", 30},    {"SessionName", 31},
                 {"MachineType_L", 32}, {"IPAdress", 33},   {"LoginDate", 34},
                 {"ConnectionType", 37}, {"ProcessorTime_L", 38}, {"RTActivity", 39}};
  for (const auto& entry : kValues) {
    auto* value = new VValueController_UserProxy(VString(entry.name), entry.type, user);
    value->SetParentObjectController(this);
    _AddValue(value);
    if (entry.type == 38) fCPUTime = value;
    else if (entry.type == 39) fActivity = value;
    else value->Release();
  }
}

// Releases the two kept values and the user the constructor retained.
VObjectController_User::~VObjectController_User() {
  kelp::ReleaseRefCountable(fCPUTime);
  kelp::ReleaseRefCountable(fActivity);
  kelp::ReleaseRefCountable(fUser);
}

// The caller releases the returned user.
IQ7MonitorServerUser* VObjectController_User::RetainServerUser() const {
  kelp::RetainRefCountable(fUser);
  return fUser;
}

void VObjectController_User::AddToCPUTime(int32_t seconds) {
  if (fCPUTime) fCPUTime->AddToLong(seconds);
}

void VObjectController_User::AddToCPUActivity(double percent) {
  if (fActivity) fActivity->AddToReal(percent);
}

// The row is skipped when the data controller says users are not read, or when it is marked for
// deletion.
bool VObjectController_User::UpdateIfNeeded(uint32_t now, VVCList& updated, int64_t version) {
  auto* array = dynamic_cast<VObjectsArrayController_Users*>(GetParentArrayController());
  if (!DoUpdateUsers(array ? array->GetDataController() : nullptr) || GetObjectNeedsToBeDeleted()) return false;
  return VObjectController::UpdateIfNeeded(now, updated, version);
}

// Marks the row for deletion once its user is detached; the users list calls this when the server
// reports removed users.
void VObjectController_User::AutoCheckNeedsTobeDeleted() {
  if (fUser && !GetObjectNeedsToBeDeleted() && !fUser->IsAttached()) SetObjectNeedsToBeDeleted(true);
}

// =============================================================================================
// VObjectController_Process

VObjectController_Process::VObjectController_Process() : VObjectController(VString("Process")) {}

// Creates the eight values of a process row on the task and keeps each in its field, which holds
// the creation reference until the destructor. Only the activity value gets a history. A language
// process needs a positive process number that IsValidTaskID accepts.
VObjectController_Process::VObjectController_Process(VTask* task)
    : VObjectController(VString("Process")), fTask(task) {
  static constexpr struct {
    const char* name;
    int32_t type;
  } kValues[] = {{"Type_L", 21},    {"State_L", 22},    {"Num", 23},         {"Name", 24},
                 {"CPUTime_L", 25}, {"RTActivity", 26}, {"SessionName", 27}, {"ClientType", 28}};
  VValueController_ProcessProxy** fields[] = {&fTypeValue,    &fStateValue,    &fNumberValue,   &fNameValue,
                                              &fCPUTimeValue, &fActivityValue, &fSessionValue, &fClientValue};
  for (size_t i = 0; i < std::size(kValues); ++i) {
    auto* value = new VValueController_ProcessProxy(VString(kValues[i].name), kValues[i].type, task);
    *fields[i] = value;
    if (kValues[i].type == 26) value->ActivateValuesHistory(60000);
    _AddValue(value);
  }
  kelp::RetainRefCountable(fTask);
  int32_t number = ProcessNumberOfTask(task);
  fLanguageProcess = number > 0 && IsValidTaskID(number);
}

// Leaves the sibling group and takes this row's CPU time and activity out of the user row's totals
// while the values still exist; only then are the values, task and user row released.
VObjectController_Process::~VObjectController_Process() {
  RemoveProxySiblings();
  CleanupVOCUserStats();
  for (VValueController_ProcessProxy** field : {&fTypeValue, &fStateValue, &fNumberValue, &fNameValue, &fCPUTimeValue,
                                                &fActivityValue, &fSessionValue, &fClientValue}) {
    kelp::ReleaseRefCountable(*field);
  }
  kelp::ReleaseRefCountable(fTask);
  kelp::ReleaseRefCountable(fUserRow);
}

VObjectsArrayController_Processes* VObjectController_Process::_Array() const {
  return dynamic_cast<VObjectsArrayController_Processes*>(GetParentArrayController());
}

VTask* VObjectController_Process::RetainTask() const {
  kelp::RetainRefCountable(fTask);
  return fTask;
}

// Each row-kind test reads the type value; without one it gives false.
bool VObjectController_Process::IsSpareProcess() const { return fTypeValue && fTypeValue->GetLong() == kProcessTypeSpare; }
bool VObjectController_Process::IsUserProcess() const {
  return fTypeValue && VValueController_ProcessProxy::IsUserProcessType(fTypeValue->GetLong());
}
bool VObjectController_Process::IsQ7Process() const {
  return fTypeValue && VValueController_ProcessProxy::IsQ7ProcessType(fTypeValue->GetLong());
}
bool VObjectController_Process::IsSQLProcess() const {
  return fTypeValue && VValueController_ProcessProxy::IsSQLProcessType(fTypeValue->GetLong());
}

// Each of these returns a retained value, or null when none was made; the caller releases it.
VValueController_ProcessProxy* VObjectController_Process::RetainProcessTypeController() const {
  kelp::RetainRefCountable(fTypeValue);
  return fTypeValue;
}
VValueController_ProcessProxy* VObjectController_Process::RetainProcessNameController() const {
  kelp::RetainRefCountable(fNameValue);
  return fNameValue;
}
VValueController_ProcessProxy* VObjectController_Process::RetainProcessSessionNameController() const {
  kelp::RetainRefCountable(fSessionValue);
  return fSessionValue;
}

VObjectController* VObjectController_Process::GetMainSQLVOC() const {
  VObjectsArrayController_Processes* array = _Array();
  return array ? array->GetMainSQLVOC() : nullptr;
}

bool VObjectController_Process::UpdateIfNeeded(uint32_t now, VVCList& updated, int64_t version) {
  VObjectsArrayController_Processes* array = _Array();
  if (!DoUpdateProcesses(array ? array->GetDataController() : nullptr) || GetObjectNeedsToBeDeleted()) return false;
  // Tasks of three kinds carry a session stamp in their kind data; other rows keep their stored
  // stamp and never change here. The first update only records the stamp.
  int32_t stamp = fSessionStamp;
  if (fTask) {
    kelp::OsType kind = fTask->GetKind();
    if (kind == kelp::MakeOsType("RU4U") || kind == kelp::MakeOsType("HTTP") || kind == kelp::MakeOsType("SQLS")) {
      stamp = int32_t(fTask->GetKindData());
    }
  }
  if (!GetUpdatedOnce()) {
    fSessionStamp = stamp;
  } else if (stamp != fSessionStamp) {
    // The task serves another session now: a fresh row will show it.
    ReleaseRefToMainBrother(true);
    SetObjectNeedsToBeDeleted(true);
    // The list forgets this task's ID and resets its task-manager stamp, so a later scan can add a
    // row for the task again.
    if (array) {
      array->WillReleaseObjectController(this);
      array->ResetServerLastVTaskManagerStamp();
    }
  }
  if (!GetObjectNeedsToBeDeleted()) return VObjectController::UpdateIfNeeded(now, updated, version);
  return false;
}

// A language process is dead when the record of its number is gone, points at another task, or is
// no longer starting or running; any other task when it is dying or dead.
bool VObjectController_Process::_TaskIsDead() const {
  if (fLanguageProcess) {
    int32_t number = ProcessNumberOfTask(fTask);
    auto record = AdoptRef(GetQ7Task(number));
    if (!record || record->GetTask() != fTask) return true;
    int32_t start = record->GetStartState();
    return start != VQ7Task::kStarting && start != VQ7Task::kRunning;
  }
  int32_t state = GetMonitorTaskState(fTask);
  return state == 3 || state == 4;
}

void VObjectController_Process::AutoCheckNeedsTobeDeleted() {
  if (GetObjectNeedsToBeDeleted() || !fTask) return;
  if (_TaskIsDead()) HandleTaskIsDeadOrDying();
}

// Runs once: the row leaves its group and is marked for deletion.
void VObjectController_Process::HandleTaskIsDeadOrDying() {
  if (GetObjectNeedsToBeDeleted()) return;
  ReleaseRefToMainBrother(true);
  SetObjectNeedsToBeDeleted(true);
}

// A main row removes its whole group from the list; a brother removes only itself. Its values drop
// their main brother too. When deleting they stop being polled; otherwise they are forced to read
// again on their own.
void VObjectController_Process::ReleaseRefToMainBrother(bool deleting) {
  VObjectController* main = GetMainBrother();
  VObjectsArrayController* array = GetParentArrayController();
  if (main) {
    SetMainBrotherChanged(true);
    if (array) {
      if (main == this) array->RemoveSibling(this);
      else array->RemoveFromSibling(main, this);
    }
  } else if (GetMainBrotherID() != 0) {
    SetMainBrotherChanged(true);
  }
  VVCList values;
  GetAllValueControllers(values, false);
  for (VValueController* value : values) {
    value->ReleaseRefToMainBrother();
    if (deleting) {
      value->CancelForceNextUpdate();
      value->SetMinimumIntervalUpdate(-1);
    } else {
      value->ForceNextUpdate(false);
    }
  }
  // The base drops the link without touching the sibling lists again.
  VObjectController::SetMainBrother(nullptr, true);
}

// Like ReleaseRefToMainBrother, but leaves the list's sibling records alone. It also clears the
// grouped flag and stops reading through a main, so the row can be grouped again.
void VObjectController_Process::CleanupSiblingWithoutUpdatingParentArray() {
  if (GetMainBrother() || GetMainBrotherID() != 0) SetMainBrotherChanged(true);
  fAlreadyGrouped = false;
  SetReadValuesInMainBrother(false);
  VVCList values;
  GetAllValueControllers(values, false);
  for (VValueController* value : values) value->ReleaseRefToMainBrother();
  VObjectController::SetMainBrother(nullptr, true);
  RemoveProxySiblings();
}

// Drops the old user row, then, unless clearing or spare, finds the user row of the task's server
// user. The CPU and activity values learn whether one was found, which decides whether their
// deltas are passed on.
void VObjectController_Process::UpdateVOCUser(bool clear) {
  kelp::ReleaseRefCountable(fUserRow);
  if (!clear && !IsSpareProcess() && fStateValue) {
    VObjectsArrayController_Processes* array = _Array();
    VQ7ServerDataController* owner = array ? array->GetDataController() : nullptr;
    VObjectsArrayController_Users* users = owner ? owner->GetUsersArray() : nullptr;
    auto user = AdoptRef(fStateValue->RetainServerUser());
    if (users && user) fUserRow = users->RetainVOCUserForVQ7ServerUser(user.Get());
  }
  if (fCPUTimeValue) fCPUTimeValue->SetHasUserRow(fUserRow != nullptr);
  if (fActivityValue) fActivityValue->SetHasUserRow(fUserRow != nullptr);
}

void VObjectController_Process::AddToVOCUserTotalCPUTime(int32_t delta) {
  if (fUserRow) fUserRow->AddToCPUTime(delta);
}

void VObjectController_Process::AddToVOCUserTotalCPUActivity(double delta) {
  if (fUserRow) fUserRow->AddToCPUActivity(delta);
}

// Subtracts the row's current CPU time and activity from its user row's totals.
void VObjectController_Process::CleanupVOCUserStats() {
  if (!fUserRow) return;
  if (fCPUTimeValue) fUserRow->AddToCPUTime(-fCPUTimeValue->VValueController_ProcessProxy::GetLong());
  if (fActivityValue) fUserRow->AddToCPUActivity(-fActivityValue->VValueController_ProcessProxy::GetReal());
}

// Restarts the counts of CPU time and activity after a change of type.
void VObjectController_Process::ResetVVCValues() {
  if (fCPUTimeValue) fCPUTimeValue->Reinit();
  if (fActivityValue) fActivityValue->Reinit();
}

// The row leaves its group with its values forced to reread, and stops reading through a main. It
// is marked grouped so UpdateSiblings skips it. Its totals are taken out of the user row before
// SetIsSpare zeroes them. Every value but the type then goes spare.
void VObjectController_Process::HandleIsBecomingSpare() {
  ReleaseRefToMainBrother(false);
  SetReadValuesInMainBrother(false);
  fAlreadyGrouped = true;
  RemoveProxySiblings();
  CleanupVOCUserStats();
  kelp::ReleaseRefCountable(fUserRow);
  if (fCPUTimeValue) fCPUTimeValue->SetHasUserRow(false);
  if (fActivityValue) fActivityValue->SetHasUserRow(false);
  for (VValueController_ProcessProxy* value : {fStateValue, fNumberValue, fNameValue, fCPUTimeValue, fActivityValue,
                                               fSessionValue, fClientValue}) {
    if (value) value->SetIsSpare(true);
  }
}

// Every value but the type reads again, and clearing the grouped flag lets UpdateSiblings group
// the row.
void VObjectController_Process::HandleSpareIsReused() {
  for (VValueController_ProcessProxy* value : {fStateValue, fNumberValue, fNameValue, fCPUTimeValue, fActivityValue,
                                               fSessionValue, fClientValue}) {
    if (value) value->SetIsSpare(false);
  }
  fAlreadyGrouped = false;
}

// Groups a row not yet grouped. A language-process row becomes the main of its group and takes the
// row of the server's sibling task if that row is free. A type 8 row becomes the brother of its
// sibling's row. SQL rows join the list's main SQL row, this row becoming it if there is none.
// Each path reaching the end forces the next update.
void VObjectController_Process::UpdateSiblings() {
  VObjectsArrayController_Processes* array = _Array();
  IQ7MonitorServer* server = GetQ7MonitorServer();
  if (!array || !fTypeValue || GetMainBrother() || fAlreadyGrouped || !server) return;
  int32_t type = fTypeValue->GetLong();
  if (type == 0) return;
  auto record = AdoptRef(fTypeValue->GetTaskUser());
  if (record) {
    SetMainBrother(this, false);
    auto sibling = AdoptRef(server->RetainTaskSibling(fTask));
    VObjectController_Process* other = sibling ? array->GetVOCForVTask(sibling.Get()) : nullptr;
    if (other && !other->IsAlreadyGrouped()) {
      other->SetMainBrother(this, false);
      other->SetAlreadyGrouped(true);
    }
    fAlreadyGrouped = true;
  } else if (type == 8) {
    auto sibling = AdoptRef(server->RetainTaskSibling(fTask));
    VObjectController_Process* other = sibling ? array->GetVOCForVTask(sibling.Get()) : nullptr;
    if (!other) return;  // tried again on a later change of type
    other->SetMainBrother(other, false);
    other->SetAlreadyGrouped(true);
    SetMainBrother(other, false);
    UpdateProxySiblings(other, this);
    fAlreadyGrouped = true;
  } else if (VValueController_ProcessProxy::IsSQLProcessType(type)) {
    if (!array->GetMainSQLVOC()) array->SetMainSQLVOC(this, false);
    VObjectController* main = array->GetMainSQLVOC();
    main->SetMainBrother(main, false);
    SetMainBrother(main, false);
    UpdateProxySiblings(main, this);
    fAlreadyGrouped = true;
  }
  ForceNextUpdate(true);
}

// Links the CPU time, activity and state values of both rows to the main row's CPU time value,
// which becomes its own main, so the merged totals of the group are kept in that one value.
void VObjectController_Process::UpdateProxySiblings(VObjectController* mainObject, VObjectController* brotherObject) {
  auto* main = dynamic_cast<VObjectController_Process*>(mainObject);
  auto* brother = dynamic_cast<VObjectController_Process*>(brotherObject);
  if (!main || !brother || !main->fCPUTimeValue) return;
  VValueController_ProcessProxy* m = main->fCPUTimeValue;
  m->SetMainBrother(m);
  for (VValueController_ProcessProxy* value : {main->fActivityValue, main->fStateValue, brother->fCPUTimeValue,
                                               brother->fActivityValue, brother->fStateValue}) {
    if (value && value != m) value->SetMainBrother(m);
  }
}

// Only the three values that merge take part in sibling links.
void VObjectController_Process::RemoveProxySiblings() {
  for (VValueController_ProcessProxy* value : {fCPUTimeValue, fActivityValue, fStateValue}) {
    if (value) value->ReleaseRefToMainBrother();
  }
}

// Ignores a repeated main. Otherwise the value links follow the row's new main, or are dropped
// when it has none.
void VObjectController_Process::SetMainBrother(VObjectController* brother, bool keep) {
  if (brother == GetMainBrother()) return;
  VObjectController::SetMainBrother(brother, keep);
  if (GetMainBrother()) UpdateProxySiblings(GetMainBrother(), this);
  else RemoveProxySiblings();
}

// After the base restores the main brother from its ID, the value links follow; a row that is its
// own main is left as it is.
void VObjectController_Process::CheckAndUpdateMainBrotherWithID() {
  VObjectController::CheckAndUpdateMainBrotherWithID();
  if (!GetMainBrother()) RemoveProxySiblings();
  else if (GetMainBrother() != this) UpdateProxySiblings(GetMainBrother(), this);
}

// Fills the empty field for the value's type, 21 to 28 in constructor order, and retains the
// value. A field already set, or a type out of that range, is left alone.
void VObjectController_Process::UpdateAddedValueController(VValueController* value) {
  auto* proxy = dynamic_cast<VValueController_ProcessProxy*>(value);
  if (!proxy) return;
  VValueController_ProcessProxy** fields[] = {&fTypeValue,    &fStateValue,    &fNumberValue,   &fNameValue,
                                              &fCPUTimeValue, &fActivityValue, &fSessionValue, &fClientValue};
  int32_t type = proxy->GetControllerType();
  if (type < 21 || type > 28) return;
  VValueController_ProcessProxy*& field = *fields[type - 21];
  if (field) return;
  proxy->Retain();
  field = proxy;
}

// =============================================================================================
// The lists

bool VObjectsArrayController_Users::UpdateIfNeeded(uint32_t now, VVCList& updated, int64_t version) {
  // Rows are added only when the server's new-users version moves. The UIDs since the last seen
  // version each get a row, except SQL, stored-procedure and kind 0 sessions. A moved
  // removed-users version makes every row check its user.
  bool added = false;
  if (IQ7MonitorServer* server = GetQ7MonitorServer()) {
    uint32_t newVersion = server->GetNewUsersVersion();
    if (newVersion != fNewUsersVersion) {
      std::vector<kelp::VUUID> ids;
      server->GetServerUsersUIDs(ids, fNewUsersVersion);
      fNewUsersVersion = newVersion;
      for (const kelp::VUUID& id : ids) {
        auto user = AdoptRef(server->RetainServerUserByUID(id));
        if (!user) continue;
        int32_t kind = user->GetSessionKind();
        if (kind == kServerSessionSQL || kind == kServerSessionStoredProc || kind == 0) continue;
        auto row = AdoptRef(new VObjectController_User(user.Get()));
        AddObject(row.Get(), version);
        added = true;
      }
    }
    uint32_t removedVersion = server->GetRemovedUsersVersion();
    if (removedVersion != fRemovedUsersVersion) {
      for (int32_t i = 0; i < GetCount(); ++i)
        if (VObjectController* row = GetObjectAt(i)) row->AutoCheckNeedsTobeDeleted();
      fRemovedUsersVersion = removedVersion;
    }
  }
  return VObjectsArrayController::UpdateIfNeeded(now, updated, version) || added;
}

// Scans under the lock. The found row is retained for the caller; the result is null when the user
// has no row.
VObjectController_User* VObjectsArrayController_Users::RetainVOCUserForVQ7ServerUser(IQ7MonitorServerUser* user) const {
  if (!user) return nullptr;
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  for (int32_t i = 0; i < GetCount(); ++i) {
    auto* row = dynamic_cast<VObjectController_User*>(GetObjectAt(i));
    if (!row) continue;
    auto rowUser = AdoptRef(row->RetainServerUser());
    if (rowUser.Get() == user) {
      row->Retain();
      return row;
    }
  }
  return nullptr;
}

bool VObjectsArrayController_Processes::UpdateIfNeeded(uint32_t now, VVCList& updated, int64_t version) {
  kelp::VTaskMgr* manager = kelp::VTaskMgr::Get();
  // The task count is taken even when processes are not read, as one less than the manager's
  // count.
  fTaskCount = manager->GetTaskCount(true) - 1;
  if (!DoUpdateProcesses(fOwner)) return false;
  bool added = false;
  int32_t stamp = manager->GetStamp();
  if (stamp != fStamp) {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    std::vector<kelp::VRefPtr<VTask>> tasks;
    manager->GetTasks(tasks);
    // binary_search below needs the IDs sorted. The vector is then replaced by the IDs of this
    // scan, in task-manager order, so IDs of vanished tasks drop out. The main task and tasks past
    // state 2 get no row.
    std::sort(fKnownTaskIDs.begin(), fKnownTaskIDs.end());
    std::vector<int32_t> seen;
    seen.reserve(tasks.size());
    for (const auto& task : tasks) {
      if (task->IsMain() || GetMonitorTaskState(task.Get()) > 2) continue;
      int32_t id = task->GetID();
      if (!std::binary_search(fKnownTaskIDs.begin(), fKnownTaskIDs.end(), id)) {
        auto row = AdoptRef(new VObjectController_Process(task.Get()));
        AddObject(row.Get(), version);
        added = true;
      }
      seen.push_back(id);
    }
    fKnownTaskIDs.swap(seen);
    fStamp = stamp;
    if (!DoUpdateProcesses(fOwner)) {
      for (int32_t i = 0; i < GetCount(); ++i)
        if (VObjectController* row = GetObjectAt(i)) row->AutoCheckNeedsTobeDeleted();
    }
  }
  return VObjectsArrayController::UpdateIfNeeded(now, updated, version) || added;
}

// Called before a row is let go. It clears the main SQL row if it is this row and, unless the host
// database is remote, forgets the row's task ID so a later scan can add a row for that task again.
void VObjectsArrayController_Processes::WillReleaseObjectController(VObjectController* object) {
  auto* row = dynamic_cast<VObjectController_Process*>(object);
  if (!row) return;
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  if (fMainSQL == object) fMainSQL = nullptr;
  VQ7Database* application = VQ7Database::GetApplicationDatabase();
  if (application && application->IsHostDatabaseRemote()) return;
  if (!row->GetTask()) return;
  auto at = std::find(fKnownTaskIDs.begin(), fKnownTaskIDs.end(), int32_t(row->GetTask()->GetID()));
  if (at != fKnownTaskIDs.end()) fKnownTaskIDs.erase(at);
}

// The search stops at the first row of the task; a row marked for deletion gives null.
VObjectController_Process* VObjectsArrayController_Processes::GetVOCForVTask(VTask* task) const {
  if (!task) return nullptr;
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  for (int32_t i = 0; i < GetCount(); ++i) {
    auto* row = dynamic_cast<VObjectController_Process*>(GetObjectAt(i));
    if (row && row->GetTask() == task) return row->GetObjectNeedsToBeDeleted() ? nullptr : row;
  }
  return nullptr;
}

// With regroup, the old main SQL row's siblings are unlinked and its group removed, then every SQL
// row, the new main included, gets the new main. Without regroup only the pointer changes.
void VObjectsArrayController_Processes::SetMainSQLVOC(VObjectController* object, bool regroup) {
  if (object == fMainSQL) return;
  if (regroup) {
    kelp::StLocker<kelp::VCriticalSection> lock(fLock);
    if (fMainSQL) {
      for (VObjectController* sibling : GetSiblings(fMainSQL)) {
        if (!sibling) continue;
        sibling->SetMainBrother(nullptr, false);
        if (auto* row = dynamic_cast<VObjectController_Process*>(sibling)) row->RemoveProxySiblings();
      }
      RemoveSibling(fMainSQL);
    }
    auto* main = dynamic_cast<VObjectController_Process*>(object);
    for (int32_t i = 0; i < GetCount() && main; ++i) {
      auto* row = dynamic_cast<VObjectController_Process*>(GetObjectAt(i));
      if (!row || !row->IsSQLProcess()) continue;
      row->SetMainBrother(object, false);
      if (row != main) main->UpdateProxySiblings(main, row);
    }
  }
  fMainSQL = object;
}

// Restores sibling links from their IDs first, then sets each row whose main has a group to read
// values through that main or not. Finally it records the merge setting that GetFormattedString
// checks.
void VObjectsArrayController_Processes::_DoMergeSiblings(bool merge) {
  kelp::StLocker<kelp::VCriticalSection> lock(fLock);
  UpdateVOCSiblingsWithIDs(false);
  UpdateVVCSiblingsWithIDs(false);
  for (int32_t i = 0; i < GetCount(); ++i) {
    VObjectController* row = GetObjectAt(i);
    if (!row || !row->GetMainBrother()) continue;
    VObjectController* main = row->GetMainBrother();
    if (HasSiblingGroup(main)) row->SetReadValuesInMainBrother(merge);
  }
  SetMergeSiblings(merge);
}
