// Language processes run for real: processes created with their options, started and ended in the
// order of their start steps, methods launched in new processes with arguments, cooperative
// processes asked to sleep, freeze and abort by another process, and preemptive processes that may
// only call the commands marked for them.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell/process_services.h"
#include "structure/q7_database.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/syntax/definition/language_command.h"
#include "language/syntax/definition/legacy_language.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vuuid.h"
#include "process/process_windows.h"
#include "process/q7_task_launch.h"
#include "process/task_manager.h"
#include "process/worker.h"
#include "structure/method_list.h"
#include "structure/security_token.h"
#include "testing/harness/language_harness.h"
#include "testing/support/process/process_test_support.h"
#include "testing/support/structure/method_list_test_support.h"
#include "ui/process_windows.h"
#include "ui/window_record.h"

namespace {

using kelp::VRefPtr;
using namespace process_test;


// The steps told by every process, with its number.
std::mutex sStepsMutex;
// Shared by every process task and the test thread, so only touched under sStepsMutex; SetUp
// clears it, and since numbers are reused, one number can carry the steps of several processes in
// the order they were told.
std::vector<std::pair<int32_t, ETaskProcStep>> sSteps;

// Installed as the step listener in SetUp and called from each process's own task, hence the lock
// around the append.
void RecordStep(VQ7TaskConcrete* process, ETaskProcStep step) {
  std::lock_guard lock(sStepsMutex);
  sSteps.emplace_back(process->GetNumber(), step);
}

// Filters in recording order by number only, so after a number is reused the result joins the
// steps of the old and the new process, as the failed-start test expects.
std::vector<ETaskProcStep> StepsOf(int32_t number) {
  std::lock_guard lock(sStepsMutex);
  std::vector<ETaskProcStep> steps;
  for (auto& [n, step] : sSteps) {
    if (n == number) steps.push_back(step);
  }
  return steps;
}

// What an entry saw of its own process.
struct Seen {
  // Atomic because the entry writes these on the process's task while the test reads them on its
  // own thread after WaitForEnd.
  std::atomic<int32_t> calls{0};
  std::atomic<int32_t> startState{-1};
  std::atomic<bool> hasContext{false};
  std::atomic<bool> hasBaseContext{false};
  std::atomic<bool> isCurrent{false};
  std::atomic<bool> onFiber{false};
  std::atomic<bool> hiddenBaseWindowInPlace{false};
};
Seen sSeen;

// Samples, from inside the running entry, what the process exposes at that moment; the test only
// checks the values once the process has ended.
void RecordingEntry(VQ7TaskConcrete* process, kelp::IRefCountable*) {
  ++sSeen.calls;
  sSeen.startState = process->GetStartState();
  sSeen.hasContext = process->GetLanguageContext() != nullptr;
  sSeen.hasBaseContext = process->GetBaseContext() != nullptr;
  sSeen.isCurrent = GetCurrentQ7Task() == process;
  sSeen.onFiber = process->GetTask()->IsFiber();
  VWindowRecord* window = process->GetBaseWindow();
  // False when there is no base window; otherwise the window must be hidden, match the fixed icon,
  // type and options values, sit at the frame ComputeBaseWindowFrame gives for this process's
  // number, and bear the task's name as its title.
  sSeen.hiddenBaseWindowInPlace = window && !window->IsVisible() && window->GetProxyIcon() == 205 &&
                                  window->GetType() == 8 && window->GetOptions() == 13 &&
                                  window->GetFrame() == ComputeBaseWindowFrame(process->GetNumber()) &&
                                  window->GetTitle() == process->GetTask()->GetName();
}

// Returns at once, so a process runs straight through all of its steps.
void EmptyEntry(VQ7TaskConcrete*, kelp::IRefCountable*) {}

// Raises from inside the entry; the test using it checks that the process still reaches kClosed.
void RaisingEntry(VQ7TaskConcrete*, kelp::IRefCountable*) { kelp::_ThrowError(kelp::VE_TASK_IS_DYING); }

// A creator killed before it starts a process and waits for its start.
std::atomic<int32_t> sChildNumber{0};
void KilledCreatorEntry(VQ7TaskConcrete* process, kelp::IRefCountable*) {
  // The kill comes first, so the child below is created and waited for by a task already marked
  // killed; a positive sChildNumber shows the wait for start still succeeded.
  process->GetTask()->Kill();
  sChildNumber = NewQ7Task(&EmptyEntry, 0, kelp::VString("Child"), kTaskKindNewProcess,
                           VTaskStartupOptions::kWaitForStart, nullptr, nullptr);
}

// The language error of the start message that a worker's process ran (the entry of launches that
// want to see it).
std::atomic<int32_t> sMessageError{0};
// Whether RetainFiberLanguageContext handed back a context: the tests expect none for a preemptive
// process and one for a cooperative process.
std::atomic<bool> sHandsFiberContext{false};
void RunMessageAndKeepError(VQ7TaskConcrete* process, kelp::IRefCountable*) {
  // Adopt takes over the retained reference, which is then released when the function returns; the
  // message at the next line is held the same way.
  auto fiberContext = VRefPtr<VDBLanguageContext>::Adopt(process->RetainFiberLanguageContext());
  sHandsFiberContext = fiberContext.Get() != nullptr;
  auto message = VRefPtr<VQ7WorkerMessage>::Adopt(process->GetWorker()->PopMessage());
  VDBLanguageContext* context = process->GetLanguageContext();
  // -1 marks a missing message or context, so the tests that expect 0 fail visibly instead of
  // reading a stale value.
  if (!message || !context) {
    sMessageError = -1;
    return;
  }
  // Errors go to the method Catch, which hands the error number to a test command.
  context->SetOnErrorCallback(kelp::VString("Catch"));
  context->SetOnErrorCallbackEnabled(true);
  // The tests expect 0 even when a command raised, because the error went to Catch and the method
  // went on.
  sMessageError = message->_Execute(context, nullptr);
}



// Each test gets a fresh harness holding the five methods below; the step listener lives only
// between SetUp and TearDown.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(sStepsMutex);
      // Cleared before the listener is installed, so steps of an earlier test never mix with this
      // one even when process numbers repeat.
      sSteps.clear();
    }
    SetTaskProcListener(&RecordStep);
    // AddUp stores $1+$2 and $3 into interprocess variables; Spin never returns and only ends by
    // abort; Catch passes Error to Test long; UnsafeCommand brackets Hide tool bar between Test
    // long(1) and Test long(2).
    ASSERT_TRUE(harness.AddMethods(
        "=== AddUp\n"
        "<>sum:=$1+$2\n"
        "<>label:=$3\n"
        "=== Spin\n"
        "<>spins:=0\n"
        "While (1=1)\n"
        "<>spins:=<>spins+1\n"
        "End while\n"
        "=== SafeCommand\n"
        "Test long(7)\n"
        "=== Catch\n"
        "Test long(Error)\n"
        "=== UnsafeCommand\n"
        "Test long(1)\n"
        "Hide tool bar\n"
        "Test long(2)\n"));
    // front() is only evaluated when the assertion fails, that is when the list is not empty.
    ASSERT_TRUE(harness.Problems().empty()) << harness.Problems().front();
  }
  // Removes the listener so processes created outside the fixture do not append to sSteps.
  void TearDown() override { SetTaskProcListener(nullptr); }

  VRefPtr<VMethodInfo_resource> Method(const char* name) { return process_test::Method(harness, name); }

  // Launches method in a new process of kind 4 with flags; the process, or null.
  VRefPtr<VQ7Task> Launch(const char* method, uint32_t flags, std::vector<ChampVar> arguments = {},
                          Q7TaskEntry entry = nullptr) {
    // Filled by process_test::Launch and compared with the process's own unique ID, but only when
    // a process came back.
    uint32_t unique = 0;
    auto process = process_test::Launch(harness, method, flags, std::move(arguments), entry, &unique);
    if (process) {
      EXPECT_EQ(uint32_t(process->GetUniqueID()), unique);
    }
    return process;
  }

  // std::stoi throws on text that is not a number, so callers check for "missing" before calling
  // this.
  int32_t Spins() { return std::stoi(harness.Var("<>spins")); }

  VLanguageHarness harness;
};

