// The restore process, journal integration, the data files of a backup and the rollback.
#include "tools/backup/restore.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/text/file_kinds.h"
#include "core/text/localization_manager.h"
#include "engine/strata_base.h"
#include "engine/strata_errors.h"
#include "engine/strata_journal.h"
#include "engine/strata_manager.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vtask_mgr.h"
#include "process/q7_task_launch.h"
#include "process/task_queries.h"
#include "structure/headless_dialogs.h"
#include "structure/q7_database.h"
#include "tools/backup/archive.h"
#include "tools/backup/archive_layers.h"
#include "tools/backup/journal_dialogs.h"
#include "ui/file_dialogs.h"

using namespace kelp;
namespace fs = std::filesystem;

// Holds the number of the running restore task started by StartBackupRestoreProcess, and 0 when
// none runs. xBackupRestoreTask resets it to 0 when its run ends.
std::atomic<int32_t> gXBackupDialTask{0};

namespace {

// Guards both fault hooks. The setters and readers take it, so a hook can be replaced while
// another thread extracts or rolls back.
std::mutex sHookLock;
std::function<VError(eExtractStep, const VFilePath&)> sExtractHook;
std::function<VError()> sRollbackHook;

// Hands a step of the data-file swap to the extract hook. A non-OK result makes that step fail
// before it touches the disk, and with no hook set every step gets VE_OK. The lock is held while
// the hook runs.
VError Inject(eExtractStep step, const VFilePath& path) {
  std::lock_guard<std::mutex> lock(sHookLock);
  return sExtractHook ? sExtractHook(step, path) : VE_OK;
}

VString Text(const char* utf8) { return VString(utf8); }
std::string Native(const VFilePath& path) { return path.GetPath().ToUTF8(); }
// Turns a std::filesystem path into a VFilePath. For a folder it adds a trailing '/' when one is
// missing, so "/tmp/x" becomes "/tmp/x/".
VFilePath FromNative(const fs::path& path, bool folder) {
  std::string text = path.string();
  if (folder && (text.empty() || text.back() != '/')) text += '/';
  return VFilePath(VString(text));
}

// Throws the error with the path as its "path" parameter and returns the same code, so a caller
// can write "return Raise(...)".
VError Raise(VError code, const VFilePath& path) {
  StThrowError(code).SetParameter("path", path.GetPath());
  return code;
}
VError Raise(VError code, const std::string& path) {
  StThrowError(code).SetParameter("path", VString(path));
  return code;
}

// Adopts the retained manager, so the reference is released when the VRefPtr goes.
VRefPtr<CStrataManager> Manager() { return VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager()); }

// The files of the open application database: its structure, data and journal files.
struct FileID {
  // Device and inode from stat. They name a file whatever path reaches it, so a restore target
  // reached through another path or a link still matches an open file.
  dev_t device;
  ino_t inode;
  bool operator<(const FileID& other) const {
    return device != other.device ? device < other.device : inode < other.inode;
  }
};
// Gathers the paths reported by the database and by its strata base, then keeps the identity of
// each one that stat finds. Duplicates fold into one set element, and paths that do not exist are
// dropped. With no application database the set is empty.
std::set<FileID> OpenDatabaseFiles() {
  std::set<FileID> ids;
  VQ7Database* database = VQ7Database::GetApplicationDatabase();
  if (!database) return ids;
  std::vector<std::string> paths;
  if (VFile* file = database->GetStructureFile()) paths.push_back(Native(file->GetPath()));
  if (VFile* file = database->GetDataFile()) paths.push_back(Native(file->GetPath()));
  if (CStrataBase* base = database->GetStrataBase()) {
    VRefPtr<VFile> structure = VRefPtr<VFile>::Adopt(base->RetainBaseFile());
    if (structure) paths.push_back(Native(structure->GetPath()));
    VString dataPath;
    base->GetDataFilePath(dataPath);
    if (!dataPath.IsEmpty()) paths.push_back(dataPath.ToUTF8());
    VRefPtr<VFile> journal = VRefPtr<VFile>::Adopt(base->RetainJournalFile());
    if (journal) paths.push_back(Native(journal->GetPath()));
  }
  for (const std::string& path : paths) {
    struct stat info{};
    if (::stat(path.c_str(), &info) == 0) ids.insert({info.st_dev, info.st_ino});
  }
  return ids;
}
bool IsOpenDatabaseFile(const std::set<FileID>& ids, const VFilePath& path) {
  struct stat info{};
  // False when nothing is open or when the target does not exist yet. Only a path that already
  // names one of the open files is refused.
  return !ids.empty() && ::stat(Native(path).c_str(), &info) == 0 && ids.count({info.st_dev, info.st_ino});
}

