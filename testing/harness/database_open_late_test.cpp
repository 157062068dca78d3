// The late steps of the application database's open, on databases written to disk by the builder
// and opened in a first process: their order, what the process and the database hold afterwards
// (contexts, language root, default menu bar, plug-in list, settings and their copies, the engine
// cache), each failing step with nothing left open, the settings' layers, the cache below its
// minimum, Unicode and compiled code, and the maintenance tools' open.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "app/shell/application_database.h"
#include "app/shell/core_application.h"
#include "app/shell/database_menus.h"
#include "app/shell/database_services.h"
#include "app/shell/startup_parameters.h"
#include "core/text/legacy_handles.h"
#include "language/runtime/base_context.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/plugin_host.h"
#include "process/q7_task.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"
#include "structure/field_lists.h"
#include "structure/headless_dialogs.h"
#include "platform/quor/vprocess_launcher.h"
#include "testing/support/process/first_process.h"
#include "web/php/vfastcgi_launcher.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;

// Compared through MakeErrorQ7. kOpenFailed is the single error left by a failing late step, and
// kNotUnicode is the error for a structure that is not in Unicode mode.
constexpr int16_t kOpenFailed = -10509;
constexpr int16_t kNotUnicode = -10521;

// Holds the step names in the order the open listener reports them. Only SetUp and Open clear it,
// so across several OpenForTools calls it keeps accumulating.
std::vector<std::string> sSteps;
// The step name at which RecordStep returns false. It is cleared whenever no step should fail.
std::string sFailAt;

// Installed as the open listener, this records every step and then returns false when the step
// equals sFailAt, compared by content. The tests use that false return to make the step fail, so
// the failing step is always the last one recorded.
bool RecordStep(const char* step) {
  sSteps.emplace_back(step);
  return sFailAt != step;
}

// Runs the command through the shell and joins its standard output, read in chunks of up to 255
// characters by fgets. It returns an empty string if popen fails, and ignores the exit status.
std::string Run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out;
}

// sha256sum prints 64 hex digits, then the path, so the first 64 characters are the digest. The
// quotes protect paths with spaces, such as "preferences v15.Q7Preferences".
std::string Sha256(const std::string& path) { return Run("sha256sum '" + path + "'").substr(0, 64); }

