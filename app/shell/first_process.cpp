// The first process of a pass: opening the database, the start-up methods, the Application
// environment.
#include "app/shell/first_process.h"

#include <cstdio>

#include "app/shell/application.h"
#include "app/shell/application_database.h"
#include "app/shell/controller_services.h"
#include "app/shell/database_menus.h"
#include "app/shell/headless_environment.h"
#include "app/shell/open_dialogs.h"
#include "app/shell/quitting.h"
#include "app/shell/startup_choice.h"
#include "app/shell/startup_parameters.h"
#include "app/shell/structure_keeper.h"
#include "core/text/localization_manager.h"
#include "engine/strata_base.h"
#include "engine/strata_errors.h"
#include "engine/strata_manager.h"
#include "language/runtime/error_dialog.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "platform/basalt/vvalue_bag.h"
#include "process/controller_services.h"
#include "process/controller_task.h"
#include "process/q7_event_direct.h"
#include "process/q7_task.h"
#include "structure/security_items.h"
#include "structure/security_manager.h"
#include "structure/security_token.h"
#include "structure/strata_bag_keys.h"
#include "structure/headless_dialogs.h"
#include "language/runtime/database_language.h"

using kelp::VRefPtr;
using kelp::VString;

namespace {

constexpr int16_t kErrorOpenFailed = -10509;
constexpr int32_t kStartupRunning = 1;
constexpr int32_t kStartupDone = 2;
constexpr int32_t kStartupSkipped = 3;
constexpr int32_t kConvertWithoutAsking = 2;
constexpr int32_t kConvertAfterAsking = 0;
constexpr int32_t kTypeCompiledOnly = 1;
constexpr int32_t kTypeUnknown = 3;

VQ7Application* App() { return VQ7Application::sSingleton; }

bool Quitting() { return !App() || App()->IsQuitting(); }

uint32_t Major(uint64_t version) { return uint32_t(version >> 32); }

// The database type a structure's extra properties give: 0 source only, 1 compiled code only, 2 both.
int32_t DatabaseTypeFromBag(const kelp::VValueBag* properties) {
  bool source = true;
  kelp::sLONG8 sourceStamp = 0, codeStamp = 0;
  if (properties) {
    properties->GetBool(VString("source_code_available"), source);
    properties->GetLong8(VString("source_code_stamp"), sourceStamp);
    properties->GetLong8(VString("intel64_code_stamp"), codeStamp);
  }
  if (!source) return 1;
  return codeStamp != 0 && codeStamp == sourceStamp ? 2 : 0;
}

// The extra properties and format version of a file that is not open; its errors stay here.
VRefPtr<kelp::VValueBag> ReadFileProperties(kelp::VFile* file, uint64_t* outVersion) {
  kelp::StErrorContextInstaller silent(false);
  auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  kelp::uLONG8 version = 0;
  VRefPtr<kelp::VValueBag> bag;
  if (engine && file) {
    kelp::VError error = kelp::VE_OK;
    bag = VRefPtr<kelp::VValueBag>::Adopt(engine->RetainDataFileExtraProperties(file, &version, nullptr, &error));
  }
  if (outVersion) *outVersion = version;
  return bag;
}

// Whether the open sequence may go on to data, a file the data step would refuse in every case
// being refused here instead, before the sequence opens the structure for writing and writes into
// it: a data file of another structure (alert 169/1, as the data step gives it) and one whose lock
// another program holds even against a reader (the engine's error with the path). Anything else
// the engine finds is left to the data step, which reports it as it always did.
bool DataFileMayBeOpened(kelp::VFile* structure, kelp::VFile* data) {
  auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  if (!engine || !structure || !data) return true;
  kelp::VError error = kelp::VE_OK;
  {
    kelp::StErrorContextInstaller silent(false);
    error = engine->CheckDataFileOfStructure(structure, data, false);
  }
  if (error == VE_DB_DATA_REFUSED) {
    attention(169, 1);
    return false;
  }
  if (error == VE_DB_FILE_BUSY) {
    kelp::StThrowError busy(VE_DB_FILE_BUSY);
    busy.SetParameter(VString("path"), data->GetPath().GetPath());
    return false;
  }
  return true;
}

uint64_t EngineVersion() {
  auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  return engine ? engine->GetEngineFileVersion() : 0;
}

// The questions of a conversion: mode 2 converts, mode 0 asks (a yes sets mode 2 through setMode),
// any other mode refuses without a word.
bool MayConvert(int32_t mode, int16_t group, int16_t index, const std::function<void()>& setMode) {
  if (mode == kConvertWithoutAsking) return true;
  if (mode != kConvertAfterAsking) return false;
  VString question;
  LocalizeQ7String(group, index, question);
  // Converting rewrites the file: headless the answer is no.
  if (!DoConfirm(question, nullptr, nullptr, EHeadlessAnswer::kNo)) return false;
  if (setMode) setMode();
  return true;
}

// The path of what parameters name, for the messages of a failed open.
VString DescribeDatabase(const VDatabaseStartupParameters* parameters) {
  VString name;
  if (!parameters) return name;
  if (parameters->IsRemote()) {
    parameters->GetServerName(name);
  } else if (kelp::VFile* file = parameters->GetStructureFile()) {
    name = file->GetPath().GetPath();
  }
  return name;
}

void TellDatabaseFailedToOpen(const VDatabaseStartupParameters* parameters) {
  // Headless, the application shows what failed as the open's errors, which the first process
  // reports with the database's path.
  VString name;
  if (parameters->IsRemote()) {
    parameters->GetServerName(name);
  } else if (kelp::VFile* file = parameters->GetStructureFile()) {
    file->GetName(name);
  }
  auto error = VRefPtr<VErrorQ7_generic>::Adopt(new VErrorQ7_generic(kErrorOpenFailed));
  error->SetParameter(VString("database_name"), name);
  if (VQ7Application* app = App()) app->TellDatabaseFailedToOpen(error.Get());
}

void RunStartupMethod(VQ7Database_application* database, VDBLanguageContext* context, const VString& name) {
  instartup = 1;
  ExecuteRunnableProjectMethod(database, context, name, -1, nullptr, nullptr, nullptr, 0, 0);
  if (context) {
    context->Reset();
    context->SetError(0);
  }
  instartup = 0;
}

// The start-up method stored for user id (empty when none).
VString StartupMethodOf(VSecurityManager* security, int32_t id) {
  VString name;
  if (!security) return name;
  VSecurityProvider* side = id > 0 ? security->GetPositiveSide() : security->GetNegativeSide();
  VUser* user = side && side->GetUsers() ? side->GetUsers()->GetByID(id) : nullptr;
  if (user && user->GetBag()) user->GetBag()->GetString(VString(PAQ7SecurityItem::startup_method), name);
  return name;
}

int32_t CountUsers(VSecurityManager* security) {
  if (!security) return 0;
  int32_t count = 0;
  for (VSecurityProvider* side : {security->GetPositiveSide(), security->GetNegativeSide()})
    if (side && side->GetUsers()) count += side->GetUsers()->Count();
  return count;
}

}  // namespace

