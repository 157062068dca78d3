// The timer process's backup duty on a database opened headless: it finds the backup scheduler once
// the database is open, and the scheduler answers from the database's Backup.xml on a fixed clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/shell/application_database.h"
#include "app/shell/controller_services.h"
#include "app/shell/startup_parameters.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "process/controller_services.h"
#include "process/q7_task.h"
#include "structure/headless_dialogs.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/process/first_process.h"
#include "tools/backup/backup_scheduler.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;
using kelp::VTime;

// Builds a local time on one fixed day, the same day the settings file below writes as
// LastBackupDate, so fNow and the expected slots compare on one date.
VTime Local(kelp::sLONG h, kelp::sLONG mi, kelp::sLONG s) {
  VTime time;
  time.FromLocalTime(2026, 12, 15, h, mi, s);
  return time;
}

// SetUp builds a one-table database in a fresh folder, points the config home into that folder,
// sends headless dialogs into fDialogs, installs the controller services and makes the backup
// clock read fNow; TearDown undoes these in reverse.
class BackupSchedule : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-backup-schedule");
    // The old value is copied into a std::string because the pointer getenv returns need not
    // survive the setenv below; TearDown treats an empty copy as unset.
    const char* previous = std::getenv("XDG_CONFIG_HOME");
    fPreviousConfig = previous ? previous : "";
    setenv("XDG_CONFIG_HOME", (fFolder + "/config").c_str(), 1);
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}}}};
    std::string problem;
    fStructure = database_builder::BuildTestDatabase(description, fFolder, "Shop", &problem);
    // An empty structure path means the build failed, and problem then holds the reason.
    ASSERT_FALSE(fStructure.IsEmpty()) << problem;
    SetHeadlessDialogsOutput(&fDialogs);
    InstallQ7ControllerServices();
    // The clock lambda captures this, so it must be cleared before the fixture goes away, which
    // TearDown does after Close.
    xBackupSetClock([this] { return fNow; });
  }
  void TearDown() override {
    // Close runs while the test clock and dialog output are still installed, so ending the process
    // still sees them.
    Close();
    xBackupSetClock(nullptr);
    SetHeadlessDialogsOutput(nullptr);
    if (fPreviousConfig.empty()) {
      unsetenv("XDG_CONFIG_HOME");
    } else {
      setenv("XDG_CONFIG_HOME", fPreviousConfig.c_str(), 1);
    }
    strata_test::RemoveFolder(fFolder);
  }

  // Each Open starts a new first process and overwrites fProcess, so every Open needs a Close
  // before the next one.
  bool Open() {
    fProcess = process_test::BeginFirstProcess();
    auto structure = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(fStructure));
    auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
    parameters->SetStructureFile(structure.Get());
    kelp::StErrorContextInstaller errors(false);
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(
        VQ7Database_application_impl::Open(parameters.Get(), false, false));
    // As the application does once it is told the database opened.
    if (fDatabase && gBackupScheduler) gBackupScheduler->StartScheduler();
    // True only when the database opened; the scheduler is started only in that case.
    return fDatabase != nullptr;
  }
  // The process ends before the database reference is dropped; the test then expects the scheduler
  // to be gone.
  void Close() {
    process_test::EndFirstProcess(fProcess);
    fDatabase = nullptr;
  }
  // The settings path comes from the backup tools for this structure, so the test writes and
  // checks the exact file the scheduler reads.
  std::string SettingsFile() const {
    kelp::VFilePath path;
    xBackupGetXMLPrefFilePath(fStructure, path);
    return path.GetPath().ToUTF8();
  }

  std::string fFolder, fPreviousConfig;
  kelp::VFilePath fStructure;
  VRefPtr<VQ7TaskConcrete> fProcess;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  VString fDialogs;
  // 10:30 lies after the 10:00 last backup and before the 11:00 slot, so nothing is due until the
  // test moves the clock.
  VTime fNow = Local(10, 30, 0);
};

