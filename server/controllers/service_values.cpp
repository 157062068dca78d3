// The database, SQL server, web server and web services values (service_values.h).
#include "server/controllers/service_values.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "components/http/http_server_component.h"
#include "components/sqls/sql_server.h"
#include "engine/strata_base.h"
#include "engine/strata_manager.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vsystem.h"
#include "server/controllers/machine_values.h"
#include "server/controllers/monitor_stream.h"
#include "server/monitor.h"
#include "sql/sql_remote_server.h"
#include "structure/q7_database.h"
#include "web/web_server.h"
#include "web/web_services.h"
#include "web/web_settings.h"

using kelp::VDuration;
using kelp::VError;
using kelp::VStream;
using kelp::VString;
using kelp::VTime;

namespace {

// Guards sFacts. SetQ7MonitorServiceFacts writes the struct under this lock and Facts() copies it
// under the same lock, so a controller reading on the monitor task never sees a struct that is
// only partly replaced.
std::mutex sFactsLock;
VQ7MonitorServiceFacts sFacts;

// Returns a copy taken under the lock. Callers that need several fields, such as the publish state
// or the version, take one copy so those fields all come from the same call to
// SetQ7MonitorServiceFacts.
VQ7MonitorServiceFacts Facts() {
  std::lock_guard lock(sFactsLock);
  return sFacts;
}

// Null when no monitor exists or when the monitor has no database application. Several controllers
// use a non-null result as their test for "a database is open": the database values, the web
// server connection and the web cache values.
VQ7Database* MonitoredDatabase() {
  VQ7Monitor* monitor = VQ7Monitor::Exists(false) ? VQ7Monitor::Get() : nullptr;
  return monitor ? monitor->GetQ7DatabaseApplication() : nullptr;
}

// Converts each std::string from GetHostIPAddresses(false) into a VString, keeping the order the
// system gives.
std::vector<VString> HostAddresses() {
  std::vector<VString> addresses;
  for (const std::string& address : kelp::VSystem::GetHostIPAddresses(false)) addresses.emplace_back(address);
  return addresses;
}

// Treats empty text, the IPv4 any-address and the two spellings of the IPv6 any-address as
// "listening on every interface". The web IP value then lists every host address instead of this
// one.
bool IsAnyAddress(const VString& address) {
  const std::string text = address.ToUTF8();
  return text.empty() || text == "0.0.0.0" || text == "::" || text == "0:0:0:0:0:0:0:0";
}

// An empty name comes back when file is null, so callers need no separate null check to get text.
VString FileName(kelp::VFile* file) {
  VString name;
  if (file) file->GetName(name);
  return name;
}

// Every second until the start is a second old, then every minute.
void SlowDownOnceStarted(VValueController& controller, const VDuration& uptime) {
  // Only intervals from 1 to 59999 ms are raised. A negative or zero interval, or one already at a
  // minute or more, is left as it is. Example: an interval of 1000 with an uptime of 1500 ms
  // becomes 60000. With an uptime of 800 ms it stays 1000, because the start is not yet a second
  // old.
  const int32_t interval = controller.GetMinimumIntervalUpdate();
  if (interval >= 1 && interval <= 59999 && uptime.ConvertToMilliseconds() > 1000) {
    controller.SetMinimumIntervalUpdate(60000);
  }
}

// A null start gives a zero duration. Otherwise the result is now minus start in milliseconds.
// Example: a start at 10000 ms with now at 12500 ms gives 2500 ms.
VDuration Since(const VTime& start) {
  if (start.IsNull()) return VDuration();
  return VDuration(VTime::Now().GetMilliseconds() - start.GetMilliseconds());
}

// Wire form is a 32-bit count followed by each address as a string; GetAddresses reads the same
// form.
void PutAddresses(VStream* stream, const std::vector<VString>& addresses) {
  stream->PutLong(int32_t(addresses.size()));
  for (const VString& address : addresses) stream->PutString(address);
}

void GetAddresses(VStream* stream, std::vector<VString>& into) {
  int32_t count = 0;
  // Each address takes at least the four bytes of its length.
  if (GetMonitorCount(stream, MonitorRecordsLeft(stream, 4), count)) return;
  // Addresses collect in a local vector and are moved into the field only after every string has
  // been read. A stream error midway therefore keeps the previous list whole instead of leaving a
  // truncated one.
  std::vector<VString> addresses;
  for (int32_t i = 0; i < count; ++i) {
    VString address;
    stream->GetString(address);
    if (stream->GetLastError()) return;
    addresses.push_back(address);
  }
  into = std::move(addresses);
}

// Readers that leave the field as it was when the stream fails.
void ReadText(VStream* stream, VString& into) {
  VString text;
  stream->GetString(text);
  if (!stream->GetLastError()) into = text;
}
void ReadLong(VStream* stream, int32_t& into) {
  const int32_t value = stream->GetLong();
  if (!stream->GetLastError()) into = value;
}
void ReadFlag(VStream* stream, bool& into) {
  const uint8_t value = stream->GetByte();
  // Any byte of 1 or more reads as true, so a stray 2 still means true. The writers in this file
  // only ever put 0 or 1.
  if (!stream->GetLastError()) into = value >= 1;
}
void ReadDuration(VStream* stream, VDuration& into) {
  VDuration duration;
  duration.ReadFromStream(stream);
  if (!stream->GetLastError()) into = duration;
}
void ReadReal(VStream* stream, double& into) {
  const double value = stream->GetReal();
  if (!stream->GetLastError()) into = value;
}

// Replaces every occurrence of the placeholder with the decimal value. The search resumes after
// the inserted digits, so the text just written is never scanned again. Example: "{percent}%" with
// 42 becomes "42%".
VString Replace(const VString& text, const char* placeholder, int32_t value) {
  std::string out = text.ToUTF8();
  const std::string mark = placeholder;
  for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at)) {
    const std::string number = std::to_string(value);
    out.replace(at, mark.size(), number);
    at += number.size();
  }
  return VString(out);
}

}  // namespace

