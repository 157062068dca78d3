// The application object driven as main drives it, with test entries for the first process: the
// start's steps in order, how a pass ends, restarts, the quit and destruction order, the cache
// sizing, the folders the start reads, and the signals' quit in a program of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/shell/application.h"
#include "app/shell/core_application.h"
#include "structure/q7_database.h"
#include "engine/strata_base.h"
#include "engine/strata_manager.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "app/shell/component_bridges.h"
#include "commands/environment/environment_commands.h"
#include "components/ldap/ldap_component.h"
#include "app/shell/application_services.h"
#include "web/web_settings.h"
#include "app/shell/quitting.h"
#include "core/text/localization_manager.h"
#include "language/syntax/definition/legacy_language.h"
#include "platform/basalt/vtask.h"
#include "platform/marlo/vpreferences.h"
#include "platform/quor/vcommand_line_parser.h"
#include "platform/quor/vprocess_launcher.h"
#include "process/component_bridge_sql.h"
#include "process/q7_scheduler.h"
#include "process/q7_task_launch.h"
#include "process/task_queries.h"
#include "structure/headless_dialogs.h"
#include "structure/form_list.h"
#include "core/text/legacy_handles.h"
#include "app/shell/first_process.h"
#include "app/shell/open_dialogs.h"
#include "ui/file_dialogs.h"
#include "app/shell/headless_environment.h"
#include "structure/tips_manager.h"
#include "structure/method_list.h"
#include "structure/style_sheets.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vvalue_bag.h"
#include "language/syntax/tokens/method_tokens.h"
#include "testing/support/platform/os/resource_file_test_support.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> sSteps;
void RecordStep(const char* step) { sSteps.emplace_back(step); }

// The position of step in the log; fails the test when missing.
size_t IndexOf(const std::string& step) {
  auto found = std::find(sSteps.begin(), sSteps.end(), step);
  EXPECT_NE(found, sSteps.end()) << step;
  return size_t(found - sSteps.begin());
}

void ExpectInOrder(const std::vector<std::string>& steps) {
  for (size_t i = 1; i < steps.size(); ++i) EXPECT_LT(IndexOf(steps[i - 1]), IndexOf(steps[i])) << steps[i];
}

// What the first process of the test does, per pass.
enum class EFirst { kLeave, kLeaveWhileOtherRuns, kQuitGlobal, kJustEnd, kRestartOnce, kRestartNull, kRestartWithTimeout,
                    kOpenURL, kDropFile, kAltOpen };
EFirst sFirst = EFirst::kLeave;
int sFirstRuns = 0;
std::string sFirstName;
int sOtherStop = 0;
VDatabaseStartupParameters* sParameters = nullptr;
std::string sOpenRequest;                   // what kOpenURL and kDropFile ask to open
std::vector<std::string> sTakenStructures;  // per pass: the structure the pass was started for
std::vector<bool> sTakenOpenTools;          // per pass: whether its parameters ask for the maintenance tools
// kAltOpen: the structure opened with the Option key down, and what the step answered and set.
std::string sAltStructure;
bool sAltGoOn = false;
std::string sAltDataFile;
bool sAltCreate = false;

void OtherProcess(VQ7TaskConcrete*, kelp::IRefCountable*) {
  // Like a method, it ends when it is aborted.
  while (!sOtherStop && !kelp::VTask::GetCurrent()->IsDying()) VQ7Scheduler::sInstance->YieldNow();
}

// What the first process saw of the dialogs database.
std::string sDialogsID;
bool sDialogsFoundByID = false;
std::string sDialogsTip;  // the text of its tip 300
bool sDialogsHasStyleSheet7 = false;
// The lines of code of its project method "Dialogs_Greeting" (-1: no such method or no code).
int32_t sDialogsGreetingLines = -1;
int32_t sDialogsMethodCount = -1;

