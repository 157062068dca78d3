// The journal of the application database's data file: taken up again when the data file opens, its
// operations that the data file lacks integrated (after a crash or a restore), and the recovery of a
// data file that cannot be opened, from the last backup or from a journal that covers its whole life.
//
// What may be written into the data file is decided only once the journal has been read whole and
// checked as this data file's: the engine replays a journal in one transaction, and a data file that
// is rebuilt takes the place of the damaged one only when the rebuild succeeded.
#include <cstdio>

#include "app/shell/application_database.h"
#include "app/shell/startup_parameters.h"
#include "core/text/localization_manager.h"
#include "engine/strata_base.h"
#include "engine/strata_errors.h"
#include "engine/strata_journal.h"
#include "engine/strata_manager.h"
#include "language/runtime/error_dialog.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_bag.h"
#include "process/task_queries.h"
#include "structure/headless_dialogs.h"
#include "structure/q7_folders.h"
#include "tools/backup/backup_journal.h"
#include "tools/backup/backup_run.h"
#include "tools/backup/backup_scheduler.h"
#include "tools/backup/backup_settings.h"
#include "tools/backup/journal_dialogs.h"
#include "tools/backup/restore.h"

using kelp::VError;
using kelp::VFile;
using kelp::VFilePath;
using kelp::VRefPtr;
using kelp::VString;
using kelp::VTime;

namespace {

// Answers of _OpenJournal.
constexpr int16_t kJournalGoOn = 0;
constexpr int16_t kJournalUnsettled = 4;
constexpr int16_t kJournalIntegrationFailed = 6;
// Answers of _HandlePossiblyDamagedDataFile.
constexpr int16_t kRecoveryOpen = 0;
constexpr int16_t kRecoveryNotBack = 5;
constexpr int16_t kRecoveryIntegrationFailed = 6;

// The toolbox's "cancelled or failed" error of the integration.
constexpr VError kToolboxFailure = kelp::MakeVError(kelp::kCOMPONENT_KELP, 1);
constexpr VError kArchiveMissing = kelp::MakeVError(kelp::kCOMPONENT_KELP, 600);

constexpr const char* kIndexExtension = "Q7Indx";

VTime Now() { return xBackupNow(); }

// name + " %d-%02d-%02d %02dh%02dm%02d" + (withSeconds ? "s" : "") + "." + extension, in local time.
VString StampedName(const VFilePath& path, bool withSecondsMark, const VString* extensionOverride = nullptr) {
  kelp::sLONG year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  Now().GetLocalTime(year, month, day, hour, minute, second, millisecond);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, withSecondsMark ? " %d-%02d-%02d %02dh%02dm%02ds." : " %d-%02d-%02d %02dh%02dm%02d.",
                int(year), int(month), int(day), int(hour), int(minute), int(second));
  VString name, extension;
  path.GetFileName(name, false);
  if (extensionOverride)
    extension = *extensionOverride;
  else
    path.GetExtension(extension);
  name.AppendUTF8(stamp);
  name.AppendString(extension);
  return name;
}

// The localized text of key, else fallback, followed by the path when there is one.
VString TextWithPath(const char* key, const char* fallback, const VString& path) {
  VString text;
  if (!LocalizeQ7String(VString(key), text)) text = VString(fallback);
  if (!path.IsEmpty()) {
    text.AppendUTF8(" (");
    text.AppendString(path);
    text.AppendUTF8(")");
  }
  return text;
}

void AlertNumberedWithPath(int16_t group, int16_t index, const char* fallback, const VString& path) {
  VString text;
  if (!gs(text, group, index)) text = VString(fallback);
  if (!path.IsEmpty()) {
    text.AppendUTF8(" (");
    text.AppendString(path);
    text.AppendUTF8(")");
  }
  attention(text);
}

void AlertOtherDataJournal(const VString& journalPath) {
  AlertNumberedWithPath(171, 11, "This journal file does not belong to the data file.", journalPath);
}

// Whether the context holds one of the journal refusals that lead to a question rather than an
// error shown as such.
bool IsJournalRefusal(VError code) {
  return code == VE_DB_JOURNAL_BEHIND || code == VE_DB_JOURNAL_AHEAD || code == VE_DB_JOURNAL_OTHER_DATA ||
         code == VE_DB_JOURNAL_NEEDS_BACKUP;
}

VFilePath LogsFolderOf(const VQ7Database* database) {
  auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_Logs, true, database));
  return folder ? folder->GetPath() : VFilePath();
}

