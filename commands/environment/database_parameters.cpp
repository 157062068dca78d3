// The database-parameter selectors: where each one is read and written (a live component, the
// database's settings, the calling process) and how written values are bounded.
#include "commands/environment/database_parameters.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "components/sqls/sql_server.h"
#include "engine/strata_base.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "language/runtime/base_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/table_context.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtext_converters.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/nuvo/vssl_framework.h"
#include "process/q7_scheduler.h"
#include "structure/database_settings.h"
#include "structure/product_version.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_database.h"
#include "structure/q7_folders.h"
#include "structure/strata_table_proxy.h"
#include "web/php/vphp_fastcgi_handler.h"
#include "web/web_settings.h"

namespace {

using kelp::VString;
using kelp::VValueBag;

// What a per-table selector answers for a table number that names no table.
constexpr int32_t kNoSuchTable = -1;
// The legacy preference that holds the maximum size of incoming web data: 'rmax', by number.
constexpr uint32_t kLegacyMaxIncomingResType = 0x726D6178;  // 'rmax'
// Resource ids of the 'rmax' preference: this one is used by selector 27, the next by selector 21.
constexpr int32_t kLegacyMaxIncomingStandalone = -1;
constexpr int32_t kLegacyMaxIncomingRemote = -101;

// The settings groups the selectors store into.
constexpr const char* kServerOptions = "server/network/options";
constexpr const char* kClientServer = "server/network/client_server";
constexpr const char* kDatabaseMisc = "database/misc";
constexpr const char* kSQLEngine = "sql/engine";
constexpr const char* kSQLPublication = "sql/publication";
constexpr const char* kCPUPriority = "database/cpu_priority";
constexpr const char* kDatabaseIntl = "database/intl";
constexpr const char* kDeployment = "general/deployment";

// What the program keeps of the selectors whose component has no state of its own here: the
// network layer, the server's sleeping clients, the logs, the toolkit's tips and task stacks. One lock for all; they change only on the selectors' writes.
struct ParameterState {
  std::mutex lock;
  // Counts reads of selector -1; the first read returns 1.
  int32_t menuItemCounter = 0;
  // Stored in seconds from the minutes that selectors 13 and 14 write: 5 becomes 300.
  int32_t networkTimeoutSeconds = 0;   // 0: none
  // Kept in milliseconds, while selector 54 reads and writes it in seconds.
  int32_t clientIdleTimeoutMs = 0;
  int32_t selectIODelay = 0;
  std::string cipherList;              // empty: the SSL layer's default
  // Selector 68, stored as a flag.
  bool commErrorCallback = false;
  int32_t networkDebug = 0;
  int32_t sleepingClientTimeout = 0;
  int32_t sleepingClientInterval = 0;
  int32_t requestLogLevel = 0;
  int32_t debugLogOptions = 0;
  std::set<int32_t> debugLogCommands;  // empty: all
  bool diagnosticLog = false;
  bool diagnosticFlag = false;
  // Selector 90 reads logsToKeep when it is non-zero, else splitLogDefault.
  int32_t logsToKeep = 0;
  int32_t splitLogDefault = 0;
  // Selector 53 writes any value here, with no bound.
  int32_t taskStackSize = 512 * 1024;
  bool hunspell = true;
  // Selectors 81 and 83 accept only 0 or 1 for their flags; see the switch.
  bool applicationFlag = false;
  bool debugMessageHandler = false;
  bool tipsEnabled = true;
  // Selector 102, kept at 0 or above.
  int32_t tipDelay = 45;
  // Selector 103, kept at 60 or above.
  int32_t tipDuration = 600;
  bool sqlOption = false;
  // The engine's table parameters (76, 104), by database and table: they have no engine storage.
  std::map<std::tuple<const VQ7Database*, int16_t, int32_t>, int32_t> tableParameters;
  // The process's own connection time-out (14 with a negative value) and SQL case sensitivity (52),
  // by the process's main language context.
  std::map<const VDBLanguageContext*, int32_t> processTimeouts;
};

// Created on first call (function-local static initialization is thread-safe) and never deleted,
// so it stays usable during static destruction.
ParameterState& State() {
  static ParameterState* state = new ParameterState();
  return *state;
}

// Expects low <= high: Clamp(5, 10, 32000) gives 10 and Clamp(40000, 10, 32000) gives 32000.
int32_t Clamp(int32_t value, int32_t low, int32_t high) { return std::min(std::max(value, low), high); }

// The family path of the standalone or remote web settings, used as the prefix of their groups.
std::string WebFamily(bool remote) {
  return (remote ? SettingsWebOnRemote::GetFamilyPath() : SettingsWeb::GetFamilyPath()).ToUTF8();
}

// ---- the database's settings

int32_t ReadSettingLong(VQ7Database* database, const std::string& path, const char* name, int32_t byDefault) {
  // With no database, no element at path, or no attribute named name, the default is returned.
  const VValueBag* element = database ? SettingsElement(database->GetSettings(), path.c_str()) : nullptr;
  kelp::sLONG value = byDefault;
  if (element && element->GetLong(VString(name), value)) return value;
  return byDefault;
}

bool ReadSettingBool(VQ7Database* database, const std::string& path, const char* name, bool byDefault) {
  // Same fallbacks as ReadSettingLong, for a flag.
  const VValueBag* element = database ? SettingsElement(database->GetSettings(), path.c_str()) : nullptr;
  bool value = byDefault;
  if (element && element->GetBool(VString(name), value)) return value;
  return byDefault;
}

// One setting written through its own writer (stored when the writer ends).
template <typename T>
void WriteSetting(VQ7Database* database, const std::string& path, const char* name, T value) {
  // Each call makes its own writer, so several writes in one selector are stored one by one; an
  // invalid writer drops the value without any report.
  VQ7SettingsWriter writer(database, nullptr);
  if (!writer.IsValid()) return;
  writer.Element(path.c_str())->SetAttribute(VString(name), value);
}

// ---- the legacy 'rmax' preference of the structure

CPseudoResContainer* StructureContainer(VQ7Database* database) {
  CPseudoResManager* resources = database ? database->GetResourceManager() : nullptr;
  if (!resources) return nullptr;
  // The database's resource file is preferred; the current file is used only when there is none.
  return resources->GetDBResFile() ? resources->GetDBResFile() : resources->GetCurFile();
}

int32_t ReadLegacyMaxIncoming(VQ7Database* database, int32_t id) {
  CPseudoResContainer* container = StructureContainer(database);
  kelp::VBlobWithPtr data;
  // An error, or data of any size other than 4 bytes, reads as -1.
  if (!container || container->GetResBlob(kLegacyMaxIncomingResType, id, false, data, nullptr) != 0 ||
      data.GetSize() != 4)
    return -1;
  const uint8_t* b = data.GetDataPtr();
  // The 4 bytes are big-endian: 00 01 86 A0 gives 100000.
  return int32_t(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]));
}

