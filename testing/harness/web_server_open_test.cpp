// The web server of a database opened headless through the program's open sequence: started at
// opening when the settings say so, on a free loopback port, serving the index page it put into the
// new web folder; a second start changes nothing; the close stops it. And the activity monitor's
// administration actions on that program: its web, SOAP and SQL services, its values, verification
// and compaction of its data.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/shell/application_database.h"
#include "app/shell/monitor_local_delegate.h"
#include "app/shell/startup_parameters.h"
#include "core/text/vendor_domain.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"
#include "process/q7_scheduler.h"
#include "process/q7_task.h"
#include "process/q7_task_launch.h"
#include "process/task_manager.h"
#include "process/task_queries.h"
#include "server/controllers/users_processes.h"
#include "structure/headless_dialogs.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/engine/strata_test_support.h"
#include "components/sqls/sql_server.h"
#include "platform/basalt/vtask.h"
#include "server/controllers/server_data_controller.h"
#include "server/controllers/service_values.h"
#include "server/monitor.h"
#include "testing/support/process/first_process.h"
#include "components/http/http_server_component.h"
#include "web/web_server.h"
#include "web/web_services.h"
#include "web/web_settings.h"


namespace {

using kelp::VRefPtr;
using kelp::VString;

std::string Shell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer;
  size_t read;
  while ((read = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), read);
  pclose(pipe);
  return out;
}

int FreePort() {
  int descriptor = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t size = sizeof(address);
  getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &size);
  close(descriptor);
  return ntohs(address.sin_port);
}

class WebServerAtOpening : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(VLanguageHarness::LoadLanguage());
    fFolder = strata_test::MakeFolder("q7-web-open");
    setenv("XDG_CONFIG_HOME", (fFolder + "/config").c_str(), 1);
    database_builder::Description description;
    description.tables = {{"People", {{"Name", kStrataField_String, 40}}}};
    std::string problem;
    fStructure = database_builder::BuildTestDatabase(description, fFolder, "Shop", &problem);
    ASSERT_FALSE(fStructure.IsEmpty()) << problem;
    SetHeadlessDialogsOutput(&fDialogs);
    // The web settings of the database settings: start at opening, on a free loopback port.
    fPort = FreePort();
    fDefaults = VRefPtr<kelp::VValueBag>::Adopt(RetainDefaultDatabaseSettings());
    kelp::VValueBag* bag = fDefaults.Get();
    VString path = VString(std::u16string_view(kQ7VendorDomainPrefix)) + VString("/web/standalone_server/configuration");
    for (const std::string& step : {std::string(path.ToUTF8().substr(0, path.ToUTF8().find('/'))), std::string("web"),
                                    std::string("standalone_server"), std::string("configuration")}) {
      VRefPtr<kelp::VValueBag>::Adopt(bag->RetainUniqueElement(VString(step), true));
      bag = bag->GetUniqueElement(VString(step));
    }
    fConfiguration = bag;
    bag->SetAttribute(VString("port_number"), kelp::sLONG(fPort));
    bag->SetAttribute(VString("publish_at_startup"), bool(true));
    bag->SetAttribute(VString("listening_address"), VString("127.0.0.1"));
  }
  void TearDown() override {
    Close();
    fDefaults->RemoveElements(VString(std::u16string_view(kQ7VendorDomainPrefix)));
    SetHeadlessDialogsOutput(nullptr);
    unsetenv("XDG_CONFIG_HOME");
    strata_test::RemoveFolder(fFolder);
  }

  bool Open() {
    fProcess = process_test::BeginFirstProcess();
    auto structure = VRefPtr<kelp::VFile>::Adopt(new kelp::VFile(fStructure));
    auto parameters = VRefPtr<VDatabaseStartupParameters>::Adopt(new VDatabaseStartupParameters());
    parameters->SetStructureFile(structure.Get());
    kelp::StErrorContextInstaller errors(false);
    fDatabase = VRefPtr<VQ7Database_application_impl>::Adopt(VQ7Database_application_impl::Open(parameters.Get(), false, false));
    // As the application does once it is told the database opened.
    if (fDatabase && VWebSettings::Get().GetIsServerAutostart()) StartWebServer(true);
    return fDatabase != nullptr;
  }
  void Close() {
    process_test::EndFirstProcess(fProcess);
    fDatabase = nullptr;
  }
  std::string Get(const std::string& path) {
    return Shell("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(fPort) + path);
  }

  std::string fFolder;
  kelp::VFilePath fStructure;
  VRefPtr<VQ7TaskConcrete> fProcess;
  VRefPtr<VQ7Database_application_impl> fDatabase;
  VRefPtr<kelp::VValueBag> fDefaults;
  kelp::VValueBag* fConfiguration = nullptr;  // the web server's settings in fDefaults
  VString fDialogs;
  int fPort = 0;
};

}  // namespace