// ------------------------------------------------------------------------------------------------
// Versions

bool IsOlderFileVersion(uint64_t file, uint64_t engine) {
  if (Major(file) < Major(engine)) return true;
  return engine == 0x300000002ull && file == 0x300000001ull;
}

bool CheckStructureVersionForOpen(uint64_t engine, uint64_t version, int32_t type,
                                  const std::function<int32_t()>& readType, VDatabaseStartupParameters* parameters) {
  if (Major(version) > Major(engine)) {
    attention(400, 12);
    return false;
  }
  if (!IsOlderFileVersion(version, engine)) return true;
  if (type == kTypeUnknown && readType) type = readType();
  if (type == kTypeCompiledOnly) {
    attention(400, 14);
    return false;
  }
  return MayConvert(parameters->GetStructureConversionMode(), 1012, 2,
                    [parameters] { parameters->SetStructureConversionMode(kConvertWithoutAsking); });
}

bool CheckDataVersionForOpen(uint64_t engine, uint64_t version, const std::function<int32_t()>& newerMode,
                             VDatabaseStartupParameters* parameters) {
  if (version == 0) return true;
  if (Major(version) == Major(engine) + 1) {
    int32_t mode = newerMode ? newerMode() : 0;
    bool accepted;
    if (mode == 1) {
      accepted = true;
    } else if (mode == 0) {
      attention(400, 21);
      accepted = false;
    } else {
      // Opening it may change it so that the older engine that wrote it cannot open it again.
      accepted = DoConfirm(gs(VString("Migration_OpeningMoreRecentDataFile"),
                              "The data file was written by a newer version. Open it anyway?"),
                           nullptr, nullptr, EHeadlessAnswer::kNo);
    }
    parameters->SetAllowOneNewerDataVersion(accepted);
    return accepted;
  }
  if (Major(version) > Major(engine)) {
    attention(400, 21);
    return false;
  }
  if (!IsOlderFileVersion(version, engine)) return true;
  return MayConvert(parameters->GetDataConversionMode(), 1012, 25,
                    [parameters] { parameters->SetDataConversionMode(kConvertWithoutAsking); });
}

