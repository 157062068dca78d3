// The activity monitor: controller identifiers, its life on the monitor task, refreshes paced by a
// fake clock, requesters and families, the remote client's update and control requests, actions
// with their exclusivity and rights, and a stop that ends while the monitor task is busy.
#include "server/monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/basalt/vprocess.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vprogress_indicator.h"
#include "server/controllers/console_progress_maintenance.h"
#include "server/controllers/server_data_controller.h"
#include "structure/q7_database.h"
#include "structure/q7_request.h"

namespace {

using kelp::VRefPtr;
using kelp::VString;
using kelp::VUUID;
using kelp::VValueBag;

TEST(MonitorTest, IdentifiersTurnDownForARemoteClient) {
  // Before any database counts as up.
  int32_t first = VQ7Monitor::GetNewID();
  EXPECT_GT(first, 0);
  EXPECT_EQ(VQ7Monitor::GetNewID(), first + 1);

  auto local = VRefPtr<VQ7Database>::Adopt(new VQ7Database(false));
  VQ7Database::SetApplicationDatabase(local.Get());
  EXPECT_EQ(VQ7Monitor::GetNewID(), first + 2);

  // Counted up to first + 2: a remote client goes on with -(first + 3).
  auto remote = VRefPtr<VQ7Database>::Adopt(new VQ7Database(true));
  VQ7Database::SetApplicationDatabase(remote.Get());
  EXPECT_EQ(VQ7Monitor::GetNewID(), -(first + 3));
  EXPECT_EQ(VQ7Monitor::GetNewID(), -(first + 4));

  // Down stays down.
  VQ7Database::SetApplicationDatabase(local.Get());
  EXPECT_EQ(VQ7Monitor::GetNewID(), -(first + 5));
  VQ7Database::SetApplicationDatabase(nullptr);
}

// A delegate that records what reached it and reports the exclusive action it was told runs.
class RecordingDelegate : public IQ7MonitorDelegate {
 public:
  void SetMonitor(VQ7Monitor* m) override { monitor = m; }
  // Publishing moves the shared progress indicator through a whole session, noting what the
  // monitor's progress window showed half-way.
  void StartStopPublishQ7Server(bool, VValueController_ProgressIndicator* progress, kelp::VTask*) override {
    Record(1);
    if (!progress) return;
    progress->SetReal(0);
    progress->SetReal(0.5);
    if (kelp::VProgressIndicator* window = monitor->GetProgressWindow()) {
      windowSeen = std::to_string(window->GetValue()) + "/" + std::to_string(window->GetMaximum());
    }
    progress->SetReal(VValueController_ProgressIndicator::kIdle);
  }
  void StartSQLServer(bool, VValueController_ProgressIndicator*, kelp::VTask*) override { Record(6); }
  void StartStopHTTPServer(bool, VValueController_ProgressIndicator*, kelp::VTask*) override { Record(2); }
  void AcceptRejectWebRequests(bool, VValueController_ProgressIndicator*, kelp::VTask*) override { Record(3); }
  void AcceptRejectSOAPRequests(bool, VValueController_ProgressIndicator*, kelp::VTask*) override { Record(4); }
  void ClearWebCache(bool, VValueController_ProgressIndicator*, kelp::VTask*) override { Record(5); }
  void VerifyRecordsAndIndexes(kelp::VTask*) override { Record(7); }
  void VerifyApplication(kelp::VTask*) override { Record(8); }
  void OpenVerifyLog(bool, VValueController_ProgressIndicator*, kelp::VTask*, kelp::VFile**) override { Record(23); }
  void CompactData(kelp::VTask*, VValueBag&) override { Record(9); }
  void OpenCompactLog(bool, VValueController_ProgressIndicator*, kelp::VTask*, kelp::VFile**) override { Record(25); }
  void RestartDatabase(VQ7Server*, VValueBag&) override { Record(11); }
  void LaunchBackup(bool, VValueController_ProgressIndicator*, kelp::VTask*) override { Record(10); }
  void StartStopRequestLog(bool, VValueController_ProgressIndicator*, kelp::VTask*) override { Record(26); }
  void FetchRequestLogs(bool, VValueController_ProgressIndicator*, kelp::VTask*) override { Record(27); }
  void UserSendMessage(VQ7Server*, VValueBag&) override { Record(30); }
  void UserDisconnect(VQ7Server*, VValueBag&) override { Record(31); }
  void KillProcesses(VQ7Server*, VValueBag& bag) override {
    Record(32);
    bag.GetString("IDs", lastIDs);
    if (busyFor.count() > 0) {
      busy = true;
      std::this_thread::sleep_for(busyFor);
      // The busy action asks the monitor something under its class lock, as listeners do.
      VQ7Monitor::Exists(false);
    }
  }
  void PauseProcesses(VQ7Server*, VValueBag&) override { Record(33); }
  void RunProcesses(VQ7Server*, VValueBag&) override { Record(34); }
  void DebugProcesses(VQ7Server*, VValueBag&) override { Record(35); }
  bool IsLocalDelegate() override { return true; }
  bool IsRemoteDelegate() override { return false; }
  bool GetSimpleMultiTaskBlocker(int* outKind) override {
    *outKind = running;
    return running != 0;
  }

