// The application object: start-up, the main loop of passes, the quit and restart requests.
#include "app/shell/application.h"
#include "structure/current_user_kind.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "structure/q7_database.h"
#include "data/strata_array_sources.h"
#include "app/shell/application_services.h"
#include "app/shell/application_database.h"
#include "platform/basalt/vfolder.h"
#include "app/shell/built_application.h"
#include "app/shell/favorites_manager.h"
#include "app/shell/startup_choice.h"
#include "app/shell/component_bridges.h"
#include "app/shell/first_process.h"
#include "app/shell/headless_environment.h"
#include "app/shell/language_services.h"
#include "app/shell/open_request_channel.h"
#include "app/shell/quitting.h"
#include "commands/environment/build_app_keys.h"
#include "commands/environment/environment_commands.h"
#include "components/ldap/ldap_component.h"
#include "structure/q7_folders.h"
#include "core/text/localization_manager.h"
#include "core/text/program_logger.h"
#include "engine/strata_manager.h"
#include "media/print_manager.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vmessage.h"
#include "platform/basalt/vtask.h"
#include "platform/vistra/vscrap.h"
#include "platform/marlo/vinfo_plist_tools.h"
#include "platform/marlo/vpreferences.h"
#include "platform/quor/vcomponent_manager.h"
#include "platform/quor/vprocess_launcher.h"
#include "process/component_bridge_sql.h"
#include "process/controller_task.h"
#include "process/q7_event.h"
#include "process/q7_scheduler.h"
#include "process/q7_signals.h"
#include "process/q7_task_launch.h"
#include "process/task_manager.h"
#include "process/task_queries.h"
#include "structure/form_list.h"
#include "structure/structure.h"
#include "structure/headless_dialogs.h"
#include "tools/backup/backup_settings.h"
#include "web/php/vcall_script_php.h"
#include "web/web_settings.h"

using kelp::MakeOsType;
using kelp::OsType;
using kelp::VFile;
using kelp::VRefPtr;
using kelp::VString;

// Web areas keep tracking in process 0. _Init_Carbon sets this again.
bool gUseTrackingInProcess0 = true;

namespace {

constexpr OsType kFamily = kelp::VComponentManager::kFamilyAny;

// The pointer is nulled, so a second release of the same member does nothing.
void ReleaseComponent(kelp::CComponent*& component) {
  if (component) component->Release();
  component = nullptr;
}

// Designer wins over administrator. Without an application, the user is a plain user.
EQ7UserKind CurrentUserKindFromApplication() {
  VQ7Application* application = VQ7Application::sSingleton;
  if (!application) return EQ7UserKind::kPlainUser;
  if (application->IsCurrentUserDesigner()) return EQ7UserKind::kDesigner;
  return application->IsCurrentUserAdmin() ? EQ7UserKind::kAdministrator : EQ7UserKind::kPlainUser;
}

}  // namespace

VQ7Application* VQ7Application::sSingleton = nullptr;

VQ7Application::VQ7Application()
    : fSQLBridge(new VComponentBridgeSQL()),
      fStrataBridge(new VComponentBridgeStrata(this)),
      fFavoritesManager(std::make_unique<VQ7FavoritesManager>()) {
  sSingleton = this;
  // Only the worker pool is looked up when the lambda runs. The select I/O pool is taken now.
  fSQLBridge->SetSharedPools([this]() -> void* { return GetSharedWorkerPool(); }, GetSharedSelectIOPool());
  // Before anything starts: the processes (made before the language) and the definition (which binds
  // the command families' routines) take what the language's services install.
  InstallLanguageServices();
  // Who the user is comes from the security manager from now on.
  SetQ7CurrentUserKindSource(&CurrentUserKindFromApplication);
}

