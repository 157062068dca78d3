// The two entry points of the application database (Open, OpenForTools), the maintenance variant of
// the open sequence, and the steps that set the opened database up: settings and user preferences,
// the engine cache, the language runtime, menus, choice lists, plug-ins, components, the first
// process's contexts and the late services; then the one-time repair of form identifiers.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "app/parameter_record.h"
#include "structure/database_settings.h"
#include "structure/q7_folders.h"
#include "app/shell/application.h"
#include "app/shell/application_services.h"
#include "network/allow_deny_table.h"
#include "app/q7_database_component.h"
#include "app/shell/application_database.h"
#include "app/shell/core_application.h"
#include "app/shell/database_menus.h"
#include "app/shell/database_services.h"
#include "app/shell/startup_parameters.h"
#include "tools/maintenance/compact_tools.h"
#include "core/text/legacy_handles.h"
#include "core/text/localization_manager.h"
#include "language/runtime/base_context.h"
#include "data/trigger_manager.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/language_root.h"
#include "language/runtime/mode_interpreted.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/plugin_host.h"
#include "process/component_bridge_sql.h"
#include "process/q7_scheduler.h"
#include "process/q7_task.h"
#include "structure/pseudo_resources.h"
#include "structure/security_manager.h"
#include "structure/headless_dialogs.h"
#include "language/runtime/database_language.h"
#include "process/q7_task_launch.h"
#include "tools/backup/backup_run.h"
#include "tools/backup/backup_scheduler.h"
#include "components/http/http_server_component.h"
#include "components/ldap/ldap_component.h"
#include "commands/environment/environment_commands.h"
#include "platform/marlo/vpreferences.h"
#include "platform/marlo/vxml_bag.h"
#include "web/php/vcall_script_php.h"
#include "web/php/vfastcgi_launcher.h"
#include "web/proc_info_manager.h"
#include "web/web_server.h"
#include "web/web_settings.h"
#include "components/sqls/sql_server.h"
#include "sql/sql_source_commands.h"

using kelp::VRefPtr;
using kelp::VString;

extern int16_t gFormEditorPrintedTitleHeight;


namespace {

// The backup settings, scheduler and journal of the open database: made and started when it has
// opened, gone when it closes.
class VBackupService final : public VDatabaseService {
 public:
  // A new database gets its settings file at once when the default backup policy is on.
  VBackupService(VQ7Database* database, bool newDatabase) : VDatabaseService("backup preferences") {
    kelp::VFilePath logs;
    if (auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_Logs, false, database))) {
      logs = folder->GetPath();
    }
    // The scheduler starts once the application is told the database opened.
    xBackupLoadPref(database->GetStructureFilePath(), database->GetDataFilePath().GetPath(), newDatabase, logs);
  }
  ~VBackupService() override { xBackupPrefDelete(); }
};

// The web server's view of the open database: its HTTP server project, the preferences the web
// settings are read from (the database settings), its name and folders. Made when the web settings
// are set up; the server is stopped and let go of the database when it closes.
class VWebServerService final : public VDatabaseService, public IWebServerDatabase {
 public:
  VWebServerService(VQ7Database_application_impl* database, IHTTPServerProject* project)
      : VDatabaseService("web settings"), fDatabase(database), fProject(project) {
    fPreferences = VRefPtr<kelp::VPreferences>::Adopt(kelp::VPreferences::CreateOver(database->GetSettings()));
    VWebSettingsEnvironment environment;
    environment.remoteClient = database->IsRemote();
    environment.databaseFolder = GetDatabaseFolder();
    kelp::VFilePath data = database->GetDataFilePath();
    if (!data.GetPath().IsEmpty()) {
      data.ToParent();
      environment.dataFolder = data.GetPath();
    }
    if (auto logs = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_Logs, false, database)))
      environment.logFolder = logs->GetPath().GetPath();
    environment.project = project;
    VWebSettings::Get().SetEnvironment(environment);
    VWebServer::Get().SetDatabase(this);
  }
  ~VWebServerService() override {
    VWebServer::Get().SetDatabase(nullptr);
    VWebSettingsEnvironment environment = VWebSettings::Get().GetEnvironment();
    environment.project = nullptr;
    VWebSettings::Get().SetEnvironment(environment);
  }

  IHTTPServerProject* GetHTTPServerProject() const override { return fProject.Get(); }
  kelp::VPreferences* GetWebPreferences() const override { return fPreferences.Get(); }
  VString GetDatabaseName() const override {
    VString name;
    fDatabase->GetName(name, true);
    return name;
  }
  VString GetStructureFilePath() const override { return fDatabase->GetStructureFilePath().GetPath(); }
  VString GetDatabaseFolder() const override {
    kelp::VFilePath folder = fDatabase->GetStructureFilePath();
    if (folder.GetPath().IsEmpty()) return VString();
    folder.ToParent();
    return folder.GetPath();
  }
  bool IsRemote() const override { return fDatabase->IsRemote(); }
  bool IsUnicodeMode() const override { return fDatabase->GetUnicodeMode(); }
  // The headless program asks no one: the answer that changes nothing.
  bool Confirm(const VString&) override { return false; }

 private:
  VQ7Database_application_impl* fDatabase;
  VRefPtr<IHTTPServerProject> fProject;
  VRefPtr<kelp::VPreferences> fPreferences;
};

}  // namespace