// The 16-byte buffer holds the eight hex digits and the terminating zero. Example: word 0x01020304
// with build 250 gives "01020304 build 250 (64-bit)".
VString MakeMonitorVersionText(uint32_t versionWord, int64_t build) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X", versionWord);
  return VString(std::string(hex) + " build " + std::to_string(build) + " (64-bit)");
}

// Replaces the whole struct at once under the lock. Controllers pick the new facts up only at
// their next read in _UpdateValue, not at once.
void SetQ7MonitorServiceFacts(const VQ7MonitorServiceFacts& facts) {
  std::lock_guard lock(sFactsLock);
  sFacts = facts;
}

// =============================================================================================
// The database

VValueController_DatabaseInfoProxy::VValueController_DatabaseInfoProxy(int32_t type) : fType(type) { _Init(); }

// Both constructors set fType before calling _Init, because _Init chooses the interval and history
// setup by type.
VValueController_DatabaseInfoProxy::VValueController_DatabaseInfoProxy(const VString& name, int32_t type)
    : VStreamedValueController(name), fType(type) {
  _Init();
}

// The journal name, uptime and publish state are read every second. Every other database value
// gets -1 and is not read on a schedule.
void VValueController_DatabaseInfoProxy::_Init() {
  switch (fType) {
    case eVVC_DBLog:
    case eVVC_DBUptime:
    case eVVC_DBPublishState: SetMinimumIntervalUpdate(1000); break;
    default: SetMinimumIntervalUpdate(-1); break;
  }
  // Only the cache memory value keeps a history, fed by _UpdateValue with the used bytes.
  if (fType == eVVC_DBCacheMemory) SetHistoryAutoUpdateInfos(true);
}

// Types outside this class's set give -1.
int32_t VValueController_DatabaseInfoProxy::GetValueType() const {
  switch (fType) {
    case eVVC_DBStructure:
    case eVVC_DBData:
    case eVVC_DBLog:
    case eVVC_DBIP:
    case eVVC_DBVersion: return eVVT_Text;
    case eVVC_DBStartingDate: return eVVT_DateAndTime;
    case eVVC_DBUptime:
    case eVVC_DBPort:
    case eVVC_DBSSLEnabled:
    case eVVC_DBState:
    case eVVC_DBPublishState:
    case eVVC_DBCompiled: return eVVT_Long;
    case eVVC_DBCacheMemory: return eVVT_RealList;
    default: return -1;
  }
}

// The output is cleared first, so types with no text form give an empty string rather than stale
// text.
void VValueController_DatabaseInfoProxy::GetFormattedString(VString& out) const {
  out.Clear();
  switch (fType) {
    case eVVC_DBStructure: out = fStructureName; break;
    case eVVC_DBData: out = fDataName; break;
    case eVVC_DBLog: out = fJournalName; break;
    case eVVC_DBIP: out = GetIPAddressStringFromList(fAddresses); break;
    case eVVC_DBVersion: out = fVersion; break;
    default: break;
  }
}

int32_t VValueController_DatabaseInfoProxy::GetLong() const {
  switch (fType) {
    // Uptime is reported in whole seconds, truncated to 32 bits.
    case eVVC_DBUptime: return int32_t(fUptime.ConvertToSeconds());
    case eVVC_DBPort: return fPort;
    case eVVC_DBSSLEnabled: return fEncrypted ? 1 : 0;
    case eVVC_DBState: return fState ? 1 : 0;
    case eVVC_DBPublishState: return fPublished ? 1 : 0;
    case eVVC_DBCompiled: return fCompiled ? 1 : 0;
    default: return 0;
  }
}

void VValueController_DatabaseInfoProxy::GetTime(VTime& out) const {
  if (fType == eVVC_DBStartingDate) out = fStartingTime;
}

// Appends used then size, in the same order as the stream form, and does not clear out beforehand.
void VValueController_DatabaseInfoProxy::GetRealList(std::vector<double>& out) const {
  if (fType != eVVC_DBCacheMemory) return;
  out.push_back(fCacheUsed);
  out.push_back(fCacheSize);
}

// The localized unit is built once, on the first call, and shared by every instance.
void VValueController_DatabaseInfoProxy::GetHistoryUnity(VString& out) const {
  static const VString sUnit = MonitorLocalizedText("Byte_Unity_Abbreviation", "B");
  out = sUnit;
}

