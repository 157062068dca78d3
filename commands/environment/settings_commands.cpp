// The settings, special files, system information, euro, trace, standard action and feature
// commands.
#include "commands/environment/settings_commands.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "commands/environment/database_parameters.h"
#include "core/text/localization_manager.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/structured_parameters.h"
#include "language/runtime/subsystem_hooks.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vprocess.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/database_settings.h"
#include "structure/q7_database.h"
#include "structure/q7_folders.h"
#include "structure/user_lock.h"
#include "tools/backup/backup_names.h"
#include "web/web_settings.h"

namespace {

using kelp::VString;

// Syntax error raised by do_DBParam when GetSetDBParam reports a selector it does not know.
constexpr int16_t kSyntaxErrorBadParameter = 48;
// Raised by do_DatabasePreferences when kind 1 or 2 is asked for but the structure settings do not
// allow user settings.
constexpr int16_t kErrorUserSettingsNotAllowed = -10531;
// Raised for an empty action name and by do_GetQ7File for a kind that SpecialFilePath does not
// know.
constexpr int16_t kErrorBadArgument = -9851;
// The system's answer for a selector it does not know.
constexpr int32_t kGestaltUndefinedSelector = -5551;

// The installed handler is borrowed and never deleted here. Atomic so that an install on one
// thread and a read on another each see a whole pointer. Null means no handler is installed.
std::atomic<IQ7SettingsCommandHandler*> sHandler{nullptr};

// With no handler installed, every user counts as an administrator, so the settings dialog check
// in do_DatabasePreferences passes.
bool IsCurrentUserAdmin() {
  IQ7SettingsCommandHandler* handler = sHandler.load();
  return !handler || handler->IsCurrentUserAdmin();
}

// False without a database, without a "general" element in its structure settings, or when that
// element has no allow_user_settings value, because allowed starts false.
bool AllowsUserSettings(VQ7Database* database) {
  const kelp::VValueBag* general =
      database ? SettingsElement(database->GetStructureSettings(), "general") : nullptr;
  bool allowed = false;
  if (general) general->GetBool(VString("allow_user_settings"), allowed);
  return allowed;
}

// ---- special files

std::string PathText(const kelp::VFilePath& path) { return path.GetPath().ToUTF8(); }

// Only regular files count, so a folder of that name gives false; an empty path is false without
// calling stat.
bool FileExists(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The most recently modified file of folder whose name is prefix followed by "_<number>" (numbered
// false: "[<number>]"), anything after; empty when there is none.
std::string NewestLog(const std::string& folder, const std::string& prefix, bool underscore) {
  // One error code is shared by the iterator and the per-entry calls, so a folder that cannot be
  // opened gives an empty range and an empty result instead of an exception.
  std::error_code error;
  std::string best;
  std::filesystem::file_time_type bestTime;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (!entry.is_regular_file(error)) continue;
    const std::string name = entry.path().filename().string();
    // compare fails on a name shorter than the prefix, so rest below always points inside the name
    // or at its terminating zero.
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const char* rest = name.c_str() + prefix.size();
    // Example with prefix "Verification": "Verification_12.xml" passes, "Verification_x" fails at
    // the digit test, "Verification.xml" fails here; with brackets, "Backup Journal[3].txt"
    // passes, while "Backup Journal[3" fails the closing-bracket test.
    if (*rest++ != (underscore ? '_' : '[')) continue;
    if (*rest == '-' || *rest == '+') ++rest;
    if (!std::isdigit(static_cast<unsigned char>(*rest))) continue;
    while (std::isdigit(static_cast<unsigned char>(*rest))) ++rest;
    if (!underscore && *rest != ']') continue;
    const auto time = entry.last_write_time(error);
    if (error) continue;
    // Only a strictly later time replaces the current best, so among files with equal times the
    // first one seen in directory order is kept.
    if (best.empty() || time > bestTime) {
      best = entry.path().string();
      bestTime = time;
    }
  }
  return best;
}

std::string FolderPath(int32_t kind, VQ7Database* database, bool create = false) {
  // Adopt takes over the reference that RetainQ7Folder returned; a null folder gives an empty
  // path.
  auto folder = kelp::VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kind, create, database));
  return folder ? PathText(folder->GetPath()) : std::string();
}

