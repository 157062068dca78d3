/*
 * Checks the journal's written text, the move to the next numbered file, the error it keeps and
 * the cutting of long lines. Each test works in a new temporary folder that has a "Logs"
 * subfolder. SetUp sets the time zone to UTC, the locale to en_US and the backup clock to a fixed
 * 16:10, so that every formatted time can be compared as text. TearDown undoes all three and
 * removes the folder.
 */
#include "testing/support/core/file_test_support.h"
#include "tools/backup/backup_journal.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/basalt/vintl_mgr.h"

using namespace kelp;
namespace fs = std::filesystem;

namespace {

using test_files::ReadFile;

// A fixed day at the given local time. Under the fixture's UTC time zone, the hour read back is
// the hour given.
VTime Local(sLONG h, sLONG mi, sLONG s) {
  VTime time;
  time.FromLocalTime(2026, 12, 15, h, mi, s);
  return time;
}

// Lines joined with CR LF, each ending with one.
std::string Lines(std::initializer_list<std::string> lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in pattern itself, so fRoot is copied from pattern after
    // the call.
    char pattern[] = "/tmp/q7-backup-journal-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    fRoot = pattern;
    fs::create_directories(fRoot + "/Logs");
    const char* tz = getenv("TZ");
    fHadTZ = tz != nullptr;
    if (tz) fOldTZ = tz;
    // tzset is needed for the new TZ value to reach local time conversion.
    setenv("TZ", "UTC", 1);
    tzset();
    // en_US gives the short date "12/15/26" and the time "4:00:00 PM" that the expected text uses.
    VIntlMgr::SetCurrent(VRefPtr<VIntlMgr>::Adopt(VIntlMgr::Create(VString("en_US"))).Get());
    // The scheduler entries read this clock, so their "At" lines show 4:10:00 PM.
    xBackupSetClock([] { return Local(16, 10, 0); });
  }
  void TearDown() override {
    // Clears the clock, so that later tests get the system clock again.
    xBackupSetClock(nullptr);
    VIntlMgr::SetCurrent(nullptr);
    if (fHadTZ) {
      setenv("TZ", fOldTZ.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    fs::remove_all(fRoot);
  }
  VFilePath Base() const { return VFilePath(VString(fRoot + "/Logs/Backup Journal.txt")); }
  // Builds the same "[%03d].txt" names as MakeSuffixedName.
  std::string File(int n) const {
    char name[32];
    snprintf(name, sizeof name, "[%03d].txt", n);
    return fRoot + "/Logs/Backup Journal" + name;
  }

  std::string fRoot;
  bool fHadTZ = false;
  std::string fOldTZ;
};

TEST_F(Journal, EntriesAsText) {
  VBackupJournal journal(Base());
  EXPECT_FALSE(fs::exists(File(1))) << "nothing before the first line";
  // The attachments cover each branch of the status parser: code 0, KELP 600, an unknown 5, and a
  // line with no comma.
  EXPECT_EQ(journal.AddFullBackup(VString("/b/Sales[0004].Q7BK"), {VString("/b/Sales[0001].Q7BK"), VString("/b/Sales[0001].Q7BK.1")},
                                  VString("/b/Sales[0003].Q7BL"), {VString("/b/Sales[0000].Q7BL")},
                                  {VString("/d/pics,0"), VString("/d/gone," + std::to_string(MakeVError(kCOMPONENT_KELP, 600))), VString("/d/odd,5"), VString("plain")},
                                  Local(16, 0, 0), Local(16, 0, 1), Local(16, 2, 3)),
            VE_OK);
  // An empty log archive and empty lists leave out their lines and headings.
  journal.AddFullBackup(VString("/b/Sales[0005].Q7BK"), {}, VString(), {}, {}, Local(17, 0, 0), Local(17, 0, 0),
                        Local(17, 1, 0));
  journal.AddFullBackupAborted(VString("Disk full"), Local(18, 0, 0), Local(18, 0, 0), Local(18, 0, 5));
  journal.AddFullBackupPostponed(Local(19, 0, 0), Local(19, 0, 2), Local(20, 0, 0));
  journal.AddAutoLogIntegration(VE_OK, VString("/d/Sales.Q7D"), VString("/d/Sales.journal"), Local(8, 0, 0), Local(8, 0, 1));
  // An empty log file drops its line. The expected result assumes that no localized message exists
  // for a POSIX code, so the line shows the whole code and then the native number.
  journal.AddManualLogIntegration(MakeVError(kCOMPONENT_POSIX, 2), VString("/d/Sales.Q7D"), VString(), Local(8, 1, 0),
                                  Local(8, 1, 1));
  journal.AddAutoRestore(VString("/b/Sales[0004].Q7BK"), Local(9, 0, 0), Local(9, 0, 4), VE_FILE_NOT_FOUND);
  journal.AddAutoRestore(VString("/b/Sales[0004].Q7BK"), Local(9, 1, 0), Local(9, 1, 4), VString("Restored"));
  journal.AddNewLogFileCreated(Local(9, 2, 0));
  journal.AddStartScheduler();
  journal.AddStopScheduler();

  std::string expected =
      Lines({"*** Full Backup", "Creating archive : /b/Sales[0004].Q7BK", "Deleting old archive(s): ",
             "\t/b/Sales[0001].Q7BK", "\t/b/Sales[0001].Q7BK.1", "Creating log backup : /b/Sales[0003].Q7BL",
             "Deleting old log backup(s) :", "\t/b/Sales[0000].Q7BL", "Attachment(s): ", "\t/d/pics [OK]",
             "\t/d/gone [NOT FOUND]", "\t/d/odd [UNKNOWN ERROR]", "\tplain", "Scheduled 12/15/26 4:00:00 PM",
             "Starting 12/15/26 4:00:01 PM", "Ending 12/15/26 4:02:03 PM", "",
             "*** Full Backup", "Creating archive : /b/Sales[0005].Q7BK", "Scheduled 12/15/26 5:00:00 PM",
             "Starting 12/15/26 5:00:00 PM", "Ending 12/15/26 5:01:00 PM", "",
             "*** Full Backup aborted", "Error reported : Disk full", "Scheduled : 12/15/26 6:00:00 PM",
             "Starting : 12/15/26 6:00:00 PM", "Ending : 12/15/26 6:00:05 PM", "",
             "*** Full backup postponed to next scheduled time",
             "No modification to data file detected since last backup", "Current time: 12/15/26 7:00:02 PM",
             "Original schedule time:  12/15/26 7:00:00 PM", "Next schedule time:  12/15/26 8:00:00 PM", "",
             "*** Automatic log integration", "Data file : /d/Sales.Q7D", "Log file : /d/Sales.journal",
             "Starting : 12/15/26 8:00:00 AM", "Ending : 12/15/26 8:00:01 AM", "Result: OK", "",
             "*** Manual log integration", "Data file : /d/Sales.Q7D", "Starting : 12/15/26 8:01:00 AM",
             "Ending : 12/15/26 8:01:01 AM", "Result: Failed  - code " + std::to_string(MakeVError(kCOMPONENT_POSIX, 2)) + " - Native code 2", "",
             "*** Automatic Full Backup Restore", "Restoring from: /b/Sales[0004].Q7BK",
             "Starting: 12/15/26 9:00:00 AM", "Ending: 12/15/26 9:00:04 AM", "Result: file not found", "",
             "*** Automatic Full Backup Restore", "Restoring from: /b/Sales[0004].Q7BK",
             "Starting:  12/15/26 9:01:00 AM", "Ending:  12/15/26 9:01:04 AM", "Result: Restored", "",
             "*** New log file created.", "Starting : 12/15/26 9:02:00 AM", "",
             "*** Backup scheduler started.", "At 12/15/26 4:10:00 PM", "",
             "*** The number of backup try is reached, the backup scheduler is stopped.", "At 12/15/26 4:10:00 PM",
             ""});
  std::string written = ReadFile(File(1));
  // The locale data may put a narrow no-break space before AM and PM.
  for (size_t at; (at = written.find("\xE2\x80\xAF")) != std::string::npos;) written.replace(at, 3, " ");
  EXPECT_EQ(written, expected);
}

TEST_F(Journal, RollsOverAndContinuesInTheHighestFile) {
  {
    // File 7 is the highest number that has the stem, so the journal continues there.
    // Unrelated[099] has a higher number but lacks the stem.
    std::ofstream(File(1)) << "old";
    // 60 bytes under the 10485760-byte limit.
    std::ofstream(File(7), std::ios::binary) << std::string(10485700, 'x');
    std::ofstream(fRoot + "/Logs/Unrelated[099].txt") << "";
  }
  VBackupJournal journal(Base());
  EXPECT_EQ(journal.GetFileNumber(), 7);
  // 57 characters plus CR LF is 59 bytes, ending one byte under the limit.
  EXPECT_EQ(journal.AddLine(VString(std::string(57, 'a'))), VE_OK) << "10,485,759 bytes: still fits";
  EXPECT_EQ(fs::file_size(File(7)), 10485759u);
  // 98 characters plus CR LF would reach 10485859 bytes, so the line goes to file 8.
  EXPECT_EQ(journal.AddLine(VString(std::string(98, 'b'))), VE_OK);
  EXPECT_EQ(journal.GetFileNumber(), 8);
  EXPECT_EQ(ReadFile(File(8)), std::string(98, 'b') + "\r\n");
  EXPECT_EQ(fs::file_size(File(7)), 10485759u);
}

TEST_F(Journal, AFolderThatCannotBeWrittenKeepsTheError) {
  // A file where the folder should be: no one can write there, whatever their rights.
  std::ofstream(fRoot + "/NotAFolder") << "";
  // The parent of this path is a regular file, so the folder cannot be created and the file cannot
  // be opened.
  VBackupJournal journal(VFilePath(VString(fRoot + "/NotAFolder/Backup Journal.txt")));
  VError err = journal.AddStartScheduler();
  EXPECT_NE(err, VE_OK);
  EXPECT_EQ(journal.GetLastError(), err);
  // An empty path is not a file, so the journal has no file and answers 204.
  VBackupJournal none{VFilePath()};
  EXPECT_EQ(none.AddNewLogFileCreated(Local(1, 0, 0)), MakeVError(kCOMPONENT_KELP, 204));
}

TEST_F(Journal, LongLinesAreCut) {
  VBackupJournal journal(Base());
  journal.AddLine(VString(std::string(3000, 'z')));
  // 2047 is the buffer size less its terminating zero. The CR LF is cut off with the rest.
  EXPECT_EQ(ReadFile(File(1)), std::string(2047, 'z'));
}

}  // namespace
