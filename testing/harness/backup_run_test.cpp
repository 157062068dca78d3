// Full backups of a database written by the builder and opened as the application database, with a
// journal: the run in its own process and framed by On Backup Startup and On Backup Shutdown, the
// journal archived and switched, the archive restored by the restore command and compared with the
// files taken under the backup lock, failures injected into the archive writer, a stop, the sets kept,
// attachments, and the timer process's scheduled backups with their retries.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/shell/application_database.h"
#include "app/shell/controller_services.h"
#include "app/shell/core_application.h"
#include "engine/strata_base.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vprogress_indicator.h"
#include "process/controller_services.h"
#include "process/controller_task.h"
#include "process/q7_scheduler.h"
#include "process/q7_task.h"
#include "process/q7_task_launch.h"
#include "process/task_manager.h"
#include "process/task_queries.h"
#include "structure/headless_dialogs.h"
#include "structure/q7_database.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/core/file_test_support.h"
#include "testing/support/engine/strata_test_support.h"
#include "testing/support/process/scheduler_cycles.h"
#include "tools/backup/archive.h"
#include "tools/backup/archive_layers.h"
#include "tools/backup/backup_run.h"
#include "tools/backup/backup_scheduler.h"
#include "tools/backup/backup_settings.h"
#include "tools/backup/restore.h"
#include "ui/file_dialogs.h"

using process_test::CycleUntil;