TEST(ProcessKinds, KillRightsAndStackSizes) {
  // Negative kinds such as -1, -2 and -4 are refused, yet -3, -26 and -30 may be killed; among the
  // positive kinds only 5 is refused.
  for (taskusertype kind : {-1, -2, -4, -5, -9, -13, -24, -25, 5}) EXPECT_FALSE(UserCanKillTask(kind)) << kind;
  for (taskusertype kind : {-3, -30, 4, -26, -100, 2, 3, 100}) EXPECT_TRUE(UserCanKillTask(kind)) << kind;
  for (taskusertype kind : {-1, 4, 5}) EXPECT_EQ(GetStackSizeFromTaskType(kind), 524288);
}

std::vector<int32_t> sNotified;
// Packs the three arguments into decimal digits, so (1, 2, 3) gives 123; this holds only for
// single-digit values.
void Notified(uint32_t a, int32_t b, int16_t c) { sNotified.push_back(int32_t(a) * 100 + b * 10 + c); }

TEST(ProcessObject, KeepsTokenAndRunsNotificationsInOrder) {
  auto process = VRefPtr<VQ7TaskConcrete>::Adopt(new VQ7TaskConcrete());
  EXPECT_EQ(process->GetLoginToken(), nullptr);
  auto token = VRefPtr<VSecurityToken>::Adopt(new VSecurityToken(nullptr, 3, kelp::VString("someone")));
  process->SetLoginToken(token.Get());
  // The returned pointer is adopted, so held releases it, while token keeps its own reference.
  auto held = VRefPtr<VSecurityToken>::Adopt(process->GetLoginToken());
  EXPECT_EQ(held.Get(), token.Get());
  process->SetLoginToken(nullptr);
  EXPECT_EQ(process->GetLoginToken(), nullptr);

  sNotified.clear();
  process->ExecuteResourceNotifications();  // none posted yet
  process->PostResourceNotification(&Notified, 1, 2, 3);
  process->PostResourceNotification(&Notified, 4, 5, 6);
  process->ExecuteResourceNotifications();
  process->ExecuteResourceNotifications();  // each runs once
  // Two posts and two runs give each notification once, in the order posted.
  EXPECT_EQ(sNotified, (std::vector<int32_t>{123, 456}));
  // A process that is not a table's has no options, so no thread of its own.
  EXPECT_FALSE(process->IsPreemptive());
}