VQ7Application::~VQ7Application() {
  // The listener stops first, so no request can reach the main thread while the application is
  // going.
  StopOpenRequestListener();
  SetQ7CurrentUserKindSource(nullptr);
  // The backup preferences are cleared only when they are still the application's own.
  if (xBackupGetApplicationPreferences() == fOwnPreferences.Get()) xBackupSetApplicationPreferences(nullptr);
  NotifyQ7StartupStep("destroy.menus");
  if (auto shown = VRefPtr<kelp::VMenuBar>::Adopt(kelp::VMenuBar::RetainCurrentMenuBar())) {
    // The current menu bar is unset only when it is one of the application's, so a bar installed
    // by someone else stays shown.
    if (shown == fShownMenuBar || shown == fMenuBar) kelp::VMenuBar::SetCurrentMenuBar(nullptr);
  }
  fShownMenuBar = nullptr;
  fMenuBar = nullptr;
  NotifyQ7StartupStep("destroy.components");
  ReleaseComponent(fDocumentComponent);
  ReleaseComponent(fSVGComponent);
  ReleaseComponent(fSQLComponent);
  SetLDAPComponent(nullptr);
  ReleaseComponent(fDirectoryComponent);
  if (fLauncherAtExit) {
    NotifyQ7StartupStep("destroy.launcher");
    // The launcher at exit is started here, in the destructor, and then deleted.
    fLauncherAtExit->Start();
    delete fLauncherAtExit;
    fLauncherAtExit = nullptr;
  }
  NotifyQ7StartupStep("destroy.bridges");
  if (CStrataManager* manager = GetStrataManager()) {
    // The engine holds fStrataBridge as both interfaces since Init, so they are cleared before the
    // bridge is deleted.
    manager->SetApplicationInterface(nullptr);
    manager->SetGraphicsInterface(nullptr);
  }
  delete fStrataBridge;
  delete fSQLBridge;
  if (fNextStartupParameters) fNextStartupParameters->Release();
  if (fStartOptions) fStartOptions->Release();
  // The process table lives as long as the program (processes may still be ending when static
  // objects go); the application only lets go of it.
  fTaskManager = nullptr;
  SetQ7SignalCommandHandler(nullptr);
  InstallApplicationQuitCommandHandler(false);
  InstallApplicationSettingsCommandHandler(false);
  for (OsType signature : {MakeOsType("brdg"), MakeOsType("FCGI")}) {
    // A localizer is unregistered only while it is still the application's, leaving one registered
    // by others in place.
    if (GetApplicationLocalizer() && kelp::GetErrorLocalizer(signature) == GetApplicationLocalizer()) {
      kelp::RegisterErrorLocalizer(signature, nullptr);
    }
  }
  // sSingleton is cleared only when it still points at this object.
  if (sSingleton == this) sSingleton = nullptr;
  NotifyQ7StartupStep("destroy.done");
}

// ---------------------------------------------------------------------------------------------
// Init

bool VQ7Application::Init(kelp::uLONG value) {
  NotifyQ7StartupStep("init.product-name");
  _Init_ProductName();
  NotifyQ7StartupStep("init.build-keys");
  _Init_BuildKeys();
  NotifyQ7StartupStep("init.spell-checker-interface");
  NotifyQ7StartupStep("init.core");
  // Only a failed core init makes Init fail. Every later step's failure is ignored.
  if (!VQ7CoreApplication::Init(value)) return false;
  NotifyQ7StartupStep("init.process-registry");
  // The process registry is taken only after the core is up.
  fTaskManager = VQ7TaskManager::Get();
  NotifyQ7StartupStep("init.system-log");
  auto output = std::make_unique<kelp::VSysLogOutput>(GetProductName());
  output->SetLevelFilter(224);
  GetLogger()->AddOutput(std::move(output));
  NotifyQ7StartupStep("init.graphics-interface");
  NotifyQ7StartupStep("init.carbon");
  _Init_Carbon();
  NotifyQ7StartupStep("init.database-outside-package");
  _Init_DatabaseOutsidePackage();
  NotifyQ7StartupStep("init.print-manager");
  VQ7PrintManager_KELP::Get();
  NotifyQ7StartupStep("init.network");
  _Init_Network();
  NotifyQ7StartupStep("init.menus");
  _Init_Menus();
  NotifyQ7StartupStep("init.sql");
  _Init_SQL();
  NotifyQ7StartupStep("init.svg");
  _Init_SVG();
  NotifyQ7StartupStep("init.document-and-directory");
  fDocumentComponent = kelp::VComponentManager::RetainComponent(MakeOsType("vud1"), kFamily);
  static std::once_flag directoryRegistered;
  // Registration happens once per program, even if Init runs again.
  std::call_once(directoryRegistered, [] { CLDAPComponent::RegisterComponent(); });
  fDirectoryComponent = kelp::VComponentManager::RetainComponent(MakeOsType("LDAP"), kFamily);
  // The cast gives null when the directory component is missing or is not CLDAPComponent.
  SetLDAPComponent(dynamic_cast<CLDAPComponent*>(fDirectoryComponent));
  // The document areas need their context menu and action controller whenever the document engine
  // exists; a missing directory component only leaves the directory commands without it.
  if (fDocumentComponent) {
    VFormObjectWrite_ContextMenu::Init();
    VFormObjectWriteActionController::Init();
  }
  NotifyQ7StartupStep("init.last-restore");
  gLastRestore.Clear();
  NotifyQ7StartupStep("init.logger");
  InitLogger(nullptr, nullptr);
  NotifyQ7StartupStep("init.open-url-handler");
  NotifyQ7StartupStep("init.error-localizers");
  if (kelp::ILocalizer* localizer = GetApplicationLocalizer()) {
    kelp::RegisterErrorLocalizer(MakeOsType("brdg"), localizer);
    kelp::RegisterErrorLocalizer(MakeOsType("FCGI"), localizer);
  }
  NotifyQ7StartupStep("init.engine-interfaces");
  if (CStrataManager* manager = GetStrataManager()) {
    manager->SetGraphicsInterface(fStrataBridge);
    manager->SetApplicationInterface(fStrataBridge);
  }
  NotifyQ7StartupStep("init.base-context");
  // The engine rebuilds the program's arrays of values and language expressions that reach it in
  // streams through the creators registered here.
  if (CStrataManager* manager = GetStrataManager()) DidLoadStrataComponent(manager);
  NotifyQ7StartupStep("init.cursor");
  // The signals' quit is carried out here, on the main thread.
  SetQ7SignalCommandHandler(&VQ7Application::HandleSignalCommand);
  InstallApplicationQuitCommandHandler(true);
  InstallApplicationSettingsCommandHandler(true);
  NotifyQ7StartupStep("init.done");
  return true;
}

