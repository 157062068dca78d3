// The data file, log file and table upkeep commands, and the primary key validator, on databases the
// builder wrote and the program opened: the paths answered, the tables without primary key the
// engine reports and the validator counts (a trashed table and a table kept out of the journal
// excepted), and a table dropped from the structure brought back with its records, which the
// sqlite3 tool then reads from the data file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/application_database.h"
#include "commands/data/data_file_commands.h"
#include "engine/strata_base.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_single.h"
#include "structure/primary_key_validator.h"
#include "structure/q7_request.h"
#include "structure/strata_table_proxy.h"
#include "testing/support/core/file_test_support.h"
#include "tools/backup/backup_settings.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

class DataFileCommands : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-data-file-commands");
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}}},
                          {"Items", {{"Code", kStrataField_Long, 0}, {"Label", kStrataField_String, 20}}, "Code"},
                          // Without primary key but kept out of the journal.
                          {"Notes", {{"Text", kStrataField_String, 40}}, nullptr, false, true}};
    std::string problem;
    fStructure = database_builder::BuildTestDatabase(description, fFolder, "Shop", &problem);
    ASSERT_FALSE(fStructure.IsEmpty()) << problem;
    fStructurePath = fStructure.GetPath().ToUTF8();
    fDataPath = fFolder + "/Shop.q7base/Shop.Q7D";
  }
  void TearDown() override {
    Close();
    strata_test::RemoveFolder(fFolder);
  }
  void Open() {
    std::string problem;
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(fStructure, &problem));
    ASSERT_TRUE(fDatabase) << problem;
    fHarness = std::make_unique<VLanguageHarness>(fDatabase.Get());
  }
  void Close() {
    fCatchAdded = false;
    fHarness.reset();
    fDatabase = nullptr;
  }
  std::string RunText(const std::string& text) {
    static int count = 0;
    const std::string name = "Files" + std::to_string(++count);
    EXPECT_TRUE(fHarness->AddMethods("=== " + name + "\n" + text));
    EXPECT_EQ(fHarness->Run(name), 0);
    return fHarness->ErrorsText();
  }

  // Runs one command with an error method installed: "OK Error" afterwards, then, after an error,
  // the codes of the error stack it left ("0 -43 -43"), whose last text goes to lastText.
  std::string RunCaught(const std::string& call) {
    if (!fCatchAdded) fCatchAdded = fHarness->AddMethods("=== Catch\n$x:=0\n");
    RunText("Error:=0\nInstall error method(\"Catch\")\n" + call +
            "\nresult:=Value to text(OK)+\" \"+Value to text(Error)\n"
            "Make longint array(codes; 0)\nMake text array(components; 0)\nMake text array(texts; 0)\n"
            "Get last error stack(codes; components; texts)\n"
            "If (Error#0)\nFor($i; 1; Array element count(codes))\nresult:=result+\" \"+Value to text(codes{$i})\nEnd for\n"
            "lastText:=texts{Array element count(texts)}\nEnd if\n"
            "Install error method(\"\")\n");
    std::string result = fHarness->Var("result");
    return result.size() >= 2 ? result.substr(1, result.size() - 2) : result;
  }

  std::string fFolder, fStructurePath, fDataPath;
  bool fCatchAdded = false;
  kelp::VFilePath fStructure;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  std::unique_ptr<VLanguageHarness> fHarness;
};