void TestFirstProcess(VQ7TaskConcrete*, kelp::IRefCountable*) {
  ++sFirstRuns;
  if (gDatabase_dialq7) {
    kelp::VString id;
    gDatabase_dialq7->GetID(id);
    sDialogsID = id.ToUTF8();
    VQ7CoreApplication* core = VQ7CoreApplication::sSingleton;
    sDialogsFoundByID = core->GetDatabaseFromID(kelp::VString("/dialQ7")) == gDatabase_dialq7 &&
                        core->GetDatabaseFromID(kelp::VString("/dialq7")) == gDatabase_dialq7 &&
                        gDatabase_dialq7->IsDialQ7() && gDatabase_dialq7->GetLanguageRoot() != nullptr;
    kelp::VString tip;
    if (VTipsManager* tips = gDatabase_dialq7->GetTipsManager()) tips->DoGetOldTipText(300, tip);
    sDialogsTip = tip.ToUTF8();
    VStyleSheetManager* styles = gDatabase_dialq7->GetStyleSheetManager();
    sDialogsHasStyleSheet7 = styles && styles->FindStyleId(7);
    sDialogsGreetingLines = -1;
    VMethodList_resource* methods = gDatabase_dialq7->GetMethodList();
    sDialogsMethodCount = methods ? methods->GetCount() : -1;
    int32_t methodID = methods ? methods->GetMethodIDFromName(kelp::VString("Dialogs_Greeting")) : 0;
    int16_t error = 0;
    auto tokens = kelp::VRefPtr<VQ7Tokens>::Adopt(methodID > 0 ? gDatabase_dialq7->LoadTokens(methodID, &error) : nullptr);
    if (tokens) sDialogsGreetingLines = tokens->GetCount();
  }
  sFirstName = kelp::VTask::GetCurrent()->GetName().ToUTF8();
  // As every first process does, it takes the parameters the pass was started for.
  VDatabaseStartupParameters* taken = VQ7Application::sSingleton->ForgetNextStartupParameters();
  sTakenStructures.push_back(taken && taken->GetStructureFile()
                                 ? taken->GetStructureFile()->GetPath().GetPath().ToUTF8() : "");
  sTakenOpenTools.push_back(taken && taken->GetOpenTools());
  if (taken) taken->Release();
  switch (sFirst) {
    case EFirst::kAltOpen:
      if (sFirstRuns == 1) {
        auto parameters = kelp::VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
        parameters->SetStructureFile(kelp::VRefPtr<kelp::VFile>::Adopt(
            new kelp::VFile(kelp::VFilePath(kelp::VString(sAltStructure.c_str())))).Get());
        sAltGoOn = RunAlternateOpen(parameters.Get());
        kelp::VFile* data = parameters->GetDataFile();
        sAltDataFile = data ? data->GetPath().GetPath().ToUTF8() : "";
        sAltCreate = parameters->GetCreateDataFile();
      }
      if (!quitglobal) quit = peutquit = 1;
      break;
    case EFirst::kOpenURL:
    case EFirst::kDropFile:
      // The request arrives while the pass runs; the pass ends, then the next one opens what it names.
      if (sFirstRuns == 1 && sFirst == EFirst::kOpenURL)
        VQ7Application::sSingleton->PostOpenURLRequest(kelp::VString(sOpenRequest.c_str()));
      if (sFirstRuns == 1 && sFirst == EFirst::kDropFile)
        VQ7Application::sSingleton->PostOpenFilesRequest({kelp::VString(sOpenRequest.c_str())});
      if (!quitglobal) quit = peutquit = 1;
      break;
    case EFirst::kLeave:
      quit = peutquit = 1;
      break;
    case EFirst::kLeaveWhileOtherRuns:
      NewQ7Task(&OtherProcess, 0, kelp::VString("Other"), kTaskKindNewProcess, 0u, nullptr, nullptr);
      quit = peutquit = 1;
      // The pass ends now although the other process runs; the quit aborts it.
      break;
    case EFirst::kQuitGlobal:
      VQ7Application::sSingleton->QuitAsynchronously(nullptr);
      while (!okkillpremieretache) VQ7Scheduler::sInstance->YieldNow();
      break;
    case EFirst::kJustEnd:
      break;
    case EFirst::kRestartOnce:
      if (sFirstRuns == 1) VQ7Application::sSingleton->RestartAsynchronously(nullptr, sParameters);
      else quit = peutquit = 1;
      break;
    case EFirst::kRestartNull:
      VQ7Application::sSingleton->RestartAsynchronously(nullptr, nullptr);
      break;
    case EFirst::kRestartWithTimeout:
      if (sFirstRuns == 1) VQ7Application::sSingleton->RestartAsynchronouslyWithTimeout(5, nullptr, sParameters);
      else quit = peutquit = 1;
      break;
  }
}

class TestApplication : public VQ7Application {
 public:
  bool Start() override {
    VQ7Application::Start();
    return true;
  }
  int64_t fEngineProposal = 0;
  int64_t fPhysicalMemory = 0;
  using VQ7CoreApplication::ComputeDatabaseBestCacheSize;

 protected:
  Q7TaskEntry GetFirstProcessEntry() override { return &TestFirstProcess; }
  int64_t _ComputeEngineBestCacheSize(int64_t, int64_t, int64_t, int32_t) override { return fEngineProposal; }
  int64_t _GetPhysicalMemorySize() override { return fPhysicalMemory; }
};

char sProgramName[] = "Q7";
char* sArgv[] = {sProgramName, nullptr};

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("Q7_RESOURCES", (std::string(std::getenv("Q7_SOURCE_DIR") ? std::getenv("Q7_SOURCE_DIR") : ".") + "/resources").c_str(), 1);
    kelp::sProcessCommandLineArgc = 1;
    kelp::sProcessCommandLineArgv = sArgv;
    sSteps.clear();
    sFirstRuns = 0;
    sOtherStop = 0;
    sFirst = EFirst::kLeave;
    if (!std::getenv("Q7_TEST_DIALOGS_TO_STDERR")) SetHeadlessDialogsOutput(&fDialogs);
    SetQ7StartupStepListener(&RecordStep);
  }
  void TearDown() override {
    SetQ7StartupStepListener(nullptr);
    SetHeadlessDialogsOutput(nullptr);
  }
  // Init, the process loop and the quit, as main does them; the exit status.
  int RunApplication(TestApplication& application) {
    application.SetExitStatus(1);
    if (!application.Init(700)) return application.GetExitStatus();
    application.SetExitStatus(0);
    application.Run();
    return application.GetExitStatus();
  }
  kelp::VString fDialogs;
};

