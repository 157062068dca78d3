// The compaction and repair tool and CompactDatabase.
#include "tools/maintenance/compact_tools.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/text/file_kinds.h"
#include "engine/strata_base.h"
#include "engine/strata_errors.h"
#include "engine/strata_manager.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vprogress_indicator.h"
#include "platform/basalt/vtask.h"
#include "structure/q7_database.h"
#include "structure/strata_bag_keys.h"
#include "ui/file_dialogs.h"

using namespace kelp;
namespace fs = std::filesystem;

namespace {

// kelp's error for an archive path that names no folder.
constexpr VError kVE_NotAFolder = MakeVError(kCOMPONENT_KELP, 650);
// kelp's error for a file that was not found or not chosen.
constexpr VError kVE_NoFile = MakeVError(kCOMPONENT_KELP, 205);
// kelp's error for a call without language context.
constexpr VError kVE_NoContext = MakeVError(kCOMPONENT_KELP, 3);

// The lock guards both hooks: Inject and Now read them under it, so a hook set from another thread
// is never read half-assigned.
std::mutex sHookLock;
std::function<VError(ECompactReplaceStep, const VFilePath&, const VFilePath&)> sReplaceHook;
std::function<VTime()> sClock;

// Without a hook every step gets VE_OK. The answer is passed to the move calls as their third
// argument, which lets a test make any numbered step of a replacement fail.
VError Inject(ECompactReplaceStep step, const VFilePath& from, const VFilePath& to) {
  std::lock_guard<std::mutex> lock(sHookLock);
  return sReplaceHook ? sReplaceHook(step, from, to) : VE_OK;
}

// The clock hook fixes the time that names the dated archive folder; without it the real time is
// used.
VTime Now() {
  std::lock_guard<std::mutex> lock(sHookLock);
  return sClock ? sClock() : VTime::Now();
}

VString Text(const char* utf8) { return VString(utf8); }
VString Ext(std::u16string_view extension) { return VString(std::u16string(extension)); }
std::string Native(const VFilePath& path) { return GetSystemPath(path); }

VRefPtr<VFile> FileAt(const VFilePath& path) { return VRefPtr<VFile>::Adopt(new VFile(path)); }

// The path of a file named name in the folder of path.
VFilePath Sibling(const VFilePath& path, const VString& name) {
  VFilePath out = path;
  if (!out.ToParent() || !out.ToSubFile(name)) return VFilePath();
  return out;
}

VString NameWithoutExtension(const VFilePath& path) {
  VString name;
  path.GetFileName(name, false);
  return name;
}

// The same path with another extension.
VFilePath WithExtension(const VFilePath& path, std::u16string_view extension) {
  return Sibling(path, NameWithoutExtension(path) + Text(".") + Ext(extension));
}

// Removes the empty write-ahead log and the shared memory that SQLite's read-only connections leave
// beside a file they read (never a log with content).
void RemoveEmptySidecars(const VFilePath& path) {
  // Both files are removed only when the log exists with size 0 and its size could be read; errors
  // from the removals are ignored.
  std::error_code error;
  std::string wal = Native(path) + "-wal";
  if (fs::exists(wal, error) && fs::file_size(wal, error) == 0 && !error) {
    fs::remove(wal, error);
    fs::remove(Native(path) + "-shm", error);
  }
}

// Whether a SQLite write-ahead log with content lies beside the file: it belongs to that file.
bool HasWriteAheadLog(const VFilePath& path) {
  // A missing log makes file_size fail, which answers false, as does an empty log.
  std::error_code error;
  auto size = fs::file_size(Native(path) + "-wal", error);
  return !error && size > 0;
}

}  // namespace

void SetCompactReplaceFaultHook(std::function<VError(ECompactReplaceStep, const VFilePath&, const VFilePath&)> hook) {
  std::lock_guard<std::mutex> lock(sHookLock);
  sReplaceHook = std::move(hook);
}

void SetCompactClock(std::function<VTime()> clock) {
  std::lock_guard<std::mutex> lock(sHookLock);
  sClock = std::move(clock);
}