namespace {

constexpr int16_t kErrorCancelled = -128;
constexpr uint32_t kSettingsResType = 0x44425374;  // 'DBSt'
constexpr uint32_t kFiltersResType = 0x53545137;   // 'STQ7'
// The network time-out's largest number of minutes: its seconds must fit in 32 bits.
constexpr int32_t kMaxTimeoutMinutes = 0x7FFFFFFF / 60;
constexpr int16_t kErrorNotUnicode = -10521;
constexpr int16_t kToolsErrorCode = 8011;
constexpr int16_t kToolsErrorKind = 11;
constexpr size_t kTitleHeightFlagOffset = 64;
constexpr size_t kFormIDRepairOffset = 87;
constexpr uint8_t kFormIDsRepaired = 2;
constexpr int64_t kMegabyte = 1048576;
constexpr uint32_t kCompiledCodeType = 0x49583634;  // 'IX64'
constexpr const char* kPreferencesFileName = "preferences v15.Q7Preferences";
constexpr const char* kOlderPreferencesFileName = "preferences.Q7Preferences";

// The application's default database settings: the fallback of every structure's settings. Their
// stored form is not read yet, so they hold what was put in them (nothing: every key's default).
std::mutex sDefaultSettingsLock;
VRefPtr<kelp::VValueBag> sDefaultSettings;

// The element at path ("database/cache") of bag; null when missing.
const kelp::VValueBag* ElementAt(const kelp::VValueBag* bag, const char* path) {
  std::string rest = path;
  while (bag && !rest.empty()) {
    size_t slash = rest.find('/');
    std::string name = rest.substr(0, slash);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    bag = bag->GetUniqueElement(VString(name));
  }
  return bag;
}

bool ReadBool(const kelp::VValueBag* bag, const char* path, const char* name, bool byDefault) {
  const kelp::VValueBag* element = ElementAt(bag, path);
  bool value = byDefault;
  if (element && element->GetBool(VString(name), value)) return value;
  return byDefault;
}

int32_t ReadLong(const kelp::VValueBag* bag, const char* path, const char* name, int32_t byDefault) {
  const kelp::VValueBag* element = ElementAt(bag, path);
  kelp::sLONG value = byDefault;
  if (element && element->GetLong(VString(name), value)) return value;
  return byDefault;
}

// The structure's extra properties say whether it holds source code and valid compiled code for this
// processor: 0 source only, 1 compiled code only, 2 both.
int32_t DatabaseTypeOf(CStrataBase* base) {
  auto structure = VRefPtr<CStrataBase>::Adopt(base ? base->RetainStructureBase("DatabaseType") : nullptr);
  auto properties = VRefPtr<kelp::VValueBag>::Adopt(structure ? structure->RetainDataExtraProperties(nullptr) : nullptr);
  bool source = true;
  kelp::sLONG8 sourceStamp = 0, codeStamp = 0;
  if (properties) {
    properties->GetBool(VString("source_code_available"), source);
    properties->GetLong8(VString("source_code_stamp"), sourceStamp);
    properties->GetLong8(VString("intel64_code_stamp"), codeStamp);
  }
  bool valid = codeStamp != 0 && codeStamp == sourceStamp;
  if (!source) return 1;
  return valid ? 2 : 0;
}

// The structure's container, which holds its settings resource.
CPseudoResContainer* SettingsContainerOf(const VQ7Database* database) {
  CPseudoResManager* resources = database->GetResourceManager();
  return resources->GetDBResFile() ? resources->GetDBResFile() : resources->GetCurFile();
}

}  // namespace

kelp::VValueBag* RetainDefaultDatabaseSettings() {
  std::lock_guard lock(sDefaultSettingsLock);
  if (!sDefaultSettings) {
    sDefaultSettings = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
    // The application's default settings file, "default.Q7Settings" in its resources, when there is
    // one: a preferences document. One that does not read leaves the built-in defaults.
    if (auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_ApplicationResources, false, nullptr))) {
      std::filesystem::path file = std::filesystem::path(folder->GetPath().GetPath().ToUTF8()) / "default.Q7Settings";
      std::ifstream in(file, std::ios::binary);
      if (in) {
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        kelp::StErrorContextInstaller quiet(false);
        auto read = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
        if (kelp::LoadBagFromXML(bytes, VString(file.string()), VString("preferences"), *read) == kelp::VE_OK)
          sDefaultSettings = read;
      }
    }
  }
  sDefaultSettings->Retain();
  return sDefaultSettings.Get();
}

// ------------------------------------------------------------------------------------------------
// The entry points

