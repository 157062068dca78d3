// VValueController: one monitored value of a running server (the local time, the memory load, a
// value of one user or one process...), the abstract base of every monitored value. It holds the rules
// of when the value may be read again, a time history of the value for the graphs, the names of the
// language variables that show it, and the stream form that lets a remote administration client
// rebuild the same value. Subclasses read the value itself and stream it after the base form.
//
// Times are milliseconds on the clock of the owner, who passes "now" to UpdateIfNeeded and
// InsertNewValueInHistoryNow: the controller never reads a clock itself.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "platform/basalt/vcritical_section.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VStream;
class VTime;
}  // namespace kelp

class VQ7Monitor;
class VObjectController;

// The types of value controllers, by the class that the factory makes for each (see Factory).
enum EValueControllerType : int32_t {
  eVVC_LocalTime = 0,
  eVVC_ProgressIndicator = 1,
  eVVC_MachineName = 2,
  eVVC_SystemVersion = 3,
  eVVC_ProcessorType = 4,
  eVVC_IPAddresses = 5,
  eVVC_AllowedToGetSystemInfo = 13,
  eVVC_VolumeShadowCopy = 15,
  eVVC_HardDrive = 16,
  eVVC_PhysicalMemory = 17,
  eVVC_VirtualMemory = 18,
  eVVC_MemoryFirst = 17,
  eVVC_MemoryLast = 18,
  eVVC_Processors = 19,
  eVVC_Network = 20,
  eVVC_ProcessFirst = 21,
  eVVC_ProcessLast = 28,
  eVVC_UserFirst = 29,
  eVVC_UserLast = 39,
  eVVC_DatabaseInfoFirst = 40,
  eVVC_DatabaseInfoLast = 54,
  eVVC_SQLInfoFirst = 55,
  eVVC_SQLInfoLast = 63,
  eVVC_WebServerFirst = 64,
  eVVC_WebServerLast = 80,
  eVVC_WebServicesServer = 81,
  eVVC_ConsoleFirst = 82,
  eVVC_ConsoleTime = 82,
  eVVC_ConsoleSource = 83,
  eVVC_ConsoleMessage = 84,
  eVVC_ConsoleLast = 84,
  eVVC_MaintenanceInfoFirst = 85,
  eVVC_LastVerification = 85,
  eVVC_LastVerificationStatus = 86,
  eVVC_LastCompaction = 87,
  eVVC_LastCompactionStatus = 88,
  eVVC_Uptime = 89,
  eVVC_LastBackup = 90,
  eVVC_LastBackupStatus = 91,
  eVVC_NextBackup = 92,
  eVVC_BackupNeededSpace = 93,
  eVVC_BackupAvailableSpace = 94,
  eVVC_RequestLog = 95,
  eVVC_RequestLogUptime = 96,
  eVVC_RequestLogStatus = 97,
  eVVC_MaintenanceInfoLast = 97,
};

// How the administration window shows a value (GetValueType), and which getter it uses.
enum EValueControllerValueType : int32_t {
  eVVT_Text = 0,         // GetFormattedString
  eVVT_Real = 1,         // GetReal
  eVVT_Long = 2,         // GetLong
  eVVT_Picture = 3,      // RetainPicture
  eVVT_Time = 4,         // GetTime, shown as seconds
  eVVT_DateAndTime = 5,  // GetTime, in two variables (date and time)
  eVVT_LongList = 6,     // GetLongList
  eVVT_RealList = 7,     // GetRealList
};

// One step of the automatic widening of a history: the update interval used while the history spans
// between the two bounds (milliseconds).
class VHistoryUpdateInfos : public kelp::VObject {
 public:
  VHistoryUpdateInfos(uint32_t interval, uint32_t lower, uint32_t upper)
      : fUpdateInterval(interval), fLowerBound(lower), fUpperBound(upper) {}
  uint32_t fUpdateInterval;
  uint32_t fLowerBound;
  uint32_t fUpperBound;
};

// One sample of a history.
struct VHistoryEntry {
  uint32_t fTime;  // milliseconds on the owner's clock
  float fValue;
  bool operator==(const VHistoryEntry&) const = default;
};
using VHistorySeries = std::deque<VHistoryEntry>;

// A history never holds more entries than this, whatever its duration and interval; a stream that
// announces more is refused.
constexpr int32_t kMaxHistoryEntries = 1 << 20;

class VValueController : public kelp::VObject, public kelp::IRefCountable {
 public:
  VValueController();
  explicit VValueController(const kelp::VString& name);
  VValueController(const VValueController&) = delete;
  VValueController& operator=(const VValueController&) = delete;