// Tries "base.ext", then "base_1.ext", "base_2.ext" and so on, up to 99999: with Data.x and
// Data_1.x present the answer is Data_2.x. symlink_status makes a dangling link count as taken.
// False for a null argument, a name the folder path cannot take, or when every number is used.
bool FindAvailableName(const VFolder* folder, const VFile* file, VFilePath& outPath) {
  if (!folder || !file) return false;
  VString base = NameWithoutExtension(file->GetPath()), extension;
  file->GetPath().GetExtension(extension);
  VString dotted = extension.IsEmpty() ? VString() : Text(".") + extension;
  for (int i = 0; i < 100000; ++i) {
    VString name = i == 0 ? base + dotted : base + Text("_") + VString(std::string_view(std::to_string(i))) + dotted;
    VFilePath candidate = folder->GetPath();
    if (!candidate.ToSubFile(name)) return false;
    std::error_code error;
    if (!fs::exists(fs::symlink_status(Native(candidate), error))) {
      outPath = candidate;
      return true;
    }
  }
  return false;
}

// The localized text chosen by repair is followed by the local time as " year-month-day
// hour-minute-second", with two-digit fields padded with zeros and the milliseconds dropped.
VString MakeArchiveFolderName(bool repair, const VTime& now) {
  sLONG year, month, day, hour, minute, second, ms;
  now.GetLocalTime(year, month, day, hour, minute, second, ms);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, " %d-%02d-%02d %02d-%02d-%02d", int(year), int(month), int(day), int(hour),
                int(minute), int(second));
  return DataToolsString(1012, repair ? 70 : 69) + Text(stamp);
}

// ================================================================================================
// CompactDataTools

CompactDataTools::CompactDataTools(VFile* structureFile, VFile* dataFile, VFile* targetFile, VQ7Database* database)
    : GenericDataTools(structureFile, dataFile, database), fTargetFile(targetFile) {}

CompactDataTools::~CompactDataTools() = default;

// A function-local static: one record of the last compaction for the whole process, shared by
// every tool and made on first use.
VDataToolsLastOperation& CompactDataTools::LastOperation() {
  static VDataToolsLastOperation last(kQ7LogKind_Compact);
  return last;
}

void CompactDataTools::GetCurrentDBLastOperationInfos(int32_t& outStatus, VTime& outTime, bool local) {
  LastOperation().Get(outStatus, outTime, local);
}

void CompactDataTools::ResetLastOperationInfos() { LastOperation().Reset(); }

// The international settings come from the opened base, else the database's base, else the raw
// base. outErr is reset after that, so an error from reading them does not stop the base's
// creation.
CStrataBase* CompactDataTools::CreateTargetBase(const VFile* file, VError& outErr) {
  StrataIntlSettings intl;
  if (fOpenedBase)
    intl = fOpenedBase->GetIntlMgr();
  else if (fDatabase && fDatabase->GetStrataBase())
    intl = fDatabase->GetStrataBase()->GetIntlMgr();
  else if (fRawBase)
    intl = fRawBase->RetainIntlMgr(nullptr, &outErr);
  outErr = VE_OK;
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  return manager->CreateBase(file, 2, &intl, &outErr, true);
}

// The repair page's recovery information is handed to the opened structure and cleared on the
// page; the scan then reads the data file into bag and new information. Only a successful scan
// keeps the bag in fScanResult and gives both to the page, and the base is closed either way.
VError CompactDataTools::ScanRun() {
  VError result = VE_OK;
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  CStrataBase* base = manager->OpenBase(fStructureFile.Get(), 34, &result, true);
  if (!base) return result;
  auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag);
  if (fRepairPage)
    if (CStrataRecoverInfo* info = fRepairPage->GetRecoverInfo()) {
      base->SetRecoverInfo(info);
      fRepairPage->SetRecoverInfo(nullptr);
    }
  CStrataRecoverInfo* info = nullptr;
  result = base->CompactInto(fDataFile.Get(), bag.Get(), &info, fFeedback.get());
  if (result == VE_OK) {
    fScanResult = bag;
    if (fRepairPage) {
      fRepairPage->SetRecoverInfo(info);
      fRepairPage->SetScanResult(bag.Get());
    }
  }
  // Nobody else asks for the recovery information: the engine's reference goes back.
  if (info) info->Release();
  base->CloseAndRelease(true);
  return result;
}

