// The environment and system commands run from method text: versions, the application kind, the
// regional settings by date order, event logs reaching the engine's log and the process logger,
// memory figures, digests compared with md5sum and the sha*sum tools, the Mac and Windows texts in
// byte mode, fonts that exist and do not, the structure's path, and the message window commands
// drawing nothing without a window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands/environment/environment_commands.h"
#include "engine/strata_manager.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vintl_mgr.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vprocess.h"
#include "platform/vistra/vfont_mgr.h"
#include "structure/q7_database.h"
#include "testing/harness/language_harness.h"
#include "testing/support/core/value/test_cells.h"

namespace {

// Runs the command through popen and returns everything it wrote to standard output, read in
// chunks of up to 512 bytes until fread returns zero; if popen fails the result is empty, and the
// exit status from pclose is ignored.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  pclose(pipe);
  return out;
}

// Each test gets its own language harness; RunWith runs one of the methods added to it with the
// given cells as its parameters.
class SystemCommands : public ::testing::Test {
 protected:
  // The cells arrive by value, go to the method as $1, $2 and so on, and are each handed to effcv
  // after the run; the harness error code is returned, and the tests expect 0.
  int16_t RunWith(const std::string& method, std::vector<ChampVar> cells = {}) {
    int16_t error = fHarness.Run(method, cells);
    // This runs whatever code Run returned, so the cells are handed to effcv on every path.
    for (ChampVar& cell : cells) effcv(cell);
    return error;
  }
  VLanguageHarness fHarness;
};

// The method sets build to -1 before the calls, so an expected 0 afterwards shows that the command
// wrote the variable it was given.
TEST_F(SystemCommands, VersionsKindAndStructurePath) {
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Versions\n"
      "Declare longint(build)\n"
      "build:=-1\n"
      "short:=Application version\n"
      "long:=Application version(*)\n"
      "withBuild:=Application version(build)\n"
      "both:=Application version(build; 0)\n"
      "kind:=Application kind\n"
      "structure:=Structure file path\n"
      "hostStructure:=Structure file path(*)\n"
      "folder:=Program folder path(4)\n"
      "folderOK:=OK\n"
      "appFolder:=Program folder path(4; *)\n"));
  ASSERT_EQ(RunWith("Versions"), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("short"), "'1660'");
  EXPECT_EQ(fHarness.Var("long"), "'F0011660'");
  // Passing the build variable alone keeps the short form; adding a second argument gives the long
  // form, as * does.
  EXPECT_EQ(fHarness.Var("withBuild"), "'1660'");
  EXPECT_EQ(fHarness.Var("both"), "'F0011660'");
  EXPECT_EQ(fHarness.Var("build"), "0");
  EXPECT_EQ(fHarness.Var("kind"), "0");
  // The structure in use, not the program's executable.
  std::string structure = fHarness.GetDatabase()->GetStructureFilePath().GetPath().ToUTF8();
  EXPECT_EQ(fHarness.Var("structure"), "'" + structure + "'");
  EXPECT_EQ(fHarness.Var("hostStructure"), "'" + structure + "'");
  // The folder is the structure path up to and including its last slash, e.g. "/a/b/base.q7" gives
  // "/a/b/"; with no slash rfind gives npos, npos + 1 wraps to 0, and the folder is empty.
  std::string folder = structure.substr(0, structure.rfind('/') + 1);
  EXPECT_EQ(fHarness.Var("folder"), "'" + folder + "'");
  EXPECT_EQ(fHarness.Var("folderOK"), "1");
  // With * the same folder is expected, since the harness runs its structure as the host.
  EXPECT_EQ(fHarness.Var("appFolder"), "'" + folder + "'");
}