// Returns false when nothing could be read, or for some types when the value did not change.
// Otherwise it returns true. A false result leaves every field as it was.
bool VValueController_DatabaseInfoProxy::_UpdateValue(uint32_t now) {
  VQ7Database* database = MonitoredDatabase();
  switch (fType) {
    case eVVC_DBStructure:
    case eVVC_DBData: {
      // Chooses the structure or data file by type. Without a database there is no file, so the
      // previous name is kept; it starts as "-".
      kelp::VFile* file = !database ? nullptr : fType == eVVC_DBStructure ? database->GetStructureFile() : database->GetDataFile();
      if (!file) return false;
      (fType == eVVC_DBStructure ? fStructureName : fDataName) = FileName(file);
      return true;
    }
    case eVVC_DBLog: {
      CStrataBase* base = database ? database->GetStrataBase() : nullptr;
      if (!base) return false;
      // Adopt takes over the reference that RetainJournalFile hands back, so it is released when
      // this case ends.
      auto journal = kelp::VRefPtr<kelp::VFile>::Adopt(base->RetainJournalFile());
      if (!journal) return false;
      const VString name = FileName(journal.Get());
      // A change is reported only when the journal name differs from the one already held.
      if (name == fJournalName) return false;
      fJournalName = name;
      return true;
    }
    case eVVC_DBStartingDate: {
      if (!database) return false;
      VDuration ignored;
      // The uptime output is discarded here. The read counts only when the opening time is set and
      // not zero.
      VQ7Monitor::GetApplicationOpeningTime(database, fStartingTime, ignored);
      return !fStartingTime.IsNull() && fStartingTime.GetMilliseconds() != 0;
    }
    case eVVC_DBUptime: {
      if (!database) return false;
      // Until the opening time is known, the interval is lowered to at most one second so the
      // start is caught soon. Once it is known, SlowDownOnceStarted moves the interval to a minute
      // after the first second of uptime.
      VQ7Monitor::GetApplicationOpeningTime(database, fStartingTime, fUptime);
      if (fStartingTime.IsNull() || fStartingTime.GetMilliseconds() == 0) {
        if (GetMinimumIntervalUpdate() > 1000) SetMinimumIntervalUpdate(1000);
      } else {
        SlowDownOnceStarted(*this, fUptime);
      }
      return true;
    }
    // The address list is taken from the host on every read.
    case eVVC_DBIP: fAddresses = HostAddresses(); return true;
    // The port and encryption flag come from the installed facts, so they are 0 and false until
    // SetQ7MonitorServiceFacts is called.
    case eVVC_DBPort: fPort = Facts().fServerPort; return true;
    case eVVC_DBSSLEnabled: fEncrypted = Facts().fServerEncrypted; return true;
    // Set to true on every read, whether or not a database is open.
    case eVVC_DBState: fState = true; return true;
    case eVVC_DBPublishState: {
      const VQ7MonitorServiceFacts facts = Facts();
      // The publish flag follows the facts only when a server runs. Otherwise it keeps its
      // previous value, which starts as true.
      if (facts.fRunsServer) fPublished = facts.fServerPublished;
      return true;
    }
    case eVVC_DBVersion: {
      const VQ7MonitorServiceFacts facts = Facts();
      fVersion = MakeMonitorVersionText(facts.fVersionWord, facts.fBuild);
      return true;
    }
    case eVVC_DBCompiled:
      if (!database) return false;
      fCompiled = database->IsCompiled();
      return true;
    case eVVC_DBCacheMemory: {
      kelp::uLONG8 total = 0, used = 0;
      {
        // The manager reference is released at the end of this block, before the history insert.
        // Without a manager, both sizes stay 0.
        auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
        if (manager) manager->GetCacheMemorySizes(total, used);
      }
      // With history active, the used bytes are appended on every read and the read always reports
      // true. Without history, unchanged totals return false.
      if (IsHistoryActive()) InsertNewValueInHistoryNow(now, double(used), false, true);
      if (double(total) == fCacheSize && double(used) == fCacheUsed && !IsHistoryActive()) return false;
      fCacheSize = double(total);
      fCacheUsed = double(used);
      return true;
    }
    default: return false;
  }
}

// Each type writes its own payload; ReadValueFromStream must read the same fields in the same
// order. A null stream gives kVE_MonitorNullStreamWrite. Otherwise the result is the stream's last
// error after writing.
VError VValueController_DatabaseInfoProxy::WriteValueToStream(VStream* stream) const {
  if (!stream) return kVE_MonitorNullStreamWrite;
  switch (fType) {
    case eVVC_DBStructure: stream->PutString(fStructureName); break;
    case eVVC_DBData: stream->PutString(fDataName); break;
    case eVVC_DBLog: stream->PutString(fJournalName); break;
    case eVVC_DBVersion: stream->PutString(fVersion); break;
    case eVVC_DBStartingDate: PutMonitorTime(stream, fStartingTime); break;
    case eVVC_DBUptime: fUptime.WriteToStream(stream); break;
    case eVVC_DBIP: PutAddresses(stream, fAddresses); break;
    case eVVC_DBPort: stream->PutLong(fPort); break;
    // Flags go out as a single byte, 0 or 1.
    case eVVC_DBSSLEnabled: stream->PutByte(fEncrypted ? 1 : 0); break;
    case eVVC_DBState: stream->PutByte(fState ? 1 : 0); break;
    case eVVC_DBPublishState: stream->PutByte(fPublished ? 1 : 0); break;
    case eVVC_DBCompiled: stream->PutByte(fCompiled ? 1 : 0); break;
    case eVVC_DBCacheMemory:
      stream->PutReal(fCacheUsed);
      stream->PutReal(fCacheSize);
      break;
    default: break;
  }
  return stream->GetLastError();
}