VError CompactDataTools::CheckCompactedFile(const VFile* file) {
  // The copy must open with the structure, read-only, and pass SQLite's quick check.
  VError error = VE_OK;
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  if (!fStructureOnly) {
    CStrataBase* base = manager->OpenBase(fStructureFile.Get(), 2, &error, false);
    if (base) {
      // A refusal that leaves the error at VE_OK still fails the check, as VE_DB_DATA_REFUSED.
      if (!base->OpenData(file, 18, 0, &error, false) && error == VE_OK) error = VE_DB_DATA_REFUSED;
      base->CloseAndRelease(true);
    }
  } else {
    // A structure-only run has no data file: the compacted file is itself the structure, so it is
    // opened as one.
    CStrataBase* base = manager->OpenBase(file, 2, &error, false);
    if (base) base->CloseAndRelease(true);
  }
  if (error == VE_OK) error = StrataQuickCheckFile(file);
  return error;
}

// Two free names are found in the source's folder first: "_Name_compacted.ext" for the staged copy
// and "Name_original.ext" for the set-aside original. Failures in steps 1 to 3 put things back and
// answer false; a failure in step 4 still answers true.
bool CompactDataTools::ReplaceFile(const VFile* source, const VFile* replacement, const VFilePath& archived) {
  const VFilePath& sourcePath = source->GetPath();
  auto folder = source->GetParent();
  VString extension;
  sourcePath.GetExtension(extension);
  VString dotted = extension.IsEmpty() ? VString() : Text(".") + extension;
  VFilePath staged, aside;
  if (!folder ||
      !FindAvailableName(folder.Get(), FileAt(Sibling(sourcePath, Text("_") + NameWithoutExtension(sourcePath) +
                                                                     Text("_compacted") + dotted)).Get(),
                         staged) ||
      !FindAvailableName(folder.Get(), FileAt(Sibling(sourcePath, NameWithoutExtension(sourcePath) +
                                                                     Text("_original") + dotted)).Get(),
                         aside))
    return false;
  auto stagedFile = FileAt(staged), asideFile = FileAt(aside);
  // 1. The compacted file next to the original under a name of its own (a copy when the archive
  // folder is on another file system), and checked there: from then on every step is a rename
  // inside one folder, of a file known to be whole.
  BeginLogIndentation(DataToolsString(8009, 5));
  bool ok = MoveFile(replacement, staged, Inject(ECompactReplaceStep::kMoveIn, replacement->GetPath(), staged)) == VE_OK;
  if (ok)
    if (VError check = CheckCompactedFile(stagedFile.Get())) {
      NotifyInternalError("The compacted file does not pass its check, error code is %d", int(NumberOfError(check)));
      RemoveEmptySidecars(staged);
      MoveFile(stagedFile.Get(), replacement->GetPath());
      ok = false;
    }
  EndLogIndentation();
  if (!ok) return false;
  // 2. The original set aside in its folder. A hard link keeps it under its own name meanwhile, so
  // that the name never stands empty; where links are not supported, it is renamed.
  BeginLogIndentation(DataToolsString(8009, 4));
  bool linked = false;
  VError error = Inject(ECompactReplaceStep::kSetAside, sourcePath, aside);
  if (error == VE_OK) {
    std::error_code linkError;
    // With the link the original has two names, its own and the set-aside one, so step 3's rename
    // can take over its own name with no moment where that name is missing.
    fs::create_hard_link(Native(sourcePath), Native(aside), linkError);
    linked = !linkError;
  }
  if (linked) {
    // The link is logged with the same calls as a move and marked as not failed.
    BeginMoveItem(sourcePath, aside);
    EndMoveItem(false);
  } else {
    error = MoveFile(source, aside, error);
  }
  EndLogIndentation();
  if (error != VE_OK) {
    RemoveEmptySidecars(staged);
    MoveFile(stagedFile.Get(), replacement->GetPath());
    return false;
  }
  // 3. The compacted file into the original's name: one rename, which takes the name from the link
  // at once, or the name the original left.
  BeginLogIndentation(DataToolsString(8009, 5));
  // The rename is attempted only when the hook let the step through; the log records the move
  // either way, as failed or not.
  error = Inject(ECompactReplaceStep::kMoveIn, staged, sourcePath);
  BeginMoveItem(staged, sourcePath);
  if (error == VE_OK) {
    std::error_code renameError;
    // std::filesystem::rename replaces an existing file at the destination, so over the original's
    // linked name it is a single step.
    fs::rename(Native(staged), Native(sourcePath), renameError);
    if (renameError) error = VE_FILE_CANNOT_RENAME;
  }
  EndMoveItem(error != VE_OK);
  // After the rename the staged name is gone; any empty sidecars the check left under it are
  // cleared.
  if (error == VE_OK) RemoveEmptySidecars(staged);
  if (error != VE_OK) {
    // Back as it was: the original under its name, the compacted file in the archive folder.
    if (linked) {
      std::error_code ignored;
      fs::remove(Native(aside), ignored);
    } else {
      MoveFile(asideFile.Get(), sourcePath);
    }
    RemoveEmptySidecars(staged);
    MoveFile(stagedFile.Get(), replacement->GetPath());
  }
  EndLogIndentation();
  if (error != VE_OK) return false;
  // 4. The set-aside original into the archive folder; when that fails it stays beside the new file
  // under its set-aside name, as the log says.
  BeginLogIndentation(DataToolsString(8009, 4));
  // The answer of this last move is ignored: the new file already holds the name, so the
  // replacement counts as done.
  MoveFile(asideFile.Get(), archived, Inject(ECompactReplaceStep::kArchive, aside, archived));
  EndLogIndentation();
  return true;
}