TEST_F(ApplicationTest, InitRunsItsStepsInOrderAndTheQuitUndoesThem) {
  {
    TestApplication application;
    EXPECT_EQ(VQ7Application::sSingleton, &application);
    EXPECT_EQ(VQ7CoreApplication::sSingleton, &application);
    EXPECT_EQ(RunApplication(application), 0);
    EXPECT_EQ(application.GetVersion(), 0xF0011660u);
    EXPECT_TRUE(application.IsEngined());
    // The engine is held, and the directory component, which the directory commands were handed;
    // the SQL server's component does not exist yet.
    EXPECT_EQ(application.GetComponent(kelp::MakeOsType("SQLS")), nullptr);
    EXPECT_NE(application.GetComponent(kelp::MakeOsType("LDAP")), nullptr);
    EXPECT_EQ(static_cast<kelp::CComponent*>(GetLDAPComponent()), application.GetComponent(kelp::MakeOsType("LDAP")));
    EXPECT_EQ(application.GetDatabaseFromID(kelp::VString("")), nullptr);
    // The dialogs database was open while the program ran, and went with the quit.
    EXPECT_EQ(sDialogsID, "/dialq7");
    EXPECT_TRUE(sDialogsFoundByID);
    EXPECT_EQ(application.GetDatabaseFromID(kelp::VString("/dialQ7")), nullptr);
    EXPECT_EQ(VWebSettings::Get().GetWebProcessTimeout(), 18000);
    EXPECT_EQ(VWebSettings::Get().GetGenericUser(), 0);  // never the Designer without a setting
    EXPECT_EQ(NC_GetTimeOut(), kDefaultConnectionsTimeoutMinutes * 60);
    EXPECT_EQ(application.GetPreferences()->CountFlushes(), 1);  // flushed by the quit
    // The language runs with English command names; the application is in English.
    EXPECT_EQ(application.GetLegacyLanguage_EnglishUS(), &VLegacyLanguage::sInstance);
    EXPECT_EQ(application.GetDefaultDialect(), kelp::DC_ENGLISH_US);
    EXPECT_FALSE(application.IsDefaultLayoutRToL());
    EXPECT_EQ(sFirstName, "Application Process");
    EXPECT_EQ(application.GetProductName().ToUTF8(), "Q7");
  }
  ExpectInOrder({"init.product-name", "init.core", "core.toolbox", "core.unicode", "core.pictures", "xml-parser",
                 "core.localization", "core.spell-checking", "core.components", "core.resources", "core.preferences",
                 "core.keyboard", "core.dialogs", "core.processes", "core.language", "core.dialogs-database",
                 "core.interface-looks",
                 "core.done", "init.process-registry", "init.system-log", "init.carbon", "init.print-manager",
                 "init.network", "ssl", "network", "authorization", "proxy", "init.menus", "init.sql", "init.svg",
                 "init.document-and-directory", "init.engine-interfaces", "init.done", "start", "pass",
                 "ferme", "quit.signal", "quit.controller", "quit.network", "authorization.end", "proxy.end",
                 "quit.ssl", "ssl.end", "quit.core", "core.quit.preferences", "core.quit.processes",
                 "core.quit.engine", "core.quit.tasks", "core.quit.toolbox", "destroy.components",
                 "destroy.bridges", "destroy.done"});
  // Without 'vud1' the document areas' menu and controller are not set up, and the start goes on.
  EXPECT_EQ(std::count(sSteps.begin(), sSteps.end(), "document-area-menu"), 0);
  EXPECT_EQ(VQ7Application::sSingleton, nullptr);
  EXPECT_EQ(VQ7CoreApplication::sSingleton, nullptr);
}

TEST_F(ApplicationTest, APassEndsOnLeaveOnQuitGlobalAndWhenNoProcessIsLeft) {
  for (EFirst how : {EFirst::kLeave, EFirst::kLeaveWhileOtherRuns, EFirst::kQuitGlobal, EFirst::kJustEnd}) {
    sFirst = how;
    sFirstRuns = 0;
    TestApplication application;
    EXPECT_EQ(RunApplication(application), 0) << int(how);
    EXPECT_EQ(application.GetPassCount(), 1) << int(how);
    EXPECT_EQ(sFirstRuns, 1) << int(how);
    EXPECT_EQ(fermepourquit, 1) << int(how);
  }
}