// Mirrors WriteValueToStream type by type. The Read helpers change a field only when its own read
// succeeded.
VError VValueController_DatabaseInfoProxy::ReadValueFromStream(VStream* stream) {
  if (!stream) return kVE_MonitorNullStreamRead;
  switch (fType) {
    case eVVC_DBStructure: ReadText(stream, fStructureName); break;
    case eVVC_DBData: ReadText(stream, fDataName); break;
    case eVVC_DBLog: ReadText(stream, fJournalName); break;
    case eVVC_DBVersion: ReadText(stream, fVersion); break;
    case eVVC_DBStartingDate: GetMonitorTime(stream, fStartingTime); break;
    case eVVC_DBUptime: ReadDuration(stream, fUptime); break;
    case eVVC_DBIP: GetAddresses(stream, fAddresses); break;
    case eVVC_DBPort: ReadLong(stream, fPort); break;
    case eVVC_DBSSLEnabled: ReadFlag(stream, fEncrypted); break;
    case eVVC_DBState: ReadFlag(stream, fState); break;
    case eVVC_DBPublishState: ReadFlag(stream, fPublished); break;
    case eVVC_DBCompiled: ReadFlag(stream, fCompiled); break;
    // Both reals are read into locals and applied together, so a failure on either one keeps the
    // used and total sizes consistent with each other.
    case eVVC_DBCacheMemory: {
      double used = 0.0, size = 0.0;
      ReadReal(stream, used);
      ReadReal(stream, size);
      if (!stream->GetLastError()) {
        fCacheUsed = used;
        fCacheSize = size;
      }
      break;
    }
    default: break;
  }
  return stream->GetLastError();
}

// =============================================================================================
// The SQL server

VValueController_SQLInfoProxy::VValueController_SQLInfoProxy(int32_t type) : fType(type) { _Init(); }

VValueController_SQLInfoProxy::VValueController_SQLInfoProxy(const VString& name, int32_t type)
    : VStreamedValueController(name), fType(type) {
  _Init();
}

// Disconnects only when _Init managed to connect, looking the SQL server component up again to do
// so.
VValueController_SQLInfoProxy::~VValueController_SQLInfoProxy() {
  if (fConnected) {
    if (CSQLServer* server = GetSQLServerComponent()) {
      server->GetSignal_DidStart().Disconnect(this);
      server->GetSignal_DidStop().Disconnect(this);
    }
  }
}

// The delegates capture a copy of the shared mark, not this. A late call therefore writes into
// memory that is still alive.
void VValueController_SQLInfoProxy::_Init() {
  if (CSQLServer* server = GetSQLServerComponent()) {
    // The signals only record what happened; the next refresh round applies it on the monitor task.
    server->GetSignal_DidStart().Connect(this, [state = fSignalled] { *state = 1; });
    server->GetSignal_DidStop().Connect(this, [state = fSignalled] { *state = 0; });
    fConnected = true;
    // The starting running flag comes from the server's current state, before any signal has
    // arrived.
    fRunning = server->IsSQLServerStarted();
  }
  _ResetUpdateIntervals();
}

// These do the same as the signal delegates: they store the mark and leave applying it to
// UpdateIfNeeded.
void VValueController_SQLInfoProxy::SQLServerDidStart_Message() { *fSignalled = 1; }
void VValueController_SQLInfoProxy::SQLServerDidStop_Message() { *fSignalled = 0; }

// While the server runs, uptime and connection count are read every second; when it is stopped
// they are not read on a schedule. eVVC_SQLUnused keeps whatever interval it already has, and
// every other type gets -1.
void VValueController_SQLInfoProxy::_ResetUpdateIntervals() {
  if (fType == eVVC_SQLUptime || fType == eVVC_SQLConnectCount) {
    SetMinimumIntervalUpdate(fRunning ? 1000 : -1);
  } else if (fType != eVVC_SQLUnused) {
    SetMinimumIntervalUpdate(-1);
  }
}

bool VValueController_SQLInfoProxy::UpdateIfNeeded(uint32_t now, int64_t version) {
  // exchange(-1) takes the pending mark and clears it in one step. A signal arriving just after is
  // kept for the next round. If two signals arrive between rounds, only the last one counts.
  const int signalled = fSignalled->exchange(-1);
  if (signalled >= 0) {
    fRunning = signalled == 1;
    _ResetUpdateIntervals();
    // After the running flag changes, the intervals are reset and one more read is forced, so
    // every value reflects the new state before the base class decides what is due.
    _ForceNextUpdate(false);
  }
  return VStreamedValueController::UpdateIfNeeded(now, version);
}

// Types not listed, eVVC_SQLUnused included, give -1.
int32_t VValueController_SQLInfoProxy::GetValueType() const {
  switch (fType) {
    case eVVC_SQLStartingDate: return eVVT_DateAndTime;
    case eVVC_SQLIP: return eVVT_Text;
    case eVVC_SQLState:
    case eVVC_SQLUptime:
    case eVVC_SQLConnectCount:
    case eVVC_SQLLaunchAtStart:
    case eVVC_SQLPort:
    case eVVC_SQLSSLEnabled: return eVVT_Long;
    default: return -1;
  }
}

void VValueController_SQLInfoProxy::GetFormattedString(VString& out) const {
  out.Clear();
  if (fType == eVVC_SQLIP) out = GetIPAddressStringFromList(fAddresses);
}