bool FolderExists(const std::string& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_directory(path, error);
}

// The path of a special file of database, empty when it has none; false for an unknown kind.
bool SpecialFilePath(int32_t kind, VQ7Database* database, std::string& out) {
  // The logs folder is looked up for every kind, even kinds that never use it.
  out.clear();
  const std::string logs = FolderPath(kQ7Folder_Logs, database);
  switch (kind) {
    case 1: {
      kelp::VFilePath path;
      // Uses database without a null check; do_GetQ7File returns early for a null database before
      // calling here.
      xBackupGetXMLPrefFilePath(database->GetStructureFilePath(), path);
      out = PathText(path);
      return true;
    }
    case 2: {
      VString path;
      xBackupGetLastBackupPath(path);
      out = path.ToUTF8();
      return true;
    }
    case 3: case 4: {
      // Gives an empty path rather than an error when user settings are not allowed. When the
      // preferences folder exists, the path is given whether or not the settings file itself is
      // there.
      if (!AllowsUserSettings(database)) return true;
      const std::string folder = FolderPath(kind == 3 ? kQ7Folder_StructurePreferences : kQ7Folder_DataPreferences, database);
      if (FolderExists(folder)) out = (std::filesystem::path(folder) / GetSettingsFileName().ToUTF8()).string();
      return true;
    }
    case 5: case 6: case 7: {
      // The maintenance tools' logs: verification, compacting, repair.
      static const char* const kPrefixes[] = {"Verification", "Compacting", "Repair"};
      // Kind 5 maps to index 0, 6 to 1 and 7 to 2, the names listed in the comment above.
      if (FolderExists(logs)) out = NewestLog(logs, kPrefixes[kind - 5], true);
      return true;
    }
    case 8: {
      VWebSettings& web = VWebSettings::Get();
      std::string folder = web.GetLogFolderPath().ToUTF8();
      std::string path = (std::filesystem::path(folder) / web.GetLogFileName().ToUTF8()).string();
      // Unlike the folder checks above, this path is given only when the log file already exists.
      if (!folder.empty() && FileExists(path)) out = path;
      return true;
    }
    case 9:
      if (FolderExists(logs)) out = NewestLog(logs, "HTTPDebugLog", true);
      return true;
    case 10:
      // Request logging is never on in this program: no request log file.
      return true;
    case 11: {
      VQ7Database* application = VQ7Database::GetApplicationDatabase();
      VString name;
      if (application) application->GetName(name, false);
      // The log is found by the application database's name used as a prefix; without an
      // application database the name stays empty and no search runs.
      if (FolderExists(logs) && !name.IsEmpty()) out = NewestLog(logs, name.ToUTF8(), true);
      return true;
    }
    case 12:
      // The language's debug log comes with the debugger, which this program does not have yet.
      return true;
    case 13:
      if (FolderExists(logs)) out = NewestLog(logs, "Backup Journal", false);
      return true;
    case 14: {
      // A fixed file name in the logs folder; if logs is empty the joined path is relative, which
      // the empty-folder test rejects.
      std::string path = (std::filesystem::path(logs) / "BuildApp.log.xml").string();
      if (!logs.empty() && FileExists(path)) out = path;
      return true;
    }
    default:
      return false;
  }
}

// ---- euro rates

struct EuroRate {
  const char* code;
  double rate;
};
// Each rate is units of that currency per euro. The last entry has rate 0 and ends the table;
// RateOf skips it, so no code can match it.
constexpr EuroRate kEuroRates[] = {
    {"ATS", 13.7603}, {"FIM", 5.94573},  {"IEP", 0.787564}, {"NLG", 2.20371}, {"FRF", 6.55957},
    {"DEM", 1.95583}, {"PTE", 200.482},  {"ITL", 1936.27},  {"ESP", 166.386}, {"LUF", 40.3399},
    {"BEF", 40.3399}, {"GRD", 340.75},   {"", 0}};

// The match is an exact byte comparison of the UTF-8 text, so "dem" does not match "DEM". Any code
// not in the table gives 0.
double RateOf(const VString& code) {
  const std::string text = code.ToUTF8();
  for (const EuroRate& entry : kEuroRates)
    if (entry.rate != 0 && text == entry.code) return entry.rate;
  return 0;
}