void VQ7Application::_Init_ProductName() {
  VString name;
  // The product name comes from resources only for a database inside the package. If it is still
  // empty, it is "Q7".
  if (!fDatabaseOutsidePackage && gs(name, 10135, 10) && !name.IsEmpty()) SetProductName(name);
  if (GetProductName().IsEmpty()) SetProductName(VString("Q7"));
}

void VQ7Application::_Init_BuildKeys() {
  VString bundle;
  MakeApplicationPath(bundle);
  VBuildAppKeys keys;
  ReadBuildAppKeys(bundle, keys);
  fBuildKeys = keys;
  fBuildHardLink = keys.fBuildHardLink;
  fReadOnlyApplication = keys.fReadOnlyApp;
  // A lookup mode flagged invalid reads here as 0. _Init_EngineSettings is what refuses it.
  fDataFileLookupMode = keys.fLookupModeInvalid ? 0 : keys.fDataFileLookupMode;
}

bool VQ7Application::_Init_DatabaseOutsidePackage() {
  InitDatabaseOutsidePackage(GetInfoPlistPathOfExecutable(GetRunningExecutablePath()), fOutsidePackage);
  fDatabaseOutsidePackage = fOutsidePackage.fEnabled;
  return true;
}

bool VQ7Application::PrepareDatabaseOutsidePackage() {
  // This always returns true. When the feature is off or the folder is missing, nothing is
  // prepared.
  if (!fOutsidePackage.fEnabled) return true;
  kelp::VFolder* base = RetainQ7Folder(kQ7Folder_SystemSupport, false, nullptr);
  if (!base) return true;
  kelp::VFilePath basePath = base->GetPath();
  // The path is copied before the folder is released.
  base->Release();
  ::PrepareDatabaseOutsidePackage(GetInfoPlistPathOfExecutable(GetRunningExecutablePath()), basePath,
                                  fOutsidePackage);
  return true;
}

void VQ7Application::UpdateDatabaseOutsidePackageq7Link(const kelp::VFilePath& path, bool isStructure) {
  ::UpdateDatabaseOutsidePackageq7Link(fOutsidePackage, path, isStructure);
}

bool VQ7Application::_Init_EngineSettings() {
  // The keys are read again so that Start judges the current build settings.
  _Init_BuildKeys();
  if (fBuildHardLink) DeleteTemporaryUpdateFolder(GetRunningExecutablePath());
  if (!fBuildKeys.fLookupModeInvalid) return true;
  kelp::StThrowError error(kelp::MakeVError(kelp::kCOMPONENT_KELP, 4));
  error.SetParameter(VString("text"), VString("Invalid datafile path storage/lookup mode"));
  std::fprintf(stderr, "Q7: Invalid datafile path storage/lookup mode (the build setting %s)\n",
               BADataFilePathLookupMode.ToUTF8().c_str());
  SetExitStatus(1);
  // fStartRefused keeps Start from adding its generic no-database message after this one.
  fStartRefused = true;
  return false;
}