// The journal's path comes from the data's extra properties; nothing happens when there are none,
// no path is set, or the file does not exist.
void CompactDataTools::MoveJournal(const VFolder* sourceFolder) {
  if (!fDataExtraProperties) return;
  const VValueBag* journal = fDataExtraProperties->GetUniqueElement(LogFileBagKey::journal_file.GetName());
  VString path;
  if (!journal || !journal->GetString(LogFileBagKey::filepath.GetName(), path) || path.IsEmpty()) return;
  std::string text = path.ToUTF8();
  // "./Logs/x.journal" is relative to the data file's folder.
  if (text[0] == '.') {
    // The first two characters, "./", are dropped and the rest is joined directly to the data
    // folder's path with no separator added: "./Logs/x.journal" gives that folder's path followed
    // by "Logs/x.journal". A path of just "." or "./" leaves nothing to add.
    text = text.size() > 2 ? text.substr(2) : std::string();
    text = sourceFolder->GetPath().GetPath().ToUTF8() + text;
  }
  auto file = FileAt(VFilePath(VString(text)));
  if (!file->Exists()) return;
  VFilePath destination = fArchiveFolder->GetPath();
  VString name;
  file->GetName(name);
  if (!destination.ToSubFile(name)) return;
  BeginLogIndentation(DataToolsString(8009, 11));
  MoveFile(file.Get(), destination, Inject(ECompactReplaceStep::kMoveJournal, file->GetPath(), destination));
  EndLogIndentation();
}