// Rounds half away from zero at the given number of decimals: RoundTo(51.12918, 2) scales to
// 5112.918, rounds to 5113, and gives 51.13.
double RoundTo(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

// Currencies without cents: whole units.
int DecimalsOf(const VString& code) {
  // Only the target currency's decimals matter; conversions to euros always round to 2.
  const std::string text = code.ToUTF8();
  return text == "LUF" || text == "ITL" || text == "BEF" || text == "ESP" ? 0 : 2;
}

// ---- features

struct Feature {
  const char* name;
  int32_t number;
};
constexpr Feature kFeatures[] = {
    {"VSCRIBA_ENABLE_TABLES", 32168},
    {"VTEXTSTYLE_ENABLE_EX_URLS", 87189},
    {"VSCRIBA_ENABLE_EX_URLS", 87189},
    {"WRITE_ENABLE_COMMANDS_PH17", 89432},
    {"VTEXTSTYLE_ENABLE_IMAGE_EXPRESSIONS", 87172},
    {"VSCRIBA_ENABLE_IMAGE_EXPRESSIONS", 87172},
    {"VSCRIBA_ENABLE_PAPER_BOX", 89928},
    {"WITH_XML_CASE_SENSITIVITY_OPTION", 89783},
    {"VSCRIBA_ENABLE_FIXED_IMAGES", 13250},
    {"VSCRIBA_ENABLE_TAB_LEADINGS", 93538},
    {"WRITE_ENABLE_PICTURE_OBJECT", 95082},
};

// Both lookups come from the same list: a number and its name go in together, so the duplicated
// numbers in kFeatures collapse to one entry each.
struct FeatureTable {
  std::set<int32_t> numbers;
  std::set<std::u16string> names;
};

const FeatureTable& Features() {
  // A function-local static is built once, on first use, and C++ makes that first build
  // thread-safe.
  static const FeatureTable table = [] {
    FeatureTable made;
    for (const Feature& feature : kFeatures) {
      made.numbers.insert(feature.number);
      // Names are kept as UTF-16 so that do_WithFeature can compare a VString's view directly; the
      // comparison is case-sensitive.
      made.names.insert(std::u16string(VString(feature.name).View()));
    }
    return made;
  }();
  return table;
}

// ---- system information

constexpr uint32_t FourCC(const char* code) {
  // Packs the first four bytes big-endian, so "ram " becomes 0x72616D20. The caller must supply at
  // least four bytes; do_Gestalt checks this.
  return uint32_t(uint8_t(code[0])) << 24 | uint32_t(uint8_t(code[1])) << 16 | uint32_t(uint8_t(code[2])) << 8 |
         uint32_t(uint8_t(code[3]));
}

// The system's answer for a four-character selector: what the machine tells through uname and
// sysconf. kGestaltUndefinedSelector for any other.
int32_t SystemGestalt(uint32_t code, int32_t& out) {
  switch (code) {
    case FourCC("sysv"): {
      // The kernel's version as 0xMMmp (major, minor, patch in hexadecimal digits).
      utsname name{};
      if (uname(&name) != 0) return kGestaltUndefinedSelector;
      unsigned major = 0, minor = 0, patch = 0;
      // Fields sscanf cannot read stay 0. Example: release "5.15.0-91" gives 5, 15, 0 and the
      // answer 0x05F0; "6.8.12" gives 0x068C. Minor and patch above 15 are capped at 15.
      std::sscanf(name.release, "%u.%u.%u", &major, &minor, &patch);
      out = int32_t((std::min(major, 0xFFu) << 8) | (std::min(minor, 0xFu) << 4) | std::min(patch, 0xFu));
      return 0;
    }
    case FourCC("ram "): case FourCC("lram"): {
      const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
      // Both selectors give the same figure. It is capped at 0x7FFFFFFF, so any machine with 2 GiB
      // or more reports 2147483647. A failed sysconf gives 0.
      const long long bytes = pages > 0 && size > 0 ? (long long)pages * size : 0;
      out = int32_t(std::min<long long>(bytes, 0x7FFFFFFF));
      return 0;
    }
    case FourCC("pgsz"): {
      // A failed sysconf result of -1 is passed on as the answer with error 0.
      out = int32_t(sysconf(_SC_PAGE_SIZE));
      return 0;
    }
    case FourCC("mcpu"): {
      out = int32_t(sysconf(_SC_NPROCESSORS_ONLN));
      return 0;
    }
    default:
      return kGestaltUndefinedSelector;
  }
}

// The optional target of the action commands: 1 (the default) the current form of the process.
bool ActionTargetIsForm(runtimeq7Link* link) {
  // When the optional second parameter is omitted, target stays 1; any other value passed means
  // the action does not target the current form.
  int32_t target = 1;
  GetLongOptParam(link, 2, &target);
  return target == 1;
}

}  // namespace