// A base opened on a structure (and its data) for a replay, closed when it goes.
struct StReplayBase {
  VRefPtr<CStrataBase> base;
  // On failure base stays null and *outError, when given, holds the code. A missing structure is
  // reported as VE_FILE_NOT_FOUND before any open is tried. A missing or empty data path is not an
  // error: the base is then open on the structure alone. A data file that fails to open closes the
  // base again.
  StReplayBase(const VFilePath& structure, const VFilePath& data, VError* outError) {
    VError error = VE_OK;
    VRefPtr<CStrataManager> manager = Manager();
    VRefPtr<VFile> structureFile = VRefPtr<VFile>::Adopt(new VFile(structure));
    if (!manager || structure.IsEmpty() || !structureFile->Exists()) {
      if (outError) *outError = Raise(VE_FILE_NOT_FOUND, structure);
      return;
    }
    base = VRefPtr<CStrataBase>::Adopt(manager->OpenBase(structureFile.Get(), 2, &error, true));
    if (!base) {
      if (outError) *outError = error ? error : VE_FILE_CANNOT_OPEN;
      return;
    }
    VRefPtr<VFile> dataFile = VRefPtr<VFile>::Adopt(new VFile(data));
    if (!data.IsEmpty() && dataFile->Exists()) {
      if (!base->OpenData(dataFile.Get(), 18, 0, &error, true)) {
        if (outError) *outError = error ? error : VE_FILE_CANNOT_OPEN;
        Close();
      }
    }
  }
  VError Close() {
    VError error = VE_OK;
    if (base) {
      // Forget detaches the pointer first, so the destructor's second Close finds no base and does
      // nothing.
      CStrataBase* raw = base.Forget();
      error = raw->CloseAndRelease(true);
      // A base that could not write its records hands them to the manager when released.
      if (error) raw->Release();
    }
    return error;
  }
  ~StReplayBase() { Close(); }
};

}  // namespace

void SetExtractDataFilesFaultHook(std::function<VError(eExtractStep, const VFilePath&)> hook) {
  std::lock_guard<std::mutex> lock(sHookLock);
  sExtractHook = std::move(hook);
}

void SetRollbackIntegrationFaultHook(std::function<VError()> hook) {
  std::lock_guard<std::mutex> lock(sHookLock);
  sRollbackHook = std::move(hook);
}

// ---- journal integration

namespace {

// IntegrateJournalFile; with cut false, the journal is never cut (the caller cuts it later).
VError IntegrateJournal(const VFile* journal, CStrataBase* base, sLONG8 from, sLONG8 to, sLONG8* outCount,
                        VProgressIndicator* progress, bool cut, VFilePath* outSafetyCopy) {
  // With no journal, no base or no parser it returns VE_OK and leaves the count at 0.
  if (outCount) *outCount = 0;
  VRefPtr<CStrataManager> manager = Manager();
  VRefPtr<CStrataJournalParser> parser;
  if (manager) parser = VRefPtr<CStrataJournalParser>::Adopt(manager->NewJournalParser());
  if (!journal || !base || !parser) return VE_OK;

  // The safety copy, beside the journal.
  VString name, extension;
  journal->GetPath().GetFileName(name, false);
  journal->GetPath().GetExtension(extension);
  // The copy is named after the journal with a time stamp between name and extension. It is made
  // before the journal is parsed or cut, so it keeps the journal as it was.
  VFilePath copy = journal->GetPath();
  copy.ToParent();
  VString copyName = name + ComputeTimeStamp() + extension;
  copy.ToSubFile(copyName);
  if (!journal->Exists()) return Raise(VE_FILE_NOT_FOUND, journal->GetPath());
  std::error_code ec;
  // copy_options::none refuses to overwrite, so an existing copy of the same name fails with
  // VE_FILE_ALREADY_EXISTS rather than being replaced.
  if (!fs::copy_file(Native(journal->GetPath()), Native(copy), fs::copy_options::none, ec))
    return Raise(ec == std::errc::file_exists ? VE_FILE_ALREADY_EXISTS : VE_FILE_IO, copy);
  if (outSafetyCopy) *outSafetyCopy = copy;

  sLONG8 count = 0;
  // A journal that cannot be read is an error, never a successful replay of nothing.
  VError error = parser->Open(journal, count, progress, 0);
  if (error) return error;
  VUUID link;
  base->GetJournalDataLink(link);
  // A base without a journal link, or a journal made for other data, is refused before any
  // operation is replayed.
  if (link.IsNull() || !parser->IsValidForData(link)) {
    parser->CloseJournal();
    StThrowError(VE_DB_JOURNAL_OTHER_DATA).SetParameter("path", journal->GetPath().GetPath());
    return VE_DB_JOURNAL_OTHER_DATA;
  }
  // Errors left over from the opening and the checks are cleared, so only the replay's own errors
  // remain.
  GetCurrentErrorContext().Clear();
  error = base->IntegrateJournal(parser.Get(), from, to, outCount, progress);
  // Only a replay with a stopping point (to not 0) that succeeded and may cut closes the parser at
  // to. Every other case closes the journal unchanged.
  if (!error && to != 0 && cut)
    error = parser->Close(to);
  else
    parser->CloseJournal();
  return error;
}

// Cuts journal after operation number to.
VError CutJournal(const VFile* journal, sLONG8 to) {
  // With no manager or parser the error is VE_MEMORY_FULL. Open has to succeed before Close(to)
  // can cut.
  VRefPtr<CStrataManager> manager = Manager();
  VRefPtr<CStrataJournalParser> parser =
      manager ? VRefPtr<CStrataJournalParser>::Adopt(manager->NewJournalParser()) : nullptr;
  if (!parser) return VE_MEMORY_FULL;
  sLONG8 count = 0;
  if (VError error = parser->Open(journal, count, nullptr, 0)) return error;
  return parser->Close(to);
}

}  // namespace