TEST_F(ApplicationTest, RestartParametersStartASecondPassWithANewFirstProcess) {
  for (EFirst how : {EFirst::kRestartOnce, EFirst::kRestartWithTimeout}) {
    sFirst = how;
    sFirstRuns = 0;
    sParameters = new VDatabaseStartupParameters();
    {
      TestApplication application;
      EXPECT_EQ(RunApplication(application), 0);
      EXPECT_EQ(application.GetPassCount(), 2);
      EXPECT_EQ(sFirstRuns, 2);
      EXPECT_FALSE(application.HasNextStartupParameters());
    }
    sParameters->Release();
    sParameters = nullptr;
  }
  // A restart with null parameters is a plain quit.
  sFirst = EFirst::kRestartNull;
  sFirstRuns = 0;
  TestApplication application;
  EXPECT_EQ(RunApplication(application), 0);
  EXPECT_EQ(application.GetPassCount(), 1);
}

TEST_F(ApplicationTest, OpenRequestsRestartOnTheDatabaseTheyName) {
  char pattern[] = "/tmp/q7_open_request_XXXXXX";
  std::string root = mkdtemp(pattern);
  std::string structure = root + "/Other.Q7B";
  {
    auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    kelp::VError error = kelp::VE_OK;
    auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(kelp::VString(structure.c_str()))));
    CStrataBase* base = manager->CreateBase(file.Get(), 2, nullptr, &error);
    ASSERT_NE(base, nullptr) << error;
    base->CloseAndRelease(true);
  }
  std::ofstream(root + "/notes.txt") << "not a database";
  struct Case {
    EFirst how;
    std::string request;
    int passes;
  } cases[] = {
      {EFirst::kOpenURL, "file://" + structure, 2},
      {EFirst::kDropFile, structure, 2},
      {EFirst::kOpenURL, "http://example.invalid/Other.Q7B", 1},
      {EFirst::kOpenURL, "file://" + root + "/notes.txt", 1},
      {EFirst::kDropFile, root + "/notes.txt", 1},
      {EFirst::kDropFile, root, 1},  // a folder that is no package
  };
  for (const Case& c : cases) {
    sFirst = c.how;
    sFirstRuns = 0;
    sOpenRequest = c.request;
    sTakenStructures.clear();
    sSteps.clear();
    TestApplication application;
    EXPECT_EQ(RunApplication(application), 0) << c.request;
    EXPECT_EQ(application.GetPassCount(), c.passes) << c.request;
    if (c.passes == 2) {
      ASSERT_EQ(sTakenStructures.size(), 2u);
      EXPECT_EQ(sTakenStructures[1], structure);
      // The first database closed (its On Exit ran in the close) before the second pass began.
      auto ferme = std::find(sSteps.begin(), sSteps.end(), "ferme");
      ASSERT_NE(ferme, sSteps.end());
      EXPECT_NE(std::find(ferme, sSteps.end(), "pass"), sSteps.end());
    }
  }
  fs::remove_all(root);
}

TEST_F(ApplicationTest, RestartWithTimeoutActsAsRestart) {
  TestApplication application;
  auto* parameters = new VDatabaseStartupParameters();
  for (bool withTimeout : {false, true}) {
    quit = quitglobal = 0;
    if (withTimeout) {
      application.RestartAsynchronouslyWithTimeout(5, nullptr, parameters);
    } else {
      application.RestartAsynchronously(nullptr, parameters);
    }
    EXPECT_EQ(quit, 1);
    EXPECT_EQ(quitglobal, 1);
    VDatabaseStartupParameters* taken = application.ForgetNextStartupParameters();
    EXPECT_EQ(taken, parameters);
    if (taken) taken->Release();
    EXPECT_EQ(application.ForgetNextStartupParameters(), nullptr);
  }
  parameters->Release();
  quit = quitglobal = 0;
}

TEST_F(ApplicationTest, TheLauncherAtExitStartsLastAndAThrowingQuitDelegateIsCaught) {
  fs::path marker = fs::temp_directory_path() / ("q7_launcher_" + std::to_string(getpid()));
  fs::remove(marker);
  {
    TestApplication application;
    int ran = 0;
    application.GetQuitSignal().Connect(&ran, [] { throw std::runtime_error("delegate fails"); });
    application.GetQuitSignal().Connect(&marker, [&ran] { ++ran; });
    auto* launcher = new kelp::VProcessLauncher();
    launcher->SetPath(kelp::VString("/bin/sh"));
    launcher->AddArgument(kelp::VString("-c"));
    launcher->AddArgument(kelp::VString(("echo started > '" + marker.string() + "'").c_str()));
    application.SetLauncherAtExit(launcher);
    EXPECT_EQ(RunApplication(application), 0);
    EXPECT_EQ(ran, 1);
    EXPECT_FALSE(fs::exists(marker));  // not before the destruction
  }
  ExpectInOrder({"quit.core", "core.quit.toolbox", "destroy.components", "destroy.launcher", "destroy.done"});
  for (int i = 0; i < 500 && !fs::exists(marker); ++i) usleep(10000);
  EXPECT_TRUE(fs::exists(marker));
  fs::remove(marker);
}