  void Record(int kind) { calls.push_back(kind); }
  VQ7Monitor* monitor = nullptr;
  std::string windowSeen;
  std::vector<int> calls;
  int running = 0;
  VString lastIDs;
  std::chrono::milliseconds busyFor{0};
  std::atomic<bool> busy{false};
};

// Keeps every log line of the program while a test runs.
class LogLines : public kelp::ILogOutput {
 public:
  explicit LogLines(std::vector<std::string>* lines) : fLines(lines) {}
  void Put(kelp::EMessageLevel, const VString& message) override { fLines->push_back(message.ToUTF8()); }

 private:
  std::vector<std::string>* fLines;
};

// A transport that answers every request with a prepared reply, keeping the bodies.
class ScriptedTransport : public IQ7RequestTransport {
 public:
  bool NeedsSwap() const override { return false; }
  int16_t Exchange(int16_t number, const std::vector<uint8_t>& body, std::vector<uint8_t>& reply) override {
    numbers.push_back(number);
    bodies.push_back(body);
    reply = nextReply;
    return 0;
  }
  std::vector<int16_t> numbers;
  std::vector<std::vector<uint8_t>> bodies;
  std::vector<uint8_t> nextReply;
};

std::vector<int32_t> Longs(const std::vector<uint8_t>& body) {
  std::vector<int32_t> out(body.size() / 4);
  std::memcpy(out.data(), body.data(), out.size() * 4);
  return out;
}

// A monitor started on a database, with the test thread as its monitor task, a fake clock and
// hooks that make the recording delegate.
class MonitorFixture : public testing::Test {
 protected:
  void SetUp() override {
    SetQ7CurrentUserKind(EQ7UserKind::kDesigner);
    VQ7Monitor::SetClock([this] { return now.load(); });
    VQ7Monitor::ApplicationHooks hooks;
    hooks.createDelegate = [this](VQ7Monitor*, VQ7Database*) -> IQ7MonitorDelegate* {
      delegate->Retain();
      return delegate;
    };
    hooks.isBackupRunning = [this](VQ7Database*) { return backupRunning; };
    hooks.connectWillClose = [this](const void* key, std::function<void()> listener) {
      willCloseKey = key;
      willClose = std::move(listener);
    };
    hooks.disconnectWillClose = [this](const void* key) {
      if (key == willCloseKey) willClose = nullptr;
    };
    VQ7Monitor::SetApplicationHooks(hooks);
    if (!kelp::VProcess::Get()) process = std::make_unique<kelp::VProcess>();
    kelp::VProcess::Get()->GetLogger()->AddOutput(std::make_unique<LogLines>(&logLines));
  }
  void TearDown() override {
    VQ7Monitor::DeInit();
    VQ7Monitor::SetApplicationHooks({});
    VQ7Monitor::SetClock(nullptr);
    SetQ7RequestTransport(nullptr);
    VQ7Database::SetApplicationDatabase(nullptr);
    SetQ7CurrentUserKind(EQ7UserKind::kPlainUser);
    kelp::VProcess::Get()->GetLogger()->RemoveAllOutputs();
    delegate->Release();
  }
  // Starts the monitor on database: Init, then the first idle turn runs the start.
  VQ7Monitor* Start(VQ7Database* database) {
    VQ7Database::SetApplicationDatabase(database);
    VQ7Monitor::Init(database);
    VQ7Monitor::Idle();
    return VQ7Monitor::Get();
  }

