// The server data controller: the table of monitored values, refresh rounds with the version index,
// and the update reply written by a server and applied by an administration client.
#include "server/controllers/server_data_controller.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "platform/basalt/vstream.h"
#include "platform/basalt/vsystem.h"
#include "server/controllers/console_progress_maintenance.h"
#include "server/controllers/machine_values.h"
#include "server/controllers/monitor_stream.h"
#include "server/controllers/service_values.h"
#include "server/controllers/value_controller.h"
#include "structure/q7_database.h"

using kelp::StLocker;
using kelp::VCriticalSection;
using kelp::VError;
using kelp::VStream;
using kelp::VString;

namespace {

// The tags of the reply's sections.
constexpr uint8_t kTagAdded = 5;
// Tags are only compared at their own position in the reply. Equal values in different sections,
// such as 5 for additions, inner deletions and siblings, never meet in the same check.
constexpr uint8_t kTagDeleted = 3;
constexpr uint8_t kTagDeletedInner = 5;
constexpr uint8_t kTagValues = 2;
constexpr uint8_t kTagValuesInner = 4;
constexpr uint8_t kTagSiblings = 5;
constexpr uint8_t kTagFullValues = 4;
constexpr uint8_t kTagArrays = 6;
constexpr uint8_t kTagMainSQL = 7;
// This byte follows the version and the last change time and chooses the body: changes since the
// reader's version, or the full state.
constexpr uint8_t kKindChanges = 1;
constexpr uint8_t kKindFullState = 0;

// Both WriteUpdateReplyToStream and ReadFromStream return this before Init has run.
constexpr VError kVE_NotInitialized = 0xFFFF;
// When updates are switched off, DoUpdateUsersVVCs and DoUpdateProcessesVVCs keep answering true
// for this long, in fClock's units.
constexpr int64_t kSwitchGrace = 10000;

// Make ignores the type for classes bound to a single type. MakeTyped passes it on for classes
// that serve several types.
template <class T>
VValueController* Make(const VString& name, int32_t) {
  return new T(name);
}
template <class T>
VValueController* MakeTyped(const VString& name, int32_t type) {
  return new T(name, type);
}

// One row of the table of values: name, type, the class's maker (null while the class is not built),
// whether it has an is-dirty variable and a history.
struct ValueRow {
  const char* fName;
  int32_t fType;
  // A null maker means Init skips the row, except for the progress indicator row, which Init makes
  // itself.
  VValueController* (*fMaker)(const VString&, int32_t);
  bool fDirty;
  bool fHistory;
};

// Init adds the rows in this order, which is also the order of fValues and of the full-state form.
// The order is kept as listed, not by type.
const ValueRow kValueRows[] = {
    {"Moni_LocalTime", 0, Make<VValueController_LocalTime>, false, false},
    {"", 1, nullptr, false, false},  // the shared progress indicator, made apart
    {"Moni_C_Machine", 2, MakeTyped<VValueController_MachineInfoProxy>, false, false},
    {"Moni_C_System", 3, MakeTyped<VValueController_MachineInfoProxy>, false, false},
    {"Moni_C_Processor", 4, MakeTyped<VValueController_MachineInfoProxy>, false, false},
    {"Moni_C_IPaddress", 5, MakeTyped<VValueController_MachineInfoProxy>, false, false},
    {"Moni_W_Administrator", 13, MakeTyped<VValueController_MachineInfoProxy>, true, false},
    {"MONI_W_VolumeShadowCopy", 15, MakeTyped<VValueController_MachineInfoProxy>, true, false},
    {"_Moni_C_HardDriveTable", 16, Make<VValueController_HardDrive>, true, false},
    {"_Moni_C_MemoryTable", 17, MakeTyped<VValueController_Memory>, true, true},
    {"_Moni_C_VirtualMemory", 18, MakeTyped<VValueController_Memory>, true, true},
    {"_Moni_C_ProcessorsTable", 19, Make<VValueController_Processors>, true, true},
    {"_Moni_C_NetworkTable", 20, Make<VValueController_Network>, true, true},
    {"Moni_C_SQ7Info_Structure", 40, MakeTyped<VValueController_DatabaseInfoProxy>, true, false},
    {"Moni_C_SQ7Info_Data", 41, MakeTyped<VValueController_DatabaseInfoProxy>, false, false},
    {"Moni_C_SQ7Info_Log", 42, MakeTyped<VValueController_DatabaseInfoProxy>, false, false},
    {"Moni_W_SQ7Info_StartingDate", 43, MakeTyped<VValueController_DatabaseInfoProxy>, true, false},
    {"Moni_W_SQ7Info_Uptime", 44, MakeTyped<VValueController_DatabaseInfoProxy>, true, false},
    {"Moni_C_SQ7Info_IP", 45, MakeTyped<VValueController_DatabaseInfoProxy>, false, false},
    {"Moni_C_SQ7Info_Port", 46, MakeTyped<VValueController_DatabaseInfoProxy>, false, false},
    {"Moni_W_SQ7Info_SSLEnabled", 47, MakeTyped<VValueController_DatabaseInfoProxy>, false, false},
    {"Moni_W_SQ7Info_State", 48, MakeTyped<VValueController_DatabaseInfoProxy>, false, false},
    {"Moni_W_SQ7Info_PublishState", 49, MakeTyped<VValueController_DatabaseInfoProxy>, true, false},
    {"Moni_C_Info_Version", 52, MakeTyped<VValueController_DatabaseInfoProxy>, true, false},
    {"_Moni_C_SQ7Info_CacheMemory", 54, MakeTyped<VValueController_DatabaseInfoProxy>, true, true},
    {"Moni_C_Context_Compiled", 53, MakeTyped<VValueController_DatabaseInfoProxy>, false, false},
    {"Moni_W_SQLInfo_State", 55, MakeTyped<VValueController_SQLInfoProxy>, true, false},
    {"Moni_W_SQLInfo_StartingDate", 56, MakeTyped<VValueController_SQLInfoProxy>, true, false},
    {"Moni_W_SQLInfo_Uptime", 57, MakeTyped<VValueController_SQLInfoProxy>, true, false},
    {"Moni_W_SQLInfo_ConnectCount", 58, MakeTyped<VValueController_SQLInfoProxy>, true, false},
    {"Moni_W_SQLInfo_LaunchAtStart", 60, MakeTyped<VValueController_SQLInfoProxy>, false, false},
    {"Moni_C_SQLInfo_IP", 61, MakeTyped<VValueController_SQLInfoProxy>, false, false},
    {"Moni_C_SQLInfo_Port", 62, MakeTyped<VValueController_SQLInfoProxy>, false, false},
    {"Moni_W_SQLInfo_SSLEnabled", 63, MakeTyped<VValueController_SQLInfoProxy>, false, false},
    {"Moni_W_HTTPInfo_State", 64, MakeTyped<VValueController_WebServerProxy>, true, false},
    {"Moni_W_HTTPInfo_StartingDate", 65, MakeTyped<VValueController_WebServerProxy>, true, false},
    {"Moni_W_HTTPInfo_Uptime", 66, MakeTyped<VValueController_WebServerProxy>, true, false},
    {"Moni_C_HTTPInfo_TotalHTTPHits", 69, MakeTyped<VValueController_WebServerProxy>, false, false},
    {"Moni_C_WEBInfo_TotalWebSHits", 70, MakeTyped<VValueController_WebServerProxy>, false, false},
    {"Moni_C_HTTPInfo_CacheMemory", 72, MakeTyped<VValueController_WebServerProxy>, false, false},
    {"Moni_C_HTTPInfo_LogFile", 73, MakeTyped<VValueController_WebServerProxy>, false, false},
    {"Moni_C_HTTPInfo_LogFormat", 74, MakeTyped<VValueController_WebServerProxy>, false, false},
    {"Moni_W_HTTPInfo_NextLogBackup", 75, MakeTyped<VValueController_WebServerProxy>, true, false},
    {"Moni_W_HTTPInfo_LaunchAtStart", 76, MakeTyped<VValueController_WebServerProxy>, true, false},
    {"Moni_C_HTTPInfo_IP", 77, MakeTyped<VValueController_WebServerProxy>, false, false},
    {"Moni_C_HTTPInfo_Port", 78, MakeTyped<VValueController_WebServerProxy>, false, false},
    {"Moni_W_HTTPInfo_SSLEnabled", 79, MakeTyped<VValueController_WebServerProxy>, true, false},
    {"Moni_C_HTTPInfo_HTTPSPort", 80, MakeTyped<VValueController_WebServerProxy>, false, false},
    {"Moni_C_HTTPInfo_Processes", 71, MakeTyped<VValueController_WebServerProxy>, false, false},
    {"Moni_W_SOAPInfo_State", 81, MakeTyped<VValueController_WebServicesServerProxy>, true, false},
    {"Moni_W_MNTCE_LastVerification", 85, MakeTyped<VValueController_MaintenanceInfoProxy>, true, false},
    {"Moni_W_MNTCE_LastVerifStatus", 86, MakeTyped<VValueController_MaintenanceInfoProxy>, false, false},
    {"Moni_W_MNTCE_LastCompacting", 87, MakeTyped<VValueController_MaintenanceInfoProxy>, true, false},
    {"Moni_W_MNTCE_LastCompactStatus", 88, MakeTyped<VValueController_MaintenanceInfoProxy>, false, false},
    {"Moni_W_MNTCE_Uptime", 89, MakeTyped<VValueController_MaintenanceInfoProxy>, true, false},
    {"Moni_W_MNTCE_LastBackup", 90, MakeTyped<VValueController_MaintenanceInfoProxy>, true, false},
    {"Moni_W_MNTCE_LastBackupStatus", 91, MakeTyped<VValueController_MaintenanceInfoProxy>, false, false},
    {"Moni_W_MNTCE_NextBackup", 92, MakeTyped<VValueController_MaintenanceInfoProxy>, true, false},
    {"Moni_W_MNTCE_BackupNeededSpace", 93, MakeTyped<VValueController_MaintenanceInfoProxy>, false, false},
    {"Moni_W_MNTCE_BackupAvailSpace", 94, MakeTyped<VValueController_MaintenanceInfoProxy>, false, false},
    {"Moni_W_MNTCE_RequestLog", 95, MakeTyped<VValueController_MaintenanceInfoProxy>, true, false},
    {"Moni_W_MNTCE_RequestLogUptime", 96, MakeTyped<VValueController_MaintenanceInfoProxy>, false, false},
    {"Moni_W_MNTCE_RequestLogStatus", 97, MakeTyped<VValueController_MaintenanceInfoProxy>, false, false},
};

// Sets the array's name plus the names of its update variable and its sort-needed variable.
void SetUpArray(VObjectsArrayController* array, const char* name, const char* update, const char* sort) {
  array->SetName(VString(name));
  array->SetGlobalUpdateVariableName(VString(update));
  array->SetSortIsNeededVariableName(VString(sort));
}

// The history and the value of a controller: what a changes reply carries of it.
VError WriteHistoryAndValue(VStream* stream, const VValueController& controller, uint32_t since) {
  // Writes the history before the value, and the reader reads in the same order. The first error
  // stops the write.
  if (VError err = controller.WriteHistoryToStream(stream, since)) return err;
  return controller.WriteValueToStream(stream);
}

VError ReadHistoryAndValue(VStream* stream, VValueController& controller) {
  if (VError err = controller.ReadHistoryFromStream(stream)) return err;
  return controller.ReadValueFromStream(stream);
}

// The bytes of one typed item, kept to be applied once the whole reply has been read.
struct ItemBytes {
  int32_t fType = 0;
  std::vector<kelp::uBYTE> fBytes;
};

// Copies one typed item's type and bytes out of the reply. This lets the item be checked now and
// applied only once the whole reply has parsed.
VError CaptureItem(VStream* stream, ItemBytes& out) {
  return GetMonitorTypedItem(stream, [&out](int32_t type, VStream* item) {
    out.fType = type;
    out.fBytes.resize(size_t(item->GetSize()));
    // An empty item reads nothing and succeeds.
    return out.fBytes.empty() ? kelp::VE_OK : item->GetData(out.fBytes.data(), out.fBytes.size());
  });
}

// Runs read over the captured bytes, in the byte order of the reply.
VError ReadCaptured(const ItemBytes& item, bool swap, const std::function<VError(VStream*)>& read) {
  // The captured bytes are read with the reply's swap flag, so values written in the other byte
  // order decode the same way.
  kelp::VConstPtrStream stream(item.fBytes.data(), item.fBytes.size());
  stream.SetNeedSwap(swap);
  stream.OpenReading();
  VError err = read(&stream);
  // An error from read itself takes precedence. Otherwise an error recorded on the stream, such as
  // reading past the captured bytes, still fails the item.
  if (err == kelp::VE_OK) err = stream.GetLastError();
  stream.CloseReading();
  return err;
}

}  // namespace