VBuiltApplicationContext VQ7Application::GetBuiltApplicationContext() const {
  VBuiltApplicationContext context;
  context.fExecutable = GetRunningExecutablePath();
  context.fLookupMode = fDataFileLookupMode;
  context.fBuildHardLink = fBuildHardLink;
  context.fDatabaseOutsidePackage = fOutsidePackage.fEnabled;
  context.fOutsideStructurePath = fOutsidePackage.fOutsideStructurePath;
  context.fOutsideDataPath = fOutsidePackage.fOutsideDataPath;
  context.fStartOptions = fStartOptions;
  return context;
}

bool VQ7Application::GetEngineDataBase(VDatabaseStartupParameters* parameters) {
  VBuiltApplicationContext context = GetBuiltApplicationContext();
  bool found = ::GetEngineDataBase(context, parameters);
  // A failure text is kept only from a failed lookup. ReadSystemStartupParameters prints it.
  fEngineFailure = found ? VString() : context.fFailure;
  return found;
}

bool VQ7Application::SaveDataFilePathMapping(const kelp::VFilePath& executable, const kelp::VFilePath& dataFile) {
  return ::SaveDataFilePathMapping(GetBuiltApplicationContext(), executable, dataFile);
}

void VQ7Application::GetEnginedClientInfo(EnginedServerSignature& signature) const {
  signature.fBuildName = fBuildKeys.fBuildName;
  signature.fCurrentVers = fBuildKeys.fCurrentVers;
  signature.fRangeVersMin = fBuildKeys.fRangeVersMin;
  signature.fRangeVersMax = fBuildKeys.fRangeVersMax;
  signature.fPublishName = fBuildKeys.fPublishName;
  // The flag is reported as 0 or 1. The hard-link text is read from the bundle's Info.plist only
  // when the build sets the flag; otherwise it stays empty.
  signature.fNoQueryForUpgrade = fBuildKeys.fNoQueryForUpgrade ? 1 : 0;
  signature.fBuildHardLink.Clear();
  if (fBuildKeys.fBuildHardLink) {
    VString bundle;
    MakeApplicationPath(bundle);
    bundle.AppendUTF8("/Contents/Info.plist");
    kelp::VXMLElement root;
    if (kelp::VInfoPlistTools::ReadPropertyList(kelp::VFilePath(bundle), root))
      GetBuildAppKeyValueText(&root, VString("BuildHardLink"), signature.fBuildHardLink);
  }
}

void VQ7Application::_Init_Carbon() {
  // There is no bundle property list: web areas keep tracking in the process.
  gUseTrackingInProcess0 = true;
}

void VQ7Application::_Init_Network() {
  SecurityStub::InitSecurityLibrary();
  initcommcode();
  // The timeout is in minutes, at least 1, turned into seconds. A default of 0 minutes still gives
  // 60 seconds.
  NC_SetTimeOut(std::max(kDefaultConnectionsTimeoutMinutes, 1) * 60);
  SetServerPortNumber(kDefaultPublicationPort);
  RaiseOpenFilesLimit(4096);
  AuthorizationHelpers::Init();
  kelp::VProxyManager::Init();
  VWebSettings& web = VWebSettings::Get();
  web.SetWebProcessTimeout(18000, false);
  web.SetDefaultCharSet(0);
  web.SetSendExtendedCharacters(false);
  web.SetUseQ7Passwords(true);
  web.SetAuthentificationMethod(eWebAuthNone);
  // No generic web user is chosen here: without a setting that names one, web requests run with no
  // user's rights, never as the Designer.
}

bool VQ7Application::_Init_Menus() {
  _InitCommands();
  _InitShortCuts();
  kelp::VMenuManager::AddTag(VString("NoUserSettings"));
  _InitMenuBar();
  return true;
}

void VQ7Application::_Init_SQL() {
  fSQLComponent = kelp::VComponentManager::RetainComponent(MakeOsType("SQLS"), kFamily);
}

void VQ7Application::_Init_SVG() {
  fSVGComponent = kelp::VComponentManager::RetainComponent(MakeOsType("svg1"), kFamily);
}

// Four components are held by the application. Any other type is asked of the global table.
kelp::CComponent* VQ7Application::GetComponent(OsType type) const {
  if (type == MakeOsType("svg1")) return fSVGComponent;
  if (type == MakeOsType("SQLS")) return fSQLComponent;
  if (type == MakeOsType("LDAP")) return fDirectoryComponent;
  if (type == MakeOsType("vud1")) return fDocumentComponent;
  return GetGlobalComponent(type);
}