VError CompactDataTools::MoveOriginals(const VFile* workFile) {
  VFile* source = fStructureOnly ? fStructureFile.Get() : fDataFile.Get();
  if (!fArchiveFolder || !source) return VE_OK;
  VFilePath archived;
  // A free name in the archive folder is required even when the originals are not replaced; with
  // none, the run answers VE_FILE_ALREADY_EXISTS.
  if (!FindAvailableName(fArchiveFolder.Get(), source, archived)) return VE_FILE_ALREADY_EXISTS;
  // The originals stay where they are unless the compacted files take their place: a data file is
  // never moved away without another taking its name.
  if (!fReplaceOriginals) return VE_OK;
  if (!fStructureOnly && HasWriteAheadLog(source->GetPath())) {
    // Changes not yet folded into the original lie beside it: its name is not given to the copy,
    // which the archive folder keeps.
    NotifyInternalError("The original file has a write-ahead log beside it; it was not replaced");
    return VE_FILE_CANNOT_RENAME;
  }
  // A structure-only run replaces the structure with the work file; otherwise the target data
  // file, made in the archive folder, takes the data file's name.
  const VFile* replacement = fStructureOnly ? workFile : fTargetFile.Get();
  if (!ReplaceFile(source, replacement, archived)) return VE_FILE_CANNOT_RENAME;
  auto sourceFolder = source->GetParent();
  if (!sourceFolder) return VE_OK;
  // External data folders (not for a structure or a recovery).
  if (!fStructureOnly && !fRecoverMode) {
    // The original's ".ExternalData" folder goes into the archive under the archived file's name,
    // and then the target's folder of the same kind, if there is one, comes out of the archive
    // into the original's place.
    VFilePath external = Sibling(source->GetPath(), NameWithoutExtension(source->GetPath()) + Text(".ExternalData"));
    auto externalFolder = VRefPtr<VFolder>::Adopt(new VFolder(VFilePath(external.GetPath() + Text("/"))));
    if (externalFolder->Exists()) {
      VFilePath to = fArchiveFolder->GetPath();
      to.ToSubFolder(NameWithoutExtension(archived) + Text(".ExternalData"));
      MoveFolder(externalFolder.Get(), to, Inject(ECompactReplaceStep::kMoveExternal, externalFolder->GetPath(), to));
    }
    VFilePath targetExternal = fArchiveFolder->GetPath();
    targetExternal.ToSubFolder(NameWithoutExtension(fTargetFile->GetPath()) + Text(".ExternalData"));
    auto targetExternalFolder = VRefPtr<VFolder>::Adopt(new VFolder(targetExternal));
    if (targetExternalFolder->Exists()) MoveFolder(targetExternalFolder.Get(), externalFolder->GetPath());
  }
  // The journal.
  if ((!fStructureOnly && fRepair) || (fEngineCompaction && !fKeepJournal)) MoveJournal(sourceFolder.Get());
  // The index file.
  VFilePath sourceIndex = fStructureOnly ? WithExtension(source->GetPath(), kQ7StructureIndexFileExtension)
                                         : WithExtension(source->GetPath(), kQ7DataIndexFileExtension);
  auto sourceIndexFile = FileAt(sourceIndex);
  VFilePath archivedIndex;
  // From here on no failure changes the answer: without a free name, or when the original index
  // cannot be archived, the index files stay where they are and the run still answers VE_OK.
  if (!FindAvailableName(fArchiveFolder.Get(), sourceIndexFile.Get(), archivedIndex)) return VE_OK;
  // A structure-only run made its index beside the work file under the target's name with
  // "_compacted"; a data run made it beside the target with the data index extension.
  VFilePath targetIndex = fStructureOnly
                              ? Sibling(workFile->GetPath(), NameWithoutExtension(fTargetFile->GetPath()) +
                                                                 Text("_compacted.") + Ext(kQ7StructureIndexFileExtension))
                              : WithExtension(fTargetFile->GetPath(), kQ7DataIndexFileExtension);
  auto targetIndexFile = FileAt(targetIndex);
  if (sourceIndexFile->Exists()) {
    BeginLogIndentation(DataToolsString(8009, 6));
    VError error = MoveFile(sourceIndexFile.Get(), archivedIndex,
                            Inject(ECompactReplaceStep::kMoveIndex, sourceIndex, archivedIndex));
    EndLogIndentation();
    if (error != VE_OK) return VE_OK;
  }
  if (targetIndexFile->Exists()) {
    BeginLogIndentation(DataToolsString(8009, 7));
    MoveFile(targetIndexFile.Get(), sourceIndex, Inject(ECompactReplaceStep::kMoveIndexIn, targetIndex, sourceIndex));
    EndLogIndentation();
  }
  return VE_OK;
}

