// The data file of the opened structure: which one, creating or opening it (writable, else
// read-only when allowed), the restarts when it cannot be used as it is, and the link stored in the
// structure.
#include "structure/q7_folders.h"
#include "app/shell/application.h"
#include "app/shell/application_database.h"
#include "app/shell/built_application.h"
#include "app/shell/open_dialogs.h"
#include "app/shell/startup_choice.h"
#include "app/shell/startup_parameters.h"
#include "core/text/localization_manager.h"
#include "engine/strata_base.h"
#include "engine/strata_errors.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/headless_dialogs.h"
#include "tools/backup/backup_settings.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

constexpr kelp::uLONG kDataOpenFlags = 0x12;
constexpr kelp::uLONG kDataOpenRepair = 0x08;
constexpr kelp::uLONG kDataOpenAllowNewer = 0x800;
constexpr kelp::uLONG kDataOpenConvert = 0x20;
constexpr int32_t kConvertWithoutAsking = 2;
constexpr int32_t kDataOpeningDamaged = 4;
constexpr int16_t kResultOpen = 0;
constexpr int16_t kResultRefused = 3;
constexpr int16_t kResultJournalUnsettled = 4;
constexpr int16_t kResultMaintenance = 5;
constexpr int16_t kResultDamaged = 6;
constexpr int16_t kResultCancelled = -128;
constexpr int16_t kOpenedNot = 1;
constexpr const char* kDataExtension = "Q7D";
constexpr const char* kJournalExtension = "journal";

bool SamePath(const kelp::VFilePath& a, const kelp::VFilePath& b) {
  return a.GetPath().EqualTo(b.GetPath(), kelp::CompareOptions::Insensitive);
}

bool Holds(const kelp::VErrorContext& context, kelp::VError code) {
  for (const auto& error : context.GetErrors())
    if (error->GetError() == code) return true;
  return false;
}

// The default data file: the structure's name with the data extension, beside it.
kelp::VFilePath DefaultDataFilePath(const kelp::VFile* structure) {
  kelp::VFilePath path = structure->GetPath();
  path.SetExtension(VString(kDataExtension));
  return path;
}

bool IsDefaultReadOnlyDataFile(const kelp::VFile* structure, const kelp::VFile* data) {
  kelp::VFilePath path;
  GetDefaultReadOnlyDataFilePath(structure, path);
  return !path.IsEmpty() && SamePath(path, data->GetPath());
}

void PushMissingDataFile(const kelp::VFile* file) {
  kelp::StThrowError error(kelp::VE_FILE_NOT_FOUND);
  error.SetParameter(VString("path"), file ? file->GetPath().GetPath() : VString());
}

}  // namespace

// The headless form of the missing-data-file question, given the start-up parameters: without a
// named data file and without a link (missing is null), the default data file beside the structure,
// to create (it does not exist, or it would have been taken already). Otherwise none, with the
// missing file's error: a data file the user named or linked is never replaced by another one.
static kelp::VFile* HeadlessMissingDataFileAnswer(kelp::VFile* structure, kelp::VFile* missing, bool* outCreate) {
  if (missing || !structure) {
    PushMissingDataFile(missing);
    return nullptr;
  }
  auto file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(DefaultDataFilePath(structure)));
  // An existing file is this structure's to open; the engine refuses another's (1146).
  *outCreate = !file->Exists();
  return file.Forget();
}