TEST_F(ApplicationTest, ComputeDatabaseBestCacheSize) {
  constexpr int64_t MB = 1024 * 1024;
  struct Case {
    int64_t proposal, maximum, minimum, reserved, physical;
    int32_t percentage;
    int64_t expected;
  } cases[] = {
      {200 * MB, 1000 * MB, 100 * MB, 1000 * MB, 8000 * MB, 50, 1000 * MB},  // C = 3500 MB, cut to the maximum
      {50 * MB, 1000 * MB, 100 * MB, 7900 * MB, 8000 * MB, 50, 100 * MB},    // proposal raised to the minimum; C = 50 MB
      {2000 * MB, 1000 * MB, 100 * MB, 0, 8000 * MB, 50, 2000 * MB},         // at or above the maximum: kept
      {50 * MB, 1000 * MB, 500 * MB, 2000 * MB, 500 * MB, 50, 1000 * MB},    // proposal below minimum >= maximum? no:
      {300 * MB, 1000 * MB, 100 * MB, 8000 * MB, 8000 * MB, 50, 300 * MB},   // nothing left after the reserve
      {300 * MB, 1000 * MB, 100 * MB, 0, 1000 * MB, 10, 300 * MB},           // C = 100 MB below the proposal
  };
  // The fourth case: E = 500 MB < maximum; A is negative, so C = E: the answer is E.
  cases[3].expected = 500 * MB;
  TestApplication application;
  for (const Case& c : cases) {
    application.fEngineProposal = c.proposal;
    application.fPhysicalMemory = c.physical;
    EXPECT_EQ(application.ComputeDatabaseBestCacheSize(c.maximum, c.minimum, c.reserved, c.percentage), c.expected)
        << c.proposal / MB << " " << c.reserved / MB;
  }
}

TEST_F(ApplicationTest, TheEngineAndSQLBridgesHandOutTheApplicationsPools) {
  TestApplication application;
  void* workers = application.GetSharedWorkerPool();
  void* selectIO = application.GetSharedSelectIOPool();
  ASSERT_NE(workers, nullptr);
  ASSERT_NE(selectIO, nullptr);
  VComponentBridgeSQL* sql = VComponentBridgeSQL::Get();
  ASSERT_NE(sql, nullptr);
  EXPECT_EQ(sql->GetSharedWorkerPool(), workers);
  EXPECT_EQ(sql->GetSharedSelectIOPool(), selectIO);
  VComponentBridgeStrata engine(&application);
  EXPECT_EQ(engine.GetSharedWorkerPool(), workers);
  EXPECT_EQ(engine.GetSharedSelectIOPool(), selectIO);
  EXPECT_EQ(VComponentBridgeStrata().GetSharedWorkerPool(), nullptr);
}

TEST_F(ApplicationTest, ComponentLibrariesAndResourceFilesOfTheFolders) {
  fs::path root = fs::temp_directory_path() / ("q7_folders_" + std::to_string(getpid()));
  fs::remove_all(root);
  for (const char* name : {"Q7 Compiler", "Q7 Compiler.bundle", "Zip.bundle", "HTTP.bundle"})
    fs::create_directories(root / "Components" / name);
  fs::create_directories(root / "en.lproj");
  for (const char* name : {"b.rsrc", "Localized.rsrc", "Compatibility.rsrc", "a.q7xr", "c.txt", "A2.rsrc"})
    std::ofstream(root / "en.lproj" / name) << "x";

  std::vector<std::string> names;
  for (const auto& path : VQ7CoreApplication::ListComponentLibraries(
           kelp::VFilePath(kelp::VString((root / "Components").string() + "/")))) {
    kelp::VString name;
    path.GetName(name);
    names.push_back(name.ToUTF8());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"HTTP.bundle", "Zip.bundle"}));

  names.clear();
  for (const auto& path : VQ7CoreApplication::CollectResourceFiles(
           kelp::VFilePath(kelp::VString((root / "en.lproj").string() + "/")))) {
    kelp::VString name;
    path.GetName(name);
    names.push_back(name.ToUTF8());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a.q7xr", "A2.rsrc", "b.rsrc"}));
  fs::remove_all(root);
}