VError CompactDataTools::DoJob() {
  LastOperation().fIsRunning.store(true);
  if (fRepairPage) fRepairPage->NotifyJobIsRunning();
  VError result = VE_OK;
  // A scan in recover mode only reads the data file into the scan result; no target, archive or
  // move is involved.
  if (fRecoverMode && fScanOnly) {
    result = ScanRun();
  } else if (fTargetFile && fTargetFile->GetParent()) {
    auto targetFolder = fTargetFile->GetParent();
    bool recovery = fRecoverMode && fRepair && !fStructureOnly;
    // An engine compaction, or a structure-only run with no archive folder, writes straight into
    // the target. Otherwise the destination base gets a structure of its own, "<target>_compacted"
    // with the structure extension, beside the target: the result itself in a structure-only run,
    // a temporary file otherwise.
    VRefPtr<VFile> workFile =
        fEngineCompaction || (fStructureOnly && !fArchiveFolder)
            ? fTargetFile
            : FileAt(Sibling(fTargetFile->GetPath(),
                             NameWithoutExtension(fTargetFile->GetPath()) + Text("_compacted.") +
                                 Ext(kQ7StructureFileExtension)));
    BeginLogIndentation(DataToolsString(8000, fRepair ? 9 : 6));
    // 4. The destination base.
    CStrataBase* destination = nullptr;
    bool madeWorkFile = false;
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    // A recovery first releases the raw base, then rebuilds into a base opened on the original
    // structure file instead of a new one.
    if (recovery) {
      if (fRawBase) fRawBase->Release();
      fRawBase = nullptr;
      destination = manager->OpenBase(fStructureFile.Get(), 34, &result, true);
    } else if (!fEngineCompaction) {
      destination = CreateTargetBase(workFile.Get(), result);
      madeWorkFile = destination != nullptr;
    }
    bool ok = result == VE_OK;
    // Every run that has a destination base and is neither an engine compaction nor
    // structure-only, a recovery included, gets a new data file at the target's path.
    if (ok && destination && !fEngineCompaction && !fStructureOnly)
      ok = destination->CreateData(fTargetFile.Get(), 2, nullptr, 0, &result, true) && result == VE_OK;
    // A raw base that answers it cannot be compacted stops the run outside recover mode without an
    // error: result is reset to VE_OK, nothing is moved, and any target made so far is removed.
    if (ok && !fStructureOnly && fRawBase && !fRawBase->CanCompact(fFeedback.get()) && !fRecoverMode) {
      ok = false;
      result = VE_OK;
    }
    // 6. The work.
    if (ok) {
      if (recovery) {
        // The scan result to recover from is the repair page's, else this tool's own from ScanRun,
        // else an empty bag.
        VRefPtr<VValueBag> bag =
            fRepairPage && fRepairPage->GetScanResult() ? VRefPtr<VValueBag>(fRepairPage->GetScanResult())
                                                        : (fScanResult ? fScanResult : VRefPtr<VValueBag>::Adopt(new VValueBag));
        CStrataRecoverInfo* info = fRepairPage ? fRepairPage->GetRecoverInfo() : nullptr;
        result = destination->Recover(bag.Get(), info, fFeedback.get());
        if (result == VE_OK && fRepairPage) {
          destination->SetRecoverInfo(info);
          fRepairPage->SetRecoverInfo(nullptr);
        }
      } else if (fEngineCompaction) {
        // The base compacts itself into the work file; with neither an opened base nor a database
        // base the run fails with VE_INVALID_PARAMETER.
        CStrataBase* base = fOpenedBase ? fOpenedBase : fDatabase ? fDatabase->GetStrataBase() : nullptr;
        result = base ? base->CompactDataTo(workFile.Get(), fFeedback.get(), fKeepJournal) : VE_INVALID_PARAMETER;
      } else if (fRawBase) {
        result = fRawBase->CompactInto(destination, fFeedback.get(), !fRepair, true, !fStructureOnly, 0);
      } else {
        result = VE_INVALID_PARAMETER;
      }
      if (result != VE_OK) {
        bool canceled = result == VE_USER_ABORT || IsAborted();
        if (canceled)
          NotifyInternalError("CompactInto failed, error code is %d (user canceled)", int(NumberOfError(result)));
        else
          NotifyInternalError("CompactInto failed, error code is %d", int(NumberOfError(result)));
        if (canceled)
          LogError(result, ":xliff:Exe_CompactingFailedUsertCanceled",
                   "Compact failed because user canceled it. The original data was not replaced.");
        else
          LogError(result, ":xliff:Exe_CompactingFailed", "Compact failed. The original data was not replaced.");
        ok = false;
      }
    }
    // 7. The destination closed; the moves. Its records must be in its file before the file moves: a
    // close that fails keeps them in the cache with the file open, so it is tried again for a while,
    // and without it the originals stay.
    if (destination) {
      VError closed = destination->CloseAndRelease(true);
      // Up to 100 more attempts 20 ms apart, about two seconds. A close that never succeeds only
      // drops the reference and fails a run that had succeeded; an earlier failure keeps its own
      // error.
      for (int attempt = 0; closed != VE_OK && attempt < 100; ++attempt) {
        kelp::VTask::Sleep(20);
        closed = destination->CloseAndRelease(true);
      }
      if (closed != VE_OK) {
        destination->Release();
        if (ok) {
          NotifyInternalError("The compacted file could not be closed, error code is %d", int(NumberOfError(closed)));
          LogError(closed, ":xliff:Exe_CompactingFailed", "Compact failed. The original data was not replaced.");
          result = closed;
          ok = false;
        }
      }
      destination = nullptr;
    }
    // The sources' bases are closed before the moves so that the files about to be renamed are no
    // longer held open by this tool.
    if (ok) {
      if (fRawBase) fRawBase->Release();
      fRawBase = nullptr;
      if (fOpenedBase) fOpenedBase->CloseAndRelease(true);
      fOpenedBase = nullptr;
      if (fRepair && fStructureOnly) VerifyDesignResources(true, workFile.Get());
      // The temporary structure of the target goes before the moves, unless it is the result.
      if (madeWorkFile && !fStructureOnly && workFile->Exists()) workFile->Delete();
      if (fOnCurrentDatabase && fReplaceOriginals && fDatabase && fDatabase->GetStrataBase() &&
          fDatabase->GetStrataBase()->IsDataOpen()) {
        // An open data file is not replaced under the base that has it open.
        NotifyInternalError("The data file is open; it was not replaced");
        result = VE_DB_FILE_BUSY;
      } else {
        result = MoveOriginals(workFile.Get());
      }
    } else {
      // A failed run leaves nothing of its own behind but the log.
      if (madeWorkFile && workFile->Exists()) workFile->Delete();
      if (!fStructureOnly && !fEngineCompaction && !recovery && fTargetFile->Exists()) fTargetFile->Delete();
      if (fEngineCompaction && workFile->Exists()) workFile->Delete();
      if (recovery && fTargetFile->Exists()) fTargetFile->Delete();
    }
    if (madeWorkFile && !fStructureOnly && workFile->Exists()) workFile->Delete();
    EndLogIndentation();
  }
  NotifyEndOneCheck(0, 0);
  // The record of the last operation is marked only when the tool worked on the current database.
  if (fOnCurrentDatabase) LastOperation().MarkForParsing();
  LastOperation().fIsRunning.store(false);
  if (fRepairPage) fRepairPage->NotifyJobIsOver();
  // A run that was aborted but produced no error still answers one: VE_USER_ABORT for a user's
  // abort, otherwise the abort code itself.
  if (IsAborted() && result == VE_OK) result = GetAbortCode() == kDataToolsUserAbort ? VE_USER_ABORT : VError(GetAbortCode());
  return result;
}