// =============================================================================================
// Factories and the processes array

void InstallQ7MonitorControllerClasses() {
  // The constructor runs this, so every new controller registers these creators again, replacing
  // whatever was set in between. Ranges are given as first and last type.
  VValueController::SetFactoryCreator(eVVC_LocalTime, eVVC_LocalTime,
                                      [](int32_t) { return new VValueController_LocalTime(); });
  VValueController::SetFactoryCreator(eVVC_ProgressIndicator, eVVC_ProgressIndicator,
                                      [](int32_t) { return new VValueController_ProgressIndicator(); });
  for (int32_t type : {eVVC_MachineName, eVVC_SystemVersion, eVVC_ProcessorType, eVVC_IPAddresses,
                       eVVC_AllowedToGetSystemInfo, eVVC_VolumeShadowCopy}) {
    VValueController::SetFactoryCreator(type, type, [](int32_t t) { return new VValueController_MachineInfoProxy(t); });
  }
  VValueController::SetFactoryCreator(eVVC_HardDrive, eVVC_HardDrive,
                                      [](int32_t) { return new VValueController_HardDrive(); });
  VValueController::SetFactoryCreator(eVVC_MemoryFirst, eVVC_MemoryLast,
                                      [](int32_t t) { return new VValueController_Memory(t); });
  VValueController::SetFactoryCreator(eVVC_Processors, eVVC_Processors,
                                      [](int32_t) { return new VValueController_Processors(); });
  VValueController::SetFactoryCreator(eVVC_Network, eVVC_Network,
                                      [](int32_t) { return new VValueController_Network(); });
  VValueController::SetFactoryCreator(eVVC_ConsoleFirst, eVVC_ConsoleLast,
                                      [](int32_t t) { return new VValueController_ConsoleProxy(t); });
  VValueController::SetFactoryCreator(eVVC_MaintenanceInfoFirst, eVVC_MaintenanceInfoLast,
                                      [](int32_t t) { return new VValueController_MaintenanceInfoProxy(t); });
  VObjectController::SetFactoryCreator(eVOC_Console, [](int32_t) { return new VObjectController_Console(); });
  VValueController::SetFactoryCreator(eVVC_ProcessFirst, eVVC_ProcessLast,
                                      [](int32_t t) { return new VValueController_ProcessProxy(t); });
  VValueController::SetFactoryCreator(eVVC_UserFirst, eVVC_UserLast,
                                      [](int32_t t) { return new VValueController_UserProxy(t); });
  VValueController::SetFactoryCreator(eVVC_DatabaseInfoFirst, eVVC_DatabaseInfoLast,
                                      [](int32_t t) { return new VValueController_DatabaseInfoProxy(t); });
  VValueController::SetFactoryCreator(eVVC_SQLInfoFirst, eVVC_SQLInfoLast,
                                      [](int32_t t) { return new VValueController_SQLInfoProxy(t); });
  VValueController::SetFactoryCreator(eVVC_WebServerFirst, eVVC_WebServerLast,
                                      [](int32_t t) { return new VValueController_WebServerProxy(t); });
  VValueController::SetFactoryCreator(eVVC_WebServicesServer, eVVC_WebServicesServer,
                                      [](int32_t t) { return new VValueController_WebServicesServerProxy(t); });
  VObjectController::SetFactoryCreator(eVOC_User, [](int32_t) { return new VObjectController_User(); });
  VObjectController::SetFactoryCreator(eVOC_Process, [](int32_t) { return new VObjectController_Process(); });
}