// ---------------------------------------------------------------------------------------------
// Command line and main loop

int VQ7Application::DoParseCommandLine() {
  kelp::VCommandLineParser parser;
  StartOptions options;
  int result = ParseQ7CommandLine(parser, options);
  // The return is 2 for a refused command line and 0 after the version or the help was printed.
  // kCommandLineGoOn means start.
  if (result == kelp::VCommandLineParser::kRefused) return 2;
  if (result != 0) return 0;  // the version or the help was printed
  auto* object = new kelp::VJSONObject();
  // Empty options are not put into the object.
  auto put = [object](const char* name, const VString& value) {
    if (!value.IsEmpty()) object->SetProperty(VString(name), kelp::VJSONValue(value));
  };
  put("structure", options.structure);
  put("data", options.data);
  put("custom-dialog", options.customDialog);
  put("custom-dialog-param", options.customDialogParam);
  if (!options.openRequest.IsEmpty()) {
    // Handed to the program already running for this user when there is one; opened here otherwise.
    std::string url = OpenRequestURLFromArgument(options.openRequest.ToUTF8());
    std::string folder, why;
    if (url.empty()) {
      std::fprintf(stderr, "Q7: the open request names nothing\n");
      // The object is not owned yet, so every early return releases it.
      object->Release();
      return 2;
    }
    // When the folder cannot be had, the request is opened by this program, after the message.
    if (!GetOpenRequestFolder(folder, why)) {
      std::fprintf(stderr, "Q7: open requests cannot be handed to a running program: %s\n", why.c_str());
    } else {
      std::string socket = GetOpenRequestSocketPath(folder, GetProductNameForFolders().ToUTF8());
      // An empty socket path counts as no running program.
      switch (socket.empty() ? EOpenRequestSend::kNoProgram : SendOpenRequest(socket, url, why)) {
        case EOpenRequestSend::kTaken:
          std::fprintf(stderr, "Q7: %s was handed to the running program\n", OpenRequestURLForDisplay(url).c_str());
          object->Release();
          // The running program took the request, so this one ends with status 0.
          return 0;
        case EOpenRequestSend::kNoProgram:
          break;
        case EOpenRequestSend::kRefused:
        case EOpenRequestSend::kFailed:
          std::fprintf(stderr, "Q7: %s could not be handed to the running program: %s\n",
                       OpenRequestURLForDisplay(url).c_str(), why.c_str());
          object->Release();
          // The running program exists but did not take the request, so this one ends with status
          // 1 rather than opening it twice.
          return 1;
      }
    }
    VString text;
    text.FromUTF8(url);
    put("open-request", text);
  }
  // New options replace any kept from before.
  if (fStartOptions) fStartOptions->Release();
  fStartOptions = object;
  return kCommandLineGoOn;
}

bool VQ7Application::ReadSystemStartupParameters() {
  auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
  VString failure;
  // The built application's own database is tried first.
  if (GetEngineDataBase(parameters.Get())) {
    if (fNextStartupParameters) fNextStartupParameters->Release();
    fNextStartupParameters = parameters.Forget();
    return true;
  }
  // A fresh object keeps the first attempt's partial settings out of the second.
  parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
  if (GetSystemStartupDatabase(fStartOptions, parameters.Get(), &failure)) {
    if (fNextStartupParameters) fNextStartupParameters->Release();
    fNextStartupParameters = parameters.Forget();
    return true;
  }
  // A failure text from the system lookup is printed before the built application's.
  if (!failure.IsEmpty()) {
    std::fprintf(stderr, "Q7: cannot open the database %s\n", failure.ToUTF8().c_str());
    SetExitStatus(1);
    fStartRefused = true;
  } else if (!fEngineFailure.IsEmpty()) {
    // A built application that cannot find its own database ends as a failed open.
    std::fprintf(stderr, "Q7: cannot open the database: %s\n", fEngineFailure.ToUTF8().c_str());
    SetExitStatus(1);
    fStartRefused = true;
  }
  // With neither failure text, start is not refused, so Start shows its own message.
  return false;
}

bool VQ7Application::SelectRemoteDatabaseAndRelaunch(bool flag) {
  auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
  bool answer = SelectDatabase_remote(parameters.Get(), flag);
  if (answer) RestartAsynchronously(nullptr, parameters.Get());
  return answer;
}