TEST(BaseWindow, WithoutTheWindowLayerNoneIsFoundOrMadeAndTheDefaultScreenPlacesIt) {
  // With the window layer removed no window is made or found and owners read -1, yet frames still
  // come from the default 1080 × 1920 screen.
  SetQ7ProcessWindows(nullptr);
  IQ7ProcessWindows& windows = Q7ProcessWindows();
  EXPECT_EQ(ComputeBaseWindowFrame(1), (VWindowRect{10, 30, 270, 520}));
  // Number 200 lands off screen and is clamped 5 points inside: bottom 1080-5=1075, right
  // 1920-5=1915, then top 1075-200=875 and left 1915-350=1565.
  EXPECT_EQ(ComputeBaseWindowFrame(200), (VWindowRect{875, 1565, 1075, 1915}));
  EXPECT_EQ(windows.NewWindow({0, 0, 10, 10}, kelp::VString("W"), 8, 0, nullptr, 0, 0), nullptr);
  EXPECT_EQ(windows.FindWindowByID(1), nullptr);
  EXPECT_EQ(windows.GetOwner(nullptr), -1);
  EXPECT_EQ(windows.GetOwnerByID(1), -1);
  // Puts the window layer back for the tests that follow.
  InstallProcessWindows();
}

TEST(BaseWindow, IsPlacedByNumberAndKeptInsideTheScreen) {
  InstallProcessWindows();
  SetMainScreenFrame({0, 0, 800, 1000});
  SetVisibleToolbarHeight(0);
  EXPECT_EQ(ComputeBaseWindowFrame(1), (VWindowRect{10, 30, 270, 520}));
  SetVisibleToolbarHeight(40);
  // A 40-point toolbar moves top and bottom down by 40 and leaves left and right alone; the fields
  // run top, left, bottom, right.
  EXPECT_EQ(ComputeBaseWindowFrame(1), (VWindowRect{50, 30, 310, 520}));
  // Far down the screen: clamped 5 points inside, and at least 200 × 350.
  VWindowRect far = ComputeBaseWindowFrame(100);
  // 800-5 and 1000-5, the bottom and right of the 800 × 1000 screen set above.
  EXPECT_EQ(far.bottom, 795);
  EXPECT_EQ(far.right, 995);
  EXPECT_EQ(far.GetHeight(), 200);
  EXPECT_EQ(far.GetWidth(), 350);
  SetVisibleToolbarHeight(0);
  // Restores the default screen that the layer-free test relies on.
  SetMainScreenFrame({0, 0, 1080, 1920});
}