// =============================================================================================
// Life cycle

VQ7ServerDataController::VQ7ServerDataController(Clock clock) : fClock(std::move(clock)) {
  // With no clock given, the system's current time is used.
  if (!fClock) fClock = [] { return int64_t(kelp::VSystem::GetCurrentTime()); };
  InstallQ7MonitorControllerClasses();
}

VQ7ServerDataController::~VQ7ServerDataController() { DeInit(); }

bool VQ7ServerDataController::Init() {
  VQ7Database* application = VQ7Database::GetApplicationDatabase();
  // The controller acts as a remote client when an application database exists and its host is
  // remote. Without one, it acts as the local server.
  return Init(application && application->IsHostDatabaseRemote());
}

bool VQ7ServerDataController::Init(bool remoteClient) {
  // A second call after success returns at once and builds nothing twice.
  StLocker<VCriticalSection> lock(fLock);
  if (fInitialized) return true;
  fUsers = new VObjectsArrayController_Users;
  fProcesses = new VObjectsArrayController_Processes;
  fConsole = new VObjectsArrayController_Console;
  SetUpArray(fUsers, "_Moni_US", "Moni_X_User_List_U", "Moni_X_User_Sort_U");
  SetUpArray(fProcesses, "_Moni_PS", "Moni_X_Process_List_U", "Moni_X_Process_Sort_U");
  SetUpArray(fConsole, "_Moni_CO", "Moni_X_Console_List_U", "Moni_X_Console_Sort_U");
  // Only the users and processes arrays get a pointer back to this controller. DeInit clears both
  // pointers before releasing the arrays.
  fUsers->SetDataController(this);
  fProcesses->SetDataController(this);
  // A remote client makes the three arrays but neither lists them in fArrays nor builds the
  // values. _ApplyReply adds both from the first full state.
  if (remoteClient) {
    // The first full state brings the values and adds the arrays to the list.
    fInitialized = true;
    return true;
  }
  for (VObjectsArrayController* array : {static_cast<VObjectsArrayController*>(fUsers),
                                         static_cast<VObjectsArrayController*>(fProcesses), fConsole}) {
    // fArrays holds its own reference, released in DeInit's loop, apart from the reference held by
    // fUsers, fProcesses or fConsole.
    array->Retain();
    _AddObjectsArrayController(array);
  }
  // fStartTime is the origin of _Now's elapsed time.
  fStartTime = fClock();
  VValueController* requestLog = nullptr;
  for (const ValueRow& row : kValueRows) {
    VValueController* controller = nullptr;
    if (row.fType == eVVC_ProgressIndicator) {
      // fProgress holds one reference and fValues holds the reference from new. DeInit releases
      // each of them once.
      fProgress = new VValueController_ProgressIndicator;
      fProgress->Retain();
      controller = fProgress;
    } else if (row.fMaker) {
      controller = row.fMaker(VString(row.fName), row.fType);
    }
    if (!controller) continue;
    if (row.fDirty) controller->SetNeedsIsDirtyQ7Variable(true);
    if (row.fHistory) controller->ActivateValuesHistory(60000);
    // The request-log controller is remembered as the loop reaches its row. Its row must come
    // before the eVVC_RequestLogUptime and eVVC_RequestLogStatus rows, or those get a null
    // associate.
    if (row.fType == eVVC_RequestLog) requestLog = controller;
    if (row.fType == eVVC_RequestLogUptime || row.fType == eVVC_RequestLogStatus) {
      controller->SetAssociatedDirtyDialQ7VarController(requestLog);
    }
    // Version 0 gives every local value an index entry from the start.
    _AddValueController(controller, 0);
  }
  fInitialized = true;
  return true;
}

bool VQ7ServerDataController::DeInit() {
  StLocker<VCriticalSection> lock(fLock);
  if (fInitialized) {
    // Each value and each array listed here gives up the reference that its vector held.
    for (VValueController* controller : fValues) controller->Release();
    fValues.clear();
    for (VObjectsArrayController* array : fArrays) array->Release();
    fArrays.clear();
    fValuesByID.clear();
    fArraysByID.clear();
    fVersionIndex.clear();
    fLastVersionByID.clear();
    kelp::ReleaseRefCountable(fProgress);
    if (fUsers) fUsers->SetDataController(nullptr);
    if (fProcesses) fProcesses->SetDataController(nullptr);
    kelp::ReleaseRefCountable(fUsers);
    kelp::ReleaseRefCountable(fProcesses);
    kelp::ReleaseRefCountable(fConsole);
  }
  // The flag is cleared even when nothing was set up, so the destructor's call and repeated calls
  // are harmless.
  fInitialized = false;
  return true;
}

void VQ7ServerDataController::_AddValueController(VValueController* controller, int64_t version) {
  // Takes over the caller's reference: the value is not retained here, and DeInit releases each
  // entry of fValues once.
  if (!controller) return;
  // Init calls this while already holding fLock. The code relies on the lock letting the same
  // thread in again.
  StLocker<VCriticalSection> lock(fLock);
  fValues.push_back(controller);
  fValuesByID.emplace(controller->GetID(), controller);
  // A negative version adds the value without an index entry. An ID already indexed keeps its
  // first version.
  if (version >= 0 && !fLastVersionByID.contains(controller->GetID())) {
    fVersionIndex.emplace(version, controller->GetID());
    fLastVersionByID.emplace(controller->GetID(), version);
  }
}

