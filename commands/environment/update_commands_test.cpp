// The restart, update-folder, last-update-log, build and compile commands run from method text, with
// a fake built application folder (its information file and an updater copy that is a shell script)
// and a private per-user data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "commands/environment/environment_commands.h"
#include "commands/environment/updater_tool_utils.h"
#include "platform/quor/vprocess_launcher.h"
#include "testing/harness/language_harness.h"
#include "testing/support/core/value/test_cells.h"

namespace {

namespace fs = std::filesystem;

// Several methods set ok to 2 before their command, so a command that leaves OK untouched shows 2
// afterwards; CompilePath reads back the first error's message and flag.
constexpr char kMethods[] =
    "=== SetFolder\n"
    "ok:=2\n"
    "Set update folder($1)\n"
    "ok:=OK\n"
    "=== SetFolderSilent\n"
    "Set update folder($1; True)\n"
    "ok:=OK\n"
    "=== Restart\n"
    "ok:=2\n"
    "Restart application\n"
    "ok:=OK\n"
    "=== LastLog\n"
    "path:=Last update log path\n"
    "ok:=OK\n"
    "=== Build\n"
    "ok:=2\n"
    "Build application\n"
    "ok:=OK\n"
    "=== CompilePath\n"
    "errors:=New collection\n"
    "done:=_Q7 Compile($1; New object; errors)\n"
    "count:=errors.length\n"
    "message:=errors[0].message\n"
    "isError:=errors[0].isError\n"
    "=== CompileHost\n"
    "errors:=New collection\n"
    "done:=_Q7 Compile(New object; errors)\n"
    "count:=errors.length\n";

// What the commands ask of the application object.
struct RecordingHandler : IQ7QuitCommandHandler {
  // Each override records its call by name or returns a field the test sets, so a test can change
  // the handler's answers between runs.
  bool IsQuitting() override { return quitting; }
  void QuitAsynchronously() override { calls.push_back("quit"); }
  void RestartWithSameDatabase() override { calls.push_back("restart"); }
  void RestartWithSameDataFile() override { calls.push_back("restart same data"); }
  // The launcher is kept in a unique_ptr, so it is destroyed with the handler or by the next
  // restart.
  void RestartWithUpdater(kelp::VProcessLauncher* given) override {
    calls.push_back("restart with updater");
    launcher.reset(given);
  }
  bool IsBuiltAsBoundClient() override { return boundClient; }
  std::string GenerateRestartParamsFile() override { return restartFile; }
  bool quitting = false;
  bool boundClient = false;
  // A non-empty default lets the restart go through; clearing it makes the handler report that no
  // file was made.
  std::string restartFile = "/tmp/Base_restart.Q7Link";
  std::vector<std::string> calls;
  std::unique_ptr<kelp::VProcessLauncher> launcher;
};

class UpdateCommands : public ::testing::Test {
 protected:
  // The root is named by process id and removed first, so leftovers from an earlier run are
  // dropped; XDG_DATA_HOME is pointed into the root, where the logs test expects
  // data/Q7/Updater/Logs.
  void SetUp() override {
    fRoot = fs::temp_directory_path() / ("q7_update_cmd_" + std::to_string(getpid()));
    fs::remove_all(fRoot);
    const char* previous = std::getenv("XDG_DATA_HOME");
    fPreviousData = previous ? previous : "";
    setenv("XDG_DATA_HOME", (fRoot / "data").c_str(), 1);
    fBundle = fRoot / "App";
    MakeApplication(fBundle);
    // The application's own updater copy: an information file with a revision, and a shell script
    // that exits 0, executable by its owner.
    fs::path updater = fBundle / "Contents/Resources/Updater/Updater.app";
    fs::create_directories(updater / "Contents/Linux");
    std::ofstream(updater / "Contents/Info.plist")
        << "<plist><dict><key>UpdaterInternalRevision</key><string>3</string></dict></plist>";
    std::ofstream(updater / "Contents/Linux/updater") << "#!/bin/sh\nexit 0\n";
    fs::permissions(updater / "Contents/Linux/updater", fs::perms::owner_all);
    // The bundle path is set before any updater call, and the settings are cleared, so each test
    // starts with no update folder.
    VUpdaterToolUtils::SetApplicationBundlePathForTesting(fBundle.string());
    ClearUpdateSettings();
    SetQuitCommandHandler(&fHandler);
    ASSERT_TRUE(fHarness.AddMethods(kMethods));
  }
  void TearDown() override {
    SetQuitCommandHandler(nullptr);
    ClearUpdateSettings();
    VUpdaterToolUtils::SetApplicationBundlePathForTesting(std::string());
    // A variable that was unset, or set to empty, before the test is unset afterwards.
    if (fPreviousData.empty()) {
      unsetenv("XDG_DATA_HOME");
    } else {
      setenv("XDG_DATA_HOME", fPreviousData.c_str(), 1);
    }
    fs::remove_all(fRoot);
  }
  // The least an application folder holds here: its information file and an executable Q7 under
  // Contents/Linux; it serves both the running bundle and the Next update folder, which the
  // command accepts as complete.
  static void MakeApplication(const fs::path& folder) {
    fs::create_directories(folder / "Contents/Linux");
    std::ofstream(folder / "Contents/Info.plist") << "<plist><dict><key>CFBundleName</key><string>App</string></dict></plist>";
    std::ofstream(folder / "Contents/Linux/Q7") << "#!/bin/sh\n";
    fs::permissions(folder / "Contents/Linux/Q7", fs::perms::owner_all);
  }
  // The text is passed as the method's only parameter, $1.
  int16_t Run(const std::string& method, const std::string& text) {
    std::vector<ChampVar> cells{test_cells::Text(text.c_str())};
    int16_t error = fHarness.Run(method, cells);
    for (ChampVar& cell : cells) effcv(cell);
    return error;
  }
  // The stored folder, followed by " silent" when that flag is set, e.g.
  // "/tmp/q7_update_cmd_42/Next silent"; empty when no folder is set.
  std::string Folder() {
    std::string folder;
    bool silent = false;
    GetUpdateSettings(folder, silent);
    return folder + (silent ? " silent" : "");
  }