TEST_F(SystemCommands, RegionalSettingsFollowTheDateOrder) {
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Format\n"
      "value:=\"unset\"\n"
      "Get regional setting($1; value)\n"
      "ok:=OK\n"));
  // One locale, the selector passed as $1, and the expected value text and OK; value starts as
  // "unset", so the last case's expected '' with OK 0 shows that the command overwrote it even
  // when it fails.
  struct Case {
    const char* locale;
    int32_t selector;
    const char* value;
    const char* ok;
  } cases[] = {
      {"fr_FR", 16, "'2'", "1"},  // day, month, year
      {"fr_FR", 15, "'1'", "1"},
      {"en_US", 16, "'1'", "1"},  // month, day, year
      {"en_US", 17, "'3'", "1"},
      {"ja_JP", 15, "'3'", "1"},  // year, month, day
      {"en_US", 2, "'.'", "1"},
      {"fr_FR", 2, "','", "1"},
      {"en_US", 1, "'/'", "1"},
      {"en_US", 9, "''", "0"},
  };
  for (const Case& c : cases) {
    // Each case installs a fresh manager for its locale before the run, so the previous case's
    // locale does not carry over into the next.
    auto intl = kelp::VRefPtr<kelp::VIntlMgr>::Adopt(kelp::VIntlMgr::Create(kelp::VString(c.locale)));
    fHarness.GetContext()->SetIntlMgr(intl.Get());
    ASSERT_EQ(RunWith("Format", {test_cells::Longint(c.selector)}), 0);
    // The locale and selector streamed after the check name the failing case.
    EXPECT_EQ(fHarness.Var("value"), c.value) << c.locale << " " << c.selector;
    EXPECT_EQ(fHarness.Var("ok"), c.ok) << c.locale << " " << c.selector;
  }
}

// Keeps what the process logger receives.
struct RecordingOutput : kelp::ILogOutput {
  // The vector belongs to the caller and must outlive this output; the output only keeps the
  // pointer.
  explicit RecordingOutput(std::vector<std::string>* lines) : fLines(lines) {}
  // Each message becomes its level number, a space and its text, e.g. a level 6 message "x" is
  // kept as "6 x".
  void Put(kelp::EMessageLevel level, const kelp::VString& message) override {
    fLines->push_back(std::to_string(int(level)) + " " + message.ToUTF8());
  }
  std::vector<std::string>* fLines;
};

TEST_F(SystemCommands, LogEventDestinations) {
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Log\n"
      "Write to event log(\"to standard error\")\n"
      "Write to event log(4; \"engine and process\"; 2)\n"
      "Write to event log(5; \"process only\"; 1)\n"
      "Write to event log(7; \"nowhere either\")\n"));
  // A process object is made only when none exists yet; owned then destroys it at the end of the
  // test.
  std::unique_ptr<kelp::VProcess> owned;
  if (!kelp::VProcess::Get()) owned = std::make_unique<kelp::VProcess>();
  std::vector<std::string> lines;
  // The logger takes the recording output through the unique_ptr, so lines is filled during the
  // run.
  kelp::VProcess::Get()->GetLogger()->AddOutput(std::make_unique<RecordingOutput>(&lines));
  // Standard error is captured only around the run, so the captured text holds the method's output
  // alone.
  testing::internal::CaptureStderr();
  const int16_t run = RunWith("Log");
  const std::string standardError = testing::internal::GetCapturedStderr();
  ASSERT_EQ(run, 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  // The platform's event log of a program without a display is its standard error, one line a message.
  EXPECT_EQ(standardError, "to standard error\n");
  // The outputs are removed before lines goes out of scope, because the recording output points at
  // that local vector.
  kelp::VProcess::Get()->GetLogger()->RemoveAllOutputs();
  // Only the writes with destinations 4 and 5 reach the process logger, at levels 6 and 5; the
  // one-argument write and destination 7 produce no line.
  EXPECT_EQ(lines, (std::vector<std::string>{"6 engine and process", "5 process only"}));
  auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  kelp::VString info;
  // The engine's log is read as the JSON of its cache information, and the messages are searched
  // for in that text.
  manager->RetainCacheInfo(kelp::VJSONValue(), nullptr).Stringify(info);
  std::string events = info.ToUTF8();
  // Of the four messages only the one written with destination 4 shows up in the engine's log.
  EXPECT_NE(events.find("engine and process"), std::string::npos);
  EXPECT_EQ(events.find("process only"), std::string::npos);
  EXPECT_EQ(events.find("nowhere"), std::string::npos);
  EXPECT_EQ(events.find("standard error"), std::string::npos);
}

