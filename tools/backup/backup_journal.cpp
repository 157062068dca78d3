// The backup journal's files and entries.
#include "tools/backup/backup_journal.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_stream.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vintl_mgr.h"

using kelp::VError;
using kelp::VFilePath;
using kelp::VString;
using kelp::VTime;

VBackupJournal* gBackupJournal = nullptr;

namespace {

// Files and folders are reference-counted: these make one for a path.
inline kelp::VRefPtr<kelp::VFile> FileAt(const kelp::VFilePath& path) {
  return kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
}
inline kelp::VRefPtr<kelp::VFolder> FolderAt(const kelp::VFilePath& path) {
  return kelp::VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(path));
}

// Returned, and kept as the last error, by every line written while the journal has no file path.
// The test for an empty base path expects exactly this code.
constexpr VError kBackupErrNoJournalFile = kelp::MakeVError(kelp::kCOMPONENT_KELP, 204);

// Guards sClock. An empty sClock means xBackupNow uses the system clock.
std::mutex sClockMutex;
std::function<VTime()> sClock;

// The file name without its extension: "Logs/Backup Journal.txt" gives "Backup Journal". Both the
// file search and the numbered names are built from it.
VString StemOf(const VFilePath& path) {
  VString stem;
  path.GetFileName(stem, false);
  return stem;
}

// The time as the system shows a date and a time: local, in the task's locale.
VString FormatByOS(const VTime& time) {
  // A null time formats as empty, so its line is the label and one blank only.
  if (time.IsNull()) return VString();
  kelp::sLONG y, mo, d, h, mi, s, ms;
  time.GetLocalTime(y, mo, d, h, mi, s, ms);
  kelp::VIntlMgr* intl = kelp::VIntlMgr::GetCurrent();
  VString date, clock;
  // A short date and a long time: under en_US, "12/15/26" and "4:00:00 PM".
  intl->FormatDate(y, mo, d, kelp::eDS_Short, date);
  intl->FormatTime(h, mi, s, kelp::eTS_Long, clock);
  return date + VString(" ") + clock;
}

}  // namespace

// Passing nullptr empties the function, which sends xBackupNow back to VTime::Now.
void xBackupSetClock(std::function<VTime()> clock) {
  std::lock_guard lock(sClockMutex);
  sClock = std::move(clock);
}

VTime xBackupNow() {
  // The clock is copied under the lock and called after it is released. The lock is not held while
  // a test clock runs, and a clock that calls xBackupSetClock does not deadlock.
  std::function<VTime()> clock;
  {
    std::lock_guard lock(sClockMutex);
    clock = sClock;
  }
  return clock ? clock() : VTime::Now();
}

VBackupJournal::VBackupJournal(const VFilePath& basePath) : fBasePath(basePath) {
  // An empty path is not a file. Such a journal keeps fFileNumber at 1, and every line answers
  // kBackupErrNoJournalFile.
  fHasFile = basePath.IsFile();
  if (!fHasFile) return;
  VFilePath folder = basePath;
  folder.ToParent();
  VString stem = StemOf(basePath);
  std::vector<kelp::VRefPtr<kelp::VFile>> files;
  kelp::StErrorContextInstaller errors(false);
  // If the folder cannot be listed, the journal starts at number 1.
  if (FolderAt(folder)->GetContents(&files, nullptr) != kelp::VE_OK) return;
  for (const auto& file : files) {
    VString name;
    file->GetName(name);
    // Names without the stem, such as "Unrelated[099].txt", are skipped whatever their number.
    if (name.Find(stem) < 0) continue;
    // The number between the brackets that follow the stem.
    kelp::VIndex open = name.Find(VString("["), name.Find(stem) + stem.GetLength());
    kelp::VIndex close = open >= 0 ? name.Find(VString("]"), open) : -1;
    // No "]", or "[]" with nothing inside, is skipped.
    if (close <= open + 1) continue;
    kelp::sLONG8 number = name.SubString(open + 1, close - open - 1).GetLong8();
    // Only a number above the current one and below one million is kept. The result is the highest
    // such number, or 1 if there is none.
    if (number > fFileNumber && number < 1000000) fFileNumber = kelp::sLONG(number);
  }
}

