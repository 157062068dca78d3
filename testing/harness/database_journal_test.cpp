// The journal of the application database's data file at its opening, on databases written by the
// builder: the saves of an engine killed before it flushed are integrated when the program opens the
// data file again, and the journal is taken up; a journal of another data file is refused with the
// data file left byte for byte; a data file opened in damaged-data mode is rebuilt from a journal
// that holds its whole life (and not from one that starts later); the integration question; and the
// last maintenance status read from the logs the maintenance tools wrote.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/shell/application_database.h"
#include "app/shell/startup_parameters.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/headless_dialogs.h"
#include "structure/q7_log_files.h"
#include "structure/strata_bag_keys.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/core/file_test_support.h"
#include "testing/support/engine/strata_test_support.h"
#include "tools/backup/backup_journal.h"
#include "tools/backup/backup_run.h"
#include "tools/backup/backup_scheduler.h"
#include "tools/backup/backup_settings.h"
#include "tools/backup/journal_dialogs.h"
#include "tools/maintenance/data_tools.h"

namespace {

namespace fs = std::filesystem;
using kelp::VFile;
using kelp::VFilePath;
using kelp::VRefPtr;
using kelp::VString;

VRefPtr<VFile> FileAt(const std::string& path) { return VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(path)))); }

using test_files::ReadFile;

class DatabaseJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-database-journal");
    setenv("XDG_CONFIG_HOME", (fFolder + "/config").c_str(), 1);
    fStructure = Build("Shop");
    fData = fFolder + "/Shop.q7base/Shop.Q7D";
    fJournal = fFolder + "/Shop.q7base/Shop.journal";
    SetHeadlessDialogsOutput(&fDialogs);
  }
  void TearDown() override {
    Close();
    VBackupIntegrateDelegate::ClearScriptedAnswers();
    VBackupRestoreManualDelegate::ClearScriptedAnswers();
    xBackupPrefDelete();
    SetHeadlessDialogsOutput(nullptr);
    unsetenv("XDG_CONFIG_HOME");
    strata_test::RemoveFolder(fFolder);
  }

  VFilePath Build(const std::string& name) {
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}}}};
    std::string problem;
    VFilePath structure = database_builder::BuildTestDatabase(description, fFolder, name, &problem);
    EXPECT_FALSE(structure.IsEmpty()) << problem;
    return structure;
  }

  // Turns the structure's journal flag on and starts the data file's journal (name.journal beside
  // it) while its data holds no operation, as a new data file of a journaled structure has it.
  void StartJournal(const std::string& name) {
    std::string folder = fFolder + "/" + name + ".q7base/" + name;
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    kelp::VError error = kelp::VE_OK;
    auto base = VRefPtr<CStrataBase>::Adopt(manager->OpenBase(FileAt(folder + ".Q7B").Get(), 2, &error, true));
    ASSERT_TRUE(base) << error;
    auto properties = VRefPtr<kelp::VValueBag>::Adopt(base->RetainExtraProperties());
    auto copy = VRefPtr<kelp::VValueBag>::Adopt(properties ? properties->Clone() : new kelp::VValueBag());
    auto flag = VRefPtr<kelp::VValueBag>::Adopt(copy->RetainUniqueElement(StrataBagKeys::journal_file.GetName(), true));
    flag->SetAttribute(StrataBagKeys::journal_file_enabled.GetName(), true);
    ASSERT_EQ(base->SetExtraProperties(copy.Get()), kelp::VE_OK);
    ASSERT_TRUE(base->OpenData(FileAt(folder + ".Q7D").Get(), 0x12, 0, &error, true)) << error;
    ASSERT_EQ(base->SetJournalFile(FileAt(folder + ".journal").Get()), kelp::VE_OK);
    ASSERT_EQ(base.Forget()->CloseAndRelease(true), kelp::VE_OK);
  }

  // Saves the names as records in a child process that opens the database with the engine alone,
  // takes its journal up, and is killed (SIGKILL) once the saves are acknowledged: nothing is
  // flushed into the data file.
  void SaveThenKill(const std::vector<std::string>& names) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
      kelp::VError error = kelp::VE_OK;
      auto base = VRefPtr<CStrataBase>::Adopt(manager->OpenBase(FileAt(fStructure.GetPath().ToUTF8()).Get(), 2, &error, true));
      if (!base || !base->OpenData(FileAt(fData).Get(), 0x12, 0, &error, true)) _exit(2);
      kelp::VUUID link;
      base->GetJournalDataLink(link);
      if (base->OpenJournalFile(FileAt(fJournal).Get(), link, true) != kelp::VE_OK) _exit(3);
      auto context = VRefPtr<CStrataBaseContext>::Adopt(base->NewContext());
      auto table = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(1, context.Get()));
      for (const std::string& name : names) {
        auto record = VRefPtr<CStrataRecord>::Adopt(table ? table->NewRecord(context.Get()) : nullptr);
        if (!record) _exit(4);
        record->SetString(1, VString(name));
        if (!record->Save()) _exit(5);
      }
      if (write(ready[1], "r", 1) != 1) _exit(6);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    bool saved = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(saved) << "the writer stopped with " << WEXITSTATUS(status);
    ASSERT_EQ(Names(), "") << "the saves were flushed before the kill: nothing is left to integrate";
  }

  // Opens the built database through the open sequence, in damaged-data mode when asked.
  bool Open(bool damagedMode = false) {
    auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
    parameters->SetStructureFile(FileAt(fStructure.GetPath().ToUTF8()).Get());
    parameters->SetDataFile(FileAt(fData).Get());
    if (damagedMode) parameters->SetDataOpeningMode(4);
    fDialogs.Clear();
    kelp::StErrorContextInstaller errors(false);
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(VQ7Database_application_impl::Open(parameters.Get(), false));
    return fDatabase != nullptr;
  }
  void Close() {
    if (fDatabase && VQ7Database::GetApplicationDatabase() == fDatabase.Get()) VQ7Database::SetApplicationDatabase(nullptr);
    fDatabase = nullptr;
    xBackupPrefDelete();
  }

  // The names of the people in the data file, read by the sqlite3 tool.
  std::string Names() {
    std::string names = strata_test::RunSQLite(fData, "SELECT group_concat(Name, ',') FROM (SELECT Name FROM v_People ORDER BY Name)");
    while (!names.empty() && names.back() == '\n') names.pop_back();
    return names;
  }

  std::string fFolder, fData, fJournal;
  VFilePath fStructure;
  VString fDialogs;
  VRefPtr<VQ7Database_application_impl> fDatabase;
};

}  // namespace