// ------------------------------------------------------------------------------------------------
// Opening

VQ7Database_application* TryOpenFile(VDatabaseStartupParameters* parameters, bool* outQuitRequested) {
  VQ7Database_application* database = nullptr;
  {
    // The errors of the attempt are kept for the caller, who shows them.
    kelp::StErrorContextInstaller attempt(true);
    if (parameters->GetStructureFormatVersion() == kLegacyStructureVersion) {
      // Legacy resource-file structures never open here (nothing to convert them with): the open
      // ends without a word from this step, as when the conversion is declined.
      if (ConvertDatabaseToFP(parameters->GetStructureFile(), parameters))
        database = TryOpenFile_Database(parameters, outQuitRequested, true);
    } else {
      database = TryOpenFile_Database(parameters, outQuitRequested, false);
    }
  }
  if (database) {
    if (VQ7Application* app = App()) app->TellDatabaseDidOpen(database);
  } else if (parameters->IsRemote() || parameters->GetStructureFile()) {
    TellDatabaseFailedToOpen(parameters);
  }
  return database;
}

VQ7Database_application_impl* TryOpenFile_Database(VDatabaseStartupParameters* parameters, bool* outQuitRequested,
                                                   bool converted) {
  // 1.
  if (gDatabase_application) {
    VQ7Database_application_impl* previous = gDatabase_application;
    gDatabase_application = nullptr;
    previous->Release();
  }
  VQ7Database_application_impl* result = nullptr;
  kelp::VFile* structure = parameters->GetStructureFile();
  bool goOn = true;
  bool remote = false;
  // 2.
  if (!structure) {
    remote = parameters->IsRemote();
    goOn = remote;
  }
  // 3. The alternate open, with the Option key down (never headless but when a test holds it).
  if (goOn && !remote && optionenfoncee()) goOn = RunAlternateOpen(parameters);
  // 4.
  if (goOn && !remote && structure->Exists() && parameters->GetStructureFormatVersion() != kLegacyStructureVersion &&
      !parameters->GetCreateStructureFile() &&
      (!parameters->GetDataFile() || (!parameters->GetDataFile()->Exists() && !parameters->GetCreateDataFile()))) {
    bool create = false;
    auto file = VRefPtr<kelp::VFile>::Adopt(VMissingDataFileDialog::ShowAndRetainFile(structure, parameters, &create));
    if (file) {
      parameters->SetDataFile(file.Get());
      parameters->SetCreateDataFile(create);
    } else {
      goOn = false;
    }
  }
  VRefPtr<kelp::VValueBag> structureProperties;
  bool propertiesRead = false;
  uint64_t engine = EngineVersion();
  // 5.
  if (goOn && !remote && !parameters->GetCreateStructureFile()) {
    uint64_t version;
    int32_t type;
    VString name;
    structure->GetName(name);
    if (name.EndsWith(VString("Q7Catalog"))) {
      version = engine;
      type = 0;
    } else {
      version = parameters->GetStructureFormatVersion();
      type = kTypeUnknown;
    }
    if (version == 0 || version == kLegacyStructureVersion) {
      structureProperties = ReadFileProperties(structure, &version);
      propertiesRead = true;
      if (structureProperties) type = DatabaseTypeFromBag(structureProperties.Get());
      parameters->SetStructureFormatVersion(version);
    }
    goOn = CheckStructureVersionForOpen(
        engine, version, type,
        [structure] { return DatabaseTypeFromBag(ReadFileProperties(structure, nullptr).Get()); }, parameters);
  }
  // 6.
  kelp::VFile* data = parameters->GetDataFile();
  if (goOn && !remote && data && !parameters->GetCreateDataFile()) {
    // An alias data file stands for its target; the file system here has no aliases of its own.
    uint64_t dataVersion = 0;
    ReadFileProperties(data, &dataVersion);
    goOn = CheckDataVersionForOpen(
        engine, dataVersion,
        [&] {
          if (!propertiesRead) {
            structureProperties = ReadFileProperties(structure, nullptr);
            propertiesRead = true;
          }
          return structureProperties ? StrataBagKeys::open_data_one_version_more_recent_mode.Get(structureProperties.Get())
                                     : 0;
        },
        parameters);
  }
  // The data file is looked at before the open sequence writes into the structure.
  if (goOn && !remote && data && !parameters->GetCreateDataFile()) goOn = DataFileMayBeOpened(structure, data);
  // 7.
  structureProperties = nullptr;
  // 8. Legacy data files never open as such here.
  if (goOn && !converted && data) {
    LegacyQ7Data legacy(data);
    if (legacy.OpenFirstStageLegacyDataFile() == 0) {
      legacy.CloseLegacyDataFile();
      goOn = AskConvertOnlyDataFileToFP(parameters, structure, data);
    }
  }
  // 9.
  if (goOn) {
    if (shiftenfoncee()) parameters->SetOpenLoginDialog(true);
    // The open sequence writes into the structure as it goes (its markers, its stamps, what it
    // completes); an open that is refused takes all of it back.
    VStructureKeeper keeper(!remote && structure && structure->Exists() ? structure->GetPath() : kelp::VFilePath());
    result = VQ7Database_application_impl::Open(parameters, converted && !parameters->IsRemote(), true);
    if (!result && !keeper.Restore())
      std::fprintf(stderr, "Q7: the structure file could not be put back as it was before the open: %s\n",
                   structure->GetPath().GetPath().ToUTF8().c_str());
  }
  // 10.
  if (application && outQuitRequested) {
    VQ7TaskConcrete* process = GetCurrentQ7Task();
    auto token = VRefPtr<VSecurityToken>::Adopt(process ? process->GetLoginToken() : nullptr);
    if (!token) *outQuitRequested = true;
  }
  return result;
}

