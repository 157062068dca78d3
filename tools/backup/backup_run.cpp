// The backup run and the backup process: one full backup of the open database and the retries the
// settings ask for; its progress, its journal entries and the module's life with the database.
#include "tools/backup/backup_run.h"

#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <memory>

#include "core/text/localization_manager.h"
#include "core/value/champvar.h"
#include "engine/strata_base.h"
#include "language/runtime/base_context.h"
#include "language/runtime/language_context.h"
#include "language/runtime/method_runner.h"
#include "language/runtime/parameter_list.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfile_desc.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "platform/basalt/vuuid.h"
#include "process/controller_services.h"
#include "process/q7_task.h"
#include "structure/q7_database.h"
#include "tools/backup/archive_layers.h"
#include "tools/backup/backup_journal.h"
#include "tools/backup/backup_names.h"
#include "tools/backup/backup_scheduler.h"
#include "tools/backup/backup_settings.h"

using kelp::VError;
using kelp::VFile;
using kelp::VFilePath;
using kelp::VFolder;
using kelp::VRefPtr;
using kelp::VString;
using kelp::VTime;
using kelp::VE_OK;

// Created on demand by the progress callback and released with its pointer reset at the end of
// xBackupSaveAllFile.
kelp::VProgressIndicator* gBackupProgress = nullptr;