TEST_F(WebServerAtOpening, TheDefaultIndexPageIsInPlaceWhenTheServerStartsListening) {
  // Opened without the server, so that the test hears the moment it starts listening: a request
  // already waiting (a socket handed over by the service manager) is served from then on.
  fConfiguration->SetAttribute(VString("publish_at_startup"), bool(false));
  ASSERT_TRUE(Open());
  IWebServerDatabase* database = VWebServer::Get().GetDatabase();
  IHTTPServerProject* project = database ? database->GetHTTPServerProject() : nullptr;
  ASSERT_NE(project, nullptr);
  std::filesystem::path index =
      std::filesystem::path(fStructure.GetPath().ToUTF8()).parent_path() / "WebFolder" / "index.html";
  std::atomic<int> listening{-1};  // whether the index page was there when the server started
  int key = 0;
  project->GetSignal_DidStart().Connect(&key, [&](IHTTPServerProject*) { listening = std::filesystem::exists(index); });
  EXPECT_TRUE(StartWebServer(false)) << VWebServer::Get().GetLastFailureReason();
  project->GetSignal_DidStart().Disconnect(&key);
  EXPECT_EQ(listening.load(), 1);
  EXPECT_NE(Get("/").find("The web server runs"), std::string::npos);
}

TEST_F(WebServerAtOpening, StartsServesAndStopsWithTheDatabase) {
  ASSERT_TRUE(Open());
  ASSERT_TRUE(WebServerInfos::IsWebServerRunning()) << VWebServer::Get().GetLastFailureReason();
  EXPECT_TRUE(VWebServer::Get().WasStartedAutomatically());
  // The default web folder beside the structure, new, got the default index page.
  std::filesystem::path folder = std::filesystem::path(fStructure.GetPath().ToUTF8()).parent_path() / "WebFolder";
  EXPECT_TRUE(std::filesystem::exists(folder / "index.html"));
  EXPECT_NE(Get("/").find("The web server runs"), std::string::npos);
  EXPECT_EQ(WebServerInfos::GetHitsCount(), 1);
  kelp::VTime started;
  WebServerInfos::GetStartingTime(started);
  EXPECT_FALSE(started.IsNull());
  EXPECT_TRUE(StartWebServer(false));
  kelp::VTime again;
  WebServerInfos::GetStartingTime(again);
  EXPECT_EQ(again.GetUnixMilliseconds(), started.GetUnixMilliseconds());
  EXPECT_EQ(DoTestWebServer().ToUTF8(), "http://127.0.0.1:" + std::to_string(fPort) + "/");

  Close();
  EXPECT_FALSE(WebServerInfos::IsWebServerRunning());
  EXPECT_EQ(Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:" + std::to_string(fPort) + "/"), "000");
}

namespace {

// The monitor started on the open database with the local delegate, the test's thread as its task.
class MonitorOnThisProgram : public WebServerAtOpening {
 protected:
  void SetUp() override {
    WebServerAtOpening::SetUp();
    // The scheduler, for the processes the verification and compaction start.
    initprocesses();
    SetQ7CurrentUserKind(EQ7UserKind::kDesigner);
    VQ7Monitor::ApplicationHooks hooks;
    InstallQ7MonitorLocalDelegate(hooks);
    VQ7Monitor::SetApplicationHooks(hooks);
    // As the application reads it: when the database was opened.
    VQ7Monitor::SetOpeningTimeReader([](VQ7Database* database, kelp::VTime& outTime, kelp::VDuration& outUptime) {
      if (auto* application = dynamic_cast<VQ7Database_application*>(database)) application->GetOpeningTime(outTime, &outUptime);
    });
  }
  void TearDown() override {
    VQ7Monitor::DeInit();
    VQ7Monitor::SetApplicationHooks({});
    SetQ7CurrentUserKind(EQ7UserKind::kPlainUser);
    if (CSQLServer* server = GetSQLServerComponent()) server->StopSQLServer();
    VQ7Monitor::SetOpeningTimeReader(nullptr);
    WebServerAtOpening::TearDown();
    deinitprocesses();
  }
  VQ7Monitor* Start() {
    VQ7Monitor::Init(fDatabase.Get());
    VQ7Monitor::Idle();
    VQ7Monitor* monitor = VQ7Monitor::Get();
    monitor->AddRequester(kelp::VUUID());
    return monitor;
  }
  // The value of type as the monitor shows it after a refresh.
  int32_t Value(VQ7Monitor* monitor, int32_t type) {
    monitor->ForceValuesUpdate(true);
    auto value = VRefPtr<VValueController>::Adopt(monitor->GetDataController()->RetainValueControllerWithType(type));
    return value ? value->GetLong() : -100;
  }
  kelp::VError Act(VQ7Monitor* monitor, int kind, kelp::VValueBag* bag = nullptr) {
    auto empty = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
    return monitor->TriggerAction(kind, monitor->GetSourceNumber(), bag ? *bag : *empty, nullptr);
  }
  // Runs the monitor task's messages until the delegate's exclusive action has ended (30 s at most).
  bool WaitForExclusiveEnd(VQ7Monitor* monitor) {
    for (int i = 0; i < 3000; ++i) {
      // The tool's process takes its turns while this task lets the scheduler run.
      if (VQ7Scheduler::sInstance) VQ7Scheduler::sInstance->scanprocess(true, true);
      kelp::VTask::GetCurrent()->ExecuteMessages();
      int kind = 0;
      if (!monitor->GetDelegate()->GetSimpleMultiTaskBlocker(&kind)) return true;
      usleep(10000);
    }
    return false;
  }
  std::string Status() {
    return Shell("curl -s -o /dev/null -w '%{http_code}' --max-time 5 http://127.0.0.1:" + std::to_string(fPort) + "/");
  }
};

}  // namespace

TEST_F(MonitorOnThisProgram, ServiceActionsChangeWhatIsServedAndTheValuesFollow) {
  ASSERT_TRUE(Open());
  ASSERT_TRUE(WebServerInfos::IsWebServerRunning());
  VQ7Monitor* monitor = Start();
  ASSERT_NE(monitor->GetDelegate(), nullptr);
  EXPECT_TRUE(monitor->GetDelegate()->IsLocalDelegate());
  EXPECT_EQ(Value(monitor, eVVC_HTTPState), 1);
  EXPECT_EQ(Value(monitor, eVVC_HTTPPort), fPort);
  const int32_t hits = Value(monitor, eVVC_HTTPHits);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Status(), "200");
  EXPECT_EQ(Value(monitor, eVVC_HTTPHits), hits + 3);

  // A user who may not administer the server changes nothing.
  SetQ7CurrentUserKind(EQ7UserKind::kPlainUser);
  monitor->ForceUpdateIsCurrentUserAuthorized(fDatabase.Get());
  EXPECT_EQ(Act(monitor, eMonitorAction_HTTPServerStartStop), VE_MONITOR_ACCESS_DENIED);
  EXPECT_EQ(Status(), "200");
  SetQ7CurrentUserKind(EQ7UserKind::kDesigner);
  monitor->ForceUpdateIsCurrentUserAuthorized(fDatabase.Get());

  // The web server stops, then starts again; its state value follows at the next round.
  EXPECT_EQ(Act(monitor, eMonitorAction_HTTPServerStartStop), kelp::VE_OK);
  EXPECT_EQ(Status(), "000");
  EXPECT_EQ(Value(monitor, eVVC_HTTPState), 0);
  EXPECT_EQ(Value(monitor, eVVC_HTTPUptime), 0);
  EXPECT_EQ(Act(monitor, eMonitorAction_HTTPServerStartStop), kelp::VE_OK);
  EXPECT_EQ(Status(), "200");
  EXPECT_EQ(Value(monitor, eVVC_HTTPState), 1);

  // SOAP requests are refused, then allowed again.
  ASSERT_TRUE(GetAllowSoapServer());
  EXPECT_EQ(Value(monitor, eVVC_WebServicesServer), 1);
  EXPECT_EQ(Act(monitor, eMonitorAction_AcceptRejectSOAPRequests), kelp::VE_OK);
  EXPECT_FALSE(GetAllowSoapServer());
  EXPECT_EQ(Value(monitor, eVVC_WebServicesServer), 0);
  EXPECT_EQ(Act(monitor, eMonitorAction_AcceptRejectSOAPRequests), kelp::VE_OK);
  EXPECT_TRUE(GetAllowSoapServer());
  EXPECT_EQ(Value(monitor, eVVC_WebServicesServer), 1);

  // Emptying the cache of a running server leaves it serving.
  EXPECT_EQ(Act(monitor, eMonitorAction_HTTPClearCache), kelp::VE_OK);
  EXPECT_EQ(Status(), "200");

  // The SQL server starts and stops; the values follow, its uptime agreeing with the clock.
  if (CSQLServer* server = GetSQLServerComponent()) {
    EXPECT_EQ(Value(monitor, eVVC_SQLState), 0);
    EXPECT_EQ(Act(monitor, eMonitorAction_SQLStart), kelp::VE_OK);
    EXPECT_TRUE(server->IsSQLServerStarted());
    EXPECT_EQ(Value(monitor, eVVC_SQLState), 1);
    EXPECT_LE(Value(monitor, eVVC_SQLUptime), 5);
    EXPECT_EQ(Act(monitor, eMonitorAction_SQLStart), kelp::VE_OK);
    EXPECT_FALSE(server->IsSQLServerStarted());
    EXPECT_EQ(Value(monitor, eVVC_SQLState), 0);
  }

  // The database's values: its state and when it was opened.
  EXPECT_EQ(Value(monitor, eVVC_DBState), 1);
  auto opened = VRefPtr<VValueController>::Adopt(monitor->GetDataController()->RetainValueControllerWithType(eVVC_DBStartingDate));
  ASSERT_TRUE(opened);
  kelp::VTime time;
  opened->GetTime(time);
  ASSERT_FALSE(time.IsNull());
  EXPECT_LE(kelp::VTime::Now().GetMilliseconds() - time.GetMilliseconds(), 120000);
  EXPECT_GE(kelp::VTime::Now().GetMilliseconds(), time.GetMilliseconds());
}