TEST_F(ProcessTest, StartsWithItsContextsAndWindowInTheOrderOfItsSteps) {
  sSeen.calls = 0;
  uint32_t unique = 0;
  // Without waiting for the start: the process has not run when it is looked up.
  uint32_t flags = kContexts | VTaskStartupOptions::kBaseWindow;
  // Without kWaitForStart this returns before the entry runs; unique receives the process's unique
  // ID.
  int32_t number = NewQ7Task(&RecordingEntry, 0, kelp::VString("Starter"), kTaskKindNewProcess, flags, nullptr, &unique);
  ASSERT_GT(number, 0);
  // GetTask hands back a retained reference, adopted here so the process outlives its end until
  // the test finishes checking it.
  auto process = VRefPtr<VQ7Task>::Adopt(VQ7TaskManager::Get()->GetTask(number));
  ASSERT_TRUE(process);
  auto* concrete = static_cast<VQ7TaskConcrete*>(process.Get());
  EXPECT_GT(unique, 0u);
  EXPECT_EQ(process->GetKind(), kTaskKindNewProcess);
  WaitForEnd(process.Get());

  EXPECT_EQ(sSeen.calls, 1);
  EXPECT_EQ(sSeen.startState, VQ7Task::kRunning);
  EXPECT_TRUE(sSeen.hasContext);
  EXPECT_TRUE(sSeen.hasBaseContext);
  EXPECT_TRUE(sSeen.isCurrent);
  EXPECT_TRUE(sSeen.onFiber);
  EXPECT_TRUE(sSeen.hiddenBaseWindowInPlace);
  // An ended process reports kEnding as its start state.
  EXPECT_EQ(process->GetStartState(), VQ7Task::kEnding);
  // Contexts and window are made before kStarted, the entry returns, then kEnded and kClosed
  // follow; seven steps in all.
  EXPECT_EQ(StepsOf(number), (std::vector<ETaskProcStep>{ETaskProcStep::kBaseContext, ETaskProcStep::kLanguageContexts,
                                                          ETaskProcStep::kBaseWindow, ETaskProcStep::kStarted,
                                                          ETaskProcStep::kEntryReturned, ETaskProcStep::kEnded,
                                                          ETaskProcStep::kClosed}));
  // Close let go of the contexts.
  EXPECT_EQ(concrete->GetLanguageContext(), nullptr);
  EXPECT_EQ(concrete->GetBaseContext(), nullptr);
  EXPECT_EQ(concrete->GetBaseWindow(), nullptr);
}

// What the subsystems' hooks heard of a process: "<hook> <number> <steps it had gone through>".
std::vector<std::string> sHeard;
// StepsOf takes sStepsMutex itself, so it must run before the lock below; std::mutex is not
// recursive and taking it twice would deadlock.
void Heard(const char* hook, int32_t number) {
  size_t steps = StepsOf(number).size();
  std::lock_guard lock(sStepsMutex);
  sHeard.push_back(std::string(hook) + " " + std::to_string(number) + " " + std::to_string(steps));
}