void VBackupJournal::MakeSuffixedName(const VFilePath& basePath, kelp::sLONG number, VFilePath& outPath) {
  char suffix[32];
  // "%03d" pads to three digits: 7 gives "[007].txt". Numbers of four or more digits print in
  // full, for example "[1234].txt".
  std::snprintf(suffix, sizeof suffix, "[%03d].txt", number);
  outPath = basePath;
  // If either step fails, the result is an empty path.
  if (!outPath.ToParent() || !outPath.ToSubFile(StemOf(basePath) + VString(suffix))) outPath = VFilePath();
}

VFilePath VBackupJournal::GetFilePath() const {
  VFilePath path;
  MakeSuffixedName(fBasePath, fFileNumber, path);
  return path;
}

VError VBackupJournal::AddCurrentLine() {
  // Every line, including the empty line that closes an entry, is written with CR LF.
  fLine += VString("\r\n");
  std::string utf8 = fLine.ToUTF8();
  fLine.Clear();
  // A line longer than the buffer loses its end, line end included.
  size_t length = std::min(utf8.size(), kLineBufferSize - 1);
  std::memcpy(fLineBuffer, utf8.data(), length);
  fLineBuffer[length] = 0;
  // The line is still formatted and buffered when there is no file. Only the write is skipped.
  if (!fHasFile) return fLastError = kBackupErrNoJournalFile;

  kelp::StErrorContextInstaller errors(false);
  VFilePath path = GetFilePath();
  kelp::sLONG8 size = 0;
  // A missing file, or a size that cannot be read, counts as 0 bytes.
  if (FileAt(path)->Exists() && FileAt(path)->GetSize(size) != kelp::VE_OK) size = 0;
  // The file moves on when the line would bring the file to kMaxFileSize or beyond. At 10485700
  // bytes, a 59-byte line gives 10485759 and stays, and a 100-byte line gives 10485800 and moves
  // to the next number. Only one step is taken, and the new file's size is not checked.
  if (size + kelp::sLONG8(length) >= kMaxFileSize) {
    ++fFileNumber;
    path = GetFilePath();
  }
  auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
  // The "Logs" folder may not exist yet in a database that never wrote a log.
  if (kelp::VRefPtr<kelp::VFolder> folder = file->GetParent(); folder && !folder->Exists()) folder->CreateRecursive();
  kelp::VFileStream stream(file.Get());
  VError err = stream.OpenWriting();
  if (err == kelp::VE_OK) {
    // The stream is positioned at its end so that the line is appended to what the file already
    // holds.
    stream.SetPos(stream.GetSize());
    stream.PutData(fLineBuffer, length);
    err = stream.CloseWriting(false);
    // After a successful close, the stream's own recorded error still reports a failed PutData.
    if (err == kelp::VE_OK) err = stream.GetLastError();
  }
  // fLastError takes every written line's result, success included.
  return fLastError = (err == kelp::VE_OK ? kelp::VE_OK : err);
}

VError VBackupJournal::AddLine(const VString& label, const VString& text) {
  // Empty text drops the whole line, label included, and leaves fLastError unchanged. An empty log
  // archive or log file therefore has no line at all.
  if (text.IsEmpty()) return kelp::VE_OK;
  fLine = label + text;
  return AddCurrentLine();
}

VError VBackupJournal::AddLine(const VString& label, const VTime& time) {
  // The blank is always added, so a label that ends in a blank gives two blanks: "Next schedule
  // time:  12/15/26 8:00:00 PM".
  fLine = label + VString(" ") + FormatByOS(time);
  return AddCurrentLine();
}

