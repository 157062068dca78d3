// The console list, the shared progress indicator and the maintenance values.
#include "server/controllers/console_progress_maintenance.h"

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vsystem.h"
#include "server/controllers/monitor_stream.h"
#include "server/controllers/server_data_controller.h"
#include "server/monitor.h"
#include "tools/backup/backup_scheduler.h"
#include "tools/backup/backup_settings.h"

using kelp::VError;
using kelp::VStream;
using kelp::VString;
using kelp::VTime;

// =============================================================================================
// Console

bool VObjectsArrayController_Console::UpdateIfNeeded(uint32_t, VVCList&, int64_t) { return false; }

VObjectController_Console::VObjectController_Console() : VObjectController(VString("Console")) {}

// Types in the console range from eVVC_ConsoleFirst to eVVC_ConsoleLast get -1 as their minimum
// update interval, the same value the maintenance types below set once they need no timed refresh;
// types outside that range keep the base class's interval.
VValueController_ConsoleProxy::VValueController_ConsoleProxy(int32_t type) : fType(type) {
  if (fType >= eVVC_ConsoleFirst && fType <= eVVC_ConsoleLast) SetMinimumIntervalUpdate(-1);
}

VValueController_ConsoleProxy::VValueController_ConsoleProxy(const VString& name, int32_t type)
    : VStreamedValueController(name), fType(type) {
  if (fType >= eVVC_ConsoleFirst && fType <= eVVC_ConsoleLast) SetMinimumIntervalUpdate(-1);
}

// The console time reads as a date and time, the source as a long and the message as text; any
// other type answers -1.
int32_t VValueController_ConsoleProxy::GetValueType() const {
  switch (fType) {
    case eVVC_ConsoleTime: return eVVT_DateAndTime;
    case eVVC_ConsoleSource: return eVVT_Long;
    case eVVC_ConsoleMessage: return eVVT_Text;
    default: return -1;
  }
}

// Only the message type with a message already read gives text; every other case leaves out empty.
void VValueController_ConsoleProxy::GetFormattedString(VString& out) const {
  out.Clear();
  if (fType == eVVC_ConsoleMessage && fMessage) out = *fMessage;
}

// Leaves out untouched unless this is the time type and a time has been read.
void VValueController_ConsoleProxy::GetTime(VTime& out) const {
  if (fType == eVVC_ConsoleTime && fTime) out = *fTime;
}

// A time or message never read is written as a default VTime or an empty text, so a reader always
// finds one value in each field; unknown types write nothing and answer the stream's last error.
VError VValueController_ConsoleProxy::WriteValueToStream(VStream* stream) const {
  if (!stream) return kVE_MonitorNullStreamWrite;
  switch (fType) {
    case eVVC_ConsoleTime: PutMonitorTime(stream, fTime ? *fTime : VTime()); break;
    case eVVC_ConsoleSource: stream->PutLong(fSource); break;
    case eVVC_ConsoleMessage: stream->PutString(fMessage ? *fMessage : VString()); break;
    default: break;
  }
  return stream->GetLastError();
}

// Each value is read into a temporary and stored only when the stream reports no error, so a
// failed read keeps the previous value; unknown types read nothing and answer VE_OK.
VError VValueController_ConsoleProxy::ReadValueFromStream(VStream* stream) {
  if (!stream) return kVE_MonitorNullStreamRead;
  switch (fType) {
    case eVVC_ConsoleTime: {
      auto time = std::make_unique<VTime>();
      if (VError err = GetMonitorTime(stream, *time)) return err;
      fTime = std::move(time);
      break;
    }
    case eVVC_ConsoleSource: {
      int32_t source = stream->GetLong();
      if (VError err = stream->GetLastError()) return err;
      fSource = source;
      break;
    }
    case eVVC_ConsoleMessage: {
      auto message = std::make_unique<VString>();
      stream->GetString(*message);
      if (VError err = stream->GetLastError()) return err;
      fMessage = std::move(message);
      break;
    }
    default: break;
  }
  return kelp::VE_OK;
}

// =============================================================================================
// Progress indicator

VValueController_ProgressIndicator::VValueController_ProgressIndicator() { SetMinimumIntervalUpdate(-1); }