namespace {

namespace fs = std::filesystem;
using kelp::VFile;
using kelp::VFilePath;
using kelp::VRefPtr;
using kelp::VString;
using kelp::VTime;

// Runs the command through the shell with standard error merged into standard output and returns
// everything it printed, read in chunks of up to 511 characters; if the pipe cannot be opened the
// result is an empty string.
std::string Shell(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out;
}

using test_files::ReadFile;

// The first 64 characters of each line sha256sum prints, each followed by its newline. Two files
// are compared by comparing these strings.
std::string Sha(const std::string& path) { return Shell("sha256sum '" + path + "' | cut -c1-64"); }

// Each test gets a freshly built database named Shop, opened as the application database, with a
// journal, a backup destination and backup settings set to a known state; TearDown undoes this in
// reverse order.
class BackupRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-backup-run");
    // The config home points into the test folder, which TearDown removes with everything else.
    setenv("XDG_CONFIG_HOME", (fFolder + "/config").c_str(), 1);
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}}}};
    // Add_people saves $1 records named $2 followed by the index (count 3, prefix "A" gives A1,
    // A2, A3), then adds $1 to <>added only after the loop. Backup_now keeps OK and the selector 2
    // backup info, then sets <>done last so a test can wait on it.
    description.projectMethods = {
        {"Add_people", "For ($i;1;$1)\nCreate new record([People])\n[People]Name:=$2+Value to text($i)\n"
                       "Save current record([People])\nEnd for\n<>added:=<>added+$1"},
        {"Backup_now", "Start backup\n<>ok:=OK\nGet backup info(2;<>error;<>text)\n<>done:=1"},
    };
    // On Backup Startup counts its calls and answers <>answer: 0 lets the backup go on, and the
    // refusal test sets 1. On Backup Shutdown counts its calls and keeps the status it receives in
    // <>status.
    description.databaseMethods = {{kDatabaseMethod_OnBackupStartup, "<>startups:=<>startups+1\n$0:=<>answer"},
                                   {kDatabaseMethod_OnBackupShutdown, "<>shutdowns:=<>shutdowns+1\n<>status:=$1"}};
    std::string problem;
    fStructure = database_builder::BuildTestDatabase(description, fFolder, "Shop", &problem);
    ASSERT_FALSE(fStructure.IsEmpty()) << problem;
    initprocesses();
    InstallQ7ControllerServices();
    SetHeadlessDialogsOutput(&fDialogs);
    // The open application database keeps its reference in gDatabase_application.
    fDatabase = database_builder::OpenTestDatabase(fStructure, &problem);
    ASSERT_TRUE(fDatabase) << problem;
    // The backup settings object exists only once the application database is open, so this is
    // checked after the open.
    ASSERT_NE(gBackupPref, nullptr);
    fHarness = std::make_unique<VLanguageHarness>(fDatabase);
    ASSERT_TRUE(fHarness->Problems().empty()) << fHarness->Problems()[0];
    // Starting values for the interprocess variables; <>status starts at -99 so any call of On
    // Backup Shutdown shows as a change.
    Run("<>answer:=0\n<>startups:=0\n<>shutdowns:=0\n<>status:=-99\n<>added:=0\n<>done:=0\n<>ok:=-1");

    // The journal lives next to the data file, so the switch and the temporary journal names are
    // looked for in this folder.
    fDataFolder = fs::path(fDatabase->GetDataFilePath().GetPath().ToUTF8()).parent_path().string();
    fJournal = fDataFolder + "/Shop.journal";
    StartJournal(fJournal);
    // The trailing slash matters: Archive and LogArchive append file names straight onto this
    // string.
    fDestination = fFolder + "/backups/";
    sBackupPref& p = gBackupPref->GetPrefs();
    p.fDestinationFolder = VString(fDestination);
    // The baseline for every test: structure and data file both included, no attachments, no set
    // numbering, no compression, saved before the test body runs.
    p.fIncludeStructureFile = p.fIncludeDataFile = true;
    p.fAttachments.clear();
    p.fSetNumbering = false;
    p.fCompression = 0;
    SaveSettings();
  }
  // The archive writer hook and scripted dialog answers are cleared first, then the timer process
  // and any waiting backup process are ended, and the test waits up to 20 for all tasks to finish.
  // Only then are the harness and database released, with the journal detached and the application
  // database globals cleared before Release.
  void TearDown() override {
    SetArchiveCutterFaultHook(nullptr);
    VFileDialog::ClearScriptedAnswers();
    if (VQ7ControllerTask::Get()) VQ7ControllerTask::KillTask(30000);
    // A backup process waiting to retry ends when it is aborted.
    if (auto process = VRefPtr<VQ7Task>::Adopt(GetQ7Task(gXBackupSchedulerTask))) process->Abort();
    CycleUntil([] { return VQ7TaskManager::Get()->CountActiveTasks() == 0; }, 20);
    fHarness.reset();
    if (fDatabase) {
      if (CStrataBase* base = fDatabase->GetStrataBase()) base->SetJournalFile(nullptr);
      gDatabase_application = nullptr;
      VQ7Database::SetApplicationDatabase(nullptr);
      fDatabase->Release();
    }
    fDatabase = nullptr;
    xBackupSetClock(nullptr);
    SetHeadlessDialogsOutput(nullptr);
    deinitprocesses();
    unsetenv("XDG_CONFIG_HOME");
    strata_test::RemoveFolder(fFolder);
  }

  CStrataBase* Base() { return fDatabase->GetStrataBase(); }
  // Installs a journal file at path on the open base; the test fails if the base refuses it.
  void StartJournal(const std::string& path) {
    auto file = VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(path))));
    ASSERT_EQ(Base()->SetJournalFile(file.Get()), kelp::VE_OK);
  }
  void SaveSettings() { ASSERT_EQ(gBackupPref->Save(VFilePath(), false), kelp::VE_OK); }
  // Each call adds a method under a new name (Test_1, Test_2, ...), so method texts never collide.
  // The result is the harness error text, which tests compare with "none", or "not added" when the
  // method is rejected.
  std::string Run(const std::string& text) {
    std::string name = "Test_" + std::to_string(++fMethods);
    if (!fHarness->AddMethod(name, text)) return "not added";
    fHarness->Run(name);
    return fHarness->ErrorsText();
  }
  std::string Var(const std::string& name) { return fHarness->Var(name); }
  // Saves count records in a process of their own, and waits for it.
  void AddPeople(int count, const std::string& prefix) {
    std::string before = Var("<>added");
    Run("$p:=New process(\"Add_people\";0;\"Writer\";" + std::to_string(count) + ";\"" + prefix + "\")");
    ASSERT_TRUE(CycleUntil([&] { return Var("<>added") != before; }, 30)) << Var("<>added");
  }
  // One run in the backup process, as the backup dialog starts it; the last error.
  int16_t Backup(int seconds = 120) {
    int32_t number = NewQ7Task(&xBackupStartBackupProcess, 0, VString("BackupProcess"), kTaskKindBackup, 14u, nullptr,
                               nullptr);
    EXPECT_GT(number, 0);
    gXBackupSchedulerTask = number;
    EXPECT_TRUE(CycleUntil([] { return gXBackupSchedulerTask == 0; }, seconds));
    return xBackupGetLastError();
  }
  void FlushAll() { fDatabase->FlushData(true, false, 2); }
  // The flush comes first so that the sqlite3 reads see the records just saved.
  std::string Names() {
    FlushAll();
    return Rows(fDatabase->GetDataFilePath().GetPath().ToUTF8());
  }
  // The names of the people table of a data file, read by the sqlite3 tool.
  static std::string Rows(const std::string& dataFile) {
    std::string table = Shell("sqlite3 -readonly '" + dataFile +
                              "' \"select name from sqlite_master where type='table' and sql like '%rec INTEGER PRIMARY KEY%' limit 1\"");
    while (!table.empty() && table.back() == '\n') table.pop_back();
    std::string columns = Shell("sqlite3 -readonly '" + dataFile + "' \"select group_concat(name) from pragma_table_info('" +
                                table + "') where name <> 'rec'\"");
    while (!columns.empty() && columns.back() == '\n') columns.pop_back();
    return Shell("sqlite3 -readonly '" + dataFile + "' \"select " + columns + " from \\\"" + table + "\\\" order by 1\"");
  }
  // Archive(1) is the destination followed by "Shop[0001].Q7BK"; the number is padded to four
  // digits.
  std::string Archive(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "Shop[%04d].Q7BK", n);
    return fDestination + name;
  }
  std::string LogArchive(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "Shop[%04d].Q7BL", n);
    return fDestination + name;
  }
  // An empty string when no backup journal object exists.
  std::string BackupJournalText() {
    return gBackupJournal ? ReadFile(gBackupJournal->GetFilePath().GetPath().ToUTF8()) : std::string();
  }
  // Sorted so that the comparisons with expected lists do not depend on directory order; a missing
  // destination gives an empty list.
  std::vector<std::string> DestinationFiles() {
    std::vector<std::string> names;
    if (fs::exists(fDestination))
      for (const auto& entry : fs::directory_iterator(fDestination)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Extracts an archive into folder with the archive reader; the error.
  static kelp::VError Extract(const std::string& archive, const std::string& folder) {
    VArchiveUnStreamWrapper reader;
    auto file = VRefPtr<VFile>::Adopt(new VFile(VFilePath(VString(archive))));
    reader.SetSourceFile(file.Get());
    fs::create_directories(folder);
    reader.SetDestinationFolder(VFilePath(VString(folder + "/")));
    return reader.Proceed();
  }

  // A file of size bytes that do not compress, attached to the backups.
  void AttachBigFile(size_t size) {
    std::string path = fFolder + "/big.bin";
    Shell("head -c " + std::to_string(size) + " /dev/urandom > '" + path + "'");
    gBackupPref->GetPrefs().fAttachments = {VString(path)};
    SaveSettings();
  }
  // Any name holding ".tmp" in the destination, or ".backup.tmp" in the data folder, is listed; an
  // empty string means a failed or stopped run left none behind.
  std::string Temporaries() {
    std::string found;
    for (const std::string& name : DestinationFiles())
      if (name.find(".tmp") != std::string::npos) found += name + " ";
    for (const auto& entry : fs::directory_iterator(fDataFolder))
      if (entry.path().string().find(".backup.tmp") != std::string::npos) found += entry.path().string() + " ";
    return found;
  }
  // The search restarts one character past each match, so overlapping matches are counted too.
  int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::string fFolder, fDataFolder, fJournal, fDestination;
  VString fDialogs;
  kelp::VFilePath fStructure;
  VQ7Database_application_impl* fDatabase = nullptr;
  std::unique_ptr<VLanguageHarness> fHarness;
  int fMethods = 0;
  // Read by the clock installed in the scheduler test; the clock captures this, so a change to
  // fNow would be seen by the next reading.
  kelp::VTime fNow;
};

// A backup started by the Start backup command, its archive restored by Start restore, and then
// compared byte for byte with copies of the files taken while the archive was being written.
TEST_F(BackupRun, ABackupRestoredByTheCommandIsTheDataUnderTheLockAndItsJournalsBringItUpToDate) {
  AddPeople(20, "A");
  FlushAll();
  std::string journalBefore = ReadFile(fJournal);
  // The journal must hold the A records so that a smaller journal after the run shows the switch.
  ASSERT_FALSE(journalBefore.empty());

  // Copies of the files as they are under the backup lock, taken while the archive is written.
  std::string locked = fFolder + "/locked";
  fs::create_directories(locked);
  std::string structurePath = fStructure.GetPath().ToUTF8();
  std::string dataPath = fDatabase->GetDataFilePath().GetPath().ToUTF8();
  bool copied = false;
  // The hook gets the archive name, the bytes written and whether the call is the rename; 0 lets
  // writing go on. On its first call for the full archive it copies the structure and data files,
  // which is the state the archive is expected to hold.
  SetArchiveCutterFaultHook([&](const std::string& archive, uint64_t, bool) {
    if (!copied && archive.find(".Q7BK") != std::string::npos) {
      copied = true;
      fs::copy_file(structurePath, locked + "/Shop.Q7B");
      fs::copy_file(dataPath, locked + "/Shop.Q7D");
    }
    return 0;
  });

  // The backup, asked from method text: the timer process starts it.
  ASSERT_TRUE(VQ7ControllerTask::StartTask());
  VQ7ControllerTask::Get()->StartUsingDatabase(fDatabase);
  Run("$p:=New process(\"Backup_now\";0;\"Asker\")");
  // Waits up to 60 for Backup_now to finish; on timeout the backup journal is printed.
  ASSERT_TRUE(CycleUntil([&] { return Var("<>done") == "1r"; }, 60))
      << BackupJournalText();
  EXPECT_EQ(Var("<>ok"), "1");
  EXPECT_EQ(Var("<>error"), "0");
  EXPECT_EQ(Var("<>text"), "'The last backup was successful.'");
  ASSERT_TRUE(copied);
  SetArchiveCutterFaultHook(nullptr);

  // The set: the archive and the journal up to the switch; a new journal under the same name.
  EXPECT_EQ(DestinationFiles(), (std::vector<std::string>{"Shop[0000].Q7BL", "Shop[0001].Q7BK"}));
  EXPECT_FALSE(fs::exists(fJournal + ".backup.tmp"));
  EXPECT_TRUE(fs::exists(fJournal));
  // The journal under the same name restarts at the switch, so it is now smaller than the one
  // before the backup.
  EXPECT_LT(fs::file_size(fJournal), journalBefore.size());
  EXPECT_EQ(gBackupPref->GetPrefs().fCurrentBackupSet, 1);
  EXPECT_EQ(gBackupPref->GetPrefs().fLastBackupPath.ToUTF8(), Archive(1));
  EXPECT_EQ(gBackupPref->GetPrefs().fLastLogBackupPath.ToUTF8(), LogArchive(0));
  EXPECT_EQ(Var("<>startups"), "1r");
  EXPECT_EQ(Var("<>status"), "0");
  std::string log = BackupJournalText();
  EXPECT_NE(log.find("*** Full Backup\r\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("aborted"), std::string::npos) << log;

  // More records, then the restore from method text into a new folder.
  AddPeople(5, "B");
  std::string current = Names();
  std::string restored = fFolder + "/restored/";
  std::string result;
  {
    // Start restore with an archive and a destination folder: OK is expected to be 1 and Document
    // to name the restored folder.
    std::string text = "Start restore(\"" + Archive(1) + "\";\"" + restored + "\")\n<>restoreOK:=OK\n<>doc:=Document";
    result = Run(text);
  }
  EXPECT_EQ(result, "none");
  EXPECT_EQ(Var("<>restoreOK"), "1");
  EXPECT_NE(Var("<>doc").find("restored"), std::string::npos) << Var("<>doc");
  EXPECT_EQ(Sha(restored + "Shop.Q7B"), Sha(locked + "/Shop.Q7B"));
  EXPECT_EQ(Sha(restored + "Shop.Q7D"), Sha(locked + "/Shop.Q7D"));
  EXPECT_TRUE(fDialogs.IsEmpty()) << fDialogs.ToUTF8() << ": a restore with a destination shows no alert";

  // The log archive holds the journal as it was at the switch.
  ASSERT_EQ(Extract(LogArchive(0), fFolder + "/log"), kelp::VE_OK);
  // No records were saved between the flush and the backup, so the archived journal must equal the
  // one read before the run.
  EXPECT_EQ(ReadFile(fFolder + "/log/Shop.journal"), journalBefore);

  // The restored data holds the first records; the current journal replayed into it gives the
  // records of now.
  EXPECT_NE(Rows(restored + "Shop.Q7D"), current);
  VBackupRestoreTaskParam param;
  param.fArchive = VFilePath(VString(Archive(1)));
  param.fDestinationFolder = VFilePath(VString(fFolder + "/integrated/"));
  param.fStructureFile = fStructure;
  param.fIntegrateJournal = true;
  FlushAll();
  std::string journalCopy = fFolder + "/current.journal";
  fs::copy_file(fJournal, journalCopy);
  // The first scripted dialog answer picks the copy of the live journal and the second, empty one
  // ends the choice, so exactly one journal is integrated. The copy keeps the live journal out of
  // the restore.
  VFileDialog::ScriptNextAnswer(VFilePath(VString(journalCopy)));
  VFileDialog::ScriptNextAnswer(std::nullopt);
  VBackupRestoreResult integration = RunBackupRestore(param);
  EXPECT_EQ(integration.extraction, kelp::VE_OK);
  EXPECT_EQ(integration.integration, kelp::VE_OK);
  EXPECT_EQ(integration.journalsIntegrated, 1);
  EXPECT_EQ(Rows(fFolder + "/integrated/Shop.Q7D"), current);
  EXPECT_NE(current.find("B5"), std::string::npos);
}


// Two settings change what the journal does at a backup: whether the data file is included, and a
// next journal path when no journal is open.
TEST_F(BackupRun, TheJournalSwitchFollowsTheDataFileSettingAndTheNextJournalPath) {
  AddPeople(3, "A");
  FlushAll();
  std::string journal = ReadFile(fJournal);

  // Without the data file: no log archive, and the journal goes on as it was.
  gBackupPref->GetPrefs().fIncludeDataFile = false;
  SaveSettings();
  EXPECT_EQ(Backup(), 0);
  EXPECT_EQ(DestinationFiles(), (std::vector<std::string>{"Shop[0001].Q7BK"}));
  EXPECT_EQ(ReadFile(fJournal), journal);
  EXPECT_TRUE(gBackupPref->GetPrefs().fLastLogBackupPath.IsEmpty());

  // No journal and a next journal set: the next one is installed before the archive, and the
  // structure says journaling is on.
  ASSERT_EQ(Base()->SetJournalFile(nullptr), kelp::VE_OK);
  fDatabase->SetStructJournalFlagEnabled(false);
  std::string next = fDataFolder + "/Next.journal";
  SetBackupJournalPath(fDatabase, VString(next));
  gBackupPref->GetPrefs().fIncludeDataFile = true;
  SaveSettings();
  EXPECT_EQ(Backup(), 0);
  auto installed = VRefPtr<VFile>::Adopt(Base()->RetainJournalFile());
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->GetPath().GetPath().ToUTF8(), next);
  EXPECT_TRUE(fDatabase->GetStructJournalFlagEnabled());
  VString pending;
  // Once installed, the next path is no longer pending in the journal bag.
  EXPECT_FALSE(ReadNextFilePathInJournalFileBag(fDatabase, pending)) << pending.ToUTF8();
  // Numbering goes on from the first run; no log archive appears because no journal was open when
  // the run began.
  EXPECT_EQ(DestinationFiles(), (std::vector<std::string>{"Shop[0001].Q7BK", "Shop[0002].Q7BK"}));
}

// On Backup Startup answering 1 stops the run before anything is written; On Backup Shutdown is
// still called once, with status 1.
TEST_F(BackupRun, OnBackupStartupRefusingLocksAndWritesNothing) {
  Run("<>answer:=1");
  EXPECT_EQ(Backup(), kBackupErrCancelled);
  EXPECT_FALSE(fs::exists(fDestination));
  EXPECT_EQ(Var("<>status"), "1");
  EXPECT_EQ(Var("<>shutdowns"), "1r");
  std::string log = BackupJournalText();
  EXPECT_NE(log.find("*** Full Backup aborted"), std::string::npos) << log;
  EXPECT_NE(log.find("Backup canceled by user."), std::string::npos) << log;
  // Nothing stayed locked: records are saved as before.
  AddPeople(2, "C");
  EXPECT_NE(Names().find("C2"), std::string::npos);
  // A refused run does not advance the set counter.
  EXPECT_EQ(gBackupPref->GetPrefs().fCurrentBackupSet, 0);
}

// Each case lets the first backup stand, then makes the next full archive fail and checks that
// nothing of the first set, the journal or the settings changed.
TEST_F(BackupRun, AFailureWhileTheArchiveIsWrittenLeavesTheLastSetAndTheJournalAsTheyWere) {
  AttachBigFile(6 << 20);
  AddPeople(5, "A");
  ASSERT_EQ(Backup(), 0);
  uint64_t size = fs::file_size(Archive(1));
  ASSERT_GT(size, uint64_t(5 << 20));
  AddPeople(5, "B");
  FlushAll();
  const std::string journal = ReadFile(fJournal);
  const std::vector<std::string> firstSet = DestinationFiles();

  struct Case {
    const char* name;
    uint64_t failAt;  // bytes written; 0: the rename
  };
  // For a size of about 6.3 MB, the "10 %" case fails with ENOSPC once about 630 KB are written,
  // "50 %" at about half, and "rename" fails only the final rename with EACCES.
  for (const Case& c : {Case{"10 %", size / 10}, Case{"50 %", size / 2}, Case{"rename", 0}}) {
    SCOPED_TRACE(c.name);
    SetArchiveCutterFaultHook([&](const std::string& archive, uint64_t written, bool renaming) {
      // Only the full archive gets failures; the other archive is written normally.
      if (archive.find(".Q7BK") == std::string::npos) return 0;
      if (c.failAt == 0) return renaming ? EACCES : 0;
      return !renaming && written >= c.failAt ? ENOSPC : 0;
    });
    // Taken before the run so each case checks for exactly one more aborted entry.
    int before = Count(BackupJournalText(), "*** Full Backup aborted");
    EXPECT_EQ(Backup(), kBackupErrArchive);
    SetArchiveCutterFaultHook(nullptr);
    EXPECT_EQ(DestinationFiles(), firstSet);
    EXPECT_EQ(Temporaries(), "");
    EXPECT_EQ(ReadFile(fJournal), journal);
    // Reloaded from disk, so the check covers the saved set number and not only the one in memory.
    ASSERT_EQ(gBackupPref->Load(false), kelp::VE_OK);
    EXPECT_EQ(gBackupPref->GetPrefs().fCurrentBackupSet, 1);
    EXPECT_EQ(Var("<>status"), "1409");
    std::string log = BackupJournalText();
    EXPECT_EQ(Count(log, "*** Full Backup aborted"), before + 1) << log;
    EXPECT_NE(log.find("Error during Backup."), std::string::npos);
  }

  // The journal put back goes on taking operations, and the next backup archives all of it.
  AddPeople(1, "D");
  FlushAll();
  const std::string grown = ReadFile(fJournal);
  // The journal put back after each failure is the same file that grows, so the new records are
  // appended after the old content.
  EXPECT_EQ(grown.compare(0, journal.size(), journal), 0);
  ASSERT_EQ(Backup(), 0);
  // Failed runs did not use up a number, so the next good run writes log archive 1. It holds the B
  // and D records, everything since the first backup.
  ASSERT_EQ(Extract(LogArchive(1), fFolder + "/log"), kelp::VE_OK);
  EXPECT_EQ(ReadFile(fFolder + "/log/Shop.journal"), grown);
}

// A stop during the archive cancels the run; the journal stays as it was and is archived in full
// by the next run.
TEST_F(BackupRun, AStopDuringTheArchiveCancelsAndTheJournalIsArchivedAgainNextTime) {
  AttachBigFile(4 << 20);
  AddPeople(4, "A");
  FlushAll();
  const std::string journal = ReadFile(fJournal);
  int secondCalls = 0;
  int16_t secondCallError = 0;
  // Renames and other archives pass through. On the first write call a second run is asked while
  // the first is still going, and its error is kept. Every call then stops the progress indicator.
  SetArchiveCutterFaultHook([&](const std::string& archive, uint64_t, bool renaming) {
    if (archive.find(".Q7BK") == std::string::npos || renaming) return 0;
    // A second run asked meanwhile does nothing.
    if (++secondCalls == 1) {
      xBackupSaveAllFile(fDatabase, nullptr);
      secondCallError = xBackupGetLastError();
    }
    if (gBackupProgress) gBackupProgress->Stop();
    return 0;
  });
  EXPECT_EQ(Backup(), kBackupErrCancelled);
  SetArchiveCutterFaultHook(nullptr);
  // A second run asked while one is going gives -1.
  EXPECT_EQ(secondCallError, -1);
  EXPECT_EQ(Var("<>startups"), "1r");
  EXPECT_EQ(Var("<>status"), "1406");
  // A cancelled run leaves nothing at the destination.
  EXPECT_EQ(DestinationFiles(), std::vector<std::string>{});
  EXPECT_EQ(Temporaries(), "");
  EXPECT_EQ(ReadFile(fJournal), journal);
  EXPECT_NE(BackupJournalText().find("Backup canceled by user."), std::string::npos);

  // The set counter did not move, so the next good run again writes log archive 0, holding the
  // journal read before the stop.
  ASSERT_EQ(Backup(), 0);
  ASSERT_EQ(Extract(LogArchive(0), fFolder + "/log"), kelp::VE_OK);
  EXPECT_EQ(ReadFile(fFolder + "/log/Shop.journal"), journal);
}

// With set numbering and a count of 3, the oldest set is removed only when a fourth would exist;
// set n is Q7BK n with the log archive numbered n-1.
TEST_F(BackupRun, SetNumberingKeepsTheLastSetsWithAndWithoutRemovalBefore) {
  gBackupPref->GetPrefs().fSetNumbering = true;
  gBackupPref->GetPrefs().fSetCount = 3;
  SaveSettings();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Backup(), 0);
  const std::vector<std::string> three = {"Shop[0000].Q7BL", "Shop[0001].Q7BK", "Shop[0001].Q7BL", "Shop[0002].Q7BK",
                                          "Shop[0002].Q7BL", "Shop[0003].Q7BK"};
  ASSERT_EQ(DestinationFiles(), three);
  // Fails only the rename of a full archive, so the log archive of the same run is written first.
  auto failRename = [](const std::string& archive, uint64_t, bool renaming) {
    return archive.find(".Q7BK") != std::string::npos && renaming ? EACCES : 0;
  };

  // Removal after the backup: a failed backup removes nothing old; a good one removes set 1.
  SetArchiveCutterFaultHook(failRename);
  EXPECT_EQ(Backup(), kBackupErrArchive);
  SetArchiveCutterFaultHook(nullptr);
  EXPECT_EQ(DestinationFiles(), three);
  // Set 1, made of Shop[0000].Q7BL and Shop[0001].Q7BK, is the one removed.
  ASSERT_EQ(Backup(), 0);
  EXPECT_EQ(DestinationFiles(), (std::vector<std::string>{"Shop[0001].Q7BL", "Shop[0002].Q7BK", "Shop[0002].Q7BL",
                                                          "Shop[0003].Q7BK", "Shop[0003].Q7BL", "Shop[0004].Q7BK"}));
  std::string log = BackupJournalText();
  // A first and last find that differ mean the name occurs at least twice in the journal: once
  // when it was written and once when it was removed.
  EXPECT_NE(log.find("Shop[0001].Q7BK"), log.rfind("Shop[0001].Q7BK")) << "the removal is in the journal";

  // Removal before: set 2 goes before set 5 is written, even when writing it fails.
  gBackupPref->GetPrefs().fEraseOldBackupFirst = true;
  SaveSettings();
  SetArchiveCutterFaultHook(failRename);
  EXPECT_EQ(Backup(), kBackupErrArchive);
  SetArchiveCutterFaultHook(nullptr);
  EXPECT_EQ(DestinationFiles(), (std::vector<std::string>{"Shop[0002].Q7BL", "Shop[0003].Q7BK", "Shop[0003].Q7BL",
                                                          "Shop[0004].Q7BK"}));
  // The next good run writes set 5 and makes three sets again (3, 4 and 5), so nothing more is
  // removed.
  ASSERT_EQ(Backup(), 0);
  EXPECT_EQ(DestinationFiles(), (std::vector<std::string>{"Shop[0002].Q7BL", "Shop[0003].Q7BK", "Shop[0003].Q7BL",
                                                          "Shop[0004].Q7BK", "Shop[0004].Q7BL", "Shop[0005].Q7BK"}));
}

// A relative attachment is resolved against the structure folder and logged with its full path and
// [OK]; a missing folder and a missing file are each logged [NOT FOUND], and the run still
// succeeds.
TEST_F(BackupRun, AttachmentsMissingOrRelativeAreReportedAndTheBackupSucceeds) {
  std::string structureFolder = fs::path(fStructure.GetPath().ToUTF8()).parent_path().string();
  fs::create_directories(structureFolder + "/Docs");
  std::ofstream(structureFolder + "/Docs/note.txt") << "kept";
  gBackupPref->GetPrefs().fAttachments = {VString("./Docs"), VString(fFolder + "/missing/"),
                                          VString(fFolder + "/missing.txt")};
  SaveSettings();
  ASSERT_EQ(Backup(), 0);
  std::string log = BackupJournalText();
  EXPECT_NE(log.find("\t" + structureFolder + "/Docs [OK]"), std::string::npos) << log;
  EXPECT_NE(log.find("\t" + fFolder + "/missing/ [NOT FOUND]"), std::string::npos) << log;
  EXPECT_NE(log.find("\t" + fFolder + "/missing.txt [NOT FOUND]"), std::string::npos) << log;
  ASSERT_EQ(Extract(Archive(1), fFolder + "/out"), kelp::VE_OK);
  // The attached folder is stored by its own name, so it is extracted as Docs under the output
  // folder.
  EXPECT_EQ(ReadFile(fFolder + "/out/Docs/note.txt"), "kept");
}

// Only the sparse attachment is archived, in segments: the first segment must be exactly 4 GiB and
// the rest, a little over 1 MiB, goes to the ".1" segment. The progress is read from the writer
// hook: a maximum of 100 and a last value of at least 99 show that it counts past 2 GiB.
TEST_F(BackupRun, SegmentsOfFourGigabytesAndAProgressPastTwoGigabytes) {
  // The archive of a sparse file of 4 GiB and 1 MiB is written for real: it needs that much room.
  if (fs::space(fFolder).available < (uint64_t(12) << 30)) GTEST_SKIP() << "less than 12 GiB free";
  std::string sparse = fFolder + "/sparse.bin";
  const uint64_t size = (uint64_t(4) << 30) + (1 << 20);
  { std::ofstream(sparse).close(); }
  fs::resize_file(sparse, size);
  sBackupPref& p = gBackupPref->GetPrefs();
  p.fIncludeStructureFile = p.fIncludeDataFile = false;
  p.fAttachments = {VString(sparse)};
  p.fSegmentSize = 4096;
  SaveSettings();
  kelp::sLONG8 progressMaximum = 0, lastProgress = 0;
  SetArchiveCutterFaultHook([&](const std::string&, uint64_t, bool) {
    if (gBackupProgress && gBackupProgress->GetMaximum() > 0) {
      progressMaximum = gBackupProgress->GetMaximum();
      lastProgress = std::max(lastProgress, gBackupProgress->GetValue());
    }
    return 0;
  });
  ASSERT_EQ(Backup(), 0);
  SetArchiveCutterFaultHook(nullptr);
  EXPECT_EQ(fs::file_size(Archive(1)), uint64_t(4) << 30);
  EXPECT_GT(fs::file_size(Archive(1) + ".1"), uint64_t(1) << 20);
  EXPECT_LT(fs::file_size(Archive(1) + ".1"), uint64_t(2) << 20);
  EXPECT_EQ(progressMaximum, 100);
  EXPECT_GE(lastProgress, 99);
  // The segments are removed here so the space is given back before TearDown.
  fs::remove(Archive(1));
  fs::remove(Archive(1) + ".1");
}

// Records saved by a writer during the backup are all kept: the archive holds some of them and the
// new journal the rest.
TEST_F(BackupRun, RecordsSavedDuringABackupAreKeptAndGoToTheNextJournal) {
  AddPeople(10, "A");
  // The writer and the backup run side by side; the writer waits at the lock while it is held.
  Run("$p:=New process(\"Add_people\";0;\"Writer\";300;\"W\")");
  int32_t number = NewQ7Task(&xBackupStartBackupProcess, 0, VString("BackupProcess"), kTaskKindBackup, 14u, nullptr,
                             nullptr);
  ASSERT_GT(number, 0);
  gXBackupSchedulerTask = number;
  // Ends when the backup is done and the writer has added all 300 to the first 10, shown as
  // "310r".
  ASSERT_TRUE(CycleUntil([&] { return gXBackupSchedulerTask == 0 && Var("<>added") == "310r"; }, 120));
  EXPECT_EQ(xBackupGetLastError(), 0);
  std::string current = Names();
  EXPECT_EQ(Count(current, "\n"), 310);

  // The backup took the records saved before the lock, not all of them: the writer went on meanwhile.
  ASSERT_EQ(Extract(Archive(1), fFolder + "/archived"), kelp::VE_OK);
  int archived = Count(Rows(fFolder + "/archived/Shop.Q7D"), "\n");
  // Strictly between 10 and 310 means the archive was taken while the writer was still saving.
  EXPECT_GT(archived, 10);
  EXPECT_LT(archived, 310);
  // What the archive lacks is in the journal started by the switch.
  VBackupRestoreTaskParam param;
  param.fArchive = VFilePath(VString(Archive(1)));
  param.fDestinationFolder = VFilePath(VString(fFolder + "/integrated/"));
  param.fStructureFile = fStructure;
  param.fIntegrateJournal = true;
  std::string journalCopy = fFolder + "/current.journal";
  fs::copy_file(fJournal, journalCopy);
  VFileDialog::ScriptNextAnswer(VFilePath(VString(journalCopy)));
  VFileDialog::ScriptNextAnswer(std::nullopt);
  VBackupRestoreResult result = RunBackupRestore(param);
  EXPECT_EQ(result.integration, kelp::VE_OK);
  EXPECT_EQ(Rows(fFolder + "/integrated/Shop.Q7D"), current);
}

// A scheduled hourly backup is due at once because the last one was an hour ago; its destination
// cannot be created, so each try fails. After three tries a second apart the scheduler stops.
TEST_F(BackupRun, ScheduledBackupsRetryAsTheSettingsSayThenStopTheScheduler) {
  fNow = kelp::VTime();
  fNow.FromLocalTime(2026, 12, 15, 10, 0, 0);
  xBackupSetClock([this] { return fNow; });
  sBackupPref& p = gBackupPref->GetPrefs();
  p.fFrequency = kBackupHourly;
  p.fHourlyEvery = 1;
  p.SetHourlyStartTimeFromSeconds(0);
  p.fLastBackupTime = fNow;
  p.fLastBackupTime.AddMilliseconds(-3600 * 1000);
  // Under /proc the folder cannot be made, so each try fails at the destination.
  p.fDestinationFolder = VString("/proc/q7-no-backups/");  // cannot be made
  p.fAbortIfBackupFails = true;
  p.fTryAtNextScheduledDate = false;
  p.fRetryCount = 3;
  p.fRetryDelay.FromNbSeconds(1);
  SaveSettings();
  // Restarted so that the new settings and the cleared reference time take effect before the timer
  // process runs.
  gBackupScheduler->StopScheduler();
  gBackupScheduler->SetReferenceTime(kelp::VTime());
  gBackupScheduler->StartScheduler();
  ASSERT_TRUE(VQ7ControllerTask::StartTask());
  VQ7ControllerTask::Get()->StartUsingDatabase(fDatabase);

  // Three tries a second apart, then the scheduler stops.
  ASSERT_TRUE(CycleUntil([] { return !gBackupScheduler->IsRunning() && gXBackupSchedulerTask == 0; }, 60))
      << BackupJournalText();
  std::string log = BackupJournalText();
  EXPECT_EQ(Count(log, "*** Full Backup aborted"), 3) << log;
  EXPECT_EQ(Count(log, "Destination folder can not be created : /proc/q7-no-backups/"), 3) << log;
  EXPECT_EQ(xBackupGetLastError(), kBackupErrRetriesUsedUp);
  EXPECT_EQ(Var("<>startups"), "3r");
  // The failure counter is back to 0 once the scheduler has stopped.
  EXPECT_EQ(gBackupScheduler->GetFailureCounter(), 0);

  // A long wait between tries: the backup command makes the waiting process try at once.
  p.fRetryCount = 5;
  p.fRetryDelay.FromNbSeconds(3600);
  SaveSettings();
  gBackupScheduler->StartScheduler();
  ASSERT_TRUE(CycleUntil([&] { return Count(BackupJournalText(), "*** Full Backup aborted") == 4; }, 60));
  ASSERT_NE(gXBackupSchedulerTask, 0) << "waiting to retry";
  Run("$p:=New process(\"Backup_now\";0;\"Asker\")");
  ASSERT_TRUE(CycleUntil([&] { return Var("<>done") == "1r"; }, 10));
  EXPECT_EQ(Var("<>ok"), "0");
  EXPECT_TRUE(CycleUntil([&] { return Count(BackupJournalText(), "*** Full Backup aborted") == 5; }, 10));
}

// Before any backup, backup info selector 0 gives the null date and time, and restore info
// selector 2 gives 0 and an empty text.
TEST_F(BackupRun, TheInformationAndRestoreCommands) {
  // Before any backup: the null date and 0; selector 2 with its text; 889 always 0 and "".
  EXPECT_EQ(Run("Get backup info(0;<>d;<>t)\nGet restore info(2;<>r;<>rt)\n<>ds:=Value to text(<>d)\n"
                "<>ts:=Value to text(<>t)"),
            "none");
  EXPECT_EQ(Var("<>ds"), "'00/00/00'");
  EXPECT_EQ(Var("<>ts"), "'00:00:00'");
  EXPECT_EQ(Var("<>r"), "0");
  EXPECT_EQ(Var("<>rt"), "''");

  gBackupPref->GetPrefs().fDestinationFolder = VString("/proc/q7-no-backups/");
  SaveSettings();
  EXPECT_EQ(Backup(), kBackupErrDestination);
  // Selector 2 gives the last error code and its message.
  EXPECT_EQ(Run("Get backup info(2;<>e;<>x)"), "none");
  EXPECT_EQ(Var("<>e"), "1407");
  EXPECT_EQ(Var("<>x"), "'The backup destination folder cannot be created.'");
  // Two parameters change nothing; a variable of the wrong kind is the assignment error.
  EXPECT_EQ(Run("<>e:=5\nGet backup info(2;<>e)"), "none");
  EXPECT_EQ(Var("<>e"), "5r");
  // A field given as the second parameter is an error, so the error text is not "none".
  EXPECT_NE(Run("Create new record([People])\nGet backup info(2;[People]Name;<>x)"), "none");

  // The next scheduled backup, hourly from midnight at 10:30: 11:00 today.
  VTime now;
  now.FromLocalTime(2026, 12, 15, 10, 30, 0);
  xBackupSetClock([now] { return now; });
  gBackupPref->GetPrefs().fFrequency = kBackupHourly;
  gBackupPref->GetPrefs().fHourlyEvery = 1;
  gBackupScheduler->SetReferenceTime(now);
  EXPECT_EQ(Run("Get backup info(4;<>d;<>t)\n<>ds:=Value to text(<>d)\n<>ts:=Value to text(<>t)"), "none");
  EXPECT_EQ(Var("<>ds"), "'12/15/26'");
  EXPECT_EQ(Var("<>ts"), "'11:00:00'");

  // Without a scheduler the backup command answers at once.
  VBackupScheduler* scheduler = gBackupScheduler;
  gBackupScheduler = nullptr;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run("OK:=1\nStart backup\n<>ok:=OK"), "none");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  gBackupScheduler = scheduler;
  EXPECT_EQ(Var("<>ok"), "0");
  EXPECT_EQ(xBackupGetLastError(), -1);

  // No timer process to start it: the command gives up after its wait limit and takes its request back.
  xBackupSetLaunchWaitLimit(300);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run("OK:=1\nStart backup\n<>ok:=OK"), "none");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  xBackupSetLaunchWaitLimit(60000);
  EXPECT_EQ(Var("<>ok"), "0");
  EXPECT_EQ(xBackupGetLastError(), -1);
  EXPECT_FALSE(gBackupScheduler->GetForceBackup());

  // The restore command: no archive chosen, or no destination to restore into: OK 0, nothing made.
  EXPECT_EQ(Run("OK:=1\nStart restore\n<>ok:=OK"), "none");
  EXPECT_EQ(Var("<>ok"), "0");
  EXPECT_EQ(Run("OK:=1\nStart restore(\"" + fFolder + "/none.Q7BK\")\n<>ok:=OK\n<>doc:=Document"), "none");
  EXPECT_EQ(Var("<>ok"), "0");
  EXPECT_EQ(Var("<>doc"), "''");
  // A damaged archive fails the restore.
  std::ofstream(fFolder + "/bad.Q7BK") << "not an archive";
  EXPECT_EQ(Run("OK:=1\nStart restore(\"" + fFolder + "/bad.Q7BK\";\"" + fFolder + "/bad/\")\n<>ok:=OK"), "none");
  EXPECT_EQ(Var("<>ok"), "0");
}

}  // namespace
