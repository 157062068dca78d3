// The timer process under a clock the tests control: its start and end, its two loops, the order,
// conditions and deadlines of its idle duties, the service connection requests, the fatal network
// error and the error dialog permission, and the structure notices.
#include "process/controller_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "structure/q7_database.h"
#include "structure/pseudo_resources.h"
#include "structure/q7_request.h"
#include "structure/style_sheets.h"
#include "app/shell/controller_services.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vsync_event.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_bag.h"
#include "core/text/localization_manager.h"
#include "language/runtime/error_dialog.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vtask.h"
#include "process/q7_event.h"
#include "process/q7_event_hooks.h"
#include "process/q7_scheduler.h"
#include "process/q7_task_launch.h"
#include "process/task_manager.h"
#include "process/task_queries.h"
#include "testing/support/process/quiet_form_runtime.h"
#include "testing/support/process/scheduler_cycles.h"

using process_test::CycleUntil;

namespace {

using S = IQ7ControllerServices;

// A handler of pushed requests with a count of pending ones.
class FakeHandler : public IQ7ServiceConnectionHandler {
 public:
  explicit FakeHandler(int pending, bool postponed) : fPending(pending), fPostponed(postponed) {}
  bool Postpone(uint64_t&) override { return fPostponed = true; }
  bool IsPostponed() override { return fPostponed; }
  bool PeekNextRequest() override {
    if (fPending == 0) return false;
    --fPending;
    ++sServed;
    return true;
  }
  void SetIdleTimeOut(uint32_t value) override { sIdleTimeOut = value; }
  int fPending;
  bool fPostponed;
  static inline std::atomic<int> sServed{0};
  static inline std::atomic<uint32_t> sIdleTimeOut{0};
};

// Records what the timer process asks of the rest of the program, by name and in order.
class RecordingServices : public IQ7ControllerServices {
 public:
  std::vector<std::string> fCalls;
  std::atomic<uint32_t> fTicks{1000};
  bool fQuitRequested = false, fDataFileOpen = true, fQuitting = false, fRemote = false, fStandAlone = true;
  VQ7Database* fDatabase = nullptr;
  int fHandlerPending = 0;  // requests pending in each handler made; -1: no handler
  bool fHandlerPostponed = false;
  bool fBackupScheduler = true, fBackupSettings = true, fTimeToBackup = false, fOnlyChanged = false, fForce = false;
  bool fHasDataFile = true;
  kelp::VTime fDataFileTime;
  int32_t fBackupProcess = 0;
  std::string fBackupStart;
  bool fCloseDialogAtOnce = true;
  kelp::VSyncEvent* fDialogClosed = nullptr;
  std::function<void()> fDuringDialog;
  std::function<void()> fDuringMonitor;
  bool fTransition = false, fMenuBarVisible = true;
  int32_t fWindowStamp = 0;
  std::vector<std::pair<S::EReload, int32_t>> fReloads;  // what, table id
  bool fHoldsSync = false, fSyncChanges = false;
  int fIdles = 0;

  void Log(std::string call) { fCalls.push_back(std::move(call)); }
  int Count(const std::string& call) const { return int(std::count(fCalls.begin(), fCalls.end(), call)); }

  uint32_t GetCurrentTicks() override { return fTicks.load(); }
  bool IsQuitRequested() override { return fQuitRequested; }
  bool IsDataFileOpen() override { return fDataFileOpen; }
  bool IsQuitting() override { return fQuitting; }
  VQ7Database* GetApplicationDatabase() override { return fDatabase; }
  bool IsStandAlone(VQ7Database*) override { return fStandAlone && !fRemote; }
  bool IsRemoteClient(VQ7Database*) override { return fRemote; }
  void SetCriticalNetworkError(VQ7Database*) override { Log("SetCriticalNetworkError"); }
  void ConnectDatabaseSignals(VQ7Database*) override { Log("ConnectDatabaseSignals"); }
  void IdleResourceFolderNotifications(VQ7Database*) override { Log("IdleResourceFolder"); }
  void DisconnectDatabaseSignals(VQ7Database*) override { Log("DisconnectDatabaseSignals"); }
  bool IsUserEnvironmentActive() override { return false; }
  void SetMainWindowRToL(bool) override { Log("SetMainWindowRToL"); }
  void ReemitInfoStruct(VQ7Database*, const VStructInfo&) override { Log("Reemit"); }
  void ServerShutdownProgress(const kelp::VTime&, int32_t users, const kelp::VString& message) override {
    Log("Progress " + std::to_string(users) + " " + message.ToUTF8());
  }
  void TerminateServerShutdownProgress() override { Log("TerminateProgress"); }
  kelp::IRefCountable* CloneStartupParametersForRestart() override { return new kelp::VValueBag(); }
  void EmitQuitFromServer(const kelp::VValueBag&, kelp::IRefCountable* parameters, bool* quit) override {
    Log(std::string("EmitQuit") + (parameters ? " restart" : "") + (quit ? " quit" : ""));
    if (quit && fCancelQuit) *quit = false;
  }
  void RestartAsynchronously(kelp::IRefCountable* parameters) override {
    Log(parameters ? "Restart with parameters" : "Restart");
  }
  int64_t GetServerTimeDelta() override { return fServerDelta; }
  void GetServerUserUUID(kelp::VUUID& out) override { out = fMe; }
  bool fCancelQuit = false;
  int64_t fServerDelta = 0;
  kelp::VUUID fMe;

