// The maintenance commands run from method text on a headless database: the verification of the open
// database and of the structure file alone (each log checked by xmllint, its path in Document), a
// cancelled chooser, the compaction of a closed database compared with the sqlite3 tool, an archive
// path that names a file, and the two commands that only stand in for what is not built.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "commands/backup/maintenance_commands.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "language/runtime/path_parameters.h"
#include "platform/basalt/vfile.h"
#include "testing/harness/record_test_database.h"
#include "testing/support/core/file_test_support.h"
#include "testing/support/engine/strata_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace kelp;

using test_files::ReadFile;

// What xmllint says of the file: empty when it is well-formed.
std::string XmlLint(const std::string& path) {
  std::string out;
  if (FILE* pipe = popen(("xmllint --noout '" + path + "' 2>&1").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    if (pclose(pipe) != 0 && out.empty()) out = "xmllint failed";
  }
  return out;
}

// A path as the language writes it in Document.
std::string LanguagePath(const std::string& path) {
  std::string out = path.substr(1);
  for (char& c : out)
    if (c == '/') c = ':';
  return out;
}

int sDialogs = 0;
bool CountingDialog(const VPathDialogRequest&, VFilePath&) {
  ++sDialogs;
  return false;
}

class MaintenanceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fData = std::make_unique<record_test::RecordTestDatabase>();
    ASSERT_TRUE(fData->IsReady()) << fData->Problem();
    fFolder = fs::path(fData->Db().DataPath()).parent_path().string();
    sDialogs = 0;
    SetPathDialogRunner(&CountingDialog);
  }
  void TearDown() override {
    SetPathDialogRunner(nullptr);
    fData.reset();
    if (!fClosed.empty()) strata_test::RemoveFolder(fClosed);
  }
  // Runs text, then answers "OK|Document" as $0 (and the errors raised).
  std::string Run(const std::string& text) { return fData->Run(text + "\n$0:=Value to text(OK)+\"|\"+Document"); }
  std::string VerifyLog() const { return fFolder + "/Logs/test_Verify_Log.xml"; }

  // A closed database Shop.Q7B / Shop.Q7D in a folder of its own: Items (1 Serial, 2 Name), records
  // numbered 1 to count, a third of them deleted so that a compaction has something to do.
  void MakeClosedDatabase(int count) {
    fClosed = strata_test::MakeFolder("q7-maintenance-commands");
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    auto file = [&](const char* name) { return VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(fClosed + name)))); };
    VError error = VE_OK;
    auto base = VRefPtr<CStrataBase>::Adopt(manager->CreateBase(file("/Shop.Q7B").Get(), 2, nullptr, &error));
    ASSERT_TRUE(base) << error;
    auto structure = VRefPtr<VValueBag>::Adopt(new VValueBag);
    structure->AddElement("table", strata_test::TableBag("Items", {{"Serial", 4}, {"Name", 10}}).Get());
    ASSERT_EQ(base->CreateElements(*structure), VE_OK);
    ASSERT_TRUE(base->CreateData(file("/Shop.Q7D").Get(), 2, nullptr, 0, &error)) << error;
    auto process = VRefPtr<CStrataContext>::Adopt(manager->NewContext());
    auto context = VRefPtr<CStrataBaseContext>::Adopt(process->RetainBaseContext(base.Get(), true));
    auto table = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(1));
    VString id;
    table->GetUUID().GetString(id);
    fItems = "t_" + id.ToUTF8();
    for (int i = 1; i <= count; ++i) {
      auto record = VRefPtr<CStrataRecord>::Adopt(table->NewRecord(context.Get()));
      record->SetLong(1, i);
      record->SetString(2, VString(std::string_view("Item " + std::to_string(i) + std::string(200, 'x'))));
      ASSERT_TRUE(record->Save());
    }
    context = nullptr;
    process = nullptr;
    table = nullptr;
    ASSERT_EQ(base.Forget()->CloseAndRelease(true), VE_OK);
    std::string out = strata_test::RunSQLite(fClosed + "/Shop.Q7D", "DELETE FROM " + fItems + " WHERE rec % 3 = 0;", false);
    ASSERT_TRUE(out.empty()) << out;
  }
  std::string Records(const std::string& data) {
    return strata_test::RunSQLite(data, "SELECT count(*), group_concat(rec) FROM " + fItems + ";");
  }

  std::unique_ptr<record_test::RecordTestDatabase> fData;
  std::string fFolder;
  std::string fClosed;
  std::string fItems;
};