VQ7Database_application_impl* VQ7Database_application_impl::Open(VDatabaseStartupParameters* parameters,
                                                                  bool structureConverted, bool showErrors) {
  // 1.
  VString serverName;
  if (parameters) parameters->GetServerName(serverName);
  auto database = VRefPtr<VQ7Database_application_impl>::Adopt(
      new VQ7Database_application_impl(parameters, structureConverted, !serverName.IsEmpty()));
  // 2.
  database->SetOpenStatus(2);
  VQ7Database* previous = VQ7Database::GetApplicationDatabase();
  gDatabase_application = database.Get();
  VQ7Database::SetApplicationDatabase(database.Get());
  // 3.
  bool opened = database->_Open();
  if (opened) {
    // The services that follow the database (web server, backup scheduler, SQL side, maintenance
    // status) start when the application is told it opened (TellDatabaseDidOpen).
    database->SetOpenStatus(0);
  } else {
    // 4. What the sequence gave the current process goes before the database does. There is no
    // shared server connection to close: the program has no client/server layer.
    if (VQ7TaskConcrete* process = GetCurrentQ7Task()) {
      if (VDBLanguageContext* context = process->GetLanguageContext()) {
        context->ReleaseComponentContexts();
        if (VDBLanguageContext::GetCurrent() == context) VDBLanguageContext::SetCurrent(nullptr);
      }
      process->SetLanguageContext(nullptr);
      process->SetBaseContext(nullptr);
      process->SetEngineContext(nullptr);
    }
    bool wasCurrent = previous == database.Get();
    database = nullptr;
    gDatabase_application = nullptr;
    VQ7Database::SetApplicationDatabase(wasCurrent ? nullptr : previous);
  }
  // 5.
  if (showErrors) {
    for (const auto& error : kelp::GetCurrentErrorContext().GetErrors()) ShowErrorDialog(error->GetReport());
  }
  return opened ? database.Forget() : nullptr;
}

VQ7Database_application_impl* VQ7Database_application_impl::OpenForTools(VDatabaseStartupParameters* parameters,
                                                                          IDataToolsReport* tools) {
  kelp::StErrorContextInstaller silent(false);
  auto database = VRefPtr<VQ7Database_application_impl>::Adopt(new VQ7Database_application_impl(parameters, false, false));
  database->SetOpenStatus(2);
  database->SetOpenedForTools(true);
  VQ7Database* previous = VQ7Database::GetApplicationDatabase();
  gDatabase_application = database.Get();
  VQ7Database::SetApplicationDatabase(database.Get());
  if (!database->_OpenForTools(tools)) {
    database = nullptr;
    gDatabase_application = nullptr;
    VQ7Database::SetApplicationDatabase(previous);
    return nullptr;
  }
  database->SetOpenStatus(0);
  return database.Forget();
}

bool VQ7Database_application_impl::_OpenForTools(IDataToolsReport* tools) {
  // Each step by the name the tool is told when it fails.
  auto step = [tools](const char* name, bool ok) {
    if (!ok && tools) tools->ReportError(kToolsErrorCode, kToolsErrorKind, VString(name), VString());
    return ok;
  };
  auto run = [](const char* name) { return TellApplicationDatabaseOpenStep(name); };
  bool ok = step("OpenStrata", run("OpenStrata") && _OpenStrata_locally(tools)) &&
            step("Init_Param", run("Init_Param") && InitParameterRecord(this)) &&
            step("Init_ResourceChain", run("Init_ResourceChain") && _Init_ResourceChain()) &&
            step("_Init_Settings", run("_Init_Settings") && _Init_Settings()) &&
            step("Init_SecurityManager", run("Init_SecurityManager") && _Init_SecurityManager());
  if (ok) {
    _Init_Localization_Manager();
    _Init_PictureManager();
    ok = step("Init_CritHandles", run("Init_CritHandles") && _Init_CritHandles()) &&
         step("Init_MethodList", run("Init_MethodList") && _Init_MethodList()) &&
         step("Init_FormLists", run("Init_FormLists") && _Init_FormLists()) &&
         step("Init_StyleSheetManager", run("Init_StyleSheetManager") && _Init_StyleSheetManager()) &&
         step("Init_Filters", run("Init_Filters") && _Init_Filters()) &&
         step("Init_DatabaseMethods", run("Init_DatabaseMethods") && _Init_DatabaseMethods()) &&
         step("Init_LanguageRuntime", run("Init_LanguageRuntime") && _Init_LanguageRuntime(false));
  }
  if (ok) {
    _Init_Menus();
    fServices.push_back(std::make_unique<VDatabaseService>("choice-list manager"));
    ok = step("Init_Lists", run("Init_Lists"));
  }
  if (ok)
    if (VSecurityManager* security = GetSecurityManager()) security->UpdateVersion();
  return ok;
}

// ------------------------------------------------------------------------------------------------
// Settings and preferences

bool VQ7Database_application_impl::_Init_Settings() {
  // 1. The structure's stored settings over the application's defaults (a copy of them, so that
  //    what is stored again holds every key the database ran with).
  auto defaults = VRefPtr<kelp::VValueBag>::Adopt(RetainDefaultDatabaseSettings());
  fStructureSettings = VRefPtr<kelp::VValueBag>::Adopt(defaults->Clone());
  {
    auto stored = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
    kelp::StErrorContextInstaller silent(false);
    if (VDBSettingsDelegate::ReadPreferences(SettingsContainerOf(this), *stored))
      OverlaySettings(*fStructureSettings, *stored);
  }
  fUserSettings = nullptr;
  fUserSettingsFile = kelp::VFilePath();
  SetSettings(fStructureSettings.Get());
  // 2. The user settings layered over the structure's: their file "settings.Q7Settings" in the
  //    structure's preferences folder, laid over a copy of the structure settings.
  if (ReadBool(fStructureSettings.Get(), "general", "allow_user_settings", false)) {
    bool place = IsRemote();
    if (!place) {
      auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_StructurePreferences, true, this));
      place = folder && folder->Exists();
      if (place) {
        fUserSettingsFile = folder->GetPath();
        fUserSettingsFile.ToSubFile(GetSettingsFileName());
      }
    }
    if (place) {
      fUserSettings = VRefPtr<kelp::VValueBag>::Adopt(fStructureSettings->Clone());
      auto stored = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
      if (fUserSettingsFile.IsValid() && ReadSettingsFile(fUserSettingsFile, *stored))
        OverlaySettings(*fUserSettings, *stored);
      SetSettings(fUserSettings.Get());
    }
  }
  // 3.
  fUnicodeMode = ReadBool(fStructureSettings.Get(), "database/misc", "unicode_mode", true);
  fExecuteHostDatabaseEvent = ReadBool(fStructureSettings.Get(), "general", "execute_host_database_event", false);
  SetUnicodeFlag(fUnicodeMode);
  // 4.
  return GetSettings() != nullptr;
}