// SQLite's companions of a data file: its write-ahead log, which belongs to the file's content, and
// its shared-memory index, which is only rebuilt from it.
VFilePath Companion(const VFilePath& file, const char* suffix) {
  return VFilePath(file.GetPath() + VString(suffix));
}

bool Exists(const VFilePath& path) { return VRefPtr<VFile>::Adopt(new VFile(path))->Exists(); }

// Renames a data file with its write-ahead log (a new data file must never find the old one's log
// beside it); the index goes. Nothing is renamed when either rename fails.
VError RenameDataFile(const VFilePath& from, const VString& toName) {
  VFilePath wal = Companion(from, "-wal"), shm = Companion(from, "-shm");
  if (Exists(shm)) VRefPtr<VFile>::Adopt(new VFile(shm))->Delete();
  VRefPtr<VFile> renamed;
  if (VError error = VRefPtr<VFile>::Adopt(new VFile(from))->Rename(toName, &renamed)) return error;
  if (Exists(wal)) {
    if (VError error = VRefPtr<VFile>::Adopt(new VFile(wal))->Rename(toName + VString("-wal"))) {
      VString name;
      from.GetName(name);
      renamed->Rename(name);
      return error;
    }
  }
  return kelp::VE_OK;
}

// Deletes a data file and its companions.
void DeleteDataFile(const VFilePath& file) {
  for (const VFilePath& path : {file, Companion(file, "-wal"), Companion(file, "-shm")})
    if (Exists(path)) VRefPtr<VFile>::Adopt(new VFile(path))->Delete();
}

VRefPtr<CStrataManager> Manager() { return VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager()); }

