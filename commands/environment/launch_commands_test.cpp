// The launch commands run from method text with sh as the real child: input echoed, both streams
// drained (a child filling its error pipe first), exit statuses, arguments that stay one word,
// programs that do not exist, the variables and the working folder of one launch only, the blocking
// options, the process id and the wait for it, parameters of the wrong kind, texts cut in byte mode,
// and opening a URL without a display.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/environment/environment_commands.h"
#include "testing/harness/language_harness.h"
#include "testing/support/core/value/test_cells.h"

namespace {

namespace fs = std::filesystem;

constexpr char kMethods[] =
    "=== Launch\n"
    "out:=\"unset\"\n"
    "err:=\"unset\"\n"
    "Launch outside program($1; $2; out; err)\n"
    "ok:=OK\n"
    "outLength:=Text length(out)\n"
    "errLength:=Text length(err)\n"
    "=== LaunchIn\n"
    "Set outside program variable(\"Q7_ONE\"; \"one value\")\n"
    "Set outside program variable(\"_Q7_OPTION_CURRENT_DIRECTORY\"; $1)\n"
    "first:=\"\"\n"
    "Launch outside program(\"sh -c 'pwd; echo \\\"$Q7_ONE\\\"'\"; \"\"; first)\n"
    "second:=\"\"\n"
    "Launch outside program(\"sh -c 'pwd; echo \\\"[$Q7_ONE]\\\"'\"; \"\"; second)\n"
    "=== Blocking\n"
    "Set outside program variable(\"_Q7_OPTION_BLOCKING_EXTERNAL_PROCESS\"; $1)\n"
    "Declare longint(pid)\n"
    "out:=\"unset\"\n"
    "start:=Milliseconds since startup\n"
    "Launch outside program($2; \"\"; out; pid)\n"
    "ok:=OK\n"
    "elapsed:=Milliseconds since startup-start\n"
    "=== Wait\n"
    "status:=_Q7_WAIT FOR EXTERNAL PROCESS($1; $2)\n"
    "=== PidFirst\n"
    "Declare longint(pid)\n"
    "out:=\"unset\"\n"
    "Launch outside program(\"cat\"; \"in\"; pid; out)\n"
    "ok:=OK\n"
    "=== Literal\n"
    "Launch outside program(\"sh -c 'exit 0'\"; \"\"; \"a literal\")\n"
    "ok:=OK\n"
    "=== WrongKind\n"
    "ok:=2\n"
    "Set outside program variable(\"Q7_ONE\"; \"leaked\")\n"
    "Launch outside program(\"sh -c 'echo ran > \\\"$1\\\"' sh \"+$1; 5)\n"
    "ok:=OK\n"
    "=== AfterWrongKind\n"
    "after:=\"\"\n"
    "Launch outside program(\"sh -c 'echo \\\"[$Q7_ONE]\\\"'\"; \"\"; after)\n"
    "=== OpenURL\n"
    "Open URL or document($1)\n"
    "ok:=OK\n";

class LaunchCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fHarness.AddMethods(kMethods)); }

  int16_t RunWith(const std::string& method, std::vector<ChampVar> cells) {
    int16_t error = fHarness.Run(method, cells);
    for (ChampVar& cell : cells) effcv(cell);
    return error;
  }
  int16_t Launch(const char* line, const char* input = "") {
    return RunWith("Launch", {test_cells::Text(line), test_cells::Text(input)});
  }

  VLanguageHarness fHarness;
};