kelp::VFile* VQ7Database_application_impl::RetainDataFileForStructure(kelp::VFile* structure,
                                                                      VDatabaseStartupParameters* parameters,
                                                                      bool ask, bool* outCreate) {
  *outCreate = false;
  // A data file that cannot be created is not asked for again headless: its error is reported.
  if (ask) return nullptr;
  VRefPtr<kelp::VFile> file;
  VRefPtr<kelp::VFile> missing;  // the file named or linked, when it does not exist
  bool create = parameters && parameters->GetCreateDataFile();
  if (parameters && parameters->GetDataFile()) file = VRefPtr<kelp::VFile>(parameters->GetDataFile());
  if (!file && structure) {
    VString stored, resolved, cleared;
    SDBType type = 3;
    if (GetDatabaseInfos(structure, stored, resolved, cleared, type, nullptr, nullptr) == kelp::VE_OK &&
        !stored.IsEmpty()) {
      kelp::VFilePath path;
      if (!resolved.IsEmpty() && path.FromFullPath(resolved) && path.IsFile()) {
        file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
      } else {
        missing = VRefPtr<kelp::VFile>::Adopt(ResolveDataFileLink(structure, stored));
        if (!missing) missing = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(stored)));
      }
    }
  }
  bool isDefault = !file && structure;
  if (isDefault) file = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(DefaultDataFilePath(structure)));
  if (parameters && parameters->GetCreateStructureFile()) create = true;
  if (file && (create || file->Exists())) {
    *outCreate = create;
    return file.Forget();
  }
  if (file && !isDefault) missing = file;
  if (fMissingDataFileAsked) {
    PushMissingDataFile(missing ? missing.Get() : file.Get());
    return nullptr;
  }
  fMissingDataFileAsked = true;
  // A run whose missing-data-file dialog a test scripts answers through it; otherwise the headless
  // answer stands for the user.
  if (VMissingDataFileDialog::HasScriptedActions()) return VMissingDataFileDialog::ShowAndRetainFile(structure, outCreate);
  return HeadlessMissingDataFileAnswer(structure, missing.Get(), outCreate);
}

int16_t VQ7Database_application_impl::_OpenDatafile(VDatabaseStartupParameters* parameters) {
  kelp::VFile* structure = GetStructureFile();
  fMissingDataFileAsked = false;
  // 1.
  gLastRestore.Clear();
  // 2.
  bool create = false;
  auto file = VRefPtr<kelp::VFile>::Adopt(RetainDataFileForStructure(structure, parameters, false, &create));
  if (!file) return kResultCancelled;
  _TellDataFileChoice(file.Get());
  std::vector<VRefPtr<kelp::VFile>> segments;
  if (parameters) parameters->GetLegacyDataSegmentsToImport(segments);
  int16_t result = kResultOpen;
  if (create) {
    // 3.
    while (true) {
      int32_t useJournal = parameters ? parameters->GetUseJournalFile() : 2;
      bool journal = useJournal == 1 ||
                     (useJournal == 2 && segments.empty() && GetStructJournalFlagEnabled());
      VRefPtr<kelp::VFile> journalFile;
      if (journal) {
        kelp::VFilePath path = file->GetPath();
        path.SetExtension(VString(kJournalExtension));
        journalFile = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(path));
      }
      if (_CreateStrataDataFile(file.Get(), 0, journalFile.Get())) {
        if (journal && IsWritable()) SetStructJournalFlagEnabled(true);
        result = segments.empty()
                     ? _HandlePrimaryKeyValidationResult(_CheckPrimaryKeysAndDisplayErrorsDialogIfNeeded(), parameters)
                     : kResultOpen;
        break;
      }
      file = VRefPtr<kelp::VFile>::Adopt(RetainDataFileForStructure(structure, nullptr, true, &create));
      if (!file) return kResultCancelled;
      if (!create) break;  // an existing file was chosen: it is opened below
    }
  }
  if (!create) {
    // 4.
    if (parameters && parameters->GetDataOpeningMode() == kDataOpeningDamaged) {
      result = _HandlePossiblyDamagedDataFile(file.Get(), parameters);
      if (result != kResultOpen && result != kResultCancelled) result = kResultMaintenance;
    } else {
      int16_t opened = _CheckJournalBeforeOpen(file.Get()) == kResultOpen
                           ? _OpenStrataDataFile(file.Get(), true, parameters && parameters->GetAllowOneNewerDataVersion())
                           : int16_t(kResultJournalUnsettled);
      if (opened == kResultJournalUnsettled) {
        result = kResultJournalUnsettled;
      } else if (opened == kResultRefused) {
        result = kResultRefused;
      } else if (opened != 0) {
        result = kResultDamaged;
      } else {
        result = _HandlePrimaryKeyValidationResult(_CheckPrimaryKeysAndDisplayErrorsDialogIfNeeded(), parameters);
        if (result == kResultOpen) result = _OpenJournal(file.Get());
      }
    }
    // 5.
    if (result == kResultRefused || result == kResultCancelled) return result;
    if (result == kResultJournalUnsettled) {
      // The restart without the data file would show the data file dialog; without a display the
      // same linked data file would come back and be refused again, so the open ends here (the
      // journal's alert was shown) and neither file changes.
      return kResultCancelled;
    }
    if (result != kResultOpen) {
      if (result == kResultMaintenance) {
        VString text;
        if (!LocalizeQ7String("LaunchingInMSCMode", text))
          text = VString("The data file could not be opened. The maintenance tools will be launched.");
        attention(text);
      }
      auto clone = VRefPtr<VDatabaseStartupParameters>::Adopt(parameters ? parameters->CloneForRestart() : nullptr);
      if (clone) {
        if (result == kResultMaintenance) {
          clone->SetOpenTools(true);
        } else if (result == kResultDamaged) {
          clone->SetDataOpeningMode(kDataOpeningDamaged);
        } else {
          clone->SetDataFile(nullptr);
          clone->SetCreateDataFile(false);
        }
        if (VQ7Application* app = VQ7Application::sSingleton) app->RestartAsynchronously(nullptr, clone.Get());
      }
      return result;
    }
  }
  // 6.
  SetDataFilePath(file->GetPath());
  // 7.
  _RecordDataFileLink(file.Get());
  // 8.
  if (VQ7Application* app = VQ7Application::sSingleton; app && app->GetOutsidePackageState().fEnabled)
    app->UpdateDatabaseOutsidePackageq7Link(file->GetPath(), false);
  // 9.
  if (result != kResultOpen) return result;
  if (!segments.empty()) {
    // No conversion of legacy data exists: the segments are not imported, and the open says so.
    kelp::StThrowError error(kelp::VE_UNIMPLEMENTED);
    error.SetParameter(VString("path"), segments.front()->GetPath().GetPath());
    return kResultCancelled;
  }
  return kResultOpen;
}