  bool UseLegacyNetworkComponent() override { return false; }
  IQ7ServiceConnectionHandler* CreateServiceConnectionHandler(VQ7Database*) override {
    Log("CreateHandler");
    return fHandlerPending < 0 ? nullptr : new FakeHandler(fHandlerPending, fHandlerPostponed);
  }
  void LogNetMessage(const kelp::VString& text, int32_t) override { Log("Log " + text.ToUTF8()); }
  void ShowNetworkFatalErrorDialog(kelp::VError, kelp::VSyncEvent* closed, kelp::IRefCountable** dialog) override {
    Log("ShowFatalErrorDialog");
    *dialog = nullptr;
    fDialogClosed = closed;
    if (fDuringDialog) fDuringDialog();
    if (fCloseDialogAtOnce) closed->Signal();
  }

  bool HoldsStructureSync(VQ7Database*) override { return fHoldsSync; }
  bool SynchronizeFromStrataStructure(VQ7Database*, bool force) override {
    Log(force ? "SyncForced" : "Sync");
    return fSyncChanges;
  }
  void UpdateFieldInList(VQ7Database*, int32_t) override { Log("UpdateFieldInList"); }
  void Reload(VQ7Database*, EReload what, const VStructInfo& info) override { fReloads.push_back({what, info.fTableID}); }
  bool HasTable(VQ7Database*, int32_t table) override { return table == 3; }

  bool HasBackupScheduler() override { return fBackupScheduler; }
  bool ConnectBackupEndSignal(VQ7ControllerTask*) override {
    Log("ConnectBackupEnd");
    return true;
  }
  void DisconnectBackupEndSignal(VQ7ControllerTask*) override { Log("DisconnectBackupEnd"); }
  bool HasBackupSettings() override { return fBackupSettings; }
  bool GetBackupSettingsFileTime(VQ7Database*, kelp::VTime&) override { return false; }
  void ReloadBackupSettings() override { Log("ReloadBackupSettings"); }
  bool GetDataFileTime(VQ7Database*, kelp::VTime& out) override {
    out = fDataFileTime;
    return fHasDataFile;
  }
  int32_t GetBackupProcessNumber() override { return fBackupProcess; }
  void SetBackupProcessNumber(int32_t number) override { fBackupProcess = number; }
  bool IsTimeToStartBackup() override {
    Log("IsTimeToStartBackup");
    return fTimeToBackup;
  }
  bool BackupOnlyChangedDataFile() override { return fOnlyChanged; }
  bool GetForceBackup() override { return fForce; }
  void SetForceBackup(bool force) override { fForce = force; }
  int32_t StartBackupProcess(const kelp::VString& name, taskusertype kind, uint32_t flags) override {
    fBackupStart = name.ToUTF8() + " " + std::to_string(kind) + " " + std::to_string(flags);
    Log("StartBackupProcess");
    return 0;
  }
  void ComputeNextScheduledBackup(kelp::VTime& out) override {
    Log("ComputeNextScheduledBackup");
    out.FromMilliseconds(fNextBackup);
  }
  void SetBackupReferenceTime(const kelp::VTime&) override {
    Log("SetBackupReferenceTime");
    fNextBackup += 1000;
  }
  void AddFullBackupPostponed(const kelp::VTime& next, const kelp::VTime&, const kelp::VTime& following) override {
    Log("Postponed " + std::to_string(following.GetMilliseconds() - next.GetMilliseconds()));
  }
  kelp::sLONG8 fNextBackup = 5000;

  void WashPictureManager(VQ7Database* database) override {
    Log(database == fDatabase ? "WashPictures" : "WashComponentPictures");
  }
  VQ7Database* GetDialogDatabase() override { return nullptr; }
  void WashPictureCodecs() override { Log("WashCodecs"); }
  void UpdatePictureLibraryStamp(VQ7Database*) override { Log("LibraryStamp"); }

  void ProgressInit() override {}
  void ProgressDisable() override {}
  void ProgressIdle() override { Log("ProgressIdle"); }
  void ProgressCleanup() override { Log("ProgressCleanup"); }
  void MonitorIdle() override {
    Log("MonitorIdle");
    if (fDuringMonitor) fDuringMonitor();
  }
  void SubscribeToBreaksModification(VQ7Database*) override {}
  void OpenStatWindow(bool flag) override { Log(flag ? "OpenStatWindow 1" : "OpenStatWindow 0"); }
  void CloseStatWindow() override { Log("CloseStatWindow"); }
  void PurgePluginValues(bool force) override { Log(force ? "Purge forced" : "Purge"); }

  void IdleWindows() override {
    Log("IdleWindows");
    ++fIdles;
  }
  bool IsFullScreenTransitionInProgress() override { return fTransition; }
  bool IsMenuBarVisible() override { return fMenuBarVisible; }
  int32_t GetWindowListStamp() override { return fWindowStamp; }
  void RefreshToolbar() override { Log("RefreshToolbar"); }
};

class ControllerTask : public ::testing::Test {
 protected:
  void SetUp() override {
    initprocesses();
    fDatabase = kelp::VRefPtr<VQ7Database>::Adopt(new VQ7Database());
    fComponent = kelp::VRefPtr<VQ7Database>::Adopt(new VQ7Database());
    fDatabase->AddComponent(fComponent.Get());
    fServices.fDatabase = fDatabase.Get();
    SetQ7ControllerServices(&fServices);
    FakeHandler::sServed = 0;
  }
  void TearDown() override {
    VQ7ControllerTask::KillTask(30000);
    EXPECT_EQ(VQ7ControllerTask::Get(), nullptr);
    CycleUntil([] { return VQ7TaskManager::Get()->CountActiveTasks() == 0; });
    SetQ7ControllerServices(nullptr);
    deinitprocesses();
  }