TEST_F(ProcessTest, TheSubsystemsHearOfItsStartAndEnd) {
  sHeard.clear();
  VTaskLifeHooks hooks;
  hooks.didStart = [](VQ7TaskConcrete* process) { Heard("started", process->GetNumber()); };
  hooks.willDie = [](VQ7TaskConcrete* process) { Heard("ending", process->GetNumber()); };
  hooks.killPrinting = [] { Heard("printing", GetCurrentQ7Task()->GetNumber()); };
  SetTaskLifeHooks(hooks);
  uint32_t flags = kContexts | VTaskStartupOptions::kBaseWindow | VTaskStartupOptions::kWaitForStart;
  int32_t number = NewQ7Task(&EmptyEntry, 0, kelp::VString("Heard"), kTaskKindNewProcess, flags, nullptr, nullptr);
  ASSERT_GT(number, 0);
  auto process = VRefPtr<VQ7Task>::Adopt(VQ7TaskManager::Get()->GetTask(number));
  if (process) WaitForEnd(process.Get());
  // Called only after the wait, so the test's hooks stay in place for the whole life of the
  // process.
  InstallProcessServices();
  std::string n = std::to_string(number);
  // Started once the contexts exist, ending after the entry returned, printing stopped as Close begins.
  EXPECT_EQ(sHeard, (std::vector<std::string>{"started " + n + " 1", "ending " + n + " 5", "printing " + n + " 6"}));
}

TEST_F(ProcessTest, AFailedStartNeverCallsTheEntryAndFreesItsNumber) {
  sSeen.calls = 0;
  // A base window needs a language context: without one the start fails.
  uint32_t flags = VTaskStartupOptions::kBaseWindow | VTaskStartupOptions::kWaitForStart;
  // Starts at 7 so the reset to 0 on failure can be seen.
  uint32_t unique = 7;
  int32_t before = VQ7TaskManager::Get()->GetGreatestPID();
  EXPECT_EQ(NewQ7Task(&RecordingEntry, 0, kelp::VString("Doomed"), kTaskKindNewProcess, flags, nullptr, &unique), -1);
  EXPECT_EQ(unique, 0u);
  EXPECT_EQ(sSeen.calls, 0);
  int32_t next = NewQ7Task(&EmptyEntry, 0, kelp::VString("Next"), kTaskKindNewProcess,
                           VTaskStartupOptions::kWaitForStart, nullptr, nullptr);
  // The freed number means the next process gets no number above the greatest one plus one.
  EXPECT_LE(next, before + 1);
  // The failed process's number went to the next one.
  EXPECT_EQ(StepsOf(next), (std::vector<ETaskProcStep>{ETaskProcStep::kStartFailed, ETaskProcStep::kClosed, ETaskProcStep::kStarted,
                                                        ETaskProcStep::kEntryReturned, ETaskProcStep::kEnded,
                                                        ETaskProcStep::kClosed}));
}

TEST_F(ProcessTest, EveryKindStartsAndNumbersAreReused) {
  std::vector<VRefPtr<VQ7Task>> processes;
  int32_t lastUnique = 0;
  for (taskusertype kind : {-1, -3, -7, -8, -9, -10, -14, -16, -19, -21, -22, -24, -25, -30, 2, 3, 4, 5}) {
    uint32_t unique = 0;
    int32_t number = NewQ7Task(&EmptyEntry, 0, kelp::VString("Kind"), kind, VTaskStartupOptions::kWaitForStart,
                               nullptr, &unique);
    ASSERT_GT(number, 0) << kind;
    // Unique IDs strictly increase across kinds, unlike process numbers.
    EXPECT_GT(int32_t(unique), lastUnique);
    lastUnique = int32_t(unique);
    auto process = VRefPtr<VQ7Task>::Adopt(VQ7TaskManager::Get()->GetTask(number));
    if (process) {
      EXPECT_EQ(process->GetKind(), kind);
      processes.push_back(process);
    }
  }
  for (auto& process : processes) WaitForEnd(process.Get());
  // Every one ended: the next process takes the lowest number again, with a new unique ID.
  uint32_t unique = 0;
  // After every earlier process ended, number 1 is free again, while the unique ID keeps growing.
  int32_t number = NewQ7Task(&EmptyEntry, 0, kelp::VString("Again"), 4, VTaskStartupOptions::kWaitForStart, nullptr,
                             &unique);
  EXPECT_EQ(number, 1);
  EXPECT_GT(int32_t(unique), lastUnique);
}

TEST_F(ProcessTest, AnEntryThatRaisesStillEnds) {
  int32_t number = NewQ7Task(&RaisingEntry, 0, kelp::VString("Raiser"), 4, kContexts | VTaskStartupOptions::kWaitForStart,
                             nullptr, nullptr);
  ASSERT_GT(number, 0);
  auto process = VRefPtr<VQ7Task>::Adopt(VQ7TaskManager::Get()->GetTask(number));
  if (process) WaitForEnd(process.Get());
  EXPECT_EQ(StepsOf(number).back(), ETaskProcStep::kClosed);
}