TEST_F(LaunchCommands, TheLaunchTableWithShAsTheChild) {
  struct Case {
    const char* line;
    const char* input;
    const char* ok;
    const char* out;  // null: only the lengths are checked
    const char* err;
    const char* outLength;
    const char* errLength;
  } cases[] = {
      {"cat", "hello\nworld", "1", "'hello\nworld'", "''", "11", "0"},
      // The error pipe fills long before the output says anything: both are drained together.
      {"sh -c 'yes e | head -c 5000000 >&2; echo done'", "", "1", "'done\n'", nullptr, "5", "5000000"},
      {"sh -c 'echo out; echo err >&2; exit 3'", "", "0", "'out\n'", "'err\n'", "4", "4"},
      // One quoted argument with blanks, a semicolon and a command substitution arrives as it is.
      {"sh -c 'printf \"[%s]\" \"$@\"' sh \"a b; echo x $(id) `id`\" c", "", "1", "'[a b; echo x $(id) `id`][c]'", "''",
       nullptr, nullptr},
      // Nothing is launched: a program that does not exist, an empty line, an unclosed quote.
      {"no-such-program-q7 a b", "", "0", "'unset'", "'unset'", nullptr, nullptr},
      {"", "", "0", "'unset'", "'unset'", nullptr, nullptr},
      {"sh -c 'echo unclosed", "", "0", "'unset'", "'unset'", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Launch(c.line, c.input), 0) << c.line;
    EXPECT_EQ(fHarness.ErrorsText(), "none") << c.line;
    EXPECT_EQ(fHarness.Var("ok"), c.ok) << c.line;
    if (c.out) {
      EXPECT_EQ(fHarness.Var("out"), c.out) << c.line;
    }
    if (c.err) {
      EXPECT_EQ(fHarness.Var("err"), c.err) << c.line;
    }
    if (c.outLength) {
      EXPECT_EQ(fHarness.Var("outLength"), c.outLength) << c.line;
    }
    if (c.errLength) {
      EXPECT_EQ(fHarness.Var("errLength"), c.errLength) << c.line;
    }
  }
}

TEST_F(LaunchCommands, VariablesAndTheWorkingFolderHoldForOneLaunchOnly) {
  fs::path folder = fs::temp_directory_path() / ("q7_launch_cmd_" + std::to_string(getpid()));
  fs::create_directories(folder);
  ASSERT_EQ(RunWith("LaunchIn", {test_cells::Text(folder.string().c_str())}), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("first"), "'" + fs::canonical(folder).string() + "\none value\n'");
  std::string second = fHarness.Var("second");
  EXPECT_EQ(second.find(folder.string()), std::string::npos) << second;
  EXPECT_NE(second.find("\n[]\n"), std::string::npos) << second;
  fs::remove_all(folder);
}

TEST_F(LaunchCommands, BlockingOptions) {
  struct Case {
    const char* option;
    const char* line;
    const char* ok;
    const char* out;
    int maxMs;
  } cases[] = {
      // A whole number of seconds bounds the wait; the child goes on alone.
      {"1", "sh -c 'echo early; exec sleep 10'", "0", "'early\n'", 5000},
      // Not exactly a whole number: no limit.
      {"0s", "sh -c 'sleep 0.2; echo late'", "1", "'late\n'", 10000},
      {"0", "sh -c 'sleep 0.2; echo late'", "0", "''", 5000},
      {"TRUE", "sh -c 'echo yes'", "1", "'yes\n'", 10000},
      // No wait: the process id is known, nothing is collected.
      {"false", "sh -c 'echo hidden; exec sleep 10'", "1", "'unset'", 5000},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(RunWith("Blocking", {test_cells::Text(c.option), test_cells::Text(c.line)}), 0) << c.option;
    EXPECT_EQ(fHarness.ErrorsText(), "none") << c.option;
    EXPECT_EQ(fHarness.Var("ok"), c.ok) << c.option;
    EXPECT_EQ(fHarness.Var("out"), c.out) << c.option;
    EXPECT_LT(std::stoi(fHarness.Var("elapsed")), c.maxMs) << c.option;
    int pid = std::stoi(fHarness.Var("pid"));
    EXPECT_GT(pid, 0) << c.option;
    if (std::string(c.line).find("sleep 10") == std::string::npos) continue;
    // The child still runs: the wait says so, then sees its end.
    ASSERT_EQ(RunWith("Wait", {test_cells::Longint(pid), test_cells::Longint(0)}), 0);
    EXPECT_EQ(fHarness.Var("status"), "1") << c.option;
    ASSERT_EQ(RunWith("Wait", {test_cells::Longint(pid), test_cells::Longint(50)}), 0);
    EXPECT_EQ(fHarness.Var("status"), "3") << c.option;
    ::kill(pid, SIGTERM);
    ASSERT_EQ(RunWith("Wait", {test_cells::Longint(pid), test_cells::Longint(5000)}), 0);
    EXPECT_EQ(fHarness.Var("status"), "2") << c.option;
  }
  ASSERT_EQ(RunWith("Wait", {test_cells::Longint(999999999), test_cells::Longint(1000)}), 0);
  EXPECT_EQ(fHarness.Var("status"), "0");
}