void VQ7Database_application_impl::_TellDataFileChoice(kelp::VFile* dataFile) {
  kelp::VFile* structure = GetStructureFile();
  if (!structure || IsInStructureFolder(structure, dataFile->GetPath())) return;
  // A data file outside the package is never used silently: it may be another database's.
  VString text("Q7: the data file used is ");
  text.AppendString(dataFile->GetPath().GetPath());
  text.AppendUTF8(", outside the folder of the structure ");
  text.AppendString(structure->GetPath().GetPath());
  attention(text);
}

void VQ7Database_application_impl::_RecordDataFileLink(kelp::VFile* dataFile) {
  kelp::VFile* structure = GetStructureFile();
  VQ7Application* app = VQ7Application::sSingleton;
  bool engined = !app || app->IsEngined();
  bool hardLink = app && app->HasBuildHardLink();
  // 7.1. A built application's read-only default data file is never recorded.
  if (engined && !hardLink && structure && IsDefaultReadOnlyDataFile(structure, dataFile)) return;
  // 7.2. A built application that finds its data file through its own mapping records it there,
  // and not in the structure.
  if (engined && !hardLink && app && app->GetDataFileLookupMode() != 0) {
    app->SaveDataFilePathMapping(GetRunningExecutablePath(), dataFile->GetPath());
    return;
  }
  // 7.3.
  kelp::VFolder* parent = RetainQ7Folder(kQ7Folder_ApplicationParent, false, nullptr);
  kelp::VFilePath parentPath = parent ? parent->GetPath() : kelp::VFilePath();
  if (parent) parent->Release();
  VString link = MakeDataFileLink(structure, parentPath, dataFile->GetPath());
  CStrataBase* base = GetStrataBase();
  auto structureBase = VRefPtr<CStrataBase>::Adopt(base ? base->RetainStructureBase("_RecordDataFileLink") : nullptr);
  if (!structureBase || !IsWritable()) return;
  auto properties = VRefPtr<kelp::VValueBag>::Adopt(structureBase->RetainDataExtraProperties(nullptr));
  VString stored;
  if (properties && properties->GetString(VString("data_file_path"), stored) &&
      stored.EqualTo(link, kelp::CompareOptions::Insensitive))
    return;
  auto changed = VRefPtr<kelp::VValueBag>::Adopt(properties ? properties->Clone() : new kelp::VValueBag());
  changed->SetAttribute(VString("data_file_path"), link);
  structureBase->SetDataExtraProperties(changed.Get());
}