TEST_F(DataFileCommands, PathsAndTheEngineReports) {
  Open();
  ASSERT_EQ(RunText("data:=Data file path\n"
                    "dataStar:=Data file path(*)\n"
                    "dataSegment:=Data file path(1; *)\n"
                    "Make text array(segments; 3)\n"
                    "List data segments(segments)\n"
                    "count:=Array element count(segments)\n"
                    "first:=segments{1}\n"
                    "log:=Log file path\n"
                    "logOK:=OK\n"
                    "keys:=Check primary keys\n"
                    "unlogged:=Tables excluded from log\n"
                    "fragments:=Table fragmentation([Items])\n"),
            "none");
  const std::string data = "'" + fDataPath + "'";
  EXPECT_EQ(fHarness->Var("data"), data);
  EXPECT_EQ(fHarness->Var("dataStar"), data);
  EXPECT_EQ(fHarness->Var("dataSegment"), data);
  EXPECT_EQ(fHarness->Var("count"), "1");
  EXPECT_EQ(fHarness->Var("first"), data);
  // No journal is kept for a new database.
  EXPECT_EQ(fHarness->Var("log"), "''");
  EXPECT_EQ(fHarness->Var("logOK"), "0");
  // The tables without primary key, in table order.
  const std::string keys = fHarness->Var("keys");
  EXPECT_NE(keys.find("\"name\":\"People\",\"primaryKeyValidityState\":4"), std::string::npos) << keys;
  EXPECT_NE(keys.find("\"name\":\"Notes\""), std::string::npos) << keys;
  EXPECT_EQ(keys.find("Items"), std::string::npos) << keys;
  EXPECT_NE(fHarness->Var("unlogged").find("People"), std::string::npos);
  EXPECT_EQ(fHarness->Var("unlogged").find("Notes"), std::string::npos) << "kept out of the journal";
  EXPECT_EQ(fHarness->Var("fragments"), "0r");

  // A structure made again from the definitions the data file keeps; never over an existing file.
  const std::string rebuilt = fFolder + "/Rebuilt.Q7B";
  ASSERT_EQ(RunText("Add data segment\nsegmentOK:=OK\n"
                    "Rebuild lost structure(\"" + fDataPath + "\"; \"" + rebuilt + "\")\n"),
            "none");
  EXPECT_EQ(fHarness->Var("segmentOK"), "0");
  EXPECT_EQ(strata_test::RunSQLite(rebuilt, "SELECT name FROM q7_table WHERE catalog = 0 ORDER BY number;"),
            "People\nItems\nNotes\n");
  EXPECT_NE(RunText("Rebuild lost structure(\"" + fDataPath + "\"; \"" + rebuilt + "\")\n"), "none");
}

TEST_F(DataFileCommands, TheValidatorCountsTheLiveTablesOfTheDatabase) {
  Open();
  VPrimaryKeyValidator validator(fDatabase.Get());
  kelp::VError error = 0;
  VPrimaryKeyValidator::ErrorList list;
  EXPECT_FALSE(validator.BuildErrorList(list, error)) << "before any check";
  EXPECT_NE(error, kelp::VE_OK);

  ASSERT_EQ(validator.CheckValidity(), kelp::VE_OK);
  EXPECT_EQ(validator.GetTablesWithProblemCount(), 2);
  EXPECT_EQ(validator.GetJournaledTablesWithProblemCount(), 1) << "Notes is kept out of the journal";
  ASSERT_TRUE(validator.BuildErrorList(list, error));
  ASSERT_EQ(list.tables.size(), 2u);
  EXPECT_EQ(list.tables[0].ToUTF8(), "People");
  EXPECT_EQ(list.messages[0].ToUTF8(), PrimaryKeyStateMessage(4).ToUTF8());
  EXPECT_FALSE(list.messages[0].IsEmpty());
  EXPECT_FALSE(list.compiledOnly) << "a table lacks its key in a database with its source";
  EXPECT_EQ(validator.ShowErrorDialog(error, 2), 1);

  // A trashed table is neither counted nor listed.
  VStrataTableProxy* notes = fDatabase->GetCritHandle(3);
  ASSERT_NE(notes, nullptr);
  ASSERT_TRUE(notes->SetTrashedFlag(true, nullptr));
  ASSERT_EQ(validator.CheckValidity(), kelp::VE_OK);
  EXPECT_EQ(validator.GetTablesWithProblemCount(), 1);
  ASSERT_TRUE(validator.BuildErrorList(list, error));
  ASSERT_EQ(list.tables.size(), 1u);
  EXPECT_EQ(list.tables[0].ToUTF8(), "People");

  // Without a database: the toolbox's error, nothing counted.
  VPrimaryKeyValidator none(nullptr);
  EXPECT_NE(none.CheckValidity(), kelp::VE_OK);
  EXPECT_EQ(none.GetTablesWithProblemCount(), 0);
}

