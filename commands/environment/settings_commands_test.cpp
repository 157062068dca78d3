// The settings commands run from method text: database parameters read and written (bounds,
// presets, refused selectors and values, per-table selectors), the euro conversions, the special
// files of a "Logs" folder, the system information selectors, the standard actions without an
// application and the features of this build.
#include <gtest/gtest.h>

#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/environment/settings_commands.h"
#include "platform/basalt/vstring.h"
#include "structure/q7_database.h"
#include "testing/harness/language_harness.h"

namespace {

namespace fs = std::filesystem;

// Fixture around one language harness: each test writes method text, runs it and reads back the
// error text and variables the run leaves, which Var renders as text with a kind mark such as a
// trailing "r" or quotes.
class SettingsCommands : public ::testing::Test {
 protected:
  // Runs text as the method "Probe"; the error it leaves.
  int16_t RunText(const std::string& text) {
    // The counter is shared by every test, so each call adds a method under a fresh name; reusing
    // a name would add a second method of that name to the same harness.
    static int count = 0;
    std::string name = "Probe" + std::to_string(++count);
    // Method text starts with a "=== name" header line; a refused addition is reported here, but
    // the run still goes ahead.
    EXPECT_TRUE(fHarness.AddMethods("=== " + name + "\n" + text));
    return fHarness.Run(name);
  }
  std::string LogsFolder() {
    // The Logs folder is the one beside the structure file of the harness database.
    fs::path structure(fHarness.GetDatabase()->GetStructureFilePath().GetPath().ToUTF8());
    return (structure.parent_path() / "Logs").string();
  }
  VLanguageHarness fHarness;
};

// Each case writes a value and expects the reading it gives: {6, -5} reads 0 and {6, 40000} reads
// 32767, while {10, -3} reads -3 because selector 10 keeps negative values.
TEST_F(SettingsCommands, DatabaseParametersAreBoundedAndAnsweredAsWritten) {
  struct Case {
    int selector;
    int written;
    const char* readBack;
  };
  // The edge cases of the selector table: port 0 is 80, bounds, presets, the database mode.
  const Case cases[] = {
      {15, 0, "80r"},          {15, 8081, "8081r"}, {6, -5, "0r"},      {6, 40000, "32767r"},
      {7, 12, "12r"},          {10, -3, "-3r"},     {10, 5, "5r"},      {107, 5, "2r"},
      {107, 1, "1r"},          {107, 0, "0r"},      {13, 7, "7r"},      {35, 19900, "19900r"},
      {85, 7, "2r"},           {85, -4, "0r"},      {97, 1, "1r"},      {42, 3, "3r"},
      {61, 4, "4r"},           {95, 3, "3r"},       {49, 2, "2r"},      {46, 1, "1r"},
      {105, 3, "3r"},          {102, -5, "0r"},     {103, 10, "60r"},   {20000, 1, "1r"},
  };
  // Cases run in one harness, so a selector written by an earlier case is still set for the later
  // ones.
  for (const Case& c : cases) {
    const std::string text = "Set database parameter(" + std::to_string(c.selector) + "; " +
                             std::to_string(c.written) + ")\nx:=Get database parameter(" +
                             std::to_string(c.selector) + ")\n";
    // An assertion here stops at the first selector whose method fails to run; the streamed
    // selector names the failing case.
    ASSERT_EQ(RunText(text), 0) << c.selector;
    EXPECT_EQ(fHarness.ErrorsText(), "none") << c.selector;
    EXPECT_EQ(fHarness.Var("x"), c.readBack) << c.selector << " written " << c.written;
  }
  // Selectors stored apart from what reading gives: the web maximum of 18 goes to the settings only
  // (10 to 32,000), 21 answers what it stored.
  ASSERT_EQ(RunText("Set database parameter(18; 5)\n"
                    "a:=Get database parameter(21)\n"
                    "Set database parameter(21; 50000)\n"
                    "b:=Get database parameter(21)\n"
                    "c:=Get database parameter(33)\n"
                    "d:=Get database parameter(48)\n"
                    "e:=Get database parameter(9)\n"),
            0);
  // Only b, c, d and e are checked; e is compared against zero alone, since its figure depends on
  // the machine.
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("b"), "100000r");
  EXPECT_EQ(fHarness.Var("c"), "1r");
  EXPECT_EQ(fHarness.Var("d"), "-1r");
  EXPECT_NE(fHarness.Var("e"), "0r");  // the engine's cache size in bytes
}