TEST_F(DatabaseJournal, SavesOfAKilledEngineAreIntegratedAndTheJournalIsTakenUpAgain) {
  StartJournal("Shop");
  SaveThenKill({"Ann", "Bea", "Cid"});
  ASSERT_TRUE(Open()) << fDialogs.ToUTF8();
  // The journal is the data file's again: what is saved now is journaled.
  auto journal = VRefPtr<VFile>::Adopt(fDatabase->GetStrataBase()->RetainJournalFile());
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->GetPath().GetPath().ToUTF8(), fJournal);
  EXPECT_NE(ReadFile(gBackupJournal->GetFilePath().GetPath().ToUTF8()).find("Automatic log integration"), std::string::npos);
  kelp::VTime restored = gLastRestore.GetTime();
  EXPECT_FALSE(restored.IsNull());
  Close();
  EXPECT_EQ(Names(), "Ann,Bea,Cid");

  // Opened again without a crash: nothing to integrate, the journal goes on.
  ASSERT_TRUE(Open()) << fDialogs.ToUTF8();
  EXPECT_TRUE(VRefPtr<VFile>::Adopt(fDatabase->GetStrataBase()->RetainJournalFile()));
  Close();
  EXPECT_EQ(Names(), "Ann,Bea,Cid");
}

TEST_F(DatabaseJournal, AJournalOfAnotherDataFileIsRefusedAndTheDataFileLeftAsItWas) {
  Build("Other");
  StartJournal("Other");
  StartJournal("Shop");
  SaveThenKill({"Ann"});
  // The killed engine's write-ahead log goes into the file first: the bytes compared are then the
  // ones any opening finds.
  strata_test::RunSQLite(fData, "PRAGMA wal_checkpoint(TRUNCATE);", false);
  fs::copy_file(fFolder + "/Other.q7base/Other.journal", fJournal, fs::copy_options::overwrite_existing);
  std::string data = ReadFile(fData), journal = ReadFile(fJournal);
  EXPECT_FALSE(Open());
  EXPECT_NE(fDialogs.ToUTF8().find("does not belong to the data file"), std::string::npos) << fDialogs.ToUTF8();
  EXPECT_NE(fDialogs.ToUTF8().find(fJournal), std::string::npos) << fDialogs.ToUTF8();
  EXPECT_TRUE(ReadFile(fData) == data) << "the data file changed";
  EXPECT_TRUE(ReadFile(fJournal) == journal) << "the journal changed";
  EXPECT_EQ(Names(), "");
}