bool VQ7Application::SelectDatabaseAndDataFile(VDatabaseStartupParameters* parameters, int32_t, bool) {
  if (!parameters) return false;
  // Everything is cleared. The answer is true only for parameters already set to remote, and the
  // choice and flag are ignored.
  parameters->SetStructureFile(nullptr);
  parameters->SetCreateStructureFile(false);
  parameters->SetDataFile(nullptr);
  parameters->SetCreateDataFile(false);
  return parameters->IsRemote();
}

bool VQ7Application::SelectDatabaseAndDataFileAndRelaunch(int32_t choice) {
  auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
  bool answer = SelectDatabaseAndDataFile(parameters.Get(), choice, false);
  if (answer) RestartAsynchronously(nullptr, parameters.Get());
  return answer;
}

bool VQ7Application::CloseDatabase() {
  auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
  // Empty parameters make the restart open no database. The answer is always true.
  ConfirmAndRestart(parameters.Get());
  // The secure-connection defaults would go back to the safe ones here (TLS 1.2 or later, the
  // system's cipher policy); no secure-connection layer keeps defaults of its own yet.
  return true;
}

bool VQ7Application::Start() {
  NotifyQ7StartupStep("start");
  PrepareDatabaseOutsidePackage();
  bool answer = _Init_EngineSettings() && _Init_CommonProgressIndicators() && ReadSystemStartupParameters();
  // The custom dialog is tried even when start failed.
  ShowCustomDialogIfNecessary();
  if (!answer && !fStartRefused) attention(gs(VString("NoDatabaseYet"), "Q7: no database can be opened yet."));
  return answer;
}

void VQ7Application::ShowCustomDialogIfNecessary() {
  if (!fStartOptions) return;
  VString name, parameter;
  kelp::VJSONValue value = fStartOptions->GetProperty(VString("custom-dialog"));
  if (value.IsString()) value.GetString(name);
  value = fStartOptions->GetProperty(VString("custom-dialog-param"));
  if (value.IsString()) value.GetString(parameter);
  if (!name.IsEmpty()) ShowCustomDialog(name, parameter);
}

bool VQ7Application::ShowCustomDialog(const VString& name, const VString&) {
  VFormList* forms = gDatabase_dialq7 ? gDatabase_dialq7->GetProjectFormList() : nullptr;
  // The answer is false without a dialogs database or when no form has that name (ID 0).
  if (!forms || forms->GetFormIDFromName(name) == 0) return false;
  // The dialog would get the parameter in its variable C_DIALOG_PARAM and run until it closes.
  std::fprintf(stderr, "Q7: the dialog %s is not shown: no window can be shown without a display\n",
               name.ToUTF8().c_str());
  return true;
}

Q7TaskEntry VQ7Application::GetFirstProcessEntry() { return &premieretache; }

void VQ7Application::_RunPass() {
  // Each pass starts with cleared quit flags, so a quit from the previous pass does not end this
  // one.
  quitglobal = quit = peutquit = instartup = okkillpremieretache = dejacallexitproc = 0;
  structprocess = -1;
  ++fPassCount;
  NotifyQ7StartupStep("pass");
  VString name;
  LocalizeQ7String(170, 2, name);
  NewQ7Task(GetFirstProcessEntry(), 0, name, kTaskKindFirstProcess, 0u, nullptr, nullptr);
  do {
    VQ7Scheduler::sInstance->scanprocess(true, true);
  } while ((!quit || !peutquit) && !quitglobal && HasActiveQ7Tasks());
  // With a restart pending, the close is not a quit.
  fermepourquit = fNextStartupParameters ? 0 : 1;
  ferme();
}

void VQ7Application::DoRun() {
  if (!Start()) return;
  InstallDefaultMenuBar();
  void* activity = CreateNSActivityDisablingAppNap();
  StartOpenRequestListener();
  do {
    _RunPass();
  } while (fNextStartupParameters);
  StopOpenRequestListener();
  NSReleaseActivity(activity);
}

// ---------------------------------------------------------------------------------------------
// Quit and restart

void VQ7Application::HandleSignalCommand(VQ7Command* command) {
  VQ7Application* application = sSingleton;
  // Without an application, the signal is dropped.
  if (!application) return;
  // A signal ends the program: a restart waiting for the next pass is dropped, or the next pass
  // would clear the quit flags and the signal would be lost.
  if (VDatabaseStartupParameters* parameters = application->ForgetNextStartupParameters()) parameters->Release();
  // The quit is posted to the process that serves the menus, as a menu's Quit would be; while none
  // takes commands (On Startup still running, or no database), nothing would read it, so the
  // application carries it out at once.
  if (IsApplicationEnvironmentServing()) {
    PostQ7Command(1, command);
  } else {
    application->ProcessQ7Command(command);
  }
}