TEST_F(MonitorOnThisProgram, VerificationAndCompactionRunInTheirOwnProcesses) {
  ASSERT_TRUE(Open());
  VQ7Monitor* monitor = Start();
  ASSERT_NE(monitor->GetDelegate(), nullptr);
  EXPECT_EQ(Act(monitor, eMonitorAction_VerifyRecordsIndexes), kelp::VE_OK);
  int kind = 0;
  if (monitor->GetDelegate()->GetSimpleMultiTaskBlocker(&kind)) {
    EXPECT_EQ(kind, eMonitorAction_VerifyRecordsIndexes);
    // A second exclusive action meanwhile is refused.
    EXPECT_EQ(Act(monitor, eMonitorAction_VerifyApplication), VE_MONITOR_VERIFY_RUNNING);
  }
  ASSERT_TRUE(WaitForExclusiveEnd(monitor));

  // A compaction asked by a remote administrator compacts the open data into a dated folder.
  auto bagHolder = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  kelp::VValueBag& bag = *bagHolder;
  bag.SetAttribute(VString("IsRemoteAction"), true);
  monitor->GetDelegate()->CompactData(kelp::VTask::GetCurrent(), bag);
  ASSERT_TRUE(WaitForExclusiveEnd(monitor));
  const std::filesystem::path folder = std::filesystem::path(fStructure.GetPath().ToUTF8()).parent_path();
  std::filesystem::path compacted;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.path().filename().string().rfind("_Shop", 0) == 0) compacted = entry.path();
  }
  ASSERT_FALSE(compacted.empty()) << "no compacted data file";
  EXPECT_EQ(compacted.parent_path().filename().string().rfind("Compacted 20", 0), 0u) << compacted;
  EXPECT_EQ(Shell("sqlite3 '" + compacted.string() + "' 'PRAGMA integrity_check'"), "ok\n");
  // Asked on this machine, a compaction needs the server, which this program does not run.
  auto localHolder = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  kelp::VValueBag& local = *localHolder;
  EXPECT_EQ(Act(monitor, eMonitorAction_CompactData, &local), kelp::VE_OK);
  EXPECT_FALSE(monitor->GetDelegate()->GetSimpleMultiTaskBlocker(&kind));
}