bool VQ7Database_application_impl::_Init_UserPrefs() {
  auto folder = VRefPtr<kelp::VFolder>::Adopt(RetainQ7Folder(kQ7Folder_DatabasePreferences, true, this));
  if (folder && folder->Exists()) {
    std::error_code error;
    std::filesystem::path place(folder->GetPath().GetPath().ToUTF8());
    std::filesystem::path current = place / kPreferencesFileName, older = place / kOlderPreferencesFileName;
    if (!std::filesystem::exists(current, error) && std::filesystem::exists(older, error))
      std::filesystem::copy_file(older, current, error);
  }
  // The stored preferences are not read yet: preferences in memory either way.
  return VQ7Database::_Init_UserPrefs() || GetUserPreferences() != nullptr;
}

bool VQ7Database_application_impl::_InitResourceFolderNotificationManager() {
  if (IsRemote()) fServices.push_back(std::make_unique<VDatabaseService>("resource folder notifications"));
  return true;
}

bool VQ7Database_application_impl::_Init_UserDataSettings(kelp::VFile* dataFile) {
  // 1.
  if (fUserDataFileSettings) {
    SetSettings(fUserSettings ? fUserSettings.Get() : fStructureSettings.Get());
    fUserDataFileSettings = nullptr;
  }
  // 2. The data file's own user settings, beside it in "Preferences" when it is not beside the
  // structure.
  kelp::VFilePath dataFolder = dataFile ? dataFile->GetPath() : kelp::VFilePath();
  kelp::VFilePath structureFolder = GetStructureFilePath();
  dataFolder.ToParent();
  structureFolder.ToParent();
  if (dataFile && fStructureSettings &&
      ReadBool(fStructureSettings.Get(), "general", "allow_user_settings", false) &&
      !dataFolder.GetPath().EqualTo(structureFolder.GetPath(), kelp::CompareOptions::Insensitive)) {
    kelp::VFilePath preferences = dataFolder;
    preferences.ToSubFolder(VString("Preferences"));
    auto folder = VRefPtr<kelp::VFolder>::Adopt(new kelp::VFolder(preferences));
    if (folder->Exists() || folder->CreateRecursive() == kelp::VE_OK) {
      // The file "settings.Q7Settings" of that folder laid over a copy of their parent.
      fUserDataFileSettings = VRefPtr<kelp::VValueBag>::Adopt(GetSettings()->Clone());
      fUserDataFileSettingsFile = preferences;
      fUserDataFileSettingsFile.ToSubFile(GetSettingsFileName());
      auto stored = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
      if (ReadSettingsFile(fUserDataFileSettingsFile, *stored)) OverlaySettings(*fUserDataFileSettings, *stored);
      SetSettings(fUserDataFileSettings.Get());
    }
  }
  // 3.
  return _Init_DatabaseCache();
}

kelp::VValueBag* VQ7Database_application_impl::GetSettingsForWriting() {
  if (fUserDataFileSettings) return fUserDataFileSettings.Get();
  if (fUserSettings) return fUserSettings.Get();
  return GetStructureSettings();
}

kelp::VValueBag* VQ7Database_application_impl::GetStructureSettings() {
  return fStructureSettings ? fStructureSettings.Get() : VQ7Database::GetStructureSettings();
}

bool VQ7Database_application_impl::StoreSettings(kelp::VValueBag* settings) {
  if (!settings) return false;
  if (settings == fUserDataFileSettings.Get()) return WriteSettingsFile(fUserDataFileSettingsFile, *settings);
  if (settings == fUserSettings.Get())
    return fUserSettingsFile.IsValid() && WriteSettingsFile(fUserSettingsFile, *settings);
  if (settings != fStructureSettings.Get()) return VQ7Database::StoreSettings(settings);
  kelp::StErrorContextInstaller silent(false);
  return VDBSettingsDelegate::WritePreferences(SettingsContainerOf(this), *settings);
}

bool VQ7Database_application_impl::GetSettingBool(const char* path, const char* name, bool byDefault) const {
  return ReadBool(GetSettings(), path, name, byDefault);
}

int32_t VQ7Database_application_impl::GetSettingLong(const char* path, const char* name, int32_t byDefault) const {
  return ReadLong(GetSettings(), path, name, byDefault);
}

VString VQ7Database_application_impl::GetSettingText(const char* path, const char* name, const char* byDefault) const {
  const kelp::VValueBag* element = ElementAt(GetSettings(), path);
  VString value(byDefault);
  if (element && element->GetString(VString(name), value)) return value;
  return VString(byDefault);
}

// ------------------------------------------------------------------------------------------------
// The engine cache