  // A new controller of the class of type (one reference), or null for a type without class: the
  // types of EValueControllerType; a class that is built installs its maker with SetFactoryCreator.
  static VValueController* Factory(int32_t type);
  using Creator = std::function<VValueController*(int32_t type)>;
  // Installs the maker of the types first..last (within 0..97); returns the maker it replaces for
  // first. A null maker takes the types out of the factory.
  static Creator SetFactoryCreator(int32_t first, int32_t last, Creator creator);

  // ======== the virtual operations, in the order of the controllers' table
  virtual void Reinit() {}
  // Reads the value when it is due (see the .cpp) and says whether it counts as updated at version.
  virtual bool UpdateIfNeeded(uint32_t now, int64_t version);
  virtual int32_t GetControllerType() const = 0;
  virtual int32_t GetValueType() const = 0;
  virtual void GetFormattedString(kelp::VString& out) const { (void)out; }
  virtual int32_t GetLong() const { return -1; }
  virtual double GetReal() const { return -1.0; }
  virtual void GetTime(kelp::VTime& out) const { (void)out; }
  // A picture of the value (retained), or null.
  virtual kelp::IRefCountable* RetainPicture() const { return nullptr; }
  virtual void GetLongList(std::vector<int32_t>& out) const { (void)out; }
  virtual void GetRealList(std::vector<double>& out) const { (void)out; }
  virtual void AddToLong(int32_t delta) { (void)delta; }
  virtual void AddToReal(double delta) { (void)delta; }
  virtual void SetHistoryAutoUpdateInfos(bool on);
  virtual double GetHistoryMinimumLimit() const { return 0.0; }
  // -1: no fixed maximum.
  virtual double GetHistoryMaximumLimit() const { return -1.0; }
  // The unit shown by the graph; none by default.
  virtual void GetHistoryUnity(kelp::VString& out) const { (void)out; }
  // The base form and the history; subclasses read and write their value after it. The integer is
  // passed on unchanged and has no effect.
  virtual kelp::VError ReadFromStream(kelp::VStream* stream, int32_t param = 0);
  virtual kelp::VError WriteToStream(kelp::VStream* stream, int32_t param = 0) const;
  virtual kelp::VError ReadValueFromStream(kelp::VStream* stream) = 0;
  virtual kelp::VError WriteValueToStream(kelp::VStream* stream) const = 0;

  // ======== name and identity
  void GetName(kelp::VString& out) const { out = fName; }
  int32_t GetID() const { return fID; }
  int64_t GetVersion() const { return fVersion; }

  // ======== update rules
  void SetMinimumIntervalUpdate(int32_t ms) { fMinimumIntervalUpdate = ms; }
  int32_t GetMinimumIntervalUpdate() const { return fMinimumIntervalUpdate; }
  // The next UpdateIfNeeded reads the value whatever the interval; forced also asks the subclass to
  // re-read unconditionally.
  void ForceNextUpdate(bool forced);
  void _ForceNextUpdate(bool forced) { ForceNextUpdate(forced); }
  void CancelForceNextUpdate();
  bool IsUpToDate() const { return fUpToDate; }
  bool IsForced() const { return fForced; }
  // The controller whose next update is forced when this value changes (retained; may be null).
  void SetAssociatedDirtyDialQ7VarController(VValueController* controller);
  VValueController* GetAssociatedDirtyDialQ7VarController() const { return fAssociated; }

  // ======== history
  void ActivateValuesHistory(uint32_t duration);
  bool IsHistoryActive() const { return fHistoryActive; }
  void SetHistoryDuration(uint32_t duration);
  uint32_t GetHistoryDuration() const { return fHistoryDuration; }
  uint32_t GetHistoryStartTime() const { return fHistoryStartTime; }
  int32_t GetHistoryCurrentStep() const { return fCurrentStep; }
  int32_t GetHistoryStepCount() const { return fStepCount; }
  void InsertNewValueInHistoryNow(uint32_t now, double value, bool merged, bool autoUpdate);
  void _DoAutoUpdateHistoryFrequency();
  // The series the graph shows: the merged one when the values of siblings are merged here.
  void CopyValuesHistory(VHistorySeries& out) const;
  void ClearHistory();
  const VHistorySeries& GetMainSeries() const { return fMainSeries; }
  const VHistorySeries& GetMergedSeries() const { return fMergedSeries; }

  // ======== streams
  // The history form, sending of each series only the entries newer than since.
  kelp::VError WriteHistoryToStream(kelp::VStream* stream, uint32_t since) const;
  kelp::VError ReadHistoryFromStream(kelp::VStream* stream);
  kelp::VError _WriteHistoryToStream(kelp::VStream* stream, uint32_t since,
                                     const VHistorySeries& series) const;
  kelp::VError _ReadHistoryFromStream(kelp::VStream* stream, VHistorySeries& series);