int16_t VQ7Database_application_impl::_OpenStrataDataFile(kelp::VFile* dataFile, bool normal, bool allowNewerVersion) {
  CStrataBase* base = GetStrataBase();
  if (!base) return kOpenedNot;
  // 1.
  if (!_Init_UserDataSettings(dataFile)) return kResultRefused;
  // 2.
  kelp::uLONG flags = kDataOpenFlags;
  if (!normal) flags |= kDataOpenRepair;
  if (allowNewerVersion) flags |= kDataOpenAllowNewer;
  VDatabaseStartupParameters* parameters = GetStartupParameters();
  if (parameters && parameters->GetDataConversionMode() == kConvertWithoutAsking) flags |= kDataOpenConvert;
  // 3. The database settings are not stored yet: their default does not allow a read-only data file.
  bool readOnlyAllowed = false;
  // 4.
  VQ7Application* app = VQ7Application::sSingleton;
  kelp::VFile* structure = GetStructureFile();
  bool skipWritable = false;
  if ((!app || app->IsEngined()) && structure && IsDefaultReadOnlyDataFile(structure, dataFile)) {
    readOnlyAllowed = true;
    skipWritable = true;
  }
  int16_t answer = -1;
  bool writableOpened = false;
  kelp::VError writableError = kelp::VE_OK;
  // 5.
  if (!skipWritable) {
    kelp::StErrorContextInstaller silent(false);
    writableOpened = base->OpenData(dataFile, flags, 0, &writableError, true);
    if (Holds(silent.GetContext(), VE_DB_DATA_REFUSED) || writableError == VE_DB_DATA_REFUSED) {
      silent.GetContext().Clear();
      attention(169, 1);
      answer = kResultRefused;
    } else if (Holds(silent.GetContext(), VE_DB_FILE_DAMAGED) || writableError == VE_DB_FILE_DAMAGED) {
      answer = kOpenedNot;
    }
  }
  // 6.
  if (answer < 0 && !base->IsDataOpen()) {
    kelp::VError readOnlyError = kelp::VE_OK;
    {
      kelp::StErrorContextInstaller silent(false);
      base->OpenData(dataFile, flags, 0, &readOnlyError, false);
    }
    if (base->IsDataOpen() && !readOnlyAllowed) {
      attention(400, 18);
      answer = kResultRefused;
    } else if (!base->IsDataOpen()) {
      // A file that is held, newer, missing or unreadable is not damaged: it is refused with its
      // reason, and never handed to the damaged-data recovery, which would replace it.
      kelp::VError reason = writableError != kelp::VE_OK ? writableError : readOnlyError;
      if (reason == VE_DB_FILE_DAMAGED) {
        answer = kOpenedNot;
      } else {
        kelp::StThrowError error(reason != kelp::VE_OK ? reason : kelp::VE_FILE_NOT_FOUND);
        error.SetParameter(VString("path"), dataFile->GetPath().GetPath());
        answer = kResultRefused;
      }
    }
  }
  // 7.
  fDataWritable = writableOpened;
  // 8.
  if (answer >= 0) return answer;
  return base->IsDataOpen() ? 0 : kOpenedNot;
}

bool VQ7Database_application_impl::_CreateStrataDataFile(kelp::VFile* dataFile, int32_t, kelp::VFile* journalFile) {
  CStrataBase* base = GetStrataBase();
  if (!base || !_Init_UserDataSettings(dataFile)) return false;
  kelp::VError error = kelp::VE_OK;
  fDataWritable = base->CreateData(dataFile, 2, journalFile, 0, &error, true, 0);
  return fDataWritable;
}

bool VQ7Database_application_impl::_CheckPrimaryKeysAndDisplayErrorsDialogIfNeeded() {
  // No primary-key validator exists yet: it reports no table.
  return true;
}

int16_t VQ7Database_application_impl::_HandlePrimaryKeyValidationResult(unsigned answer, VDatabaseStartupParameters*) {
  return answer ? kResultOpen : kResultCancelled;
}