  std::atomic<uint32_t> now{5000};
  RecordingDelegate* delegate = new RecordingDelegate;
  bool backupRunning = false;
  const void* willCloseKey = nullptr;
  std::function<void()> willClose;
  std::unique_ptr<kelp::VProcess> process;
  std::vector<std::string> logLines;
  VRefPtr<VQ7Database> local = VRefPtr<VQ7Database>::Adopt(new VQ7Database(false));
  VRefPtr<VQ7Database> remote = VRefPtr<VQ7Database>::Adopt(new VQ7Database(true));
};

TEST_F(MonitorFixture, RefreshesAtItsIntervalOnTheMonitorTask) {
  EXPECT_TRUE(VQ7Monitor::DeInit());  // none yet: nothing to do
  VQ7Monitor* monitor = Start(local.Get());
  ASSERT_TRUE(monitor->IsInited());
  ASSERT_NE(monitor->GetDataController(), nullptr);
  // Started without requesters: paused, and a paused monitor does not count as running.
  EXPECT_EQ(monitor->GetState(), eMonitorState_Paused);
  EXPECT_FALSE(VQ7Monitor::Exists(true));
  EXPECT_TRUE(VQ7Monitor::Exists(false));
  VQ7Monitor::Idle();
  EXPECT_EQ(monitor->GetUpdateCounter(), 0);

  monitor->AddRequester(VUUID());
  EXPECT_EQ(monitor->GetState(), eMonitorState_Running);
  EXPECT_EQ(monitor->GetRequesters().count(monitor->GetRequesterUUID()), 1u);
  // The first refresh comes at once, the next only once the interval has passed.
  VQ7Monitor::Idle();
  EXPECT_EQ(monitor->GetUpdateCounter(), 1);
  now += 999;
  VQ7Monitor::Idle();
  EXPECT_EQ(monitor->GetUpdateCounter(), 1);
  now += 1;
  VQ7Monitor::Idle();
  EXPECT_EQ(monitor->GetUpdateCounter(), 2);

  // Interval 0 is automatic: a refresh at once, then an interval set from the controller count.
  monitor->SetLocalUpdateInterval(-5);
  EXPECT_EQ(monitor->GetLocalUpdateInterval(), 0);
  VQ7Monitor::Idle();
  EXPECT_EQ(monitor->GetUpdateCounter(), 3);
  EXPECT_EQ(monitor->GetLocalUpdateInterval(), 1000);
  // A forced refresh does not wait for the interval.
  monitor->ForceValuesUpdate(true);
  EXPECT_EQ(monitor->GetUpdateCounter(), 4);

  monitor->SetLocalCleanupFrequency(0);
  EXPECT_EQ(monitor->GetLocalCleanupFrequency(), 30);
  monitor->SetRemoteUpdateInterval(-1);
  EXPECT_EQ(monitor->GetRemoteUpdateInterval(), 1000);
  EXPECT_FALSE(VQ7Monitor::MonitorDialogCanBeOpened(local.Get()));  // stand-alone
}

TEST_F(MonitorFixture, RequestersAndFamiliesChooseWhatIsRefreshed) {
  VQ7Monitor* monitor = Start(local.Get());
  VQ7ServerDataController* data = monitor->GetDataController();
  VUUID window;
  window.Regenerate();
  monitor->AddRequester(window);
  monitor->AddDataFamilyRequester(window, eMonitorDataFamily_Users);
  monitor->AddDataFamilyRequester(window, eMonitorDataFamily_Users);
  EXPECT_EQ(monitor->GetDataFamilies()[eMonitorDataFamily_Users].size(), 1u);
  EXPECT_TRUE(data->DoUpdateUsersVVCs());
  EXPECT_FALSE(data->DoUpdateProcessesVVCs());

  monitor->AddDataFamilyRequester(VUUID(), eMonitorDataFamily_All);
  EXPECT_TRUE(data->DoUpdateProcessesVVCs());
  monitor->RemoveDataFamilyRequester(window, eMonitorDataFamily_Users);
  EXPECT_EQ(monitor->GetDataFamilies()[eMonitorDataFamily_Users].size(), 1u);  // the monitor's own stays

  // The last requester gone: paused, families emptied, users and processes switched off (they
  // stay on for a grace period, so the switch is what is checked).
  monitor->AddRequester(VUUID());
  monitor->RemoveRequester(VUUID());
  EXPECT_EQ(monitor->GetState(), eMonitorState_Running);
  monitor->RemoveRequester(window);
  EXPECT_EQ(monitor->GetState(), eMonitorState_Paused);
  EXPECT_TRUE(monitor->GetDataFamilies().empty());
  EXPECT_TRUE(monitor->GetRequesters().empty());
}

TEST_F(MonitorFixture, ActionsKeepOneExclusiveActionAtATime) {
  VQ7Monitor* monitor = Start(local.Get());
  ASSERT_EQ(monitor->GetDelegate(), delegate);
  struct Case {
    int running;
    bool backup;
    int kind;
    kelp::VError error;
    bool reachesDelegate;
  };
  const Case cases[] = {
      {7, false, 9, VE_MONITOR_VERIFY_RUNNING, false},  // compaction while a verification runs
      {8, false, 11, VE_MONITOR_VERIFY_RUNNING, false},
      {9, false, 7, VE_MONITOR_COMPACT_RUNNING, false},
      {10, false, 11, VE_MONITOR_BACKUP_RUNNING, false},  // restart while a backup runs
      {11, false, 10, VE_MONITOR_RESTART_RUNNING, false},
      {10, false, 30, kelp::VE_OK, true},  // messages are not exclusive
      {32, false, 8, kelp::VE_OK, true},   // a running action of another kind blocks nothing
      {0, true, 9, VE_MONITOR_BACKUP_RUNNING, false},  // the database reports a backup
      {0, false, 9, kelp::VE_OK, true},
      {0, false, 13, kelp::VE_OK, false},  // control kinds do nothing
      {0, false, 40, VE_MONITOR_INVALID_REQUEST, false},
      {0, false, 29, VE_MONITOR_INVALID_REQUEST, false},
  };
  for (const Case& c : cases) {
    delegate->running = c.running;
    backupRunning = c.backup;
    delegate->calls.clear();
    auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag);
    EXPECT_EQ(monitor->TriggerAction(c.kind, monitor->GetSourceNumber(), *bag, nullptr), c.error) << c.kind;
    EXPECT_EQ(delegate->calls == std::vector<int>{c.kind}, c.reachesDelegate) << c.kind;
  }