// ------------------------------------------------------------------------------------------------
// Start-up methods

int16_t CallStartup(VQ7Database_application* database) {
  CStrataBase* base = database->GetStrataBase();
  // 1.
  if (base && base->IsBuildingIndexes()) {
    std::fprintf(stderr, "Q7: %s\n", gs(VString("WaitingForIndexes"), "Waiting for the indexes to be built").ToUTF8().c_str());
    while (base->IsBuildingIndexes() && !Quitting()) kelp::VTask::Sleep(500);
  }
  // 2.
  if (base) {
    kelp::VJSONValue warnings = base->RetainIndexingWarnings();
    if (warnings.IsArray() && !warnings.GetArray()->IsEmpty()) {
      auto message = VRefPtr<VDisplayIndexingWarningMessage>::Adopt(new VDisplayIndexingWarningMessage(warnings.GetArray()));
      message->PostTo(kelp::VTask::GetCurrent());
    }
  }
  // 3.
  database->SetProcessOneIsBusy(true);
  database->SetStartupStatus(kStartupRunning);
  VDBLanguageContext* context = GetProcessLanguageContext(database);
  auto* host = dynamic_cast<VQ7Database_application_impl*>(database);
  if (host) host->ExecuteComponentsOnHostDatabaseEvent(context, 1);
  // 4. Menu bar 1 is the process's bar already: processes do not choose another yet.
  if (database->IsDatabaseMethodDefined(1)) {
    instartup = 1;
    ExecuteDatabaseMethod(database, context, 1, 0, nullptr);
    if (context) context->Reset();
    instartup = 0;
    if (context) context->SetError(0);
  }
  // 5.
  int16_t result = 1;
  VSecurityManager* security = database->GetSecurityManager();
  VQ7Application* app = App();
  if (!app || app->IsCurrentUserDesigner()) {
    VString name = StartupMethodOf(security, kFirstPositiveUserID);
    if (CountUsers(security) > 0 && !name.IsEmpty()) RunStartupMethod(database, context, name);
  } else {
    VString name = StartupMethodOf(security, app->GetCurrentUserID());
    if (!name.IsEmpty()) {
      RunStartupMethod(database, context, name);
      result = 2;
    }
  }
  // 6.
  if (host) host->ExecuteComponentsOnHostDatabaseEvent(context, 2);
  database->SetStartupStatus(kStartupDone);
  database->SetProcessOneIsBusy(false);
  return result;
}

bool Init_ApplicationTitle() { return true; }

VDisplayIndexingWarningMessage::VDisplayIndexingWarningMessage(kelp::VJSONArray* warnings) : fWarnings(warnings) {
  if (fWarnings) fWarnings->Retain();
}

VDisplayIndexingWarningMessage::~VDisplayIndexingWarningMessage() {
  if (fWarnings) fWarnings->Release();
}