TEST_F(MaintenanceCommands, VerifyOpenDatabaseWritesItsLogAndNamesItInDocument) {
  const std::string document = "'1|" + LanguagePath(VerifyLog()) + "' | none";
  // No parameter: everything in one engine call, whose first step is the engine's own.
  EXPECT_EQ(Run("Verify open database"), document);
  EXPECT_EQ(XmlLint(VerifyLog()), "");
  std::string log = ReadFile(VerifyLog());
  EXPECT_NE(log.find("operation=\"Verify\""), std::string::npos) << log;
  EXPECT_NE(log.find("\n<step title=\"Checking the structure\">"), std::string::npos) << log;
  EXPECT_NE(log.find("success=\"true\""), std::string::npos) << log;

  // A single 0: records and indexes, step by step.
  EXPECT_EQ(Run("Verify open database(0)"), document);
  EXPECT_EQ(XmlLint(VerifyLog()), "");
  log = ReadFile(VerifyLog());
  EXPECT_NE(log.find("\n<step title=\"Checking the structure file\">"), std::string::npos) << log;
  EXPECT_NE(log.find("\n<step title=\"Checking the indexes\""), std::string::npos) << log;

  // Chosen tables: only People's records are checked.
  EXPECT_EQ(Run("Make longint array($tables;1)\n$tables{1}:=1\nVerify open database(4;0;\"\";$tables)"), document);
  log = ReadFile(VerifyLog());
  EXPECT_NE(log.find("title=\"People\""), std::string::npos) << log;
  EXPECT_EQ(log.find("title=\"Cities\""), std::string::npos) << log;

  // No log: Document is empty; a log stamped with the time otherwise keeps its own name.
  EXPECT_EQ(Run("Verify open database(0;0x4000)"), "'1|' | none");
  std::string stamped = Run("Verify open database(0;0x00040000)");
  EXPECT_NE(stamped.find("test_Verify_Log_"), std::string::npos) << stamped;
  EXPECT_EQ(sDialogs, 0);

  // A callback method that stops the run: the run's answer is a language error, OK 0, and Document
  // still names the log, which says the run was stopped.
  ASSERT_TRUE(fData->Harness().AddMethods("=== StopNow\nDeclare longint($0)\n$0:=3"));
  std::string stopped = fData->Run("OK:=1\nVerify open database(0;0;\"StopNow\")");
  EXPECT_NE(stopped.find("| 3"), std::string::npos) << stopped;
  EXPECT_EQ(fData->Run("$0:=Value to text(OK)+\"|\"+Document"), "'0|" + LanguagePath(VerifyLog()) + "' | none");
  EXPECT_EQ(XmlLint(VerifyLog()), "");
}

TEST_F(MaintenanceCommands, VerifyStructureAloneNeverAsksForTheDataFile) {
  std::string structure = fFolder + "/test.q7b";
  EXPECT_EQ(Run("Verify database files(\"" + structure + "\";\"\";0;0x2000)"),
            "'1|" + LanguagePath(VerifyLog()) + "' | none");
  EXPECT_EQ(sDialogs, 0);
  EXPECT_EQ(XmlLint(VerifyLog()), "");
  std::string log = ReadFile(VerifyLog());
  EXPECT_EQ(log.find("Checking the data file"), std::string::npos) << log;

  // An empty structure path asks for the file; the chooser cancelled is OK 0 without error.
  EXPECT_EQ(Run("OK:=1\nVerify database files(\"\";\"\")"), "'0|' | none");
  EXPECT_EQ(sDialogs, 1);
  // A data file is asked for when the option is not given; cancelled too.
  EXPECT_EQ(Run("OK:=1\nVerify database files(\"" + structure + "\";\"\")"), "'0|' | none");
  EXPECT_EQ(sDialogs, 2);
}