// The array is stored without a Retain. Callers retain before adding, as Init and _ApplyReply do.
void VQ7ServerDataController::_AddObjectsArrayController(VObjectsArrayController* array) {
  if (!array) return;
  StLocker<VCriticalSection> lock(fLock);
  fArrays.push_back(array);
  fArraysByID.emplace(array->GetID(), array);
}

// =============================================================================================
// Refresh rounds

uint32_t VQ7ServerDataController::_Now() const {
  // The result is the distance from fStartTime in either direction, truncated to 32 bits. For
  // example, start 1000 and now 400 give 600.
  int64_t delta = fClock() - fStartTime;
  return uint32_t(delta < 0 ? -delta : delta);
}

// Keeps one index entry per ID. For example, ID 7 recorded at 3 and then at 5: fLastVersionByID
// gives 3, the (3, 7) entry is found within the entries at version 3 and erased, and (5, 7) is
// added.
void VQ7ServerDataController::_RecordVersion(int32_t id, int64_t version) {
  auto last = fLastVersionByID.find(id);
  if (last != fLastVersionByID.end()) {
    auto [first, end] = fVersionIndex.equal_range(last->second);
    for (auto it = first; it != end; ++it) {
      if (it->second == id) {
        fVersionIndex.erase(it);
        break;
      }
    }
    fLastVersionByID.erase(last);
  }
  fVersionIndex.emplace(version, id);
  fLastVersionByID.emplace(id, version);
}

void VQ7ServerDataController::UpdateValuesIfNeeded() {
  StLocker<VCriticalSection> lock(fLock);
  const uint32_t elapsed = _Now();
  // Every change in this round is stamped with next. fVersion moves to next only when something
  // changed.
  const int64_t next = fVersion + 1;
  VVCList updated;
  bool changed = false;
  // A value may force another from inside the round (by index: the vector does not change here).
  for (size_t i = 0; i < fValues.size(); ++i) {
    if (fValues[i]->UpdateIfNeeded(elapsed, next)) {
      fValues[i]->Retain();
      updated.push_back(fValues[i]);
      changed = true;
    }
  }
  // The array's update is called before the || test, so every array runs its round even after an
  // earlier change has been found.
  for (VObjectsArrayController* array : fArrays) changed = array->UpdateIfNeeded(elapsed, updated, next) || changed;
  if (changed) {
    fVersion = next;
    // The elapsed time is stored as a 32-bit value; it is what GetLastChangeTime reports.
    fLastChangeTime = int32_t(elapsed);
  }
  // Versions are recorded after the bump, so the entries carry the round's new version. Each
  // controller is then released, which balances its retain in the list.
  for (VValueController* controller : updated) {
    _RecordVersion(controller->GetID(), fVersion);
    controller->Release();
  }
}

void VQ7ServerDataController::ForceValuesUpdate() {
  StLocker<VCriticalSection> lock(fLock);
  // Only the top-level values are forced; values inside arrays are left as they are.
  for (VValueController* controller : fValues) controller->ForceNextUpdate(false);
}

void VQ7ServerDataController::ForceValuesUpdate(const std::vector<int32_t>& types) {
  // Entries equal to -1 are skipped. No lock is taken here, because each lookup takes its own.
  for (int32_t type : types) {
    if (type != -1) ForceValueUpdate(type);
  }
}

void VQ7ServerDataController::ForceValueUpdate(int32_t type) {
  // Adopting the retained result releases it when the function returns.
  auto controller = kelp::VRefPtr<VValueController>::Adopt(RetainValueControllerWithType(type));
  if (controller) controller->ForceNextUpdate(false);
}

int64_t VQ7ServerDataController::GetVersion() const {
  StLocker<VCriticalSection> lock(fLock);
  return fVersion;
}

int32_t VQ7ServerDataController::GetLastChangeTime() const {
  StLocker<VCriticalSection> lock(fLock);
  return fLastChangeTime;
}

// =============================================================================================
// Lookups

VValueController* VQ7ServerDataController::RetainValueControllerWithType(int32_t type) const {
  StLocker<VCriticalSection> lock(fLock);
  // Returns the first match, retained: top-level values first, then each array in order. The
  // caller must release it.
  for (VValueController* controller : fValues) {
    if (controller->GetControllerType() == type) {
      controller->Retain();
      return controller;
    }
  }
  for (VObjectsArrayController* array : fArrays) {
    if (VValueController* found = array->RetainValueControllerWithType(type)) return found;
  }
  return nullptr;
}

VValueController* VQ7ServerDataController::RetainValueControllerWithID(int32_t id) const {
  StLocker<VCriticalSection> lock(fLock);
  // The ID map covers only top-level values. Values inside objects are searched array by array.
  auto it = fValuesByID.find(id);
  if (it != fValuesByID.end()) {
    it->second->Retain();
    return it->second;
  }
  for (VObjectsArrayController* array : fArrays) {
    if (VValueController* found = array->RetainValueControllerWithID(id)) return found;
  }
  return nullptr;
}

VObjectController* VQ7ServerDataController::RetainObjectWithID(int32_t id) const {
  StLocker<VCriticalSection> lock(fLock);
  for (VObjectsArrayController* array : fArrays) {
    if (VObjectController* found = array->RetainObjectWithID(id)) return found;
  }
  return nullptr;
}

VObjectsArrayController* VQ7ServerDataController::RetainObjectsArrayControllerWithID(int32_t id) const {
  StLocker<VCriticalSection> lock(fLock);
  auto it = fArraysByID.find(id);
  if (it == fArraysByID.end()) return nullptr;
  it->second->Retain();
  return it->second;
}

int32_t VQ7ServerDataController::GetTotalCountOfVVCs() const {
  StLocker<VCriticalSection> lock(fLock);
  int32_t count = int32_t(fValues.size());
  for (VObjectsArrayController* array : fArrays) count += array->GetCoutOfVVCs();
  return count;
}

// Returned without a Retain; the pointer stays valid only while fProgress holds it.
VValueController_ProgressIndicator* VQ7ServerDataController::GetSharedProgressIndicatorVC() const {
  StLocker<VCriticalSection> lock(fLock);
  return fProgress;
}

std::vector<VValueController*> VQ7ServerDataController::GetValueControllers() const {
  StLocker<VCriticalSection> lock(fLock);
  // Returns a copy of the pointer list; the entries are not retained.
  return fValues;
}

// =============================================================================================
// Users and processes switches

void VQ7ServerDataController::SetDoUpdateUsersVVCs(bool on) {
  StLocker<VCriticalSection> lock(fLock);
  // Repeating the current setting does nothing, so a second switch-off does not restart the grace
  // period.
  if (on == fUpdateUsers) return;
  // Switching off sets a deadline of now plus kSwitchGrace; switching on clears it.
  fUsersUntil = on ? 0 : fClock() + kSwitchGrace;
  fUpdateUsers = on;
}