void SetSettingsCommandHandler(IQ7SettingsCommandHandler* handler) { sHandler.store(handler); }
IQ7SettingsCommandHandler* GetSettingsCommandHandler() { return sHandler.load(); }

double ConvertEuroCurrency(double value, const VString& from, const VString& to) {
  const bool fromEuro = from.EqualTo(VString("EUR"));
  const bool toEuro = to.EqualTo(VString("EUR"));
  // EUR to EUR is returned unrounded. Example: 100 DEM to EUR is 100/1.95583 = 51.1292, which
  // rounds to 51.13.
  if (fromEuro && toEuro) return value;
  if (toEuro) {
    const double rate = RateOf(from);
    return rate == 0 ? 0 : RoundTo(value / rate, 2);
  }
  // An unknown target makes the rate 0, so the result is 0. Example: 10 EUR to ITL is 19362.7,
  // which rounds to 19363 because ITL has 0 decimals.
  if (fromEuro) return RoundTo(value * RateOf(to), DecimalsOf(to));
  const double rate = RateOf(from);
  // The cross rate goes through euros without rounding in between. Example: 100 FRF to DEM is
  // 100/6.55957*1.95583 = 29.8164, which rounds to 29.82.
  return rate == 0 ? 0 : RoundTo(value / rate * RateOf(to), DecimalsOf(to));
}

// ------------------------------------------------------------------------------------------------
// Database parameters

void do_DBParam(runtimeq7Link* link) {
  // Any other command number bound here runs as the get form.
  const bool isSet = link->fCommandNumber == 642;
  int16_t table = 0;
  // The table parameter is optional; n is the index of the selector that follows it. A missing or
  // non-positive table becomes table 1.
  const int32_t n = ParseFirstTableParam(link, &table, false);
  if (table <= 0) table = 1;
  const int32_t selector = GetLongParam(link, n);
  VString text;
  int32_t value = 0;
  if (isSet) {
    // For these selectors the value is read as text and value stays 0 when passed to
    // IsBadDBParamValue.
    const bool asText = selector == 36 || selector == 55 || selector == 64 || selector == 80 || selector == 666;
    if (asText)
      GetStringParam(link, n + 1, text);
    else
      value = GetLongParam(link, n + 1);
    if (IsBadDBParamValue(selector, value)) {
      ThrowErrorQ7(link->fBlock, kErrorBadSQLPort);
      return;
    }
  }
  bool unknown = false;
  // GetSetDBParam sets unknown for a selector it does not handle; in that case nothing is returned
  // and syntax error 48 is raised.
  int32_t result = GetSetDBParam(table, selector, isSet, value, unknown, text, link->GetDatabase(), GetLinkContext(link));
  if (unknown) {
    zsyntax(kSyntaxErrorBadParameter, link);
    return;
  }
  if (isSet) return;
  // The text result is copied back only when the caller passed a text-typed variable after the
  // selector; otherwise only the number is returned.
  const uint8_t kind = IsParamPassed(link, n + 1) ? GetParamKind(link, n + 1) : 0;
  const bool textVariable = kind == kCV_Text || kind == kCV_String || kind == kCV_Unicode;
  if (IsTextDBParamSelector(selector) && textVariable) SetStringParam(link, n + 1, text);
  double answer = result;
  // Returned as a real so this product does not overflow: a result of -3 for selector 9 becomes
  // 3145728.0.
  if (selector == 9 && result < 0) answer = -double(result) * 1048576.0;
  returnReal(link, answer);
}

