// The environment and system commands: regional settings, the machine and its user, folders, the
// structure and application files, components, versions, event logs, memory figures, localized
// strings and files, the clocks, fonts, the legacy Mac and Windows text conversion and digests.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "commands/environment/environment_commands.h"
#include "commands/text/text_command_support.h"
#include "core/text/localization_manager.h"
#include "engine/strata_manager.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/path_parameters.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vlanguage_codes.h"
#include "platform/basalt/vmemory_buffer.h"
#include "platform/basalt/vpassword_hash.h"
#include "platform/basalt/vprocess.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vsystem.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "platform/vistra/vfont_mgr.h"
#include "structure/product_version.h"
#include "structure/q7_database.h"
#include "structure/q7_folders.h"
#include "structure/security_manager.h"

#include <syslog.h>

namespace {

using kelp::VString;

// The build number the version command gives: builds made from the repository carry none.
constexpr int32_t kBuildNumber = 0;
// What the application-kind command answers for this program, which runs its databases locally.
constexpr int32_t kApplicationKindLocal = 0;

// Row d gives, for selectors 15, 16 and 17, the position of a date component in date order d.
constexpr uint8_t kDateOrderTable[18] = {2, 1, 3, 1, 2, 3, 3, 2, 1, 3, 1, 2, 1, 3, 2, 2, 3, 1};

// Mac OS Roman (the euro at 219) to Windows-1252 for the bytes 128 to 255; the reverse table is its
// inverse.
constexpr uint8_t kMacToWin[128] = {
    196, 197, 199, 201, 209, 214, 220, 225, 224, 226, 228, 227, 229, 231, 233, 232, 234, 235, 237, 236, 238, 239,
    241, 243, 242, 244, 246, 245, 250, 249, 251, 252, 134, 176, 162, 163, 167, 149, 182, 223, 174, 169, 153, 180,
    168, 164, 198, 216, 129, 177, 141, 142, 165, 181, 143, 144, 222, 254, 157, 170, 186, 166, 230, 248, 191, 161,
    172, 178, 131, 179, 253, 171, 187, 133, 160, 192, 195, 213, 140, 156, 150, 151, 147, 148, 145, 146, 247, 190,
    255, 159, 189, 128, 139, 155, 138, 154, 135, 183, 130, 132, 137, 194, 202, 193, 203, 200, 205, 206, 207, 204,
    211, 212, 173, 210, 218, 219, 217, 208, 136, 152, 175, 188, 221, 215, 184, 158, 240, 185};
// Byte mode writes three periods for this one byte in place of a table lookup.
constexpr uint8_t kMacEllipsis = 201;
// The most a converted text holds in byte mode.
constexpr size_t kConvertedTextLimit = 32000;

// host picks the host database over the one the running method belongs to; either may be null.
VQ7Database* DatabaseOf(runtimeq7Link* link, bool host) { return host ? link->GetHostDatabase() : link->GetDatabase(); }

// Makes array parameter n exactly the texts given; false after reporting a failure.
bool FillTextArray(runtimeq7Link* link, int32_t n, const std::vector<VString>& texts) {
  // The array is resized to the exact count first, so elements left over from an earlier content
  // are dropped; elements are numbered from 1.
  VDataSource_array_link array(link, n);
  if (!array.ResizeForKindAndReport(int32_t(texts.size()), kCV_Text, 0, true)) return false;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!ReportDataSourceError(link->fBlock, array.SetString(int32_t(i + 1), texts[i]), kCV_TextArray, false, 0))
      return false;
  }
  // Elements are only staged until Flush writes them back to the parameter, so the array is
  // unchanged when a failure stops the loop earlier.
  return ReportDataSourceError(link->fBlock, array.Flush(), kCV_TextArray, false, 0);
}

// The RFC 3066bis tag of a dialect with "-"; empty for an unknown dialect.
VString TagOf(kelp::DialectCode dialect) {
  // DC_NONE skips the lookup and answers an empty tag.
  VString tag;
  if (dialect != kelp::DC_NONE) kelp::GetRFC3066BisLanguageCodeWithDialectCode(dialect, tag, u'-');
  return tag;
}