TEST_F(LaunchCommands, ParametersReadByKind) {
  // A number where a text or a process id goes: error 8, nothing launched, the variables dropped.
  fs::path marker = fs::temp_directory_path() / ("q7_launch_marker_" + std::to_string(getpid()));
  fs::remove(marker);
  ASSERT_EQ(RunWith("WrongKind", {test_cells::Text(marker.string().c_str())}), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "8@WrongKind:3");
  EXPECT_EQ(fHarness.Var("ok"), "0");
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_EQ(RunWith("AfterWrongKind", {}), 0);
  EXPECT_EQ(fHarness.Var("after"), "'[]\n'");
  // The scan stops at the longint: the text after it is no output.
  ASSERT_EQ(RunWith("PidFirst", {}), 0);
  EXPECT_EQ(fHarness.Var("ok"), "1");
  EXPECT_EQ(fHarness.Var("out"), "'unset'");
  EXPECT_GT(std::stoi(fHarness.Var("pid")), 0);
  // A literal output is not collected.
  ASSERT_EQ(RunWith("Literal", {}), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("ok"), "1");
}

TEST(LaunchCommandsByteMode, OutputIsCutAt32000Bytes) {
  VLanguageHarness harness(false);
  ASSERT_TRUE(harness.AddMethods(kMethods));
  std::vector<ChampVar> cells{test_cells::Text("sh -c 'yes a | head -c 40000'"), test_cells::Text("")};
  ASSERT_EQ(harness.Run("Launch", cells), 0);
  for (ChampVar& cell : cells) effcv(cell);
  EXPECT_EQ(harness.Var("ok"), "1");
  EXPECT_EQ(harness.Var("outLength"), "32000");
}

TEST_F(LaunchCommands, OpeningAURLWithoutADisplayRunsNothing) {
  fs::path folder = fs::temp_directory_path() / ("q7_opener_" + std::to_string(getpid()));
  fs::create_directories(folder);
  fs::path record = folder / "opened";
  {
    std::ofstream script(folder / "xdg-open");
    script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << record.string() << "'\n";
  }
  fs::permissions(folder / "xdg-open", fs::perms::owner_all);
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  const char* display = std::getenv("DISPLAY");
  std::string savedDisplay = display ? display : "";
  setenv("PATH", (folder.string() + ":" + path).c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  ASSERT_EQ(RunWith("OpenURL", {test_cells::Text("https://example.com/a b")}), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("ok"), "0");
  usleep(200000);
  EXPECT_FALSE(fs::exists(record));
  // With a display, the system's opener gets the URL encoded as one argument.
  setenv("DISPLAY", ":99", 1);
  ASSERT_EQ(RunWith("OpenURL", {test_cells::Text("https://example.com/a b")}), 0);
  EXPECT_EQ(fHarness.Var("ok"), "1");
  for (int i = 0; i < 100 && !fs::exists(record); ++i) usleep(20000);
  usleep(50000);
  std::ifstream in(record);
  std::string opened((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(opened, "https://example.com/a%20b");
  setenv("PATH", path.c_str(), 1);
  if (display) setenv("DISPLAY", savedDisplay.c_str(), 1);
  else unsetenv("DISPLAY");
  fs::remove_all(folder);
}

}  // namespace