  VQ7ControllerTask* Start() {
    EXPECT_TRUE(VQ7ControllerTask::StartTask());
    return VQ7ControllerTask::Get();
  }
  VQ7ControllerTask* StartWithDatabase() {
    VQ7ControllerTask* controller = Start();
    controller->StartUsingDatabase(fDatabase.Get());
    EXPECT_TRUE(CycleUntil([&] { return fServices.Count("ConnectDatabaseSignals") == 1; }));
    return controller;
  }
  // Lets the timer process make n more full passes without events.
  void Passes(int n) {
    int target = fServices.fIdles + n + 1;
    ASSERT_TRUE(CycleUntil([&] { return fServices.fIdles >= target; }));
  }
  // The calls recorded from now on.
  void Mark() { fServices.fCalls.clear(); }
  // The calls of the first pass since Mark (from one IdleWindows to the next), but the right-to-left
  // step, which depends on the front process.
  std::vector<std::string> FirstPass() const {
    const auto& calls = fServices.fCalls;
    auto begin = std::find(calls.begin(), calls.end(), "IdleWindows");
    if (begin == calls.end()) return {};
    std::vector<std::string> pass{*begin};
    for (auto it = begin + 1; it != calls.end() && *it != "IdleWindows"; ++it) {
      if (*it != "SetMainWindowRToL") pass.push_back(*it);
    }
    return pass;
  }

  RecordingServices fServices;
  kelp::VRefPtr<VQ7Database> fDatabase;
  kelp::VRefPtr<VQ7Database> fComponent;
};

TEST_F(ControllerTask, StartsOnceAndEndsOnKill) {
  ASSERT_TRUE(VQ7ControllerTask::StartTask());
  int32_t number = VQ7ControllerTask::GetProcessID();
  ASSERT_GT(number, 0);
  EXPECT_TRUE(VQ7ControllerTask::StartTask());
  EXPECT_EQ(VQ7ControllerTask::GetProcessID(), number);
  EXPECT_EQ(getprocesstype(number), kTaskKindTimer);
  kelp::VString name;
  GetTaskName(number, name);
  EXPECT_EQ(name.ToUTF8(), "Timer Process");
  EXPECT_EQ(VQ7TaskManager::Get()->CountActiveTasks(), 1);

  // Without a database it only idles progress and windows.
  Passes(2);
  for (const std::string& call : fServices.fCalls) EXPECT_TRUE(call == "ProgressIdle" || call == "IdleWindows") << call;

  VQ7ControllerTask::KillTask(30000);
  EXPECT_EQ(VQ7ControllerTask::GetProcessID(), -1);
  EXPECT_EQ(VQ7TaskManager::Get()->CountActiveTasks(), 0);
}

TEST_F(ControllerTask, EntersAndLeavesItsDatabaseLoop) {
  VQ7ControllerTask* controller = StartWithDatabase();
  EXPECT_TRUE(controller->IsInDatabaseLoop());
  EXPECT_EQ(fServices.Count("CreateHandler"), 1);
  Passes(1);
  controller->StopUsingDatabase();
  // It returns only once the loop was left and cleaned up.
  EXPECT_FALSE(controller->IsInDatabaseLoop());
  EXPECT_EQ(fServices.Count("DisconnectDatabaseSignals"), 1);
  EXPECT_EQ(fServices.Count("Purge forced"), 1);
  EXPECT_EQ(fServices.Count("CloseStatWindow"), 1);

  // Another database enters the loop again with fresh handlers.
  controller->StartUsingDatabase(fDatabase.Get());
  ASSERT_TRUE(CycleUntil([&] { return fServices.Count("ConnectDatabaseSignals") == 2; }));
  EXPECT_EQ(fServices.Count("CreateHandler"), 2);
  controller->StopUsingDatabase();
  EXPECT_EQ(fServices.Count("DisconnectDatabaseSignals"), 2);
}

// Forms whose idling period is long: the timer process then sleeps that long between passes.
class LongIdleForms : public process_test::QuietFormRuntime {
 public:
  static constexpr int32_t kIdlingTicks = 60 * 60;
  LongIdleForms() : QuietFormRuntime(kIdlingTicks) {}
};

class ControllerTaskLongIdle : public ControllerTask {
 protected:
  void TearDown() override {
    SetQ7FormRuntime(nullptr);
    ControllerTask::TearDown();
  }
  // Installs the long idling period and lets the started timer process settle into its wait: the
  // period counts from the pass after the one under way, so the wait that follows that pass is the
  // long one.
  void SettleIntoLongIdle() {
    SetQ7FormRuntime(&fForms);
    const int before = fServices.fIdles;
    ASSERT_TRUE(CycleUntil([&] { return fServices.fIdles > before; }));
    for (int i = 0; i < 5; ++i) VQ7Scheduler::sInstance->scanprocess(true, true);
  }