bool VQ7Application::DoQuit() {
  NotifyQ7StartupStep("quit.signal");
  // The quit signal goes out first, before the servers, network and security library stop.
  fQuitSignal.Trigger();
  NotifyQ7StartupStep("quit.fastcgi");
  VCallScriptPHP::QuitQ7HandledFastCGI(true, true);
  NotifyQ7StartupStep("quit.monitor");
  NotifyQ7StartupStep("quit.controller");
  AbortControlerTask();
  NotifyQ7StartupStep("quit.network");
  AuthorizationHelpers::DeInit();
  kelp::VProxyManager::DeInit();
  kelp::VTCPSessionManager::Get()->Stop();
  NotifyQ7StartupStep("quit.ssl");
  SecurityStub::CloseSecurityLibrary();
  NotifyQ7StartupStep("quit.document-area");
  VFormObjectWrite_ContextMenu::DeInit();
  VFormObjectWriteActionController::DeInit();
  NotifyQ7StartupStep("quit.core");
  // The log outputs are removed only after the core quit, so its messages are still logged.
  bool result = VQ7CoreApplication::DoQuit();
  GetLogger()->RemoveAllOutputs();
  return result;
}

void VQ7Application::QuitAsynchronously(const VString* message) {
  // No remote database can be open yet, so there is no activity monitor to end.
  VQ7CoreApplication::QuitAsynchronously(message);
}

void VQ7Application::NeedMoreTimeToQuit() { SetTimeToKill_t0(Q7TickCount()); }

void VQ7Application::RestartAsynchronously(const VString* message, VDatabaseStartupParameters* parameters) {
  // The new parameters are retained before the old are released, so passing the ones already
  // pending keeps them alive. Null parameters make a plain quit.
  if (parameters) parameters->Retain();
  if (fNextStartupParameters) fNextStartupParameters->Release();
  fNextStartupParameters = parameters;
  QuitAsynchronously(message);
}

void VQ7Application::ConfirmAndRestart(VDatabaseStartupParameters* parameters) {
  RestartAsynchronously(nullptr, parameters);
}

// The timeout is ignored.
void VQ7Application::RestartAsynchronouslyWithTimeout(int32_t, const VString* message,
                                                      VDatabaseStartupParameters* parameters) {
  RestartAsynchronously(message, parameters);
}

VDatabaseStartupParameters* VQ7Application::ForgetNextStartupParameters() {
  // The caller gets the reference.
  VDatabaseStartupParameters* parameters = fNextStartupParameters;
  fNextStartupParameters = nullptr;
  return parameters;
}

void VQ7Application::SetLauncherAtExit(kelp::VProcessLauncher* launcher) {
  // Setting the same launcher again does not delete it. Otherwise the previous one is deleted and
  // the new one is owned.
  if (launcher == fLauncherAtExit) return;
  delete fLauncherAtExit;
  fLauncherAtExit = launcher;
}

// ---------------------------------------------------------------------------------------------
// Small answers

VDragContext* VQ7Application::GetDragContext() {
  // The current task's drag context wins over the application's.
  if (VQ7TaskConcrete* process = GetCurrentQ7Task()) return process->GetDragContext();
  return VQ7CoreApplication::GetDragContext();
}

void VQ7Application::SetDragContext(VDragContext* context) {
  if (VQ7TaskConcrete* process = GetCurrentQ7Task()) {
    process->SetDragContext(context);
    return;
  }
  VQ7CoreApplication::SetDragContext(context);
}

uint32_t VQ7Application::GetMenuCommandFromQ7Command(uint32_t) { return 0; }

void VQ7Application::UpdateStandardMenuCommands() {}


// ---------------------------------------------------------------------------------------------
// Open requests from the system

namespace {

constexpr uint32_t kCommandOpenURL = kelp::MakeOsType("oURL");
constexpr uint32_t kCommandOpenFiles = kelp::MakeOsType("oDRP");

// Hands command to the main thread's dispatcher: through process 1 while it serves the
// Application environment, at once otherwise (no database open, or On Startup still running).
void PostToApplication(VQ7Application* application, uint32_t code, const VString& text) {
  auto* command = new VQ7Command(code, 0, 0, text, 0);
  if (IsApplicationEnvironmentServing())
    PostQ7Command(1, command);
  else
    application->ProcessQ7Command(command);
  // The creation reference is released here whichever way the command went.
  command->Release();
}

}  // namespace