VError IntegrateJournalFile(const VFile* journal, CStrataBase* base, sLONG8 from, sLONG8 to, sLONG8* outCount,
                            VProgressIndicator* progress, bool, VFilePath* outSafetyCopy) {
  // Always cuts after a bounded replay, whatever its bool argument says.
  return IntegrateJournal(journal, base, from, to, outCount, progress, true, outSafetyCopy);
}

// ---- the restore process

VString ComputeRestoreEntryName(const VString& storedPath, const VString& extra, VString& ioFirstExternalDataName) {
  // Only external-data entries are renamed. The first one fixes the name for all the others. For
  // example, "Base.ExternalData/img/a.png" becomes "Base.ExternalData/", and each later external
  // entry returns that same name, so the whole folder is matched by one fNotToRestore entry. A
  // stored path without the marker is used whole.
  if (!extra.EqualTo(Text(kArchiveExtraExternalData), CompareOptions::Strict)) return storedPath;
  if (ioFirstExternalDataName.IsEmpty()) {
    std::string path = storedPath.ToUTF8();
    const std::string marker = ".ExternalData/";
    size_t at = path.find(marker);
    ioFirstExternalDataName = at == std::string::npos ? storedPath : VString(path.substr(0, at + marker.size()));
  }
  return ioFirstExternalDataName;
}

namespace {

VString LocalizedString(sLONG group, sLONG index) {
  VString text;
  LocalizeQ7String(group, index, text);
  return text;
}

}  // namespace