TEST_F(SystemCommands, MemoryFigures) {
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Memory\n"
      "Make text array(names; 3)\n"
      "Make real array(values; 3)\n"
      "Make real array(counts; 3)\n"
      "Get memory statistics($1; names; values; counts)\n"
      "n:=Array element count(names)\n"
      "If (n>0)\n"
      "first:=names{1}\n"
      "last:=names{n}\n"
      "lastValue:=values{n}\n"
      "End if\n"));
  // Selector 0 fills no entries, so n is 0 and the If body never runs.
  ASSERT_EQ(RunWith("Memory", {test_cells::Longint(0)}), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("n"), "0");
  // The three combined flags yield nine entries; the last entry's value must be a nonzero real,
  // whose text for zero would be "0r".
  ASSERT_EQ(RunWith("Memory", {test_cells::Longint(1 | 16 | 2)}), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("n"), "9");
  EXPECT_EQ(fHarness.Var("first"), "'cacheSize'");
  EXPECT_EQ(fHarness.Var("last"), "'Size of stacks'");
  EXPECT_NE(fHarness.Var("lastValue"), "0r");
}

TEST_F(SystemCommands, DigestsEqualThoseOfTheSystemTools) {
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Digest\n"
      "hash:=\"\"\n"
      "hash:=Text digest($1; $2)\n"
      "=== BlobDigest\n"
      "Declare BLOB(b)\n"
      "Text to BLOB($1; b; 6)\n"
      "hash:=Text digest(b; $2)\n"
      "=== PasswordOfBlob\n"
      "Declare BLOB(b)\n"
      "hash:=Text digest(b; 2)\n"));
  // The text holds the UTF-8 bytes of an accented letter, a newline and single quotes, and the
  // same bytes go into the file the tools read, so a match shows that the digest is taken over the
  // UTF-8 encoding.
  const char* text = "caf\xC3\xA9 and a line\nwith 'quotes'";
  // Each algorithm number passed as $2 is paired with the system tool that prints the same digest;
  // 2 is left out because it is the password digest tested at the end.
  struct Tool {
    int32_t algorithm;
    const char* program;
  } tools[] = {{0, "md5sum"}, {1, "sha1sum"}, {3, "sha256sum"}, {4, "sha512sum"}};
  // mkstemp replaces the six X characters in place and creates the file, so the template must be a
  // writable char array.
  char path[] = "/tmp/q7_digestXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text, strlen(text)), ssize_t(strlen(text)));
  close(fd);
  for (const Tool& tool : tools) {
    // The tools print the digest, spaces and the path; keeping the text before the first space
    // leaves the hex digest, and a missing tool gives empty output, which the next check reports
    // with the tool's name.
    std::string expected = Shell(std::string(tool.program) + " " + path);
    expected = expected.substr(0, expected.find(' '));
    ASSERT_FALSE(expected.empty()) << tool.program;
    ASSERT_EQ(RunWith("Digest", {test_cells::Text(text), test_cells::Longint(tool.algorithm)}), 0);
    EXPECT_EQ(fHarness.Var("hash"), "'" + expected + "'") << tool.program;
    // BlobDigest converts the same text to a BLOB first, and its digest must equal the tool's as
    // well.
    ASSERT_EQ(RunWith("BlobDigest", {test_cells::Text(text), test_cells::Longint(tool.algorithm)}), 0);
    EXPECT_EQ(fHarness.Var("hash"), "'" + expected + "'") << tool.program;
  }
  unlink(path);
  // An unknown algorithm: 59; a BLOB for the password digest: 8. The result is empty.
  ASSERT_EQ(RunWith("Digest", {test_cells::Text("x"), test_cells::Longint(5)}), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "59@Digest:2");
  EXPECT_EQ(fHarness.Var("hash"), "''");
  ASSERT_EQ(RunWith("PasswordOfBlob"), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "8@PasswordOfBlob:2");
  EXPECT_EQ(fHarness.Var("hash"), "''");
}