VApplicationDropEventHandler::Handler VApplicationDropEventHandler::sHandler = nullptr;

bool VApplicationDropEventHandler::HandleDropEvent(kelp::VScrap* scrap) {
  // Without an installed handler, the drop is refused with a message.
  if (sHandler) return sHandler(scrap);
  std::fprintf(stderr, "Q7: files dropped on the open database are not taken without a display\n");
  return false;
}

void VQ7Application::PostOpenURLRequest(const VString& url) { PostToApplication(this, kCommandOpenURL, url); }

// Paths are joined by newlines, for example "/a" and "/b" become "/a\n/b".
void VQ7Application::PostOpenFilesRequest(const std::vector<VString>& paths) {
  VString text;
  for (const VString& path : paths) {
    if (!text.IsEmpty()) text.AppendUTF8("\n");
    text.AppendString(path);
  }
  PostToApplication(this, kCommandOpenFiles, text);
}

namespace {

// An open request taken by the listener's thread, carried to the main thread.
class VOpenRequestMessage : public kelp::VMessage {
 public:
  explicit VOpenRequestMessage(VString url) : fURL(std::move(url)) {}

 protected:
  void DoExecute() override {
    // This runs on the main thread. Once the application is quitting, the request is dropped.
    VQ7Application* application = VQ7Application::sSingleton;
    if (application && !application->IsQuitting()) application->PostOpenURLRequest(fURL);
  }

 private:
  VString fURL;
};

}  // namespace

bool VQ7Application::StartOpenRequestListener() {
  // An already listening channel is kept.
  if (fOpenRequestListener && fOpenRequestListener->IsListening()) return true;
  std::string folder, why;
  if (!GetOpenRequestFolder(folder, why)) {
    std::fprintf(stderr, "Q7: open requests from other programs are not taken: %s\n", why.c_str());
    return false;
  }
  std::string socket = GetOpenRequestSocketPath(folder, GetProductNameForFolders().ToUTF8());
  if (socket.empty()) return false;
  fOpenRequestListener = std::make_unique<VOpenRequestListener>();
  // Another program of this name serving the channel keeps it: its requests stay its own.
  return fOpenRequestListener->Start(
      socket,
      [](const std::string& url) {
        // This runs on the listener's thread. The URL is carried to the main task as a message,
        // and the creation reference is released after posting.
        VString text;
        text.FromUTF8(url);
        auto* message = new VOpenRequestMessage(text);
        message->PostTo(kelp::VTask::GetMain());
        message->Release();
      },
      why);
}

void VQ7Application::StopOpenRequestListener() {
  if (fOpenRequestListener) fOpenRequestListener->Stop();
  // The listener is stopped before it is destroyed.
  fOpenRequestListener.reset();
}

bool VQ7Application::HandleOpenURL(const VString& url) {
  auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
  if (!GetStartupParametersForURL(url, parameters.Get())) {
    std::fprintf(stderr, "Q7: the request to open %s names no database; nothing is opened\n",
                 OpenRequestURLForDisplay(url.ToUTF8()).c_str());
    return false;
  }
  // A link from outside never closes the open database unasked: the question names what opens.
  if (gDatabase_application) {
    VString question("Close the open database and open ");
    if (parameters->IsRemote()) {
      question.AppendUTF8("the database of the server ").AppendString(parameters->GetServerPath());
    } else if (VFile* structure = parameters->GetStructureFile()) {
      question.AppendString(structure->GetPath().GetPath());
    }
    question.AppendUTF8("?");
    if (!DoConfirm(question, nullptr, nullptr, EHeadlessAnswer::kYes)) return false;
  }
  RestartAsynchronously(nullptr, parameters.Get());
  return true;
}

bool VQ7Application::AcceptDrop(kelp::VScrap* scrap) {
  if (!scrap) return false;
  // With a database open, the drop goes to the handler and is never taken as an open.
  if (gDatabase_application) {
    VApplicationDropEventHandler::HandleDropEvent(scrap);
    return false;
  }
  std::vector<VString> files = scrap->GetFiles();
  if (files.empty()) return false;
  // Only the first dropped file is considered.
  kelp::VFilePath path(files.front());
  auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
  if (!path.IsValid() || !GetStartupParametersForFilePath(path, parameters.Get())) {
    std::fprintf(stderr, "Q7: the dropped file %s is not a database; nothing is opened\n",
                 files.front().ToUTF8().c_str());
    return false;
  }
  RestartAsynchronously(nullptr, parameters.Get());
  return true;
}