// True when the path exists, whatever its permissions.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Puts value at path/name of the application's default database settings.
template <typename T>
void SetDefaultSetting(const std::string& path, const char* name, T value) {
  // Walks the slash-separated path one element at a time. For "server/network/options": part
  // "server" (slash at 6, from becomes 7), then part "network" (slash at 14, from becomes 15),
  // then part "options" with no slash, which breaks the loop.
  auto bag = VRefPtr<kelp::VValueBag>::Adopt(RetainDefaultDatabaseSettings());
  VRefPtr<kelp::VValueBag> element = bag;
  size_t from = 0;
  while (from <= path.size()) {
    size_t slash = path.find('/', from);
    std::string part = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    // Each part is looked up inside the previous element. Reassigning element releases the
    // previous reference, while the bag keeps the element itself.
    element = VRefPtr<kelp::VValueBag>::Adopt(element->RetainUniqueElement(VString(part), true));
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  element->SetAttribute(VString(name), value);
}

// The default database settings are application-wide, so the four top-level groups are removed in
// both SetUp and TearDown. Otherwise a value set by one test would carry into the next.
void ClearDefaultSettings() {
  auto bag = VRefPtr<kelp::VValueBag>::Adopt(RetainDefaultDatabaseSettings());
  for (const char* name : {"general", "database", "interface", "server"}) bag->RemoveElements(VString(name));
}

class DatabaseOpenLate : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-database-open-late");
    // Saved so TearDown can restore it. A previous value that was unset or empty is restored as
    // unset.
    const char* previous = std::getenv("XDG_CONFIG_HOME");
    fPreviousConfig = previous ? previous : "";
    setenv("XDG_CONFIG_HOME", (fFolder + "/config").c_str(), 1);
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}}}};
    std::string problem;
    fStructure = database_builder::BuildTestDatabase(description, fFolder, "Shop", &problem);
    ASSERT_FALSE(fStructure.IsEmpty()) << problem;
    // The builder writes the package into the folder. The tests look inside it for the Preferences
    // folder and the Shop.Q7D data file.
    fPackage = fFolder + "/Shop.q7base";
    sSteps.clear();
    sFailAt.clear();
    SetApplicationDatabaseOpenListener(&RecordStep);
    SetHeadlessDialogsOutput(&fDialogs);
    // Defaults start from the structure's own values, not from anything left by earlier code in
    // the process.
    ClearDefaultSettings();
  }
  void TearDown() override {
    // Ends the first process's contexts before the database reference is dropped.
    EndProcess();
    fDatabase = nullptr;
    SetApplicationDatabaseOpenListener(nullptr);
    SetHeadlessDialogsOutput(nullptr);
    ClearDefaultSettings();
    if (fPreviousConfig.empty())
      unsetenv("XDG_CONFIG_HOME");
    else
      setenv("XDG_CONFIG_HOME", fPreviousConfig.c_str(), 1);
    strata_test::RemoveFolder(fFolder);
  }

  // The first process, as the program's first process opens the database from it.
  void BeginProcess() {
    fProcess = process_test::BeginFirstProcess();
  }
  // What quitting does with the first process's contexts before the database closes.
  void EndProcess() {
    process_test::EndFirstProcess(fProcess);
  }

  // Builds fresh parameters on every call and adds a data file only when a path is given. Dialogs
  // and steps are cleared first, so afterwards they reflect only this open.
  bool Open(const std::string& dataPath = std::string(), bool createData = false, bool showErrors = false) {
    auto structure = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(fStructure));
    auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
    parameters->SetStructureFile(structure.Get());
    if (!dataPath.empty()) {
      auto data = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(VString(dataPath))));
      parameters->SetDataFile(data.Get());
      parameters->SetCreateDataFile(createData);
    }
    fDialogs.Clear();
    sSteps.clear();
    kelp::StErrorContextInstaller errors(false);
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(
        VQ7Database_application_impl::Open(parameters.Get(), false, showErrors));
    // Copied while the installer is still in scope, so the errors outlive this helper for the
    // test's assertions.
    fErrors = errors.GetContext();
    return fDatabase != nullptr;
  }

  // Used as the failure message of an assertion, or an empty string when no error was recorded.
  std::string LastError() const { return fErrors.GetLast() ? fErrors.GetLast()->GetDescription().ToUTF8() : ""; }

  std::string fFolder, fPackage, fPreviousConfig;
  kelp::VFilePath fStructure;
  VRefPtr<VQ7TaskConcrete> fProcess;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  kelp::VErrorContext fErrors;
  VString fDialogs;
};