// Selector 80 stores "12;7;12" and hands back "7;12", so the list comes back without its duplicate
// and in sorted order.
TEST_F(SettingsCommands, TextSelectorsFillTheVariableAndTheCommandListIsSorted) {
  // Only a text variable receives the text; any other parameter there is left alone.
  ASSERT_EQ(RunText("list:=\"\"\nall:=\"\"\nversion:=\"\"\nnumber:=0\n"
                    "Set database parameter(80; \"12;7;12\")\n"
                    "x:=Get database parameter(80; list)\n"
                    "Set database parameter(80; \"all\")\n"
                    "y:=Get database parameter(80; all)\n"
                    "z:=Get database parameter(94; version)\n"
                    "w:=Get database parameter(80; number)\n"),
            0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("list"), "'7;12'");
  EXPECT_EQ(fHarness.Var("all"), "'all'");
  EXPECT_NE(fHarness.Var("version"), "''");
  // A number variable given as the receiving parameter keeps its 0.
  EXPECT_EQ(fHarness.Var("number"), "0r");
}

// Each refused line runs in its own method, so the error text read after it belongs to that line
// alone.
TEST_F(SettingsCommands, RefusedSelectorsAndValuesRaiseTheirErrors) {
  // Unknown selectors and refused values: syntax error 48; an SQL port out of range: -10712, the
  // port left as it was.
  for (const char* line : {"Set database parameter(0; 1)", "x:=Get database parameter(70)",
                           "x:=Get database parameter(108)", "x:=Get database parameter(-2)",
                           "Set database parameter(46; 3)", "Set database parameter(49; -1)",
                           "Set database parameter(55; \"\")"}) {
    ASSERT_EQ(RunText(std::string(line) + "\n"), 0) << line;
    // Only the error number before the "@" is compared, since the rest of the error text depends
    // on where the line ran.
    EXPECT_EQ(fHarness.ErrorsText().substr(0, 3), "48@") << line;
  }
  // Reading the port before and after the refused write shows that the refusal leaves the stored
  // value unchanged.
  ASSERT_EQ(RunText("before:=Get database parameter(88)\nSet database parameter(88; 70000)\n"
                    "after:=Get database parameter(88)\n"),
            0);
  EXPECT_EQ(fHarness.ErrorsText().substr(0, 7), "-10712@");
  EXPECT_EQ(fHarness.Var("after"), fHarness.Var("before"));
}

// A value written for [Invoices] is read back for that table only; [Customers] still answers 0 for
// selector 76.
TEST_F(SettingsCommands, PerTableSelectorsUseTheTableAndRefuseAMissingOne) {
  ASSERT_EQ(RunText("Set database parameter([Invoices]; 31; 41)\n"
                    "seq:=Get database parameter([Invoices]; 31)\n"
                    "Set database parameter([Invoices]; 76; 9)\n"
                    "own:=Get database parameter([Invoices]; 76)\n"
                    "other:=Get database parameter([Customers]; 76)\n"),
            0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("seq"), "41r");
  EXPECT_EQ(fHarness.Var("own"), "9r");
  EXPECT_EQ(fHarness.Var("other"), "0r");
}

// Unknown codes on either side answer 0 without raising an error, and converting EUR to EUR gives
// the amount back unchanged.
TEST_F(SettingsCommands, EuroConversionsUseTheFixedRatesAndRounding) {
  struct Case {
    const char* text;
    double expected;
  };
  const Case cases[] = {
      {"100; \"FRF\"; \"DEM\"", 29.82}, {"1; \"EUR\"; \"ITL\"", 1936},   {"10; \"EUR\"; \"DEM\"", 19.56},
      {"100; \"DEM\"; \"EUR\"", 51.13}, {"12.5; \"EUR\"; \"EUR\"", 12.5}, {"100; \"XXX\"; \"EUR\"", 0},
      {"100; \"EUR\"; \"XXX\"", 0},     {"100; \"FRF\"; \"XXX\"", 0},     {"1000; \"DEM\"; \"BEF\"", 20625},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(RunText(std::string("x:=Convert euro currency(") + c.text + ")\n"), 0) << c.text;
    EXPECT_EQ(fHarness.ErrorsText(), "none");
    std::string got = fHarness.Var("x");
    // The last character of the variable's text is dropped before parsing; the 1e-9 margin means
    // each result must already be rounded to the expected figure.
    EXPECT_NEAR(std::stod(got.substr(0, got.size() - 1)), c.expected, 1e-9) << c.text;
  }
}