TEST_F(DataFileCommands, ADroppedTableComesBackWithItsRecords) {
  Open();
  ASSERT_EQ(RunText("For($i; 1; 3)\n"
                    "Create new record([Items])\n"
                    "[Items]Code:=$i\n"
                    "[Items]Label:=\"item \"+Value to text($i)\n"
                    "Save current record([Items])\n"
                    "End for\n"),
            "none");
  Close();
  // The table's rows in the data file: "t_" and its UUID.
  std::string uuid = strata_test::RunSQLite(fStructurePath,
                                            "SELECT hex(uuid) FROM q7_table WHERE catalog = 0 AND number = 2;");
  ASSERT_EQ(uuid.size(), 33u) << uuid;
  const std::string rows = "t_" + uuid.substr(0, 32);
  // A structure that lost the table (an older copy, an edit elsewhere): its data stays in the file.
  ASSERT_EQ(strata_test::RunSQLite(fStructurePath,
                                   "DELETE FROM q7_field WHERE catalog = 0 AND table_number = 2;"
                                   "DELETE FROM q7_table WHERE catalog = 0 AND number = 2;",
                                   false),
            "");
  Open();
  ASSERT_EQ(RunText("Make text array(dropped; 0)\n"
                    "List dropped tables(dropped)\n"
                    "count:=Array element count(dropped)\n"
                    "name:=dropped{1}\n"),
            "none");
  // A name that no dropped table has: the engine's error reaches the method.
  EXPECT_NE(RunText("Restore dropped table(\"Nothing\")\n"), "none");
  EXPECT_EQ(fHarness->Var("count"), "1");
  EXPECT_EQ(fHarness->Var("name"), "'Items'");
  ASSERT_EQ(RunText("Restore dropped table(\"items\")\n"
                    "Make text array(after; 0)\n"
                    "List dropped tables(after)\n"
                    "left:=Array element count(after)\n"),
            "none");
  EXPECT_EQ(fHarness->Var("left"), "0");
  Close();
  // The data file holds the three records, read by the SQLite tool.
  EXPECT_EQ(strata_test::RunSQLite(fDataPath, "SELECT count(*) FROM " + rows + ";"), "3\n");
  Open();
  ASSERT_EQ(RunText("n:=Count table records([Items])\n"), "none");
  EXPECT_EQ(fHarness->Var("n"), "3");
}

// The restarts asked of the application, recorded instead of made.
struct RecordingRestarter : IQ7DataFileRestarter {
  bool GetStartupDataFile(kelp::VFilePath& outPath) override {
    outPath = startup;
    return startup.IsValid();
  }
  bool RestartOnDataFile(const kelp::VFilePath& dataFile, bool create) override {
    restarts.push_back((create ? "create " : "open ") + dataFile.GetPath().ToUTF8());
    return true;
  }
  kelp::VFilePath startup;
  std::vector<std::string> restarts;
};

using test_files::WriteFile;