namespace {

// Set while xBackupSaveAllFile runs: a second call meanwhile does nothing.
bool l_BackupIsAllreadyStarted = false;
// Kept atomic so other threads can read and set it; the setter clamps negatives to 0.
std::atomic<int32_t> sLaunchWaitLimit{60000};
// Incremented once at the end of each xBackupStartBackupProcess, whatever its outcome.
std::atomic<uint32_t> sBackupProcessEnds{0};

// The paths xBackupInitPref was last given.
VString sLastStructurePath, sLastDataPath;

// The error CheckBackupFolder returns; the run turns it into kBackupErrDestination.
constexpr VError kDestinationError = kelp::MakeVError(kelp::kCOMPONENT_KELP, 650);

// A stopped archive writer is reported as a cancellation, not as a failure of the archive.
bool IsStopError(VError err) { return err == kArchiveErrStopped; }

VString Text(const char* text) { return VString(text); }

VRefPtr<VFile> FileAt(const VFilePath& path) { return VRefPtr<VFile>::Adopt(new VFile(path)); }

// The folder of a file path.
VFilePath FolderOf(const VFilePath& file) {
  VFilePath folder = file;
  folder.ToParent();
  return folder;
}

// The process's messages are executed while it waits, and a signal of its message queue ends the
// wait early (the backup command and the backup dialog send one to retry at once).
void WaitForRetry(int32_t ms) {
  // A wait of 0 or less becomes 1 ms, so the call still gives the process a chance to run its
  // messages.
  if (VQ7TaskConcrete* process = GetCurrentQ7Task()) {
    process->FreezeOrSleep(ms > 0 ? ms : 1);
  } else if (kelp::VTask* task = kelp::VTask::GetCurrent()) {
    task->WaitAndExecuteMessages(ms > 0 ? ms : 1);
  }
  kelp::VTaskMgr::YieldNow();
}

bool ProgramIsQuitting() {
  IQ7ControllerServices* services = GetQ7ControllerServices();
  // Without controller services the program is taken as not quitting.
  return services && (services->IsQuitting() || services->IsQuitRequested());
}

// The engine context of the calling process on the application database.
CStrataBaseContext* CurrentEngineContext() {
  VQ7TaskConcrete* process = GetCurrentQ7Task();
  if (!process) return nullptr;
  // The process's own base context is tried first, then the one behind its language context.
  if (VDBBaseContext* base = process->GetBaseContext()) return base->GetStrataBaseContext();
  if (VDBLanguageContext* language = process->GetLanguageContext()) {
    if (VDBBaseContext* base = language->GetBaseContext()) return base->GetStrataBaseContext();
  }
  return nullptr;
}

bool IsFolderOnDisk(const VFilePath& path) {
  std::string text = kelp::GetSystemPath(path);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  struct stat info;
  return ::stat(text.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The folder form of a path that names a folder on disk.
VFilePath AsFolder(const VFilePath& path) {
  if (path.IsFolder()) return path;
  // Example: "/data/att" becomes "/data/att/", the form the folder operations below expect.
  return VFilePath(path.GetPath() + VString("/"));
}

// Runs database method number with list; false when it is not defined or did not run.
bool RunDatabaseMethod(int16_t number, VLanguageParameterList& list) {
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  // Missing or undefined methods return false before any runner is made.
  if (!database || !database->IsDatabaseMethodDefined(number)) return false;
  _q7MethodRunner runner;
  if (!runner.SetDatabaseMethod(number)) return false;
  return runner.ExecuteMethod(list);
}

// The journal renamed aside by the switch, and what puts it back.
struct JournalSwitch {
  VRefPtr<VFile> current;    // J: the journal when the run began; null with journaling off
  VRefPtr<VFile> next;       // N: the journal to switch to; used up once installed
  VRefPtr<VFile> savedAside;  // T: J renamed to "<name>.backup.tmp"
  // The base's journal data link, read before detaching so the next journal, or the old one put
  // back, keeps it.
  kelp::VUUID savedLink;
  bool installedNew = false;
  VString logArchive;        // written by the run
};

// Installs journal as the base's journal inside a switch; 0 when it was taken.
VError InstallJournal(CStrataBase* base, const VFile* journal, const kelp::VUUID& link) {
  // A null UUID means no link and is passed as null.
  return base->SetJournalFile(journal, link.IsNull() ? nullptr : &link, false, true);
}

void ApplyLayers(VArchiveStreamWrapper& writer, const sBackupPref& p) {
  writer.SetCompressionMode(p.fCompression);
  // Negative settings clamp to 0 before the unsigned casts.
  writer.SetRedundancy(uint32_t(p.fRedundancy < 0 ? 0 : p.fRedundancy));
  writer.SetInterlacing(uint32_t(p.fInterlacing < 0 ? 0 : p.fInterlacing));
  // The setting is in megabytes: 10 becomes 10485760 bytes.
  writer.SetSegmentSize(uint64_t(p.fSegmentSize < 0 ? 0 : p.fSegmentSize) * 1048576ull);
  writer.SetProgressCallBack(&xBackupProgressBarCallBackBase);
}

// The log archive of the current journal, then the switch to the next one (the usual case: a new,
// empty journal under the same path). Answers E: 0 when nothing failed or no log archive was made.
VError ArchiveAndSwitchJournal(VQ7Database* database, CStrataBase* base, const sBackupPref& p,
                               const VFilePath& destination, JournalSwitch& s) {
  VError err = VE_OK;
  bool switched = false;
  // A log archive needs a journal and a backup that includes the data file; otherwise only the
  // second block below can switch journals.
  if (s.current && p.fIncludeDataFile) {
    xBackupComputeLogFileName(destination, database, s.logArchive);
    VArchiveStreamWrapper writer;
    writer.SetDestinationFile(FileAt(VFilePath(s.logArchive)).Get());
    ApplyLayers(writer, p);
    writer.SetRelativeFolderSource(FolderOf(s.current->GetPath()));
    writer.AddFile(s.current.Get(), false);
    err = writer.Proceed();
    if (err != VE_OK) {
      // switched stays false on failure, so the second block may still install a differing next
      // journal; err keeps this failure.
      xBackupSetLastError(IsStopError(err) ? kBackupErrCancelled : kBackupErrLogArchive);
    } else {
      switched = true;
      // Begin/End bracket the whole switch: the journal is detached, renamed and replaced inside
      // one switch.
      base->BeginJournalSwitch();
      base->GetJournalDataLink(s.savedLink);
      // Detached before the rename so the base no longer writes to the file being moved. Example
      // rename: "Sales.journal" becomes "Sales.journal.backup.tmp".
      base->SetJournalFile(nullptr);
      VString name;
      s.current->GetName(name);
      VRefPtr<VFile> renamed;
      err = s.current->Rename(name + Text(".backup.tmp"), &renamed);
      if (err == VE_OK) s.savedAside = renamed;
      // With the rename refused the old journal is still under its name and is taken up again.
      VError installed = InstallJournal(base, s.next.Get(), s.savedLink);
      s.installedNew = installed == VE_OK;
      if (!s.installedNew && err == VE_OK) {
        // Journaling must not stop silently: the run fails and the old journal is put back.
        err = installed;
      }
      // The next journal is used up here, so the second block cannot install it again.
      s.next = nullptr;
      base->EndJournalSwitch();
    }
  }
  // Reached with no log archive made, whether journaling was off, the data file was left out or
  // the log failed. A switch is needed only when next is a different file.
  if (!switched && s.next && (!s.current || s.next->GetPath() != s.current->GetPath())) {
    base->BeginJournalSwitch();
    kelp::VUUID link;
    base->GetJournalDataLink(link);
    if (s.current) base->SetJournalFile(nullptr);
    VError installed = InstallJournal(base, s.next.Get(), link);
    s.installedNew = installed == VE_OK;
    if (!s.installedNew) {
      // On failure the old journal is reinstalled with the same link, and an earlier err takes
      // precedence.
      if (s.current) InstallJournal(base, s.current.Get(), link);
      if (err == VE_OK) err = installed;
    }
    s.next = nullptr;
    base->EndJournalSwitch();
  }
  return err;
}

// Puts the journal renamed aside back under its name after a failed run.
void PutJournalBack(CStrataBase* base, JournalSwitch& s) {
  // Does nothing unless the journal was renamed aside by ArchiveAndSwitchJournal.
  if (!s.savedAside || !s.current) return;
  base->BeginJournalSwitch();
  base->SetJournalFile(nullptr);
  // The fresh journal started under the old name holds nothing of worth: the lock held every other
  // context's saves while it was in place.
  FileAt(s.current->GetPath())->Delete();
  VRefPtr<VFile> moved;
  // If the move fails, savedAside stays set, so the file is neither reopened nor deleted after the
  // run.
  if (s.savedAside->MoveTo(s.current->GetPath(), &moved) == VE_OK) {
    base->SetJournalFileInfos(s.current->GetPath().GetPath(), s.savedLink, true);
    base->ReopenJournal(s.current.Get(), s.savedLink, false);
    s.savedAside = nullptr;
  }
  base->EndJournalSwitch();
}

// Whether an entry's file is one the backup must hold whole: the structure file, the data file or
// a file of the external data folder.
bool IsEssentialEntry(const VFilePath& path, const VFilePath& structure, const VFilePath& data,
                      const VFilePath& externalData) {
  if (path == structure || path == data) return true;
  // Files under the external data folder count only when that folder was found.
  return externalData.IsValid() && path.IsChildOf(externalData);
}

}  // namespace

// True only between the flag being set and cleared inside xBackupSaveAllFile.
bool xBackupIsRunning() { return l_BackupIsAllreadyStarted; }

uint32_t xBackupCountBackupProcessEnds() { return sBackupProcessEnds.load(); }

void xBackupSetLaunchWaitLimit(int32_t ms) { sLaunchWaitLimit.store(ms < 0 ? 0 : ms); }
int32_t xBackupGetLaunchWaitLimit() { return sLaunchWaitLimit.load(); }

// ---------------------------------------------------------------------------------------------
// The database methods that frame a run

int32_t xBackupCallOnBackupStart() {
  // Slot 0 receives the method's answer. An absent or failed method answers 0, and any nonzero
  // answer cancels the run.
  VLanguageParameterList list(1, kCV_Longint);
  if (!RunDatabaseMethod(kDatabaseMethod_OnBackupStartup, list)) return 0;
  return list.GetLong(0);
}

void xBackupCallOnBackupEnd(int32_t status) {
  VLanguageParameterList list(2, kCV_Longint);
  // The run's status goes to slot 1 of a two-slot list.
  list.SetLong(1, status);
  RunDatabaseMethod(kDatabaseMethod_OnBackupShutdown, list);
}

// ---------------------------------------------------------------------------------------------
// Progress

void xBackupProgressBarCallBackBase(eCallBackAction action, uint64_t done, uint64_t total, bool& stop) {
  // Halving both keeps the ratio while the total fits in 32 bits. Example: total 2^33 and done
  // 2^32 are shifted three times to 2^30 and 2^29, still 50%.
  while (total > uint64_t(INT32_MAX)) {
    done >>= 1;
    total >>= 1;
  }
  VString title;
  // Takes the localized title when the string is found, else a fixed English one.
  if (!gs(title, 3100, 91)) title = Text("Back up");
  auto make = [] {
    if (!gBackupProgress) gBackupProgress = new kelp::VProgressIndicator();
  };
  switch (action) {
    case eCallBackDataBegins:
      make();
      gBackupProgress->BeginSession(100, title);
      break;
    case eCallBackBegins:
      make();
      gBackupProgress->BeginUndeterminedSession(title);
      break;
    case eCallBackProgress:
      if (!gBackupProgress) {
        make();
        gBackupProgress->BeginSession(100, title);
      }
      // A maximum of -1 is treated as an undetermined session, which gets -1 rather than a
      // percentage.
      if (gBackupProgress->GetMaximum() == -1) {
        if (!gBackupProgress->Progress(-1)) stop = true;
      } else if (!gBackupProgress->Progress(total == 0 ? 0 : kelp::sLONG8(done * 100 / total))) {
        stop = true;
      }
      break;
    case eCallBackPhaseEnded:
      if (gBackupProgress) {
        // The stop request of the ending phase is handed back before the session closes; the
        // indicator itself is kept.
        stop = gBackupProgress->IsStopAsked();
        gBackupProgress->EndSession();
      }
      break;
    default:
      // Unknown actions return at once, without the yield below.
      return;
  }
  kelp::VTaskMgr::YieldNow();
}

// ---------------------------------------------------------------------------------------------
// Pieces of a run

VError AddFileToArchiveStream(VArchiveStream& writer, VFile* file, const VString& extra,
                              const std::vector<kelp::VFileDesc*>& descriptors) {
  for (kelp::VFileDesc* desc : descriptors) {
    // A file the base holds through one of its segment descriptors is added through that
    // descriptor; any other file is added by path.
    if (desc && desc->IsSameFile(file)) return writer.AddFileDesc(desc, extra);
  }
  return writer.AddFile(file, extra);
}

VError CheckBackupFolder(const VString& folderText, VFilePath& outPath) {
  outPath = VFilePath();
  VFilePath path;
  // An empty text, an unparsable path or a path that is not a folder is refused before any disk
  // access.
  if (folderText.IsEmpty() || !path.FromFullPath(folderText) || !path.IsFolder()) return kDestinationError;
  auto folder = VRefPtr<VFolder>::Adopt(new VFolder(path));
  kelp::StErrorContextInstaller errors(false);
  if (!folder->Exists() && folder->CreateRecursive() != VE_OK) return kDestinationError;
  // Checked again, because creation can succeed without the folder then being present.
  if (!folder->Exists()) return kDestinationError;
  outPath = path;
  return VE_OK;
}

void Log_AbortBackup(const VString& message, const VTime& scheduled, const VTime& start) {
  // Nothing is recorded when no backup journal is open.
  if (gBackupJournal) gBackupJournal->AddFullBackupAborted(message, scheduled, start, xBackupNow());
}

void Log_HandleBackupError(int16_t code, const VTime& scheduled, const VTime& start) {
  VString message;
  switch (code) {
    case kBackupErrCannotLock:
      message = Text("The backup can not lock the database.");
      break;
    case kBackupErrCancelled:
      message = Text("Backup canceled by user.");
      break;
    case kBackupErrDestination:
      message = Text("Destination folder can not be created : ");
      // The destination text is appended only when settings are open.
      if (gBackupPref) message += gBackupPref->GetPrefs().fDestinationFolder;
      break;
    case kBackupErrLogArchive:
      message = Text("Error during the backup of the log file.");
      break;
    default:
      message = Text("Error during Backup.");
      break;
  }
  Log_AbortBackup(message, scheduled, start);
}

// Maps the last error code to a string of list 3100. Codes not listed, such as -1, leave outText
// empty.
void xBackupGetLongError(VString& outText) {
  outText.Clear();
  int32_t index;
  switch (xBackupGetLastError()) {
    case 0: index = 112; break;
    case 1401: index = 127; break;
    case 1404: index = 102; break;
    case 1405: index = 103; break;
    case 1406: index = 104; break;
    case 1407: index = 105; break;
    case 1408: index = 106; break;
    case 1409: index = 107; break;
    case 1410: index = 108; break;
    case 1411: index = 109; break;
    case 1412: index = 110; break;
    case 1413: index = 111; break;
    default: return;
  }
  gs(outText, 3100, index);
}

// ---------------------------------------------------------------------------------------------
// The run

void xBackupSaveAllFile(VQ7Database* database, CStrataBaseContext* context) {
  // -1 stays if the run returns early below, so callers see neither success nor a known failure.
  xBackupSetLastError(-1);
  if (l_BackupIsAllreadyStarted) return;
  CStrataBase* base = database ? database->GetStrataBase() : nullptr;
  if (!base || !gBackupPref) return;
  // Errors of the run stay inside it: each has its code in the last-error word and the journal.
  kelp::StErrorContextInstaller errors(false);

  VTime start = xBackupNow();
  VFile* structureFile = database->GetStructureFile();
  VFile* dataFile = database->GetDataFile();
  VFilePath structureFolder = FolderOf(database->GetStructureFilePath());
  VFilePath dataFolder = FolderOf(database->GetDataFilePath());

  std::vector<kelp::VFileDesc*> descriptors;
  base->GetIndexSegmentDescs(descriptors, true);
  base->GetDataSegmentDescs(descriptors, true);
  std::vector<VRefPtr<kelp::VFileDesc>> held;
  // held takes ownership of each descriptor, so all are released when the run ends, on every path.
  for (kelp::VFileDesc* desc : descriptors) held.push_back(VRefPtr<kelp::VFileDesc>::Adopt(desc));

  JournalSwitch journal;
  // Null when journaling is off, which later decides whether a log archive is made.
  journal.current = VRefPtr<VFile>::Adopt(base->RetainJournalFile(context));
  VString nextPath;
  if (ReadNextFilePathInJournalFileBag(database, nextPath)) {
    VFilePath next(nextPath);
    if (next.IsFile()) journal.next = FileAt(next);
  }
  // With no valid next path, next is the current journal itself, so the switch starts a fresh
  // journal under the same name.
  if (!journal.next) journal.next = journal.current;

  VTime scheduled = start;
  // The next scheduled time is recorded in the journal entries; without a scheduler it is the
  // start time.
  if (gBackupScheduler) gBackupScheduler->ComputeNextScheduledBackup(scheduled);

  l_BackupIsAllreadyStarted = true;
  gBackupPref->Load(false);
  // The settings are reloaded, then copied, so the whole run uses one consistent set. Results are
  // written back through GetPrefs later.
  const sBackupPref p = gBackupPref->GetPrefs();

  bool stop = false;
  xBackupProgressBarCallBackBase(eCallBackBegins, 0, 0, stop);
  int32_t startupAnswer = xBackupCallOnBackupStart();
  // The progress session spans only On Backup Startup; its stop flag is not used afterwards.
  xBackupProgressBarCallBackBase(eCallBackPhaseEnded, 0, 0, stop);
  // A stop asked while On Backup Startup ran ended with its session: the archives start afresh.

  bool success = false;
  std::vector<VString> removedArchives, removedLogs, attachmentReport;
  VString archivePath;
  // A nonzero answer from On Backup Startup cancels the run before the database is locked.
  if (startupAnswer != 0) {
    xBackupSetLastError(kBackupErrCancelled);
  } else if (base->LockForBackup(context) != VE_OK) {
    xBackupSetLastError(kBackupErrCannotLock);
  } else {
    VFilePath destination;
    int32_t current = p.fCurrentBackupSet;
    if (CheckBackupFolder(p.fDestinationFolder, destination) != VE_OK) {
      xBackupSetLastError(kBackupErrDestination);
    } else {
      // Keeping N sets after the new set current + 1 removes set current + 1 - N. Example: N = 3
      // and current = 5 remove set 3 and log 2 before archiving.
      if (p.fEraseOldBackupFirst && p.fSetNumbering && p.fSetCount > 0 && current + 1 - p.fSetCount > 0)
        xBackupRemoveArchives(destination, current + 1 - p.fSetCount, &removedArchives, &removedLogs);

      VError err = ArchiveAndSwitchJournal(database, base, p, destination, journal);
      VError archiveErr = VE_OK;
      if (err == VE_OK) {
        // When journaling was off and a journal was installed, the structure is marked as
        // journaled.
        if (!journal.current && journal.installedNew) database->SetStructJournalFlagEnabled(true);
        RemoveNextFilePathInJournalFileBag(database);
        database->FlushData(true, false, 2);

        xBackupComputeBackupFileName(destination, archivePath);
        VArchiveStreamWrapper writer;
        writer.SetDestinationFile(FileAt(VFilePath(archivePath)).Get());
        ApplyLayers(writer, p);
        // The relative source is reset before each kind of entry, so each is stored relative to
        // its own folder.
        writer.SetRelativeFolderSource(structureFolder);
        if (p.fIncludeStructureFile && structureFile)
          AddFileToArchiveStream(writer, structureFile, Text("StructFile"), descriptors);
        VFilePath externalData;
        if (p.fIncludeDataFile && dataFile) {
          writer.SetRelativeFolderSource(dataFolder);
          AddFileToArchiveStream(writer, dataFile, Text("DataFile"), descriptors);
          if (auto folder = VRefPtr<VFolder>::Adopt(base->RetainExternalDataFolder()); folder && folder->Exists()) {
            externalData = folder->GetPath();
            writer.SetRelativeFolderSource(FolderOf(externalData));
            writer.AddFolder(folder.Get(), Text("ED"));
          }
        }
        if (p.fIncludeAltStructureFile) {
          VString stem;
          database->GetStructureFilePath().GetFileName(stem, false);
          VFilePath alternate = structureFolder;
          // The alternate structure file is "<stem>.Q7A" in the structure folder, and is added
          // only when present.
          if (alternate.ToSubFile(stem + Text(".Q7A"))) {
            auto file = FileAt(alternate);
            if (file->Exists()) writer.AddFile(file.Get(), structureFolder.GetPath());
          }
        }
        // Attachments, the last first; the report shows the resolved path of a relative one.
        std::vector<VFilePath> attachmentPaths;
        for (auto it = p.fAttachments.rbegin(); it != p.fAttachments.rend(); ++it) {
          const VString& text = *it;
          VFilePath path;
          VString shown = text;
          // Example: ".\docs\a.pdf" becomes "./docs/a.pdf" and is resolved under the structure
          // folder. If resolution fails, the report shows the text as written.
          if (text.BeginsWith(Text("./")) || text.BeginsWith(Text(".\\"))) {
            VString relative = text;
            for (kelp::VIndex i = 0; i < relative.GetLength(); ++i)
              if (relative[i] == u'\\') relative = relative.SubString(0, i) + Text("/") + relative.SubString(i + 1, relative.GetLength() - i - 1);
            if (VFilePath::ResolveRelative(structureFolder, relative, path)) shown = path.GetPath();
          } else {
            path.FromFullPath(text);
          }
          VError added;
          if (!path.IsValid()) {
            // An unresolvable attachment is reported as not found; nothing is added for it.
            added = kelp::VE_FILE_NOT_FOUND;
          } else if (path.IsFolder() || IsFolderOnDisk(path)) {
            VFilePath folderPath = AsFolder(path);
            writer.SetRelativeFolderSource(FolderOf(folderPath));
            auto folder = VRefPtr<VFolder>::Adopt(new VFolder(folderPath));
            added = writer.AddFolder(folder.Get());
          } else {
            VFilePath parent = FolderOf(path);
            writer.SetRelativeFolderSource(parent);
            added = writer.AddFile(FileAt(path).Get(), parent.GetPath());
          }
          attachmentPaths.push_back(path);
          // attachmentPaths and attachmentReport stay index-aligned. Each line reads "path,code",
          // such as "/data/att/,0".
          attachmentReport.push_back(shown + Text(",") + VString(std::to_string(int64_t(added))));
        }
        writer.SetRelativeFolderSource(structureFolder);
        VFilePath preferences = structureFolder;
        if (preferences.ToSubFolder(Text("Preferences"))) {
          auto folder = VRefPtr<VFolder>::Adopt(new VFolder(preferences));
          // The Preferences folder beside the structure is added when it exists; its empty extra
          // text differs from the other entries.
          if (folder->Exists()) writer.AddFolder(folder.Get(), VString());
        }

        archiveErr = writer.Proceed();
        // A stop never takes this path, so cancellation survives as archiveErr.
        if (archiveErr != VE_OK && !IsStopError(archiveErr) && FileAt(VFilePath(archivePath))->Exists()) {
          // The archive was written whole: the error is one of its entries. One of the database's
          // own files fails the run; an attachment that could not be read is only reported.
          archiveErr = VE_OK;
          for (const VArchiveEntryResult& entry : writer.GetEntryResults()) {
            if (entry.error == VE_OK) continue;
            if (IsEssentialEntry(entry.path, database->GetStructureFilePath(), database->GetDataFilePath(),
                                 externalData)) {
              archiveErr = entry.error;
              break;
            }
            for (size_t i = 0; i < attachmentPaths.size(); ++i) {
              const VFilePath& attached = attachmentPaths[i];
              if (entry.path == attached || entry.path.IsChildOf(AsFolder(attached))) {
                VString& line = attachmentReport[i];
                // Only a line still at ",0" takes the entry's error, so an attachment keeps its
                // first code. The final "0" is cut and the code appended.
                if (line.EndsWith(Text(",0"))) {
                  line = line.SubString(0, line.GetLength() - 1) + VString(std::to_string(int64_t(entry.error)));
                }
              }
            }
          }
        }
        if (archiveErr != VE_OK)
          xBackupSetLastError(IsStopError(archiveErr) ? kBackupErrCancelled : kBackupErrArchive);
      }

      if (err == VE_OK && archiveErr == VE_OK) {
        // The same removal as the erase-first case, done only after a successful archive, so a
        // failed run never loses an old set.
        if (!p.fEraseOldBackupFirst && p.fSetNumbering && p.fSetCount > 0 && current + 1 - p.fSetCount > 0)
          xBackupRemoveArchives(destination, current + 1 - p.fSetCount, &removedArchives, &removedLogs);
        // Results go to the live settings, not to the copy p.
        sBackupPref& record = gBackupPref->GetPrefs();
        record.fLastBackupPath = archivePath;
        kelp::sLONG8 size = 0;
        FileAt(VFilePath(archivePath))->GetSize(size);
        record.fLastBackupSize = size;
        xBackupAddBackupFileToPref(archivePath, database->GetStructureFilePath().GetPath(),
                                   database->GetDataFilePath().GetPath());
        record.fLastLogBackupPath = journal.logArchive;
        record.fLastBackupTime = start;
        // The stored set number moves to the archive just written, so the next run numbers current
        // + 2.
        record.fCurrentBackupSet = current + 1;
        gBackupPref->Save(VFilePath(), false);
        if (gBackupJournal)
          gBackupJournal->AddFullBackup(archivePath, removedArchives, journal.logArchive, removedLogs, attachmentReport,
                                        scheduled, start, xBackupNow());
        success = true;
      } else {
        std::vector<VString> dropped;
        // The partial archive and its segments of set current + 1 are removed first, then the
        // journal is put back, then this run's log archive, numbered current.
        xBackupRemoveArchives(destination, current + 1, &dropped, nullptr);
        PutJournalBack(base, journal);
        xBackupRemoveArchives(destination, current + 1, nullptr, &dropped);
        // A stop from either stage wins over the failure code set earlier.
        if (IsStopError(err) || IsStopError(archiveErr)) xBackupSetLastError(kBackupErrCancelled);
      }
    }
    // The renamed old journal is handed to the unlock. It is deleted only after a successful run,
    // whose log archive holds its contents.
    base->UnlockAfterBackup(context, journal.savedAside.Get());
    if (success && journal.savedAside) {
      journal.savedAside->Delete();
      journal.savedAside = nullptr;
    }
  }

  // The journal references are released before On Backup Shutdown runs.
  journal.current = nullptr;
  journal.next = nullptr;
  if (success) {
    xBackupSetLastError(0);
    if (gBackupScheduler) gBackupScheduler->ResetFailureCounter();
  } else {
    Log_HandleBackupError(xBackupGetLastError(), scheduled, start);
  }
  // Errors gathered during the run are cleared so they do not reach the shutdown method.
  errors.GetContext().Clear();
  // A nonzero startup answer is reported as the status; otherwise the run's last error is.
  xBackupCallOnBackupEnd(startupAnswer != 0 ? startupAnswer : xBackupGetLastError());
  l_BackupIsAllreadyStarted = false;
  if (gBackupProgress) {
    // Released after the run, so the next run's callback creates a new indicator.
    gBackupProgress->Release();
    gBackupProgress = nullptr;
  }
}

// ---------------------------------------------------------------------------------------------
// The backup process

void xBackupStartBackupProcess(VQ7TaskConcrete* process, kelp::IRefCountable*) {
  VBackupScheduler* scheduler = gBackupScheduler;
  // Decided once, before the first attempt: only a scheduled run retries.
  bool isScheduled = scheduler && scheduler->IsTimeToStart();
  int32_t allowance = gBackupPref ? gBackupPref->GetPrefs().fRetryCount : 0;
  bool aborted = false;
  for (;;) {
    // Read again around each attempt, since xBackupInitPref and xBackupDeInitPref replace or
    // delete the scheduler.
    scheduler = gBackupScheduler;
    if (scheduler) scheduler->SetBackupRunning(true);
    VTime attempt = xBackupNow();
    xBackupSaveAllFile(VQ7Database::GetApplicationDatabase(), CurrentEngineContext());
    scheduler = gBackupScheduler;
    if (scheduler) scheduler->SetBackupRunning(false);
    int16_t e = xBackupGetLastError();
    // Success and cancellation both end the loop and move the scheduler's reference time to this
    // attempt's start.
    if (e == 0 || e == kBackupErrCancelled) {
      if (scheduler) scheduler->SetReferenceTime(attempt);
      break;
    }
    if (!isScheduled || !scheduler || !gBackupPref) break;
    const sBackupPref& p = gBackupPref->GetPrefs();
    if (p.fAbortIfBackupFails) {
      if (p.fTryAtNextScheduledDate) {
        // When retrying at the next scheduled date, the run aborts once the failure counter
        // reaches the retry count. Otherwise the counter grows by one and the loop ends.
        if (scheduler->GetFailureCounter() >= p.fRetryCount) aborted = true;
      } else if (allowance < 2) {
        aborted = true;
      } else {
        --allowance;
      }
      if (aborted) break;
    }
    if (p.fTryAtNextScheduledDate) {
      scheduler->SetFailureCounter(scheduler->GetFailureCounter() + 1);
      break;
    }
    // The delay is clamped so it fits the 32-bit wait.
    kelp::sLONG8 delay = p.fRetryDelay.ConvertToMilliseconds();
    WaitForRetry(int32_t(delay > INT32_MAX ? INT32_MAX : delay));
    // No retry while the program quits or the process's task is dying.
    if (ProgramIsQuitting() || (process && process->GetTask() && process->GetTask()->IsDying())) break;
  }
  if (aborted) {
    // Exhausted retries replace the last error. The scheduler is stopped and its counter reset, so
    // no more automatic runs start.
    xBackupSetLastError(kBackupErrRetriesUsedUp);
    if (VBackupScheduler* scheduler2 = gBackupScheduler) {
      scheduler2->StopScheduler();
      scheduler2->ResetFailureCounter();
    }
    if (gBackupJournal) gBackupJournal->AddStopScheduler();
  }
  // A successful run restarts a scheduler that is not running.
  if (xBackupGetLastError() == 0 && gBackupScheduler && !gBackupScheduler->IsRunning()) {
    gBackupScheduler->StartScheduler();
    if (gBackupJournal) gBackupJournal->AddStartScheduler();
  }
  gXBackupSchedulerTask = 0;
  sBackupProcessEnds.fetch_add(1);
}

// ---------------------------------------------------------------------------------------------
// The module's life with the database

void xBackupInitPref(const VFilePath& structureFile, const VString& dataFilePath) {
  // Re-initialisation is skipped when both objects exist and the paths match the last ones given.
  if (gBackupPref && gBackupScheduler && structureFile.GetPath() == sLastStructurePath &&
      dataFilePath == sLastDataPath)
    return;
  xBackupDeInitPref();
  gBackupPref = new VBackupPref(structureFile, dataFilePath);
  gBackupScheduler = new VBackupScheduler();
  sLastStructurePath = structureFile.GetPath();
  sLastDataPath = dataFilePath;
}

void xBackupDeInitPref() {
  // The scheduler is deleted before the settings.
  delete gBackupScheduler;
  gBackupScheduler = nullptr;
  delete gBackupPref;
  gBackupPref = nullptr;
  sLastStructurePath.Clear();
  sLastDataPath.Clear();
}

void xBackupInitJournal(const VFilePath& logsFolder) {
  delete gBackupJournal;
  gBackupJournal = nullptr;
  VString name;
  // The localized journal name is used only if it is a valid file name.
  if (!gs(name, 3100, 95) || !VFilePath::IsValidName(name)) name = Text("Backup Journal.txt");
  VFilePath journal = logsFolder;
  // gBackupJournal stays null when the logs folder is invalid or the name cannot be added to it.
  if (journal.IsValid() && journal.ToSubFile(name)) gBackupJournal = new VBackupJournal(journal);
}

void xBackupLoadPref(const VFilePath& structureFile, const VString& dataFilePath, bool useDefaultPolicy,
                     const VFilePath& logsFolder) {
  // Settings are created on load only when the caller asks for the default policy and
  // UseDefaultBackupPolicy allows it.
  bool createSettings = useDefaultPolicy && UseDefaultBackupPolicy();
  xBackupInitJournal(logsFolder);
  xBackupInitPref(structureFile, dataFilePath);
  // The journal and the objects are set up before Load, which uses the new gBackupPref.
  gBackupPref->Load(createSettings);
}