TEST_F(BackupSchedule, TheTimerDutyFindsTheSchedulerOfTheOpenDatabase) {
  IQ7ControllerServices* services = GetQ7ControllerServices();
  ASSERT_NE(services, nullptr);
  EXPECT_FALSE(services->HasBackupScheduler()) << "no database open";

  // Without settings: a scheduler, never due.
  ASSERT_TRUE(Open());
  ASSERT_TRUE(services->HasBackupScheduler());
  ASSERT_TRUE(services->HasBackupSettings());
  EXPECT_FALSE(services->IsTimeToStartBackup());
  // Opening a database without settings must not create the settings file.
  EXPECT_FALSE(std::filesystem::exists(SettingsFile())) << "an existing database gets no file unasked";
  // Kept before Close so the settings file can name this data file as its DatabaseName item.
  std::string data = fDatabase->GetDataFilePath().GetPath().ToUTF8();
  Close();
  EXPECT_FALSE(services->HasBackupScheduler()) << "gone with the database";

  // Hourly from 00:00, the last backup at 10:00 today.
  std::filesystem::create_directories(std::filesystem::path(SettingsFile()).parent_path());
  // One database entry: this data file, backup set 3, last backup at 10:00 on Local's day;
  // schedule hourly, every 1 hour from 00:00.
  std::ofstream(SettingsFile())
      << "<PreferencesQ7><Backup><DataBase>"
      << "<DatabaseName><ItemsCount>1</ItemsCount><Item1>" << data << "</Item1></DatabaseName>"
      << "<LastBackupPath><ItemsCount>1</ItemsCount><Item1/></LastBackupPath>"
      << "<LastBackupLogPath><ItemsCount>1</ItemsCount><Item1/></LastBackupLogPath>"
      << "<CurrentBackupSet><ItemsCount>1</ItemsCount><Item1>3</Item1></CurrentBackupSet>"
      << "<LastBackupDate><ItemsCount>1</ItemsCount><Item1>2026-12-15T00:00:00</Item1></LastBackupDate>"
      << "<LastBackupTime><ItemsCount>1</ItemsCount><Item1>0000-00-00T10:00:00</Item1></LastBackupTime>"
      << "</DataBase><Settings><Scheduler><Frequency>hourly</Frequency>"
      << "<Hourly><Every>1</Every><StartingAt>00:00:00</StartingAt></Hourly></Scheduler></Settings>"
      << "</Backup></PreferencesQ7>";
  ASSERT_TRUE(Open());
  ASSERT_TRUE(services->HasBackupScheduler());
  // Reading back set 3 shows that Open loaded the file written above.
  EXPECT_EQ(VBackupPref::Get()->GetPrefs().fCurrentBackupSet, 3);
  VTime next;
  services->ComputeNextScheduledBackup(next);
  // Hourly slots from 00:00 after a 10:00 backup: 10:00 plus one hour gives 11:00.
  EXPECT_EQ(next, Local(11, 0, 0));
  // At 10:59:59 the backup is not due; at exactly 11:00:00 it is, so the slot time itself counts
  // as due.
  fNow = Local(10, 59, 59);
  EXPECT_FALSE(services->IsTimeToStartBackup());
  fNow = Local(11, 0, 0);
  EXPECT_TRUE(services->IsTimeToStartBackup());
  EXPECT_TRUE(fDialogs.IsEmpty()) << fDialogs.ToUTF8();

  // The backup journal of the database, in its "Logs" folder under its localized name.
  ASSERT_NE(gBackupJournal, nullptr);
  // Writing one entry makes the journal file exist for the checks below.
  EXPECT_EQ(gBackupJournal->AddStartScheduler(), kelp::VE_OK);
  std::string journal = gBackupJournal->GetFilePath().GetPath().ToUTF8();
  EXPECT_NE(journal.find("/Logs/Backup Journal[001].txt"), std::string::npos) << journal;
  EXPECT_TRUE(std::filesystem::exists(journal));
}

TEST_F(BackupSchedule, PendingJournalPathInTheDataFileProperties) {
  ASSERT_TRUE(Open());
  VQ7Database* database = fDatabase.Get();
  VString path;
  // Seeded with kJournalInUse so the check proves the call overwrote the status.
  EJournalActivationStatus status = kJournalInUse;
  GetCurrentJournalFilePath(database, path, status);
  EXPECT_EQ(status, kJournalNone) << path.ToUTF8();
  EXPECT_FALSE(ReadJournalSequenceNumberInJournalFileBag(database, nullptr));

  // Storing a path makes it the next journal file and the status pending.
  SetBackupJournalPath(database, VString("/srv/journals/next.journal"));
  EXPECT_TRUE(ReadNextFilePathInJournalFileBag(database, path));
  EXPECT_EQ(path.ToUTF8(), "/srv/journals/next.journal");
  GetCurrentJournalFilePath(database, path, status);
  EXPECT_EQ(status, kJournalPending);
  EXPECT_EQ(path.ToUTF8(), "/srv/journals/next.journal");

  // An empty path clears the next file, and the status returns to none.
  SetBackupJournalPath(database, VString());
  EXPECT_FALSE(ReadNextFilePathInJournalFileBag(database, path));
  GetCurrentJournalFilePath(database, path, status);
  EXPECT_EQ(status, kJournalNone);
  // A null database also answers kJournalNone.
  GetCurrentJournalFilePath(nullptr, path, status);
  EXPECT_EQ(status, kJournalNone);
}

}  // namespace