// Another data file: refused, with the running data file kept, unless the restart can open it.
TEST_F(DataFileCommands, AnotherDataFileIsCheckedBeforeTheRestart) {
  // A data file of another structure, and a copy of ours marked as written by a newer engine.
  database_builder::Description other;
  other.tables = {{"Other", {{"Name", kStrataField_String, 40}}}};
  std::string problem;
  ASSERT_FALSE(database_builder::BuildTestDatabase(other, fFolder, "Other", &problem).IsEmpty()) << problem;
  const std::string foreign = fFolder + "/Other.q7base/Other.Q7D";
  const std::string newer = fFolder + "/Newer.Q7D";
  const std::string copy = fFolder + "/Copy.Q7D";
  std::filesystem::copy_file(fDataPath, newer);
  std::filesystem::copy_file(fDataPath, copy);
  ASSERT_EQ(strata_test::RunSQLite(newer, "UPDATE q7_file SET major = major + 1;", false), "");
  WriteFile(fFolder + "/notes.txt", "text");
  std::filesystem::create_directory(fFolder + "/Folder.Q7D");
  Open();
  RecordingRestarter restarter;
  restarter.startup = kelp::VFilePath(VString(fDataPath));
  SetDataFileRestarter(&restarter);
  struct Case {
    std::string call;
    std::string result;  // OK, Error and the error stack (RunCaught)
    std::string restart;  // what the application was asked, or "" when nothing
  };
  const std::vector<Case> cases = {
      {"Open other data file(\"" + foreign + "\")", "0 -37 1146 -37", ""},
      {"Open other data file(\"" + newer + "\")", "0 -37 1024 -37", ""},
      {"Open other data file(\"" + fFolder + "/Missing.Q7D\")", "0 -43 -43", ""},
      {"Open other data file(\"" + fFolder + "/notes.txt\")", "0 -37 -37", ""},
      {"Open other data file(\"" + fFolder + "/Folder.Q7D\")", "0 -43 -43", ""},
      {"Create other data file(\"" + copy + "\")", "0 -48 -48", ""},
      {"Create other data file(\"" + fFolder + "/Folder.Q7D\")", "0 -48 -48", ""},
      {"Create other data file(\"" + fFolder + "/none/New.Q7D\")", "0 -120 -120", ""},
      {"Create other data file(\"" + fFolder + "/New.txt\")", "0 -37 -37", ""},
      {"Open other data file(\"" + copy + "\")", "1 0", "open " + copy},
      {"Open other data file(\"\")", "1 0", "open " + fDataPath},
      {"Create other data file(\"" + fFolder + "/New.Q7D\")", "1 0", "create " + fFolder + "/New.Q7D"},
  };
  for (const Case& c : cases) {
    restarter.restarts.clear();
    // OK and Error, then the error stack's codes.
    EXPECT_EQ(RunCaught(c.call), c.result) << c.call;
    EXPECT_EQ(restarter.restarts, c.restart.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.restart})
        << c.call;
  }
  // Nothing to restart with: OK 0, nothing asked.
  restarter.startup = kelp::VFilePath();
  restarter.restarts.clear();
  EXPECT_EQ(RunCaught("Open other data file(\"\")"), "0 0");
  EXPECT_TRUE(restarter.restarts.empty());
  SetDataFileRestarter(nullptr);
  // The running data file is the same all along.
  EXPECT_EQ(RunText("data:=Data file path\n"), "none");
  EXPECT_EQ(fHarness->Var("data"), "'" + fDataPath + "'");
}

// Another database: never switched to; the path's own fault first when it names no database.
TEST_F(DataFileCommands, AnotherDatabaseIsAlwaysRefused) {
  std::filesystem::create_directory(fFolder + "/Plain");
  Open();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {fStructurePath, "-10509 -10509"},
      {fFolder + "/Shop.q7base/", "-10509 -10509"},
      {fFolder + "/Missing.Q7B", "-10509 -43 -10509"},
      {fDataPath, "-10509 -37 -10509"},
      {fFolder + "/Gone.q7base/", "-10509 -120 -10509"},
      {fFolder + "/Plain/", "-10509 -37 -10509"},
  };
  for (const auto& [path, expected] : cases) {
    // The command sets no OK: Error and the stack only; the refusal names the path as given.
    const std::string result = RunCaught("Open other database(\"" + path + "\")");
    EXPECT_EQ(result.substr(result.find(' ') + 1), expected) << path;
    EXPECT_EQ(fHarness->Var("lastText"), "'The database \"" + path + "\" could not be opened.'") << path;
  }
}