// Turns each new value into one signal by comparing it with the stored one: from kIdle, a value of
// -1 or more tells that a session will start; from a running value, kIdle triggers fDidStop; any
// other change tells progress. For example kIdle, 0.25, 0.5, kIdle gives start, progress, stop.
// The value is stored whatever signal was sent.
double VValueController_ProgressIndicator::SetReal(double value) {
  if (fValue == kIdle) {
    if (value >= -1.0) _Tell_WillStart(fSourceID, fText);
  } else if (value == kIdle) {
    fDidStop.Trigger(fSourceID);
  } else {
    _Tell_Progress(fSourceID, value, fText);
  }
  fValue = value;
  _ForceNextUpdate(false);
  return value;
}

// Text, real and source, in the order ReadValueFromStream reads them back.
VError VValueController_ProgressIndicator::WriteValueToStream(VStream* stream) const {
  if (!stream) return kVE_MonitorNullStreamWrite;
  stream->PutString(fText);
  stream->PutReal(fValue);
  stream->PutLong(fSourceID);
  return stream->GetLastError();
}

// A reader that receives a server's indicator raises the signals on its side with the server's text
// and source.
VError VValueController_ProgressIndicator::ReadValueFromStream(VStream* stream) {
  // All three fields are read before any is stored, so a failed read changes nothing.
  if (!stream) return kVE_MonitorNullStreamRead;
  VString text;
  stream->GetString(text);
  double value = stream->GetReal();
  int32_t source = stream->GetLong();
  if (VError err = stream->GetLastError()) return err;
  // Text and source are set before SetReal so that its start, progress or stop signal carries the
  // server's text and source rather than the previous ones.
  fText = text;
  fSourceID = source;
  _ForceNextUpdate(false);
  SetReal(value);
  return kelp::VE_OK;
}

// =============================================================================================
// Maintenance

namespace {

// The open database's backup settings when they schedule backups, else null.
const sBackupPref* ScheduledBackupSettings() {
  VBackupPref* preferences = gBackupPref;
  if (!preferences || preferences->GetPrefs().fFrequency == kBackupNever) return nullptr;
  return &preferences->GetPrefs();
}

}  // namespace

// Each type's polling interval is set by _ResetUpdateIntervals from its type.
VValueController_MaintenanceInfoProxy::VValueController_MaintenanceInfoProxy(int32_t type) : fType(type) {
  _ResetUpdateIntervals();
}

VValueController_MaintenanceInfoProxy::VValueController_MaintenanceInfoProxy(const VString& name, int32_t type)
    : VStreamedValueController(name), fType(type) {
  _ResetUpdateIntervals();
}

// Returns the request log flag to not running and restores the per-type intervals that
// _UpdateValue may have changed.
void VValueController_MaintenanceInfoProxy::_Init() {
  fRequestLogRunning = false;
  _ResetUpdateIntervals();
}

// Intervals are in milliseconds: verification, uptime and request log values every second, the
// backup times every ten seconds, the log status every three seconds. The rest get -1 and change
// when a related value forces them through _ForceTypes or when they are read from a stream.
void VValueController_MaintenanceInfoProxy::_ResetUpdateIntervals() {
  switch (fType) {
    case eVVC_LastVerification:
    case eVVC_LastVerificationStatus:
    case eVVC_Uptime:
    case eVVC_RequestLog:
    case eVVC_RequestLogUptime: SetMinimumIntervalUpdate(1000); break;
    case eVVC_LastBackup:
    case eVVC_NextBackup: SetMinimumIntervalUpdate(10000); break;
    case eVVC_RequestLogStatus: SetMinimumIntervalUpdate(3000); break;
    case eVVC_LastCompaction:
    case eVVC_LastCompactionStatus:
    case eVVC_LastBackupStatus:
    case eVVC_BackupNeededSpace:
    case eVVC_BackupAvailableSpace: SetMinimumIntervalUpdate(-1); break;
    default: break;
  }
}