// Makes the folder at path (and its parents) when it is missing.
void MakeFolder(const std::string& path) {
  // The folder is released by the smart pointer when the function returns; a failing creation is
  // not reported.
  auto folder = kelp::VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(kelp::VFilePath(VString(std::string_view(path)))));
  if (!folder->Exists()) folder->CreateRecursive();
}

// Writes the lowest digits of value in upper-case hexadecimal, most significant first: 0x1A2B with
// 4 digits gives "1A2B", and 0x2B with 4 gives "002B".
VString HexWord(uint32_t value, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (int i = digits - 1; i >= 0; --i) text.push_back(kDigits[(value >> (4 * i)) & 15]);
  return VString(std::string_view(text));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Regional settings, the machine, folders and files

void do_GetSystemFormat(runtimeq7Link* link) {
  int32_t selector = GetLongParam(link, 1);
  kelp::VIntlMgr* intl = text_commands::IntlMgr(link);
  VString value;
  bool known = true;
  // Selectors 15 to 17 come from the table: date order 2 and selector 16 give index 2*3+1 = 7, and
  // the table holds 2 there.
  if (selector >= 15 && selector <= 17) {
    int32_t order = int32_t(intl->GetDateOrder());
    size_t index = size_t(order) * 3 + size_t(selector - 15);
    // An order outside the table leaves the value empty, yet OK stays set, because known is set
    // only by the regional lookup.
    if (order >= 0 && index < sizeof kDateOrderTable) value = VString(std::to_string(kDateOrderTable[index]).c_str());
  } else {
    known = intl->GetRegionalSetting(selector, value);
  }
  SetStringParam(link, 2, value);
  SetOKVariable(link, known);
}

// Answers the host name of the machine.
void do_CurrentMachine(runtimeq7Link* link) {
  VString name;
  kelp::VSystem::GetHostName(name);
  returnString(link, name);
}

// Answers the login name of the user running the program.
void do_CurrentMachineOwner(runtimeq7Link* link) {
  VString name;
  kelp::VSystem::GetLoginUserName(name);
  returnString(link, name);
}

// The folder selector is optional: when parameter 1 is "*" the selector stays 0 and the star is
// looked for at position 1, otherwise at position 2.
void do_KivoFolder(runtimeq7Link* link) {
  int32_t selector = 0;
  int32_t starAt = 1;
  if (!IsStarParam(link, 1) && GetLongOptParam(link, 1, &selector)) starAt = 2;
  const VQ7Database* database = IsStarParam(link, starAt) ? VQ7Database::GetApplicationDatabase() : link->GetDatabase();
  VString path;
  GetQ7FolderPathFromLanguageSelector(database, path, selector, true);
  returnString(link, path);
  // OK tells whether a folder path was found.
  SetOKVariable(link, !path.IsEmpty());
}

void do_TemporaryFolder(runtimeq7Link* link) {
  // TMPDIR is taken only when it holds an absolute path; otherwise /tmp is used.
  const char* fromEnvironment = std::getenv("TMPDIR");
  std::string path = fromEnvironment && *fromEnvironment == '/' ? fromEnvironment : "/tmp";
  // The answer always ends with "/", and the folder is made when missing before its path is
  // answered.
  if (path.back() != '/') path.push_back('/');
  MakeFolder(path);
  returnString(link, VString(std::string_view(path)));
}

namespace {

// A folder of the user from the XDG rules: $variable when it holds an absolute path, else fallback
// below the home folder.
std::string UserFolder(const char* variable, const char* fallback) {
  // A null variable name skips the environment and always uses the home fallback.
  const char* value = variable ? std::getenv(variable) : nullptr;
  std::string path;
  if (value && *value == '/') {
    path = value;
  } else {
    const char* home = std::getenv("HOME");
    path = std::string(home && *home == '/' ? home : "/") + "/" + fallback;
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path + "/";
}

}  // namespace

// Only the user's data and settings folders (2 and 3) are made when missing; an unknown selector
// answers an empty text.
void do_SystemFolder(runtimeq7Link* link) {
  int32_t selector = 0;
  GetLongOptParam(link, 1, &selector);
  std::string path;
  bool create = false;
  switch (selector) {
    case 0: path = "/usr/share/"; break;                                       // the system's shared files
    case 1: path = "/usr/share/fonts/"; break;                                 // the system's fonts
    case 2: path = UserFolder("XDG_DATA_HOME", ".local/share"); create = true; break;  // the user's data
    case 3: path = UserFolder("XDG_CONFIG_HOME", ".config"); create = true; break;     // the user's settings
    case 15: path = UserFolder(nullptr, "Documents"); break;
    case 16: path = UserFolder(nullptr, "Desktop"); break;
    case 17: path = UserFolder(nullptr, ""); break;                            // the user's home
    default: break;
  }
  if (create && !path.empty()) MakeFolder(path);
  returnString(link, VString(std::string_view(path)));
}

// "*" as parameter 1 asks about the host database instead of the one running the method.
void do_StuctureFile(runtimeq7Link* link) {
  VQ7Database* database = DatabaseOf(link, IsStarParam(link, 1));
  VString path;
  if (database) {
    // A component without a structure file of its own answers the application's.
    if (database->IsComponent() && database->GetStructureFilePath().GetPath().IsEmpty())
      database = VQ7Database::GetApplicationDatabase();
    // A remote application database has no local structure file, so its name is answered instead
    // of a path.
    if (database && !database->IsComponent() && database->IsRemote())
      database->GetName(path, false);
    else if (database)
      path = database->GetStructureFilePath().GetPath();
  }
  returnString(link, path);
}

// Without a host database the array is made empty.
void do_GetComponentList(runtimeq7Link* link) {
  std::vector<VString> names;
  if (VQ7Database* host = link->GetHostDatabase()) {
    for (int32_t i = 1; i <= host->CountComponents(); ++i) {
      VString name;
      // A component that cannot be fetched still adds an empty name, so element i stays component
      // i.
      if (VQ7Database* component = host->GetNthComponent(i)) component->GetName(name, true);
      names.push_back(name);
    }
  }
  FillTextArray(link, 1, names);
}

// Answers parameter 3 as it was given.
void do_GetModuleID(runtimeq7Link* link) { returnLong(link, GetLongParam(link, 3)); }

// Answers the path that MakeApplicationPath builds.
void do_ApplicationFile(runtimeq7Link* link) {
  VString path;
  MakeApplicationPath(path);
  returnString(link, path);
}

// False when there is no database.
void do_CompiledApplication(runtimeq7Link* link) {
  VQ7Database* database = DatabaseOf(link, IsStarParam(link, 1));
  returnBool(link, database && database->IsCompiled());
}

void do_ApplicationType(runtimeq7Link* link) { returnLong(link, kApplicationKindLocal); }

// Two or more parameters, or a single "*", give the long form: the whole version word as 8 hex
// digits. Otherwise the answer is its low 16 bits as 4 digits. Parameter 1 receives the build
// number unless it is the "*".
void do_ApplicationVersion(runtimeq7Link* link) {
  const uint32_t version = Q7_PROGRAM_VERSION_WORD;
  bool longForm = false;
  if (link->fParameterCount >= 2) {
    SetLongParam(link, 1, kBuildNumber);
    longForm = true;
  } else if (link->fParameterCount == 1) {
    if (IsStarParam(link, 1)) longForm = true;
    else SetLongParam(link, 1, kBuildNumber);
  }
  returnString(link, longForm ? HexWord(version, 8) : HexWord(version & 0xFFFF, 4));
}

// ---------------------------------------------------------------------------------------------
// Event logs and memory figures

void do_logevent(runtimeq7Link* link) {
  // A leading number picks the destination; without one the message is parameter 1 and the
  // destination is 0.
  int32_t destination = 0;
  int32_t first = 1;
  uint8_t kind = GetParamKind(link, 1);
  if (kind == kCV_Longint || kind == kCV_Real || kind == kCV_Integer) {
    destination = GetLongParam(link, 1);
    first = 2;
  }
  VString message;
  if (!GetStringParam(link, first, message)) return;
  int32_t importance = 0;
  GetLongOptParam(link, first + 1, &importance);
  // Importance 2 is an error and 1 a warning; any other value is information.
  kelp::EMessageLevel level = importance == 2 ? kelp::kMessageError
                              : importance == 1 ? kelp::kMessageWarning
                                                : kelp::kMessageInfo;
  switch (destination) {
    case 0:
      // A program without a display has its standard error for the platform's event log: the
      // service manager's journal takes it when one runs the program.
      std::fprintf(stderr, "%s\n", message.ToUTF8().c_str());
      break;
    case 1:
      // The message is data, never a format.
      syslog(importance == 2 ? LOG_ERR : LOG_WARNING, "%s", message.ToUTF8().c_str());
      break;
    // Destination 4 logs to the engine's manager when one exists, then falls through so the
    // message also reaches the process logger of destination 5.
    case 4:
      if (auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager()))
        manager->LogEvent(message);
      [[fallthrough]];
    case 5:
      if (kelp::VProcess* process = kelp::VProcess::Get()) process->GetLogger()->Log(level, message);
      break;
    // 2: a local database keeps no request log;
    // 3: the debug log, which no process runs without the debugger.
    default: break;
  }
}

// Bit 1 of the selector adds the cache and memory figures, bit 16 the stacks of all tasks. The
// three arrays stay aligned row by row: name, value, count.
void do_GetMemoryStatistics(runtimeq7Link* link) {
  int32_t selector = GetLongParam(link, 1);
  VDataSource_array_link names(link, 2);
  VDataSource_array_link values(link, 3);
  VDataSource_array_link counts(link, 4);
  // The arrays are emptied before anything is added, so a selector with neither bit answers three
  // empty arrays.
  if (!names.ResizeForKindAndReport(0, kCV_Text, 0, true) || !values.ResizeForKindAndReport(0, kCV_Real, 0, true) ||
      !counts.ResizeForKindAndReport(0, kCV_Real, 0, true))
    return;
  // Without the engine's manager nothing is added and only the empty arrays are written back.
  auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  bool good = true;
  auto add = [&](const char* name, double value, double count) {
    // Once an addition fails, good stays false and the later additions are skipped by the short
    // circuit, so no second error is reported.
    good = good && ReportDataSourceError(link->fBlock, names.AddString(VString(name)), kCV_TextArray, false, 0) &&
           ReportDataSourceError(link->fBlock, values.AddReal(value), kCV_RealArray, false, 0) &&
           ReportDataSourceError(link->fBlock, counts.AddReal(count), kCV_RealArray, false, 0);
  };
  if (manager && (selector & 1)) {
    kelp::uLONG8 cacheTotal = 0, cacheUsed = 0;
    manager->GetCacheMemorySizes(cacheTotal, cacheUsed);
    add("cacheSize", double(cacheTotal), 0);
    add("usedCacheSize", double(cacheUsed), 0);
    add("Physical Memory Size", double(kelp::VSystem::GetPhysicalMemSize()), 0);
    add("Free Memory", double(kelp::VSystem::GetPhysicalFreeMemSize()), 0);
    add("Used physical memory", double(kelp::VSystem::GetApplicationPhysicalMemSize()), 0);
    add("Used virtual memory", double(kelp::VSystem::VirtualMemoryUsedSize()), 0);
    add("Stack memory", double(kelp::VTask::GetCurrent()->GetStackSize()), 0);
    add("Free stack memory", double(kelp::VTaskMgr::GetCurrentFreeStackSize()), 0);
  }
  if (manager && (selector & 16)) {
    std::vector<kelp::VRefPtr<kelp::VTask>> tasks;
    kelp::VTaskMgr::Get()->GetTasks(tasks);
    double total = 0;
    for (const auto& task : tasks) total += double(task->GetStackSize());
    add("Size of stacks", total, double(tasks.size()));
  }
  // The other bits read the engine's own cache allocator, which this engine does not have
  // (GetCacheStatistics answers none): they add nothing.
  if (!good) return;
  // Each Flush runs only after the previous one succeeded; a failure in the first leaves the other
  // two arrays unwritten.
  ReportDataSourceError(link->fBlock, names.Flush(), kCV_TextArray, false, 0) &&
      ReportDataSourceError(link->fBlock, values.Flush(), kCV_RealArray, false, 0) &&
      ReportDataSourceError(link->fBlock, counts.Flush(), kCV_RealArray, false, 0);
}

// ---------------------------------------------------------------------------------------------
// Localized strings and files

void do_GetLocalizedString(runtimeq7Link* link) {
  // The name is looked up with the custom localization prefix before it; a database without
  // localization finds nothing.
  VString name;
  if (!GetStringParam(link, 1, name)) return;
  VQ7Database* database = link->GetDatabase();
  VQ7LocalizationManager* manager = database ? database->GetLocalizationManager() : nullptr;
  VString text;
  bool found = false;
  if (manager) {
    VString reference(XLIFF_CUSTOM_LOCALIZATION_STRING_PREFIX);
    reference.AppendString(name);
    found = manager->LocalizeString(reference, nullptr, GetLinkContext(link), text);
  }
  // A failed lookup answers an empty text even if LocalizeString wrote to it, and OK is set to the
  // outcome.
  if (!found) text.Clear();
  returnString(link, text);
  SetOKVariable(link, found);
}

// Parameter 1 is an optional kind, and the "*" asking for the host database may follow it, as in
// the folder command.
void do_GetDatabaseLocalizationLanguage(runtimeq7Link* link) {
  int32_t kind = 0;
  int32_t starAt = 1;
  if (!IsStarParam(link, 1) && GetLongOptParam(link, 1, &kind)) starAt = 2;
  VQ7Database* database = DatabaseOf(link, IsStarParam(link, starAt));
  VQ7LocalizationManager* manager = database ? database->GetLocalizationManager() : nullptr;
  VString tag;
  if (manager) {
    switch (kind) {
      case 0: tag = TagOf(manager->GetOwnDialect()); break;
      case 1: tag = TagOf(manager->GetDialect()); break;
      case 2: {
        kelp::DialectCode dialect = kelp::DC_NONE;
        // Kind 2 takes the dialect from the regional locale rather than from the localization
        // manager; a locale that maps to no dialect gives an empty tag.
        VString locale = kelp::CanonicalLanguageIdentifier(text_commands::IntlMgr(link)->GetLocaleID());
        if (kelp::GetDialectCodeWithRFC3066BisLanguageCode(locale, dialect, true, true)) tag = TagOf(dialect);
        break;
      }
      // 3: the engine keeps no language of its own for a base.
      default: break;
    }
  }
  returnString(link, tag);
}

// An unrecognized language code sets OK false and changes nothing.
void do_SetLocalizationLanguage(runtimeq7Link* link) {
  VString code;
  if (!GetStringParam(link, 1, code)) return;
  kelp::DialectCode dialect = kelp::DC_NONE;
  if (!kelp::GetDialectCodeWithRFC3066BisLanguageCode(code, dialect, true, true)) {
    SetOKVariable(link, false);
    return;
  }
  // A database without localized strings has nothing to change.
  auto change = [dialect](VQ7Database* database) {
    VQ7LocalizationManager* manager = database ? database->GetLocalizationManager() : nullptr;
    // A database without a manager counts as changed.
    return !manager || manager->SetDialect(dialect);
  };
  bool ok = true;
  // "*" as parameter 2 changes only the database running the method; without it the host and each
  // of its components are changed.
  if (IsStarParam(link, 2)) {
    ok = change(link->GetDatabase());
  } else if (VQ7Database* host = link->GetHostDatabase()) {
    ok = change(host);
    // change runs before "&& ok", so every component is still tried after an earlier one failed;
    // OK is false if any failed.
    for (int32_t i = 1; i <= host->CountComponents(); ++i) ok = change(host->GetNthComponent(i)) && ok;
  }
  SetOKVariable(link, ok);
}

void do_GetLocalizedFile(runtimeq7Link* link) {
  VString relative;
  if (!GetStringParam(link, 1, relative)) return;
  VQ7Database* database = DatabaseOf(link, IsStarParam(link, 2));
  VQ7LocalizationManager* manager = database ? database->GetLocalizationManager() : nullptr;
  VString path;
  if (manager) {
    std::string name = relative.ToUTF8();
    // The relative path has "/" replaced by ":" before lookup.
    std::replace(name.begin(), name.end(), '/', ':');
    if (kelp::VFile* file = manager->RetainLocalizationFile(VString(std::string_view(name)))) {
      path = GetLanguagePathFromVFilePath(file->GetPath());
      // The retained file is released once its path has been read.
      file->Release();
    }
  }
  returnString(link, path);
}

// ---------------------------------------------------------------------------------------------
// Clocks

void do_TickCount(runtimeq7Link* link) { returnLong(link, int32_t(uint32_t(kelp::VSystem::GetCurrentTicks()))); }

// Like the tick count, the milliseconds are cut to their low 32 bits and read as signed, so the
// figure wraps to negative values.
void do_MilliSeconds(runtimeq7Link* link) { returnLong(link, int32_t(uint32_t(kelp::VSystem::GetCurrentTime()))); }

// ---------------------------------------------------------------------------------------------
// Fonts

void do_FontList(runtimeq7Link* link) {
  std::vector<VString> names;
  // With a second parameter, "*" lists full font names and 0 to 2 pick a list; any other number
  // reports an invalid value and leaves the array as it was.
  if (link->fParameterCount == 2 && IsStarParam(link, 2)) {
    kelp::VFontMgr::GetFullNames(names);
  } else if (link->fParameterCount == 2) {
    switch (GetLongParam(link, 2)) {
      case 0:
      case 1: kelp::VFontMgr::GetFamilyNames(names); break;  // every installed family is active
      case 2: kelp::VFontMgr::GetRecentFonts(names); break;
      default:
        ReportDataSourceError(link->fBlock, kDS_Invalid, kCV_Longint, false, 0);
        return;
    }
  } else {
    // With no second parameter the array receives the family names.
    kelp::VFontMgr::GetFamilyNames(names);
  }
  FillTextArray(link, 1, names);
}

void do_FontStyleList(runtimeq7Link* link) {
  VString family;
  if (!GetStringParam(link, 1, family)) return;
  std::vector<VString> styles, fullNames;
  kelp::VFontMgr::GetFamilyFaces(family, styles, fullNames);
  // The full names are written only when the style names could be written.
  if (FillTextArray(link, 2, styles)) FillTextArray(link, 3, fullNames);
}

// Reads the font name, then always answers false.
void do_IsFontDirectWrite(runtimeq7Link* link) {
  VString name;
  GetStringParam(link, 1, name);
  returnBool(link, false);
}

void do_GetUserUILanguages(runtimeq7Link* link) {
  std::vector<VString> languages, tags;
  kelp::GetPreferredLanguages(languages);
  for (const VString& language : languages) {
    // Tags are canonicalized and kept in the order given, skipping empty ones and any already
    // kept.
    VString tag = kelp::CanonicalLanguageIdentifier(language);
    if (!tag.IsEmpty() && std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
  }
  FillTextArray(link, 1, tags);
}

// The choosers open on the focused object of the current form; no form is shown without a display,
// so there is never one to open them on.
void do_DisplayFontPicker(runtimeq7Link*) {}
// Like the font chooser, does nothing.
void do_DisplayColorPicker(runtimeq7Link*) {}

void do_SetRecentFonts(runtimeq7Link* link) {
  uint8_t kind = GetParamKind(link, 1);
  // A parameter that is not a text array sets OK false and leaves the recent list unchanged.
  if (kind != kCV_TextArray && kind != kCV_UnicodeArray && kind != kCV_StringArray) {
    SetOKVariable(link, false);
    return;
  }
  VDataSource_array_link array(link, 1);
  // The recent list is cleared before adding, so it ends up holding the array's families alone;
  // names of families not installed are skipped and OK is still set true.
  kelp::VFontMgr::ClearRecentFonts();
  for (int32_t i = 1; i <= array.GetCount(); ++i) {
    VString name;
    if (array.GetString(i, name) == kDS_OK && kelp::VFontMgr::FamilyExists(name)) kelp::VFontMgr::AddRecentFont(name);
  }
  SetOKVariable(link, true);
}

// Reads the font name, then always answers 0.
void do_FontNumber(runtimeq7Link* link) {
  VString name;
  GetStringParam(link, 1, name);
  returnLong(link, 0);
}

void do_FontName(runtimeq7Link* link) {
  int32_t number = GetLongParam(link, 1);
  // 0 and 1 name the system's and the application's standard fonts, the same family here; no other
  // font has a number on this system.
  returnString(link, number == 0 || number == 1 ? kelp::VFontMgr::GetSystemFontFamily() : VString());
}

// ---------------------------------------------------------------------------------------------
// Mac and Windows texts, digests

void do_MacToWin(runtimeq7Link* link) {
  // Outside byte mode texts are Unicode and need no conversion, so the text is returned as given.
  if (!text_commands::IsByteMode(link)) {
    VString text;
    GetStringParam(link, 1, text);
    returnString(link, text);
    return;
  }
  std::string bytes = text_commands::BytesParam(link, 1);
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    // The limit is checked before each byte, so a final three-byte expansion can take the output
    // to 32,002 bytes: 31,999 bytes plus "..." is 32,002, cut back to 32,000 below.
    if (out.size() >= kConvertedTextLimit) break;
    if (c == kMacEllipsis) out += "...";
    else out.push_back(char(c < 128 ? c : kMacToWin[c - 128]));
  }
  if (out.size() > kConvertedTextLimit) out.resize(kConvertedTextLimit);
  text_commands::ReturnBytes(link, out);
}

void do_WinToMac(runtimeq7Link* link) {
  if (!text_commands::IsByteMode(link)) {
    VString text;
    GetStringParam(link, 1, text);
    returnString(link, text);
    return;
  }
  // The reverse table is built once on first use; a byte from 128 up that no kMacToWin entry
  // produces keeps the 0 of the initial fill.
  static const auto kWinToMac = [] {
    std::array<uint8_t, 128> table{};
    for (int mac = 0; mac < 128; ++mac) table[size_t(kMacToWin[mac] - 128)] = uint8_t(mac + 128);
    return table;
  }();
  std::string bytes = text_commands::BytesParam(link, 1);
  // Each byte maps to one byte, so cutting the input to the limit first bounds the output too.
  if (bytes.size() > kConvertedTextLimit) bytes.resize(kConvertedTextLimit);
  for (char& c : bytes) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b >= 128) c = char(kWinToMac[b - 128]);
  }
  text_commands::ReturnBytes(link, bytes);
}