int32_t VValueController_SQLInfoProxy::GetLong() const {
  switch (fType) {
    case eVVC_SQLState: return fRunning ? 1 : 0;
    // Reports 0 while stopped, even if fUptime still holds a duration from an earlier run.
    case eVVC_SQLUptime: return fRunning ? int32_t(fUptime.ConvertToSeconds()) : 0;
    case eVVC_SQLConnectCount: return fConnections;
    case eVVC_SQLLaunchAtStart: return fLaunchAtStart ? 1 : 0;
    case eVVC_SQLPort: return fPort;
    case eVVC_SQLSSLEnabled: return fEncrypted ? 1 : 0;
    default: return 0;
  }
}

// A stopped server gives a null time, whatever fStartingTime holds.
void VValueController_SQLInfoProxy::GetTime(VTime& out) const {
  if (fType != eVVC_SQLStartingDate) return;
  if (fRunning) {
    out = fStartingTime;
  } else {
    out.SetNull(true);
  }
}

bool VValueController_SQLInfoProxy::_UpdateValue(uint32_t) {
  CSQLServer* server = GetSQLServerComponent();
  switch (fType) {
    // Nothing is read for this type; its value is fRunning, which UpdateIfNeeded keeps current.
    case eVVC_SQLState: return true;
    case eVVC_SQLStartingDate:
      if (server) fStartingTime = server->GetStartingTime();
      return true;
    // Without a server, both the start and the uptime are cleared and the read reports false. A
    // start that is null or not positive returns false and keeps the old uptime.
    case eVVC_SQLUptime: {
      if (!server) {
        fStartingTime.SetNull(true);
        fUptime = VDuration();
        return false;
      }
      fStartingTime = server->GetStartingTime();
      if (fStartingTime.IsNull() || fStartingTime.GetMilliseconds() <= 0) return false;
      fUptime = Since(fStartingTime);
      SlowDownOnceStarted(*this, fUptime);
      return true;
    }
    case eVVC_SQLConnectCount: {
      // The count is 0 while stopped or without a server. Only a change is reported.
      const int32_t count = fRunning && server ? int32_t(CountSQLNetworkServiceConnections()) : 0;
      if (count == fConnections) return false;
      fConnections = count;
      return true;
    }
    case eVVC_SQLLaunchAtStart:
      // Without a server, the settings fields keep their previous values but the read still
      // reports true.
      if (server) fLaunchAtStart = server->GetSettings().fLaunchAtStartup;
      return true;
    case eVVC_SQLPort:
      if (server) fPort = int32_t(server->GetSettings().fPortNumber);
      return true;
    case eVVC_SQLSSLEnabled:
      if (server) fEncrypted = server->GetSettings().fSSLEnabled;
      return true;
    case eVVC_SQLIP:
      // The list is cleared first, so without a server it ends up empty.
      fAddresses.clear();
      if (server) fAddresses = HostAddresses();
      return true;
    default: return false;
  }
}

VError VValueController_SQLInfoProxy::WriteValueToStream(VStream* stream) const {
  if (!stream) return kVE_MonitorNullStreamWrite;
  // Every form begins with the running byte, even for types with no payload of their own.
  // ReadValueFromStream takes that byte first.
  stream->PutByte(fRunning ? 1 : 0);
  switch (fType) {
    case eVVC_SQLStartingDate: PutMonitorTime(stream, fStartingTime); break;
    case eVVC_SQLUptime: fUptime.WriteToStream(stream); break;
    case eVVC_SQLConnectCount: stream->PutLong(fConnections); break;
    case eVVC_SQLLaunchAtStart: stream->PutByte(fLaunchAtStart ? 1 : 0); break;
    case eVVC_SQLSSLEnabled: stream->PutByte(fEncrypted ? 1 : 0); break;
    case eVVC_SQLIP: PutAddresses(stream, fAddresses); break;
    case eVVC_SQLPort: stream->PutLong(fPort); break;
    default: break;
  }
  // A fixed marker ends the form; readers take it and do not compare it.
  stream->PutString(VString("Detrompeur"));
  return stream->GetLastError();
}

// Reads the running byte, then the type's payload, then the marker, in the same order the writer
// puts them.
VError VValueController_SQLInfoProxy::ReadValueFromStream(VStream* stream) {
  if (!stream) return kVE_MonitorNullStreamRead;
  ReadFlag(stream, fRunning);
  switch (fType) {
    case eVVC_SQLStartingDate: GetMonitorTime(stream, fStartingTime); break;
    case eVVC_SQLUptime: ReadDuration(stream, fUptime); break;
    case eVVC_SQLConnectCount: ReadLong(stream, fConnections); break;
    case eVVC_SQLLaunchAtStart: ReadFlag(stream, fLaunchAtStart); break;
    case eVVC_SQLSSLEnabled: ReadFlag(stream, fEncrypted); break;
    case eVVC_SQLIP: GetAddresses(stream, fAddresses); break;
    case eVVC_SQLPort: ReadLong(stream, fPort); break;
    default: break;
  }
  // The marker is read and discarded; only a failure to read it shows up in the returned error.
  VString marker;
  stream->GetString(marker);
  return stream->GetLastError();
}

// =============================================================================================
// The web server

VValueController_WebServerProxy::VValueController_WebServerProxy(int32_t type) : fType(type) { _Init(); }

VValueController_WebServerProxy::VValueController_WebServerProxy(const VString& name, int32_t type)
    : VStreamedValueController(name), fType(type) {
  _Init();
}

// _Disconnect releases the retained project and drops every signal connection made for this
// controller.
VValueController_WebServerProxy::~VValueController_WebServerProxy() { _Disconnect(); }