// ------------------------------------------------------------------------------------------------
// Settings

void do_DatabasePreferences(runtimeq7Link* link) {
  VString path;
  GetStringParam(link, 1, path);
  bool lockOthers = false;
  GetBoolOptParam(link, 2, &lockOthers);
  int32_t kind = 0;
  GetLongOptParam(link, 3, &kind);
  VQ7Database* database = link->GetHostDatabase();
  // The administrator check comes first, so a non-administrator gets the alert even for an invalid
  // kind. The message falls back to fixed English text when the localized string is missing or
  // empty.
  if (!IsCurrentUserAdmin()) {
    VString text;
    if (!gs(text, 90, 108) || text.IsEmpty()) text = VString("Only an administrator can change the settings.");
    ShowLanguageAlert(text);
    SetOKVariable(link, false);
    return;
  }
  if (kind < 0 || kind > 2) {
    SetOKVariable(link, false);
    return;
  }
  if (kind != 0 && !AllowsUserSettings(database)) {
    ThrowErrorQ7(link->fBlock, kErrorUserSettingsNotAllowed);
    return;
  }
  IQ7SettingsCommandHandler* handler = sHandler.load();
  // Kinds 0 to 2 map to the dialog's kinds 2 to 4. Without a handler, OK is set to false, as for a
  // dialog that changes nothing.
  const bool modified = handler && handler->OpenSettingsDialog(path, database, kind + 2, lockOthers);
  SetOKVariable(link, modified);
}

void do_SetExternalSettings(runtimeq7Link* link) {
  // Does nothing unless exactly one parameter is passed, and also does nothing without an
  // application database or a writer that reports itself valid.
  if (link->fParameterCount != 1) return;
  const bool allow = GetBoolParam(link, 1);
  VQ7Database* application = VQ7Database::GetApplicationDatabase();
  if (!application) return;
  VQ7SettingsWriter writer(application, nullptr, true);
  if (!writer.IsValid()) return;
  writer.Element("general")->SetAttribute(VString("allow_user_settings"), allow);
}

void do_GetDBStructSettingsAsXML(runtimeq7Link* link) {
  VQ7Database* application = VQ7Database::GetApplicationDatabase();
  VString xml;
  VQ7UserLockManager* locks = application ? application->GetUserLockManager() : nullptr;
  // Read under the settings' lock, so that no writer is half-way through them.
  if (VQ7UserLock* lock = locks ? locks->AcquireDatabaseSettings(2, nullptr, nullptr) : nullptr) {
    if (kelp::VValueBag* settings = application->GetStructureSettings())
      settings->DumpXML(xml, VString("preferences"), true);
    lock->Release();
  }
  returnString(link, xml);
}

// ------------------------------------------------------------------------------------------------
// Special files and the resource folder

void do_GetQ7File(runtimeq7Link* link) {
  const int32_t kind = GetLongParam(link, 1);
  // A star as the second parameter selects the host database instead of the current one.
  // Components always get empty text, even for a kind that is not known.
  VQ7Database* database = IsStarParam(link, 2) ? link->GetHostDatabase() : link->GetDatabase();
  if (!database || database->IsComponent()) {
    returnString(link, VString());
    return;
  }
  std::string path;
  if (!SpecialFilePath(kind, database, path)) {
    ThrowErrorQ7(link->fBlock, kErrorBadArgument);
    return;
  }
  returnString(link, VString(path.c_str()));
}

void do_SyncResourceFolder(runtimeq7Link*) {
  // Only a remote client's resource folder has a server to hear of a change; this program opens
  // every database locally.
}

// ------------------------------------------------------------------------------------------------
// System information, euro, trace

