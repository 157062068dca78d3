// The backup run: the backup process with its retries, one full backup of the open database (the
// journal archived and switched, the files archived, old sets pruned, the set recorded), the
// progress of a run, the texts of its last-error word, and the module's life with the database.
//
// A run never leaves a set that looks complete and is not: the archive and the log archive are
// written under temporary names, synced and renamed by the archive writer before the settings name
// the new set; a failure after the lock removes what the run wrote and puts the journal back under
// its name. The structure and data files must be read whole; an attachment that cannot be read is
// reported in the backup journal and does not fail the run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vstring.h"
#include "tools/backup/archive.h"

class CStrataBaseContext;
class VQ7Database;
class VArchiveStream;
namespace kelp {
class VFile;
class VFileDesc;
class VProgressIndicator;
class VTime;
}  // namespace kelp

// Values of the last-error word besides 0 (success) and -1 (run not finished).
constexpr int16_t kBackupErrRetriesUsedUp = 1401;
constexpr int16_t kBackupErrCannotLock = 1405;
constexpr int16_t kBackupErrCancelled = 1406;
constexpr int16_t kBackupErrDestination = 1407;
constexpr int16_t kBackupErrLogArchive = 1408;
constexpr int16_t kBackupErrArchive = 1409;

// Database methods that frame a run.
constexpr int16_t kDatabaseMethod_OnBackupStartup = 9;
constexpr int16_t kDatabaseMethod_OnBackupShutdown = 10;

// The progress of a run outside the maintenance window (made by its first progress call, released
// at its end); null between runs. A stop asked of it cancels the run (1406).
extern kelp::VProgressIndicator* gBackupProgress;

// One full backup of database with the engine context of the calling process; its outcome is the
// last-error word. A call while a run is under way returns at once with -1.
void xBackupSaveAllFile(VQ7Database* database, CStrataBaseContext* context);
bool xBackupIsRunning();

// Runs onBackupStartup when defined: its result, 0 when not defined.
int32_t xBackupCallOnBackupStart();
// Runs onBackupShutdown when defined, with the status as its first parameter.
void xBackupCallOnBackupEnd(int32_t status);

// The progress callback of both archive writers of a run.
void xBackupProgressBarCallBackBase(eCallBackAction action, uint64_t done, uint64_t total, bool& stop);

// Adds file through the one of descriptors that is open on it, else by its path.
kelp::VError AddFileToArchiveStream(VArchiveStream& writer, kelp::VFile* file, const kelp::VString& extra,
                                    const std::vector<kelp::VFileDesc*>& descriptors);

// 0 and the folder's path when the destination folder exists or could be made with its parents;
// otherwise the toolbox error 650.
kelp::VError CheckBackupFolder(const kelp::VString& folderText, kelp::VFilePath& outPath);

// The backup journal's entry of a failed run.
void Log_HandleBackupError(int16_t code, const kelp::VTime& scheduled, const kelp::VTime& start);
void Log_AbortBackup(const kelp::VString& message, const kelp::VTime& scheduled, const kelp::VTime& start);

// The text of the current last-error word (string group 3100), empty for -1 and unknown codes.
void xBackupGetLongError(kelp::VString& outText);

// The module's life with the open database: the journal, then the settings and the scheduler, then
// the settings loaded (with useDefaultPolicy, a database without settings gets the default policy's
// file when the application's preferences ask for it).
void xBackupLoadPref(const kelp::VFilePath& structureFile, const kelp::VString& dataFilePath, bool useDefaultPolicy,
                     const kelp::VFilePath& logsFolder);
// Replaces the backup journal by a new one in logsFolder (the database's "Logs" folder); none when
// the folder is empty (a remote database keeps its journal on the server).
void xBackupInitJournal(const kelp::VFilePath& logsFolder);
// Makes the settings and the scheduler unless they exist for the same two paths.
void xBackupInitPref(const kelp::VFilePath& structureFile, const kelp::VString& dataFilePath);
// Drops the settings and the scheduler.
void xBackupDeInitPref();

// How many backup processes have ended so far (a starter waits for the count to move).
uint32_t xBackupCountBackupProcessEnds();

// How long command 887 waits for the timer process to start a backup, in milliseconds (default
// 60,000).
void xBackupSetLaunchWaitLimit(int32_t ms);
int32_t xBackupGetLaunchWaitLimit();