void VValueController_WebServerProxy::_Init() {
  // Only the log file, log format and next backup values listen for log settings changes.
  if (fType == eVVC_HTTPLogFile || fType == eVVC_HTTPLogFormat || fType == eVVC_HTTPNextLogBackup) {
    VWebSettings::GetSignal_LogSettingsChanged().Connect(this, [changed = fLogChanged] { *changed = 1; });
    fLogListening = true;
  }
  // Without an open database yet, the connection is made at the first round that finds one.
  if (MonitoredDatabase()) _ConnectToHTTPServer();
  _ResetUpdateIntervals();
}

void VValueController_WebServerProxy::_ConnectToHTTPServer() {
  // Returns at once if already connected, so the retain and the signal connections happen only
  // once per project.
  if (fProject) return;
  IWebServerDatabase* database = VWebServer::sInstance ? VWebServer::sInstance->GetDatabase() : nullptr;
  IHTTPServerProject* project = database ? database->GetHTTPServerProject() : nullptr;
  if (project) {
    // This Retain is balanced by the Release in _Disconnect.
    project->Retain();
    fProject = project;
    project->GetSignal_DidStart().Connect(this, [state = fSignalled](IHTTPServerProject*) { *state = 1; });
    project->GetSignal_DidStop().Connect(this, [state = fSignalled](IHTTPServerProject*) { *state = 0; });
  }
  // The running flag is refreshed even when no project was found.
  fRunning = WebServerInfos::IsWebServerRunning();
}

void VValueController_WebServerProxy::_Disconnect() {
  // The signals are disconnected before the project is released. The pointer is then cleared, so a
  // second call does nothing.
  if (fProject) {
    fProject->GetSignal_DidStart().Disconnect(this);
    fProject->GetSignal_DidStop().Disconnect(this);
    fProject->Release();
    fProject = nullptr;
  }
  if (fLogListening) VWebSettings::GetSignal_LogSettingsChanged().Disconnect(this);
  fLogListening = false;
}

void VValueController_WebServerProxy::HTTPServerDidStart_Message() { *fSignalled = 1; }
void VValueController_WebServerProxy::HTTPServerDidStop_Message() { *fSignalled = 0; }
// Stores the same mark as the log signal delegate; UpdateIfNeeded turns it into one forced read.
void VValueController_WebServerProxy::WebLogParamsChanged_Message() { *fLogChanged = 1; }

// While the server runs, uptime, hits, processes and cache are read every second; when it is
// stopped they are not read on a schedule. eVVC_HTTPUnused keeps its interval, and every other
// type gets -1.
void VValueController_WebServerProxy::_ResetUpdateIntervals() {
  switch (fType) {
    case eVVC_HTTPUptime:
    case eVVC_HTTPHits:
    case eVVC_HTTPProcesses:
    case eVVC_HTTPCacheMemory: SetMinimumIntervalUpdate(fRunning ? 1000 : -1); break;
    case eVVC_HTTPUnused: break;
    default: SetMinimumIntervalUpdate(-1); break;
  }
}

bool VValueController_WebServerProxy::UpdateIfNeeded(uint32_t now, int64_t version) {
  // The first round that finds an open database connects to the project, resets the intervals and
  // forces one read.
  if (!fProject && MonitoredDatabase()) {
    _ConnectToHTTPServer();
    _ResetUpdateIntervals();
    _ForceNextUpdate(false);
  }
  // A pending start or stop is applied after connecting, so it takes precedence over the running
  // state the connection just read.
  const int signalled = fSignalled->exchange(-1);
  if (signalled >= 0) {
    fRunning = signalled == 1;
    _ResetUpdateIntervals();
    _ForceNextUpdate(false);
  }
  if (fLogChanged->exchange(0)) ForceNextUpdate(false);
  return VStreamedValueController::UpdateIfNeeded(now, version);
}

int32_t VValueController_WebServerProxy::GetValueType() const {
  switch (fType) {
    case eVVC_HTTPStartingDate:
    case eVVC_HTTPNextLogBackup: return eVVT_DateAndTime;
    case eVVC_HTTPProcesses:
    case eVVC_HTTPCacheMemory:
    case eVVC_HTTPLogFile:
    case eVVC_HTTPLogFormat:
    case eVVC_HTTPIP: return eVVT_Text;
    case eVVC_HTTPState:
    case eVVC_HTTPUptime:
    case eVVC_HTTPHits:
    case eVVC_WebServiceHits:
    case eVVC_HTTPLaunchAtStart:
    case eVVC_HTTPPort:
    case eVVC_HTTPSSLEnabled:
    case eVVC_HTTPSPort: return eVVT_Long;
    default: return -1;
  }
}

// The output is cleared first, so types without text give an empty string.
void VValueController_WebServerProxy::GetFormattedString(VString& out) const {
  out.Clear();
  switch (fType) {
    case eVVC_HTTPProcesses:
      // Example: 3 current and 8 highest tasks give "3/8"; a stopped server gives "-".
      out = fRunning ? VString(std::to_string(fProcesses) + "/" + std::to_string(fHighestProcesses)) : VString("-");
      break;
    case eVVC_HTTPCacheMemory:
      if (fRunning) {
        // The localized format is cached once. Example with the default format: 120 pages at 35
        // percent give "120 pages (35%)".
        static const VString sFormat = MonitorLocalizedText("MONI_HTTP_CountPages", "{countPages} pages ({percent}%)");
        out = Replace(Replace(sFormat, "{countPages}", fCachedPages), "{percent}", fCachePercent);
      } else {
        out = VString("-");
      }
      break;
    case eVVC_HTTPLogFile: out = fLogFile; break;
    case eVVC_HTTPLogFormat: out = fLogFormat; break;
    case eVVC_HTTPIP: out = GetIPAddressStringFromList(fAddresses); break;
    default: break;
  }
}