void do_Gestalt(runtimeq7Link* link) {
  VString selector;
  GetStringParam(link, 1, selector);
  std::string bytes = selector.ToUTF8();
  // Only the first four bytes form the code, so "ram extra" is read as "ram ". A selector under
  // four bytes returns -1 and leaves the variable unchanged.
  if (bytes.size() > 255) bytes.resize(255);
  if (bytes.size() < 4) {
    returnLong(link, -1);
    return;
  }
  const uint32_t code = FourCC(bytes.c_str());
  int32_t answer = 0;
  int32_t error = 0;
  switch (code) {
    case FourCC("4jsa"): case FourCC("4jso"):
      // Live JSON values are not counted by this program's JSON layer.
      answer = 0;
      break;
    case FourCC("4thr"):
      // 1 only when there is a current task and it is preemptive.
      answer = kelp::VTask::GetCurrent() && kelp::VTask::GetCurrent()->GetStyle() == kelp::eTaskStylePreemptive ? 1 : 0;
      break;
    case FourCC("sync"):
      // No server to synchronise the Resources folder with.
      answer = 0;
      break;
    default:
      error = SystemGestalt(code, answer);
      // For a selector SystemGestalt does not know, its error code is returned and the variable is
      // left unchanged.
      if (error != 0) {
        returnLong(link, error);
        return;
      }
  }
  SetLongParam(link, 2, answer);
  // Reaching here, error is always 0.
  returnLong(link, error);
}

void do_EuroConverter(runtimeq7Link* link) {
  const double value = GetRealParam(link, 1);
  VString from, to;
  GetStringParam(link, 2, from);
  GetStringParam(link, 3, to);
  returnReal(link, ConvertEuroCurrency(value, from, to));
}

void do_KELPTrace(runtimeq7Link* link) {
  VString first, second;
  GetStringParam(link, 1, first);
  GetStringParam(link, 2, second);
  kelp::VProcess* process = kelp::VProcess::Get();
  // Returns before building the message when the logger has no outputs. The two texts are joined
  // with one space.
  if (!process || process->GetLogger()->CountOutputs() == 0) return;
  process->GetLogger()->Log(kelp::kMessageDebug, first + VString(" ") + second);
}

// ------------------------------------------------------------------------------------------------
// Standard actions and features

void do_InvokeAction(runtimeq7Link* link) {
  VString action;
  GetStringParam(link, 1, action);
  if (action.IsEmpty()) {
    ThrowErrorQ7(link->fBlock, kErrorBadArgument);
    return;
  }
  // Without a handler the command does nothing, and the handler's answer is not passed back to the
  // caller.
  if (IQ7SettingsCommandHandler* handler = sHandler.load()) handler->InvokeAction(action, ActionTargetIsForm(link));
}

void do_getActionInfo(runtimeq7Link* link) {
  VString action;
  GetStringParam(link, 1, action);
  if (action.IsEmpty()) {
    ThrowErrorQ7(link->fBlock, kErrorBadArgument);
    return;
  }
  IQ7SettingsCommandHandler* handler = sHandler.load();
  bool enabled = false, visible = false, checked = false, mixed = false;
  VString title;
  const bool known = handler && handler->GetActionState(action, ActionTargetIsForm(link), enabled, visible, checked,
                                                        mixed, title);
  // The flags are reset because the handler may have written them before reporting failure.
  if (!known) enabled = visible = checked = mixed = false;
  // The title falls back to the localized action name, or to the raw action text when no handler
  // is installed.
  if (!known || title.IsEmpty()) title = handler ? handler->GetLocalizedActionName(action) : action;
  auto object = kelp::VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  object->SetProperty(VString("enabled"), kelp::VJSONValue(enabled));
  object->SetProperty(VString("visible"), kelp::VJSONValue(visible));
  // Mixed takes precedence over checked; a state both mixed and checked reports "mixed".
  object->SetProperty(VString("status"), kelp::VJSONValue(VString(mixed ? "mixed" : checked ? "checked" : "unchecked")));
  object->SetProperty(VString("title"), kelp::VJSONValue(title));
  returnJSONObject(link, object.Get());
}

void do_WithFeature(runtimeq7Link* link) {
  const FeatureTable& table = Features();
  const uint8_t kind = GetParamKind(link, 1);
  // Numeric parameters are looked up by number, and every other kind by its text.
  if (kind == kCV_Longint || kind == kCV_Real || kind == kCV_Integer) {
    returnBool(link, table.numbers.count(GetLongParam(link, 1)) != 0);
    return;
  }
  VString name;
  GetStringParam(link, 1, name);
  returnBool(link, table.names.count(std::u16string(name.View())) != 0);
}