// OK and file-not-found get fixed texts. Any other code gets "Failed " and then " - " plus its
// localized message, or " - code " plus the whole code in decimal. The result is two blanks after
// "Failed".
VError VBackupJournal::AddResultLine(VError code) {
  if (code == kelp::VE_OK) return AddLine(VString("Result: OK"));
  if (code == kelp::VE_FILE_NOT_FOUND) return AddLine(VString("Result: file not found"));
  VString line("Result: Failed ");
  VString description;
  kelp::ILocalizer* localizer = kelp::GetErrorLocalizer(kelp::ComponentOfError(code));
  if (localizer && localizer->LocalizeErrorMessage(code, description) && !description.IsEmpty()) {
    line += VString(" - ") + description;
  } else {
    char number[32];
    std::snprintf(number, sizeof number, " - code %llu", static_cast<unsigned long long>(code));
    line += VString(number);
  }
  kelp::OsType component = kelp::ComponentOfError(code);
  // The native number is added only for POSIX, MACH, Carbon and COCO codes whose number part is
  // not zero. For example, POSIX 2 adds " - Native code 2".
  if (kelp::NumberOfError(code) != 0 &&
      (component == kelp::kCOMPONENT_POSIX || component == kelp::MakeOsType("MACH") ||
       component == kelp::kCOMPONENT_CARBON || component == kelp::MakeOsType("COCO"))) {
    char native[48];
    std::snprintf(native, sizeof native, " - Native code %d", int(kelp::NumberOfError(code)));
    line += VString(native);
  }
  return AddLine(line);
}

VError VBackupJournal::EndEntry() {
  // The empty line is noted like any other line, so a failure on it counts if the entry had none
  // before.
  Note(AddLine(VString()));
  // The entry answers the first failure among its lines. fEntryError is reset so that the next
  // entry starts clean.
  VError err = fEntryError;
  fEntryError = kelp::VE_OK;
  return fLastError = err;
}

VString VBackupJournal::ParseBackupAttachementStatus(const VString& line) {
  // The first comma splits the text into the status and the code. A line without a comma is
  // returned unchanged.
  kelp::VIndex comma = line.FindUniChar(u',');
  if (comma < 0) return line;
  VError code = VError(line.SubString(comma + 1, line.GetLength() - comma - 1).GetLong8());
  VString status = line.SubString(0, comma);
  if (code == kelp::VE_OK) {
    status += VString(" [OK]");
  } else if (code == kelp::MakeVError(kelp::kCOMPONENT_KELP, 205) || code == kelp::MakeVError(kelp::kCOMPONENT_KELP, 600) ||
             code == kelp::MakeVError(kelp::kCOMPONENT_KELP, 650)) {
    status += VString(" [NOT FOUND]");
  } else {
    status += VString(" [UNKNOWN ERROR]");
  }
  return status;
}

VError VBackupJournal::AddFullBackup(const VString& archive, const std::vector<VString>& removedArchives,
                                     const VString& logArchive, const std::vector<VString>& removedLogs,
                                     const std::vector<VString>& attachments, const VTime& scheduled,
                                     const VTime& start, const VTime& end) {
  // Each line's result goes to Note, so writing goes on after a failure, and EndEntry answers the
  // first failure.
  Note(AddLine(VString("*** Full Backup")));
  Note(AddLine(VString("Creating archive : "), archive));
  // The heading of each list is written only when the list has items. Each item follows on its own
  // line, prefixed with a tab.
  if (!removedArchives.empty()) {
    Note(AddLine(VString("Deleting old archive(s): ")));
    for (const VString& path : removedArchives) Note(AddLine(VString("\t") + path));
  }
  Note(AddLine(VString("Creating log backup : "), logArchive));
  if (!removedLogs.empty()) {
    Note(AddLine(VString("Deleting old log backup(s) :")));
    for (const VString& path : removedLogs) Note(AddLine(VString("\t") + path));
  }
  if (!attachments.empty()) {
    Note(AddLine(VString("Attachment(s): ")));
    for (const VString& line : attachments) Note(AddLine(VString("\t") + ParseBackupAttachementStatus(line)));
  }
  // "Scheduled" has no colon. The blank comes from AddLine's time form.
  Note(AddLine(VString("Scheduled"), scheduled));
  Note(AddLine(VString("Starting"), start));
  Note(AddLine(VString("Ending"), end));
  return EndEntry();
}