// The type chosen here says which getter holds the value: date and time types answer through
// GetTime, real ones through GetReal and long ones through GetLong.
int32_t VValueController_MaintenanceInfoProxy::GetValueType() const {
  switch (fType) {
    case eVVC_LastVerification:
    case eVVC_LastCompaction:
    case eVVC_LastBackup:
    case eVVC_NextBackup: return eVVT_DateAndTime;
    case eVVC_BackupNeededSpace:
    case eVVC_BackupAvailableSpace: return eVVT_Real;
    case eVVC_LastVerificationStatus:
    case eVVC_LastCompactionStatus:
    case eVVC_Uptime:
    case eVVC_LastBackupStatus:
    case eVVC_RequestLog:
    case eVVC_RequestLogUptime:
    case eVVC_RequestLogStatus: return eVVT_Long;
    default: return -1;
  }
}

void VValueController_MaintenanceInfoProxy::GetTime(VTime& out) const {
  switch (fType) {
    case eVVC_LastVerification: out = fLastVerification; break;
    case eVVC_LastCompaction: out = fLastCompaction; break;
    case eVVC_LastBackup: out = fLastBackup; break;
    case eVVC_NextBackup: out = fNextBackup; break;
    default: break;
  }
}

// Uptime is given in whole seconds, truncated; the request log uptime divides milliseconds by
// 1000, so 90500 ms gives 90.
int32_t VValueController_MaintenanceInfoProxy::GetLong() const {
  switch (fType) {
    case eVVC_LastVerificationStatus: return fVerificationStatus;
    case eVVC_LastCompactionStatus: return fCompactionStatus;
    case eVVC_Uptime: return int32_t(fUptime.ConvertToSeconds());
    case eVVC_LastBackupStatus: return fLastBackupError;
    case eVVC_RequestLog: return fRequestLogRunning ? 1 : 0;
    case eVVC_RequestLogUptime: return int32_t(fRequestLogUptime.ConvertToMilliseconds() / 1000);
    case eVVC_RequestLogStatus: return fRequestLogFilesStatus;
    default: return 0;
  }
}

double VValueController_MaintenanceInfoProxy::GetReal() const {
  if (fType == eVVC_BackupNeededSpace) return fNeededSpace;
  if (fType == eVVC_BackupAvailableSpace) return fAvailableSpace;
  return 0.0;
}

// Asks the monitor's data controller to refresh the given types; without a monitor or a data
// controller nothing happens.
void VValueController_MaintenanceInfoProxy::_ForceTypes(std::vector<int32_t> types) {
  VQ7Monitor* monitor = VQ7Monitor::Get();
  if (VQ7ServerDataController* data = monitor ? monitor->GetDataController() : nullptr) {
    data->ForceValuesUpdate(types);
  }
}