bool VQ7ServerDataController::DoUpdateUsersVVCs() {
  StLocker<VCriticalSection> lock(fLock);
  if (fUpdateUsers) return true;
  if (fUsersUntil == 0) return false;
  // For example, switched off at clock 1000, so the deadline is 11000. The answer is true through
  // 11000. The first query after that clears the deadline, and false follows from then on.
  if (fClock() <= fUsersUntil) return true;
  fUsersUntil = 0;
  return false;
}

void VQ7ServerDataController::SetDoUpdateProcessesVVCs(bool on) {
  StLocker<VCriticalSection> lock(fLock);
  if (on == fUpdateProcesses) return;
  // Same rule as the users switch, with its own flag and deadline.
  fProcessesUntil = on ? 0 : fClock() + kSwitchGrace;
  fUpdateProcesses = on;
}

bool VQ7ServerDataController::DoUpdateProcessesVVCs() {
  StLocker<VCriticalSection> lock(fLock);
  if (fUpdateProcesses) return true;
  if (fProcessesUntil == 0) return false;
  if (fClock() <= fProcessesUntil) return true;
  fProcessesUntil = 0;
  return false;
}

// =============================================================================================
// Versions

void VQ7ServerDataController::GetUpdatedValueControllerIDsSince(int64_t since, std::vector<int32_t>& values,
                                                                std::vector<int32_t>* objects) const {
  StLocker<VCriticalSection> lock(fLock);
  // Walks the index from the newest entry and stops at the first version below since, so this
  // bound is inclusive. Arrays then add their own value IDs and object IDs.
  for (auto it = fVersionIndex.rbegin(); it != fVersionIndex.rend() && it->first >= since; ++it) {
    values.push_back(it->second);
  }
  std::vector<int32_t> objectIDs;
  for (VObjectsArrayController* array : fArrays) array->GetUpdatedValueControllerIDsSince(since, values, objectIDs);
  // Object IDs are collected every time but handed back only when objects is not null.
  if (objects) objects->insert(objects->end(), objectIDs.begin(), objectIDs.end());
}

int64_t VQ7ServerDataController::RetainUpdatedVVCsAndTheirVOCsSince(int64_t since, VVCList& out) const {
  StLocker<VCriticalSection> lock(fLock);
  // Nothing is retained when the caller is already at or past fVersion. The current version is
  // returned either way.
  if (since < fVersion) {
    std::vector<int32_t> ids;
    GetUpdatedValueControllerIDsSince(since, ids, nullptr);
    for (int32_t id : ids) {
      VValueController* controller = RetainValueControllerWithID(id);
      if (!controller) continue;
      out.push_back(controller);
      // The parent object is retained along with its value. ReleaseUpdatedVVCsAndTheirVOCs undoes
      // both, so the caller must pass it the same list.
      kelp::RetainRefCountable(controller->GetParentObjectController());
    }
  }
  return fVersion;
}

void VQ7ServerDataController::ReleaseUpdatedVVCsAndTheirVOCs(const VVCList& list) const {
  StLocker<VCriticalSection> lock(fLock);
  for (VValueController* controller : list) {
    if (!controller) continue;
    kelp::ReleaseRefCountable(controller->GetParentObjectController());
    controller->Release();
  }
}

void VQ7ServerDataController::ReleaseVVCList(VVCList& list) {
  FunctorForVVC release(1);
  for (VValueController*& controller : list) release(controller);
}

std::multimap<int64_t, int32_t> VQ7ServerDataController::GetVersionIndex() const {
  StLocker<VCriticalSection> lock(fLock);
  return fVersionIndex;
}

void VQ7ServerDataController::GetAddedAndDeletedObjectsWithNoIntersectionSince(
    int64_t since, std::map<int32_t, int64_t>& added, std::map<int32_t, int64_t>& deleted) const {
  StLocker<VCriticalSection> lock(fLock);
  if (since >= fVersion) return;
  for (VObjectsArrayController* array : fArrays) {
    std::map<int32_t, int64_t> arrayAdded, arrayDeleted;
    array->GetAddedAndDeletedObjectsWithNoIntersectionSince(since, arrayAdded, arrayDeleted);
    added.insert(arrayAdded.begin(), arrayAdded.end());
    deleted.insert(arrayDeleted.begin(), arrayDeleted.end());
  }
}

void VQ7ServerDataController::SetCanCleanUntilVersion(int64_t version) {
  StLocker<VCriticalSection> lock(fLock);
  fCanCleanUntil = version;
}

int64_t VQ7ServerDataController::GetCanCleanUntilVersion() const {
  StLocker<VCriticalSection> lock(fLock);
  return fCanCleanUntil;
}

// The values of objects that changed long ago (deleted objects' or still existing ones') leave the
// index once no reader needs them; the top-level values keep their entry.
void VQ7ServerDataController::CleanupAddedAndDeletedObjects() {
  StLocker<VCriticalSection> lock(fLock);
  // A bound already cleaned to is skipped, so repeated calls without a new bound cost nothing.
  if (fCleanedUntil >= fCanCleanUntil) return;
  for (VObjectsArrayController* array : fArrays) array->CleanupAddedAndDeletedObjects(fCanCleanUntil);
  // The index is ordered by version, so the walk stops at the first entry above the bound. Entries
  // at the bound itself are removed.
  for (auto it = fVersionIndex.begin(); it != fVersionIndex.end() && it->first <= fCanCleanUntil;) {
    if (fValuesByID.contains(it->second)) {
      ++it;
      continue;
    }
    fLastVersionByID.erase(it->second);
    it = fVersionIndex.erase(it);
  }
  // The next call does work only after SetCanCleanUntilVersion raises the bound.
  fCleanedUntil = fCanCleanUntil;
}

std::vector<VString> VQ7ServerDataController::GetDeletedVariableNamesWithID(int32_t id) const {
  StLocker<VCriticalSection> lock(fLock);
  // The first array that knows the ID gives the names.
  for (VObjectsArrayController* array : fArrays) {
    std::vector<VString> names = array->GetDeletedVariableNamesWithID(id);
    if (!names.empty()) return names;
  }
  return {};
}

void VQ7ServerDataController::UpdateSiblingsWithIDs(bool force) {
  StLocker<VCriticalSection> lock(fLock);
  // In each array, objects are relinked before values.
  for (VObjectsArrayController* array : fArrays) {
    array->UpdateVOCSiblingsWithIDs(force);
    array->UpdateVVCSiblingsWithIDs(force);
  }
}

// =============================================================================================
// The update reply: writing