// The data link kept in the "datalink" attribute of element (a UUID or its text); null when absent.
kelp::VUUID DataLinkOf(const kelp::VValueBag* element) {
  kelp::VUUID link;
  if (!element) return link;
  if (const kelp::VValueSingle* value = element->GetAttribute(VString("datalink"))) {
    if (const auto* uuid = dynamic_cast<const kelp::VUUID*>(value)) {
      link = *uuid;
    } else {
      VString text;
      value->GetString(text);
      if (!link.FromString(text)) link.SetNull(true);
    }
  }
  return link;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Backup settings and the backup scheduler

void VQ7Database_application_impl::_LoadBackupPrefForRecovery(const VFilePath& dataPath) {
  VFilePath logs = IsRemote() ? VFilePath() : LogsFolderOf(this);
  xBackupLoadPref(GetStructureFilePath(), dataPath.GetPath(), false, logs);
}

bool VQ7Database_application_impl::IsBackupRunning() const {
  VBackupScheduler* scheduler = VBackupScheduler::Get();
  return scheduler && scheduler->IsBackupRunning();
}

// ---------------------------------------------------------------------------------------------
// The journal when the data file opens

int16_t VQ7Database_application_impl::_CheckJournalBeforeOpen(VFile* dataFile) {
  fJournalAnswer = {};
  auto manager = Manager();
  if (!manager || !dataFile) return kJournalGoOn;
  kelp::StErrorContextInstaller silent(false);
  // What the data file records of its journal, read without opening it.
  auto properties =
      VRefPtr<kelp::VValueBag>::Adopt(manager->RetainDataFileExtraProperties(dataFile, nullptr, nullptr, nullptr));
  const kelp::VValueBag* element = properties ? properties->GetUniqueElement(VString("journal_file")) : nullptr;
  VString recorded;
  if (!element || !element->GetString(VString("filepath"), recorded) || recorded.IsEmpty()) return kJournalGoOn;
  kelp::VUUID link = DataLinkOf(element);
  VFilePath folder = dataFile->GetPath(), journalPath;
  folder.ToParent();
  bool resolved = false;
  if (recorded.BeginsWith(VString("./"))) {
    VString relative = recorded;
    relative.Remove(0, 2);
    resolved = VFilePath::ResolveRelative(folder, relative, journalPath);
  } else {
    resolved = journalPath.FromFullPath(recorded);
  }
  if (!resolved || !journalPath.IsFile() || link.IsNull()) return kJournalGoOn;
  auto journal = VRefPtr<VFile>::Adopt(new VFile(journalPath));
  auto parser = VRefPtr<CStrataJournalParser>::Adopt(manager->NewJournalParser());
  if (!journal->Exists() || !parser) return kJournalGoOn;
  kelp::sLONG8 count = 0;
  // A journal that cannot be read is the engine's to refuse once the data file is open.
  if (parser->Open(journal.Get(), count, nullptr, 0) != kelp::VE_OK) return kJournalGoOn;
  bool ours = parser->IsValidForData(link);
  parser->CloseJournal();
  if (ours) return kJournalGoOn;
  // Another data file's journal: refused before the data file is opened for writing, which would
  // already change its bytes. The question is asked now; its answer is carried out once the data
  // file is open.
  AlertOtherDataJournal(journalPath.GetPath());
  eJournalPathUserAnswer answer = kJournalAnswer_None;
  fJournalAnswer.asked = true;
  fJournalAnswer.confirmed = VJournalOpenCreateDelegate::Choose(dataFile, &fJournalAnswer.chosen, &answer);
  fJournalAnswer.answer = answer;
  bool carriedOut = fJournalAnswer.confirmed ? (answer == kJournalAnswer_Open || answer == kJournalAnswer_Create)
                                             : answer == kJournalAnswer_StopJournaling;
  if (carriedOut) return kJournalGoOn;
  fJournalAnswer = {};
  attention(TextWithPath("WorkingWihtoutLogFile",
                         "The journal of the data file cannot be used, and the data file is not used without it",
                         journalPath.GetPath()));
  return kJournalUnsettled;
}

int16_t VQ7Database_application_impl::_OpenJournal(VFile* dataFile) {
  // 1.
  kelp::StErrorContextInstaller context(true);
  CStrataBase* base = GetStrataBase();
  VFilePath folder = dataFile ? dataFile->GetPath() : VFilePath();
  if (!base || !dataFile || !folder.ToParent()) return kJournalGoOn;
  // 2.
  VString journalPath;
  kelp::VUUID dataLink;
  base->GetJournalInfo(folder.GetPath(), journalPath, dataLink);
  // 3.
  bool expected = !journalPath.IsEmpty() || (GetStructJournalFlagEnabled() && IsDataWritable());
  if (!expected) {
    context.GetContext().Clear();
    return kJournalGoOn;
  }
  VRefPtr<VFile> journal;
  if (!journalPath.IsEmpty()) {
    VFilePath path;
    if (path.FromFullPath(journalPath) && path.IsFile()) journal = VRefPtr<VFile>::Adopt(new VFile(path));
  }
  // 4.
  for (;;) {
    VError code = base->OpenJournalFile(journal.Get(), dataLink, true);
    if (IsJournalRefusal(code)) context.GetContext().Clear();
    DisplayErrorDialog(nullptr);
    VString shownPath = journal ? journal->GetPath().GetPath() : journalPath;
    if (code == kelp::VE_OK) return kJournalGoOn;
    if (code == VE_DB_JOURNAL_AHEAD)
      return _IntegrateJournalFile(dataFile, journal.Get()) == kelp::VE_OK ? kJournalGoOn : kJournalIntegrationFailed;
    if (code == VE_DB_JOURNAL_NEEDS_BACKUP) {
      // The journal starts again with the next backup, which is asked for now.
      SetNextFilePathInJournalFileBag(this, shownPath);
      _LoadBackupPrefForRecovery(dataFile->GetPath());
      if (gBackupScheduler) gBackupScheduler->SetForceBackup(true);
      return kJournalGoOn;
    }
    // The question, unless it was asked before the data file was opened.
    VFilePath chosen;
    eJournalPathUserAnswer answer = kJournalAnswer_None;
    bool confirmed = false;
    if (fJournalAnswer.asked) {
      chosen = fJournalAnswer.chosen;
      answer = eJournalPathUserAnswer(fJournalAnswer.answer);
      confirmed = fJournalAnswer.confirmed;
      fJournalAnswer = {};
    } else {
      if (code == VE_DB_JOURNAL_OTHER_DATA) AlertOtherDataJournal(shownPath);
      confirmed = VJournalOpenCreateDelegate::Choose(dataFile, &chosen, &answer);
    }
    if (confirmed && answer == kJournalAnswer_Open) {
      base->GetJournalDataLink(dataLink);
      journal = VRefPtr<VFile>::Adopt(new VFile(chosen));
      base->SetJournalPath(chosen.GetPath(), nullptr, 0);
      context.GetContext().Clear();
      continue;
    }
    if (confirmed && answer == kJournalAnswer_Create) {
      base->SetJournalFile(nullptr);
      SetNextFilePathInJournalFileBag(this, chosen.GetPath());
      VString question;
      if (!gs(question, 3100, 131))
        question = VString("A new journal is started with the next backup. Back up the database now?");
      if (DoConfirm(question, nullptr, nullptr, EHeadlessAnswer::kYes)) {
        _LoadBackupPrefForRecovery(dataFile->GetPath());
        if (gBackupScheduler) gBackupScheduler->SetForceBackup(true);
      }
      return kJournalGoOn;
    }
    if (!confirmed && answer == kJournalAnswer_StopJournaling) {
      DisableDatabaseJournalFile(this);
      return kJournalGoOn;
    }
    attention(TextWithPath("WorkingWihtoutLogFile",
                           "The journal of the data file cannot be used, and the data file is not used without it",
                           shownPath));
    return kJournalUnsettled;
  }
}

VError VQ7Database_application_impl::_IntegrateJournalFile(const VFile* dataFile, VFile* journalFile) {
  CStrataBase* base = GetStrataBase();
  VString dataPath = dataFile ? dataFile->GetPath().GetPath() : VString();
  VString journalPath = journalFile ? journalFile->GetPath().GetPath() : VString();
  // 1.
  _LoadBackupPrefForRecovery(dataFile ? dataFile->GetPath() : VFilePath());
  bool automatic = gBackupPref && gBackupPref->GetPrefs().fAutomaticLogIntegration;
  VError result = kelp::VE_OK;
  bool integrated = false;
  VTime start, end;
  // 2.
  int choice = 1;
  if (!automatic && !VBackupIntegrateDelegate::Show(&choice)) {
    result = kToolboxFailure;
  } else if (!automatic && choice != 1) {
    // A new journal; the old one stays beside it under its name and the date and time.
    if (gBackupJournal) gBackupJournal->AddNewLogFileCreated(Now());
    VRefPtr<VFile> renamed;
    if (journalFile && journalFile->Rename(StampedName(journalFile->GetPath(), true), &renamed) == kelp::VE_OK) {
      result = base ? base->SetJournalFile(journalFile) : kToolboxFailure;
      SetStructJournalFlagEnabled(false);
    } else {
      kelp::GetCurrentErrorContext().Clear();
      result = kToolboxFailure;
    }
  } else {
    // 3.
    integrated = true;
    start = Now();
    auto manager = Manager();
    auto parser = VRefPtr<CStrataJournalParser>::Adopt(manager ? manager->NewJournalParser() : nullptr);
    if (!parser || !base || !journalFile) {
      result = kToolboxFailure;
    } else {
      StMessageOffSetter messagesOff(true);
      kelp::sLONG8 count = 0;
      // The whole journal is read and checked, and found to be this data file's, before anything
      // is written into the data file; the replay is one transaction of the engine.
      result = parser->Open(journalFile, count, nullptr, 0);
      if (result == kelp::VE_OK) {
        kelp::VUUID link;
        base->GetJournalDataLink(link);
        if (link.IsNull() || !parser->IsValidForData(link)) {
          parser->CloseJournal();
          result = VE_DB_JOURNAL_OTHER_DATA;
        } else {
          kelp::GetCurrentErrorContext().Clear();
          result = base->IntegrateJournal(parser.Get(), 0, 0, nullptr, nullptr);
          parser->CloseJournal();
          if (result == kelp::VE_OK) result = base->OpenJournalFile(journalFile, link, true);
        }
      }
    }
    // 4.
    end = Now();
  }
  // 5.
  if (integrated && gBackupJournal) {
    if (automatic)
      gBackupJournal->AddAutoLogIntegration(result, dataPath, journalPath, start, end);
    else
      gBackupJournal->AddManualLogIntegration(result, dataPath, journalPath, start, end);
  }
  // 6.
  if (result == VE_DB_JOURNAL_OTHER_DATA) {
    kelp::GetCurrentErrorContext().Clear();
    AlertOtherDataJournal(journalPath);
  } else if (result != kelp::VE_OK) {
    DisplayErrorDialog(nullptr);
    attention(TextWithPath("ErrorDuringIntegration", "The journal could not be integrated into the data file",
                           journalPath));
  }
  // 7.
  VTime now = Now();
  gLastRestore.SetTime(now);
  gLastRestore.SetDate(now);
  return result;
}

// ---------------------------------------------------------------------------------------------
// A data file that could not be opened

bool VQ7Database_application_impl::_CheckRestorePref(const VString& name, bool& keepOldFile) {
  // 1.
  keepOldFile = true;
  // 2.
  if (gBackupPref && gBackupPref->GetPrefs().fAutomaticRestore) {
    kelp::GetCurrentErrorContext().Clear();
    return true;
  }
  // 3.
  DisplayErrorDialog(nullptr);
  VBackupRestoreManualDelegate delegate;
  delegate.SetFileName(name);
  bool restore = delegate.Run();
  if (delegate.GetChoice() == 2) keepOldFile = false;
  return restore;
}

int16_t VQ7Database_application_impl::_HandlePossiblyDamagedDataFile(VFile* dataFile, VDatabaseStartupParameters* parameters) {
  if (!dataFile) return kRecoveryNotBack;
  const VFilePath dataPath = dataFile->GetPath();
  VFilePath dataFolder = dataPath;
  dataFolder.ToParent();
  // 1.
  _LoadBackupPrefForRecovery(dataPath);
  VString archive = gBackupPref ? gBackupPref->GetPrefs().fLastBackupPath : VString();
  VString asideName = StampedName(dataPath, false);
  if (!gBackupJournal && !IsRemote()) xBackupInitJournal(LogsFolderOf(this));
  int16_t result = kRecoveryNotBack;
  bool decided = false;

  if (!archive.IsEmpty()) {
    // 2.
    VFilePath archivePath;
    bool exists = archivePath.FromFullPath(archive) && archivePath.IsFile() && VRefPtr<VFile>::Adopt(new VFile(archivePath))->Exists();
    if (!exists) {
      if (gBackupJournal) gBackupJournal->AddAutoRestore(archive, Now(), Now(), kArchiveMissing);
      return kRecoveryNotBack;
    }
    bool keepOldFile = true;
    if (!_CheckRestorePref(asideName, keepOldFile)) {
      if (gBackupJournal) gBackupJournal->AddAutoRestore(archive, Now(), Now(), VString("disabled by settings/user request"));
      return kRecoveryNotBack;
    }
    VTime start = Now();
    VFilePath temporary = dataFolder;
    temporary.ToSubFolder(VString("rollback.tmp"));
    VError error = ExtractDataFiles(archivePath, dataFolder, temporary, keepOldFile, ComputeTimeStamp(Now()),
                                    GetStructureFile());
    VTime end = Now();
    if (gBackupJournal) gBackupJournal->AddAutoRestore(archive, start, end, error);
    if (error != kelp::VE_OK) {
      DisplayErrorDialog(nullptr);
      return kRecoveryNotBack;
    }
    decided = true;
    int16_t opened = _OpenStrataDataFile(dataFile, true, parameters && parameters->GetAllowOneNewerDataVersion());
    if (opened != 0) {
      result = opened;
    } else {
      result = _HandlePrimaryKeyValidationResult(_CheckPrimaryKeysAndDisplayErrorsDialogIfNeeded(), parameters);
      if (result == kRecoveryOpen) result = _OpenJournal(dataFile);
    }
  } else {
    // 3.
    if (gBackupJournal) gBackupJournal->AddAutoRestore(VString(), Now(), Now(), VString("backup not available"));
    result = _RebuildDataFileFromJournal(dataFile, asideName, decided);
  }
  // 4.
  return decided ? result : kRecoveryNotBack;
}

int16_t VQ7Database_application_impl::_RebuildDataFileFromJournal(VFile* dataFile, const VString& asideName,
                                                                 bool& outDecided) {
  outDecided = false;
  const VFilePath dataPath = dataFile->GetPath();
  VFilePath dataFolder = dataPath;
  dataFolder.ToParent();
  // 3.1.
  auto manager = Manager();
  if (!manager) return kRecoveryNotBack;
  VError error = kelp::VE_OK;
  VRefPtr<kelp::VValueBag> properties;
  {
    kelp::StErrorContextInstaller silent(false);
    properties = VRefPtr<kelp::VValueBag>::Adopt(manager->RetainDataFileExtraProperties(dataFile, nullptr, nullptr, &error));
  }
  if (!properties) return kRecoveryNotBack;
  // 3.2. Only a journal recorded beside the data file ("./name") is looked for.
  const kelp::VValueBag* element = properties->GetUniqueElement(VString("journal_file"));
  VString recorded;
  if (!element || !element->GetString(VString("filepath"), recorded) || !recorded.BeginsWith(VString("./")))
    return kRecoveryNotBack;
  kelp::VUUID link = DataLinkOf(element);
  VString relative = recorded;
  relative.Remove(0, 2);
  // The text comes from a damaged file: it may name nothing outside the data file's folder.
  VFilePath journalPath;
  if (!VFilePath::ResolveRelative(dataFolder, relative, journalPath) || !journalPath.IsFile()) return kRecoveryNotBack;
  auto journal = VRefPtr<VFile>::Adopt(new VFile(journalPath));
  // 3.3. The journal must hold every operation since the data file was made.
  auto parser = VRefPtr<CStrataJournalParser>::Adopt(manager->NewJournalParser());
  if (!parser || !journal->Exists()) return kRecoveryNotBack;
  {
    kelp::StErrorContextInstaller silent(false);
    kelp::sLONG8 count = 0;
    CStrataJournalData* first = nullptr;
    bool whole = parser->Open(journal.Get(), count, nullptr, 0) == kelp::VE_OK && !link.IsNull() &&
                 parser->IsValidForData(link) && parser->RetainNthOperation(1, &first) == kelp::VE_OK && first &&
                 first->GetOperationNumber() == 1;
    if (first) first->Release();
    if (!whole) {
      parser->CloseJournal();
      return kRecoveryNotBack;
    }
  }
  // 3.4.
  bool keepOldFile = true;
  if (!_CheckRestorePref(asideName, keepOldFile)) {
    parser->CloseJournal();
    return kRecoveryNotBack;
  }
  outDecided = true;
  // 3.5. The damaged file and its index are set aside under the aside name even when they are not to
  // be kept: they are deleted only once the rebuilt data file holds the journal's operations.
  VFilePath indexPath = dataPath;
  indexPath.SetExtension(VString(kIndexExtension));
  auto index = VRefPtr<VFile>::Adopt(new VFile(indexPath));
  VString indexExtension(kIndexExtension);
  VString indexAsideName = StampedName(dataPath, false, &indexExtension);
  VFilePath dataAside = dataFolder, indexAside;
  dataAside.ToSubFile(asideName);
  if (RenameDataFile(dataPath, asideName) != kelp::VE_OK) {
    parser->CloseJournal();
    DisplayErrorDialog(nullptr);
    return kRecoveryNotBack;
  }
  if (index->Exists()) {
    indexAside = dataFolder;
    indexAside.ToSubFile(indexAsideName);
    if (index->Rename(indexAsideName) != kelp::VE_OK) {
      VString name;
      dataPath.GetName(name);
      RenameDataFile(dataAside, name);
      parser->CloseJournal();
      DisplayErrorDialog(nullptr);
      return kRecoveryNotBack;
    }
  }
  auto putBack = [&]() {
    kelp::StErrorContextInstaller silent(false);
    DeleteDataFile(dataPath);
    VString name;
    dataPath.GetName(name);
    RenameDataFile(dataAside, name);
    if (!indexAside.IsEmpty()) {
      if (index->Exists()) index->Delete();
      indexPath.GetName(name);
      VRefPtr<VFile>::Adopt(new VFile(indexAside))->Rename(name);
    }
  };
  // 3.6.
  if (!_CreateStrataDataFile(dataFile, 0, nullptr)) {
    parser->CloseJournal();
    DisplayErrorDialog(nullptr);
    putBack();
    return kRecoveryNotBack;
  }
  CStrataBase* base = GetStrataBase();
  // 3.7. The new data file takes the journal's link first, so that the engine replays it.
  VTime start = Now();
  error = base->SetJournalPath(journalPath.GetPath(), &link, 0);
  if (error == kelp::VE_OK) error = base->IntegrateJournal(parser.Get(), 0, 0, nullptr, nullptr);
  VTime end = Now();
  parser->CloseJournal();
  if (gBackupJournal) gBackupJournal->AddAutoLogIntegration(error, dataPath.GetPath(), journalPath.GetPath(), start, end);
  if (error != kelp::VE_OK) {
    DisplayErrorDialog(nullptr);
    attention(TextWithPath("ErrorDuringIntegration", "The journal could not be integrated into the data file",
                           journalPath.GetPath()));
    // The empty data file never stays in the damaged one's place.
    base->CloseStructure(0);
    putBack();
    return kRecoveryIntegrationFailed;
  }
  kelp::GetCurrentErrorContext().Clear();
  // 3.8.
  base->OpenJournalFile(journal.Get(), link, true);
  if (!keepOldFile) {
    kelp::StErrorContextInstaller silent(false);
    DeleteDataFile(dataAside);
    if (!indexAside.IsEmpty()) VRefPtr<VFile>::Adopt(new VFile(indexAside))->Delete();
  }
  return kRecoveryOpen;
}