TEST_F(DatabaseOpenLate, TheLateStepsRunInOrderAndTheFirstProcessGetsItsContexts) {
  BeginProcess();
  ASSERT_TRUE(Open()) << LastError();

  // In order, between the data file and the project method patches.
  auto from = std::find(sSteps.begin(), sSteps.end(), "_Init_PostDataOpened");
  auto to = std::find(sSteps.begin(), sSteps.end(), "_Init_RegisterProjectMethodPatches");
  ASSERT_NE(from, sSteps.end());
  ASSERT_NE(to, sSteps.end());
  const std::vector<std::string> late(from + 1, to);
  const std::vector<std::string> expected = {
      "_Init_LanguageRuntime", "_Init_Menus", "choice-list manager", "_Init_LoadPlugins", "_Init_Components",
      "Init_LanguageContexts", "_Init_Late", "log opening", "object library, mover, trigger manager",
      "plug-ins told the database opened", "object lists, group manager", "_Init_HTTPServerProject",
      "web settings, command enabler, network layer", "_SetupServerAllowDenyForSettings", "publication", "SSL, SOAP",
      "auto-register clients", "interface settings", "backup and SQL preferences", "SQL server", "sleep handler",
      "settings listener", "FastCGI", "_Signaled_SettingsHaveChanged"};
  EXPECT_EQ(late, expected);
  // The test expects application to be 1 after a successful open, and 0 after a failed one.
  EXPECT_EQ(application, 1);
  EXPECT_EQ(fDatabase->GetOpenStatus(), 0);
  EXPECT_EQ(gDatabase_application, fDatabase.Get());

  // The first process: its base context over its engine context, its language context on both.
  VDBLanguageContext* context = fProcess->GetLanguageContext();
  ASSERT_NE(context, nullptr);
  ASSERT_NE(fProcess->GetBaseContext(), nullptr);
  ASSERT_NE(fProcess->GetEngineContext(), nullptr);
  EXPECT_EQ(context->GetBaseContext(), fProcess->GetBaseContext());
  EXPECT_EQ(context->GetQ7Task(), fProcess.Get());
  EXPECT_EQ(fProcess->GetEngineContext()->GetLanguageContext(), context);
  EXPECT_EQ(fProcess->GetBaseContext()->GetDatabase(), fDatabase.Get());
  EXPECT_NE(fDatabase->GetLanguageRoot(), nullptr);
  EXPECT_FALSE(fDatabase->GetRunCompiled());

  // The default menu bar: File, Edit, Mode.
  EXPECT_TRUE(okgoodbar());
  VMenuList* menus = fDatabase->GetMenuList();
  ASSERT_NE(menus, nullptr);
  ASSERT_EQ(menus->GetMenuBarCount(), 1);
  // Tree menu bars and their items count from 1. Each item's distantMenuID must resolve to a menu
  // in the same list.
  VTreeMenu* bar = menus->GetMenuBar(1);
  EXPECT_EQ(bar->GetQ7ID(), 1);
  EXPECT_EQ(bar->GetResourceID(), 1);
  EXPECT_EQ(bar->GetName().ToUTF8(), "Menu Bar #1");
  ASSERT_EQ(bar->CountItems(), 3);
  const int32_t distant[] = {32001, 32002, 32003};
  for (int32_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(bar->GetItem(i)->distantMenuID, distant[i - 1]);
    ASSERT_NE(menus->GetMenuByDistantID(distant[i - 1]), nullptr);
  }
  VTreeMenu* edit = menus->GetMenuByDistantID(32002);
  // The Edit menu keeps a localization reference as its name, not a literal title.
  EXPECT_EQ(edit->GetMenuDistantName().ToUTF8(), ":xliff:CommonMenuEdit");
  // The design tools' pop-ups offer it: "None" first, then the bar under its name and number.
  std::vector<VString> names;
  std::vector<int16_t> ids;
  // The two vectors are parallel: "None" pairs with id 0, and the bar pairs with its number 1.
  FillMenuBarsArrays(names, ids);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].ToUTF8(), "None");
  EXPECT_EQ(names[1].ToUTF8(), "Menu Bar #1");
  EXPECT_EQ(ids, (std::vector<int16_t>{0, 1}));
  std::vector<VString> wizard;
  std::vector<int32_t> numbers;
  int32_t current = 0;
  EXPECT_EQ(FillWithMenuBarNames(wizard, &current, numbers, 1), 1);
  ASSERT_EQ(wizard.size(), 1u);
  EXPECT_EQ(wizard[0].ToUTF8(), "Menu Bar #1");  // the bar's menu has no remote name
  EXPECT_EQ(current, 1);
  // Counting from 1, the separators are items 2 and 8. A style of -1 marks an item left at its
  // default style, while 0 was set on undo.
  ASSERT_EQ(edit->CountItems(), 9);
  EXPECT_TRUE(edit->GetItem(2)->separator);
  EXPECT_TRUE(edit->GetItem(8)->separator);
  EXPECT_EQ(edit->GetItem(1)->standardAction.ToUTF8(), "undo");
  EXPECT_EQ(edit->GetItem(1)->key.ToUTF8(), "Z");
  EXPECT_EQ(edit->GetItem(1)->style, 0);
  EXPECT_TRUE(edit->GetItem(1)->checkable);
  EXPECT_FALSE(edit->GetItem(1)->checked);
  EXPECT_TRUE(edit->GetItem(6)->key.IsEmpty()) << "clear has no key";
  EXPECT_EQ(edit->GetItem(9)->standardAction.ToUTF8(), "showClipboard");
  EXPECT_EQ(edit->GetItem(9)->style, -1) << "show clipboard keeps its default style";
  EXPECT_EQ(menus->GetMenuByDistantID(32001)->GetItem(1)->key.ToUTF8(), "Q");

  // The plug-in list: the database's own, ready and empty.
  EXPECT_TRUE(fDatabase->IsPluginListReady());
  EXPECT_NE(GetPluginList(fDatabase.Get()), nullptr);
  EXPECT_NE(GetPluginList(fDatabase.Get()), GetApplicationPluginList());
  EXPECT_EQ(CountPlugins(fDatabase.Get()), 0);

  // The settings: the structure's (defaults), no user settings and no folder made for them; the
  // values other parts copy out of them.
  EXPECT_FALSE(fDatabase->HasUserSettings());
  // With user settings off, no Preferences folder is created in the package, unlike in
  // UserSettingsAndTheirCopies.
  EXPECT_FALSE(Exists(fPackage + "/Preferences"));
  EXPECT_TRUE(fDatabase->GetUnicodeMode());
  EXPECT_FALSE(fDatabase->GetExecuteHostDatabaseEvent());
  EXPECT_TRUE(fDatabase->AreFieldsEnterableInDialogs());
  EXPECT_TRUE(fDatabase->UseGroupsForRadioButtons());
  EXPECT_TRUE(fDatabase->GetPeriodAndCommasInNumerics());
  EXPECT_FALSE(fDatabase->GetPreventForeignDrops());
  EXPECT_FALSE(fDatabase->GetAutoRegisterClients());
  EXPECT_TRUE(fDatabase->GetPublishAtStartup());
  // The default port. In UserSettingsAndTheirCopies the settings change it to 20000.
  EXPECT_EQ(fDatabase->GetPublicationPort(), 19813);
  EXPECT_TRUE(fDatabase->GetServerAllowDenyTable().empty());
  // The folder named after the database, under XDG_CONFIG_HOME/Q7, is made even when user settings
  // are off.
  EXPECT_TRUE(Exists(fFolder + "/config/Q7/Shop")) << "the per-database preferences folder";

  // The engine cache, with its flush threshold a tenth of it.
  auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  EXPECT_GE(engine->GetCacheSize(), 100ull << 20);
  EXPECT_EQ(engine->GetFlushThreshold(), engine->GetCacheSize() / 10);

  // The trigger manager is installed on the engine base.
  StrataTriggerManager* triggers = fDatabase->GetStrataBase()->SetTriggerManager(nullptr);
  EXPECT_NE(triggers, nullptr);
  fDatabase->GetStrataBase()->SetTriggerManager(triggers);

  // The late services in their order, and the opening in the log.
  std::vector<std::string> kinds;
  // Only the last 15 kinds are compared, so services registered earlier are ignored. "backup
  // preferences" appears twice, and that repeat is part of the expected order.
  for (const char* kind : fDatabase->GetServiceKinds()) kinds.emplace_back(kind);
  const std::vector<std::string> services = {
      "choice-list manager", "object library", "design object mover", "shared object lists", "group manager",
      "web settings", "command enabler", "network layer", "SSL layer told", "SOAP procedures",
      "backup preferences", "SQL preferences", "sleep handler", "FastCGI processes cleared", "backup preferences"};
  ASSERT_GE(kinds.size(), services.size());
  // The ASSERT_GE above keeps this subtraction inside the vector.
  EXPECT_EQ(std::vector<std::string>(kinds.end() - std::ptrdiff_t(services.size()), kinds.end()), services);
  // Reads the whole log file and looks for the opening entry for Shop.
  std::ifstream logFile(fDatabase->GetFileLogger()->GetFilePath().GetPath().ToUTF8());
  std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("event 2 Shop"), std::string::npos) << log;
}