VError VQ7ServerDataController::WriteUpdateReplyToStream(VStream* stream, int64_t clientVersion,
                                                         int32_t clientLastChangeTime) const {
  // The null check comes before the lock and the initialized check.
  if (!stream) return kVE_MonitorNullStreamWrite;
  StLocker<VCriticalSection> lock(fLock);
  if (!fInitialized) return kVE_NotInitialized;
  // A reader already at fVersion gets only the 64-bit kNothingToApply marker. A reader at 0 never
  // takes this path, so it gets a full reply even from a controller still at version 0.
  if (clientVersion != 0 && clientVersion == fVersion) return stream->PutLong8(kNothingToApply);
  // Every other reply starts with the version as 64 bits, then the last change time as 32 bits.
  stream->PutLong8(fVersion);
  stream->PutLong(fLastChangeTime);
  // A reader that saw nothing, or a version this controller never reached (it started again), gets
  // everything.
  if (clientVersion <= 0 || clientVersion > fVersion) _WriteFullState(stream);
  else _WriteChanges(stream, clientVersion, uint32_t(clientLastChangeTime));
  const int32_t mainSQL = fProcesses ? fProcesses->GetMainSQLVOCID() : 0;
  // The trailer is tag 7 followed by the main SQL object's ID, or a lone 0 byte when there is
  // none.
  stream->PutByte(mainSQL != 0 ? kTagMainSQL : 0);
  if (mainSQL != 0) stream->PutLong(mainSQL);
  return stream->GetLastError();
}

VError VQ7ServerDataController::_WriteFullState(VStream* stream) const {
  stream->PutByte(kKindFullState);
  stream->PutByte(kTagFullValues);
  // Each value is written with its type, then a flag byte, then the 64-bit version only when the
  // ID has an index entry.
  stream->PutLong(int32_t(fValues.size()));
  for (VValueController* controller : fValues) {
    VValueController::WriteWithType(stream, *controller);
    auto version = fLastVersionByID.find(controller->GetID());
    stream->PutByte(version != fLastVersionByID.end() ? 1 : 0);
    if (version != fLastVersionByID.end()) stream->PutLong8(version->second);
  }
  stream->PutByte(kTagArrays);
  stream->PutLong(int32_t(fArrays.size()));
  for (VObjectsArrayController* array : fArrays) {
    // Each array goes as a typed item of its controller type. The reader uses that type to choose
    // fUsers, fProcesses or fConsole.
    PutMonitorTypedItem(stream, array->GetControllerType(), [array](VStream* item) { return array->WriteToStream(item); });
  }
  return stream->GetLastError();
}

VError VQ7ServerDataController::_WriteChanges(VStream* stream, int64_t since, uint32_t historySince) const {
  stream->PutByte(kKindChanges);

  // Additions and deletions, each object with its array.
  struct Added {
    int32_t fArrayID;
    int64_t fVersion;
    kelp::VRefPtr<VObjectController> fObject;
  };
  std::vector<Added> added;
  std::map<int32_t, int64_t> deleted;
  for (VObjectsArrayController* array : fArrays) {
    std::map<int32_t, int64_t> arrayAdded;
    // Deletions from every array go straight into one map. Additions are kept per array so that
    // each object is written with its array's ID.
    array->GetAddedAndDeletedObjectsWithNoIntersectionSince(since, arrayAdded, deleted);
    for (auto [id, version] : arrayAdded) {
      // The object may have gone since it was added. It still counts in the written total but is
      // written as a lone 0 byte, which the reader skips.
      auto object = kelp::VRefPtr<VObjectController>::Adopt(array->RetainObjectWithID(id));
      added.push_back({array->GetID(), version, std::move(object)});
    }
  }
  stream->PutByte(kTagAdded);
  stream->PutLong(int32_t(added.size()));
  for (const Added& entry : added) {
    stream->PutByte(entry.fObject ? 1 : 0);
    if (!entry.fObject) continue;
    stream->PutLong(entry.fArrayID);
    stream->PutLong8(entry.fVersion);
    VObjectController* object = entry.fObject.Get();
    PutMonitorTypedItem(stream, object->GetControllerType(), [object](VStream* item) { return object->WriteToStream(item); });
  }
  stream->PutByte(kTagDeleted);
  // The deletions carry two tag bytes, and the reader requires both.
  stream->PutByte(kTagDeletedInner);
  stream->PutLong(int32_t(deleted.size()));
  for (auto [id, version] : deleted) {
    stream->PutLong(id);
    stream->PutLong8(version);
  }

  // The values changed since, each once.
  std::vector<int32_t> ids;
  GetUpdatedValueControllerIDsSince(since, ids, nullptr);
  // Top-level and array IDs may repeat, so they are sorted and made unique. Each changed value
  // goes out once, in ID order.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  stream->PutByte(kTagValues);
  stream->PutByte(kTagValuesInner);
  stream->PutLong(int32_t(ids.size()));
  for (int32_t id : ids) {
    auto controller = kelp::VRefPtr<VValueController>::Adopt(RetainValueControllerWithID(id));
    if (!controller) {
      // A value that can no longer be found is written as ID 0 alone, which the reader skips.
      stream->PutLong(0);
      continue;
    }
    stream->PutLong(id);
    stream->PutLong(controller->GetMainBrotherID());
    PutMonitorTypedItem(stream, controller->GetControllerType(), [&controller, historySince](VStream* item) {
      return WriteHistoryAndValue(item, *controller, historySince);
    });
    auto version = fLastVersionByID.find(id);
    // The index version is preferred, and the controller's own version is the fallback. The
    // version is written only when positive, behind a flag byte.
    const int64_t changed = version != fLastVersionByID.end() ? version->second : controller->GetVersion();
    stream->PutByte(changed > 0 ? 1 : 0);
    if (changed > 0) stream->PutLong8(changed);
  }

  // The sibling links of every object.
  stream->PutByte(kTagSiblings);
  // The process stamp and count come before the pairs, which cover every object of every array,
  // whether it changed or not.
  stream->PutLong(fProcesses ? fProcesses->GetServerLastVTaskManagerStamp() : 0);
  stream->PutLong(fProcesses ? fProcesses->GetServerProcessCount() : 0);
  std::vector<std::pair<int32_t, int32_t>> siblings;
  for (VObjectsArrayController* array : fArrays) {
    for (int32_t i = 0; i < array->GetCount(); ++i) {
      VObjectController* object = array->GetObjectAt(i);
      siblings.emplace_back(object->GetID(), object->GetMainBrotherID());
    }
  }
  stream->PutLong(int32_t(siblings.size()));
  for (auto [id, brother] : siblings) {
    stream->PutLong(id);
    stream->PutLong(brother);
  }
  return stream->GetLastError();
}

// =============================================================================================
// The update reply: reading

struct VQ7ServerDataController::ParsedReply {
  int64_t fVersion = 0;
  int32_t fLastChangeTime = 0;
  // 0xFF matches neither kind, so nothing is applied until a kind byte has been read.
  uint8_t fKind = 0xFF;
  bool fNothing = false;
  bool fSwap = false;
  // Changes.
  struct Added {
    kelp::VRefPtr<VObjectsArrayController> fArray;
    int64_t fVersion;
    kelp::VRefPtr<VObjectController> fObject;
  };
  std::vector<Added> fAdded;
  // Set when the count is above zero, even if every entry was then passed over. It still makes the
  // siblings be relinked.
  bool fAddedAny = false;
  std::vector<std::pair<int32_t, int64_t>> fDeleted;
  struct Value {
    int32_t fID;
    int32_t fBrotherID;
    ItemBytes fItem;
    bool fHasVersion;
    int64_t fVersion;
  };
  std::vector<Value> fValues;
  bool fHasSiblings = false;
  int32_t fStamp = 0;
  int32_t fProcessCount = 0;
  std::vector<std::pair<int32_t, int32_t>> fSiblings;
  // Full state.
  std::vector<std::pair<kelp::VRefPtr<VValueController>, std::optional<int64_t>>> fFullValues;
  // The array pointers are this controller's own fUsers, fProcesses and fConsole, kept alive by
  // those members.
  std::vector<std::pair<VObjectsArrayController*, ItemBytes>> fArrays;
  // Trailer.
  bool fHasMainSQL = false;
  int32_t fMainSQL = 0;
};