  // From another task the action is posted and runs at the monitor task's next turn, with its bag.
  delegate->running = 0;
  delegate->calls.clear();
  std::thread([&] {
    auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag);
    bag->SetAttribute("IDs", VString("3 4"));
    EXPECT_EQ(monitor->TriggerAction(eMonitorAction_ProcessKill, 7, *bag, nullptr), kelp::VE_OK);
  }).join();
  EXPECT_TRUE(delegate->calls.empty());
  VQ7Monitor::Idle();
  EXPECT_EQ(delegate->calls, std::vector<int>{32});
  EXPECT_EQ(delegate->lastIDs, VString("3 4"));

  // An action that reports progress shows it in the monitor's window while it runs.
  delegate->calls.clear();
  auto publish = VRefPtr<VValueBag>::Adopt(new VValueBag);
  EXPECT_EQ(monitor->TriggerAction(eMonitorAction_ServerPublish, 5, *publish, nullptr), kelp::VE_OK);
  EXPECT_EQ(delegate->calls, std::vector<int>{1});
  EXPECT_EQ(delegate->windowSeen, "50/100");
  EXPECT_EQ(monitor->GetProgressWindow(), nullptr);
  EXPECT_EQ(monitor->GetDataController()->GetSharedProgressIndicatorVC()->GetSourceID(), 5);

  // The log answers need an output bag; a log that does not exist is reported so.
  auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag);
  EXPECT_EQ(monitor->TriggerAction(eMonitorAction_GetRequestLogList, 1, *bag, nullptr), VE_MONITOR_INVALID_REQUEST);
  EXPECT_EQ(monitor->TriggerAction(eMonitorAction_GetVerifyLogInfo, 1, *bag, bag.Get()), kelp::VE_FILE_NOT_FOUND);
}