// The alternate open in the open sequence, with the Option key held: each answer of the dialog and of
// its file dialog, and what the open then does.
TEST_F(ApplicationTest, TheAlternateOpenActsOnTheAnswer) {
  char pattern[] = "/tmp/q7_alt_open_XXXXXX";
  std::string root = mkdtemp(pattern);
  sAltStructure = root + "/Base.Q7B";
  {
    auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    kelp::VError error = kelp::VE_OK;
    auto file = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(kelp::VString(sAltStructure.c_str()))));
    CStrataBase* base = manager->CreateBase(file.Get(), 2, nullptr, &error);
    ASSERT_NE(base, nullptr) << error;
    auto data = kelp::VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(kelp::VFilePath(kelp::VString((root + "/Other.Q7D").c_str()))));
    ASSERT_TRUE(base->CreateData(data.Get(), 2, nullptr, 0, &error, true, 0)) << error;
    base->CloseAndRelease(true);
  }
  enum EEnd { kOpens, kQuits, kNothing, kRestartsWithTools };
  struct Case {
    const char* radio;  // null: the dialog cancelled
    const char* file;   // the file dialog's answer, "" none asked, null cancelled
    EEnd end;
    const char* dataFile;
    bool create;
    bool toldQuitting;
  } cases[] = {
      {"rContinue", "", kOpens, "", false, false},
      {"rSelectOther", "Other.Q7D", kOpens, "Other.Q7D", false, false},
      {"rCreateNew", "Fresh", kOpens, "Fresh.Q7D", true, false},
      {nullptr, "", kQuits, "", false, false},         // the dialog told it already
      {"rSelectOther", nullptr, kQuits, "", false, true},  // cancelling the file dialog quits, and says so
      {"rCreateNew", nullptr, kQuits, "", false, true},
      {"rRestore", "", kNothing, "", false, false},
      {"rMSC", "", kRestartsWithTools, "", false, false},
  };
  SetHeadlessOptionKeyDown(true);
  int n = 0;
  for (const Case& c : cases) {
    VQ7AltOpenDialog::ClearScriptedAnswers();
    VFileDialog::ClearScriptedAnswers();
    if (c.radio) VQ7AltOpenDialog::ScriptNextAnswer(kelp::VString(c.radio));
    if (!c.file) VFileDialog::ScriptNextAnswer(std::nullopt);
    else if (*c.file) VFileDialog::ScriptNextAnswer(kelp::VFilePath(kelp::VString((root + "/" + c.file).c_str())));
    sFirst = EFirst::kAltOpen;
    sFirstRuns = 0;
    sTakenOpenTools.clear();
    sAltGoOn = false;
    sAltDataFile.clear();
    fDialogs.Clear();
    TestApplication application;
    EXPECT_EQ(RunApplication(application), 0) << "case " << n;
    EXPECT_EQ(sAltGoOn, c.end == kOpens) << "case " << n;
    EXPECT_EQ(sAltDataFile, *c.dataFile ? root + "/" + c.dataFile : "") << "case " << n;
    EXPECT_EQ(sAltCreate, c.create) << "case " << n;
    EXPECT_EQ(fDialogs.ToUTF8().find("The application will now quit.") != std::string::npos, c.toldQuitting)
        << "case " << n << ": " << fDialogs.ToUTF8();
    EXPECT_EQ(application.GetPassCount(), c.end == kRestartsWithTools ? 2 : 1) << "case " << n;
    if (c.end == kRestartsWithTools && sTakenOpenTools.size() == 2) {
      EXPECT_TRUE(sTakenOpenTools[1]);
    }
    ++n;
  }
  SetHeadlessOptionKeyDown(false);
  VQ7AltOpenDialog::ClearScriptedAnswers();
  VFileDialog::ClearScriptedAnswers();
  fs::remove_all(root);
}