VError VBackupJournal::AddFullBackupAborted(const VString& message, const VTime& scheduled, const VTime& start,
                                            const VTime& end) {
  Note(AddLine(VString("*** Full Backup aborted")));
  Note(AddLine(VString("Error reported : "), message));
  // These labels end in ":" with no blank, giving "Scheduled : 12/15/26 6:00:00 PM".
  Note(AddLine(VString("Scheduled :"), scheduled));
  Note(AddLine(VString("Starting :"), start));
  Note(AddLine(VString("Ending :"), end));
  return EndEntry();
}

VError VBackupJournal::AddFullBackupPostponed(const VTime& scheduledBefore, const VTime& current, const VTime& next) {
  Note(AddLine(VString("*** Full backup postponed to next scheduled time")));
  Note(AddLine(VString("No modification to data file detected since last backup")));
  Note(AddLine(VString("Current time:"), current));
  Note(AddLine(VString("Original schedule time: "), scheduledBefore));
  Note(AddLine(VString("Next schedule time: "), next));
  return EndEntry();
}

VError VBackupJournal::AddAutoLogIntegration(VError result, const VString& dataFile, const VString& logFile,
                                             const VTime& start, const VTime& end) {
  Note(AddLine(VString("*** Automatic log integration")));
  Note(AddLine(VString("Data file : "), dataFile));
  Note(AddLine(VString("Log file : "), logFile));
  Note(AddLine(VString("Starting :"), start));
  Note(AddLine(VString("Ending :"), end));
  Note(AddResultLine(result));
  return EndEntry();
}

VError VBackupJournal::AddManualLogIntegration(VError result, const VString& dataFile, const VString& logFile,
                                               const VTime& start, const VTime& end) {
  Note(AddLine(VString("*** Manual log integration")));
  Note(AddLine(VString("Data file : "), dataFile));
  Note(AddLine(VString("Log file : "), logFile));
  Note(AddLine(VString("Starting :"), start));
  Note(AddLine(VString("Ending :"), end));
  Note(AddResultLine(result));
  return EndEntry();
}

VError VBackupJournal::AddAutoRestore(const VString& archive, const VTime& start, const VTime& end, VError result) {
  Note(AddLine(VString("*** Automatic Full Backup Restore")));
  Note(AddLine(VString("Restoring from: "), archive));
  Note(AddLine(VString("Starting:"), start));
  Note(AddLine(VString("Ending:"), end));
  Note(AddResultLine(result));
  return EndEntry();
}

// The result is given as text and written as it stands. A result that is empty drops the "Result:
// " line. These labels end in a blank, so the times follow two blanks.
VError VBackupJournal::AddAutoRestore(const VString& archive, const VTime& start, const VTime& end,
                                      const VString& result) {
  Note(AddLine(VString("*** Automatic Full Backup Restore")));
  Note(AddLine(VString("Restoring from: "), archive));
  Note(AddLine(VString("Starting: "), start));
  Note(AddLine(VString("Ending: "), end));
  Note(AddLine(VString("Result: "), result));
  return EndEntry();
}

VError VBackupJournal::AddNewLogFileCreated(const VTime& time) {
  Note(AddLine(VString("*** New log file created.")));
  Note(AddLine(VString("Starting :"), time));
  return EndEntry();
}

VError VBackupJournal::AddStartScheduler() {
  Note(AddLine(VString("*** Backup scheduler started.")));
  // The time comes from xBackupNow, so a clock set with xBackupSetClock replaces the system time
  // here.
  Note(AddLine(VString("At"), xBackupNow()));
  return EndEntry();
}

VError VBackupJournal::AddStopScheduler() {
  Note(AddLine(VString("*** The number of backup try is reached, the backup scheduler is stopped.")));
  Note(AddLine(VString("At"), xBackupNow()));
  return EndEntry();
}