  LongIdleForms fForms;
};

TEST_F(ControllerTaskLongIdle, AClosingDatabaseDoesNotWaitOutTheIdlingPeriod) {
  VQ7ControllerTask* controller = StartWithDatabase();
  ASSERT_NO_FATAL_FAILURE(SettleIntoLongIdle());
  ASSERT_TRUE(controller->IsInDatabaseLoop());
  auto start = std::chrono::steady_clock::now();
  controller->StopUsingDatabase();
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(controller->IsInDatabaseLoop());
  // Woken, it leaves at once: far from the minute its wait would have lasted (the bound leaves room
  // for a loaded machine).
  EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST_F(ControllerTaskLongIdle, AStartedDatabaseDoesNotWaitOutTheIdlingPeriod) {
  VQ7ControllerTask* controller = Start();
  // Without a database.
  ASSERT_NO_FATAL_FAILURE(SettleIntoLongIdle());
  ASSERT_EQ(fServices.Count("ConnectDatabaseSignals"), 0);
  controller->StartUsingDatabase(fDatabase.Get());
  // Woken, it enters its database loop at once, not after the minute its wait would have lasted.
  EXPECT_TRUE(CycleUntil([&] { return fServices.Count("ConnectDatabaseSignals") == 1; }, 20));
  controller->StopUsingDatabase();
}

TEST_F(ControllerTask, RunsTheIdleDutiesInOrderEachAtItsDeadline) {
  StartWithDatabase();
  // Deadlines were taken at start: 1000 + 60 (structure), 1000 + 36,000 (pictures).
  Passes(1);
  Mark();
  Passes(1);
  EXPECT_EQ(FirstPass(), (std::vector<std::string>{"IdleWindows", "ProgressIdle", "IdleResourceFolder", "MonitorIdle",
                                                   "Purge"}));

  fServices.fTicks = 1059;
  Passes(2);
  EXPECT_EQ(fServices.Count("Sync"), 0);
  Mark();
  fServices.fTicks = 1060;
  Passes(2);
  EXPECT_EQ(FirstPass(), (std::vector<std::string>{"IdleWindows", "ProgressIdle", "Sync", "IdleResourceFolder",
                                                   "MonitorIdle", "Purge"}));
  EXPECT_EQ(fServices.Count("Sync"), 1);
  fServices.fTicks = 1119;
  Passes(2);
  EXPECT_EQ(fServices.Count("Sync"), 1);
  fServices.fTicks = 1120;
  Passes(2);
  EXPECT_EQ(fServices.Count("Sync"), 2);

  Mark();
  fServices.fTicks = 36999;
  Passes(2);
  EXPECT_EQ(fServices.Count("WashPictures"), 0);
  Mark();
  fServices.fTicks = 37000;
  Passes(2);
  EXPECT_EQ(FirstPass(), (std::vector<std::string>{"IdleWindows", "WashPictures", "WashComponentPictures", "WashCodecs",
                                                   "ProgressIdle", "IdleResourceFolder", "MonitorIdle", "Purge"}));
  EXPECT_EQ(fServices.Count("WashPictures"), 1);
  // No library stamp on a stand-alone database.
  EXPECT_EQ(fServices.Count("LibraryStamp"), 0);
}

TEST_F(ControllerTask, BackupRunsAsItsConditionsSay) {
  fServices.fTimeToBackup = true;
  fServices.fOnlyChanged = true;
  fServices.fDataFileTime.FromMilliseconds(1000);
  StartWithDatabase();
  // 120 ticks or fewer since the last check (0 at start): 1000 ticks have passed, so it runs now.
  Passes(2);
  // The data file stamp is null and the data file has a time: changed, so a backup starts.
  EXPECT_EQ(fServices.Count("StartBackupProcess"), 1);
  EXPECT_EQ(fServices.fBackupStart, "BackupProcess -19 14");
  EXPECT_EQ(fServices.Count("ConnectBackupEnd"), 1);

  // The backup ended: the stamp takes the data file's time; unchanged now, so it is postponed.
  VQ7ControllerTask::Get()->Backup_DidEndMessage();
  Mark();
  fServices.fTicks = 1120;
  Passes(2);
  EXPECT_EQ(fServices.Count("IsTimeToStartBackup"), 0);  // not more than 120 ticks since the last check
  fServices.fTicks = 1121;
  Passes(2);
  EXPECT_EQ(fServices.Count("StartBackupProcess"), 0);
  EXPECT_EQ(fServices.Count("SetBackupReferenceTime"), 1);
  EXPECT_EQ(fServices.Count("Postponed 1000"), 1);

  // A forced backup starts although the data file is unchanged.
  fServices.fForce = true;
  Mark();
  fServices.fTicks = 1300;
  Passes(2);
  EXPECT_EQ(fServices.Count("StartBackupProcess"), 1);
  EXPECT_FALSE(fServices.fForce);

  // Nothing while a quit is requested, without a data file open, or on a remote client.
  for (int c = 0; c < 3; ++c) {
    fServices.fQuitRequested = c == 0;
    fServices.fDataFileOpen = c != 1;
    fServices.fRemote = c == 2;
    Mark();
    fServices.fTicks += 500;
    Passes(2);
    EXPECT_EQ(fServices.Count("IsTimeToStartBackup"), 0) << c;
  }
}

TEST_F(ControllerTask, ARunningBackupHoldsTheDutyUntilItsProcessIsGone) {
  fServices.fTimeToBackup = true;
  fServices.fBackupProcess = 999;  // no such process: released at the next pass
  StartWithDatabase();
  Passes(2);
  EXPECT_EQ(fServices.Count("StartBackupProcess"), 1);

  fServices.fBackupProcess = VQ7ControllerTask::GetProcessID();  // a valid process
  Mark();
  fServices.fTicks += 500;
  Passes(2);
  EXPECT_EQ(fServices.Count("IsTimeToStartBackup"), 0);
}

TEST_F(ControllerTask, ToolbarRefreshesOnItsTriggers) {
  StartWithDatabase();
  Passes(2);
  Mark();
  Passes(2);
  EXPECT_EQ(fServices.Count("RefreshToolbar"), 0);

  fServices.fWindowStamp = 1;
  Passes(2);
  EXPECT_EQ(fServices.Count("RefreshToolbar"), 1);
  fServices.fMenuBarVisible = false;
  Passes(2);
  EXPECT_EQ(fServices.Count("RefreshToolbar"), 2);
  // Nothing during a full-screen transition; a refresh when it ends.
  fServices.fTransition = true;
  VQ7ControllerTask::Get()->SetToolbarRefreshNeeded();
  Passes(2);
  EXPECT_EQ(fServices.Count("RefreshToolbar"), 2);
  fServices.fTransition = false;
  Passes(2);
  EXPECT_EQ(fServices.Count("RefreshToolbar"), 3);
}

TEST_F(ControllerTask, ServesPushedRequestsTenAPassAndPostponesOnRequest) {
  fServices.fHandlerPending = 25;
  VQ7ControllerTask* controller = StartWithDatabase();
  ASSERT_TRUE(CycleUntil([] { return FakeHandler::sServed >= 20; }));
  EXPECT_EQ(FakeHandler::sServed % 10, 0);
  ASSERT_TRUE(CycleUntil([] { return FakeHandler::sServed == 25; }));

  controller->SetIdleTimeOut(77);
  EXPECT_EQ(FakeHandler::sIdleTimeOut, 77u);

  controller->SetRequestsSuspended(true);
  controller->PostponeConnectionAsync();
  ASSERT_TRUE(CycleUntil([&] { return fServices.Count("Log Postponed controller task connection") == 1; }));
}

TEST_F(ControllerTask, WaitForRestoreEndsOnTheRestoreOrItsTimeOut) {
  VQ7ControllerTask* controller = Start();
  // No database in use: true at once, and a restore asked now is ignored.
  EXPECT_TRUE(controller->WaitForRestore(100));
  controller->RestoreConnectionAsync();

  // A handler that is not postponed: the restore just sets the event.
  controller->StartUsingDatabase(fDatabase.Get());
  controller->RestoreConnectionAsync();
  EXPECT_TRUE(controller->WaitForRestore());
  EXPECT_EQ(fServices.Count("CreateHandler"), 1);

  // Nothing asks for a restore: the wait times out.
  EXPECT_FALSE(controller->WaitForRestore(100));

  // A postponed handler is made again.
  controller->StopUsingDatabase();
  fServices.fHandlerPostponed = true;
  controller->StartUsingDatabase(fDatabase.Get());
  controller->RestoreConnectionAsync();
  EXPECT_TRUE(controller->WaitForRestore());
  EXPECT_EQ(fServices.Count("Log Q7 application, restored controller task connection"), 1);
}

TEST_F(ControllerTask, AFailedRestoreIsACriticalNetworkErrorShownOnce) {
  fServices.fHandlerPostponed = true;
  VQ7ControllerTask* controller = StartWithDatabase();
  fServices.fHandlerPending = -1;  // the new handler cannot be made
  // A second signal while the dialog is open is ignored.
  fServices.fDuringDialog = [&] {
    VQ7ControllerTask::DeliverCriticalNetworkError(fDatabase.Get(), 1);
    kelp::VTask::GetCurrent()->ExecuteMessages(true);
  };
  controller->RestoreConnectionAsync();
  EXPECT_FALSE(controller->WaitForRestore(300));
  ASSERT_TRUE(CycleUntil([&] { return fServices.Count("ShowFatalErrorDialog") == 1; }));
  EXPECT_EQ(fServices.Count("Log Q7 application, failed to restore controller task connection"), 1);
  EXPECT_EQ(fServices.Count("Log Q7 controller task, critical net error signal"), 1);
  EXPECT_EQ(fServices.Count("SetCriticalNetworkError"), 1);
  EXPECT_TRUE(controller->IsNetworkBroken());

  // Network broken: the idle duties stop.
  Mark();
  for (int i = 0; i < 20; ++i) VQ7Scheduler::sInstance->scanprocess(true, true);
  EXPECT_EQ(fServices.Count("IdleWindows"), 0);
  // Leaving and entering the loop clears it.
  controller->StopUsingDatabase();
  controller->StartUsingDatabase(fDatabase.Get());
  Passes(1);
  EXPECT_FALSE(controller->IsNetworkBroken());
}

TEST_F(ControllerTask, CanDisplayErrorDialogAnswersItsCases) {
  VQ7ControllerTask* controller = Start();
  bool abort = true;
  // No fatal error so far.
  EXPECT_TRUE(controller->CanDisplayErrorDialog(false, &abort));
  EXPECT_FALSE(abort);

  // The dialog is open.
  fServices.fCloseDialogAtOnce = false;
  VQ7ControllerTask::DeliverCriticalNetworkError(nullptr, 1);
  ASSERT_TRUE(CycleUntil([&] { return fServices.fDialogClosed != nullptr; }));
  EXPECT_FALSE(controller->CanDisplayErrorDialog(false, &abort));
  EXPECT_TRUE(abort);
  EXPECT_EQ(fServices.Count("SetCriticalNetworkError"), 0);  // no database given

  // The timer process itself, with the network broken: refused without abort.
  struct Ask : kelp::VMessage {
    VQ7ControllerTask* fController;
    bool fAnswer = true, fAbort = true;
    explicit Ask(VQ7ControllerTask* controller) : fController(controller) {}
    void DoExecute() override { fAnswer = fController->CanDisplayErrorDialog(false, &fAbort); }
  };
  auto ask = kelp::VRefPtr<Ask>::Adopt(new Ask(controller));
  ask->PostTo(static_cast<kelp::IMessageable*>(controller));
  ASSERT_TRUE(CycleUntil([&] { return ask->IsExecuted(); }));
  EXPECT_FALSE(ask->fAnswer);
  EXPECT_FALSE(ask->fAbort);

  // A waiting caller goes on once the dialog closed.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fServices.fDialogClosed->Signal();
  });
  abort = true;
  EXPECT_TRUE(controller->CanDisplayErrorDialog(true, &abort));
  EXPECT_FALSE(abort);
  closer.join();