bool VQ7Database_application_impl::_Init_DatabaseCache() {
  if (IsRemote()) return true;
  auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  if (!engine) return true;
  // 1.
  bool adaptive = GetSettingBool("database/cache", "adaptative", true);
  int64_t maximum = int64_t(GetSettingLong("database/cache", "size_maximum", 400)) * kMegabyte;
  int64_t minimum = int64_t(GetSettingLong("database/cache", "size_minimum", 100)) * kMegabyte;
  int64_t reserved = int64_t(GetSettingLong("database/cache", "size_reserved", 512)) * kMegabyte;
  int32_t percentage = GetSettingLong("database/cache", "percentage", 50);
  int64_t fixed = int64_t(GetSettingLong("database/cache", "size_fixed", 200)) * kMegabyte;
  int64_t size = fixed;
  if (adaptive) {
    VQ7CoreApplication* core = VQ7CoreApplication::sSingleton;
    size = core ? core->ComputeDatabaseBestCacheSize(maximum, minimum, reserved, percentage)
                : int64_t(engine->ComputeBestCacheSize(kelp::uLONG8(std::max<int64_t>(maximum, 0)),
                                                       kelp::uLONG8(std::max<int64_t>(minimum, 0)),
                                                       kelp::uLONG8(std::max<int64_t>(reserved, 0)), percentage));
  }
  // 2.
  {
    kelp::StErrorContextInstaller silent(false);
    kelp::uLONG8 obtained = 0;
    bool keep = GetSettingBool("database/cache", "keep_in_physical_memory", false);
    engine->SetCacheSize(kelp::uLONG8(std::max<int64_t>(size, 0)), keep, &obtained);
    engine->SetFlushThreshold(obtained / 10);
  }
  // 3.
  int64_t wanted = std::max<int64_t>(0, adaptive ? minimum : fixed);
  int64_t current = int64_t(engine->GetCacheSize());
  // 4.
  if (current + kMegabyte < wanted) {
    attention(91, 123);
    return false;
  }
  // 5.
  if (current >= wanted || double(wanted - current) / double(wanted) <= 0.01) return true;
  // 6. The cache alert: headless, a smaller cache only lets the work go on.
  VString text;
  if (!LocalizeQ7String("CacheAlert", text))
    text = VString("The cache could not be given the size asked ({bestcachesize} MB): it has {realcache} MB.");
  FormatLocalizedParameter(text, "bestcachesize", VString(std::to_string(wanted / kMegabyte)));
  FormatLocalizedParameter(text, "realcache", VString(std::to_string(current / kMegabyte)));
  return DoConfirm(text, nullptr, nullptr, EHeadlessAnswer::kYes);
}

// ------------------------------------------------------------------------------------------------
// After the data is open

bool VQ7Database_application_impl::_Init_PostDataOpened() {
  // 1.
  erreure = 0;
  const std::vector<uint8_t>& record = GetParameterRecord();
  gFormEditorPrintedTitleHeight = record.size() > kTitleHeightFlagOffset && record[kTitleHeightFlagOffset] != 0 ? 50 : 0;
  // 2.
  if (VQ7Scheduler* scheduler = VQ7Scheduler::sInstance) {
    int16_t a = 0, b = 0, c = 0;
    scheduler->ConvertSettingToSchedulerValues(
        GetSettingLong("database/cpu_priority", IsRemote() ? "for_remote" : "for_mono", -2), &a, &b, &c);
    scheduler->SetSettings(a, b, c);
  }
  application = 1;
  // 3.
  VDatabaseStartupParameters* parameters = GetStartupParameters();
  bool compiled = GetRunCompiled() && !IsStructureConverted() && !(parameters && parameters->GetOpenPrimaryKeyAssistant());
  // 4.
  if (!TellApplicationDatabaseOpenStep("_Init_LanguageRuntime") || !_Init_LanguageRuntime(compiled)) return false;
  // 5.
  TellApplicationDatabaseOpenStep("_Init_Menus");
  _Init_Menus();
  // 6.
  if (!TellApplicationDatabaseOpenStep("choice-list manager")) return false;
  fServices.push_back(std::make_unique<VDatabaseService>("choice-list manager"));
  // 7.
  if (!TellApplicationDatabaseOpenStep("_Init_LoadPlugins") || !_Init_LoadPlugins()) return false;
  // 8. Without a current process (a database opened outside the language's processes) there is no
  // first process to give contexts to.
  if (!TellApplicationDatabaseOpenStep("_Init_Components") || !_Init_Components()) return false;
  if (!TellApplicationDatabaseOpenStep("Init_LanguageContexts")) return false;
  if (VQ7TaskConcrete* process = GetCurrentQ7Task()) {
    if (!InitLanguageContexts(this, process)) return false;
    // The process runs this database's methods from now on (On Startup first), as a process started
    // on an open database does.
    VDBLanguageContext::SetCurrent(process->GetLanguageContext());
  }
  // 9.
  TellApplicationDatabaseOpenStep("_Init_Late");
  _Init_Late(parameters && parameters->GetCreateStructureFile());
  // The SQL component takes the database's SQL settings, and starts serving when they say so.
  LoadSQLPreferences(GetSettings());
  if (CSQLServer* server = GetSQLServerComponent(); server && server->GetSettings().fLaunchAtStartup) {
    if (StartSQLServing(this) != kelp::VE_OK) std::fprintf(stderr, "Q7: the SQL server could not be started\n");
  }
  // 10.
  if (!IsRemote()) fServices.push_back(std::make_unique<VBackupService>(this, parameters && parameters->GetCreateStructureFile()));
  // 11.
  TellApplicationDatabaseOpenStep("_Signaled_SettingsHaveChanged");
  _Signaled_SettingsHaveChanged();
  return true;
}