int32_t VValueController_WebServerProxy::GetLong() const {
  switch (fType) {
    case eVVC_HTTPState: return fRunning ? 1 : 0;
    case eVVC_HTTPUptime: return fRunning ? int32_t(fUptime.ConvertToSeconds()) : 0;
    case eVVC_HTTPHits: return fHits;
    case eVVC_WebServiceHits: return fWebServiceHits;
    case eVVC_HTTPLaunchAtStart: return fLaunchAtStart ? 1 : 0;
    case eVVC_HTTPPort: return fHTTPPort;
    case eVVC_HTTPSSLEnabled: return fEncrypted ? 1 : 0;
    case eVVC_HTTPSPort: return fHTTPSPort;
    default: return 0;
  }
}

// Both dates read as null while the server is stopped.
void VValueController_WebServerProxy::GetTime(VTime& out) const {
  if (fType == eVVC_HTTPStartingDate) {
    if (fRunning) out = fStartingTime;
    else out.SetNull(true);
  } else if (fType == eVVC_HTTPNextLogBackup) {
    if (fRunning) out = fNextLogBackup;
    else out.SetNull(true);
  }
}

bool VValueController_WebServerProxy::_UpdateValue(uint32_t) {
  // Null without a web server instance. The types that need the settings then either return false
  // or keep their previous values.
  VWebSettings* settings = VWebServer::sInstance ? &VWebServer::sInstance->GetSettings() : nullptr;
  switch (fType) {
    case eVVC_HTTPState: return true;
    case eVVC_HTTPStartingDate:
      if (fRunning) WebServerInfos::GetStartingTime(fStartingTime);
      else fStartingTime.SetNull(true);
      return true;
    case eVVC_HTTPUptime:
      // The uptime is reset to zero and read only while the server runs. A zero uptime leaves
      // SlowDownOnceStarted without effect.
      fUptime = VDuration();
      if (fRunning) fUptime = VDuration(WebServerInfos::GetDurationSinceStart());
      SlowDownOnceStarted(*this, fUptime);
      return true;
    case eVVC_HTTPUnused:
    case eVVC_HTTPNextLogBackup: return false;
    case eVVC_HTTPHits: {
      const int32_t hits = WebServerInfos::GetHitsCount();
      if (hits == fHits) return false;
      fHits = hits;
      return true;
    }
    case eVVC_WebServiceHits: return true;
    case eVVC_HTTPProcesses: {
      kelp::sLONG current = 0, highest = 0;
      // Fills the current and highest counts of web tasks.
      WatchCountWebTasks(&current, &highest);
      fProcesses = current;
      fHighestProcesses = highest;
      return true;
    }
    case eVVC_HTTPCacheMemory:
      // Without a database, the page count becomes -1 and the percent becomes 1.
      if (MonitoredDatabase()) {
        fCachedPages = WebServerInfos::GetCachedElementsCount();
        fCachePercent = WebServerInfos::GetCachePercentUsed();
      } else {
        fCachedPages = -1;
        fCachePercent = 1;
      }
      return true;
    case eVVC_HTTPLogFile: {
      if (!settings) return false;
      const VString name = settings->GetLogFileName();
      if (name == fLogFile) return false;
      fLogFile = name;
      return true;
    }
    case eVVC_HTTPLogFormat: {
      if (!settings) return false;
      static const char* const kExtensions[] = {"-", ".CLF", ".DLF", ".ELF", ".WLF"};
      const kelp::sLONG format = settings->GetLogFormat();
      // Formats 1 to 4 pick an extension; any other value gives "-". Example: format 2 gives
      // ".DLF". A change is reported only when the text differs.
      const VString text(format >= 1 && format <= 4 ? kExtensions[format] : "-");
      if (text == fLogFormat) return false;
      fLogFormat = text;
      return true;
    }
    case eVVC_HTTPLaunchAtStart:
      if (settings) fLaunchAtStart = settings->GetIsServerAutostart();
      return true;
    case eVVC_HTTPPort:
      if (settings) fHTTPPort = int32_t(settings->GetListeningPortNumber(false));
      return true;
    // The encryption flag comes from the security state, not from the web settings.
    case eVVC_HTTPSSLEnabled: fEncrypted = SecurityStub::GetSecurityForWebServerState(); return true;
    case eVVC_HTTPSPort:
      if (settings) fHTTPSPort = int32_t(settings->GetHTTPSPortNumber());
      return true;
    case eVVC_HTTPIP: {
      fAddresses.clear();
      // Without settings, the address is empty, which IsAnyAddress treats as every interface. The
      // list is then every host address rather than a single entry.
      const VString address = settings ? settings->GetListeningIPAddress() : VString();
      if (IsAnyAddress(address)) fAddresses = HostAddresses();
      else fAddresses.push_back(address);
      return true;
    }
    default: return false;
  }
}