  fs::path fRoot, fBundle;
  std::string fPreviousData;
  RecordingHandler fHandler;
  VLanguageHarness fHarness;
};

TEST_F(UpdateCommands, TheUpdateFolderIsCheckedAndKeptOnlyWhenUsable) {
  fs::path next = fRoot / "Next";
  MakeApplication(next);
  fs::create_directories(fRoot / "Empty");
  struct Case {
    std::string path;
    const char* errors;
    const char* ok;
  } cases[] = {
      {(fBundle / "Contents/Resources").string(), "-10612@SetFolder:2", "0"},
      {(fRoot / "Missing").string(), "-10608@SetFolder:2", "0"},
      {(fRoot / "Empty").string(), "-10608@SetFolder:2", "0"},  // no application in it
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Run("SetFolder", c.path), 0);
    EXPECT_EQ(fHarness.ErrorsText(), c.errors) << c.path;
    EXPECT_EQ(fHarness.Var("ok"), c.ok) << c.path;
    EXPECT_EQ(Folder(), "") << c.path;  // nothing kept
  }
  // The trailing slash is dropped in what is stored, and the silent flag is kept.
  ASSERT_EQ(Run("SetFolderSilent", next.string() + "/"), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("ok"), "1");
  EXPECT_EQ(Folder(), next.string() + " silent");
  // The accepted folder went through the install step, so the updater is now installed under the
  // data folder.
  EXPECT_TRUE(VUpdaterToolUtils::IsUpdaterInstallValid());  // installed on the way
  // A failure leaves the folder set before.
  ASSERT_EQ(Run("SetFolder", (fRoot / "Missing").string()), 0);
  EXPECT_EQ(Folder(), next.string() + " silent");
  // An application without an updater of its own.
  fs::remove_all(fBundle / "Contents/Resources/Updater");
  ASSERT_EQ(Run("SetFolder", next.string()), 0);
  EXPECT_NE(fHarness.ErrorsText().find("-10603@SetFolder:2"), std::string::npos) << fHarness.ErrorsText();
  EXPECT_EQ(fHarness.Var("ok"), "0");
  EXPECT_EQ(Folder(), next.string() + " silent");
  // An empty path clears the setting.
  ASSERT_EQ(Run("SetFolder", ""), 0);
  EXPECT_EQ(fHarness.Var("ok"), "1");
  EXPECT_EQ(Folder(), "");
  // Not available in an application built as a client bound to a server.
  fHandler.boundClient = true;
  ASSERT_EQ(Run("SetFolder", next.string()), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "82@SetFolder:2");
}