bool VQ7Database_application_impl::_Init_LanguageRuntime(bool compiled) {
  // 1.
  if (compiled) {
    int32_t type = DatabaseTypeOf(GetStrataBase());
    if ((type == 1 || type == 2) && !GetResourceManager()->FindID(kCompiledCodeType, 0)) {
      attention(164, 7);
      erreure = kErrorCancelled;
      return false;
    }
  }
  // 2.
  if (!fUnicodeMode) {
    auto* error = new VErrorQ7_generic(kErrorNotUnicode);
    VString name;
    GetName(name, false);
    error->SetParameter(VString("database_name"), name);
    ThrowErrorAndRelease(nullptr, error, false);
    return false;
  }
  // 3. No compiled root exists in this program: a local database goes back to the interpreted one,
  // a remote one cannot.
  if (compiled && IsRemote()) return false;
  SetRunCompiled(false);
  VDBLanguageRoot* root = VDBLanguageRoot_modeinterp::Create(this, nullptr, fUnicodeMode);
  if (!root) return false;
  SetLanguageRoot(root, root);
  root->Release();
  // 4. There is no dialogs database whose command tree the root would share, and no debugger whose
  // settings would be loaded.
  return true;
}

bool VQ7Database_application_impl::_Init_Menus() {
  // 1. The application has no menu bar of its own headless.
  VQ7Application* app = VQ7Application::sSingleton;
  if (!fMenuList) fMenuList = std::make_unique<VMenuList>(this);
  VDatabaseStartupParameters* parameters = GetStartupParameters();
  CPseudoResContainer* container = GetResourceManager()->GetDBResFile();
  if (parameters && parameters->GetStructureFile()) {
    // 2.1.
    if (container) fMenuList->LoadMenus(true);
    // 2.2. A converted structure's old menu pictures ('MEPI') go to the picture library; there is no
    // picture library yet, so they are left where they are rather than removed without a copy.
    // 2.3.
    if (fMenuList->GetMenuBarCount() == 0 && container) {
      VString name;
      if (!LocalizeQ7String("MenuEditorNewBar", name)) name = VString("Menu Bar #");
      name.AppendUTF8("1");
      AddDefaultMenuBar(fMenuList.get(), name);
    }
  } else {
    // 3.
    fMenuList->LoadMenus(true);
  }
  // 4.
  if (app) app->UpdateDatabaseSettingsMenu();
  return true;
}

void VQ7Database_application_impl::ReloadMenus() {
  if (fMenuList) fMenuList->LoadMenus(true);
}

bool VQ7Database_application_impl::_Init_LoadPlugins() {
  auto list = VRefPtr<VQ7PluginList>::Adopt(new VQ7PluginList());
  fPluginListReady = false;
  ::SetPluginList(this, list.Get());
  // No plug-in bundles are loaded by this program yet: the list is loaded empty. There is no dialogs
  // database or component of it to share the list with.
  bool loaded = true;
  fPluginListReady = true;
  return loaded;
}

bool VQ7Database_application_impl::_Init_Components() {
  // The program's internal user components, the application's, then the database's own "Components"
  // folder beside its structure. A component that does not open is reported and skipped: the
  // database opens without it.
  for (int32_t kind : {kQ7Folder_InternalUserComponents, kQ7Folder_ApplicationComponents, kQ7Folder_Components})
    _LoadComponents(this, kind);
  VDBLanguageRoot* root = GetLanguageRoot();
  if (root && !root->LinkComponents(this)) return false;
  for (int32_t i = 1; i <= CountComponents(); ++i) {
    VQ7Database* component = GetNthComponent(i);
    VDBLanguageRoot* componentRoot = component ? component->GetLanguageRoot() : nullptr;
    if (componentRoot && !componentRoot->LinkComponents(component)) return false;
  }
  return true;
}

bool VQ7Database_application_impl::GetProcessEngineContext(kelp::VUUID& outID) const {
  // The processes of the application database join its engine context.
  outID = GetEngineContextUUID();
  return true;
}