namespace {
std::atomic<int> sSpinStop{0};
std::atomic<int> sSpins{0};
// A process that counts its turns until it is told to stop or aborted.
void SpinEntry(VQ7TaskConcrete* process, kelp::IRefCountable*) {
  while (sSpinStop.load() == 0 && !process->GetTask()->IsDying()) {
    ++sSpins;
    process->CheckThingsToDo();  // as the interpreter does between lines
    VQ7Scheduler::sInstance->YieldNow();
  }
}
// The turns process takes while the scheduler runs a while.
int TurnsTaken() {
  const int before = sSpins.load();
  for (int i = 0; i < 50; ++i) {
    VQ7Scheduler::sInstance->scanprocess(true, true);
    usleep(2000);
  }
  return sSpins.load() - before;
}
}  // namespace

TEST_F(MonitorOnThisProgram, ProcessesArePausedResumedAndAborted) {
  ASSERT_TRUE(Open());
  VQ7Monitor* monitor = Start();
  monitor->AddDataFamilyRequester(kelp::VUUID(), eMonitorDataFamily_Processes);
  sSpinStop = 0;
  const int32_t number = NewQ7Task(&SpinEntry, 0, VString("Spinner"), kTaskKindNewProcess, 0u, nullptr, nullptr);
  ASSERT_GT(number, 0);
  VQ7Scheduler::sInstance->scanprocess(true, true);
  // The process's row in the monitor's list, by its task.
  monitor->ForceValuesUpdate(true);
  VObjectsArrayController* list = monitor->GetDataController()->GetProcessesArray();
  int32_t row = 0;
  for (int32_t i = 0; i < list->GetCount(); ++i) {
    auto* process = dynamic_cast<VObjectController_Process*>(list->GetObjectAt(i));
    auto task = VRefPtr<kelp::VTask>::Adopt(process ? process->RetainTask() : nullptr);
    if (task && getprocessid(task.Get()) == number) row = process->GetID();
  }
  ASSERT_NE(row, 0) << "the process has no row";
  auto ids = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  ids->SetAttribute(VString("IDs"), VString("999999 ") + VString(std::to_string(row)));
  EXPECT_GT(TurnsTaken(), 0);
  EXPECT_EQ(Act(monitor, eMonitorAction_ProcessPause, ids.Get()), kelp::VE_OK);
  TurnsTaken();  // the request is served at the process's next turn
  EXPECT_EQ(TurnsTaken(), 0);
  EXPECT_EQ(Act(monitor, eMonitorAction_ProcessRun, ids.Get()), kelp::VE_OK);
  EXPECT_GT(TurnsTaken(), 0);
  EXPECT_EQ(Act(monitor, eMonitorAction_ProcessKill, ids.Get()), kelp::VE_OK);
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    VQ7Scheduler::sInstance->scanprocess(true, true);
    gone = getprocesstype(number) == 0;
    usleep(10000);
  }
  EXPECT_TRUE(gone) << "the aborted process still runs";
  sSpinStop = 1;
}

TEST(MonitorLocalDelegate, IdentifiersAndTheCompactionFolderName) {
  auto bagHolder = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  kelp::VValueBag& bag = *bagHolder;
  bag.SetAttribute(VString("IDs"), VString("12 15  x 7"));
  EXPECT_EQ(VQ7MonitorLocalDelegate::SplitIDs(bag), (std::vector<int32_t>{12, 15, 7}));
  auto noneHolder = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  kelp::VValueBag& none = *noneHolder;
  EXPECT_TRUE(VQ7MonitorLocalDelegate::SplitIDs(none).empty());
  kelp::VTime time;
  time.FromLocalTime(2026, 3, 4, 5, 6, 7, 0);
  EXPECT_EQ(VQ7MonitorLocalDelegate::MakeCompactFolderName(VString("Compacted"), time).ToUTF8(),
            "Compacted 2026-03-04 05-06-07");
}