TEST_F(DatabaseJournal, ADamagedDataFileIsRebuiltFromAJournalOfItsWholeLifeOnly) {
  StartJournal("Shop");
  SaveThenKill({"Ann", "Bea"});
  // With automatic restore (the default settings) the damaged file is kept under its name and the
  // date and time, without "s" after the seconds.
  ASSERT_TRUE(Open(true)) << fDialogs.ToUTF8();
  Close();
  EXPECT_EQ(Names(), "Ann,Bea");
  std::string aside;
  for (const auto& entry : fs::directory_iterator(fFolder + "/Shop.q7base")) {
    std::string name = entry.path().filename().string();
    if (name.rfind("Shop ", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".Q7D") == 0) aside = name;
  }
  ASSERT_FALSE(aside.empty());
  int year, month, day, hour, minute, second, used = 0;
  EXPECT_EQ(std::sscanf(aside.c_str(), "Shop %d-%d-%d %dh%dm%d.Q7D%n", &year, &month, &day, &hour, &minute, &second, &used), 6)
      << aside;
  EXPECT_EQ(size_t(used), aside.size()) << aside;

  // A journal that starts after the data file's first operation cannot rebuild it: the open is not
  // brought back and the data file stays where it was, unchanged.
  ASSERT_TRUE(Open()) << fDialogs.ToUTF8();
  CStrataBase* base = fDatabase->GetStrataBase();
  ASSERT_EQ(base->SetJournalFile(FileAt(fFolder + "/Shop.q7base/Later.journal").Get()), kelp::VE_OK);
  {
    auto context = VRefPtr<CStrataBaseContext>::Adopt(base->NewContext());
    auto table = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(1, context.Get()));
    auto record = VRefPtr<CStrataRecord>::Adopt(table->NewRecord(context.Get()));
    record->SetString(1, VString("Dee"));
    ASSERT_TRUE(record->Save());
  }
  Close();
  ASSERT_GT(fs::file_size(fFolder + "/Shop.q7base/Later.journal"), 64u) << "the later journal holds no operation";
  std::string data = ReadFile(fData);
  EXPECT_FALSE(Open(true));
  EXPECT_TRUE(ReadFile(fData) == data) << "the data file changed";
  EXPECT_EQ(fDialogs.ToUTF8().find("could not be integrated"), std::string::npos) << "the journal was tried";
}