void WriteLegacyMaxIncoming(VQ7Database* database, int32_t id, int32_t value) {
  CPseudoResContainer* container = StructureContainer(database);
  if (!container) return;
  const uint32_t v = uint32_t(value);
  // Same big-endian order as ReadLegacyMaxIncoming, so a written value reads back unchanged.
  const uint8_t bytes[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  container->AddResData(bytes, 4, kLegacyMaxIncomingResType, id, nullptr, nullptr, true);
}

// ---- small helpers of the switch

VString DottedIPv4(int32_t address) {
  const uint32_t a = uint32_t(address);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  return VString(text);
}

int32_t IPv4FromText(const VString& text) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Text without four dot-separated numbers gives 0.
  if (std::sscanf(text.ToUTF8().c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return 0;
  return int32_t((a & 0xFF) << 24 | (b & 0xFF) << 16 | (c & 0xFF) << 8 | (d & 0xFF));
}

VDBLanguageContext* MainContext(VDBLanguageContext* context) {
  // Returns the owning context when there is one, else the context itself; null stays null.
  return context && context->GetOwner() ? context->GetOwner() : context;
}

// The scheduler value of a mode (10 local, 11 server, 12 remote): a packed value or a preset.
int32_t ReadSchedulerSetting(VQ7Database* database, int32_t selector) {
  // The selector must be 10, 11 or 12, which pick index 0, 1 or 2.
  static const char* const kKeys[] = {"for_mono", "for_server", "for_remote"};
  int16_t a, b, c;
  // The default, when nothing is stored, is preset 1 packed into a setting value.
  VQ7Scheduler::GetStdSchedulerValues(1, &a, &b, &c);
  int32_t stored = ReadSettingLong(database, kCPUPriority, kKeys[selector - 10],
                                   VQ7Scheduler::ConvertSchedulerValuesToSetting(a, b, c));
  if (VQ7Scheduler* scheduler = VQ7Scheduler::sInstance) {
    // With a live scheduler, the stored value is unpacked and packed again, so the value returned
    // is in the scheduler's own form.
    scheduler->ConvertSettingToSchedulerValues(stored, &a, &b, &c);
    return VQ7Scheduler::ConvertSchedulerValuesToSetting(a, b, c);
  }
  return stored;
}

// Turns value into the three scheduler values. A live scheduler converts it itself. Without one,
// -3 to -1 choose presets 0 to 2. Any other value is unpacked: a from bits 0-6 (at most 20), c
// from bits 8-14 and b from bits 16-22 (each at most 100, times 256). For example 0x00321E05 gives
// a=5, c=7680 and b=12800, and since b > c, b becomes 0.
void WriteSchedulerSetting(VQ7Database* database, int32_t selector, int32_t value) {
  static const char* const kKeys[] = {"for_mono", "for_server", "for_remote"};
  int16_t a, b, c;
  VQ7Scheduler* scheduler = VQ7Scheduler::sInstance;
  if (scheduler) {
    scheduler->ConvertSettingToSchedulerValues(value, &a, &b, &c);
  } else if (value >= -3 && value <= -1) {
    VQ7Scheduler::GetStdSchedulerValues(value + 3, &a, &b, &c);
  } else {
    const uint32_t bits = uint32_t(value);
    a = int16_t(std::min<uint32_t>(bits & 0x7F, 20));
    c = int16_t(std::min<uint32_t>((bits >> 8) & 0x7F, 100) * 256);
    b = int16_t(std::min<uint32_t>((bits >> 16) & 0x7F, 100) * 256);
    if (b > c) b = 0;
  }
  WriteSetting(database, kCPUPriority, kKeys[selector - 10],
               kelp::sLONG(VQ7Scheduler::ConvertSchedulerValuesToSetting(a, b, c)));
  // Only the mode in use is applied live: 12 for a remote database, else 10, so selector 11 is
  // only stored.
  const bool current = selector == (database && database->IsRemote() ? 12 : 10);
  if (current && scheduler) scheduler->SetSettings(a, b, c);
}

// The cache log's description and file: "CacheLog_<local time>.txt" in the database's Logs folder.
kelp::VError StartCacheLog(CStrataManager* manager, VQ7Database* database, int32_t level) {
  // Adopt takes over the reference that RetainQ7Folder returns; with no Logs folder, the log does
  // not start.
  auto folder = kelp::VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_Logs, true, database));
  if (!folder) return kelp::VE_INVALID_PARAMETER;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // The time uses hyphens rather than colons, for example "CacheLog_2000-01-31T09-05-00.txt".
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &local);
  kelp::VFilePath path = folder->GetPath();
  path.ToSubFile(VString("CacheLog_") + VString(stamp) + VString(".txt"));
  auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));

  auto description = kelp::VRefPtr<VValueBag>::Adopt(new VValueBag());
  description->SetAttribute(VString("mem_stats_level"), kelp::sLONG(level));
  if (database) {
    description->SetAttribute(VString("structure_path"), database->GetStructureFilePath().GetPath());
    description->SetAttribute(VString("data_path"), database->GetDataFilePath().GetPath());
  }
  char version[64];
  // The program version word is printed as 8 hexadecimal digits.
  std::snprintf(version, sizeof version, "%08X build 0 (64-bit)", unsigned(Q7_PROGRAM_VERSION_WORD));
  description->SetAttribute(VString("application_version"), VString(version));
  std::string cache;
  char line[96];
  // Each entry adds a line "label<TAB>value<CR>" taken from the database/cache settings, or the
  // given default when unset.
  auto add = [&](const char* label, const char* key, int32_t byDefault) {
    std::snprintf(line, sizeof line, "%s\t%d\r", label, ReadSettingLong(database, "database/cache", key, byDefault));
    cache += line;
  };
  add("Adaptative", "adaptative", 1);
  add("Fixed size", "size_fixed", 0);
  add("Reserved", "size_reserved", 0);
  add("Percentage", "percentage", 0);
  add("Min", "size_minimum", 0);
  add("Max", "size_maximum", 0);
  add("In physical memory", "keep_in_physical_memory", 0);
  // The flush delay is kept in milliseconds and shown in seconds.
  std::snprintf(line, sizeof line, "Flush buffers every\t%ds\r", int(manager->GetFlushDelay() / 1000));
  cache += line;
  std::snprintf(line, sizeof line, "Min size to free in cache\t%d\r", int(manager->GetFlushThreshold()));
  cache += line;
  description->SetAttribute(VString("cache_settings"), VString(cache.c_str()));
  // Any error from the engine is returned, but selector 65 drops it.
  return manager->StartCacheLog(file.Get(), description.Get());
}