void VQ7Database_application_impl::_Init_Late(bool structureCreated) {
  auto tell = [](const char* step) { TellApplicationDatabaseOpenStep(step); };
  auto record = [this](const char* kind) { fServices.push_back(std::make_unique<VDatabaseService>(kind)); };
  // 1.
  tell("log opening");
  if (fFileLogger) {
    VString name, event("event 2 ");
    GetName(name, false);
    event.AppendString(name);
    fFileLogger->Log(event);
  }
  // 2. The engine asks the program for the tables' triggers from here on.
  tell("object library, mover, trigger manager");
  record("object library");
  record("design object mover");
  InstallTriggerManager(this);
  // 3.
  tell("plug-ins told the database opened");
  callpacks(-1, 0, 0);
  // 4.
  tell("object lists, group manager");
  record("shared object lists");
  record(structureCreated ? "group manager (new structure)" : "group manager");
  // 5.
  tell("_Init_HTTPServerProject");
  _Init_HTTPServerProject();
  // 6.
  tell("web settings, command enabler, network layer");
  fServices.push_back(std::make_unique<VWebServerService>(this, fHTTPServerProject.Get()));
  InitLateWebSettings(nullptr);
  record("command enabler");
  record("network layer");
  // 7.
  tell("_SetupServerAllowDenyForSettings");
  _SetupServerAllowDenyForSettings(GetSettings());
  // 8.
  tell("publication");
  fPublishAtStartup = GetSettingBool("server/network/options", "publish_at_startup", true);
  fPublicationPort = GetSettingLong("server/network/options", "publication_port", 19813);
  // 9.
  tell("SSL, SOAP");
  record("SSL layer told");
  record("SOAP procedures");
  Soap_InitProcInfoManager(this);
  // 10. A remote database would register its client for client-to-client calls: none exists.
  tell("auto-register clients");
  fAutoRegisterClients = GetSettingBool("server/network/client_server", "auto_register_clients", false);
  // 11.
  tell("interface settings");
  fPreventForeignDrops = GetSettingBool("interface/misc", "prevent_drop_not_coming_from_q7", false);
  fPeriodAndCommasInNumerics = GetSettingBool("database/misc", "period_and_commas_in_numerics", true);
  fFieldsEnterableInDialogs = GetSettingBool("interface/misc", "fields_enterable_in_dialogs", true);
  fRadioButtonsNotGroupedByName = !GetSettingBool("interface/misc", "radio_buttons_grouped_by_name", false);
  // The directory logins' limits, and the authorities that verify directory servers (an empty
  // file name: the system's).
  if (CLDAPComponent* directory = GetLDAPComponent()) {
    VLDAPSettings ldap;
    ldap.fSizeLimit = std::max(0, GetSettingLong("network/ldap", "size_limit", ldap.fSizeLimit));
    ldap.fTimeLimit = std::max(1, GetSettingLong("network/ldap", "time_limit", ldap.fTimeLimit));
    ldap.fCAFile = GetSettingText("network/ldap", "ca_file", "");
    directory->SetSettings(ldap);
  }
  // 12.
  tell("backup and SQL preferences");
  record("backup preferences");
  record("SQL preferences");
  // 13, 14. The SQL server component does not exist yet: nothing to start, no remote state to read.
  tell("SQL server");
  // 15.
  tell("sleep handler");
  record("sleep handler");
  // 16. Only a client of a server hears of settings changed elsewhere.
  tell("settings listener");
  if (!IsStandAlone()) {
    CPseudoResManager::AddListener(kSettingsResType, &Signaled_SettingsResourceChanged);
    record("settings resource listener");
  }
  // 17.
  tell("FastCGI");
  VFastCGILauncher::KillGhostProcesses(this);
  VCallScriptPHP::ResetPHPiniFileUpdated();
  record("FastCGI processes cleared");
}

bool VQ7Database_application_impl::_Init_HTTPServerProject() {
  static std::once_flag registered;
  std::call_once(registered, [] { CHTTPServerComponent::RegisterComponent(); });
  auto component = VRefPtr<CHTTPServerComponent>::Adopt(
      dynamic_cast<CHTTPServerComponent*>(kelp::VComponentManager::RetainComponent(kCOMPONENT_HTTP)));
  if (!component) return false;
  // No web folder yet: the settings name it when the server starts (the database folder itself is
  // never served).
  fHTTPServerProject = VRefPtr<IHTTPServerProject>::Adopt(component->NewHTTPServerProject());
  return true;
}

int32_t GetFlushDelayMilliseconds(const kelp::VValueBag* settings) {
  std::string text = "20s";
  if (const kelp::VValueBag* cache = ElementAt(settings, "database/cache")) {
    VString stored;
    if (cache->GetString(VString("flush_buffer_delay"), stored)) text = stored.ToUTF8();
  }
  bool seconds = !text.empty() && text.back() == 's';
  std::string digits = seconds ? text.substr(0, text.size() - 1) : text;
  if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  int64_t value = std::stoll(digits) * (seconds ? 1000 : 60000);
  if (value < 1 || value > 0x7FFFFFFF) return -1;
  return int32_t(value);
}