TEST(SystemCommandsByteMode, MacAndWindowsTexts) {
  // This test builds its own harness, constructed with false, instead of using the fixture's.
  VLanguageHarness harness(false);
  ASSERT_TRUE(harness.AddMethods(
      // 20,000 ellipses grow to 60,000 periods, cut to 32,000; the other way the length never
      // changes; every other byte goes there and back.
      "=== Fill\n"
      "e:=Character from code(201)\n"
      "For ($i; 1; 15)\n"
      "e:=e+e\n"
      "End for\n"
      "e:=Part of text(e; 1; 20000)\n"
      "r:=\"\"\n"
      "For ($i; 128; 255)\n"
      "If ($i#201)\n"
      "r:=r+Character from code($i)\n"
      "End if\n"
      "End for\n"
      "toWin:=Mac Roman to Windows text(e)\n"
      "winLength:=Text length(toWin)\n"
      "periods:=(Part of text(toWin; 1; 6)=\"......\")\n"
      "toMac:=Windows to Mac Roman text(e)\n"
      "macLength:=Text length(toMac)\n"
      "back:=Windows to Mac Roman text(Mac Roman to Windows text(r))\n"
      "same:=(back=r)\n"
      "euro:=Code of character(Mac Roman to Windows text(Character from code(219)))\n"));
  // Fifteen doublings of one character give 32,768 characters, cut to 20,000; r holds codes 128 to
  // 255 except 201, which is 127 characters.
  ASSERT_EQ(harness.Run("Fill"), 0);
  EXPECT_EQ(harness.ErrorsText(), "none");
  // Each of the 20,000 ellipses becomes three periods, and the 60,000 periods are cut to 32,000.
  EXPECT_EQ(harness.Var("winLength"), "32000");
  EXPECT_EQ(harness.Var("periods"), "true");
  EXPECT_EQ(harness.Var("macLength"), "20000");
  // Every byte in r except 201 survives the trip to Windows text and back unchanged.
  EXPECT_EQ(harness.Var("same"), "true");
  // Code 219 turned into Windows text must come out as code 128.
  EXPECT_EQ(harness.Var("euro"), "128");
}

TEST_F(SystemCommands, FontsThatExistAndThatDoNot) {
  std::vector<kelp::VString> families;
  // The installed families are read first: the first one is passed as $1, and their count is what
  // List fonts must report.
  kelp::VFontMgr::GetFamilyNames(families);
  ASSERT_FALSE(families.empty()) << "no font is installed";
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Fonts\n"
      "Make text array(list; 0)\n"
      "List fonts(list)\n"
      "families:=Array element count(list)\n"
      "Make text array(recent; 2)\n"
      "recent{1}:=\"No Such Font Q7\"\n"
      "recent{2}:=$1\n"
      "Set recent fonts(recent)\n"
      "ok:=OK\n"
      "List fonts(list; 2)\n"
      "recentCount:=Array element count(list)\n"
      "firstRecent:=list{1}\n"
      "recent{2}:=\"Another Missing Font\"\n"
      "Set recent fonts(recent)\n"
      "List fonts(list; 2)\n"
      "recentAfter:=Array element count(list)\n"
      "Make text array(styles; 0)\n"
      "Make text array(full; 0)\n"
      "List font styles($1; styles; full)\n"
      "faces:=Array element count(full)\n"
      "List font styles(\"No Such Font Q7\"; styles; full)\n"
      "noFaces:=Array element count(styles)\n"
      "List fonts(list)\n"
      "List fonts(list; 3)\n"
      "afterBad:=Array element count(list)\n"));
  ASSERT_EQ(RunWith("Fonts", {test_cells::Text(families[0].ToUTF8().c_str())}), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "59@Fonts:23");
  EXPECT_EQ(fHarness.Var("families"), std::to_string(families.size()));
  EXPECT_EQ(fHarness.Var("ok"), "1");
  // Of the two recent fonts set, only the one that exists is listed, and it comes first.
  EXPECT_EQ(fHarness.Var("recentCount"), "1");
  EXPECT_EQ(fHarness.Var("firstRecent"), "'" + families[0].ToUTF8() + "'");
  // When both recent fonts are missing, the recent list is empty.
  EXPECT_EQ(fHarness.Var("recentAfter"), "0");
  EXPECT_NE(fHarness.Var("faces"), "0");
  // A family that does not exist yields no styles and no error.
  EXPECT_EQ(fHarness.Var("noFaces"), "0");
  // Kind 3 raises 59 and leaves the array as it was.
  EXPECT_EQ(fHarness.Var("afterBad"), std::to_string(families.size()));
}

TEST_F(SystemCommands, MessageWindowCommandsDrawNothingWithoutAWindow) {
  ASSERT_TRUE(fHarness.AddMethods(
      "=== Messages\n"
      "Show message(\"working\")\n"
      "Move message cursor(-5; 3)\n"
      "Clear message window\n"
      "Show current record([Customers])\n"
      "Show current record\n"
      "done:=1\n"));
  // The table name and the message cursor's negative column are passed as they stand, and the
  // method still has to run to its end.
  ASSERT_EQ(RunWith("Messages"), 0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  // Reaching the last line shows that no command stopped the method; the untyped 1 is read back as
  // the real "1r".
  EXPECT_EQ(fHarness.Var("done"), "1r");
}

}  // namespace