VError VQ7ServerDataController::ReadFromStream(VStream* stream) {
  StLocker<VCriticalSection> lock(fLock);
  // Unlike the writer, the initialized check comes before the null-stream check.
  if (!fInitialized) return kVE_NotInitialized;
  if (!stream) return kVE_MonitorNullStreamRead;
  ParsedReply reply;
  reply.fSwap = stream->NeedSwap();
  // A parse error returns before anything is applied, so a refused reply leaves the controller
  // unchanged.
  if (VError err = _ParseReply(stream, reply)) return err;
  if (!reply.fNothing) _ApplyReply(reply);
  return kelp::VE_OK;
}

// Reads the whole reply and checks every form in it against a scratch controller, applying nothing.
VError VQ7ServerDataController::_ParseReply(VStream* stream, ParsedReply& reply) const {
  reply.fVersion = stream->GetLong8();
  if (VError err = stream->GetLastError()) return err;
  // The marker ends the reply here; only the flag is set.
  if (reply.fVersion == kNothingToApply) {
    reply.fNothing = true;
    return kelp::VE_OK;
  }
  reply.fLastChangeTime = stream->GetLong();
  reply.fKind = stream->GetByte();
  if (VError err = stream->GetLastError()) return err;
  // A version that goes backwards, or below 0, is not a reply of this server's history.
  if (reply.fVersion < 0 || (reply.fKind == kKindChanges && reply.fVersion < fVersion)) {
    return stream->SetError(kelp::VE_STREAM_BAD_DATA);
  }
  int32_t count = 0;

  if (reply.fKind == kKindChanges) {
    // Objects added: each is read into a new object of its type, found later by the values.
    std::map<int32_t, VObjectController*> newObjects;
    if (stream->GetByte() == kTagAdded) {
      // Counts are checked with GetMonitorCount against MonitorRecordsLeft. The second argument
      // for each section is the size of its shortest entry. Here it is 1, a lone 0 flag byte;
      // deletions use 12, a 32-bit ID plus a 64-bit version; siblings use 8, two 32-bit IDs.
      if (VError err = GetMonitorCount(stream, MonitorRecordsLeft(stream, 1), count)) return err;
      reply.fAddedAny = count > 0;
      for (int32_t i = 0; i < count; ++i) {
        if (stream->GetByte() == 0) continue;
        int32_t arrayID = stream->GetLong();
        int64_t version = stream->GetLong8();
        if (VError err = stream->GetLastError()) return err;
        auto array = kelp::VRefPtr<VObjectsArrayController>::Adopt(RetainObjectsArrayControllerWithID(arrayID));
        // An unknown array ID or a version that is not positive rejects the whole reply.
        if (!array || version <= 0) return stream->SetError(kelp::VE_STREAM_BAD_DATA);
        kelp::VRefPtr<VObjectController> object;
        VError err = GetMonitorTypedItem(stream, [&object](int32_t type, VStream* item) {
          object = kelp::VRefPtr<VObjectController>::Adopt(VObjectController::Factory(type));
          // With no class for the type, the object stays null and the item is not read into
          // anything. The reply still goes on.
          return object ? object->ReadFromStream(item, 0) : kelp::VE_OK;
        });
        if (err != kelp::VE_OK) return err;
        // An object of a type without class here, or of another array's type, is passed over.
        if (!object || object->GetControllerType() != array->GetControllerType()) continue;
        // The raw pointer stays valid because reply.fAdded holds the reference. Values below look
        // up controllers in these new objects.
        newObjects.emplace(object->GetID(), object.Get());
        reply.fAdded.push_back({std::move(array), version, std::move(object)});
      }
    }
    if (VError err = stream->GetLastError()) return err;
    if (stream->GetByte() == kTagDeleted && stream->GetByte() == kTagDeletedInner) {
      if (VError err = GetMonitorCount(stream, MonitorRecordsLeft(stream, 12), count)) return err;
      for (int32_t i = 0; i < count; ++i) {
        int32_t id = stream->GetLong();
        int64_t version = stream->GetLong8();
        if (VError err = stream->GetLastError()) return err;
        reply.fDeleted.emplace_back(id, version);
      }
    }
    if (VError err = stream->GetLastError()) return err;
    if (stream->GetByte() == kTagValues) {
      if (stream->GetByte() == kTagValuesInner) {
        if (VError err = GetMonitorCount(stream, MonitorRecordsLeft(stream, 4), count)) return err;
        for (int32_t i = 0; i < count; ++i) {
          ParsedReply::Value value{};
          value.fID = stream->GetLong();
          if (VError err = stream->GetLastError()) return err;
          // ID 0 is the writer's placeholder for a value it could no longer find.
          if (value.fID == 0) continue;
          value.fBrotherID = stream->GetLong();
          if (VError err = CaptureItem(stream, value.fItem)) return err;
          value.fHasVersion = stream->GetByte() > 0;
          if (value.fHasVersion) value.fVersion = stream->GetLong8();
          if (VError err = stream->GetLastError()) return err;
          // The controller is one this reader has or one of the objects added above.
          auto controller = kelp::VRefPtr<VValueController>::Adopt(RetainValueControllerWithID(value.fID));
          // If the reader has no value with this ID, the objects added by this reply are searched
          // in turn.
          for (auto it = newObjects.begin(); !controller && it != newObjects.end(); ++it) {
            controller = kelp::VRefPtr<VValueController>::Adopt(it->second->RetainValueControllerWithID(value.fID));
          }
          if (!controller) continue;  // a value this reader does not have: passed over
          if (controller->GetControllerType() != value.fItem.fType) return stream->SetError(kelp::VE_STREAM_BAD_DATA);
          // The form must read whole into a controller of the same class.
          auto scratch = kelp::VRefPtr<VValueController>::Adopt(VValueController::Factory(value.fItem.fType));
          // A type without a class here is passed over, and the value is not stored.
          if (!scratch) continue;
          // Parsing into a scratch controller proves the form reads whole. The real controller is
          // only read in _ApplyReply.
          VError checked = ReadCaptured(value.fItem, reply.fSwap, [&scratch](VStream* item) {
            return ReadHistoryAndValue(item, *scratch);
          });
          if (checked != kelp::VE_OK) return stream->SetError(kelp::VE_STREAM_BAD_DATA);
          reply.fValues.push_back(std::move(value));
        }
      }
      if (VError err = stream->GetLastError()) return err;
      // The siblings section is read only inside the values branch, after its tag byte. The writer
      // always puts the two in that order.
      if (stream->GetByte() == kTagSiblings) {
        reply.fHasSiblings = true;
        reply.fStamp = stream->GetLong();
        reply.fProcessCount = stream->GetLong();
        if (VError err = GetMonitorCount(stream, MonitorRecordsLeft(stream, 8), count)) return err;
        for (int32_t i = 0; i < count; ++i) {
          int32_t id = stream->GetLong();
          int32_t brother = stream->GetLong();
          if (VError err = stream->GetLastError()) return err;
          reply.fSiblings.emplace_back(id, brother);
        }
      }
    }
  } else if (reply.fKind == kKindFullState) {
    if (stream->GetByte() == kTagFullValues) {
      if (VError err = GetMonitorCount(stream, MonitorRecordsLeft(stream, 9), count)) return err;
      for (int32_t i = 0; i < count; ++i) {
        VValueController* made = nullptr;
        if (VError err = VValueController::ReadWithType(stream, made)) return err;
        auto controller = kelp::VRefPtr<VValueController>::Adopt(made);
        std::optional<int64_t> version;
        // Any flag of 1 or more means a 64-bit version follows.
        if (stream->GetByte() >= 1) version = stream->GetLong8();
        if (VError err = stream->GetLastError()) return err;
        // A value whose type has no class here comes back null and is not kept.
        if (controller) reply.fFullValues.emplace_back(std::move(controller), version);
      }
    }
    if (VError err = stream->GetLastError()) return err;
    if (stream->GetByte() == kTagArrays) {
      if (VError err = GetMonitorCount(stream, MonitorRecordsLeft(stream, 8), count)) return err;
      for (int32_t i = 0; i < count; ++i) {
        ItemBytes item;
        if (VError err = CaptureItem(stream, item)) return err;
        // The item type picks one of this controller's own arrays. Other types are passed over.
        VObjectsArrayController* array = item.fType == eVOC_User      ? static_cast<VObjectsArrayController*>(fUsers)
                                         : item.fType == eVOC_Process ? static_cast<VObjectsArrayController*>(fProcesses)
                                         : item.fType == eVOC_Console ? fConsole
                                                                      : nullptr;
        if (!array) continue;  // an array this reader does not know
        // The form must read whole into an array of the same class.
        kelp::VRefPtr<VObjectsArrayController> scratch;
        // The scratch array has the real array's class, so the same reading rules apply.
        if (item.fType == eVOC_User) scratch = kelp::VRefPtr<VObjectsArrayController>::Adopt(new VObjectsArrayController_Users);
        else if (item.fType == eVOC_Process) scratch = kelp::VRefPtr<VObjectsArrayController>::Adopt(new VObjectsArrayController_Processes);
        else scratch = kelp::VRefPtr<VObjectsArrayController>::Adopt(new VObjectsArrayController_Console);
        VError checked = ReadCaptured(item, reply.fSwap, [&scratch](VStream* in) { return scratch->ReadFromStream(in); });
        if (checked != kelp::VE_OK) return stream->SetError(kelp::VE_STREAM_BAD_DATA);
        reply.fArrays.emplace_back(array, std::move(item));
      }
    }
  }
  if (VError err = stream->GetLastError()) return err;
  if (stream->GetByte() == kTagMainSQL) {
    reply.fHasMainSQL = true;
    reply.fMainSQL = stream->GetLong();
  }
  return stream->GetLastError();
}