  // Writes type, the length of the form and the form of controller (see monitor_stream.h).
  static kelp::VError WriteWithType(kelp::VStream* stream, const VValueController& controller);
  // Reads what WriteWithType wrote: a new controller (one reference) in out, or null with VE_OK when
  // the type has no class here (the item is skipped).
  static kelp::VError ReadWithType(kelp::VStream* stream, VValueController*& out);

  // ======== family
  void SetParentObjectController(VObjectController* parent) { fParentObject = parent; }
  VObjectController* GetParentObjectController() const { return fParentObject; }
  void SetMainBrother(VValueController* brother);
  void SetMainBrotherForID(int32_t id);
  void CheckAndUpdateMainBrotherWithID();
  void ReleaseRefToMainBrother();
  VValueController* GetMainBrother() const { return fMainBrother; }
  int32_t GetMainBrotherID() const { return fMainBrotherID; }
  bool GetMainBrotherChanged() const { return fMainBrotherChanged; }
  void SetMainBrotherChanged(bool changed) { fMainBrotherChanged = changed; }
  bool MustReturnMergedValues() const;

  // ======== variable names
  kelp::VString GetVariableName() const;
  kelp::VString GetTimeVariableName() const;
  kelp::VString GetDateVariableName() const;
  kelp::VString GetDirtyVariableName() const { return fDirtyVariableName; }
  bool NeedsIsDirtyQ7Variable() const { return fNeedsDirtyVariable; }
  void SetNeedsIsDirtyQ7Variable(bool needs);

 protected:
  ~VValueController() override;

  // The subclass reads its value; true when it changed.
  virtual bool _UpdateValue(uint32_t now) {
    (void)now;
    return false;
  }
  void _SetName(const kelp::VString& name);
  void _DefineDirtyVariableName();
  // The value changed outside _UpdateValue: the next UpdateIfNeeded reports a change.
  void _SetPendingChange() { fPendingChange = true; }
  // Subclasses that honour a forced update clear it after their read.
  void _ClearForced() { fForced = false; }

  kelp::VCriticalSection fLock;  // for subclasses that update fields from another thread

 private:
  void _InsertNewValueInHistoryNow(uint32_t now, double value, VHistorySeries& series, bool autoUpdate);
  void _ApplyHistoryStep(int32_t step);

  VQ7Monitor* fMonitor;                           // the monitor singleton
  VValueController* fAssociated = nullptr;       // retained; forced when this value changes
  int32_t fMinimumIntervalUpdate = -1;            // <= 0: read once, then only when forced
  bool fHistoryActive = false;
  std::vector<VHistoryUpdateInfos> fHistorySteps;  // empty unless automatic steps are on
  int32_t fStepCount = 0;
  int32_t fCurrentStep = 0;                        // index into fHistorySteps
  bool fForced = false;
  bool fPendingChange = false;
  kelp::VString fName;
  mutable kelp::VString fVariableName;      // built on first request
  kelp::VString fDirtyVariableName;         // defined when a dirty variable is needed
  mutable kelp::VString fTimeVariableName;  // built on first request
  mutable kelp::VString fDateVariableName;  // built on first request
  int32_t fID;
  uint32_t fNextUpdateTime = 0;
  bool fUpToDate = false;                 // false until the first read, and after a forced one
  bool fNeedsDirtyVariable = false;
  uint32_t fHistoryDuration = 60000;      // never below 60000
  uint32_t fHistoryStartTime = 0;         // time of the first entry since activation; 0 = none
  VHistorySeries fMainSeries;
  VHistorySeries fMergedSeries;           // the values merged from siblings
  int64_t fVersion = 0;                   // data version of the last change
  VObjectController* fParentObject = nullptr;  // not retained
  VValueController* fMainBrother = nullptr;    // retained unless this
  int32_t fMainBrotherID = 0;
  bool fMainBrotherChanged = false;
};

// A controller whose stream form is the base form followed by its value (what every concrete class
// streams).
class VStreamedValueController : public VValueController {
 public:
  using VValueController::VValueController;
  kelp::VError ReadFromStream(kelp::VStream* stream, int32_t param = 0) override;
  kelp::VError WriteToStream(kelp::VStream* stream, int32_t param = 0) const override;
};

// Applied to a controller pointer: mode 0 empties both history series, mode 1 releases the
// controller and sets the pointer to null.
struct FunctorForVVC {
  explicit FunctorForVVC(uint8_t mode) : fMode(mode) {}
  void operator()(VValueController*& controller) const;
  uint8_t fMode;
};