VBackupRestoreResult RunBackupRestore(const VBackupRestoreTaskParam& param) {
  VBackupRestoreResult result;
  bool integrate = param.fIntegrateJournal;
  // The destination is created with all its missing parents. A failure there ends the run before
  // the archive is opened.
  VRefPtr<VFolder> destination = VRefPtr<VFolder>::Adopt(new VFolder(param.fDestinationFolder));
  if (!destination->Exists()) {
    if (VError error = destination->CreateRecursive()) {
      result.extraction = Raise(error, param.fDestinationFolder);
      attention(LocalizedString(3100, 83) + Text(" ") + param.fDestinationFolder.GetPath());
      return result;
    }
  }

  VArchiveUnStreamWrapper archive;
  VRefPtr<VFile> archiveFile = VRefPtr<VFile>::Adopt(new VFile(param.fArchive));
  archive.SetSourceFile(archiveFile.Get());
  archive.SetDestinationFolder(param.fDestinationFolder);
  // The catalogue is read first. It fills the entries whose flags the loop below sets before
  // ProceedFile extracts them.
  VError catalogError = archive.ProceedCatalog();
  // An archive whose catalogue cannot be read has no entries; it is still reported, with its path.
  if (catalogError) GetCurrentErrorContext().Clear();

  VFilePath restoredStructure, restoredData;
  VString firstExternalData;
  // Taken once, before extraction, so the refusals are judged against the files open at the start.
  std::set<FileID> openFiles = OpenDatabaseFiles();
  VError refusal = VE_OK;
  for (auto& entry : archive.GetCatalog()) {
    const VString& extra = entry->GetExtra();
    // When the journal will be integrated, the data, structure and external-data entries are
    // needed for the replay. fNotToRestore cannot drop them.
    bool always = false;
    if (integrate) {
      if (extra.EqualTo(Text(kArchiveExtraDataFile), CompareOptions::Strict)) {
        restoredData = entry->GetFile();
        always = true;
      } else if (extra.EqualTo(Text(kArchiveExtraStructFile), CompareOptions::Strict)) {
        restoredStructure = entry->GetFile();
        always = true;
      } else if (extra.EqualTo(Text(kArchiveExtraExternalData), CompareOptions::Strict)) {
        always = true;
      }
    }
    VString name = ComputeRestoreEntryName(entry->GetStoredPath(), extra, firstExternalData);
    if (!always && param.fNotToRestore.count(name)) entry->SetExtractFlag(false);
    // An entry that would overwrite a file of the open database is skipped and listed in refused.
    // Only the first refusal is raised, and the others only join the list.
    if (entry->GetExtractFlag() && IsOpenDatabaseFile(openFiles, entry->GetFile())) {
      entry->SetExtractFlag(false);
      result.refused.push_back(entry->GetFile());
      if (!refusal) refusal = Raise(VE_FILE_BUSY, entry->GetFile());
    }
  }

  // The callback only yields, so other tasks run during a long extraction, and it never asks to
  // stop.
  archive.SetProgressCallBack([](eCallBackAction, uint64_t, uint64_t, bool&) { std::this_thread::yield(); });
  // Catalogue errors come first, then extraction errors. A refusal is reported only when both
  // succeed, so a partly refused restore still counts as failed.
  VError extraction = catalogError ? catalogError : archive.ProceedFile();
  if (!extraction) extraction = refusal;
  result.extraction = extraction;

  // On success without integration a message is shown. With integration the user confirms first,
  // and the headless answer is yes. A stop (kArchiveErrStopped) shows no alert.
  if (extraction == VE_OK) {
    if (!integrate)
      attention(3100, 80);
    else
      integrate = DoConfirm(LocalizedString(3100, 134), nullptr, nullptr, EHeadlessAnswer::kYes);
  } else if (extraction != kArchiveErrStopped) {
    if (catalogError) Raise(catalogError, param.fArchive);
    attention(LocalizedString(3100, 83) + Text(" ") + param.fArchive.GetPath());
  }

  if (integrate && extraction == VE_OK) {
    // The structure restored from the archive is preferred. The parameter's structure is used only
    // when the archive held none.
    VFilePath structure = restoredStructure.IsEmpty() ? param.fStructureFile : restoredStructure;
    VError openError = VE_OK;
    StReplayBase replay(structure, restoredData, &openError);
    // When the base did not open, the dialog loop below never runs, and the open error is the
    // integration result.
    if (!replay.base) {
      result.integration = openError;
    }
    VGetFileDialog dialog;
    VFileDialogFilter filter;
    filter.AddFileKind(VString(std::u16string(kQ7VendorDomainPrefix)) + Text(".q7.backup.journalFile"));
    filter.AddFileKind(VString(std::u16string(kQ7JournalFileKind)));
    dialog.SetFilter(filter);
    bool again = true;
    // Offers journals one at a time until the dialog is cancelled, an integration fails, or the
    // user declines another.
    while (again && replay.base) {
      VFilePath chosen;
      if (!dialog.RunAndGetFilePath(chosen)) break;
      VFilePath journal = chosen;
      // For a .q7bl archive the journal is taken as the first catalogue entry once extracted. If
      // reading or extracting fails, its errors are cleared and the dialog is shown again instead
      // of replaying.
      if (chosen.MatchExtension(Text("q7bl"))) {
        // A log archive: its journal is extracted into "<name>.integrate" beside it.
        VString name;
        chosen.GetFileName(name, false);
        VFilePath folder = chosen;
        folder.ToParent();
        folder.ToSubFolder(name + Text(".integrate"));
        VArchiveUnStreamWrapper logArchive;
        VRefPtr<VFile> logFile = VRefPtr<VFile>::Adopt(new VFile(chosen));
        logArchive.SetSourceFile(logFile.Get());
        logArchive.SetDestinationFolder(folder);
        journal = VFilePath();
        if (logArchive.ProceedCatalog() == VE_OK && !logArchive.GetCatalog().empty()) {
          std::error_code ignored;
          fs::create_directories(Native(folder), ignored);
          if (logArchive.ProceedFile() == VE_OK) journal = logArchive.GetCatalog().front()->GetFile();
        }
        if (journal.IsEmpty()) {
          GetCurrentErrorContext().Clear();
          continue;  // the dialog comes back
        }
      }
      VRefPtr<VFile> journalFile = VRefPtr<VFile>::Adopt(new VFile(journal));
      sLONG8 count = 0;
      VRefPtr<VProgressIndicator> progress = VRefPtr<VProgressIndicator>::Adopt(new VProgressIndicator);
      // The range 0 to 0 replays the whole journal and, because to is 0, leaves it uncut.
      VError error = IntegrateJournalFile(journalFile.Get(), replay.base.Get(), 0, 0, &count, progress.Get());
      if (error) {
        result.integration = error;
        VString text = Text("The journal could not be integrated: ") + journal.GetPath();
        ShowErrorDialog(text);
        break;
      }
      ++result.journalsIntegrated;
      result.lastCount = count;
      VString question = LocalizedString(3100, 135);
      FormatLocalizedParameter(question, "count", VString(std::to_string(count)));
      again = DoConfirm(question, nullptr, nullptr, EHeadlessAnswer::kYes);
    }
    // The close error is recorded only when no integration error came first.
    if (VError error = replay.Close(); error && !result.integration) result.integration = error;
  }
  return result;
}

void xBackupRestoreTask(VQ7TaskConcrete*, IRefCountable* parameter) {
  // The result is dropped; the task ends by clearing the running-task number.
  if (auto* param = dynamic_cast<VBackupRestoreTaskParam*>(parameter)) RunBackupRestore(*param);
  gXBackupDialTask.store(0);
}