void VQ7ServerDataController::_ApplyReply(ParsedReply& reply) {
  if (reply.fKind == kKindChanges) {
    // Additions come first, so deletions and values in the same reply can reach the new objects.
    for (auto& entry : reply.fAdded) entry.fArray->AddObject(entry.fObject.Get(), entry.fVersion);
    for (auto [id, version] : reply.fDeleted) {
      // Each deleted ID is offered to every array.
      for (VObjectsArrayController* array : fArrays) array->DeleteObjectWithID(id, version);
    }
    if (reply.fAddedAny || !reply.fDeleted.empty()) fSiblingsChanged = true;
    for (ParsedReply::Value& value : reply.fValues) {
      auto controller = kelp::VRefPtr<VValueController>::Adopt(RetainValueControllerWithID(value.fID));
      if (!controller) continue;  // its object was deleted by this very reply
      controller->SetMainBrotherForID(value.fBrotherID);
      if (controller->GetMainBrotherChanged()) fSiblingsChanged = true;
      // The form has already read whole into a scratch controller of the same type.
      ReadCaptured(value.fItem, reply.fSwap, [&controller](VStream* item) { return ReadHistoryAndValue(item, *controller); });
      // A version goes into the index only when the reply carried one.
      if (value.fHasVersion) _RecordVersion(value.fID, value.fVersion);
    }
    if (reply.fHasSiblings) {
      fProcesses->SetServerLastVTaskManagerStamp(reply.fStamp, reply.fProcessCount);
      for (auto [id, brother] : reply.fSiblings) {
        // ID 0 entries and objects this reader lacks are skipped.
        if (id == 0) continue;
        auto object = kelp::VRefPtr<VObjectController>::Adopt(RetainObjectWithID(id));
        if (!object) continue;
        object->SetMainBrotherForID(brother);
        if (object->GetMainBrotherChanged()) fSiblingsChanged = true;
      }
    }
  } else if (reply.fKind == kKindFullState) {
    // The ID lookup and the version index start again and are refilled from the reply's values.
    fValuesByID.clear();
    fVersionIndex.clear();
    fLastVersionByID.clear();
    for (auto& [controller, version] : reply.fFullValues) {
      // The reference that the reply held passes to fValues, which DeInit releases.
      VValueController* made = controller.Forget();
      fValues.push_back(made);
      fValuesByID.emplace(made->GetID(), made);
      if (version) _RecordVersion(made->GetID(), *version);
      // fProgress takes its own reference to the new indicator and releases the one it held
      // before.
      if (auto* progress = dynamic_cast<VValueController_ProgressIndicator*>(made)) {
        progress->Retain();
        kelp::ReleaseRefCountable(fProgress);
        fProgress = progress;
      }
    }
    for (auto& entry : reply.fArrays) {
      VObjectsArrayController* array = entry.first;
      // The form already read whole into a scratch array, so it is now read into the real one.
      ReadCaptured(entry.second, reply.fSwap, [array](VStream* in) { return array->ReadFromStream(in); });
      // The first full state on a remote client lists each array, with its own reference for
      // fArrays.
      if (std::find(fArrays.begin(), fArrays.end(), array) == fArrays.end()) {
        array->Retain();
        _AddObjectsArrayController(array);
      }
    }
    // A full state always makes the siblings be relinked.
    fSiblingsChanged = true;
  }
  if (reply.fHasMainSQL) {
    auto object = kelp::VRefPtr<VObjectController>::Adopt(fProcesses->RetainObjectWithID(reply.fMainSQL));
    fProcesses->SetMainSQLVOC(object.Get(), true);
  }
  // Relinking by IDs takes fLock again on this thread. The flag is cleared either way.
  if (fSiblingsChanged) UpdateSiblingsWithIDs(true);
  fSiblingsChanged = false;
  // The version and last change time are taken from the reply only after everything else has been
  // applied.
  fVersion = reply.fVersion;
  fLastChangeTime = reply.fLastChangeTime;
}