// The dialog named at start: a form of the dialogs database is reported as not shown (no display);
// a name that names no form, an empty name or no option shows nothing.
TEST_F(ApplicationTest, TheCustomDialogOfTheStartOptions) {
  TestApplication application;
  ASSERT_TRUE(application.Init(700));
  ASSERT_NE(gDatabase_dialq7, nullptr);
  // A dialogs database whose list holds the form "Welcome" (the program ships none).
  rform record{};
  record.name[0] = 7;
  std::memcpy(record.name + 1, "Welcome", 7);
  record.formID = 9001;
  char** table = nouvhandle(int64_t(kFormListHeaderSize + 2 * kFormRecordSize), 0);
  int32_t count = 1;
  std::memcpy(*table, &count, sizeof count);
  std::memcpy(*table + kFormListHeaderSize, &record, sizeof record);
  gDatabase_dialq7->SetProjectFormList(VFormList::LoadDialQ7ProjectFormList(gDatabase_dialq7, table));
  ASSERT_EQ(gDatabase_dialq7->GetProjectFormList()->GetFormIDFromName(kelp::VString("Welcome")), 9001);
  struct Case {
    std::vector<const char*> arguments;
    bool told;
  } cases[] = {
      {{"--custom-dialog", "Welcome", "--custom-dialog-param", "p"}, true},
      {{"--custom-dialog", "welcome"}, true},  // names are compared as form names are
      {{"--custom-dialog", "Nothing"}, false},
      {{"--custom-dialog", ""}, false},
      {{"--custom-dialog-param", "Welcome"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv{sProgramName};
    for (const char* argument : c.arguments) argv.push_back(const_cast<char*>(argument));
    argv.push_back(nullptr);
    kelp::sProcessCommandLineArgc = int(argv.size() - 1);
    kelp::sProcessCommandLineArgv = argv.data();
    ASSERT_EQ(application.DoParseCommandLine(), kelp::VProcess::kCommandLineGoOn);
    testing::internal::CaptureStderr();
    application.ShowCustomDialogIfNecessary();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("is not shown: no window can be shown without a display") != std::string::npos, c.told)
        << c.arguments.size() << " arguments: " << said;
  }
  kelp::sProcessCommandLineArgc = 1;
  kelp::sProcessCommandLineArgv = sArgv;
}

// The resource files of the extensions folder open into the application's chain, where the dialogs
// database reads its tips.
TEST_F(ApplicationTest, TheDialogsDatabaseReadsTheResourceFilesOfTheChain) {
  TestApplication application;
  auto extensions = kelp::VRefPtr<kelp::VFolder>::Adopt(application.RetainFolder(kelp::MakeOsType("Q7EX")));
  ASSERT_TRUE(extensions);
  fs::path folder = extensions->GetPath().GetPath().ToUTF8();
  ASSERT_FALSE(fs::exists(folder)) << folder;
  fs::create_directories(folder);
  std::string index(18, '\0');
  index[0] = 4;
  std::memcpy(&index[1], "Save", 4);
  index[16] = char(300 >> 8);
  index[17] = char(300 & 0xFF);
  // And its style sheets: one numbered 7.
  auto sheet = kelp::VRefPtr<VStyleSheet>::Adopt(VStyleSheet::Create(7, kelp::VString("Dialog text")));
  auto bag = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  auto element = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  sheet->SaveToBag(*element);
  bag->AddElement(kelp::VString("stylesheet"), element.Get());
  kelp::VMemoryStream stream;
  ASSERT_EQ(stream.OpenWriting(), kelp::VE_OK);
  ASSERT_EQ(bag->WriteToStream(&stream), kelp::VE_OK);
  stream.CloseWriting(true);
  std::string styles(reinterpret_cast<const char*>(stream.GetDataPtr()), size_t(stream.GetDataSize()));
  std::ofstream(folder / "Tips.rsrc", std::ios::binary)
      << os::test::Layout({{kHelpTipsIndexResType, 0, "", index}, {kHelpTipTextResType, 300, "", "\x10Saves the record"},
                           {kStyleSheetsResType, 0, "", styles}});
  std::ofstream(folder / "Broken.rsrc") << "not a resource file";  // skipped
  sDialogsTip.clear();
  EXPECT_EQ(RunApplication(application), 0);
  fs::remove_all(folder);
  EXPECT_EQ(sDialogsTip, "Saves the record");
  EXPECT_TRUE(sDialogsHasStyleSheet7);
}

// The dialogs database opens the structure made, in the program's caches folder, from the text
// sources of its resources folder: its method and its tip. A text it cannot take is told with its
// file; a damaged structure is told and made again; missing sources are told and the program runs.
TEST_F(ApplicationTest, TheDialogsDatabaseIsMadeFromItsTextSources) {
  fs::path shipped = std::getenv("Q7_RESOURCES");
  char pattern[] = "/tmp/q7-dialogs-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  fs::path resources = fs::path(pattern) / "resources";
  fs::create_directories(resources);
  for (const fs::directory_entry& entry : fs::directory_iterator(shipped))
    if (entry.path().filename() != "Dialogs")
      fs::copy(entry.path(), resources / entry.path().filename(), fs::copy_options::recursive);
  fs::path source = resources / "Dialogs" / "Source";
  fs::create_directories(source / "Methods");
  fs::create_directories(source / "Tips");
  std::ofstream(source / "Methods" / "Dialogs_Greeting.txt")
      << "  //%attributes = {\"lang\":\"en\"} comment added and reserved by Q7.\n"
         "C_TEXT($0)\n$0:=\"Hello\"\n";
  std::ofstream(source / "Methods" / "Not_Text.txt") << "$0:=\"\xff\xfe\"\n";
  std::ofstream(source / "Tips" / "300.txt") << "Save\nSaves the record\n";
  std::ofstream(source / "Tips" / "0.txt") << "Zero\nNo tip has this number\n";
  setenv("Q7_RESOURCES", resources.c_str(), 1);
  const fs::path structure = fs::path(std::getenv("XDG_CACHE_HOME")) / "Q7" / "Dialogs" / "dialq7.q7base" / "dialq7.Q7B";

  struct Run {
    const char* what;
    std::function<void()> before;
    const char* told;  // what the start says (empty: nothing of the dialogs database)
    bool holds;        // the method and the tip are there
  };
  const Run runs[] = {
      {"first start: made", [] {}, "Not_Text.txt, reason: the text is not UTF-8", true},
      {"second start: taken as made", [] {}, "", true},
      {"damaged structure: told, made again",
       [&] { std::ofstream(structure, std::ios::binary | std::ios::trunc) << std::string(8192, 'x'); },
       "cannot be opened: it is made again", true},
      {"missing sources: told, the program goes on", [&] { fs::remove_all(resources / "Dialogs"); },
       "sources of the dialogs database are missing", false},
  };
  for (const Run& run : runs) {
    run.before();
    fDialogs.Clear();
    sDialogsID.clear();
    sDialogsTip.clear();
    TestApplication application;
    testing::internal::CaptureStderr();
    EXPECT_EQ(RunApplication(application), 0) << run.what;
    std::string told = testing::internal::GetCapturedStderr();
    EXPECT_EQ(sDialogsID, "/dialq7") << run.what;
    if (*run.told) {
      EXPECT_NE(told.find(run.told), std::string::npos) << run.what << ": " << told;
    } else {
      EXPECT_EQ(told.find("dialq7"), std::string::npos) << run.what << ": " << told;
    }
    if (&run == &runs[0])  // the tip numbered 0 too
      EXPECT_NE(told.find("0.txt, reason: a tip's file is named by its number"), std::string::npos) << told;
    EXPECT_EQ(sDialogsTip, run.holds ? "Saves the record" : "") << run.what;
    // The attributes line is no code: two lines.
    EXPECT_EQ(sDialogsGreetingLines, run.holds ? 2 : -1) << run.what;
    EXPECT_EQ(sDialogsMethodCount, run.holds ? 1 : 0) << run.what;
  }
  setenv("Q7_RESOURCES", shipped.c_str(), 1);
  fs::remove_all(pattern);
}

TEST_F(ApplicationTest, HeadlessQuestionsWriteTheirAnswer) {
  EXPECT_FALSE(DoConfirm(kelp::VString("Convert the data file?"), nullptr, nullptr, EHeadlessAnswer::kNo));
  EXPECT_TRUE(DoConfirm(kelp::VString("Use a smaller cache?"), nullptr, nullptr, EHeadlessAnswer::kYes));
  EXPECT_FALSE(DoConfirm(kelp::VString("Tasks pending"), nullptr, nullptr, EHeadlessAnswer::kCancel));
  std::string text = fDialogs.ToUTF8();
  EXPECT_NE(text.find("Convert the data file? [OK / Cancel] answered: no"), std::string::npos) << text;
  EXPECT_NE(text.find("answered: yes"), std::string::npos);
  EXPECT_NE(text.find("answered: cancel"), std::string::npos);
}

TEST(OpenFilesLimit, IsRaisedTowardTheTargetAndNeverLowered) {
  rlimit before{};
  getrlimit(RLIMIT_NOFILE, &before);
  uint64_t soft = RaiseOpenFilesLimit(64);  // below what is in force: nothing comes down
  EXPECT_EQ(soft, before.rlim_cur);
  soft = RaiseOpenFilesLimit(4096);
  uint64_t expected = before.rlim_max == RLIM_INFINITY ? 4096 : std::min<uint64_t>(std::max<uint64_t>(before.rlim_cur, 4096), before.rlim_max);
  EXPECT_GE(soft, std::min<uint64_t>(expected, 4096));
}

// ----- The signals, in a program of their own: the quit comes as 'QUIT' -1 on the main thread, the
// program ends with status 0, and the open-files limit shows in /proc/<pid>/limits.

struct ProgramRun {
  std::string output;
  int status = -1;
  std::string limits;
};

ProgramRun RunAndSignal(int signal, int count) {
  ProgramRun run;
  int pipeFDs[2];
  if (pipe(pipeFDs) != 0) return run;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFDs[1], 1);
    close(pipeFDs[0]);
    execl(Q7_SIGNAL_TEST_PROGRAM, Q7_SIGNAL_TEST_PROGRAM, nullptr);
    _exit(127);
  }
  close(pipeFDs[1]);
  FILE* in = fdopen(pipeFDs[0], "r");
  char line[512];
  while (fgets(line, sizeof line, in)) {
    run.output += line;
    if (std::string(line).rfind("ready", 0) == 0) {
      std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
      std::string text;
      while (std::getline(limits, text)) {
        if (text.rfind("Max open files", 0) == 0) run.limits = text;
      }
      for (int i = 0; i < count; ++i) kill(pid, signal);
    }
  }
  fclose(in);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

TEST(ApplicationSignals, InterruptAndTerminateQuitThroughTheMainThread) {
  setenv("Q7_RESOURCES", (std::string(std::getenv("Q7_SOURCE_DIR") ? std::getenv("Q7_SOURCE_DIR") : ".") + "/resources").c_str(), 1);
  for (int signal : {SIGINT, SIGTERM}) {
    for (int count : {1, 2}) {  // a second signal changes nothing
      ProgramRun run = RunAndSignal(signal, count);
      EXPECT_EQ(run.status, 0) << signal << "\n" << run.output;
      EXPECT_NE(run.output.find("command 51554954 -1 main=1"), std::string::npos) << run.output;  // 'QUIT'
      EXPECT_NE(run.output.find("passes 1"), std::string::npos) << run.output;
      ASSERT_FALSE(run.limits.empty());
      char* end = nullptr;
      long soft = std::strtol(run.limits.c_str() + std::string("Max open files").size(), &end, 10);
      long hard = std::strtol(end, nullptr, 10);
      EXPECT_GE(soft, std::min(4096L, hard)) << run.limits;
    }
  }
}

}  // namespace