// ================================================================================================
// CompactDatabase

VError CompactDatabase(const VString& structurePath, VString& ioDataPath, VString* ioArchivePath, uint32_t options,
                       const VString& methodName, VDBLanguageContext* context, VFormContext* formContext,
                       bool allowOwnProcess, VProgressIndicator* progress, VString* outLogPath,
                       ICompactRepairPage* repairPage, VString* outArchivePath) {
  (void)formContext;
  // The context is retained for the whole call and released at each of its two returns.
  if (!context) return kVE_NoContext;
  context->Retain();
  VError result = VE_OK;
  // Scanning only requires both the recover and scan-only options; scan-only alone still compacts.
  bool scanOnly = (options & kCompactOption_RecoverMode) && (options & kCompactOption_ScanOnly);
  bool structureOnly = (options & kCompactOption_StructureOnly) != 0;
  VRefPtr<VFile> structureFile, dataFile;
  // 2. The structure file.
  if (structurePath.IsEmpty()) {
    VGetFileDialog dialog;
    structureFile = VRefPtr<VFile>::Adopt(dialog.RunAndRetainFile());
  } else {
    structureFile = FileAt(VFilePath(structurePath));
  }
  if (!structureFile || !structureFile->Exists()) result = kVE_NoFile;
  // 3. The data file.
  if (result == VE_OK && !structureOnly) {
    if (ioDataPath.IsEmpty()) {
      VGetFileDialog dialog;
      dataFile = VRefPtr<VFile>::Adopt(dialog.RunAndRetainFile());
    } else if (ioDataPath.ToUTF8().find('/') == std::string::npos) {
      dataFile = FileAt(Sibling(structureFile->GetPath(), ioDataPath));
    } else {
      dataFile = FileAt(VFilePath(ioDataPath));
    }
    if (!dataFile || !dataFile->Exists()) result = kVE_NoFile;
  }
  // On a missing file the archive path is cleared but ioDataPath keeps what the caller passed.
  if (result != VE_OK) {
    if (ioArchivePath) ioArchivePath->Clear();
    context->Release();
    return result;
  }
  // 4. The dated archive folder.
  VRefPtr<VFolder> archive;
  VRefPtr<VFile> target;
  bool archiveMade = false;
  const VFile* source = structureOnly ? structureFile.Get() : dataFile.Get();
  if (!scanOnly) {
    VRefPtr<VFolder> chosen;
    // No archive path pointer means the structure's folder; a non-empty path must name an existing
    // folder ("/" is appended when missing); an empty one asks the user, and a cancel answers
    // VE_USER_ABORT.
    if (!ioArchivePath) {
      chosen = structureFile->GetParent();
    } else if (!ioArchivePath->IsEmpty()) {
      VString path = *ioArchivePath;
      if (path.ToUTF8().back() != '/') path += Text("/");
      chosen = VRefPtr<VFolder>::Adopt(new VFolder(VFilePath(path)));
      if (!chosen->Exists()) result = kVE_NotAFolder;
    } else {
      VSelectFolderDialog dialog;
      dialog.SetMessage(DataToolsKeyString("MSC4_SelectTheBackupFolder", "Select the folder for the original files"));
      chosen = VRefPtr<VFolder>::Adopt(dialog.RetainFolder());
      if (!chosen) result = VE_USER_ABORT;
    }
    if (result == VE_OK) {
      VFilePath dated = chosen->GetPath();
      // The dated folder is made inside the chosen one; any error from its creation is cleared,
      // and whether it exists afterwards decides if the run goes on.
      if (dated.ToSubFolder(MakeArchiveFolderName((options & kCompactOption_Repair) != 0, Now()))) {
        archive = VRefPtr<VFolder>::Adopt(new VFolder(dated));
        if (!archive->Exists()) archive->CreateRecursive();
        GetCurrentErrorContext().Clear();
        archiveMade = archive->Exists();
      }
      // 5. The target file.
      if (archiveMade) {
        VString name;
        source->GetName(name);
        VFilePath targetPath = archive->GetPath();
        // The target is "_" followed by the source's name, inside the dated folder.
        if (targetPath.ToSubFile(Text("_") + name)) target = FileAt(targetPath);
      }
    }
  }
  // Without a target, because the dated folder could not be made, no tool runs and the answer
  // stays VE_OK; the archive path comes back empty.
  if (result == VE_OK && (scanOnly || target)) {
    // 6. The tool.
    auto* tool = new CompactDataTools(structureFile.Get(), dataFile.Get(), target.Get(), nullptr);
    tool->fRepair = (options & kCompactOption_Repair) != 0;
    tool->fRecoverMode = (options & kCompactOption_RecoverMode) != 0;
    tool->fScanOnly = (options & kCompactOption_ScanOnly) != 0;
    tool->fStructureOnly = structureOnly;
    tool->fWriteLog = (options & kCompactOption_NoLog) == 0;
    // Either engine option switches to engine compaction without opening the raw base; the journal
    // is kept unless the no-journal option was given.
    if (options & (kCompactOption_EngineCompaction | kCompactOption_EngineCompactionNoJournal)) {
      tool->fEngineCompaction = true;
      tool->fOpenRawBase = false;
      tool->fKeepJournal = (options & kCompactOption_EngineCompactionNoJournal) == 0;
    }
    tool->fTimeStampLogName = (options & kCompactOption_TimeStampLogName) != 0;
    tool->fReplaceOriginals = true;
    if (!scanOnly) tool->SetArchiveFolder(archive.Get());
    tool->fCallbackMethod = methodName;
    tool->fProgressIndicator = progress;
    tool->SetRepairPage(repairPage);
    if (outLogPath && tool->fWriteLog) tool->GetLogPath(*outLogPath);
    // 7. Its own process, or here.
    if ((options & kCompactOption_OwnProcess) && allowOwnProcess) {
      if (GenericDataTools::StartInOwnProcess(tool, context) < 0) result = VE_UNIMPLEMENTED;
    } else {
      result = tool->Start(context);
      delete tool;
    }
  }
  // 8.
  if (ioArchivePath) *ioArchivePath = archiveMade ? archive->GetPath().GetPath() : VString();
  if (outArchivePath) *outArchivePath = archiveMade ? archive->GetPath().GetPath() : VString();
  ioDataPath = dataFile ? dataFile->GetPath().GetPath() : VString();
  context->Release();
  return result;
}
