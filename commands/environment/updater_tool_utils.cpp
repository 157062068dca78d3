// The per-user install of the updater, its versions, its command lines and its progress lines.
#include "commands/environment/updater_tool_utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vprocess.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtask.h"
#include "platform/marlo/vinfo_plist_tools.h"
#include "platform/quor/vprocess_launcher.h"
#include "structure/q7_folders.h"

namespace fs = std::filesystem;

namespace {

// Name of the install folder, joined to the product data folder by GetInstallFolderPath;
// kApplicationName below also names the application's own copy under Contents/Resources/Updater.
constexpr char kInstallFolderName[] = "Updater";
constexpr char kApplicationName[] = "Updater.app";
// Relative to any application folder; in test mode GetApplicationProgramPath also builds the
// program path Contents/Linux/Q7 from it.
constexpr char kProgramFolder[] = "Contents/Linux";
constexpr char kProgramName[] = "updater";
constexpr char kInfoFile[] = "Contents/Info.plist";
constexpr char kLogsName[] = "Logs";
// The aside names of an old install: "_old", then "_old001" up to this number.
constexpr int kLastAsideNumber = 499;
// Empty reads after which a silent updater is given up.
constexpr int kMaxSilentReads = 500;
// Size of the stack buffer each ReadFromChild call fills; longer output is taken over several
// reads.
constexpr size_t kReadChunk = 255;

// Guards sBundleForTesting, which SetApplicationBundlePathForTesting writes and
// GetApplicationBundlePath and GetApplicationProgramPath read; an empty value means no override.
std::mutex sBundleMutex;
std::string sBundleForTesting;

std::string ToUTF8(const kelp::VString& text) { return text.ToUTF8(); }

// Strips every trailing slash but keeps a lone "/", so "/a/b//" becomes "/a/b" and "/" stays "/".
std::string WithoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// $XDG_DATA_HOME/Q7 (the product's per-user data folder), whether or not it exists.
std::string ProductDataFolder() {
  return WithoutTrailingSlash(ToUTF8(GetQ7FolderPlace(kQ7Folder_ProductSupport).GetPath()));
}

// lstat, not stat: a symbolic link to a folder does not count as a folder, so a linked install or
// source folder is rejected.
bool IsDirectory(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Unlike IsDirectory this follows links (stat) and asks access() whether the effective user may
// run the file; refusing a linked program is left to IsInstallSafe.
bool IsExecutableFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// A place of the install that may be trusted: ours, no link, not writable by group or others.
bool IsOwnedAndClosed(const std::string& path, bool directory) {
  struct stat info;
  // lstat makes a link fail the type test on the next line, whatever it points to.
  if (lstat(path.c_str(), &info) != 0) return false;
  if (directory ? !S_ISDIR(info.st_mode) : !S_ISREG(info.st_mode)) return false;
  // The owner must be the effective user and both the group and others write bits must be clear:
  // 0755 passes, 0775 fails.
  return info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The whole text as a decimal integer (surrounding blanks allowed).
template <typename T>
bool ParseInteger(std::string text, T& out) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && blank(text.back())) text.pop_back();
  size_t start = 0;
  while (start < text.size() && blank(text[start])) ++start;
  const char* first = text.data() + start;
  const char* last = text.data() + text.size();
  // std::from_chars accepts a leading '-' but not '+', so one '+' is skipped by hand; " +42 "
  // parses as 42.
  if (first < last && *first == '+') ++first;
  T value{};
  auto [end, error] = std::from_chars(first, last, value);
  // Fails on a from_chars error (a value out of range for T included), on trailing characters such
  // as "12x" and on an empty or all-blank text; out is written only on success.
  if (error != std::errc() || end != last || first == last) return false;
  out = value;
  return true;
}

// Reads one key of the folder's Contents/Info.plist as a string; on failure out is left as it was.
bool InfoValue(const std::string& application, const char* key, std::string& out) {
  kelp::VString value;
  kelp::VFilePath file(kelp::VString((application + "/" + kInfoFile).c_str()));
  if (!kelp::VInfoPlistTools::GetKeyValueAsString(file, kelp::VString(key), value)) return false;
  out = value.ToUTF8();
  return true;
}

// Copies the contents of folder from into folder to (made), folders and executables 0755, other
// files 0644; links are refused, so nothing outside the source is ever copied.
bool CopyTree(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::create_directories(to, error);
  // The mode is set explicitly because a created folder takes the process's file-creation mask; an
  // existing target folder is reset too.
  if (error || chmod(to.c_str(), 0755) != 0) return false;
  // The non-throwing increment(error) form is used; an iteration error ends the loop and is
  // reported by the final return.
  for (fs::directory_iterator it(from, error), end; !error && it != end; it.increment(error)) {
    // symlink_status does not follow links, so a link entry reaches the last branch and fails the
    // whole copy.
    fs::file_status status = it->symlink_status(error);
    if (error) return false;
    fs::path target = to / it->path().filename();
    if (fs::is_directory(status)) {
      if (!CopyTree(it->path(), target)) return false;
    } else if (fs::is_regular_file(status)) {
      // overwrite_existing lets a copy into an existing folder, such as the logs folder in
      // Install, replace files of the same name.
      if (!fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, error)) return false;
      // Only the source's owner-execute bit decides the mode, so a group-writable source file
      // still lands as 0644 or 0755.
      bool executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
      if (chmod(target.c_str(), executable ? 0755 : 0644) != 0) return false;
    } else {
      // Links, sockets, devices and fifos abort the copy; files already copied stay in the target.
      return false;
    }
  }
  return !error;
}