TEST_F(MaintenanceCommands, CompactClosedDatabaseKeepsEveryRecord) {
  ASSERT_NO_FATAL_FAILURE(MakeClosedDatabase(120));
  std::string data = fClosed + "/Shop.Q7D";
  std::string before = Records(data);
  ASSERT_EQ(before.substr(0, 3), "80|") << before;
  uintmax_t size = fs::file_size(data);

  // Without a third parameter the dated folder goes beside the structure file.
  std::string result = fData->Run("$0:=Compact database(\"" + fClosed + "/Shop.Q7B\";\"Shop.Q7D\")\n"
                                  "$0:=$0+\"|\"+Value to text(OK)+\"|\"+Document");
  std::string dated;
  for (const auto& entry : fs::directory_iterator(fClosed))
    if (entry.is_directory() && entry.path().filename() != "Logs") dated = entry.path().string();
  ASSERT_FALSE(dated.empty()) << result;
  EXPECT_EQ(result, "'" + LanguagePath(dated) + ":|1|" + LanguagePath(fClosed + "/Logs/Shop_Compact_Log.xml") +
                        "' | none");
  EXPECT_EQ(XmlLint(fClosed + "/Logs/Shop_Compact_Log.xml"), "");
  // The compacted file took the original's place with every record; the original is archived.
  EXPECT_EQ(Records(data), before);
  EXPECT_LT(fs::file_size(data), size);
  EXPECT_EQ(Records(dated + "/Shop.Q7D"), before);
  EXPECT_EQ(strata_test::RunSQLite(data, "PRAGMA integrity_check;"), "ok\n");
  // And the database opens with them.
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  VError error = VE_OK;
  auto base = VRefPtr<CStrataBase>::Adopt(
      manager->OpenBase(VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(fClosed + "/Shop.Q7B")))).Get(), 2, &error,
                        false));
  ASSERT_TRUE(base) << error;
  ASSERT_TRUE(base->OpenData(VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(data)))).Get(), 18, 0, &error, false))
      << error;
  auto process = VRefPtr<CStrataContext>::Adopt(manager->NewContext());
  auto context = VRefPtr<CStrataBaseContext>::Adopt(process->RetainBaseContext(base.Get(), true));
  auto table = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(1));
  EXPECT_EQ(table->CountRecordsInTable(context.Get()), 80);
  table = nullptr;
  context = nullptr;
  process = nullptr;
  base.Forget()->CloseAndRelease(true);
}

TEST_F(MaintenanceCommands, CompactBadInputAndStandIns) {
  ASSERT_NO_FATAL_FAILURE(MakeClosedDatabase(10));
  std::string before = ReadFile(fClosed + "/Shop.Q7D");
  // An archive path that names a file: the language error of message 103 (the method stops there)
  // and OK 0.
  std::string result = fData->Run("$0:=\"x\"\n$0:=Compact database(\"" + fClosed + "/Shop.Q7B\";\"Shop.Q7D\";\"" +
                                  fClosed + "/Shop.Q7B\")");
  EXPECT_EQ(result, "'x' | -1") << result;
  EXPECT_EQ(fData->Run("$0:=OK"), "0 | none");
  EXPECT_EQ(ReadFile(fClosed + "/Shop.Q7D"), before);
  // An empty archive path asks for the folder: cancelled, OK 0 and no error.
  result = fData->Run("$0:=Compact database(\"" + fClosed + "/Shop.Q7B\";\"Shop.Q7D\";\"\")\n$0:=$0+\"|\"+"
                      "Value to text(OK)");
  EXPECT_EQ(result, "'|0' | none");
  // A structure file that does not exist: a language error, nothing made.
  result = fData->Run("OK:=1\n$0:=Compact database(\"" + fClosed + "/None.Q7B\";\"Shop.Q7D\")");
  EXPECT_NE(result.find("| -"), std::string::npos) << result;
  EXPECT_EQ(fData->Run("$0:=OK"), "0 | none");
  EXPECT_EQ(ReadFile(fClosed + "/Shop.Q7D"), before);

  // 938 leaves OK as it was, whichever it was; 1018 answers through its stand-in.
  EXPECT_EQ(fData->Run("OK:=1\nRepair database\n$0:=OK"), "1 | none");
  EXPECT_EQ(fData->Run("OK:=0\nRepair database\n$0:=OK"), "0 | none");
  EXPECT_EQ(fData->Run("OK:=1\nShow maintenance window\n$0:=OK"), "1 | none");
}

}  // namespace