VError VValueController_WebServerProxy::WriteValueToStream(VStream* stream) const {
  if (!stream) return kVE_MonitorNullStreamWrite;
  // The running byte comes first for every type. The next log backup value then writes its known
  // byte ahead of the time.
  stream->PutByte(fRunning ? 1 : 0);
  switch (fType) {
    case eVVC_HTTPStartingDate: PutMonitorTime(stream, fStartingTime); break;
    case eVVC_HTTPUptime: fUptime.WriteToStream(stream); break;
    case eVVC_HTTPHits: stream->PutLong(fHits); break;
    case eVVC_WebServiceHits: stream->PutLong(fWebServiceHits); break;
    case eVVC_HTTPPort: stream->PutLong(fHTTPPort); break;
    case eVVC_HTTPSPort: stream->PutLong(fHTTPSPort); break;
    case eVVC_HTTPProcesses:
      stream->PutLong(fProcesses);
      stream->PutLong(fHighestProcesses);
      break;
    case eVVC_HTTPCacheMemory:
      stream->PutLong(fCachedPages);
      stream->PutLong(fCachePercent);
      break;
    case eVVC_HTTPLogFile: stream->PutString(fLogFile); break;
    case eVVC_HTTPLogFormat: stream->PutString(fLogFormat); break;
    case eVVC_HTTPNextLogBackup:
      stream->PutByte(fNextLogBackupKnown ? 1 : 0);
      PutMonitorTime(stream, fNextLogBackup);
      break;
    case eVVC_HTTPLaunchAtStart: stream->PutByte(fLaunchAtStart ? 1 : 0); break;
    case eVVC_HTTPSSLEnabled: stream->PutByte(fEncrypted ? 1 : 0); break;
    case eVVC_HTTPIP: PutAddresses(stream, fAddresses); break;
    default: break;
  }
  return stream->GetLastError();
}

// Mirrors WriteValueToStream field by field after the running byte.
VError VValueController_WebServerProxy::ReadValueFromStream(VStream* stream) {
  if (!stream) return kVE_MonitorNullStreamRead;
  ReadFlag(stream, fRunning);
  switch (fType) {
    case eVVC_HTTPStartingDate: GetMonitorTime(stream, fStartingTime); break;
    case eVVC_HTTPUptime: ReadDuration(stream, fUptime); break;
    case eVVC_HTTPHits: ReadLong(stream, fHits); break;
    case eVVC_WebServiceHits: ReadLong(stream, fWebServiceHits); break;
    case eVVC_HTTPPort: ReadLong(stream, fHTTPPort); break;
    case eVVC_HTTPSPort: ReadLong(stream, fHTTPSPort); break;
    case eVVC_HTTPProcesses:
      ReadLong(stream, fProcesses);
      ReadLong(stream, fHighestProcesses);
      break;
    case eVVC_HTTPCacheMemory:
      ReadLong(stream, fCachedPages);
      ReadLong(stream, fCachePercent);
      break;
    case eVVC_HTTPLogFile: ReadText(stream, fLogFile); break;
    case eVVC_HTTPLogFormat: ReadText(stream, fLogFormat); break;
    case eVVC_HTTPNextLogBackup:
      ReadFlag(stream, fNextLogBackupKnown);
      GetMonitorTime(stream, fNextLogBackup);
      break;
    case eVVC_HTTPLaunchAtStart: ReadFlag(stream, fLaunchAtStart); break;
    case eVVC_HTTPSSLEnabled: ReadFlag(stream, fEncrypted); break;
    case eVVC_HTTPIP: GetAddresses(stream, fAddresses); break;
    default: break;
  }
  return stream->GetLastError();
}

// =============================================================================================
// Web services

VValueController_WebServicesServerProxy::VValueController_WebServicesServerProxy(int32_t type) : fType(type) {
  // The web server running flag is taken once, at construction, and is not read again by
  // _UpdateValue. Neither constructor gives this controller a periodic reading interval.
  fWebServerRunning = WebServerInfos::IsWebServerRunning();
  SetMinimumIntervalUpdate(-1);
}

VValueController_WebServicesServerProxy::VValueController_WebServicesServerProxy(const VString& name, int32_t type)
    : VStreamedValueController(name), fType(type) {
  fWebServerRunning = WebServerInfos::IsWebServerRunning();
  SetMinimumIntervalUpdate(-1);
}

bool VValueController_WebServicesServerProxy::_UpdateValue(uint32_t) {
  // Only eVVC_WebServicesServer reads anything. A change in whether SOAP is allowed is reported
  // only when it differs from the held value.
  if (fType != eVVC_WebServicesServer) return false;
  const bool allowed = GetAllowSoapServer();
  if (allowed == fSoapAllowed) return false;
  fSoapAllowed = allowed;
  return true;
}

VError VValueController_WebServicesServerProxy::WriteValueToStream(VStream* stream) const {
  if (!stream) return kVE_MonitorNullStreamWrite;
  // The running byte is written for every type. The SOAP byte follows only for
  // eVVC_WebServicesServer, matching the reader.
  stream->PutByte(fWebServerRunning ? 1 : 0);
  if (fType == eVVC_WebServicesServer) stream->PutByte(fSoapAllowed ? 1 : 0);
  return stream->GetLastError();
}

VError VValueController_WebServicesServerProxy::ReadValueFromStream(VStream* stream) {
  if (!stream) return kVE_MonitorNullStreamRead;
  ReadFlag(stream, fWebServerRunning);
  if (fType == eVVC_WebServicesServer) ReadFlag(stream, fSoapAllowed);
  return stream->GetLastError();
}