int32_t StartBackupRestoreProcess(VBackupRestoreTaskParam* param) {
  int32_t number = NewQ7Task(&xBackupRestoreTask, 0, Text("RestoreProcess"), kTaskKindRestore, 0u, param, nullptr);
  // Only a started task (number above 0) is recorded.
  if (number > 0) gXBackupDialTask.store(number);
  return number;
}

// ---- the restore of the restore dialog

std::atomic<int32_t> gRestoreDialogProcess{0};

void procInitRestore(VQ7TaskConcrete* process, IRefCountable* parameter) {
  // Marks a restore dialog as running; xBackupOpenRestoreDialog refuses a second while it is set.
  gRestoreDialogProcess.store(process ? process->GetNumber() : 0);
  VRefPtr<VQ7RestoreProcParam> param(dynamic_cast<VQ7RestoreProcParam*>(parameter));
  if (param) {
    VTaskMgr::YieldNow();
    VError error = VE_OK;
    auto destination = VRefPtr<VFolder>::Adopt(new VFolder(param->fDestinationFolder));
    if (!destination->Exists()) error = destination->CreateRecursive();
    if (error == VE_OK) {
      VArchiveUnStreamWrapper archive;
      auto archiveFile = VRefPtr<VFile>::Adopt(new VFile(param->fArchive));
      archive.SetSourceFile(archiveFile.Get());
      archive.SetDestinationFolder(param->fDestinationFolder);
      error = archive.ProceedCatalog();
      VError refusal = VE_OK;
      if (error == VE_OK) {
        std::set<FileID> openFiles = OpenDatabaseFiles();
        for (auto& entry : archive.GetCatalog()) {
          if (IsOpenDatabaseFile(openFiles, entry->GetFile())) {
            entry->SetExtractFlag(false);
            if (!refusal) refusal = Raise(VE_FILE_BUSY, entry->GetFile());
          }
        }
        // Reports progress as a percentage, for example 50 of 200 bytes gives 25, with 0 when the
        // total is 0. It reads the stop request on each call, so setting fStopRequest from another
        // task ends the extraction.
        archive.SetProgressCallBack([&param](eCallBackAction action, uint64_t done, uint64_t total, bool& stop) {
          if (action == eCallBackProgress) param->fProgress.store(total == 0 ? 0 : int32_t(done * 100 / total));
          stop = param->fStopRequest.load();
          VTaskMgr::YieldNow();
        });
        error = archive.ProceedFile();
        // An extraction error is kept over the refusal, as in RunBackupRestore.
        if (error == VE_OK) error = refusal;
      }
    }
    param->fResult = error;
    if (error != VE_OK) {
      if (param->fShowAlerts && error != kArchiveErrStopped) attention(3100, 83);
      // Any failure, a stop included, sets the stop request. The caller reads it after the task
      // ends to learn that the restore failed.
      param->fStopRequest.store(true);
    } else if (param->fShowAlerts) {
      attention(3100, 80);
    }
  }
  gRestoreDialogProcess.store(0);
}

// Blocks until the restore task ends. It returns true and fills outDestination only when an
// archive was given or chosen, the destination is valid, no other restore dialog runs, the task
// started, and the task did not end with its stop request set.
bool xBackupOpenRestoreDialog(VFilePath& outDestination, const VFilePath* archive, const VFilePath* destination) {
  outDestination = VFilePath();
  VFilePath chosen;
  if (archive && archive->IsValid()) {
    chosen = *archive;
  } else {
    VGetFileDialog dialog;
    VFileDialogFilter filter;
    VString prefix{std::u16string(kQ7VendorDomainPrefix)};
    filter.AddFileKind(prefix + Text(".q7.backup.database"));
    filter.AddFileKind(prefix + Text(".q7.backup.journalFile"));
    dialog.SetFilter(filter);
    if (!dialog.RunAndGetFilePath(chosen)) return false;
  }
  if (!destination || !destination->IsValid()) return false;
  if (gRestoreDialogProcess.load() != 0) return false;  // one restore dialog at a time
  auto param = VRefPtr<VQ7RestoreProcParam>::Adopt(new VQ7RestoreProcParam);
  param->fArchive = chosen;
  param->fDestinationFolder = *destination;
  param->fShowAlerts = false;
  uint32_t uniqueID = 0;
  int32_t number = NewQ7Task(&procInitRestore, 0, Text("RestoreProcess"), kTaskKindRestore, 0u, param.Get(), &uniqueID);
  if (number <= 0) return false;
  // Stored here as well, so a second call made before the task itself runs is already refused.
  gRestoreDialogProcess.store(number);
  WaitTaskTermination(number, uniqueID);
  if (param->fStopRequest.load()) return false;
  outDestination = *destination;
  return true;
}

// ---- the data files of a backup