TEST_F(DatabaseOpenLate, AFailingLateStepLeavesNothingOpen) {
  const char* steps[] = {"_Init_LanguageRuntime", "choice-list manager", "_Init_LoadPlugins", "_Init_Components",
                         "Init_LanguageContexts", "_Init_RegisterProjectMethodPatches"};
  // For each step, a fresh process is begun and an open is made with showErrors true, with that
  // step forced to fail.
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    BeginProcess();
    sFailAt = step;
    EXPECT_FALSE(Open(std::string(), false, true));
    // The failing step is the last one recorded, so no step after it ran.
    EXPECT_EQ(sSteps.back(), step);
    EXPECT_EQ(application, 0);
    EXPECT_EQ(gDatabase_application, nullptr);
    EXPECT_EQ(fProcess->GetLanguageContext(), nullptr);
    EXPECT_EQ(fProcess->GetBaseContext(), nullptr);
    EXPECT_EQ(fProcess->GetEngineContext(), nullptr);
    // Whichever step fails, the caller sees exactly one error, kOpenFailed.
    ASSERT_EQ(fErrors.GetCount(), 1u);
    EXPECT_EQ(fErrors.GetLastError(), MakeErrorQ7(kOpenFailed));
    // The errors were shown, and stay for the caller.
    EXPECT_NE(fDialogs.ToUTF8().find("Shop"), std::string::npos) << fDialogs.ToUTF8();
    EXPECT_FALSE(okgoodbar());
    // Ending the process on every iteration lets the next BeginProcess start clean.
    EndProcess();
  }
  // Nothing was left open: the structure and its data open again.
  sFailAt.clear();
  BeginProcess();
  EXPECT_TRUE(Open()) << LastError();
}