  // Closed while the application quits with the network broken: refused, abort.
  fServices.fQuitting = true;
  EXPECT_FALSE(controller->CanDisplayErrorDialog(false, &abort));
  EXPECT_TRUE(abort);
  // The language's error reports ask the timer process too: this one is flushed unshown.
  int shown = 0;
  ErrorDialogRunner previous = SetErrorDialogRunner([&](VErrorDialogDelegate&) { ++shown; });
  auto error = kelp::VRefPtr<kelp::VErrorBase>::Adopt(new kelp::VErrorBase(kelp::VE_INVALID_PARAMETER));
  kelp::VTask::GetCurrent()->PushError(error.Get());
  EXPECT_FALSE(DisplayErrorDialog(nullptr));
  EXPECT_EQ(shown, 0);
  EXPECT_TRUE(kelp::GetCurrentErrorContext().IsEmpty());
  SetErrorDialogRunner(previous);
  // While quitting a new fatal error shows no dialog.
  VQ7ControllerTask::DeliverCriticalNetworkError(nullptr, 1);
  ASSERT_TRUE(CycleUntil([&] { return fServices.Count("Log Q7 controller task, critical net error signal") == 2; }));
  EXPECT_EQ(fServices.Count("ShowFatalErrorDialog"), 1);
}