TEST_F(ProcessTest, AKilledCreatorStillSeesItsProcessStart) {
  sChildNumber = 0;
  // Flags 0 so the creator itself is not waited for; the test waits for its end instead.
  int32_t number = NewQ7Task(&KilledCreatorEntry, 0, kelp::VString("Creator"), kTaskKindNewProcess, 0u, nullptr, nullptr);
  auto process = VRefPtr<VQ7Task>::Adopt(VQ7TaskManager::Get()->GetTask(number));
  ASSERT_TRUE(process);
  WaitForEnd(process.Get());
  EXPECT_GT(sChildNumber, 0);
}

TEST_F(ProcessTest, LaunchesAMethodWithArgumentsInACooperativeProcess) {
  ChampVar label;
  BuildEmptyCV(kCV_Undefined, 0, label);
  // The label starts as an empty undefined value, then takes the string, and is passed as $3.
  VStringToCV(kelp::VString("from the launcher"), label);
  auto process = Launch("AddUp", kContexts | VTaskStartupOptions::kBaseWindow, {Real(2), Real(3.5), label});
  ASSERT_TRUE(process);
  EXPECT_TRUE(process->GetTask()->IsFiber());
  WaitForEnd(process.Get());
  // $1+$2 gives 2+3.5 = 5.5, shown with the real suffix.
  EXPECT_EQ(harness.Var("<>sum"), "5.5r");
  EXPECT_EQ(harness.Var("<>label"), "'from the launcher'");
  // After the method ended the worker holds no running task and no pending message.
  EXPECT_EQ(process->GetWorker()->GetRunningTask(), nullptr);
  EXPECT_FALSE(process->GetWorker()->HasPendingMessage());
}

TEST_F(ProcessTest, AnotherProcessFreezesWakesAndAbortsACooperativeProcess) {
  auto process = Launch("Spin", kContexts);
  ASSERT_TRUE(process);
  // The first check short-circuits, so Spins never parses "missing".
  ASSERT_TRUE(WaitUntil([&] { return harness.Var("<>spins") != "missing" && Spins() > 10; }));

  VQ7TaskManager::Get()->FreezeTask(process->GetNumber());
  // User state 2 is what a frozen process reports here; the 30 ms sleep then shows the count stays
  // put.
  ASSERT_TRUE(WaitUntil([&] { return process->GetTask()->GetUserState() == 2; }));
  int32_t frozenAt = Spins();
  kelp::VTask::Sleep(30);
  EXPECT_EQ(Spins(), frozenAt);

  VQ7TaskManager::Get()->AwakeTask(process->GetNumber());
  ASSERT_TRUE(WaitUntil([&] { return Spins() > frozenAt + 10; }));
  // After waking, the count grows again and the user state is back to 0.
  EXPECT_EQ(process->GetTask()->GetUserState(), 0);

  // Frozen again, then aborted: the abort ends the wait and the method.
  VQ7TaskManager::Get()->FreezeTask(process->GetNumber());
  ASSERT_TRUE(WaitUntil([&] { return process->GetTask()->GetUserState() == 2; }));
  // Aborting while frozen must still end the method, since Spin cannot return by itself.
  process->Abort();
  WaitForEnd(process.Get());
  EXPECT_EQ(process->GetStartState(), VQ7Task::kEnding);

  // Requests to a process that has ended change nothing.
  VQ7TaskManager::Get()->FreezeTask(process->GetNumber());
  VQ7TaskManager::Get()->AwakeTask(process->GetNumber());
  VQ7TaskManager::Get()->SleepTask(process->GetNumber(), 10);
}