TEST_F(DatabaseOpenLate, UserSettingsAndTheirCopies) {
  // With allow_user_settings on, the open sets up user settings and the Preferences folder that
  // goes with them.
  SetDefaultSetting("general", "allow_user_settings", true);
  SetDefaultSetting("interface/misc", "radio_buttons_grouped_by_name", true);
  SetDefaultSetting("interface/misc", "fields_enterable_in_dialogs", false);
  SetDefaultSetting("server/network/options", "publication_port", kelp::sLONG(20000));
  {
    auto bag = VRefPtr<kelp::VValueBag>::Adopt(RetainDefaultDatabaseSettings());
    auto server = VRefPtr<kelp::VValueBag>::Adopt(bag->RetainUniqueElement(VString("server"), true));
    auto ip = VRefPtr<kelp::VValueBag>::Adopt(server->RetainUniqueElement(VString("ip_config"), true));
    auto table = VRefPtr<kelp::VValueBag>::Adopt(ip->RetainUniqueElement(VString("allow_deny_table"), true));
    for (auto [address, allow] : {std::pair{"192.168.1.*", true}, std::pair{"*", false}}) {
      auto rule = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
      rule->SetAttribute(VString("address"), VString(address));
      rule->SetAttribute(VString("allow"), allow);
      table->AddElement(VString("allow_deny"), rule.Get());
    }
  }
  // An older preferences file is carried over to the current name.
  ASSERT_EQ(std::system(("mkdir -p '" + fFolder + "/config/Q7/Shop'").c_str()), 0);
  std::ofstream(fFolder + "/config/Q7/Shop/preferences.Q7Preferences") << "<preferences/>\n";

  ASSERT_TRUE(Open()) << LastError();
  EXPECT_TRUE(fDatabase->HasUserSettings());
  EXPECT_TRUE(Exists(fPackage + "/Preferences")) << "the structure's preferences folder for the user settings";
  EXPECT_FALSE(fDatabase->UseGroupsForRadioButtons());
  EXPECT_FALSE(fDatabase->AreFieldsEnterableInDialogs());
  EXPECT_EQ(fDatabase->GetPublicationPort(), 20000);
  EXPECT_EQ(fDatabase->GetServerAllowDenyTable(), (std::vector<std::string>{"+192.168.1.*", "-*"}));
  EXPECT_EQ(Sha256(fFolder + "/config/Q7/Shop/preferences v15.Q7Preferences"),
            Sha256(fFolder + "/config/Q7/Shop/preferences.Q7Preferences"));
  // Released before the second open, which uses a data file outside the package.
  fDatabase = nullptr;

  // A data file in another folder gets its own settings folder beside it.
  const std::string elsewhere = fFolder + "/elsewhere";
  ASSERT_EQ(std::system(("mkdir -p '" + elsewhere + "'").c_str()), 0);
  // createData true asks the open to create Named.Q7D in that folder, and the settings folder
  // appears beside it.
  ASSERT_TRUE(Open(elsewhere + "/Named.Q7D", true)) << LastError();
  EXPECT_TRUE(Exists(elsewhere + "/Preferences"));
}