void do_GetDigest(runtimeq7Link* link) {
  // A blob is digested as its raw bytes, a text as its UTF-8 bytes; a parameter that cannot be
  // read answers an empty text.
  bool isBlob = GetParamKind(link, 1) == kCV_Blob;
  int32_t algorithm = GetLongParam(link, 2);
  std::string bytes;
  VString text;
  if (isBlob) {
    kelp::VMemoryBuffer buffer;
    if (!GetBlobParam(link, 1, buffer)) {
      returnString(link, VString());
      return;
    }
    bytes.assign(reinterpret_cast<const char*>(buffer.GetDataPtr()), size_t(buffer.GetDataSize()));
  } else {
    if (!GetStringParam(link, 1, text)) {
      returnString(link, VString());
      return;
    }
    bytes = text.ToUTF8();
  }
  VString digest;
  auto hex = [&bytes](kelp::EDigestAlgorithm kind) {
    return VString(std::string_view(kelp::ComputeDigestHex(kind, bytes.data(), bytes.size())));
  };
  switch (algorithm) {
    case 0: digest = hex(kelp::EDigestAlgorithm::kMD5); break;
    case 1: digest = hex(kelp::EDigestAlgorithm::kSHA1); break;
    case 3: digest = hex(kelp::EDigestAlgorithm::kSHA256); break;
    case 4: digest = hex(kelp::EDigestAlgorithm::kSHA512); break;
    case 2:
      // The users' password digest is made of a text only.
      if (isBlob) {
        // A blob given for algorithm 2 reports a kind mismatch and answers an empty digest.
        ReportDataSourceError(link->fBlock, kDS_KindMismatch, kCV_Text, false, 0);
        break;
      }
      VSecurityManager::GetPasswordDigest(text, digest);
      break;
    // An unknown algorithm number reports an invalid value and answers an empty digest.
    default: ReportDataSourceError(link->fBlock, kDS_Invalid, kCV_Longint, false, 0); break;
  }
  returnString(link, digest);
}