TEST_F(DatabaseJournal, TheIntegrationQuestionWhenIntegrationIsNotAutomatic) {
  StartJournal("Shop");
  fs::create_directories(fFolder + "/Shop.q7base/Preferences/Backup");
  std::ofstream(fFolder + "/Shop.q7base/Preferences/Backup/Backup.xml")
      << "<PreferencesQ7><Backup><Settings><Advanced><AutomaticLogIntegration>false</AutomaticLogIntegration>"
         "<AutomaticRestore>false</AutomaticRestore></Advanced></Settings></Backup></PreferencesQ7>";
  SaveThenKill({"Ann"});
  std::string data = ReadFile(fData);
  // Cancelled: nothing is integrated, the open fails and says so; the restore time is set.
  gLastRestore.Clear();
  EXPECT_FALSE(Open());
  EXPECT_NE(fDialogs.ToUTF8().find("could not be integrated"), std::string::npos) << fDialogs.ToUTF8();
  EXPECT_FALSE(gLastRestore.GetTime().IsNull());
  EXPECT_EQ(Names(), "");
  Close();
  // A new journal instead: the old one stays beside it, named with the date and time, "s" after
  // the seconds; the data file opens without the saves the old journal holds.
  VBackupIntegrateDelegate::ScriptNextAnswer(true, 2);
  ASSERT_TRUE(Open()) << fDialogs.ToUTF8();
  EXPECT_FALSE(fDatabase->GetStructJournalFlagEnabled());
  Close();
  std::string renamed;
  for (const auto& entry : fs::directory_iterator(fFolder + "/Shop.q7base"))
    if (entry.path().filename().string().rfind("Shop ", 0) == 0) renamed = entry.path().filename().string();
  int year, month, day, hour, minute, second, used = 0;
  EXPECT_EQ(std::sscanf(renamed.c_str(), "Shop %d-%d-%d %dh%dm%ds.journal%n", &year, &month, &day, &hour, &minute,
                        &second, &used),
            6)
      << renamed;
  EXPECT_EQ(size_t(used), renamed.size()) << renamed;
  EXPECT_NE(ReadFile(fFolder + "/Shop.q7base/" + renamed).find("Ann"), std::string::npos);
  EXPECT_EQ(Names(), "");
}

TEST_F(DatabaseJournal, TheLastMaintenanceStatusFromTheLogsOfTheTools) {
  ASSERT_TRUE(Open()) << fDialogs.ToUTF8();
  int32_t status = -1;
  kelp::VTime time;
  fDatabase->GetMaintenanceLastStatusAndDate(kQ7LogKind_Verify, time, status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(time.IsNull());
  {
    VLanguageHarness harness(fDatabase.Get());
    VerifyDataTools tool(nullptr, nullptr);
    tool.fCheckRecords = tool.fCheckIndexes = true;
    ASSERT_EQ(tool.Start(harness.GetContext()), kelp::VE_OK);
  }
  std::string log = fFolder + "/Shop.q7base/Logs/Shop_Verify_Log.xml";
  ASSERT_TRUE(fs::exists(log));
  fDatabase->GetMaintenanceLastStatusAndDate(kQ7LogKind_Verify, time, status);
  EXPECT_EQ(status, 3);
  EXPECT_FALSE(time.IsNull());
  kelp::VTime now = kelp::VTime::Now();
  EXPECT_LE(time.CompareTo(now), 0);
  fDatabase->GetMaintenanceLastStatusAndDate(kQ7LogKind_Compact, time, status);
  EXPECT_EQ(status, 0);

  // A log whose modification time did not change is not read again.
  struct stat info;
  ASSERT_EQ(stat(log.c_str(), &info), 0);
  std::ofstream(log) << "not a log";
  struct timespec same[2] = {info.st_atim, info.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, log.c_str(), same, 0), 0);
  fDatabase->GetMaintenanceLastStatusAndDate(kQ7LogKind_Verify, time, status);
  EXPECT_EQ(status, 3);
  // Changed, it is read again: not a log gives 5 and its modification time, and asking again
  // answers the same from what was kept.
  struct utimbuf later{info.st_atime + 10, info.st_mtime + 10};
  ASSERT_EQ(utime(log.c_str(), &later), 0);
  for (int ask = 0; ask < 2; ++ask) {
    fDatabase->GetMaintenanceLastStatusAndDate(kQ7LogKind_Verify, time, status);
    EXPECT_EQ(status, 5) << ask;
    EXPECT_EQ(time.GetUnixMilliseconds() / 1000, info.st_mtime + 10) << ask;
  }
  // A log still being written.
  std::ofstream(log) << "<?xml version=\"1.0\"?>\n<verifylog operation=\"Verify\">\n<step title=\"People\">\n";
  struct utimbuf again{info.st_atime + 20, info.st_mtime + 20};
  ASSERT_EQ(utime(log.c_str(), &again), 0);
  fDatabase->GetMaintenanceLastStatusAndDate(kQ7LogKind_Verify, time, status);
  EXPECT_EQ(status, 1);
  Close();
}