TEST_F(ControllerTask, TheRuntimeExplorerCommandOpensItsWindow) {
  Start();
  PostQ7Command(VQ7ControllerTask::GetProcessID(), 0x52455850, 1, 0);
  ASSERT_TRUE(CycleUntil([&] { return fServices.Count("OpenStatWindow 1") == 1; }));
  PostQ7Command(VQ7ControllerTask::GetProcessID(), 0x52455850, 0, 0);
  ASSERT_TRUE(CycleUntil([&] { return fServices.Count("OpenStatWindow 0") == 1; }));
}

TEST_F(ControllerTask, AKillDuringADutyEndsTheProcess) {
  StartWithDatabase();
  fServices.fDuringMonitor = [] { VQ7ControllerTask::KillTask(30000); };
  ASSERT_TRUE(CycleUntil([] { return VQ7ControllerTask::Get() == nullptr; }));
  EXPECT_EQ(VQ7TaskManager::Get()->CountActiveTasks(), 0);
}

TEST_F(ControllerTask, StructureNoticesReloadWhatTheirModeAsks) {
  using R = std::vector<std::pair<S::EReload, int32_t>>;
  struct Case {
    bool remote;
    bool standAlone;
    int32_t action, parameter, id, table;
    R reloads;
    int reemits;
  };
  const Case cases[] = {
      {true, false, 3 << 16, 0, 0, 9, R{{S::kReloadProjectForms, 9}}, 1},
      {true, false, 3 << 16, 0, 0, 3, R{{S::kReloadTableForms, 3}}, 1},
      {true, false, 4 << 16, 1, 0, 0, R{{S::kReloadDatabaseMethods, 0}}, 1},
      {true, false, 4 << 16, 2, 5, 0, R{{S::kReloadProjectMethods, 0}, {S::kAnalyzeMethod, 0}}, 1},
      {true, false, 4 << 16, 2, 0, 0, R{{S::kReloadProjectMethods, 0}}, 1},
      {true, false, 4 << 16, 3, 0, 0, R{{S::kReloadSettings, 0}}, 1},
      {true, false, 4 << 16, 5, 0, 9, R{}, 1},
      {true, false, 6 << 16, 0, 0, 0, R{{S::kUpdateGroups, 0}}, 1},
      {true, false, 0x70002, 0, 0, 0, R{{S::kReloadMenus, 0}}, 1},
      {true, false, 0x70005, 0, 0, 0, R{{S::kReloadStyleSheets, 0}}, 1},
      {true, false, 0x70006, 0, 0, 0, R{{S::kReloadFilters, 0}}, 1},
      {true, false, 0x70003, 0, 0, 0, R{}, 1},
      {true, false, 5 << 16, 0, 0, 0, R{}, 1},
      {false, true, 4 << 16, 2, 5, 0, R{{S::kAnalyzeMethod, 0}}, 1},
      {false, true, 6 << 16, 0, 0, 0, R{}, 1},
      {false, false, 4 << 16, 2, 0, 0, R{{S::kReloadProjectMethods, 0}}, 0},
      {false, false, 0x70004, 0, 0, 0, R{{S::kReloadChoiceLists, 0}}, 0},
  };
  StartWithDatabase();
  for (const Case& c : cases) {
    fServices.fRemote = c.remote;
    fServices.fStandAlone = c.standAlone;
    fServices.fReloads.clear();
    Mark();
    VStructInfo info;
    info.fAction = c.action;
    info.fParameter = c.parameter;
    info.fID = c.id;
    info.fTableID = c.table;
    VQ7ControllerTask::DeliverInfoStruct(fDatabase.Get(), info);
    int target = fServices.fIdles + 2;
    ASSERT_TRUE(CycleUntil([&] { return fServices.fIdles >= target; }));
    EXPECT_EQ(fServices.fReloads, c.reloads) << std::hex << c.action << " " << c.parameter;
    EXPECT_EQ(fServices.Count("Reemit"), c.reemits) << std::hex << c.action;
  }

  // Category 2 on a remote client synchronises the structure at once, unless the engine holds it.
  fServices.fRemote = true;
  fServices.fSyncChanges = true;
  Mark();
  VStructInfo info;
  info.fAction = 2 << 16;
  VQ7ControllerTask::DeliverInfoStruct(fDatabase.Get(), info);
  ASSERT_TRUE(CycleUntil([&] { return fServices.Count("SyncForced") == 1; }));
  EXPECT_EQ(fServices.Count("UpdateFieldInList"), 1);
  fServices.fHoldsSync = true;
  bool changed = true;
  VQ7ControllerTask::_CheckForStructureUpdate(fDatabase.Get(), true, &changed, nullptr);
  EXPECT_FALSE(changed);
  EXPECT_EQ(fServices.Count("SyncForced"), 1);
}

