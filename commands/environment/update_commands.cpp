// The restart, update-folder, last-update-log, build and compile commands.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "commands/environment/environment_commands.h"
#include "commands/environment/updater_tool_utils.h"
#include "core/text/file_kinds.h"
#include "core/value/champvar.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/path_parameters.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vjson_value.h"
#include "platform/quor/vprocess_launcher.h"

namespace fs = std::filesystem;

namespace {

// Language error numbers raised by the commands below; the tests read them back in the form
// "-10612@SetFolder:2".
constexpr int16_t kErrorUpdaterInstallFailed = -10603;
constexpr int16_t kErrorNoUpdaterInApplication = -10604;
constexpr int16_t kErrorUpdateFolderUnusable = -10608;
constexpr int16_t kErrorRestartPreparation = -10609;
constexpr int16_t kErrorUpdaterNotInstalled = -10611;
constexpr int16_t kErrorUpdateFolderInsideApplication = -10612;
// The syntax error passed to zsyntax when the update folder cannot be set in this application.
constexpr int16_t kSyntaxNotAvailable = 82;
// The kind given when the compile errors are written into the caller's variable as a JSON array.
constexpr uint8_t kKindCollection = 42;

// The update settings of the running application: the folder holding its next version (empty:
// none) and whether the updater says nothing on error.
struct UpdateSettings {
  // The mutex guards both fields together; every read and write of the settings takes a lock_guard
  // on it.
  std::mutex fMutex;
  // An empty folder means that no update is pending, and GetUpdateSettings then returns false.
  std::string fFolder;
  bool fSilent = false;
};

// The settings object is made on the first call; a function-local static is initialized only once,
// even when threads call this together.
UpdateSettings& Settings() {
  static UpdateSettings* settings = new UpdateSettings();  // never destroyed: a late process may still ask
  return *settings;
}

// Compares paths lexically after normalizing them, without touching the disk, so links are not
// resolved; "/r/App/Contents" inside "/r/App" gives "Contents" and is inside, "/r/Next" gives
// "../Next" and is not, the folder itself gives "." and counts as inside, and a relative path
// against an absolute folder gives an empty result and is not.
bool IsInsideFolder(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  fs::path relative = fs::path(path).lexically_normal().lexically_relative(fs::path(folder).lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

// "/a/b//" becomes "/a/b"; a lone "/" is kept, and an empty path stays empty.
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// "YYYY-MM-DD_hh-mm-ss" at the start of name: its fields (year, month, day, hour, minute, second) in
// order, so that later moments compare greater; false for any other name.
bool ReadLogTimestamp(const std::string& name, std::vector<int>& outFields) {
  // Each 'd' in the form stands for one digit and every other character must match as it is;
  // sizeof counts the terminating NUL, so 19 characters are checked and any text after them, such
  // as "_log_1.txt", is allowed.
  static constexpr char kForm[] = "dddd-dd-dd_dd-dd-dd";
  if (name.size() < sizeof kForm - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kForm; ++i) {
    if (kForm[i] == 'd' ? (name[i] < '0' || name[i] > '9') : name[i] != kForm[i]) return false;
  }
  auto number = [&](size_t at, size_t length) { return std::stoi(name.substr(at, length)); };
  // The fields start at offsets 0, 5, 8, 11, 14 and 17, past the separators, and hold only digits,
  // so stoi cannot fail on them.
  outFields = {number(0, 4), number(5, 2), number(8, 2), number(11, 2), number(14, 2), number(17, 2)};
  // Each field is range-checked on its own: the day may be up to 31 in any month, while
  // "2099-13-01" fails on month 13; outFields is already filled when false is returned.
  static constexpr int kLow[] = {0, 1, 1, 0, 0, 0};
  static constexpr int kHigh[] = {9999, 12, 31, 23, 59, 59};
  for (size_t i = 0; i < outFields.size(); ++i) {
    if (outFields[i] < kLow[i] || outFields[i] > kHigh[i]) return false;
  }
  return true;
}

// The compile command's answer when it cannot run: false, and one error object in the errors
// variable when one is given.
void AnswerCompileFailure(runtimeq7Link* link, int32_t errorsParameter, const char* message) {
  returnBool(link, false);
  if (errorsParameter <= 0 || !IsParamPassed(link, errorsParameter)) return;
  auto error = kelp::VRefPtr<kelp::VJSONObject>::Adopt(new kelp::VJSONObject());
  error->SetProperty(kelp::VString("message"), kelp::VJSONValue(kelp::VString(message)));
  error->SetProperty(kelp::VString("isError"), kelp::VJSONValue(true));
  auto errors = kelp::VRefPtr<kelp::VJSONArray>::Adopt(new kelp::VJSONArray());
  errors->Push(kelp::VJSONValue(error.Get()));
  kelp::VRefPtr<VDataSource> source = kelp::VRefPtr<VDataSource>::Adopt(CreateDataSource(link, errorsParameter, false));
  // Without a data source for the variable, syntax error 45 is raised and nothing is written.
  if (!source) {
    zsyntax(45, link);
    return;
  }
  // Whatever SetJSONValue returns is reported through ReportDataSourceError with the collection
  // kind.
  ReportDataSourceError(link->fBlock, source->SetJSONValue(kelp::VJSONValue(errors.Get()), kKindCollection),
                        kKindCollection, false, 0);
}

}  // namespace

// Resets to no folder and not silent under the lock; the tests call it before and after each test.
void ClearUpdateSettings() {
  UpdateSettings& settings = Settings();
  std::lock_guard<std::mutex> lock(settings.fMutex);
  settings.fFolder.clear();
  settings.fSilent = false;
}

// Both fields are copied under one lock, so the caller never gets a folder paired with another
// call's silent flag.
bool GetUpdateSettings(std::string& outFolder, bool& outSilent) {
  UpdateSettings& settings = Settings();
  std::lock_guard<std::mutex> lock(settings.fMutex);
  outFolder = settings.fFolder;
  outSilent = settings.fSilent;
  return !outFolder.empty();
}

// ---------------------------------------------------------------------------------------------
// Restart (1292)

void do_RestartQ7(runtimeq7Link* link) {
  // Without a handler, or while quitting, the command returns without touching OK, so a method's
  // earlier value stays.
  IQ7QuitCommandHandler* handler = GetQuitCommandHandler();
  if (!handler || handler->IsQuitting()) return;
  std::string folder;
  bool silent = false;
  // With a pending update the updater runs the restart; otherwise the application restarts with
  // the same data file.
  if (GetUpdateSettings(folder, silent)) {
    // A damaged updater install stops the restart before any handler call: error -10611 and OK
    // false.
    if (!VUpdaterToolUtils::IsUpdaterInstallValid()) {
      ThrowErrorQ7(link->fBlock, kErrorUpdaterNotInstalled);
      SetOKVariable(link, false);
      return;
    }
    std::string restartFile;
    // A bound client gets no restart parameters file, and the launcher then gets an empty one.
    if (!handler->IsBuiltAsBoundClient()) {
      restartFile = handler->GenerateRestartParamsFile();
      // The updater relaunches the application without it: the restart goes on.
      if (restartFile.empty()) ThrowErrorQ7(link->fBlock, kErrorRestartPreparation);
    }
    // A null launcher, e.g. when the update folder has lost its program, raises -10609 and sets OK
    // to false with no handler call.
    kelp::VProcessLauncher* launcher = VUpdaterToolUtils::CreateLauncherForApplicationUpdate(
        VUpdaterToolUtils::GetApplicationBundlePath(), folder, silent, std::string(), restartFile);
    if (!launcher) {
      ThrowErrorQ7(link->fBlock, kErrorRestartPreparation);
      SetOKVariable(link, false);
      return;
    }
    // The launcher goes to the handler, and this function keeps no reference to it.
    handler->RestartWithUpdater(launcher);
  } else {
    handler->RestartWithSameDataFile();
  }
  // OK is true on both restart paths, even when the restart file could not be made and -10609 was
  // raised.
  SetOKVariable(link, true);
}

// ---------------------------------------------------------------------------------------------
// Update folder (1291)

void do_SetUpdateSoftwareFolder(runtimeq7Link* link) {
  // Without a handler, or in an application built as a bound client, syntax error 82 is raised and
  // nothing else happens.
  IQ7QuitCommandHandler* handler = GetQuitCommandHandler();
  if (!handler || handler->IsBuiltAsBoundClient()) {
    zsyntax(kSyntaxNotAvailable, link);
    return;
  }
  kelp::VString text;
  if (!GetStringParam(link, 1, text)) return;  // error 8 raised: the settings stay
  bool silent = false;
  // Silent stays false when the second parameter is absent.
  GetBoolOptParam(link, 2, &silent);
  // An empty path clears the folder and the silent flag and sets OK to true, whatever the second
  // parameter says.
  if (text.IsEmpty()) {
    ClearUpdateSettings();
    SetOKVariable(link, true);
    return;
  }
  // Every failure below leaves the settings as they were.
  auto fail = [&](std::initializer_list<int16_t> errors, bool withPath) {
    for (int16_t error : errors) {
      if (withPath) {
        ThrowErrorQ7WithPath(link->fBlock, error, text);
      } else {
        ThrowErrorQ7(link->fBlock, error);
      }
    }
    SetOKVariable(link, false);
  };
  // This first lookup serves only the inside-the-application check; when it fails the path is
  // empty, the check is skipped, and the lookup below decides.
  auto named = kelp::VRefPtr<kelp::VFolder>::Adopt(CreateVFolderFromLanguagePath(link->GetDatabase(), text, true));
  std::string path = named ? WithoutTrailingSlash(named->GetPath().GetPath().ToUTF8()) : std::string();
  // E.g. the bundle's Contents/Resources folder is refused with -10612.
  if (!path.empty() && IsInsideFolder(path, VUpdaterToolUtils::GetApplicationBundlePath())) {
    fail({kErrorUpdateFolderInsideApplication}, true);
    return;
  }
  // The updater install step runs before the folder is looked up as an existing folder, so a
  // missing or empty folder still goes through it.
  switch (VUpdaterToolUtils::UpgradeUpdaterToolForCurrentApplication()) {
    // Two errors are raised: -10604 with the path, then -10603 without it.
    case VUpdaterToolUtils::kNoCopyInApplication:
      ThrowErrorQ7WithPath(link->fBlock, kErrorNoUpdaterInApplication, text);
      fail({kErrorUpdaterInstallFailed}, false);
      return;
    case VUpdaterToolUtils::kInstallFailed: fail({kErrorUpdaterInstallFailed}, false); return;
    default: break;
  }
  kelp::VFolder* existing = nullptr;
  // The retained folder is adopted, so its reference is released when folder goes out of scope; a
  // missing folder fails here with -10608.
  bool found = RetainVFolderParam(link, 1, false, true, &existing);
  auto folder = kelp::VRefPtr<kelp::VFolder>::Adopt(existing);
  if (!found || !folder) {
    fail({kErrorUpdateFolderUnusable}, true);
    return;
  }
  // The folder must hold a whole application: the updater would otherwise put a broken one in the
  // running application's place.
  path = WithoutTrailingSlash(folder->GetPath().GetPath().ToUTF8());
  if (!VUpdaterToolUtils::IsCompleteApplication(path)) {
    fail({kErrorUpdateFolderUnusable}, true);
    return;
  }
  {
    UpdateSettings& settings = Settings();
    std::lock_guard<std::mutex> lock(settings.fMutex);
    settings.fFolder = path;
    settings.fSilent = silent;
  }
  SetOKVariable(link, true);
}

// ---------------------------------------------------------------------------------------------
// Last update log (1301)

void do_GetLastUpdateLog(runtimeq7Link* link) {
  std::string logs = VUpdaterToolUtils::GetInstalledUpdaterApplicationLogsPath();
  std::error_code error;
  std::vector<std::string> names;
  // Only regular files are collected; a missing or unreadable logs folder sets error, which ends
  // the loop and leaves no names.
  for (fs::directory_iterator it(logs, error), end; !error && it != end; it.increment(error)) {
    if (it->is_regular_file(error)) names.push_back(it->path().filename().string());
  }
  // Names are sorted first, and then the newest is chosen by its timestamp fields; vectors compare
  // field by field, so 2017-03-01 beats 2017-02-28, and with equal timestamps the first name in
  // sorted order is kept because the test is a strict <.
  std::sort(names.begin(), names.end());
  std::string newest;
  std::vector<int> newestTime;
  for (const std::string& name : names) {
    std::vector<int> time;
    if (!ReadLogTimestamp(name, time)) continue;
    if (newest.empty() || newestTime < time) {
      newest = name;
      newestTime = time;
    }
  }
  // The result is the logs folder, a slash and the name; with no valid name the text is empty and
  // OK is false.
  returnString(link, newest.empty() ? kelp::VString() : kelp::VString((logs + "/" + newest).c_str()));
  SetOKVariable(link, !newest.empty());
}

// ---------------------------------------------------------------------------------------------
// Building and compiling: neither tool is part of this program.

void do_BuildApplication(runtimeq7Link* link) { SetOKVariable(link, false); }

// With a text first parameter the errors variable is the third parameter, otherwise the second;
// both forms always answer false with one error object.
void do_Compile(runtimeq7Link* link) {
  kelp::VString path;
  // When the text cannot be read, the host form below is used, with the errors variable in second
  // place.
  if (IsParamPassed(link, 1) && IsAlphaKind(GetParamKind(link, 1)) && GetStringOptParam(link, 1, path)) {
    // A path, then the options, then the errors variable.
    auto file = kelp::VRefPtr<kelp::VFile>::Adopt(CreateVFileFromLanguagePath(link->GetDatabase(), path));
    // The file must exist and be a document of the structure kind; any other file, e.g. a plain
    // text file, gets "Can't open database to compile."
    bool isDatabase = file && file->Exists() &&
                      IsQ7DocumentOfKind(file->GetPath(), kQ7StructureFileExtension, kQ7StructureFileExtension);
    if (!isDatabase) {
      AnswerCompileFailure(link, 3, "Can't open database to compile.");
      return;
    }
    AnswerCompileFailure(link, 3, "The compiler is not available in this program.");
    return;
  }
  AnswerCompileFailure(link, 2, "The compiler is not available in this program.");
}