// Answers true when the stored value changed, or for some types when the update was forced, so
// that the new value goes out.
bool VValueController_MaintenanceInfoProxy::_UpdateValue(uint32_t /*now*/) {
  VQ7Monitor* monitor = VQ7Monitor::Get();
  switch (fType) {
    case eVVC_LastVerification:
    case eVVC_LastVerificationStatus: {
      // No verification tool exists yet: the last verification is none (a null time, status 0).
      const VTime time;
      const int32_t status = 0;
      bool changed;
      // A forced update counts as a change; after this first check the interval becomes -1, so the
      // value is looked at again only when forced.
      if (fType == eVVC_LastVerification) {
        changed = IsForced() || !(time == fLastVerification);
        if (changed) fLastVerification = time;
      } else {
        changed = IsForced() || status != fVerificationStatus;
        fVerificationStatus = status;
      }
      _ClearForced();
      SetMinimumIntervalUpdate(-1);
      return changed;
    }
    case eVVC_LastCompaction:
    case eVVC_LastCompactionStatus: {
      // No compaction tool exists yet: the last compaction is none.
      const VTime time;
      const int32_t status = 0;
      // Unlike verification, compaction ignores IsForced: an unchanged value answers false even
      // when forced.
      if (fType == eVVC_LastCompaction) {
        if (time == fLastCompaction) return false;
        fLastCompaction = time;
        return true;
      }
      if (status == fCompactionStatus) return false;
      fCompactionStatus = status;
      return true;
    }
    case eVVC_Uptime: {
      VQ7Database* database = monitor ? monitor->GetQ7DatabaseApplication() : nullptr;
      if (!database) return false;
      VTime opened;
      // Fills in both the opening time and fUptime, which GetLong and WriteValueToStream report.
      VQ7Monitor::GetApplicationOpeningTime(database, opened, fUptime);
      // Every second until the database has been open a second, then every minute.
      int32_t interval = GetMinimumIntervalUpdate();
      // Example: with an interval of 1000 and an uptime of 1500 ms the interval becomes 60000; a
      // null opening time, or one whose milliseconds part is 0, brings an interval above 1000 back
      // to 1000.
      if (opened.IsNull() || opened.GetMilliseconds() == 0) {
        if (interval > 1000) SetMinimumIntervalUpdate(1000);
      } else if (interval >= 1 && interval <= 59999 && fUptime.ConvertToMilliseconds() > 1000) {
        SetMinimumIntervalUpdate(60000);
      }
      // Uptime always counts as changed, so it is sent at each interval.
      return true;
    }
    case eVVC_LastBackup: {
      VTime last;
      // Without backup settings the last backup time stays a null time.
      if (gBackupPref) gBackupPref->GetPrefs().GetLastBackupTime(last);
      if (last == fLastBackup) return false;
      fLastBackup = last;
      // A new last backup time forces the backup status to be read again, since a new backup can
      // bring a new error.
      _ForceTypes({eVVC_LastBackupStatus});
      return true;
    }
    case eVVC_LastBackupStatus: {
      // A forced update here does not by itself count as a change; only a different error code
      // does.
      const int32_t error = xBackupGetLastError();
      bool changed = error != fLastBackupError;
      fLastBackupError = error;
      _ClearForced();
      SetMinimumIntervalUpdate(-1);
      return changed;
    }
    case eVVC_NextBackup: {
      VTime next;
      // The next backup time is a null time when backups are not scheduled or there is no
      // scheduler.
      if (ScheduledBackupSettings() && gBackupScheduler) gBackupScheduler->ComputeNextScheduledBackup(next);
      if (next == fNextBackup) return false;
      fNextBackup = next;
      // A new next backup time forces both space values, which depend on the next backup.
      _ForceTypes({eVVC_BackupNeededSpace, eVVC_BackupAvailableSpace});
      return true;
    }
    case eVVC_BackupNeededSpace:
    case eVVC_BackupAvailableSpace: {
      double space = 0.0;
      // Both values are 0 when backups are not scheduled; available space is also 0 with an empty
      // destination folder or a failed volume query.
      if (const sBackupPref* settings = ScheduledBackupSettings()) {
        if (fType == eVVC_BackupNeededSpace) {
          space = double(gBackupPref->EvaluateNextBackupSize());
        } else if (!settings->fDestinationFolder.IsEmpty()) {
          kelp::sLONG8 free = 0;
          kelp::StErrorContextInstaller quiet(false);
          // A destination folder that does not exist has no space.
          if (kelp::VSystem::GetVolumeFreeSpace(kelp::VFilePath(settings->fDestinationFolder), &free, nullptr, true) ==
              kelp::VE_OK) {
            space = double(free);
          }
        }
      }
      // The reference picks the field of this controller's type, so one comparison serves both
      // space values.
      double& stored = fType == eVVC_BackupNeededSpace ? fNeededSpace : fAvailableSpace;
      bool changed = space != stored;
      stored = space;
      _ClearForced();
      SetMinimumIntervalUpdate(-1);
      return changed;
    }
    case eVVC_RequestLog: {
      // The request log does not exist yet: it never records.
      const bool running = false;
      // Only a real change forces the log status; a forced update below is reported as a change
      // without forcing it.
      bool changed = running != fRequestLogRunning;
      if (changed) {
        fRequestLogRunning = running;
        _ForceTypes({eVVC_RequestLogStatus});
      }
      if (IsForced()) {
        _ClearForced();
        changed = true;
      }
      return changed;
    }
    case eVVC_RequestLogUptime: {
      // Zero while the log does not record, which is always so until it exists.
      if (fRequestLogUptime.ConvertToMilliseconds() == 0) return false;
      fRequestLogUptime.FromNbMilliseconds(0);
      if (VValueController* group = GetAssociatedDirtyDialQ7VarController()) group->ForceNextUpdate(true);
      return true;
    }
    case eVVC_RequestLogStatus: {
      // Without a request logger the files' status stays as it is (unknown) and is asked again.
      if (fRequestLogFilesStatus != -1) SetMinimumIntervalUpdate(-1);
      return false;
    }
    default: return false;
  }
}