TEST_F(UpdateCommands, TheRestartHandsAPendingUpdateToTheUpdater) {
  // Without an update folder: the same structure and data file.
  ASSERT_EQ(fHarness.Run("Restart"), 0);
  EXPECT_EQ(fHarness.Var("ok"), "1");
  EXPECT_EQ(fHandler.calls, std::vector<std::string>{"restart same data"});
  fs::path next = fRoot / "Next";
  MakeApplication(next);
  ASSERT_EQ(Run("SetFolder", next.string()), 0);
  ASSERT_EQ(fHarness.Var("ok"), "1");
  // The install went bad meanwhile: refused.
  fs::path program = VUpdaterToolUtils::GetInstalledUpdaterLaunchPath();
  // Mode 0775 on the installed program is enough for the install check to refuse it; 0755 restores
  // it.
  chmod(program.c_str(), 0775);
  fHandler.calls.clear();
  ASSERT_EQ(fHarness.Run("Restart"), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "-10611@Restart:2");
  EXPECT_EQ(fHarness.Var("ok"), "0");
  EXPECT_TRUE(fHandler.calls.empty());
  chmod(program.c_str(), 0755);
  // The update folder lost its program meanwhile: no launcher.
  fs::remove(next / "Contents/Linux/Q7");
  ASSERT_EQ(fHarness.Run("Restart"), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "-10609@Restart:2");
  EXPECT_TRUE(fHandler.calls.empty());
  MakeApplication(next);
  // The restart file cannot be written: said, and the restart goes on without it.
  fHandler.restartFile.clear();
  ASSERT_EQ(fHarness.Run("Restart"), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "-10609@Restart:2");
  EXPECT_EQ(fHandler.calls, std::vector<std::string>{"restart with updater"});
  // Nothing while quitting; OK unchanged.
  fHandler.calls.clear();
  // While quitting the command does nothing, so ok keeps the 2 the method set.
  fHandler.quitting = true;
  ASSERT_EQ(fHarness.Run("Restart"), 0);
  EXPECT_EQ(fHarness.Var("ok"), "2");
  EXPECT_TRUE(fHandler.calls.empty());
}

TEST_F(UpdateCommands, TheLastUpdateLogIsTheNewestByItsName) {
  // The logs folder does not exist yet, so the path is empty and OK is 0.
  ASSERT_EQ(fHarness.Run("LastLog"), 0);
  EXPECT_EQ(fHarness.Var("path"), "''");
  EXPECT_EQ(fHarness.Var("ok"), "0");
  fs::path logs = fRoot / "data/Q7/Updater/Logs";
  fs::create_directories(logs);
  // The names are written out of order, with one month 13 and one name without a timestamp, and
  // both of those must be skipped.
  for (const char* name : {"2017-03-01_10-00-00_log_1.txt", "2016-12-31_23-59-59_log_1.txt",
                           "2017-02-28_23-00-00_log_1.txt", "2099-13-01_00-00-00_log_1.txt", "notes.txt"})
    std::ofstream(logs / name) << "x";
  ASSERT_EQ(fHarness.Run("LastLog"), 0);
  EXPECT_EQ(fHarness.Var("path"), "'" + (logs / "2017-03-01_10-00-00_log_1.txt").string() + "'");
  EXPECT_EQ(fHarness.Var("ok"), "1");
}

TEST_F(UpdateCommands, NeitherBuildingNorCompilingIsAvailable) {
  ASSERT_EQ(fHarness.Run("Build"), 0);
  EXPECT_EQ(fHarness.Var("ok"), "0");
  std::ofstream(fRoot / "notes.txt") << "not a database";
  // A plain text file is not a database, so the path form answers false with one error object and
  // raises no language error.
  ASSERT_EQ(Run("CompilePath", (fRoot / "notes.txt").string()), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("done"), "false");
  EXPECT_EQ(fHarness.Var("count"), "1");
  EXPECT_EQ(fHarness.Var("message"), "'Can't open database to compile.'");
  EXPECT_EQ(fHarness.Var("isError"), "true");
  // The host form writes its error object into the second parameter.
  ASSERT_EQ(fHarness.Run("CompileHost"), 0);
  EXPECT_EQ(fHarness.Var("done"), "false");
  EXPECT_EQ(fHarness.Var("count"), "1");
}

}  // namespace