VError ExtractVectorOfDataFiles(const VFilePath& archivePath, const VFilePath& folder, std::vector<VFilePath>& outFiles) {
  // An empty archive path, an empty folder or a missing archive gives VE_OK with an empty list.
  // The fault hook is consulted before the folder is created.
  outFiles.clear();
  if (archivePath.IsEmpty() || folder.IsEmpty() || !fs::exists(Native(archivePath))) return VE_OK;
  if (VError error = Inject(eExtractStep::kReadArchive, archivePath)) return error;
  std::error_code ec;
  fs::create_directories(Native(folder), ec);
  if (ec) return Raise(VE_FOLDER_CANNOT_CREATE, folder);
  VArchiveUnStreamWrapper archive;
  VRefPtr<VFile> file = VRefPtr<VFile>::Adopt(new VFile(archivePath));
  archive.SetSourceFile(file.Get());
  archive.SetDestinationFolder(folder);
  if (VError error = archive.ProceedCatalog()) return error;
  const VArchiveCatalog* dataEntry = nullptr;
  // Only the first data-file entry counts. Its companions are the files of the same path with the
  // index and sync extensions.
  for (auto& entry : archive.GetCatalog())
    if (entry->GetExtra().EqualTo(Text(kArchiveExtraDataFile), CompareOptions::Strict)) {
      dataEntry = entry.get();
      break;
    }
  std::vector<VFilePath> companions;
  if (dataEntry) {
    for (std::u16string_view extension : {kQ7DataIndexFileExtension, kQ7SyncDataExtension, kQ7SyncHeaderExtension}) {
      VFilePath companion = dataEntry->GetFile();
      companion.SetExtension(VString(std::u16string(extension)));
      companions.push_back(companion);
    }
  }
  // The flag is set on every entry, so only the data file, its companions and the external-data
  // entries are extracted. outFiles lists their paths in catalogue order.
  for (auto& entry : archive.GetCatalog()) {
    bool wanted = entry.get() == dataEntry ||
                  entry->GetExtra().EqualTo(Text(kArchiveExtraExternalData), CompareOptions::Strict);
    for (const VFilePath& companion : companions)
      if (!entry->GetFile().IsEmpty() && entry->GetFile().GetPath() == companion.GetPath()) wanted = true;
    entry->SetExtractFlag(wanted);
    if (wanted) outFiles.push_back(entry->GetFile());
  }
  return archive.ProceedFile();
}

namespace {

// The moves of one replacement of data files, undone in reverse order on failure.
class VDataFilesSwap {
 public:
  // The paths are kept in native form because every move works through std::filesystem.
  VDataFilesSwap(const VFilePath& destination, const VFilePath& temporary, bool keepOld, const VString& suffix)
      : fDestination(Native(destination)), fTemporary(Native(temporary)), fKeepOld(keepOld), fSuffix(suffix.ToUTF8()) {}

  VError Run(const VFilePath& archive, const VFile* structureFile);
  // Puts back what was moved: the new files leave, the set-aside ones take their names again.
  void Undo();
  // Forgets the set-aside files (deleted unless kept).
  void Commit();
  const std::vector<std::pair<fs::path, fs::path>>& GetSetAside() const { return fSetAside; }

 private:
  VError SetAside(const fs::path& current, bool folder);
  VError MoveIn(const fs::path& from, const fs::path& to);

  // fSetAside, fMovedIn and fCreatedFolders record each completed move in order, so Undo reverses
  // exactly what happened. fAsideCount numbers the hidden aside names within one swap.
  fs::path fDestination, fTemporary;
  bool fKeepOld;
  std::string fSuffix;
  std::vector<std::pair<fs::path, fs::path>> fSetAside;  // (original name, aside name)
  std::vector<fs::path> fMovedIn;
  std::vector<fs::path> fCreatedFolders;
  int fAsideCount = 0;
};

VError VDataFilesSwap::SetAside(const fs::path& current, bool folder) {
  // Each file or folder already at the target is renamed out of the way. With keepOld it gets the
  // suffix before its extension: with suffix "-2.", "Data.q7d" becomes "Data-2.q7d". A folder
  // drops the suffix's trailing dot, so "Data.ExternalData" becomes "Data-2.ExternalData". Without
  // keepOld it gets a hidden name made of the process id and a counter.
  if (VError error = Inject(eExtractStep::kSetAside, FromNative(current, folder))) return error;
  fs::path aside;
  if (fKeepOld) {
    std::string suffix = fSuffix;
    if (folder && !suffix.empty() && suffix.back() == '.') suffix.pop_back();
    std::string stem = current.stem().string(), extension = current.extension().string();
    if (folder)
      aside = current.parent_path() / (stem + suffix + extension);
    else
      aside = current.parent_path() / (stem + (suffix.empty() ? std::string(".") : suffix) +
                                       (extension.empty() ? std::string() : extension.substr(1)));
  } else {
    aside = current.parent_path() / (".q7-replaced-" + std::to_string(::getpid()) + "-" +
                                     std::to_string(++fAsideCount) + "-" + current.filename().string());
  }
  std::error_code ec;
  // The name is checked with symlink_status, so a link there counts even when it points nowhere,
  // and nothing at the aside name is ever overwritten.
  if (fs::exists(fs::symlink_status(aside, ec))) return Raise(VE_FILE_ALREADY_EXISTS, aside.string());
  fs::rename(current, aside, ec);
  if (ec) return Raise(VE_FILE_CANNOT_RENAME, current.string());
  // Recorded only after the rename succeeded, so Undo renames back only what actually moved.
  fSetAside.emplace_back(current, aside);
  return VE_OK;
}

VError VDataFilesSwap::MoveIn(const fs::path& from, const fs::path& to) {
  if (VError error = Inject(eExtractStep::kMoveIn, FromNative(to, false))) return error;
  std::error_code ec;
  // Missing levels are created, and removed again on failure.
  std::vector<fs::path> missing;
  // Climbs from the target's folder to the first level that exists. The missing levels are then
  // created from the top down, and each one is recorded so Undo can remove it.
  for (fs::path parent = to.parent_path(); !parent.empty() && !fs::exists(parent, ec); parent = parent.parent_path())
    missing.push_back(parent);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!fs::create_directory(*it, ec) && ec) return Raise(VE_FOLDER_CANNOT_CREATE, it->string());
    fCreatedFolders.push_back(*it);
  }
  fs::rename(from, to, ec);
  if (ec) return Raise(VE_FILE_CANNOT_RENAME, to.string());
  fMovedIn.push_back(to);
  return VE_OK;
}