TEST_F(ControllerTask, ServerShutdownNoticesQuitShowOrRestartAsTheySay) {
  fServices.fMe.Regenerate();
  kelp::VUUID other;
  other.Regenerate();
  kelp::VTime now = kelp::VTime::Now();
  VQ7ControllerTask* controller = Start();
  struct Case {
    const char* name;
    bool me, alone, now;
    int32_t users;
    int64_t secondsAhead;  // -1: no shutdown time
    const char* message;
    std::vector<std::string> calls;
  };
  kelp::VString shuttingDown;
  LocalizeQ7String("TheServerIsShuttingDown", shuttingDown);
  const Case cases[] = {
      {"now, another client", false, false, true, 3, -1, "", {"EmitQuit quit", "Restart"}},
      {"now, the last user alone", true, true, true, 1, -1, "", {"EmitQuit restart quit", "Restart with parameters"}},
      {"now, the last user not alone", true, false, true, 2, -1, "", {}},
      {"10 s ahead", false, false, false, 3, 10, "bye", {"Progress 3 bye"}},
      {"2 s ahead", false, false, false, 3, 2, "bye", {"EmitQuit quit", "Restart"}},
      {"no time", false, false, false, 3, -1, "", {"Progress 3 " + shuttingDown.ToUTF8()}},
  };
  for (const Case& c : cases) {
    auto bag = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
    bag->SetAttribute(kelp::VString("user_count"), kelp::sLONG(c.users));
    bag->SetAttribute(kelp::VString("sleeping_user_count"), kelp::sLONG(0));
    bag->SetAttribute(kelp::VString("last_user_uuid"), c.me ? fServices.fMe : other);
    bag->SetAttribute(kelp::VString("last_user_is_alone"), c.alone);
    bag->SetAttribute(kelp::VString("shutdown_now"), c.now);
    if (*c.message) bag->SetAttribute(kelp::VString("message"), kelp::VString(c.message));
    if (c.secondsAhead >= 0) {
      kelp::VTime time = now;
      time.AddMilliseconds(c.secondsAhead * 1000);
      bag->SetAttribute(kelp::VString("shutdown_time"), time);
    }
    Mark();
    controller->_ServerShutdownNotificationHandler(fDatabase.Get(), *bag);
    EXPECT_EQ(fServices.fCalls, c.calls) << c.name;
  }

  // A receiver of the quit signal may keep the client running.
  fServices.fCancelQuit = true;
  auto now2 = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  now2->SetAttribute(kelp::VString("shutdown_now"), true);
  Mark();
  controller->_ServerShutdownNotificationHandler(fDatabase.Get(), *now2);
  EXPECT_EQ(fServices.fCalls, std::vector<std::string>{"EmitQuit quit"});

  // A cancelled shutdown ends the display; the notice reaches the timer process of a remote client.
  fServices.fRemote = true;
  controller->StartUsingDatabase(fDatabase.Get());
  auto canceled = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  canceled->SetAttribute(kelp::VString("canceled"), true);
  Mark();
  VQ7ControllerTask::DeliverServerShutdown(fDatabase.Get(), *canceled);
  ASSERT_TRUE(CycleUntil([&] { return fServices.Count("EmitQuit") == 1; }));
  EXPECT_EQ(fServices.Count("TerminateProgress"), 1);
}