// The remote client's own selectors and those it runs through the local switch; the others go to
// the server.
bool IsHandledOnRemoteClient(int32_t selector) {
  // Selectors not listed here answer 0 on a remote client; see GetSetDBParam.
  static const std::set<int32_t> kHandled = {12, 14, 19, 20, 21, 22, 23, 24, 25, 29, 41, 45, 48, 52, 89,
                                             34, 37, 46, 47, 49, 50, 51, 53, 54, 55, 56, 57, 58, 59, 60,
                                             62, 63, 64, 66, 67, 68, 69, 74, 79, 80, 81, 83, 85, 86, 90,
                                             92, 94, 105, 107};
  return kHandled.count(selector) != 0;
}

}  // namespace

// Only selector 88 has a value check: a port outside 0-65535.
bool IsBadDBParamValue(int32_t selector, int32_t value) { return selector == 88 && (value < 0 || value > 65535); }

// The selectors that carry their value in ioText rather than in value.
bool IsTextDBParamSelector(int32_t selector) {
  return selector == 17 || selector == 36 || selector == 55 || selector == 64 || selector == 80 ||
         selector == 94;
}

int32_t GetSetDBParam(int16_t table, int32_t selector, bool isSet, int32_t value, bool& outUnknown,
                      VString& ioText, VQ7Database* database, VDBLanguageContext* context) {
  outUnknown = false;
  // A remote database answers 0 for any selector not listed, and outUnknown stays false, so the
  // selector still counts as known.
  if (database && database->IsRemote() && !IsHandledOnRemoteClient(selector)) {
    // The server's side answers these; no connection to a server exists in this program, and a
    // failed request answers 0.
    return 0;
  }
  return GetSetDBParam_local(table, selector, isSet, value, outUnknown, ioText, database, context);
}