void LogCommandLine(const std::string& line) {
  // Logged only when a process object exists; otherwise the line is dropped.
  if (kelp::VProcess* process = kelp::VProcess::Get()) {
    process->GetLogger()->Log(kelp::kMessageDebug, kelp::VString(("update command line: " + line).c_str()));
  }
}

// Quoting is for the logged line only; the launcher receives each argument as it is.
std::string Quoted(const std::string& path) { return "'" + path + "'"; }

// The caller owns the returned launcher; arguments.front() is the program, so the list must not be
// empty, and the rest are added in order.
kelp::VProcessLauncher* NewLauncher(const std::vector<std::string>& arguments) {
  auto* launcher = new kelp::VProcessLauncher();
  launcher->SetPath(kelp::VString(arguments.front().c_str()));
  for (size_t i = 1; i < arguments.size(); ++i) launcher->AddArgument(kelp::VString(arguments[i].c_str()));
  // The updater runs with the installed application folder as its working folder.
  launcher->SetDefaultDirectory(kelp::VString(VUpdaterToolUtils::GetInstalledUpdaterApplicationPath().c_str()));
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += ' ';
    // Arguments starting with "--" are logged bare, all others quoted, e.g.
    // "'/d/Q7/Updater/Updater.app/Contents/Linux/updater' --pid '4242' --silent '/apps/Old'
    // '/apps/New'".
    line += argument.rfind("--", 0) == 0 ? argument : Quoted(argument);
  }
  LogCommandLine(line);
  return launcher;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Versions

bool VUpdaterToolUtils::VersionNumber::operator<(const VersionNumber& other) const {
  // Kind orders first: unset (-1) below version numbers (0) below revisions (1), whatever the
  // other fields hold.
  if (fKind != other.fKind) return fKind < other.fKind;
  // Revisions compare by number only.
  if (fKind == 1) return fRevision < other.fRevision;
  // Two versions compare by major part, then by minor part: 1.5 is below 2.0.
  if (fMajor != other.fMajor) return fMajor < other.fMajor;
  return fMinor < other.fMinor;
}

bool VUpdaterToolUtils::VersionNumber::operator<=(const VersionNumber& other) const {
  // Equal means all four fields equal, so two unset versions are equal.
  return *this < other || (fKind == other.fKind && fMajor == other.fMajor && fMinor == other.fMinor &&
                           fRevision == other.fRevision);
}