// The log file: a path is kept for the next backup, checked now; * stops the journal at once.
TEST_F(DataFileCommands, TheLogFileChoiceIsCheckedAndKeptForTheNextBackup) {
  WriteFile(fFolder + "/notes.journal", "not a journal");
  std::filesystem::create_directory(fFolder + "/Folder.journal");
  Open();
  const std::string journal = fFolder + "/Shop.q7base/Shop.journal";
  const std::string next = fFolder + "/Next.journal";
  CStrataBase* base = fDatabase->GetStrataBase();
  auto running = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(journal))));
  ASSERT_EQ(base->SetJournalFile(running.Get()), kelp::VE_OK);

  const std::vector<std::pair<std::string, std::string>> refused = {
      {fFolder + "/none/Next.journal", "0 -120 -120"},
      {fFolder + "/notes.journal", "0 -37 -37"},
      {fFolder + "/Folder.journal", "0 -37 -37"},
  };
  for (const auto& [path, expected] : refused) {
    EXPECT_EQ(RunCaught("Choose log file(\"" + path + "\")"), expected) << path;
    EXPECT_EQ(RunText("log:=Log file path\n"), "none");
    EXPECT_EQ(fHarness->Var("log"), "'" + journal + "'") << path;
  }
  VString stored;
  EXPECT_FALSE(ReadNextFilePathInJournalFileBag(fDatabase.Get(), stored)) << stored.ToUTF8();

  // A new file, and the running journal itself: kept as the next one, the running one goes on.
  for (const std::string& path : {next, journal}) {
    EXPECT_EQ(RunText("Choose log file(\"" + path + "\")\nchosen:=OK\nlog:=Log file path\n"), "none") << path;
    EXPECT_EQ(fHarness->Var("chosen"), "1");
    EXPECT_EQ(fHarness->Var("log"), "'" + journal + "'");
    ASSERT_TRUE(ReadNextFilePathInJournalFileBag(fDatabase.Get(), stored));
    EXPECT_EQ(stored.ToUTF8(), path);
  }
  EXPECT_FALSE(std::filesystem::exists(next)) << "the command opens no file";

  // * stops the journal now.
  EXPECT_EQ(RunText("Choose log file(*)\nchosen:=OK\nlog:=Log file path\n"), "none");
  EXPECT_EQ(fHarness->Var("chosen"), "1");
  EXPECT_EQ(fHarness->Var("log"), "''");
}

// The client's side of the log file commands: refused without a server; requests 46 and 51 with
// the server's answers through a recording transport.
TEST(DataFileCommandsClient, TheLogFileRequests) {
  VString path("x");
  EXPECT_FALSE(AskServerToSetLogFile(VString("/srv/next.journal")));
  EXPECT_FALSE(AskServerForLogFile(path));
  EXPECT_TRUE(path.IsEmpty());

  struct Server : IQ7RequestTransport {
    bool NeedsSwap() const override { return false; }
    int16_t Exchange(int16_t number, const std::vector<uint8_t>& body, std::vector<uint8_t>& reply) override {
      numbers.push_back(number);
      bodies.push_back(body);
      kelp::VMemoryStream out;
      out.OpenWriting();
      if (number == 46) out.PutLong8(answer);
      if (number == 51) out.PutString(VString(logFile));
      out.CloseWriting();
      reply = out.StealData();
      return 0;
    }
    std::vector<int16_t> numbers;
    std::vector<std::vector<uint8_t>> bodies;
    kelp::sLONG8 answer = 0;
    std::string logFile;
  } server;
  SetQ7RequestTransport(&server);
  // * sends an empty path; the body is one value the server reads back.
  EXPECT_TRUE(AskServerToSetLogFile(VString()));
  server.answer = 5;
  EXPECT_FALSE(AskServerToSetLogFile(VString("/srv/next.journal")));
  EXPECT_FALSE(AskServerForLogFile(path)) << "no log file on the server";
  server.logFile = "/srv/data.journal";
  EXPECT_TRUE(AskServerForLogFile(path));
  SetQ7RequestTransport(nullptr);
  EXPECT_EQ(path.ToUTF8(), "/srv/data.journal");
  ASSERT_EQ(server.numbers, (std::vector<int16_t>{46, 46, 51, 51}));
  for (const auto& [index, expected] : {std::pair<int, std::string>{0, ""}, {1, "/srv/next.journal"}}) {
    kelp::VMemoryStream body(server.bodies[index].data(), server.bodies[index].size());
    body.OpenReading();
    std::unique_ptr<kelp::VValueSingle> value(body.GetValue());
    ASSERT_NE(value, nullptr);
    VString text;
    value->GetString(text);
    EXPECT_EQ(text.ToUTF8(), expected);
  }
}

}  // namespace