// Returns the value before the write. Some write cases instead return the new value or 0, as noted
// on each case. outUnknown is raised only by the default case and by the cases that reject a
// value.
int32_t GetSetDBParam_local(int16_t table, int32_t selector, bool isSet, int32_t value, bool& outUnknown,
                            VString& ioText, VQ7Database* database, VDBLanguageContext* context) {
  outUnknown = false;
  ParameterState& state = State();
  VWebSettings& web = VWebSettings::Get();
  // Both web family prefixes are built on every call, whichever selector is asked.
  const std::string standalone = WebFamily(false), remote = WebFamily(true);
  // The engine manager is held for the whole call and may be null, in which case the engine
  // selectors answer 0.
  auto engine = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  int32_t result = 0;

  switch (selector) {
    // ---- constants and reserved selectors
    case 1: case 2: case 3: case 4: case 5: case 8: case 23: case 26: case 28: case 67:
    case 36: case 75: case 69: case 74: case 87: case 96:
      return 0;
    case 33:
      return 1;
    case 48:
      return -1;
    case -1: {
      // Writing is ignored; only a read advances the counter.
      if (isSet) return 0;
      std::lock_guard lock(state.lock);
      return ++state.menuItemCounter;
    }

    // ---- web server
    case 6: case 7: {
      // A read also pushes the stored value into the live web settings, so the two stay in step. A
      // write is clamped to 0-32767, applied live and stored; the value returned is the one stored
      // before.
      const char* key = selector == 6 ? "pool_min" : "pool_max";
      const std::string group = standalone + "/options/web_processes";
      result = ReadSettingLong(database, group, key, selector == 6 ? 0 : 10);
      if (isSet) {
        const int32_t bounded = Clamp(value, 0, 32767);
        selector == 6 ? VWebSettings::SetWebPoolMin(bounded) : VWebSettings::SetWebPoolMax(bounded);
        WriteSetting(database, group, key, kelp::sLONG(bounded));
      } else {
        selector == 6 ? VWebSettings::SetWebPoolMin(result) : VWebSettings::SetWebPoolMax(result);
      }
      return result;
    }
    case 15: {
      result = web.GetListeningPortNumber();
      if (isSet) {
        // 0 means the default port 80, and a port equal to the current one is neither applied nor
        // stored again.
        const int32_t port = value == 0 ? 80 : value;
        if (port != result) {
          web.SetListeningPortNumber(port);
          WriteSetting(database, standalone + "/configuration", "port_number", kelp::sLONG(port));
        }
      }
      return result;
    }
    case 16: {
      // The address is passed as a packed 32-bit number, via IPv4FromText and DottedIPv4.
      result = IPv4FromText(web.GetListeningIPAddress());
      if (isSet) {
        web.SetListeningIPAddress(DottedIPv4(value));
        WriteSetting(database, standalone + "/configuration", "listening_address", DottedIPv4(value));
      }
      return result;
    }
    case 17: case 24: {
      const kelp::sLONG charSet = web.GetDefaultCharSet();
      // Returns the MIB number of the current character set; a read also gives its name in ioText.
      result = kelp::VTextConverters::GetMIBEnumFromCharSet(charSet);
      if (!isSet) {
        ioText = kelp::VTextConverters::GetNameFromCharSet(charSet);
        return result;
      }
      // Selector 17 with a name in ioText uses that name; otherwise value is taken as a MIB
      // number. An unknown choice (0 or below) changes nothing.
      kelp::sLONG chosen = selector == 17 && !ioText.IsEmpty() ? kelp::VTextConverters::GetCharSetFromName(ioText)
                                                               : kelp::VTextConverters::GetCharSetFromMIBEnum(value);
      if (chosen <= 0) return result;
      web.SetDefaultCharSet(chosen);
      WriteSetting(database, remote + "/options/text_conversion", "standard_set",
                   kelp::VTextConverters::GetNameFromCharSet(chosen));
      return result;
    }
    case 18: {
      result = web.GetMaxWebProcessesCount();
      // A write is clamped to 10-32000 and only stored, not applied live.
      if (isSet)
        WriteSetting(database, standalone + "/options/web_processes", "max_concurrent",
                     kelp::sLONG(Clamp(value, 10, 32000)));
      return result;
    }
    case 21: {
      result = ReadLegacyMaxIncoming(database, kLegacyMaxIncomingRemote);
      if (!isSet) return result;
      // Written values below 100000 are raised to 100000, and this case returns the new value
      // instead of the old one.
      const int32_t bounded = std::max(value, 100000);
      WriteLegacyMaxIncoming(database, kLegacyMaxIncomingRemote, bounded);
      return bounded;
    }
    case 27: {
      // The live size is capped at 0x7FFFFFFF so it fits the result.
      result = int32_t(std::min<kelp::uLONG8>(web.GetMaxIncomingDataSize(), 0x7FFFFFFF));
      if (isSet) {
        // value is read as unsigned, so -1 becomes 4294967295; the raw value is what goes into the
        // preference.
        web.SetMaxIncomingDataSize(kelp::uLONG8(uint32_t(value)), true);
        WriteLegacyMaxIncoming(database, kLegacyMaxIncomingStandalone, value);
      }
      return result;
    }
    case 29: {
      result = web.GetLogFormat();
      if (isSet) {
        web.SetLogFormat(value);
        WriteSetting(database, standalone + "/log", "format", kelp::sLONG(value));
      }
      return result;
    }
    case 39: {
      result = web.GetHTTPSPortNumber();
      if (isSet) {
        WriteSetting(database, standalone + "/configuration", "https_port_number", kelp::sLONG(value));
        web.SetHTTPSPortNumber(value);
      }
      return result;
    }
    case 50: {
      result = web.GetHTTPCompressionLevel();
      // Values outside 1-9 are written as -1.
      if (isSet) web.SetHTTPCompressionLevel(value >= 1 && value <= 9 ? value : -1);
      return result;
    }
    case 51: {
      result = web.GetHTTPCompressionMinThreshold();
      // A negative threshold is written as 0.
      if (isSet) web.SetHTTPCompressionMinThreshold(std::max(value, 0));
      return result;
    }
    case 19: case 20: case 22: case 30: case 40: {
      // Reads and writes only the remote family's settings, not the live ones; for example, 22
      // uses "/configuration" and "port_number" with a default of 80. Only the pool sizes, 19 and
      // 20, are clamped.
      const char* group = selector <= 20 ? "/options/web_processes" : selector == 30 ? "/log" : "/configuration";
      const char* key = selector == 19   ? "pool_min"
                        : selector == 20 ? "pool_max"
                        : selector == 22 ? "port_number"
                        : selector == 30 ? "format"
                                         : "https_port_number";
      const int32_t byDefault = selector == 20 ? 10 : selector == 22 ? 80 : selector == 40 ? 443 : 0;
      result = ReadSettingLong(database, remote + group, key, byDefault);
      if (isSet)
        WriteSetting(database, remote + group, key, kelp::sLONG(selector <= 20 ? Clamp(value, 0, 32767) : value));
      return result;
    }
    case 25: {
      result = web.GetMaxWebProcessesCount();
      if (isSet) {
        web.SetMaxWebProcessesCount(value);
        WriteSetting(database, remote + "/options/web_processes", "max_concurrent", kelp::sLONG(value));
      }
      return result;
    }

    // ---- client/server, network and security
    case 9: {
      const kelp::uLONG8 size = engine ? engine->GetCacheSize() : 0;
      // Below 2 GiB the size is returned in bytes; from 2 GiB up it is returned as negative
      // megabytes, so 3 GiB gives -3072. This selector is read-only.
      if (size >= (kelp::uLONG8(1) << 31)) return -int32_t(size >> 20);
      return int32_t(size);
    }
    case 10: case 11: case 12: {
      result = ReadSchedulerSetting(database, selector);
      if (isSet) WriteSchedulerSetting(database, selector, value);
      return result;
    }
    case 13: case 14: {
      result = ReadSettingLong(database, kClientServer, "connections_timeout", 1);
      if (!isSet) return result;
      // A negative value sets only this process's time-out, stored as a positive number (-30 keeps
      // 30), and returns 0 without touching the settings.
      if (value < 0) {
        std::lock_guard lock(state.lock);
        state.processTimeouts[MainContext(context)] = -value;
        return 0;
      }
      WriteSetting(database, kClientServer, "connections_timeout", kelp::sLONG(value));
      std::lock_guard lock(state.lock);
      // The setting is in minutes, while the state keeps seconds.
      state.networkTimeoutSeconds = value * 60;
      return result;
    }
    case 35: {
      // 19813 is the default when nothing is stored.
      result = ReadSettingLong(database, kServerOptions, "publication_port", 19813);
      if (isSet) WriteSetting(database, kServerOptions, "publication_port", kelp::sLONG(value));
      return result;
    }
    case 45: {
      std::lock_guard lock(state.lock);
      result = state.requestLogLevel;
      // Negative values are ignored.
      if (isSet && value >= 0) state.requestLogLevel = value;
      return result;
    }
    case 54: {
      std::lock_guard lock(state.lock);
      // Whole seconds: 1500 ms reads as 1.
      result = state.clientIdleTimeoutMs / 1000;
      if (isSet && value >= 0) state.clientIdleTimeoutMs = value * 1000;
      return result;
    }
    case 62: case 68: case 91: case 98: case 99: {
      std::lock_guard lock(state.lock);
      // Selector 68 has no integer slot and uses the flag below; the other four store any value
      // raw.
      int32_t* slot = selector == 62 ? &state.selectIODelay
                      : selector == 91 ? &state.networkDebug
                      : selector == 98 ? &state.sleepingClientTimeout
                      : selector == 99 ? &state.sleepingClientInterval
                                       : nullptr;
      if (!slot) {
        result = state.commErrorCallback ? 1 : 0;
        if (isSet) state.commErrorCallback = value != 0;
        return result;
      }
      result = *slot;
      if (isSet) *slot = value;
      return result;
    }
    case 64: {
      // A cipher list is no secret, but it is never written to a log either way.
      std::lock_guard lock(state.lock);
      if (!isSet) {
        ioText = VString(state.cipherList.empty() ? kelp::SslFramework::GetDefaultCipherList().c_str()
                                                  : state.cipherList.c_str());
        return 0;
      }
      // An empty text clears the list, which brings back the SSL layer's default on the next read.
      state.cipherList = ioText.ToUTF8();
      return 0;
    }
    case 94:
      // Read-only; writing does nothing and returns 0.
      if (!isSet) ioText = VString(kelp::SslFramework::GetSSLVersion().c_str());
      return 0;
    case 105: {
      result = kelp::SslFramework::GetMinTLSVersion();
      // The value is passed to the SSL layer without a bound.
      if (isSet) kelp::SslFramework::SetMinTLSVersion(value);
      return result;
    }

    // ---- SQL server
    case 43: case 44: {
      const char* key = selector == 43 ? "auto_commit_transactions" : "case_sensitive";
      CSQLServer* server = GetSQLServerComponent();
      // The live SQL server is asked when it exists, else the stored setting, whose default is off
      // for 43 and on for 44.
      const bool current = server ? (selector == 43 ? server->GetSettings().fAutoCommitTransactions
                                                    : server->GetSettings().fCaseSensitive)
                                  : ReadSettingBool(database, kSQLEngine, key, selector == 44);
      result = current ? 1 : 0;
      if (isSet) {
        // For 43 only the low byte counts, so 256 turns it off; either way the setting is stored
        // as well.
        const bool on = selector == 43 ? (value & 0xFF) != 0 : value != 0;
        if (server) selector == 43 ? server->SetAutoCommitTransactions(on) : server->SetCaseSensitive(on);
        WriteSetting(database, kSQLEngine, key, on);
      }
      return result;
    }
    case 52: {
      CSQLServer* server = GetSQLServerComponent();
      VDBLanguageContext* main = MainContext(context);
      // Starts from the server's or the stored sensitivity, then the process's own value overrides
      // it when it is 0 or above.
      result = server ? (server->GetSettings().fCaseSensitive ? 1 : 0)
                      : (ReadSettingBool(database, kSQLEngine, "case_sensitive", true) ? 1 : 0);
      if (main && main->GetSQLCaseSensitivity() >= 0) result = main->GetSQLCaseSensitivity();
      // A write changes only the process's own value, never the server or the settings; with no
      // context it is ignored.
      if (isSet && main) main->SetSQLCaseSensitivity(value != 0 ? 1 : 0);
      return result;
    }
    case 63: {
      std::lock_guard lock(state.lock);
      result = state.sqlOption ? 1 : 0;
      if (isSet) state.sqlOption = value != 0;
      return result;
    }
    case 88: {
      CSQLServer* server = GetSQLServerComponent();
      // 19812 is the default port when there is no server and nothing is stored.
      result = server ? server->GetSettings().fPortNumber : ReadSettingLong(database, kSQLPublication, "port_number", 19812);
      if (!isSet) return result;
      // The command raises the runtime error for such a port before calling (IsBadDBParamValue).
      if (value < 0 || value > 65535) return result;
      if (server) server->SetPortNumber(value);
      WriteSetting(database, kSQLPublication, "port_number", kelp::sLONG(value));
      return result;
    }

    // ---- PHP interpreter: a forced value for this run, over the database's setting (the
    // interpreter handler keeps both)
    case 55: {
      VPHPFastCGIHandler& handler = VPHPFastCGIHandler::Get();
      if (isSet) {
        // Writing an empty address raises outUnknown rather than clearing the forced value.
        if (ioText.IsEmpty()) {
          outUnknown = true;
          return 0;
        }
        handler.SetForcedSetting(kPHPSetting_Address, ioText);
        return 0;
      }
      handler.GetSettingString(kPHPSetting_Address, database, ioText);
      // An empty address reads as the interpreter's default address.
      if (ioText.IsEmpty()) ioText = VString(kPHPDefaultAddress);
      return 0;
    }
    case 56: case 57: case 58: case 59: case 60: {
      static const int32_t kSettings[] = {kPHPSetting_Port, kPHPSetting_Children, kPHPSetting_MaxRequests,
                                          kPHPSetting_DynamicInterpreter, kPHPSetting_OutsideInterpreter};
      // Selectors 56 to 60 map in order onto the five interpreter settings.
      const int32_t setting = kSettings[selector - 56];
      VPHPFastCGIHandler& handler = VPHPFastCGIHandler::Get();
      result = handler.GetSettingLong(setting, database);
      if (!isSet) return result;
      int32_t stored = value;
      // A port outside 1-65535 is replaced by the default port; 57 is clamped to 1-100 and 58 to
      // 100-2000, while 59 and 60 become 0 or 1.
      if (selector == 56 && (value < 1 || value > 65535)) stored = kPHPDefaultPort;
      if (selector == 57) stored = Clamp(value, 1, 100);
      if (selector == 58) stored = Clamp(value, 100, 2000);
      if (selector >= 59) stored = value != 0 ? 1 : 0;
      handler.SetForcedSetting(setting, stored);
      return result;
    }

    // ---- engine, cache and logs
    case 31: case 76: case 104: {
      // A table number that names no table answers kNoSuchTable for all three selectors.
      VStrataTableProxy* proxy = database ? database->GetCritHandle(table) : nullptr;
      if (!proxy) return kNoSuchTable;
      if (selector != 31) {
        std::lock_guard lock(state.lock);
        // Keyed by database, table and selector; the first read of a key inserts and returns 0.
        int32_t& slot = state.tableParameters[{database, table, selector}];
        result = slot;
        if (isSet) slot = value;
        return result;
      }
      auto strataTable = kelp::VRefPtr<CStrataTable>::Adopt(proxy->RetainStrataTable());
      auto sequence =
          kelp::VRefPtr<CStrataAutoSequence>::Adopt(strataTable ? strataTable->RetainAutoSequence() : nullptr);
      if (!sequence) return kNoSuchTable;
      // The sequence holds the next value, so the last one used is one less: 11 reads as 10.
      // Writing 20 makes the next value 21, and sLONG8 keeps value + 1 from overflowing.
      result = int32_t(sequence->GetCurrentValue() - 1);
      if (isSet) sequence->SetCurrentValue(kelp::sLONG8(value) + 1);
      return result;
    }
    case 42: case 61: {
      kelp::sLONG8 current = 0;
      if (engine) engine->GetEngineParameter(selector, current);
      // Negative values are written as 0; with no engine the answer is 0.
      if (isSet && engine) engine->SetEngineParameter(selector, std::max(value, 0));
      return int32_t(current);
    }
    case 65: {
      result = engine && engine->IsCacheLogStarted() ? 1 : 0;
      if (!isSet || !engine) return result;
      // 0 stops the log; any other value starts it, with that value as its level, and an error
      // while starting is dropped.
      if (value == 0)
        engine->StopCacheLog();
      else
        StartCacheLog(engine.Get(), database, value);
      return result;
    }
    case 66: {
      result = engine ? int32_t(std::min<kelp::uLONG8>(engine->GetFlushThreshold(), 0x7FFFFFFF)) : 0;
      // Negative thresholds are ignored.
      if (isSet && engine && value >= 0) engine->SetFlushThreshold(kelp::uLONG8(value));
      return result;
    }
    case 95: {
      result = engine ? int32_t(engine->GetFlushDelay() / 1000) : 0;
      // Given in seconds and stored in milliseconds (30 becomes 30000); 0 or below is ignored.
      if (isSet && engine && value > 0) engine->SetEngineParameter(95, kelp::sLONG8(value) * 1000);
      return result;
    }
    case 79: case 86: {
      std::lock_guard lock(state.lock);
      bool& flag = selector == 79 ? state.diagnosticLog : state.diagnosticFlag;
      result = flag ? 1 : 0;
      if (isSet) flag = value != 0;
      return result;
    }
    case 90: {
      std::lock_guard lock(state.lock);
      // Shows logsToKeep when it is set, else splitLogDefault.
      result = state.logsToKeep != 0 ? state.logsToKeep : state.splitLogDefault;
      if (!isSet) return result;
      // A negative write leaves logsToKeep alone. splitLogDefault becomes 0 for a negative value
      // or 0x7FFFFFFF, else the value: writing 5 sets both to 5, and writing -1 sets only
      // splitLogDefault to 0.
      if (value >= 0) state.logsToKeep = value;
      state.splitLogDefault = value < 0 || value == 0x7FFFFFFF ? 0 : value;
      return result;
    }
    case 34: {
      std::lock_guard lock(state.lock);
      result = state.debugLogOptions;
      if (isSet) state.debugLogOptions = value;
      return result;
    }
    case 80: {
      std::lock_guard lock(state.lock);
      if (!isSet) {
        std::string text;
        // The set keeps the numbers in ascending order, so the text reads "3;7"; an empty set
        // reads "all".
        for (int32_t command : state.debugLogCommands) {
          if (!text.empty()) text += ';';
          text += std::to_string(command);
        }
        ioText = VString(text.empty() ? "all" : text.c_str());
        return 0;
      }
      std::set<int32_t> commands;
      const std::string text = ioText.ToUTF8();
      // "all" clears the set. Empty pieces are skipped, so "3;;7;" gives {3, 7}; a piece that is
      // not a number is taken as 0, and duplicates collapse.
      if (text != "all") {
        size_t from = 0;
        // Stops through the break after the last piece, which has no ';' after it.
        while (from <= text.size()) {
          size_t end = text.find(';', from);
          std::string piece = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
          if (!piece.empty()) commands.insert(int32_t(std::strtol(piece.c_str(), nullptr, 10)));
          if (end == std::string::npos) break;
          from = end + 1;
        }
      }
      state.debugLogCommands = std::move(commands);
      return 0;
    }
    case 84: case 81: case 83: case 101: {
      std::lock_guard lock(state.lock);
      bool& flag = selector == 84 ? state.debugMessageHandler
                   : selector == 81 ? state.hunspell
                   : selector == 83 ? state.applicationFlag
                                    : state.tipsEnabled;
      result = flag ? 1 : 0;
      if (!isSet) return result;
      // 81 and 83 keep their old value unless written exactly 0 or 1; 84 and 101 take any non-zero
      // as on.
      if ((selector == 81 || selector == 83) && value != 0 && value != 1) return result;
      flag = value != 0;
      return result;
    }
    case 102: case 103: case 53: {
      std::lock_guard lock(state.lock);
      int32_t& slot = selector == 102 ? state.tipDelay : selector == 103 ? state.tipDuration : state.taskStackSize;
      result = slot;
      // 102 is kept at 0 or above, 103 at 60 or above, and 53 takes any value.
      if (isSet) slot = selector == 102 ? std::max(value, 0) : selector == 103 ? std::max(value, 60) : value;
      return result;
    }

    // ---- language, database and interface
    case 37: {
      result = ReadSettingLong(database, kDatabaseIntl, "object_inversion", 0);
      if (isSet) WriteSetting(database, kDatabaseIntl, "object_inversion", kelp::sLONG(value));
      return result;
    }
    case 41: case 89: {
      const char* key = selector == 41 ? "unicode_mode" : "store_unicode_tokens";
      // 41 reports the database's live flag, while 89 reads the setting, which defaults to on.
      result = selector == 41 ? (database && database->GetUnicodeFlag() ? 1 : 0)
                              : (ReadSettingBool(database, kDatabaseMisc, key, true) ? 1 : 0);
      // Stored only for the application's own database when it is not remote; for 41 the live flag
      // is not changed here.
      if (isSet && database && database == VQ7Database::GetApplicationDatabase() && !database->IsRemote())
        WriteSetting(database, kDatabaseMisc, key, value != 0);
      return result;
    }
    case 100:
      // Read-only.
      return database && database->WithDotSyntax() ? 1 : 0;
    case 82: {
      result = ReadSettingBool(database, kDatabaseMisc, "quicktime_support", false) ? 1 : 0;
      if (isSet) WriteSetting(database, kDatabaseMisc, "quicktime_support", value != 0);
      return result;
    }
    case 46: case 47: {
      VDBBaseContext* base = context ? context->GetBaseContext() : nullptr;
      // Needs a context, a database and an existing table, else -1.
      VDBTableContext* tableContext =
          base && database && database->GetCritHandle(table) ? base->GetTableContext(table, true) : nullptr;
      if (!tableContext) return -1;
      result = selector == 46 ? tableContext->GetQueryByFormulaOnServerMode()
                              : tableContext->GetOrderByFormulaOnServerMode();
      if (!isSet) return result;
      // Modes run from 0 to 2; any other value raises outUnknown and changes nothing.
      if (value < 0 || value > 2) {
        outUnknown = true;
        return result;
      }
      selector == 46 ? tableContext->SetQueryByFormulaOnServerMode(uint8_t(value))
                     : tableContext->SetOrderByFormulaOnServerMode(uint8_t(value));
      return result;
    }
    case 49: {
      VDBBaseContext* base = context ? context->GetBaseContext() : nullptr;
      if (!base) return -1;
      result = base->GetQueryFormulaJoinsMode();
      if (!isSet) return result;
      // Same 0-2 range as selectors 46 and 47.
      if (value < 0 || value > 2) {
        outUnknown = true;
        return result;
      }
      base->SetQueryFormulaJoinsMode(uint8_t(value));
      return result;
    }
    case 85: case 97: {
      VDBLanguageContext* main = MainContext(context);
      if (!main) return 0;
      const int32_t mode = main->GetJSONConversion();
      // 85 gives the mode (0-2); 97 gives a flag that is 1 only for mode 2. Writing 97 sets mode 2
      // for non-zero and mode 0 for zero.
      result = selector == 85 ? mode : (mode == 2 ? 1 : 0);
      if (isSet) main->SetJSONConversion(uint32_t(selector == 85 ? Clamp(value, 0, 2) : (value != 0 ? 2 : 0)));
      return result;
    }
    case 92: {
      result = ReadSettingLong(database, kDatabaseMisc, "language_root_number", 0);
      // Negative values are ignored.
      if (isSet && value >= 0) WriteSetting(database, kDatabaseMisc, "language_root_number", kelp::sLONG(value));
      return result;
    }
    case 107: {
      result = ReadSettingLong(database, kDatabaseMisc, "database_mode", 0);
      // 1 and 0 are kept; any other value is stored as 2.
      if (isSet) WriteSetting(database, kDatabaseMisc, "database_mode", kelp::sLONG(value == 1 ? 1 : value == 0 ? 0 : 2));
      return result;
    }
    case 20000: {
      // With no database, or for a component, this raises outUnknown.
      if (!database || database->IsComponent()) {
        outUnknown = true;
        return 0;
      }
      VQ7SettingsWriter writer(database, nullptr, true);
      if (!writer.IsValid()) return 0;
      bool on = false;
      // Read through the writer's own settings, so the old value is returned and the new one is
      // stored when the writer ends.
      if (const VValueBag* element = SettingsElement(writer.GetSettings(), kDeployment))
        element->GetBool(VString("generate_applications_for_read_only_deployment"), on);
      if (isSet)
        writer.Element(kDeployment)->SetAttribute(VString("generate_applications_for_read_only_deployment"), value != 0);
      return on ? 1 : 0;
    }

    default:
      // Selectors not handled here raise outUnknown and answer 0.
      outUnknown = true;
      return 0;
  }
}