VError VDataFilesSwap::Run(const VFilePath& archive, const VFile* structureFile) {
  std::error_code ec;
  // The temporary folder is emptied first, so leftovers from an earlier run cannot join the
  // extracted list.
  fs::remove_all(fTemporary, ec);
  fs::create_directories(fTemporary, ec);
  if (ec) return Raise(VE_FOLDER_CANNOT_CREATE, fTemporary.string());
  std::vector<VFilePath> files;
  VError error = ExtractVectorOfDataFiles(archive, FromNative(fTemporary, true), files);
  if (error) return error;

  // Checked before anything moves: the data file opens with the structure.
  if (structureFile && structureFile->Exists()) {
    for (const VFilePath& file : files) {
      if (!file.MatchExtension(VString(std::u16string(kQ7DataFileExtension)))) continue;
      VRefPtr<CStrataManager> manager = Manager();
      VError openError = VE_OK;
      VRefPtr<CStrataBase> base =
          manager ? VRefPtr<CStrataBase>::Adopt(manager->OpenBase(structureFile, 0, &openError, false)) : nullptr;
      if (!base) return openError ? openError : VE_FILE_CANNOT_OPEN;
      VRefPtr<VFile> data = VRefPtr<VFile>::Adopt(new VFile(file));
      bool opened = base->OpenData(data.Get(), 0, 0, &openError, false);
      base->CloseAndRelease(true);
      (void)base.Forget();
      if (!opened) return Raise(openError ? openError : VE_DB_FILE_DAMAGED, file);
    }
  }

  // Folders of the destination that the archive brings anew (the external data folder) go aside
  // whole.
  for (const fs::directory_entry& entry : fs::directory_iterator(fTemporary, ec)) {
    if (!entry.is_directory()) continue;
    fs::path target = fDestination / entry.path().filename();
    if (fs::exists(fs::symlink_status(target, ec)))
      if ((error = SetAside(target, true))) return error;
  }
  for (const VFilePath& file : files) {
    fs::path source = Native(file);
    fs::path relative = source.lexically_relative(fTemporary);
    // Files that fall outside the temporary folder are skipped. Only paths inside it map to a
    // place under the destination.
    if (relative.empty() || *relative.begin() == "..") continue;
    fs::path target = fDestination / relative;
    if (fs::exists(fs::symlink_status(target, ec)))
      if ((error = SetAside(target, false))) return error;
    if ((error = MoveIn(source, target))) return error;
  }
  return VE_OK;
}

// Works in three steps. It removes the files that were moved in, then the folders it created
// (fs::remove leaves any that still hold files), then renames the set-aside entries back, latest
// first. remove_all clears whatever now holds an original name so the rename back can take it.
void VDataFilesSwap::Undo() {
  std::error_code ec;
  for (auto it = fMovedIn.rbegin(); it != fMovedIn.rend(); ++it) fs::remove(*it, ec);
  for (auto it = fCreatedFolders.rbegin(); it != fCreatedFolders.rend(); ++it) fs::remove(*it, ec);
  for (auto it = fSetAside.rbegin(); it != fSetAside.rend(); ++it) {
    fs::remove_all(it->first, ec);
    fs::rename(it->second, it->first, ec);
  }
  fMovedIn.clear();
  fCreatedFolders.clear();
  fSetAside.clear();
}

// With keepOld the old files stay under their suffixed names; otherwise they are deleted. The
// records are cleared either way, so a later Undo does nothing.
void VDataFilesSwap::Commit() {
  std::error_code ec;
  if (!fKeepOld)
    for (auto& [original, aside] : fSetAside) fs::remove_all(aside, ec);
  fMovedIn.clear();
  fCreatedFolders.clear();
  fSetAside.clear();
}