bool VUpdaterToolUtils::GetVersion(const std::string& updaterApplication, VersionNumber& outVersion) {
  // Reset first, so a failed read leaves every field at -1.
  outVersion = VersionNumber();
  std::string text;
  // The revision key wins: when it is present but not an integer, e.g. "12x", the call fails
  // without trying CFBundleShortVersionString.
  if (InfoValue(updaterApplication, "UpdaterInternalRevision", text)) {
    int64_t revision = 0;
    if (!ParseInteger(text, revision)) return false;
    outVersion.fKind = 1;
    outVersion.fRevision = revision;
    return true;
  }
  if (!InfoValue(updaterApplication, "CFBundleShortVersionString", text)) return false;
  int32_t major = 0, minor = 0;
  size_t dot = text.find('.');
  if (dot == std::string::npos) {
    // "17 (build 5)" is version 17.
    if (!ParseInteger(text.substr(0, text.find('(')), major)) return false;
  } else {
    // The minor part ends at the first "(" after the dot: "16.3 (build 123)" has dot 2 and bracket
    // 5, so minorText is substr(3, 2) = "3 ", trimmed by ParseInteger to 3; "16.3.1" leaves "3.1"
    // and fails.
    size_t bracket = text.find('(', dot);
    std::string minorText = text.substr(dot + 1, bracket == std::string::npos ? std::string::npos : bracket - dot - 1);
    if (!ParseInteger(text.substr(0, dot), major) || !ParseInteger(minorText, minor)) return false;
  }
  // Without a dot the minor part stays 0, so "17" reads as 17.0.
  outVersion.fKind = 0;
  outVersion.fMajor = major;
  outVersion.fMinor = minor;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Paths

std::string VUpdaterToolUtils::GetInstallFolderPath() {
  std::string product = ProductDataFolder();
  // Empty when the product folder cannot be named; Install and IsInstallSafe test this before
  // using any path derived from it.
  return product.empty() ? std::string() : product + "/" + kInstallFolderName;
}

std::string VUpdaterToolUtils::GetInstalledUpdaterApplicationPath() {
  return GetInstallFolderPath() + "/" + kApplicationName;
}

std::string VUpdaterToolUtils::GetInstalledUpdaterLaunchPath() {
  return GetInstalledUpdaterApplicationPath() + "/" + kProgramFolder + "/" + kProgramName;
}

std::string VUpdaterToolUtils::GetLogsPath(const std::string& folder) { return folder + "/" + kLogsName; }

std::string VUpdaterToolUtils::GetInstalledUpdaterApplicationLogsPath() { return GetLogsPath(GetInstallFolderPath()); }

void VUpdaterToolUtils::SetApplicationBundlePathForTesting(const std::string& path) {
  std::lock_guard<std::mutex> lock(sBundleMutex);
  sBundleForTesting = WithoutTrailingSlash(path);
}

std::string VUpdaterToolUtils::GetApplicationBundlePath() {
  {
    std::lock_guard<std::mutex> lock(sBundleMutex);
    // A test override wins; the lock is dropped before MakeApplicationPath is called.
    if (!sBundleForTesting.empty()) return sBundleForTesting;
  }
  kelp::VString path;
  MakeApplicationPath(path);
  return WithoutTrailingSlash(path.ToUTF8());
}

std::string VUpdaterToolUtils::GetApplicationUpdaterPath() {
  // The application's own updater copy, whose version UpgradeUpdaterToolForCurrentApplication
  // reads and which it installs from.
  return GetApplicationBundlePath() + "/Contents/Resources/Updater/" + kApplicationName;
}

std::string VUpdaterToolUtils::GetApplicationProgramPath(const std::string& applicationFolder) {
  fs::path relative;
  {
    std::lock_guard<std::mutex> lock(sBundleMutex);
    // A test names a folder the program is not in: the program's place is a built one's.
    if (!sBundleForTesting.empty()) relative = fs::path(kProgramFolder) / "Q7";
  }
  if (relative.empty()) {
    std::error_code error;
    // The running program's real path; relative to the bundle, e.g. bundle /opt/Q7.app and program
    // /opt/Q7.app/Contents/Linux/Q7 give Contents/Linux/Q7, which is then appended to
    // applicationFolder.
    fs::path program = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::string();
    relative = program.lexically_relative(fs::path(GetApplicationBundlePath()));
    // A program outside the bundle gives a path starting with "..", and paths that cannot be
    // related give an empty one; both return an empty string.
    if (relative.empty() || *relative.begin() == "..") return std::string();
  }
  return (fs::path(applicationFolder) / relative).string();
}

bool VUpdaterToolUtils::IsCompleteApplication(const std::string& applicationFolder) {
  // An empty name, a missing folder or a link to a folder fails here.
  if (applicationFolder.empty() || !IsDirectory(applicationFolder)) return false;
  kelp::VXMLElement root;
  kelp::VFilePath info(kelp::VString((applicationFolder + "/" + kInfoFile).c_str()));
  // The information file only has to parse as a property list; its keys are not checked.
  if (!kelp::VInfoPlistTools::ReadPropertyList(info, root)) return false;
  std::string program = GetApplicationProgramPath(applicationFolder);
  return !program.empty() && IsExecutableFile(program);
}

// ---------------------------------------------------------------------------------------------
// The install

bool VUpdaterToolUtils::IsInstallSafe() {
  std::string folder = GetInstallFolderPath();
  if (folder.empty()) return false;
  std::string application = GetInstalledUpdaterApplicationPath();
  // Each folder from the install folder down to the program's folder is checked, so no one else
  // can swap entries of any parent; the Logs folder is not part of the check.
  for (const std::string& path : {folder, application, application + "/Contents", application + "/" + kProgramFolder}) {
    if (!IsOwnedAndClosed(path, true)) return false;
  }
  // The program and the information file, which the version comes from, follow the same rule as
  // regular files.
  return IsOwnedAndClosed(GetInstalledUpdaterLaunchPath(), false) &&
         IsOwnedAndClosed(application + "/" + kInfoFile, false);
}

bool VUpdaterToolUtils::IsUpdaterInstallValid() {
  VersionNumber version;
  std::string application = GetInstalledUpdaterApplicationPath();
  // IsInstallSafe comes last and rejects what the stat-based check lets through, such as a program
  // replaced by a link.
  return IsDirectory(application) && GetVersion(application, version) &&
         IsExecutableFile(GetInstalledUpdaterLaunchPath()) && IsInstallSafe();
}

bool VUpdaterToolUtils::Install(const std::string& source, bool copyOldLogs, std::string* outPath) {
  std::string folder = GetInstallFolderPath();
  // An empty install folder name or a source that is not a real folder fails before anything is
  // moved.
  if (folder.empty() || !IsDirectory(source)) return false;
  std::error_code error;
  // 1. An existing install is moved aside.
  std::string aside;
  // symlink_status: even a dangling link named Updater counts as an install and is moved aside.
  if (fs::exists(fs::symlink_status(folder, error))) {
    aside = folder + "_old";
    // Picks the first free name: with Updater_old and Updater_old001 taken the install goes to
    // Updater_old002; the search goes no further than "_old499".
    for (int number = 1; fs::exists(fs::symlink_status(aside, error)) && number <= kLastAsideNumber; ++number) {
      char suffix[8];
      std::snprintf(suffix, sizeof suffix, "%03d", number);
      aside = folder + "_old" + suffix;
    }
    // A failed rename leaves the existing install where it was.
    if (std::rename(folder.c_str(), aside.c_str()) != 0) return false;
  }
  // 2. The copy, folders closed to group and others on the way.
  std::string application = GetInstalledUpdaterApplicationPath();
  // The install folder is made again after the move and given 0755 against the file-creation mask.
  fs::create_directories(folder, error);
  if (error || chmod(folder.c_str(), 0755) != 0) return false;
  // Set before the copy, so outPath holds the path even when a later step fails.
  if (outPath) *outPath = application;
  // A source holding a link fails here, leaving a partial copy in the install folder and the old
  // install under its aside name.
  if (!CopyTree(source, application)) return false;
  // The program gets 0755 even when the source copy lacked owner execute.
  if (chmod(GetInstalledUpdaterLaunchPath().c_str(), 0755) != 0) return false;
  // 3. The logs folder, with the old install's logs when asked.
  std::string logs = GetInstalledUpdaterApplicationLogsPath();
  fs::create_directories(logs, error);
  if (error || chmod(logs.c_str(), 0755) != 0) return false;
  // Old logs are copied only with copyOldLogs, a moved-aside install and a real Logs folder in it;
  // a failed copy fails the install and keeps the aside folder.
  if (copyOldLogs && !aside.empty() && IsDirectory(GetLogsPath(aside)) && !CopyTree(GetLogsPath(aside), logs)) return false;
  // 4. The old install goes.
  if (!aside.empty()) fs::remove_all(aside, error);
  return true;
}

VUpdaterToolUtils::EUpgrade VUpdaterToolUtils::UpgradeUpdaterToolForCurrentApplication() {
  std::string own = GetApplicationUpdaterPath();
  VersionNumber ownVersion;
  // No install is tried when the own copy is missing or its version cannot be read; the existing
  // install is left alone.
  if (!GetVersion(own, ownVersion)) return kNoCopyInApplication;
  VersionNumber installed;
  std::string application = GetInstalledUpdaterApplicationPath();
  // An install that may have been tampered with is replaced whatever its version.
  if (IsDirectory(application) && GetVersion(application, installed) && IsInstallSafe() && !(installed < ownVersion))
    return kUpToDate;
  // copyOldLogs is false, so the replaced install's logs go with it.
  return Install(own, false, nullptr) ? kUpToDate : kInstallFailed;
}

// ---------------------------------------------------------------------------------------------
// Command lines

kelp::VProcessLauncher* VUpdaterToolUtils::CreateLauncherForApplicationUpdate(const std::string& applicationFolder,
                                                                            const std::string& updateFolder,
                                                                            bool silent, const std::string&,
                                                                            const std::string& restartParamsFile) {
  // Only the update folder must be complete; the application folder is not checked.
  if (!IsUpdaterInstallValid() || !IsCompleteApplication(updateFolder)) return nullptr;
  // Order: program, --pid and this process's id, --log-dir and the installed Logs folder, then the
  // options, then the two folders last.
  std::vector<std::string> arguments{GetInstalledUpdaterLaunchPath(), "--pid", std::to_string(getpid()),
                                     "--log-dir", GetInstalledUpdaterApplicationLogsPath()};
  if (silent) arguments.emplace_back("--silent");
  if (!restartParamsFile.empty()) {
    arguments.emplace_back("--restart-params");
    arguments.push_back(restartParamsFile);
  }
  // Trailing slashes are removed, so "/apps/Next/" is passed as "/apps/Next".
  arguments.push_back(WithoutTrailingSlash(applicationFolder));
  arguments.push_back(WithoutTrailingSlash(updateFolder));
  return NewLauncher(arguments);
}

kelp::VProcessLauncher* VUpdaterToolUtils::CreateLauncherForClientUpdate(const std::string& applicationFolder,
                                                                       const std::string& newClientFolder,
                                                                       const std::string& clientInfoFile) {
  // Only the install is checked; the new client folder need not exist.
  if (!IsUpdaterInstallValid()) return nullptr;
  kelp::VProcessLauncher* launcher = NewLauncher(
      {GetInstalledUpdaterLaunchPath(), "--pid", std::to_string(getpid()), "--caller-log", "dummy", "--log-dir",
       GetInstalledUpdaterApplicationLogsPath(), "--silent", "--client-info", clientInfoFile,
       WithoutTrailingSlash(applicationFolder), WithoutTrailingSlash(newClientFolder)});
  // Redirected so that WaitUntilReadyForClientSwitch can read the progress lines through
  // ReadFromChild once the caller starts it.
  launcher->SetRedirectStandardInput(true);
  launcher->SetRedirectStandardOutput(true);
  return launcher;
}

// ---------------------------------------------------------------------------------------------
// Progress lines

bool VUpdateToolProtocolHelper::ParseOneState(const std::string& line, std::string& outState, int32_t& outValue) {
  size_t comma = line.find(',');
  if (comma == std::string::npos) return false;
  // The state is set before the value is checked, so "preparing," sets "preparing" and returns
  // false with outValue untouched.
  outState = line.substr(0, comma);
  if (comma + 1 == line.size()) return false;
  int32_t value = 0;
  // Strict parse first; on failure strtol takes the leading digits, so "50 extra" gives 50 and
  // "abc" gives 0, and the line still counts as parsed.
  if (!ParseInteger(line.substr(comma + 1), value)) value = int32_t(std::strtol(line.c_str() + comma + 1, nullptr, 10));
  outValue = value;
  return true;
}

bool VUpdateToolProtocolHelper::ParseLastState(const std::string& text, std::string& outState, int32_t& outValue) {
  std::string lines = text;
  // CR becomes LF, so "a\r\nb" splits into "a", "" and "b"; the empty part fails but is not the
  // last.
  std::replace(lines.begin(), lines.end(), '\r', '\n');
  bool last = false;
  size_t start = 0;
  for (;;) {
    size_t end = lines.find('\n', start);
    std::string part = lines.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string state;
    int32_t value = 0;
    // last reflects the latest part only, while the outputs keep the last part that parsed:
    // "preparing,50\n" ends with an empty part, so the result is false with preparing, 50.
    last = ParseOneState(part, state, value);
    if (last) {
      outState = state;
      outValue = value;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return last;
}

bool VUpdateToolProtocolHelper::WaitUntilReadyForClientSwitch(kelp::VProcessLauncher* launcher,
                                                              kelp::VProgressIndicator* progress, int32_t intervalMs) {
  // A null launcher fails at once without touching progress.
  if (!launcher) return false;
  // 100 steps, so a "preparing" value reads as a percentage; every path after this reaches
  // EndSession.
  if (progress) progress->BeginSession(100, kelp::VString("Configuring client"), false);
  bool ready = false;
  int emptyReads = 0;
  // The bytes of a line not ended yet: a line is read only once its end has come, so a value cut
  // between two reads ("preparing,5" then "0") is never taken for another.
  std::string pending;
  char buffer[kReadChunk];
  while (!ready) {
    // The sleep comes before each read, the first one included.
    kelp::VTask::Sleep(intervalMs);
    kelp::sLONG count = launcher->ReadFromChild(buffer, sizeof buffer);
    bool ended = false;
    if (count <= 0) {
      // An empty read means the end only when the output is closed and the child no longer runs.
      ended = launcher->IsOutputClosed() && !launcher->IsRunning();
      if (!ended && ++emptyReads < kMaxSilentReads) continue;
      // Stops with ready false when the silent limit is reached, or when the updater ended with no
      // unfinished line left.
      if (!ended || pending.empty()) break;
      pending += '\n';  // what the updater wrote last before it ended is a whole line
    } else {
      pending.append(buffer, size_t(count));
    }
    std::replace(pending.begin(), pending.end(), '\r', '\n');
    // Everything up to the last line end is taken and the tail stays pending:
    // "preparing,50\n\npreparing," gives lines "preparing,50\n" and keeps "preparing,".
    size_t lastEnd = pending.rfind('\n');
    if (lastEnd == std::string::npos) continue;
    std::string lines = pending.substr(0, lastEnd);
    pending.erase(0, lastEnd + 1);
    size_t start = 0;
    // lines excludes the final line end, so start <= size lets its last line be parsed: "a\nb"
    // parses "a", then "b", then start 4 ends the loop; once ready, the remaining lines are
    // dropped.
    while (!ready && start <= lines.size()) {
      size_t end = lines.find('\n', start);
      if (end == std::string::npos) end = lines.size();
      std::string state;
      int32_t value = 0;
      if (ParseOneState(lines.substr(start, end - start), state, value)) {
        // Lowercased, so "WaitQuit" and "WAITQUIT" match.
        std::transform(state.begin(), state.end(), state.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (state == "waitquit" || state == "quitting") {
          ready = true;
        } else if (progress && state == "preparing" && value >= 0 && value <= 100) {
          progress->Progress(value);
        }
      }
      start = end + 1;
    }
    // Once the updater's last line has been handled the wait ends, ready or not.
    if (ended) break;
  }
  if (progress) progress->EndSession();
  return ready;
}
