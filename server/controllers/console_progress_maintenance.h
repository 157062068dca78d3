// The console list (lines read from a server's monitor stream), the shared progress indicator of a
// running administration action, and the maintenance values (last verification, compaction and
// backup, the next backup and its space, the request log).
#pragma once

#include <memory>

#include "platform/basalt/vduration.h"
#include "platform/basalt/vsignal.h"
#include "platform/basalt/vtime.h"
#include "server/controllers/object_controller.h"
#include "server/controllers/value_controller.h"

// ---------------------------------------------------------------------------------------------
// Console list. The program makes no console lines of its own: the list holds what streams bring.

class VObjectsArrayController_Console : public VObjectsArrayController {
 public:
  int32_t GetControllerType() const override { return eVOC_Console; }
  // Lines come only from streams: nothing to read, no change.
  bool UpdateIfNeeded(uint32_t now, VVCList& updated, int64_t version) override;
};

class VObjectController_Console : public VObjectController {
 public:
  VObjectController_Console();
  int32_t GetControllerType() const override { return eVOC_Console; }
  int32_t GetCountOfVVCsInOneRow() const override { return 3; }
};

// One value of a console line: its time (82), its source (83: 1 web server, 2 SQL server, 3 database
// server) or its message (84).
class VValueController_ConsoleProxy : public VStreamedValueController {
 public:
  explicit VValueController_ConsoleProxy(int32_t type);
  // A named value, as a server that has console lines makes them.
  VValueController_ConsoleProxy(const kelp::VString& name, int32_t type);

  int32_t GetControllerType() const override { return fType; }
  int32_t GetValueType() const override;
  void GetFormattedString(kelp::VString& out) const override;
  int32_t GetLong() const override { return fType == eVVC_ConsoleSource ? fSource : -1; }
  void GetTime(kelp::VTime& out) const override;
  kelp::VError ReadValueFromStream(kelp::VStream* stream) override;
  kelp::VError WriteValueToStream(kelp::VStream* stream) const override;

  // What a server that has console lines sets before streaming them.
  void SetTime(const kelp::VTime& time) { fTime = std::make_unique<kelp::VTime>(time); }
  void SetSource(int32_t source) { fSource = source; }
  void SetMessage(const kelp::VString& message) { fMessage = std::make_unique<kelp::VString>(message); }

 protected:
  bool _UpdateValue(uint32_t) override { return true; }

 private:
  int32_t fType;
  std::unique_ptr<kelp::VTime> fTime;       // none until read
  int32_t fSource = -1;
  std::unique_ptr<kelp::VString> fMessage;  // none until read
};

// ---------------------------------------------------------------------------------------------
// The shared progress indicator (type 1): the text, the fraction and the source of the action that
// reports progress. -2 is idle; moving it raises will-start, progress and did-stop (see SetReal).

class VValueController_ProgressIndicator : public VStreamedValueController {
 public:
  static constexpr double kIdle = -2.0;

  VValueController_ProgressIndicator();

  int32_t GetControllerType() const override { return eVVC_ProgressIndicator; }
  int32_t GetValueType() const override { return eVVT_Text; }
  void GetFormattedString(kelp::VString& out) const override { out = fText; }
  double GetReal() const override { return fValue; }
  virtual void SetSourceID(int32_t source) { fSourceID = source; }
  virtual int32_t GetSourceID() const { return fSourceID; }
  void SetText(const kelp::VString& text) { fText = text; }

  // Moves the indicator and answers value: from idle, a value of -1 or more raises will-start (a
  // lower one is stored silently); while running, -2 raises did-stop and any other value progress.
  // The next refresh round counts the indicator as changed.
  double SetReal(double value);

  using WillStartSignal = kelp::VSignalT<int, kelp::VString>;
  using ProgressSignal = kelp::VSignalT<int, double, kelp::VString>;
  using DidStopSignal = kelp::VSignalT<int>;
  WillStartSignal& GetSignal_WillStart() { return fWillStart; }
  ProgressSignal& GetSignal_Progress() { return fProgress; }
  DidStopSignal& GetSignal_DidStop() { return fDidStop; }

  kelp::VError ReadValueFromStream(kelp::VStream* stream) override;
  kelp::VError WriteValueToStream(kelp::VStream* stream) const override;

 protected:
  bool _UpdateValue(uint32_t) override { return true; }
  void _Tell_WillStart(int32_t source, const kelp::VString& text) { fWillStart.Trigger(source, kelp::VString(text)); }
  void _Tell_Progress(int32_t source, double value, const kelp::VString& text) {
    fProgress.Trigger(source, value, kelp::VString(text));
  }

 private:
  kelp::VString fText;
  double fValue = kIdle;
  int32_t fSourceID = 0;
  WillStartSignal fWillStart{2};
  ProgressSignal fProgress{2};
  DidStopSignal fDidStop{2};
};

// ---------------------------------------------------------------------------------------------
// The maintenance values (types 85 to 97). Verification, compaction and the request log have no
// service in the program yet: their values read as none (a null time, status 0, the log off and
// its files' status unknown). The backup values come from the backup settings and scheduler of the
// open database.

class VValueController_MaintenanceInfoProxy : public VStreamedValueController {
 public:
  explicit VValueController_MaintenanceInfoProxy(int32_t type);
  VValueController_MaintenanceInfoProxy(const kelp::VString& name, int32_t type);

  int32_t GetControllerType() const override { return fType; }
  int32_t GetValueType() const override;
  int32_t GetLong() const override;
  double GetReal() const override;
  void GetTime(kelp::VTime& out) const override;
  kelp::VError ReadValueFromStream(kelp::VStream* stream) override;
  kelp::VError WriteValueToStream(kelp::VStream* stream) const override;

 protected:
  bool _UpdateValue(uint32_t now) override;

 private:
  void _Init();
  void _ResetUpdateIntervals();
  // Asks the monitor's data controller to read the values of types at the next round (now when
  // they come later in this round).
  static void _ForceTypes(std::vector<int32_t> types);

  int32_t fType;
  kelp::VTime fLastVerification;
  int32_t fVerificationStatus = 0;
  kelp::VTime fLastCompaction;
  int32_t fCompactionStatus = 0;
  kelp::VDuration fUptime;
  kelp::VTime fLastBackup;
  int32_t fLastBackupError = 0;
  kelp::VTime fNextBackup;
  double fNeededSpace = 0;
  double fAvailableSpace = 0;
  bool fRequestLogRunning = false;
  kelp::VDuration fRequestLogUptime;
  int32_t fRequestLogFilesStatus = -1;
};
