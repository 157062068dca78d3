// Restoring backups: the restore process (an archive extracted into a folder, then the journals
// written since replayed into the restored data), the replay of one journal into a base with its
// safety copy, the replacement of a database's data files by those of a backup archive, and the
// rollback that brings those files forward by the journal up to a chosen operation.
//
// Restores never write over a file of the database that is open (same device and inode as its
// structure, data or journal file): such an entry is refused with an error and the others go on.
// ExtractDataFiles never leaves a mix of old and new files: the new set is extracted and checked
// aside, then moved in; any failure puts back what it moved.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vfile_path.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

class CStrataBase;
class VQ7TaskConcrete;
namespace kelp {
class VFile;
class VProgressIndicator;
}  // namespace kelp

// The number of the running restore process, 0 when none.
extern std::atomic<int32_t> gXBackupDialTask;

// Extra strings of the entries of a backup archive.
inline constexpr const char* kArchiveExtraDataFile = "DataFile";
inline constexpr const char* kArchiveExtraStructFile = "StructFile";
inline constexpr const char* kArchiveExtraExternalData = "ED";

// Replays operations from..to (operation numbers; 0, 0: all) of journal into base, after copying
// the journal to its safety copy beside it (" YYYY-MM-DD HHhMMmSS." before its extension).
// outCount (may be null) receives the number of records written or deleted. A missing journal, base
// or parser does nothing and answers 0. Answers the copy's error, the parser's error when the journal
// cannot be read, the engine's error 1179 for a journal of another data file, or the integration's
// error. With to not 0 and a successful integration, the journal is cut after operation to.
kelp::VError IntegrateJournalFile(const kelp::VFile* journal, CStrataBase* base, kelp::sLONG8 from, kelp::sLONG8 to,
                                  kelp::sLONG8* outCount, kelp::VProgressIndicator* progress, bool unused = false,
                                  kelp::VFilePath* outSafetyCopy = nullptr);

// ---- the restore process

class VBackupRestoreTaskParam : public kelp::IRefCountable {
 public:
  kelp::VFilePath fArchive;
  kelp::VFilePath fDestinationFolder;
  kelp::VFilePath fStructureFile;      // of the database being maintained; used without a restored one
  std::set<kelp::VString> fNotToRestore;  // entry names (stored paths; ".../X.ExternalData/" for ED)
  bool fIntegrateJournal = false;
};

// What a restore did (for its callers and tests).
struct VBackupRestoreResult {
  kelp::VError extraction = 0;        // the extraction's result
  kelp::VError integration = 0;       // the first integration error, 0 when none
  int32_t journalsIntegrated = 0;
  kelp::sLONG8 lastCount = 0;         // the count of the last integration
  std::vector<kelp::VFilePath> refused;  // entries refused as files of the open database
};

// The name of entry i of a catalogue for the names not to restore: its stored path, or for an "ED"
// entry the stored path of the first "ED" entry cut after ".ExternalData/".
kelp::VString ComputeRestoreEntryName(const kelp::VString& storedPath, const kelp::VString& extra,
                                      kelp::VString& ioFirstExternalDataName);

// Runs a restore in the calling process (the body of the restore process).
VBackupRestoreResult RunBackupRestore(const VBackupRestoreTaskParam& param);
// The entry of the restore process "RestoreProcess".
void xBackupRestoreTask(VQ7TaskConcrete* process, kelp::IRefCountable* parameter);
// Starts the restore process with param; its number (also in gXBackupDialTask), or -1.
int32_t StartBackupRestoreProcess(VBackupRestoreTaskParam* param);

// ---- the restore of the restore dialog (the restore menu command and command 918)

// What the dialog and its restore process share: the archive, the destination, whether alerts are
// shown (not when the caller gave the destination), and the progress and stop request that the
// dialog shows and sets.
class VQ7RestoreProcParam : public kelp::IRefCountable {
 public:
  kelp::VFilePath fArchive;
  kelp::VFilePath fDestinationFolder;
  bool fShowAlerts = false;
  std::atomic<bool> fStopRequest{false};
  std::atomic<int32_t> fProgress{0};  // percent
  kelp::VError fResult = 0;           // the extraction's
};

// The number of the restore dialog's process, 0 when none runs.
extern std::atomic<int32_t> gRestoreDialogProcess;

// The entry of the dialog's "RestoreProcess": the whole archive extracted into the destination
// (made when missing; a file of the open database is never written over). A failure or a stop sets
// the stop request.
void procInitRestore(VQ7TaskConcrete* process, kelp::IRefCountable* parameter);

// The restore dialog without a display: the archive given or chosen in the file dialog (a cancel
// answers false), then, with a destination given, its restore run in "RestoreProcess" as the dialog
// starts it, waited for. Without a destination there is nobody to confirm the one the dialog would
// propose, so nothing is extracted and the answer is false. True when the restore ran and was
// neither stopped nor failed; outDestination receives the destination then.
bool xBackupOpenRestoreDialog(kelp::VFilePath& outDestination, const kelp::VFilePath* archive,
                              const kelp::VFilePath* destination);

// ---- the data files of a backup

// Extracts into folder the data-file entry of archive, its index and synchronisation companions and
// the "ED" entries; outFiles receives their files. A missing archive answers 0 with no file.
kelp::VError ExtractVectorOfDataFiles(const kelp::VFilePath& archive, const kelp::VFilePath& folder,
                                      std::vector<kelp::VFilePath>& outFiles);

// Puts the data files of archive in place of those of destination: extracted and checked in
// temporary (with structureFile, the data file must open read-only with it), then each current file
// set aside (keepOld: its name with suffix before the extension, kept; else a temporary name,
// deleted at the end) and the new one moved in. On any error what was moved is put back.
kelp::VError ExtractDataFiles(const kelp::VFilePath& archive, const kelp::VFilePath& destination,
                              const kelp::VFilePath& temporary, bool keepOld, const kelp::VString& suffix,
                              const kelp::VFile* structureFile = nullptr);

// Failure injection for tests: called before each step, a non-zero answer fails the step.
enum class eExtractStep { kReadArchive, kSetAside, kMoveIn };
void SetExtractDataFilesFaultHook(std::function<kelp::VError(eExtractStep, const kelp::VFilePath&)> hook);

// ---- the rollback

class VRollbackParam : public kelp::IRefCountable {
 public:
  kelp::VFilePath fBackupArchive;    // the last backup
  kelp::VFilePath fJournal;          // the current journal
  kelp::VFilePath fTemporaryFolder;  // "rollback.tmp" in the data file's folder
  kelp::VFilePath fStructureFile;
  kelp::VFilePath fDataFile;
  kelp::sLONG8 fOperationRow = 0;    // the chosen operation: its row in the journal, from 1
  kelp::VError fResult = 0;          // set by the rollback
};

// The rollback (the rollback process's body): the data files of the last backup put in place (old
// ones kept time-stamped), the journal replayed from its first operation up to the chosen one, the
// base flushed and closed, then the journal cut after that operation. On a failed replay the
// original data files go back in place and the journal is left as it was. Answers the error.
kelp::VError RunRollback(VRollbackParam& param);
// The entry of the rollback process "Rollback".
void procRollback(VQ7TaskConcrete* process, kelp::IRefCountable* parameter);
// Test hook: replaces the replay's answer (a non-zero answer fails it after it ran).
void SetRollbackIntegrationFaultHook(std::function<kelp::VError()> hook);
