// The updater's install, versions, command lines and progress lines, with stand-in updaters made by
// the test (shell scripts in application folders with their information files) in a private
// per-user data folder.
#include "commands/environment/updater_tool_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/basalt/vprogress_indicator.h"
#include "platform/quor/vprocess_launcher.h"

namespace {

namespace fs = std::filesystem;
using Version = VUpdaterToolUtils::VersionNumber;

// The whole file as a string; used for the working folder and argument files written by the test
// updater's script.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Permission bits with setuid, setgid and sticky (07777) of what path names, following links; 0
// when stat fails, which no expected mode equals.
mode_t ModeOf(const fs::path& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// An updater application folder: its information file with one key and a program that runs script.
void MakeUpdater(const fs::path& folder, const std::string& key, const std::string& value,
                 const std::string& script = "exit 0") {
  fs::create_directories(folder / "Contents/Linux");
  // A minimal property list: CFBundleName plus the one key under test, so GetVersion sees only
  // that key.
  std::ofstream(folder / "Contents/Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>CFBundleName</key>\n"
         "\t<string>Updater</string>\n\t<key>"
      << key << "</key>\n\t<string>" << value << "</string>\n</dict>\n</plist>\n";
  fs::path program = folder / "Contents/Linux/updater";
  std::ofstream(program) << "#!/bin/sh\n" << script << "\n";
  // 0750, closed to group and others writes; Install still sets 0755 on its copy.
  fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

class UpdaterToolUtils : public ::testing::Test {
 protected:
  void SetUp() override {
    // A root per process id, cleared first in case an earlier process with the same id left one
    // behind.
    fRoot = fs::temp_directory_path() / ("q7_updater_" + std::to_string(getpid()));
    fs::remove_all(fRoot);
    fs::create_directories(fRoot / "data");
    const char* previous = std::getenv("XDG_DATA_HOME");
    fPreviousData = previous ? previous : "";
    // The product data folder follows XDG_DATA_HOME, so every install lands in
    // fRoot/data/Q7/Updater (fInstall) and not in the user's own data folder.
    setenv("XDG_DATA_HOME", (fRoot / "data").c_str(), 1);
    fBundle = fRoot / "App";
    fs::create_directories(fBundle / "Contents/Linux");
    // GetApplicationBundlePath then returns fBundle, and GetApplicationProgramPath looks for
    // Contents/Linux/Q7, which MakeApplication provides.
    VUpdaterToolUtils::SetApplicationBundlePathForTesting(fBundle.string());
    fInstall = fRoot / "data/Q7/Updater";
  }
  void TearDown() override {
    // An empty path clears the override for later tests.
    VUpdaterToolUtils::SetApplicationBundlePathForTesting(std::string());
    // An empty previous value is restored as unset.
    if (fPreviousData.empty()) {
      unsetenv("XDG_DATA_HOME");
    } else {
      setenv("XDG_DATA_HOME", fPreviousData.c_str(), 1);
    }
    fs::remove_all(fRoot);
  }
  // The application's own updater copy.
  fs::path OwnCopy() const { return fBundle / "Contents/Resources/Updater/Updater.app"; }
  // On a failed read the expectation reports it and the default version, every field -1, is
  // returned.
  Version InstalledVersion() const {
    Version version;
    EXPECT_TRUE(VUpdaterToolUtils::GetVersion(VUpdaterToolUtils::GetInstalledUpdaterApplicationPath(), version));
    return version;
  }
  // A whole application in folder (the update): its information file and its program.
  void MakeApplication(const fs::path& folder) {
    fs::create_directories(folder / "Contents/Linux");
    // IsCompleteApplication only needs the property list to parse, so no version key is written.
    std::ofstream(folder / "Contents/Info.plist") << "<plist><dict><key>CFBundleName</key><string>New</string></dict></plist>";
    std::ofstream(folder / "Contents/Linux/Q7") << "#!/bin/sh\n";
    // 0700: IsExecutableFile only needs the owner to be able to run it.
    fs::permissions(folder / "Contents/Linux/Q7", fs::perms::owner_all);
  }

  fs::path fRoot, fBundle, fInstall;
  std::string fPreviousData;
};

TEST_F(UpdaterToolUtils, VersionsAreReadAndOrdered) {
  struct Case {
    const char* key;
    const char* value;
    bool read;
    int32_t kind, major, minor;
    int64_t revision;
  } cases[] = {
      {"CFBundleShortVersionString", "16.3 (build 123)", true, 0, 16, 3, -1},
      {"CFBundleShortVersionString", "17", true, 0, 17, 0, -1},
      {"CFBundleShortVersionString", "2.0", true, 0, 2, 0, -1},
      {"UpdaterInternalRevision", "1300", true, 1, -1, -1, 1300},
      {"CFBundleShortVersionString", "sixteen", false, -1, -1, -1, -1},
      {"UpdaterInternalRevision", "12x", false, -1, -1, -1, -1},
      {"CFBundleName", "no version", false, -1, -1, -1, -1},
  };
  for (const Case& c : cases) {
    // Rebuilt for each case so the previous case's key does not linger.
    fs::path folder = fRoot / "version.app";
    fs::remove_all(folder);
    MakeUpdater(folder, c.key, c.value);
    Version version;
    // Failed cases expect every field at -1, because GetVersion resets its output before reading.
    EXPECT_EQ(VUpdaterToolUtils::GetVersion(folder.string(), version), c.read) << c.value;
    EXPECT_EQ(version.fKind, c.kind) << c.value;
    EXPECT_EQ(version.fMajor, c.major) << c.value;
    EXPECT_EQ(version.fMinor, c.minor) << c.value;
    EXPECT_EQ(version.fRevision, c.revision) << c.value;
  }
  // Aggregate order is fMajor, fMinor, fRevision, fKind.
  Version v15{1, 5, -1, 0}, v20{2, 0, -1, 0}, v163{16, 3, -1, 0}, r1200{-1, -1, 1200, 1}, r1300{-1, -1, 1300, 1};
  EXPECT_TRUE(v15 < v20);
  EXPECT_FALSE(v20 < v15);  // the newer major wins whatever the minor
  // 2.0 is below 16.3 because majors compare as numbers.
  EXPECT_TRUE(v20 < v163);
  EXPECT_TRUE(r1200 < r1300);
  EXPECT_FALSE(r1300 < r1200);
  EXPECT_TRUE(v163 < r1200);  // any version is below any revision
  EXPECT_FALSE(r1200 < v163);
  EXPECT_TRUE(r1200 <= r1200);
  EXPECT_FALSE(r1300 <= r1200);
}

TEST_F(UpdaterToolUtils, TheUpgradeReplacesOnlyAnOlderOrUnsafeInstall) {
  // No own copy exists yet: nothing is installed.
  EXPECT_EQ(VUpdaterToolUtils::UpgradeUpdaterToolForCurrentApplication(), VUpdaterToolUtils::kNoCopyInApplication);
  EXPECT_FALSE(fs::exists(fInstall));
  struct Case {
    const char* installedKey;
    const char* installedValue;
    const char* ownKey;
    const char* ownValue;
    int64_t revisionAfter;  // -1: the installed version stayed (a version number)
    bool replaced;
  } cases[] = {
      {"UpdaterInternalRevision", "1200", "UpdaterInternalRevision", "1300", 1300, true},
      {"UpdaterInternalRevision", "1300", "UpdaterInternalRevision", "1200", 1300, false},
      {"CFBundleShortVersionString", "16.3", "UpdaterInternalRevision", "1200", 1200, true},
      {"UpdaterInternalRevision", "1200", "CFBundleShortVersionString", "20.0", 1200, false},
  };
  // An older installed revision is replaced, a newer one stays, an installed version number gives
  // way to any revision, and an installed revision outranks any version number.
  for (const Case& c : cases) {
    fs::remove_all(fInstall);
    fs::remove_all(OwnCopy());
    MakeUpdater(OwnCopy(), c.ownKey, c.ownValue);
    MakeUpdater(fRoot / "installed.app", c.installedKey, c.installedValue);
    // Made through Install so that it passes IsInstallSafe; the source is removed afterwards.
    ASSERT_TRUE(VUpdaterToolUtils::Install((fRoot / "installed.app").string(), false, nullptr));
    fs::remove_all(fRoot / "installed.app");
    // The marker survives only a kept install, since Install moves the folder aside and removes
    // it.
    std::ofstream(fInstall / "marker") << "x";
    // Both a kept and a replaced install report kUpToDate.
    EXPECT_EQ(VUpdaterToolUtils::UpgradeUpdaterToolForCurrentApplication(), VUpdaterToolUtils::kUpToDate);
    EXPECT_EQ(InstalledVersion().fRevision, c.revisionAfter) << c.installedValue << " " << c.ownValue;
    EXPECT_EQ(fs::exists(fInstall / "marker"), !c.replaced) << c.installedValue << " " << c.ownValue;
    EXPECT_TRUE(VUpdaterToolUtils::IsUpdaterInstallValid());
  }
  // An own copy whose version cannot be read leaves the install alone.
  fs::remove_all(OwnCopy());
  // "latest" is not an integer, so the own copy's version cannot be read.
  MakeUpdater(OwnCopy(), "UpdaterInternalRevision", "latest");
  EXPECT_EQ(VUpdaterToolUtils::UpgradeUpdaterToolForCurrentApplication(), VUpdaterToolUtils::kNoCopyInApplication);
  EXPECT_TRUE(fs::exists(fInstall / "marker"));
}

TEST_F(UpdaterToolUtils, TheInstallIsClosedToOthersAndAnOpenedOneIsRefused) {
  MakeUpdater(OwnCopy(), "UpdaterInternalRevision", "5");
  // Written as if the user's file-creation mask let the group write.
  fs::permissions(OwnCopy() / "Contents/Info.plist", fs::perms::owner_read | fs::perms::owner_write |
                                                         fs::perms::group_write | fs::perms::others_write);
  // Nothing is installed yet, so Install runs from the own copy.
  ASSERT_EQ(VUpdaterToolUtils::UpgradeUpdaterToolForCurrentApplication(), VUpdaterToolUtils::kUpToDate);
  fs::path program = VUpdaterToolUtils::GetInstalledUpdaterLaunchPath();
  fs::path application = VUpdaterToolUtils::GetInstalledUpdaterApplicationPath();
  EXPECT_EQ(ModeOf(program), 0755u);
  // The copy resets modes: 0644 despite the group- and others-writable source.
  EXPECT_EQ(ModeOf(application / "Contents/Info.plist"), 0644u);
  // The Logs folder made by Install gets the same mode as the folders copied.
  for (const fs::path& folder : {fInstall, application, application / "Contents", fInstall / "Logs"})
    EXPECT_EQ(ModeOf(folder), 0755u) << folder;
  ASSERT_TRUE(VUpdaterToolUtils::IsUpdaterInstallValid());
  MakeApplication(fRoot / "Next");
  auto launcher = std::unique_ptr<kelp::VProcessLauncher>(VUpdaterToolUtils::CreateLauncherForApplicationUpdate(
      fBundle.string(), (fRoot / "Next").string(), false, "", ""));
  // The closed install is accepted before any path is opened.
  EXPECT_NE(launcher, nullptr);
  // Anyone in the group could now change what runs: the install is refused until it is made again.
  for (const fs::path& opened : {program, application / "Contents", fInstall}) {
    // Only the group write bit is added, to one path at a time.
    chmod(opened.c_str(), ModeOf(opened) | S_IWGRP);
    EXPECT_FALSE(VUpdaterToolUtils::IsUpdaterInstallValid()) << opened;
    EXPECT_EQ(VUpdaterToolUtils::CreateLauncherForApplicationUpdate(fBundle.string(), (fRoot / "Next").string(), false,
                                                                     "", ""),
              nullptr);
    EXPECT_EQ(VUpdaterToolUtils::CreateLauncherForClientUpdate(fBundle.string(), (fRoot / "Next").string(), "info"),
              nullptr);
    // The unsafe install is replaced though its version equals the own copy's, which makes it
    // valid again for the next path.
    EXPECT_EQ(VUpdaterToolUtils::UpgradeUpdaterToolForCurrentApplication(), VUpdaterToolUtils::kUpToDate);
    EXPECT_TRUE(VUpdaterToolUtils::IsUpdaterInstallValid()) << opened;
  }
  // A link in place of the program is refused too.
  fs::remove(program);
  // The stat-based IsExecutableFile would accept this link; the lstat in IsInstallSafe does not.
  fs::create_symlink("/bin/true", program);
  EXPECT_FALSE(VUpdaterToolUtils::IsUpdaterInstallValid());
}

TEST_F(UpdaterToolUtils, AnOldInstallIsMovedAsideUnderTheFirstFreeName) {
  // With these two names taken the next move aside uses Updater_old002.
  fs::create_directories(fRoot / "data/Q7/Updater_old");
  fs::create_directories(fRoot / "data/Q7/Updater_old001");
  MakeUpdater(fInstall / "Updater.app", "UpdaterInternalRevision", "1");
  fs::create_directories(fInstall / "Logs");
  // A log in the old install, to be followed through the second install.
  std::ofstream(fInstall / "Logs/2017-03-01_10-00-00_log_1.txt") << "old log";
  // A source holding a link cannot be installed: the old install stays aside.
  MakeUpdater(fRoot / "linked.app", "UpdaterInternalRevision", "2");
  // The link makes CopyTree fail after the old install has been moved aside.
  fs::create_symlink("/etc/passwd", fRoot / "linked.app/Contents/passwd");
  EXPECT_FALSE(VUpdaterToolUtils::Install((fRoot / "linked.app").string(), true, nullptr));
  EXPECT_TRUE(fs::exists(fRoot / "data/Q7/Updater_old002/Updater.app/Contents/Info.plist"));
  // A good source: the install moved aside goes once the new one is complete, its logs kept.
  MakeUpdater(fRoot / "good.app", "UpdaterInternalRevision", "3");
  // The partial new install is removed and the old one put back for a second attempt.
  fs::remove_all(fInstall);
  fs::rename(fRoot / "data/Q7/Updater_old002", fInstall);
  std::string installed;
  // With copyOldLogs: the aside name is Updater_old002 again and its Logs are copied into the new
  // Logs folder.
  ASSERT_TRUE(VUpdaterToolUtils::Install((fRoot / "good.app").string(), true, &installed));
  EXPECT_EQ(installed, (fInstall / "Updater.app").string());
  EXPECT_EQ(InstalledVersion().fRevision, 3);
  EXPECT_EQ(ReadFile(fInstall / "Logs/2017-03-01_10-00-00_log_1.txt"), "old log");
  EXPECT_FALSE(fs::exists(fRoot / "data/Q7/Updater_old002"));
  // Only the folder moved aside by this Install is removed; older aside folders stay.
  EXPECT_TRUE(fs::exists(fRoot / "data/Q7/Updater_old001"));
}

TEST_F(UpdaterToolUtils, TheApplicationUpdateRunsTheInstalledProgramWithItsOptions) {
  fs::path arguments = fRoot / "arguments";
  // The script writes its working folder to fRoot/folder and each argument on its own line to
  // fRoot/arguments.
  MakeUpdater(OwnCopy(), "UpdaterInternalRevision", "7",
              "pwd > \"" + (fRoot / "folder").string() + "\"; for a in \"$@\"; do echo \"$a\"; done > \"" +
                  arguments.string() + "\"");
  ASSERT_EQ(VUpdaterToolUtils::UpgradeUpdaterToolForCurrentApplication(), VUpdaterToolUtils::kUpToDate);
  // The update must be a whole application: no information file, then no program.
  fs::path next = fRoot / "Next version";
  // Only Contents/Linux: no information file yet.
  fs::create_directories(next / "Contents/Linux");
  EXPECT_EQ(VUpdaterToolUtils::CreateLauncherForApplicationUpdate(fBundle.string(), next.string(), true, "", ""), nullptr);
  MakeApplication(next);
  // An information file but no program.
  fs::remove(next / "Contents/Linux/Q7");
  EXPECT_EQ(VUpdaterToolUtils::CreateLauncherForApplicationUpdate(fBundle.string(), next.string(), true, "", ""), nullptr);
  MakeApplication(next);
  auto launcher = std::unique_ptr<kelp::VProcessLauncher>(VUpdaterToolUtils::CreateLauncherForApplicationUpdate(
      fBundle.string(), next.string() + "/", true, "a message", "/tmp/Base_restart.Q7Link"));
  ASSERT_NE(launcher, nullptr);
  ASSERT_TRUE(launcher->Start());
  ASSERT_TRUE(launcher->WaitForExit(10000));
  EXPECT_EQ(launcher->GetExitStatus(), 0);
  std::string expected = "--pid\n" + std::to_string(getpid()) + "\n--log-dir\n" + (fInstall / "Logs").string() +
                         "\n--silent\n--restart-params\n/tmp/Base_restart.Q7Link\n" + fBundle.string() + "\n" +
                         next.string() + "\n";
  EXPECT_EQ(ReadFile(arguments), expected);
  // The working folder is the installed application folder set by NewLauncher.
  EXPECT_EQ(ReadFile(fRoot / "folder"), (fInstall / "Updater.app").string() + "\n");
  // Not silent and without a restart file: neither option.
  launcher.reset(VUpdaterToolUtils::CreateLauncherForApplicationUpdate(fBundle.string(), next.string(), false, "", ""));
  ASSERT_TRUE(launcher && launcher->Start() && launcher->WaitForExit(10000));
  EXPECT_EQ(ReadFile(arguments), "--pid\n" + std::to_string(getpid()) + "\n--log-dir\n" + (fInstall / "Logs").string() +
                                     "\n" + fBundle.string() + "\n" + next.string() + "\n");
}

TEST(UpdateToolProtocol, ProgressLines) {
  struct Case {
    const char* text;
    int one;            // ParseOneState (-1: a text of several lines, not one line)
    bool last;      // ParseLastState
    const char* state;  // of ParseLastState
    int32_t value;
  } cases[] = {
      {"preparing,50", 1, true, "preparing", 50},
      {"preparing,", 0, false, "", 0},
      {"preparing", 0, false, "", 0},
      {"WaitQuit,-1", 1, true, "WaitQuit", -1},
      {"preparing,50\r\nWaitQuit,-1", -1, true, "WaitQuit", -1},
      {"preparing,50\r\nwaitq", -1, false, "preparing", 50},
      {"preparing,50\n", -1, false, "preparing", 50},
  };
  // "preparing," and "preparing" fail both parsers and leave the state empty, while a trailing
  // line end makes ParseLastState false though it still yields preparing, 50.
  for (const Case& c : cases) {
    std::string state;
    int32_t value = 0;
    if (c.one >= 0) {
      EXPECT_EQ(VUpdateToolProtocolHelper::ParseOneState(c.text, state, value), c.one == 1) << c.text;
    }
    state.clear();
    value = 0;
    EXPECT_EQ(VUpdateToolProtocolHelper::ParseLastState(c.text, state, value), c.last) << c.text;
    EXPECT_EQ(state, c.state) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
  std::string state;
  // Seeded with 7 to show that a failed parse leaves the value unwritten.
  int32_t value = 7;
  EXPECT_FALSE(VUpdateToolProtocolHelper::ParseOneState("preparing,", state, value));
  EXPECT_EQ(state, "preparing");  // named, but without its value yet
  EXPECT_EQ(value, 7);
}

// Records the values the wait gives the indicator.
class RecordingIndicator : public kelp::VProgressIndicator {
 public:
  std::vector<int64_t> fValues;

 protected:
  // Only the current value is recorded; the total is ignored.
  bool DoProgress(kelp::sLONG8 current, kelp::sLONG8) override {
    fValues.push_back(current);
    return true;
  }
};

TEST_F(UpdaterToolUtils, TheClientSwitchWaitFollowsTheProgressLines) {
  // First case: "preparing,5" then "0\r\n" join to 50, "preparing," then "80\n" to 80, and
  // WaitQuit ends the wait while the script still runs; in the silent case 500 reads at 5 ms take
  // at least 2.5 s.
  struct Case {
    const char* script;
    bool ready;
    std::vector<int64_t> values;
  } cases[] = {
      // A value cut between two writes is read whole; the wait ends on "WaitQuit" in any letter case.
      {"printf 'preparing,5'; sleep 0.3; printf '0\\r\\n'; sleep 0.3; printf 'preparing,'; sleep 0.3; "
       "printf '80\\nWaitQuit,-1\\n'; exec sleep 30",
       true,
       {50, 80}},
      {"printf 'quitting,0\\npreparing,'; exec sleep 30", true, {}},
      // The updater ends without saying it waits; out-of-range values move nothing.
      {"printf 'preparing,150\\npreparing,20\\n'; exit 1", false, {20}},
      // It stays silent: given up after 500 empty reads.
      {"exec sleep 30", false, {}},
  };
  for (const Case& c : cases) {
    fs::remove_all(fInstall);
    fs::remove_all(OwnCopy());
    // Each case installs a fresh updater whose program runs the case's script.
    MakeUpdater(OwnCopy(), "UpdaterInternalRevision", "1", c.script);
    ASSERT_EQ(VUpdaterToolUtils::UpgradeUpdaterToolForCurrentApplication(), VUpdaterToolUtils::kUpToDate);
    auto launcher = std::unique_ptr<kelp::VProcessLauncher>(
        VUpdaterToolUtils::CreateLauncherForClientUpdate(fBundle.string(), (fRoot / "client").string(), "info.xml"));
    ASSERT_NE(launcher, nullptr);
    ASSERT_TRUE(launcher->Start());
    auto* indicator = new RecordingIndicator();
    // A 5 ms interval keeps the silent case short.
    EXPECT_EQ(VUpdateToolProtocolHelper::WaitUntilReadyForClientSwitch(launcher.get(), indicator, 5), c.ready) << c.script;
    EXPECT_EQ(indicator->fValues, c.values) << c.script;
    // The session has ended whatever the outcome.
    EXPECT_EQ(indicator->GetSessionCount(), 0u);
    indicator->Release();
    // Stops the script, which may still be sleeping.
    launcher->Shutdown(true, true);
  }
}

}  // namespace