TEST_F(MonitorFixture, AUserWithoutRightsIsRefusedEveryActionAndLogged) {
  VQ7Monitor* monitor = Start(local.Get());
  ASSERT_EQ(monitor->GetDelegate(), delegate);
  SetQ7CurrentUserKind(EQ7UserKind::kPlainUser);
  for (int kind = 1; kind <= 35; ++kind) {
    if (kind == 29) continue;
    auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag);
    EXPECT_EQ(monitor->TriggerAction(kind, 1, *bag, bag.Get()), VE_MONITOR_ACCESS_DENIED) << kind;
  }
  EXPECT_TRUE(delegate->calls.empty());
  ASSERT_EQ(logLines.size(), 34u);
  EXPECT_NE(logLines[0].find("Monitor action 1 (source 1) asked by \"(no user)\": refused"), std::string::npos)
      << logLines[0];

  // A remote administrator's action counts with the server user it names, not the process that
  // carries it: an unknown user is refused, from whichever task it is asked.
  SetQ7CurrentUserKind(EQ7UserKind::kDesigner);
  logLines.clear();
  VUUID stranger;
  stranger.Regenerate();
  VString strangerText;
  stranger.GetString(strangerText);
  std::thread([&] {
    auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag);
    bag->SetAttribute("IsRemoteAction", true);
    bag->SetAttribute("RemoteUserUUID", strangerText);
    EXPECT_EQ(monitor->TriggerAction(eMonitorAction_ProcessKill, 9, *bag, nullptr), VE_MONITOR_ACCESS_DENIED);
  }).join();
  EXPECT_TRUE(delegate->calls.empty());
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_NE(logLines[0].find(strangerText.ToUTF8()), std::string::npos) << logLines[0];

  // The Designer's action runs and is logged with the user.
  logLines.clear();
  auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag);
  EXPECT_EQ(monitor->TriggerAction(eMonitorAction_ProcessPause, 1, *bag, nullptr), kelp::VE_OK);
  EXPECT_EQ(delegate->calls, std::vector<int>{33});
  ASSERT_EQ(logLines.size(), 1u);
  EXPECT_NE(logLines[0].find("\"Designer\": started"), std::string::npos) << logLines[0];
}