// Each type is written in its own encoding: times through PutMonitorTime, durations through their
// own WriteToStream, the request log flag as one byte; ReadValueFromStream must read the same
// encoding for each type.
VError VValueController_MaintenanceInfoProxy::WriteValueToStream(VStream* stream) const {
  if (!stream) return kVE_MonitorNullStreamWrite;
  switch (fType) {
    case eVVC_LastVerification: PutMonitorTime(stream, fLastVerification); break;
    case eVVC_LastCompaction: PutMonitorTime(stream, fLastCompaction); break;
    case eVVC_LastBackup: PutMonitorTime(stream, fLastBackup); break;
    case eVVC_NextBackup: PutMonitorTime(stream, fNextBackup); break;
    case eVVC_LastVerificationStatus: stream->PutLong(fVerificationStatus); break;
    case eVVC_LastCompactionStatus: stream->PutLong(fCompactionStatus); break;
    case eVVC_LastBackupStatus: stream->PutLong(fLastBackupError); break;
    case eVVC_RequestLogStatus: stream->PutLong(fRequestLogFilesStatus); break;
    case eVVC_Uptime: fUptime.WriteToStream(stream); break;
    case eVVC_RequestLogUptime: fRequestLogUptime.WriteToStream(stream); break;
    case eVVC_BackupNeededSpace: stream->PutReal(fNeededSpace); break;
    case eVVC_BackupAvailableSpace: stream->PutReal(fAvailableSpace); break;
    case eVVC_RequestLog: stream->PutByte(fRequestLogRunning ? 1 : 0); break;
    default: break;
  }
  return stream->GetLastError();
}

// The long, duration and real helpers store a value only when the stream reports no error, so a
// failed read keeps the old one; times are read straight into their field.
VError VValueController_MaintenanceInfoProxy::ReadValueFromStream(VStream* stream) {
  if (!stream) return kVE_MonitorNullStreamRead;
  auto readTime = [stream](VTime& into) { GetMonitorTime(stream, into); };
  auto readLong = [stream](int32_t& into) {
    int32_t value = stream->GetLong();
    if (stream->GetLastError() == kelp::VE_OK) into = value;
  };
  auto readDuration = [stream](kelp::VDuration& into) {
    kelp::VDuration duration;
    duration.ReadFromStream(stream);
    if (stream->GetLastError() == kelp::VE_OK) into = duration;
  };
  auto readReal = [stream](double& into) {
    double value = stream->GetReal();
    if (stream->GetLastError() == kelp::VE_OK) into = value;
  };
  switch (fType) {
    case eVVC_LastVerification: readTime(fLastVerification); break;
    case eVVC_LastCompaction: readTime(fLastCompaction); break;
    case eVVC_LastBackup: readTime(fLastBackup); break;
    case eVVC_NextBackup: readTime(fNextBackup); break;
    case eVVC_LastVerificationStatus: readLong(fVerificationStatus); break;
    case eVVC_LastCompactionStatus: readLong(fCompactionStatus); break;
    case eVVC_LastBackupStatus: readLong(fLastBackupError); break;
    case eVVC_RequestLogStatus: readLong(fRequestLogFilesStatus); break;
    case eVVC_Uptime: readDuration(fUptime); break;
    case eVVC_RequestLogUptime: readDuration(fRequestLogUptime); break;
    case eVVC_BackupNeededSpace: readReal(fNeededSpace); break;
    case eVVC_BackupAvailableSpace: readReal(fAvailableSpace); break;
    case eVVC_RequestLog: {
      uint8_t byte = stream->GetByte();
      // Bytes 1 to 127 mean running; 0 and 128 to 255 mean not running.
      if (stream->GetLastError() == kelp::VE_OK) fRequestLogRunning = byte >= 1 && byte <= 127;
      break;
    }
    default: break;
  }
  return stream->GetLastError();
}