TEST_F(DatabaseOpenLate, ACacheBelowItsMinimumStopsTheOpenAndLeavesTheDataFile) {
  // With adaptative off, the cache is taken from size_fixed.
  SetDefaultSetting("database/cache", "adaptative", false);
  // Far more than any machine has: the engine gives what it can.
  SetDefaultSetting("database/cache", "size_fixed", kelp::sLONG(2000000000));
  const std::string data = fPackage + "/Shop.Q7D";
  // Hashes taken before and after show that the failed open left the data file unchanged.
  std::string before = Sha256(data);
  EXPECT_FALSE(Open());
  EXPECT_NE(fDialogs.ToUTF8().find("not enough memory"), std::string::npos) << fDialogs.ToUTF8();
  EXPECT_EQ(gDatabase_application, nullptr);
  EXPECT_EQ(Sha256(data), before);
  auto engine = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  // After a failed open, the threshold still follows the cache size.
  EXPECT_EQ(engine->GetFlushThreshold(), engine->GetCacheSize() / 10);

  // A fixed size the machine has opens without a question.
  SetDefaultSetting("database/cache", "size_fixed", kelp::sLONG(64));
  // size_fixed 64 gives 64 << 20 = 67,108,864 bytes, so the setting is counted in megabytes.
  ASSERT_TRUE(Open()) << LastError();
  EXPECT_EQ(engine->GetCacheSize(), 64ull << 20);
  EXPECT_EQ(fDialogs.ToUTF8().find("cache"), std::string::npos) << fDialogs.ToUTF8();
}

TEST_F(DatabaseOpenLate, UnicodeModeAndCompiledCode) {
  // A structure not in Unicode mode: -10521 with its name, not shown, and no generic report.
  SetDefaultSetting("database/misc", "unicode_mode", false);
  EXPECT_FALSE(Open());
  // The failure stops the open at _Init_LanguageRuntime.
  EXPECT_EQ(sSteps.back(), "_Init_LanguageRuntime");
  ASSERT_EQ(fErrors.GetCount(), 1u);
  EXPECT_EQ(fErrors.GetLastError(), MakeErrorQ7(kNotUnicode));
  EXPECT_EQ(fErrors.GetLast()->GetParameter(VString("database_name")), VString("Shop"));
  EXPECT_TRUE(fDialogs.IsEmpty()) << fDialogs.ToUTF8();
  // Cleared so the next open uses the structure's own Unicode setting again.
  ClearDefaultSettings();

  // Compiled mode asked of a structure with source only: the interpreted root.
  ASSERT_TRUE(Open()) << LastError();
  // The open database's runtime step is called again directly, and true requests compiled mode.
  EXPECT_TRUE(fDatabase->_Init_LanguageRuntime(true));
  EXPECT_FALSE(fDatabase->GetRunCompiled());
  EXPECT_NE(fDatabase->GetLanguageRoot(), nullptr);

  // Compiled code only, but none for this processor: alert 164/7, -128, no root made.
  auto structureBase = VRefPtr<CStrataBase>::Adopt(fDatabase->GetStrataBase()->RetainStructureBase("test"));
  auto properties = VRefPtr<kelp::VValueBag>::Adopt(structureBase->RetainDataExtraProperties());
  auto changed = VRefPtr<kelp::VValueBag>::Adopt(properties->Clone());
  changed->SetAttribute(VString("source_code_available"), false);
  ASSERT_EQ(structureBase->SetDataExtraProperties(changed.Get()), kelp::VE_OK);
  // Saved to show that the failed call keeps the root it already had.
  VDBLanguageRoot* root = fDatabase->GetLanguageRoot();
  fDialogs.Clear();
  // Reset before the call so -128 must come from it, and reset again afterwards so the value does
  // not reach later code.
  erreure = 0;
  EXPECT_FALSE(fDatabase->_Init_LanguageRuntime(true));
  EXPECT_EQ(erreure, -128);
  EXPECT_NE(fDialogs.ToUTF8().find("no compiled code for this processor"), std::string::npos) << fDialogs.ToUTF8();
  EXPECT_EQ(fDatabase->GetLanguageRoot(), root);
  erreure = 0;
}

// A report sink for the tools' open: every error is recorded as "group/index text", and warnings
// are dropped.
class CollectingTools : public IDataToolsReport {
 public:
  bool OpenStructReadWrite() const override { return true; }
  void ReportError(int16_t group, int16_t index, const VString& text, const VString&) override {
    fReports.push_back(std::to_string(group) + "/" + std::to_string(index) + " " + text.ToUTF8());
  }
  void ReportWarning(int16_t, int16_t, const VString&, const VString&) override {}
  std::vector<std::string> fReports;
};