TEST_F(MonitorFixture, DeInitEndsWhileTheMonitorTaskIsBusy) {
  // The monitor task is a thread of its own that turns until the monitor is gone; an action keeps it
  // busy, and asks for the class lock, when DeInit comes from another task.
  std::atomic<bool> started{false};
  std::atomic<bool> stop{false};
  delegate->busyFor = std::chrono::milliseconds(300);
  VQ7Database::SetApplicationDatabase(local.Get());
  VQ7Monitor::Init(local.Get());
  VQ7Monitor* monitor = VQ7Monitor::Get();
  monitor->Retain();
  std::thread task([&] {
    VQ7Monitor::Idle();
    started = true;
    while (!stop) {
      VQ7Monitor::Idle();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(willClose);  // the database's will-close listener is connected
  auto bag = VRefPtr<VValueBag>::Adopt(new VValueBag);
  EXPECT_EQ(monitor->TriggerAction(eMonitorAction_ProcessKill, 1, *bag, nullptr), kelp::VE_OK);
  while (!delegate->busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(VQ7Monitor::DeInit());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  stop = true;
  task.join();
  EXPECT_FALSE(VQ7Monitor::Exists(false));
  EXPECT_FALSE(monitor->IsInited());
  EXPECT_EQ(monitor->GetDelegate(), nullptr);
  // Stopped, the monitor no longer listens to the database.
  EXPECT_FALSE(willClose);
  monitor->Release();
}

TEST_F(MonitorFixture, RemoteClientSendsUpdateAndControlRequests) {
  ScriptedTransport transport;
  SetQ7RequestTransport(&transport);
  VQ7Monitor* monitor = Start(remote.Get());
  ASSERT_TRUE(monitor->IsInited());

  // Settings and requesters go to the server as control requests: kind, source, bag flag, arguments.
  VUUID window;
  window.Regenerate();
  monitor->AddRequester(window);
  monitor->AddDataFamilyRequester(window, eMonitorDataFamily_Processes);
  monitor->RemoveDataFamilyRequester(window, eMonitorDataFamily_Users);
  monitor->RemoveRequester(window);
  monitor->SetLocalUpdateInterval(-3);
  monitor->SetLocalCleanupFrequency(0);
  monitor->SetUpdateIntervalAndHistoryDuration(19, 60, 200);
  const int32_t source = monitor->GetSourceNumber();
  const std::vector<std::vector<int32_t>> expected = {
      {14, 0, 0},          {16, 0, 0, 2},           {17, 0, 0, 1},
      {15, 0, 0},          {19, source, 0, 0},      {20, source, 0, 30},
      {21, source, 0, 19, 200, 60},
  };
  ASSERT_EQ(transport.bodies.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(transport.numbers[i], 85);
    EXPECT_EQ(Longs(transport.bodies[i]), expected[i]) << i;
  }
  EXPECT_TRUE(monitor->GetRequesters().empty());  // nothing changed here

  // Kind 18 reads the server's interval after a zero status.
  transport.nextReply.assign(12, 0);
  const int32_t interval = 2500;
  std::memcpy(transport.nextReply.data() + 8, &interval, 4);
  EXPECT_EQ(monitor->GetLocalUpdateInterval(), 2500);
  EXPECT_EQ(Longs(transport.bodies.back()), (std::vector<int32_t>{18, source, 0}));

  // The update request: the data version, the last change time and the cleanable version, at the
  // remote interval. A reply with nothing to apply leaves the controller as it was.
  transport.bodies.clear();
  transport.numbers.clear();
  transport.nextReply.assign(12, 0);
  const int64_t nothing = VQ7ServerDataController::kNothingToApply;
  std::memcpy(transport.nextReply.data(), &nothing, 8);
  VQ7Monitor::Init(remote.Get());  // running again
  VQ7Monitor::Idle();
  ASSERT_EQ(transport.numbers, std::vector<int16_t>{84});
  EXPECT_EQ(transport.bodies[0], std::vector<uint8_t>(20, 0));
  now += 500;
  VQ7Monitor::Idle();
  EXPECT_EQ(transport.numbers.size(), 1u);
  now += 500;
  VQ7Monitor::Idle();
  EXPECT_EQ(transport.numbers.size(), 2u);
  // A remote interval of 0 stops the periodic requests after the first.
  monitor->SetRemoteUpdateInterval(0);
  now += 5000;
  VQ7Monitor::Idle();
  EXPECT_EQ(transport.numbers.size(), 2u);
}

}  // namespace