TEST_F(ControllerTask, DoesNotStartWithoutServices) {
  SetQ7ControllerServices(nullptr);
  EXPECT_FALSE(VQ7ControllerTask::StartTask());
  EXPECT_EQ(VQ7ControllerTask::Get(), nullptr);
}

TEST_F(ControllerTask, RunsAndStopsWithTheProgramsOwnServices) {
  InstallQ7ControllerServices();
  VQ7ControllerTask* controller = Start();
  controller->StartUsingDatabase(fDatabase.Get());
  for (int i = 0; i < 30; ++i) VQ7Scheduler::sInstance->scanprocess(true, true);
  EXPECT_TRUE(controller->IsInDatabaseLoop());
  bool abort = true;
  EXPECT_TRUE(controller->CanDisplayErrorDialog(true, &abort));
  controller->StopUsingDatabase();
  EXPECT_FALSE(controller->IsInDatabaseLoop());
  // Without a client the restore has nothing to wait for once the database is closed.
  EXPECT_TRUE(controller->WaitForRestore(100));
}

// The program's services reload a client's style sheets on the server's notice: what the server saved
// in the structure's resources meanwhile replaces the set; a database served here keeps its own.
TEST(ProgramControllerServices, AStyleSheetNoticeReloadsAClientsSheets) {
  InstallQ7ControllerServices();
  for (bool remote : {true, false}) {
    SCOPED_TRACE(remote);
    auto database = kelp::VRefPtr<VQ7Database>::Adopt(new VQ7Database(remote));
    CPseudoResManager* resources = database->GetResourceManager();
    auto* structure = new VMemoryResContainer(resources);
    resources->AddResFile(structure);
    resources->SetDBResFalse(structure);
    auto owned = std::make_unique<VStyleSheetManager_resource>(database.Get());
    VStyleSheetManager_resource* sheets = owned.get();
    database->SetStyleSheetManager(std::move(owned));
    ASSERT_TRUE(sheets->InitFromPseudoResource());
    // The server's side adds a sheet and saves the set.
    VStyleSheetManager_resource server(database.Get());
    ASSERT_TRUE(server.InitFromPseudoResource());
    VStyleSheet_mutable added;
    added.SetName(kelp::VString("Added"));
    int id = 0;
    ASSERT_TRUE(server.AddStyleSheet(added, &id));
    EXPECT_FALSE(sheets->FindStyleId(id));

    VStructInfo info;
    info.fAction = 0x70005;
    GetQ7ControllerServices()->Reload(database.Get(), S::kReloadStyleSheets, info);
    EXPECT_EQ(sheets->FindStyleId(id), remote);
    EXPECT_TRUE(sheets->FindStyleId(0));
  }
  SetQ7ControllerServices(nullptr);
}

// The structure notice's two forms: the bag the controller's handlers read, and request 70's body.
TEST(StructInfo, BagAndRequestForms) {
  VStructInfo info;
  info.fAction = 0x60007;
  info.fID = 12;
  info.fGroupID = -3;
  info.fTableID = 4;
  info.fParameter = 1;
  auto bag = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  info.ToValueBag(*bag);
  kelp::VString kind;
  ASSERT_TRUE(bag->GetString(kelp::VString("kind"), kind));
  EXPECT_EQ(kind.ToUTF8(), "info_struct");
  VStructInfo back;
  back.fID = 99;
  back.FromValueBag(*bag);
  EXPECT_EQ(back.fAction, 0x60007);
  EXPECT_EQ(back.fID, 12);
  EXPECT_EQ(back.fGroupID, -3);
  EXPECT_EQ(back.fTableID, 4);
  EXPECT_EQ(back.fParameter, 1);
  EXPECT_EQ(back.GetCategory(), 6);
  // Missing keys read as 0.
  auto empty = kelp::VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag());
  back.FromValueBag(*empty);
  EXPECT_EQ(back.fAction, 0);
  EXPECT_EQ(back.fID, 0);

  // Without a server connection the request does not leave.
  EXPECT_EQ(info.Send(), VQ7Request::kErrorNoConnection);
  struct Recorder : IQ7RequestTransport {
    bool NeedsSwap() const override { return false; }
    int16_t Exchange(int16_t number, const std::vector<uint8_t>& body, std::vector<uint8_t>&) override {
      fNumber = number;
      fBody = body;
      return 0;
    }
    int16_t fNumber = 0;
    std::vector<uint8_t> fBody;
  } recorder;
  SetQ7RequestTransport(&recorder);
  EXPECT_EQ(info.Send(), 0);
  SetQ7RequestTransport(nullptr);
  EXPECT_EQ(recorder.fNumber, 70);
  // Five 32-bit numbers in our byte order (the peer swaps when its order differs): action, id,
  // group, table, parameter.
  const std::vector<uint8_t> expected = {7, 0, 6, 0, 12, 0, 0, 0, 0xFD, 0xFF, 0xFF, 0xFF, 4, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(recorder.fBody, expected);
}

}  // namespace