TEST_F(DatabaseOpenLate, TheMaintenanceToolsOpenNamesTheFailingStep) {
  auto structure = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(fStructure));
  auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
  parameters->SetStructureFile(structure.Get());
  // These step names belong to the tools' open and differ from the application open's names.
  for (const char* step : {"OpenStrata", "Init_Param", "_Init_Settings", "Init_FormLists", "Init_LanguageRuntime",
                           "Init_Lists"}) {
    SCOPED_TRACE(step);
    sFailAt = step;
    CollectingTools tools;
    kelp::StErrorContextInstaller errors(false);
    auto database = VRefPtr<VQ7Database_application_impl>::Adopt(
        VQ7Database_application_impl::OpenForTools(parameters.Get(), &tools));
    EXPECT_FALSE(database);
    // For "Init_Param" the only report must be "8011/11 Init_Param".
    EXPECT_EQ(tools.fReports, std::vector<std::string>{"8011/11 " + std::string(step)});
    EXPECT_TRUE(errors.GetContext().IsEmpty()) << "the tools' open is silent";
    EXPECT_EQ(gDatabase_application, nullptr);
  }
  // Without a failing step, the tools' open succeeds with no reports.
  sFailAt.clear();
  CollectingTools tools;
  auto database = VRefPtr<VQ7Database_application_impl>::Adopt(
      VQ7Database_application_impl::OpenForTools(parameters.Get(), &tools));
  ASSERT_TRUE(database);
  EXPECT_TRUE(tools.fReports.empty());
  EXPECT_TRUE(database->GetOpenedForTools());
  EXPECT_EQ(database->GetOpenStatus(), 0);
  EXPECT_NE(database->GetLanguageRoot(), nullptr);
  EXPECT_EQ(database->GetMenuList()->GetMenuBarCount(), 1);
  // No data file, plug-ins or user preferences for the tools.
  EXPECT_TRUE(database->GetDataFilePath().IsEmpty());
  EXPECT_FALSE(database->IsPluginListReady());
  EXPECT_EQ(database->GetUserPreferences(), nullptr);
  // sSteps has built up over all seven tools opens, so this also shows that none of them opened a
  // data file.
  EXPECT_EQ(std::find(sSteps.begin(), sSteps.end(), "_OpenDatafile"), sSteps.end());
}

}  // namespace

TEST_F(DatabaseOpenLate, AnInterpreterLeftBehindIsEndedAtTheOpening) {
  // The test is skipped when the interpreter cannot be run.
  if (access(kSystemPHPInterpreter, X_OK) != 0) GTEST_SKIP() << "php-cgi (php8.2-cgi) is not installed";
  // What a crash leaves: the interpreter still running and its PID file in the database's folder.
  kelp::VProcessLauncher ghost;
  ghost.SetPath(VString(kSystemPHPInterpreter));
  ghost.AddArgument(VString("-b"));
  ghost.AddArgument(VString((fFolder + "/ghost.sock").c_str()));
  ghost.EnableProcessTreeKill(true);
  ASSERT_TRUE(ghost.Start());
  std::string executable;
  // Polls for up to 200 × 10 ms = 2 s until the process path can be read.
  for (int i = 0; i < 200 && executable.empty(); ++i, usleep(10000))
    executable = kelp::VProcessLauncher::GetProcessPath(ghost.GetPid());
  std::string folder = fFolder + "/config/Q7/Shop/php";
  ASSERT_EQ(std::system(("mkdir -p '" + folder + "'").c_str()), 0);
  // The PID file is named m<pid>.pid and holds the executable's path.
  std::string pidFile = folder + "/m" + std::to_string(ghost.GetPid()) + ".pid";
  std::ofstream(pidFile) << executable;

  BeginProcess();
  ASSERT_TRUE(Open()) << LastError();
  bool ended = false;
  // Polls for up to 500 × 10 ms = 5 s for the interpreter to end after the open.
  for (int i = 0; i < 500 && !ended; ++i, usleep(10000)) ended = !ghost.IsRunning();
  EXPECT_TRUE(ended) << "the interpreter left behind runs on";
  // The open also removes the PID file.
  EXPECT_NE(access(pidFile.c_str(), F_OK), 0);
  // Stops the interpreter if it is still running, so it does not outlive the test.
  ghost.Shutdown(true, true);
}