// A failed run is undone before the temporary folder is removed. The temporary folder is removed
// in every case.
VError SwapDataFiles(VDataFilesSwap& swap, const VFilePath& archive, const VFilePath& temporary,
                     const VFile* structureFile) {
  VError error = swap.Run(archive, structureFile);
  if (error) swap.Undo();
  std::error_code ec;
  fs::remove_all(Native(temporary), ec);
  return error;
}

}  // namespace

VError ExtractDataFiles(const VFilePath& archive, const VFilePath& destination, const VFilePath& temporary, bool keepOld,
                        const VString& suffix, const VFile* structureFile) {
  VDataFilesSwap swap(destination, temporary, keepOld, suffix);
  VError error = SwapDataFiles(swap, archive, temporary, structureFile);
  // Commit comes only after success; after a failure SwapDataFiles has already undone the moves.
  if (!error) swap.Commit();
  return error;
}

// ---- the rollback

VError RunRollback(VRollbackParam& param) {
  // The data files are swapped inside the data file's own folder, so a data path with no parent is
  // refused.
  if (param.fDataFile.IsEmpty()) return param.fResult = Raise(VE_FILE_NOT_FOUND, param.fDataFile);
  VFilePath dataFolder = param.fDataFile;
  if (!dataFolder.ToParent()) return param.fResult = Raise(VE_FILE_NOT_FOUND, param.fDataFile);

  // The chosen row must be an operation of the journal: it becomes an operation number.
  VRefPtr<VFile> journal = VRefPtr<VFile>::Adopt(new VFile(param.fJournal));
  sLONG8 to = 0;
  {
    VRefPtr<CStrataManager> manager = Manager();
    VRefPtr<CStrataJournalParser> parser =
        manager ? VRefPtr<CStrataJournalParser>::Adopt(manager->NewJournalParser()) : nullptr;
    if (!parser) return param.fResult = VE_MEMORY_FULL;
    sLONG8 count = 0;
    if (VError error = parser->Open(journal.Get(), count, nullptr, 0)) return param.fResult = error;
    sLONG8 first = parser->GetFirstOperationNumber();
    parser->CloseJournal();
    // fOperationRow counts from 1 within the journal. With a first operation of 101 and row 3, the
    // replay stops after operation 103.
    if (param.fOperationRow < 1 || param.fOperationRow > count) {
      StThrowError(VE_INVALID_PARAMETER)
          .SetParameter("path", param.fJournal.GetPath())
          .SetParameter("operation", VString(std::to_string(param.fOperationRow)));
      return param.fResult = VE_INVALID_PARAMETER;
    }
    to = first + param.fOperationRow - 1;
  }

  VRefPtr<VFile> structure = VRefPtr<VFile>::Adopt(new VFile(param.fStructureFile));
  // Always keeps the old data files, under a time-stamp suffix, so a failed replay can put them
  // back.
  VDataFilesSwap swap(dataFolder, param.fTemporaryFolder, true, ComputeTimeStamp());
  VError error = SwapDataFiles(swap, param.fBackupArchive, param.fTemporaryFolder, structure.Get());
  if (error) return param.fResult = error;

  {
    StReplayBase replay(param.fStructureFile, param.fDataFile, &error);
    if (!error && replay.base) {
      // A fault hook fails the replay as the engine's own errors do (tests).
      std::function<VError()> hook;
      {
        std::lock_guard<std::mutex> lock(sHookLock);
        hook = sRollbackHook;
      }
      if (hook) error = hook();
      if (!error) {
        VRefPtr<VProgressIndicator> progress = VRefPtr<VProgressIndicator>::Adopt(new VProgressIndicator);
        // The replay runs from the start of the restored data up to the operation to, with cut
        // false. The journal is cut only after the base is flushed and closed.
        error = IntegrateJournal(journal.Get(), replay.base.Get(), 0, to, nullptr, progress.Get(), false, nullptr);
      }
    }
    // The cache is flushed only after a successful replay, so the data files hold the replay
    // before they are closed.
    if (!error && replay.base) Manager()->FlushCache(true, false, 206);
    VError closeError = replay.Close();
    if (!error) error = closeError;
  }
  // The replayed data is closed and safe: the journal now ends where the data does. Left longer, it
  // would hand the undone operations back to the data at its next opening.
  if (!error) error = CutJournal(journal.Get(), to);
  // A failed replay, close or cut undoes the swap, which puts the previous data files back under
  // their names.
  if (error) {
    swap.Undo();
    return param.fResult = error;
  }
  swap.Commit();
  return param.fResult = VE_OK;
}

void procRollback(VQ7TaskConcrete*, IRefCountable* parameter) {
  // The outcome is left in param.fResult.
  if (auto* param = dynamic_cast<VRollbackParam*>(parameter)) RunRollback(*param);
}