void VQ7Database_application_impl::_Signaled_SettingsHaveChanged() {
  if (!GetSettings()) return;
  // 1.
  std::lock_guard lock(fSettingsHandlerLock);
  // 2, 4. The security manager follows the settings as they are set (SetSettings); the shortcut
  // table and the design-object transfer have no settings of their own yet.
  // 3.
  // Read as text, so that a value that is no whole number is told rather than taken as 0.
  std::string minutes = GetSettingText("server/network/client_server", "connections_timeout", "1").ToUTF8();
  if (minutes.empty() || minutes.size() > 10 || minutes.find_first_not_of("0123456789") != std::string::npos ||
      std::stoll(minutes) > kMaxTimeoutMinutes) {
    std::fprintf(stderr, "Q7: the connections time-out of the settings (\"%s\" minutes) cannot be used: %d s kept\n",
                 minutes.c_str(), NC_GetTimeOut());
  } else {
    NC_SetTimeOut(int32_t(std::stoll(minutes)) * 60);
  }
  LoadSQLPreferences(GetSettings());
  // 5.
  fShowFlushWindow = GetSettingBool("interface/user", "flush_window", true);
  // 6.
  if (!IsRemote()) {
    if (auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager())) {
      int32_t delay = GetFlushDelayMilliseconds(GetSettings());
      if (delay > 0) {
        engine->SetParameterFromSettings(delay);
      } else {
        std::fprintf(stderr, "Q7: the flush delay of the settings (\"%s\") is not a positive number of seconds "
                     "(\"20s\") or minutes (\"2\"): the data cache keeps flushing every %d s\n",
                     GetSettingText("database/cache", "flush_buffer_delay", "20s").ToUTF8().c_str(),
                     int(engine->GetFlushDelay() / 1000));
      }
    }
  }
  // 7.
  fAutoRegisterClients = GetSettingBool("server/network/client_server", "auto_register_clients", false);
  fPreventForeignDrops = GetSettingBool("interface/misc", "prevent_drop_not_coming_from_q7", false);
  fPeriodAndCommasInNumerics = GetSettingBool("database/misc", "period_and_commas_in_numerics", true);
  fFieldsEnterableInDialogs = GetSettingBool("interface/misc", "fields_enterable_in_dialogs", true);
  fRadioButtonsNotGroupedByName = !GetSettingBool("interface/misc", "radio_buttons_grouped_by_name", false);
  // 8.
  if (VQ7Scheduler* scheduler = VQ7Scheduler::sInstance) {
    int16_t a = 0, b = 0, c = 0;
    scheduler->ConvertSettingToSchedulerValues(
        GetSettingLong("database/cpu_priority", IsRemote() ? "for_remote" : "for_mono", -2), &a, &b, &c);
    scheduler->SetSettings(a, b, c);
  }
  // 9.
  fObjectInversion = GetSettingLong("database/intl", "object_inversion", 0);
  // 10. The web server reads its listening ports, address, hosts and services from the settings
  // when it starts. 11. Compiled code is never run, so a change of Unicode mode invalidates nothing.
  // 12.
  _SetupServerAllowDenyForSettings(GetSettings());
}

void VQ7Database_application_impl::_SetupServerAllowDenyForSettings(const kelp::VValueBag* settings) {
  // 1.
  if (!settings) return;
  std::lock_guard lock(fSettingsHandlerLock);
  fAllowDeny.clear();
  // 2.
  const kelp::VValueBag* table = ElementAt(settings, "server/ip_config/allow_deny_table");
  const kelp::VBagArray* rules = table ? table->GetElements(VString("allow_deny")) : nullptr;
  if (!rules || rules->empty()) {
    SetAllowDenyTable(nullptr, 0);
    return;
  }
  // 3. An element without an address or without "allow" leaves a gap at its place.
  bool stored = false;
  for (const auto& rule : *rules) {
    VString address;
    bool allow = false;
    if (!rule->GetString(VString("address"), address) || address.IsEmpty() || !rule->GetBool(VString("allow"), allow) ||
        (rules->size() == 1 && allow && address.ToUTF8() == "*")) {
      fAllowDeny.emplace_back();
      continue;
    }
    std::string bytes = address.ToUTF8();
    if (bytes.size() > 63) bytes.resize(63);
    fAllowDeny.push_back((allow ? "+" : "-") + bytes);
    stored = true;
  }
  // 4.
  if (!stored) {
    fAllowDeny.clear();
    SetAllowDenyTable(nullptr, 0);
    return;
  }
  std::vector<const char*> entries;
  for (const std::string& entry : fAllowDeny) entries.push_back(entry.empty() ? nullptr : entry.c_str());
  SetAllowDenyTable(entries.data(), int32_t(entries.size()));
}

bool VQ7Database_application_impl::ReloadSettings() {
  if (!_Init_Settings()) return false;
  // The data file's own settings lie over the others again.
  if (fUserDataFileSettingsFile.IsValid() && fUserDataFileSettings) {
    fUserDataFileSettings = VRefPtr<kelp::VValueBag>::Adopt(GetSettings()->Clone());
    auto stored = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
    if (ReadSettingsFile(fUserDataFileSettingsFile, *stored)) OverlaySettings(*fUserDataFileSettings, *stored);
    SetSettings(fUserDataFileSettings.Get());
  }
  return true;
}

void VQ7Database_application_impl::Signaled_SettingsResourceChanged(uint32_t type, int32_t number, int16_t action) {
  VQ7Database_application_impl* database = gDatabase_application;
  if (!database || type != kSettingsResType || number != 0 || (action != 1 && action != 3)) return;
  if (database->ReloadSettings()) database->_Signaled_SettingsHaveChanged();
}

void VQ7Database_application_impl::_FilterManagerResourceListener(uint32_t type, int32_t number, int16_t action) {
  VQ7Database_application_impl* database = gDatabase_application;
  if (!database || type != kFiltersResType || number != 0 || action < 1 || action > 4) return;
  database->VQ7Database::_Init_Filters();
}

std::vector<const char*> VQ7Database_application_impl::GetServiceKinds() const {
  std::vector<const char*> kinds;
  for (const auto& service : fServices) kinds.push_back(service->GetKind());
  return kinds;
}

// ------------------------------------------------------------------------------------------------
// The form identifiers

void VQ7Database_application_impl::_CheckRepairFormID() {
  if (IsRemote()) return;
  const std::vector<uint8_t>& record = GetParameterRecord();
  if (record.size() <= kFormIDRepairOffset || record[kFormIDRepairOffset] == kFormIDsRepaired) return;
  // No form can name another's identifier yet (forms are not stored): nothing to repair.
  StParamEdit edit(this, 2);
  if (std::vector<uint8_t>* edited = edit.GetRecord(); edited && edited->size() > kFormIDRepairOffset)
    (*edited)[kFormIDRepairOffset] = kFormIDsRepaired;
}
