// The backup journal: a plain text log for people, in the database's "Logs" folder, of the full
// backups, journal integrations, restores and scheduler starts and stops. Numbered files of at most
// 10 MiB, lines ending with CR LF, entries opened by "***" and closed by an empty line.
#pragma once

#include <functional>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"

// The clock of the backup module (the journal's "At" times, the scheduler's "now"). Null restores
// the system clock.
void xBackupSetClock(std::function<kelp::VTime()> clock);
kelp::VTime xBackupNow();

class VBackupJournal : public kelp::VObject {
 public:
  // A file reaching this size is continued in the next numbered file.
  static constexpr kelp::sLONG8 kMaxFileSize = 10485760;
  static constexpr size_t kLineBufferSize = 2048;

  // The journal of basePath ("Logs/Backup Journal.txt" gives "Logs/Backup Journal[001].txt"...): it
  // continues in the highest-numbered file found beside it. Nothing is created before the first line.
  explicit VBackupJournal(const kelp::VFilePath& basePath);

  // Each entry answers the last error: 0, the file system's, or 204 when no file could be opened.
  kelp::VError AddFullBackup(const kelp::VString& archive, const std::vector<kelp::VString>& removedArchives,
                             const kelp::VString& logArchive, const std::vector<kelp::VString>& removedLogs,
                             const std::vector<kelp::VString>& attachments, const kelp::VTime& scheduled,
                             const kelp::VTime& start, const kelp::VTime& end);
  kelp::VError AddFullBackupAborted(const kelp::VString& message, const kelp::VTime& scheduled,
                                    const kelp::VTime& start, const kelp::VTime& end);
  kelp::VError AddFullBackupPostponed(const kelp::VTime& scheduledBefore, const kelp::VTime& current,
                                      const kelp::VTime& next);
  kelp::VError AddAutoLogIntegration(kelp::VError result, const kelp::VString& dataFile, const kelp::VString& logFile,
                                     const kelp::VTime& start, const kelp::VTime& end);
  kelp::VError AddManualLogIntegration(kelp::VError result, const kelp::VString& dataFile,
                                       const kelp::VString& logFile, const kelp::VTime& start, const kelp::VTime& end);
  kelp::VError AddAutoRestore(const kelp::VString& archive, const kelp::VTime& start, const kelp::VTime& end,
                              kelp::VError result);
  kelp::VError AddAutoRestore(const kelp::VString& archive, const kelp::VTime& start, const kelp::VTime& end,
                              const kelp::VString& result);
  kelp::VError AddNewLogFileCreated(const kelp::VTime& time);
  kelp::VError AddStartScheduler();
  kelp::VError AddStopScheduler();

  // Lines: a text line is left out when the text is empty; a time line is the label, a blank and the
  // time as the system formats it.
  kelp::VError AddLine(const kelp::VString& label, const kelp::VString& text);
  kelp::VError AddLine(const kelp::VString& label, const kelp::VTime& time);
  kelp::VError AddLine(const kelp::VString& text) { fLine = text; return AddCurrentLine(); }
  kelp::VError AddCurrentLine();
  kelp::VError AddResultLine(kelp::VError code);

  static void MakeSuffixedName(const kelp::VFilePath& basePath, kelp::sLONG number, kelp::VFilePath& outPath);
  // The status text of one attachment report line ("path,code").
  static kelp::VString ParseBackupAttachementStatus(const kelp::VString& line);

  kelp::VError GetLastError() const { return fLastError; }
  kelp::sLONG GetFileNumber() const { return fFileNumber; }
  kelp::VFilePath GetFilePath() const;

 private:
  // Notes the result of one line of an entry; the entry answers its first failure.
  void Note(kelp::VError err) { if (fEntryError == 0) fEntryError = err; }
  kelp::VError EndEntry();

  kelp::VError fEntryError = 0;
  char fLineBuffer[kLineBufferSize] = {};
  kelp::VString fLine;
  bool fHasFile = false;
  kelp::VError fLastError = 0;
  kelp::sLONG fFileNumber = 1;
  kelp::VFilePath fBasePath;
};

// The program's backup journal, null when no database is open.
extern VBackupJournal* gBackupJournal;