// The folder is made before the files are written and removed at the end, so each run starts with
// only the files that touch writes.
TEST_F(SettingsCommands, SpecialFilesOfTheLogsFolder) {
  const std::string logs = LogsFolder();
  fs::create_directories(logs);
  // touch writes one byte and sets both the access and the modification time to age seconds in the
  // past, so a smaller age means a newer file.
  auto touch = [&](const std::string& name, int age) {
    std::ofstream(fs::path(logs) / name) << "x";
    struct timeval times[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
    utimes((fs::path(logs) / name).c_str(), times);
  };
  // The newer file wins whatever its number; names that do not follow the pattern are not taken.
  touch("HTTPDebugLog_1.txt", 10);
  // HTTPDebugLog_1 (10 seconds old) is newer than HTTPDebugLog_2 (100 seconds), so it must win
  // although its number is lower.
  touch("HTTPDebugLog_2.txt", 100);
  // HTTPDebugLog_x is the newest file but its name does not follow the numbered pattern, so it
  // must not be chosen.
  touch("HTTPDebugLog_x.txt", 0);
  touch("Backup Journal[3].txt", 50);
  // The journal without a number is newer than the numbered one, yet kind 13 is expected to answer
  // the numbered file.
  touch("Backup Journal.txt", 0);
  ASSERT_EQ(RunText("debug:=Special file path(9)\n"
                    "journal:=Special file path(13)\n"
                    "user:=Special file path(3)\n"
                    "build:=Special file path(14)\n"
                    "backup:=Special file path(1)\n"),
            0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("debug"), "'" + logs + "/HTTPDebugLog_1.txt'");
  EXPECT_EQ(fHarness.Var("journal"), "'" + logs + "/Backup Journal[3].txt'");
  EXPECT_EQ(fHarness.Var("user"), "''");  // user settings not allowed
  EXPECT_EQ(fHarness.Var("build"), "''");  // no such file
  // Kind 1 is checked only for the end of its path, since the folder it sits in belongs to the
  // machine.
  EXPECT_NE(fHarness.Var("backup").find("Preferences/Backup/Backup.xml"), std::string::npos);
  // Making HTTPDebugLog_2 the newest file turns the answer to it, which shows the choice goes by
  // time and not by number.
  touch("HTTPDebugLog_2.txt", 0);
  ASSERT_EQ(RunText("debug:=Special file path(9)\n"), 0);
  EXPECT_EQ(fHarness.Var("debug"), "'" + logs + "/HTTPDebugLog_2.txt'");

  // Kinds 0, 15 and -1 all give error -9851.
  for (int kind : {0, 15, -1}) {
    ASSERT_EQ(RunText("x:=Special file path(" + std::to_string(kind) + ")\n"), 0);
    EXPECT_EQ(fHarness.ErrorsText().substr(0, 6), "-9851@") << kind;
  }
  fs::remove_all(logs);
}

// A three-character selector answers -1 and leaves its variable n untouched; a known selector
// answers 0 and fills its variable; an unknown one answers -5551.
TEST_F(SettingsCommands, SystemInformationSelectors) {
  ASSERT_EQ(RunText("n:=-7\nshort:=System information(\"sys\"; n)\n"
                    "memory:=System information(\"ram \"; ram)\n"
                    "unknown:=System information(\"zzzz\"; other)\n"
                    "threads:=System information(\"4thr\"; thr)\n"),
            0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("short"), "-1");
  EXPECT_EQ(fHarness.Var("n"), "-7r");  // untouched
  EXPECT_EQ(fHarness.Var("memory"), "0");
  EXPECT_NE(fHarness.Var("ram"), "0");
  EXPECT_EQ(fHarness.Var("unknown"), "-5551");
  EXPECT_EQ(fHarness.Var("threads"), "0");
  EXPECT_EQ(fHarness.Var("thr"), "0");  // a cooperative process
}

TEST_F(SettingsCommands, FeaturesByNumberAndName) {
  // A zero command number would mean the name is not among the known commands, and the method text
  // below could not run.
  const int32_t command = VLanguageHarness::CommandNumber("_Q7 With feature");
  ASSERT_NE(command, 0);
  // 87189 and the upper-case name are expected true; 1 and the same name in lower case are
  // expected false, so name lookup depends on case.
  ASSERT_EQ(RunText("a:=_Q7 With feature(87189)\nb:=_Q7 With feature(\"VTEXTSTYLE_ENABLE_EX_URLS\")\n"
                    "c:=_Q7 With feature(1)\nd:=_Q7 With feature(\"vtextstyle_enable_ex_urls\")\n"),
            0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("a"), "true");
  EXPECT_EQ(fHarness.Var("b"), "true");
  EXPECT_EQ(fHarness.Var("c"), "false");
  EXPECT_EQ(fHarness.Var("d"), "false");
}

TEST_F(SettingsCommands, StandardActionsWithoutAnApplication) {
  // An empty action name is refused with -9851, both when invoking and when asking for the
  // action's information.
  ASSERT_EQ(RunText("Invoke standard action(\"\")\n"), 0);
  EXPECT_EQ(fHarness.ErrorsText().substr(0, 6), "-9851@");
  ASSERT_EQ(RunText("x:=Get standard action info(\"\")\n"), 0);
  EXPECT_EQ(fHarness.ErrorsText().substr(0, 6), "-9851@");
  // An unknown but nonempty action name raises no error; its information is a disabled, hidden,
  // unchecked object titled with the name.
  ASSERT_EQ(RunText("Invoke standard action(\"noSuchAction\")\ninfo:=Get standard action info(\"noSuchAction\")\n"),
            0);
  EXPECT_EQ(fHarness.ErrorsText(), "none");
  EXPECT_EQ(fHarness.Var("info"),
            "object {\"enabled\":false,\"visible\":false,\"status\":\"unchecked\",\"title\":\"noSuchAction\"}");
}

}  // namespace