TEST_F(ProcessTest, ASleepingProcessSleepsAndCanBeAborted) {
  auto process = Launch("Spin", kContexts);
  ASSERT_TRUE(process);
  ASSERT_TRUE(WaitUntil([&] { return harness.Var("<>spins") != "missing" && Spins() > 0; }));
  // Sleep requests of zero or negative length are ignored and leave no request bits.
  process->AskToSleep(0);
  process->AskToSleep(-5);
  EXPECT_EQ(process->GetRequests(), 0u);
  // 60 seconds is far longer than the test; state 1 shows the process is asleep, and the abort
  // must cut the sleep short.
  VQ7TaskManager::Get()->SleepTask(process->GetNumber(), 60000);
  ASSERT_TRUE(WaitUntil([&] { return process->GetTask()->GetUserState() == 1; }));
  process->Abort();
  WaitForEnd(process.Get());
}

TEST_F(ProcessTest, InterpretedMethodsRunCooperativelyUnlessTheCallerAsksForAThread) {
  // Marks the method's record preemptive, yet an interpreted method still does not ask for a
  // thread and runs on a fiber.
  ASSERT_TRUE(method_list_test::ChangeMethod(harness.GetDatabase(), Method("SafeCommand")->GetID(),
                                             [](procrec& record) { record.preemptive = 2; }));
  auto method = Method("SafeCommand");
  EXPECT_FALSE(ShouldLaunchMethodInPreemptiveThread(method.Get()));
  auto process = Launch("SafeCommand", kContexts);
  ASSERT_TRUE(process);
  EXPECT_TRUE(process->GetTask()->IsFiber());
  WaitForEnd(process.Get());
}

TEST_F(ProcessTest, APreemptiveProcessCallsOnlyTheCommandsMarkedForIt) {
  int32_t safe = VLanguageHarness::CommandNumber("Test long");
  int32_t unsafe = VLanguageHarness::CommandNumber("Hide tool bar");
  ASSERT_GT(unsafe, 0);
  // The unsafe command lacks kCommandFlagPreemptive, which is what a preemptive process checks
  // before calling it.
  ASSERT_EQ(VLegacyLanguage::sInstance.GetCommand(unsafe)->GetFlags() & kCommandFlagPreemptive, 0u);
  std::atomic<bool> ranOnThread{false};
  // Records whether the safe command ran on a real thread rather than a fiber.
  harness.SetCommand(safe, [&](runtimeq7Link*) { ranOnThread = !kelp::VTask::GetCurrent()->IsFiber(); });
  harness.SetCommand(unsafe, [](runtimeq7Link*) {});

  uint32_t flags = kContexts | VTaskStartupOptions::kPreemptive;
  auto process = Launch("SafeCommand", flags, {}, &RunMessageAndKeepError);
  ASSERT_TRUE(process);
  EXPECT_FALSE(process->GetTask()->IsFiber());
  WaitForEnd(process.Get());
  EXPECT_EQ(sMessageError, 0);
  EXPECT_TRUE(ranOnThread);
  EXPECT_FALSE(sHandsFiberContext);  // a preemptive process's context stays on its thread
  // Only Test long(7) from SafeCommand has been called so far.
  ASSERT_EQ(harness.Calls().size(), 1u);

  process = Launch("UnsafeCommand", flags, {}, &RunMessageAndKeepError);
  ASSERT_TRUE(process);
  WaitForEnd(process.Get());
  EXPECT_EQ(sMessageError, 0);
  // Test long(1) ran; the unsafe command raised -10530 to the error method, and the method went on.
  std::vector<std::vector<std::string>> arguments;
  for (const auto& call : harness.Calls()) {
    EXPECT_EQ(call.command, safe);
    arguments.push_back(call.arguments);
  }
  // Every call went to Test long: 7 from the first run, then 1, then -10530 passed on by Catch
  // when Hide tool bar was refused, then 2.
  EXPECT_EQ(arguments, (std::vector<std::vector<std::string>>{{"7r"}, {"1r"}, {"-10530"}, {"2r"}}));

  // The same method in a cooperative process calls it.
  process = Launch("UnsafeCommand", kContexts, {}, &RunMessageAndKeepError);
  ASSERT_TRUE(process);
  WaitForEnd(process.Get());
  EXPECT_EQ(sMessageError, 0);
  EXPECT_TRUE(sHandsFiberContext);
  // The cooperative run adds three calls to the earlier four: Test long(1), Hide tool bar at index
  // 5, then Test long(2).
  ASSERT_EQ(harness.Calls().size(), 7u);
  EXPECT_EQ(harness.Calls()[5].command, unsafe);
}

}  // namespace