void VDisplayIndexingWarningMessage::DoExecute() {
  if (!fWarnings) return;
  for (kelp::VIndex i = 0; i < fWarnings->GetCount(); ++i) {
    VString text;
    fWarnings->GetNthRef(i).Stringify(text);
    std::fprintf(stderr, "Q7: indexing warning: %s\n", text.ToUTF8().c_str());
  }
}

// ------------------------------------------------------------------------------------------------
// The first process

void premieretache(VQ7TaskConcrete* process, kelp::IRefCountable*) {
  NotifyQ7StartupStep("first-process");
  VQ7Application* app = App();
  VDatabaseStartupParameters* parameters = nullptr;
  // 1. The timer process runs on the program's services unless a test installed its own.
  if (!GetQ7ControllerServices()) InstallQ7ControllerServices();
  VQ7ControllerTask::StartTask();
  // 2.
  if (quitglobal) {
    if (app) app->QuitAsynchronously(nullptr);
  } else {
    // 3. The menu bar is the application's from DoRun on; the recent databases may have changed.
    CheckIfFrontProcessHasChanged();
    if (app) app->DoUpdateOpenRecentMenu();
    if (process) process->MakeVolatileWorkerIfNecessary();
    // 4.
    quitglobal = 0;
    quit = 0;
    // 5.
    parameters = app ? app->ForgetNextStartupParameters() : nullptr;
    if (!parameters) parameters = new VDatabaseStartupParameters();
    // 6.
    if (!parameters->IsRemote() && !parameters->GetStructureFile() && app && app->IsEngined() &&
        !app->IsReadOnlyEnginedApplication())
      SelectDatabase_remote(parameters, true);
    // 7.
    bool quitRequested = false;
    bool openedNothing = false;
    // 8.
    if (parameters->GetStructureFile() && parameters->GetOpenTools()) {
      // What was asked cannot be done here: the program's status says so.
      if (!MSC_Verify::Show(0, parameters) && app) app->SetExitStatus(1);
    } else {
      // 9. A merged client needs a server connection, which this program does not make.
      VQ7Database_application* database = TryOpenFile(parameters, &quitRequested);
      if (!database && app && app->IsEngined() && !Quitting() && SelectDatabase_remote(parameters, true))
        database = TryOpenFile(parameters, &quitRequested);
      openedNothing = database == nullptr;
    }
    // 10.
    bool failed = openedNothing && (parameters->GetStructureFile() || parameters->IsRemote());
    if (failed) std::fprintf(stderr, "Q7: cannot open the database %s\n", DescribeDatabase(parameters).ToUTF8().c_str());
    DisplayErrorDialog(nullptr);
    // A pass asked to open a database that could not be opened has failed, whatever the user
    // environment does next: the program's status says so.
    if (failed && app) app->SetExitStatus(1);
    // 11, 12.
    if (!quitRequested && !gDatabase_application) {
      UserModeWithoutDatabase();
    } else if (!quitRequested) {
      // 13.
      VQ7Database_application_impl* database = gDatabase_application;
      // 1. No user-mode window is made headless. 2.
      bool applicationMode = okgoodbar();
      // 3, 4. The front window's title and the splash are not shown headless.
      // What the open wrote is on the disk before On Startup runs: the engine's lookups during the
      // open let SQL see the saved rows without waiting for the disk each time.
      database->FlushData(true, false, kFlushReason_All);
      // 5.
      if (parameters->GetSkipOnStartupMethod()) {
        database->SetStartupStatus(kStartupSkipped);
      } else {
        CallStartup(database);
      }
      // 6, 7.
      bool splash = database->GetSettingBool("interface", "splash_screen", false);
      // 8.
      if (!Quitting()) BuildFontsSubstitutes(false);
      // 9.
      while (!Quitting()) {
        if (applicationMode) {
          if (okgoodbar()) usemenu(false, splash);
          applicationMode = false;
        } else if (app) {
          app->QuitAsynchronously(nullptr);
        } else {
          break;
        }
      }
    }
  }
  // 14.
  if (parameters) parameters->Release();
  // 15.
  CloseAutoCloseModelessDialogs(true);
  quit = 1;
  peutquit = 1;
  // 16.
  // The quit runs on the main task meanwhile: give the thread back at once on every turn rather than
  // holding it to the end of each slice.
  while (!okkillpremieretache) {
    kelp::VTask::GetCurrent()->ExecuteMessages(true);
    kelp::VTaskMgr::YieldNow();
  }
}
