// The program's side of the updater: the per-user install of the `updater` program (kept up to date
// from the copy inside the application), the version of a copy, the two command lines that start it,
// and the reader of the progress lines it writes during a client update. No object keeps state.
//
// Layout. An application folder holds "Contents/Info.plist" (its information file, a property list)
// and its program in "Contents/Linux". The updater's own application folder is "Updater.app", whose
// program is "Contents/Linux/updater"; the application carries one in "Contents/Resources/Updater".
// The install lives in the per-user data folder: $XDG_DATA_HOME/Q7/Updater (the application folder
// "Updater.app" and the "Logs" folder). The updater is only ever started from that install, and only
// while the install folder and every folder and file on the way to its program belong to the user
// and cannot be written by group or others (the install makes them so).
#pragma once

#include <cstdint>
#include <string>

namespace kelp {
class VProcessLauncher;
class VProgressIndicator;
}  // namespace kelp

class VUpdaterToolUtils {
 public:
  // A version of an updater copy: a "major.minor" version (kind 0) or an internal revision (kind 1).
  // Unset fields hold -1.
  struct VersionNumber {
    int32_t fMajor = -1;
    int32_t fMinor = -1;
    int64_t fRevision = -1;
    int32_t fKind = -1;
    // Every version number is below every revision; revisions compare by number, versions by
    // (major, minor) in that order.
    bool operator<(const VersionNumber& other) const;
    bool operator<=(const VersionNumber& other) const;
  };

  // Results of UpgradeUpdaterToolForCurrentApplication.
  enum EUpgrade : int32_t { kUpToDate = 0, kNoCopyInApplication = 1, kInstallFailed = 2 };

  // The version of the updater application folder from its information file: "UpdaterInternalRevision"
  // (a revision), else "CFBundleShortVersionString" ("16.3 (build 123)" is 16, 3; "17" is 17, 0).
  // False when there is neither or the text is not a number.
  static bool GetVersion(const std::string& updaterApplication, VersionNumber& outVersion);

  // Paths (POSIX, no trailing separator), whether or not they exist.
  static std::string GetInstallFolderPath();
  static std::string GetInstalledUpdaterApplicationPath();
  static std::string GetInstalledUpdaterLaunchPath();
  static std::string GetLogsPath(const std::string& folder);
  static std::string GetInstalledUpdaterApplicationLogsPath();
  // The running application's folder (two levels above its program), and the updater copy it holds.
  static std::string GetApplicationBundlePath();
  static std::string GetApplicationUpdaterPath();
  // Tests run from a program that is no built application: they name the application folder
  // (empty: the running program's again).
  static void SetApplicationBundlePathForTesting(const std::string& path);

  // The program of an application folder: the same place below the folder as the running program's
  // below its own ("Contents/Linux/Q7"); empty when the running program is not inside its folder.
  static std::string GetApplicationProgramPath(const std::string& applicationFolder);
  // Whether the folder holds a complete application: a readable information file, and its program
  // present and executable.
  static bool IsCompleteApplication(const std::string& applicationFolder);

  // The installed application exists with a readable version and its program, and the install is
  // safe to run (IsInstallSafe).
  static bool IsUpdaterInstallValid();
  // The install folder, the folders down to the installed program and the program itself belong to
  // the user, are no links, and are not writable by group or others.
  static bool IsInstallSafe();
  // Installs the updater application folder source: an existing install folder is moved aside
  // ("Updater_old", else "Updater_old001" ... "Updater_old499"), the copy is made with folders and
  // the program in mode 0755 and other files 0644, the logs folder made (the old one's logs copied
  // with copyOldLogs), and the old install removed. False on any failure (an old install moved aside
  // then stays under its new name). outPath receives the installed application's path.
  static bool Install(const std::string& source, bool copyOldLogs, std::string* outPath);
  // Installs the application's own copy unless the installed one is as new or newer (and safe).
  static EUpgrade UpgradeUpdaterToolForCurrentApplication();

  // The updater launcher of an application update (not started; the caller owns it): the installed
  // program run directly with --pid, --log-dir, [--silent], [--restart-params FILE], then the
  // outdated and the up-to-date application folders. Null when the install is not valid or the
  // update folder does not hold a complete application. The message is not part of the command line.
  static kelp::VProcessLauncher* CreateLauncherForApplicationUpdate(const std::string& applicationFolder,
                                                                    const std::string& updateFolder, bool silent,
                                                                    const std::string& message,
                                                                    const std::string& restartParamsFile);
  // The updater launcher of a client update, with its standard input and output redirected so that
  // its progress lines can be read. Null when the install is not valid.
  static kelp::VProcessLauncher* CreateLauncherForClientUpdate(const std::string& applicationFolder,
                                                               const std::string& newClientFolder,
                                                               const std::string& clientInfoFile);
};

class VUpdateToolProtocolHelper {
 public:
  // One progress line "state,value": the state before the first ",", the value the rest as an
  // integer. False when the line has no "," or ends with it (the state is still set then).
  static bool ParseOneState(const std::string& line, std::string& outState, int32_t& outValue);
  // Every line of text (CR or LF ended) in order; the outputs are those of the last line that parsed;
  // true when the last line parsed.
  static bool ParseLastState(const std::string& text, std::string& outState, int32_t& outValue);
  // Reads the started launcher's output every intervalMs until the updater says it waits for this
  // program to quit ("waitquit" or "quitting", any letter case): true then; false when the updater
  // ended or stayed silent for 500 reads. "preparing" with a value from 0 to 100 moves the progress
  // indicator (when given), whose session is titled "Configuring client".
  static bool WaitUntilReadyForClientSwitch(kelp::VProcessLauncher* launcher, kelp::VProgressIndicator* progress,
                                            int32_t intervalMs = 200);
};
