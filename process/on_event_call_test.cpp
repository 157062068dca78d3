// The on-event-call process for real: it takes the key presses and clicks before the window's
// process, sets the event's system variables and runs the installed method, passes the event on
// unless the method discarded it, keeps one process across installs, and gives the events back to
// the windows when it is removed or its method fails.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "language/runtime/command_parameters.h"
#include "platform/vistra/vevent.h"
#include "process/on_event_call.h"
#include "process/q7_event.h"
#include "process/q7_event_dispatcher.h"
#include "process/q7_scheduler.h"
#include "process/q7_task_launch.h"
#include "process/task_manager.h"
#include "testing/harness/language_harness.h"
#include "testing/support/process/process_test_support.h"
#include "testing/support/process/scheduler_cycles.h"
#include "ui/process_windows.h"
#include "language/runtime/language_context.h"
#include "ui/window_stack.h"
#include "ui/window_manager.h"

using process_test::CycleUntil;

namespace {

using kelp::VRefPtr;
using kelp::VString;
using namespace process_test;

std::atomic<int> sStop{0};

void HoldEntry(VQ7TaskConcrete* process, kelp::IRefCountable*) {
  while (sStop.load() == 0 && !process->GetTask()->IsDying()) VQ7Scheduler::sInstance->YieldNow();
}

class OnEventCall : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallProcessWindows();
    initprocesses();
    sStop = 0;
    ASSERT_TRUE(harness.AddMethods(
        "=== OnEvent\n"
        "<>calls:=<>calls+1\n"
        "<>key:=Keycode\n"
        "<>down:=Mousedown\n"
        "<>x:=Mousex\n"
        "<>y:=Mousey\n"
        "<>proc:=Mouseproc\n"
        "<>mods:=Modifiers\n"
        "If (<>discard=1)\n"
        "Discard event\n"
        "End if\n"
        "If (<>fail=1)\n"
        "t:=\"a\"\n"
        "r:=t-1\n"
        "End if\n"
        "=== Other\n"
        "<>other:=<>other+1\n"
        "=== Install\n"
        "Install event method(\"OnEvent\";\"Events\")\n"
        "$0:=Installed event method\n"
        "=== Remove\n"
        "Install event method(\"\")\n"
        "=== Name\n"
        "$0:=Installed event method\n"));
    ASSERT_TRUE(harness.Problems().empty()) << harness.Problems().front();
    for (const char* name : {"<>calls", "<>discard", "<>fail", "<>other"}) {
      ChampVar zero = Real(0);
      harness.SetVar(name, zero);
    }
    owner = NewQ7Task(&HoldEntry, 0, VString("Owner"), kTaskKindNewProcess, VTaskStartupOptions::kWaitForStart,
                      nullptr, nullptr);
    ASSERT_GT(owner, 0);
    window = new VWindowRecord(VWindowRect{100, 100, 300, 300}, VString("w"), 8, 0, nullptr, 0, 0);
    VQ7WindowManager::Get()->AddWindow(window, owner);
    SetKeyboardFocusQ7(window);  // the keys are for it
    controller = GetOnEventCallBackController(harness.GetDatabase());
  }
  void TearDown() override {
    ForgetOnEventCallBackController(harness.GetDatabase());
    SetKeyboardFocusQ7(nullptr);
    VQ7WindowManager::Get()->CloseWindow(window);
    window->Release();
    sStop = 1;
    CycleUntil([] { return VQ7TaskManager::Get()->CountActiveTasks() == 0; });
    setpriorityevent(-1);
    deinitprocesses();
  }

  bool Install(const char* method = "OnEvent") {
    if (!controller->Start(harness.GetDatabase(), VString("Events"), VString(method))) return false;
    return CycleUntil([&] { return controller->GetProcessNumber() > 0 && getpriorityevent() == controller->GetProcessNumber(); });
  }
  // Dispatches a key or mouse event and lets the on-event method run once for it.
  void Key(kelp::KeyCode code, const char* text, kelp::OsType kind = kelp::kEventKindKeyDown) {
    auto key = VRefPtr<kelp::VKeyEvent>::Adopt(new kelp::VKeyEvent(kind, code, VString(text), 0));
    dispatcher.DispatchKeyEvent(window, key.Get());
  }
  void Mouse(double x, double y, kelp::OsType kind = kelp::kEventKindMouseDown, kelp::sLONG button = 1) {
    auto mouse = VRefPtr<kelp::VMouseEvent>::Adopt(
        new kelp::VMouseEvent(kind, kelp::VEventPoint{x, y}, kelp::kModifierShift, button));
    dispatcher.DispatchMouseEvent(window, mouse.Get());
  }
  bool Calls(int n) {
    return CycleUntil([&] { return harness.Var("<>calls") == std::to_string(n) + "r"; });
  }
  // Lets the loop finish what it took, then the what codes that reached the window's process.
  std::vector<int16_t> Passed() {
    for (int i = 0; i < 20; ++i) VQ7Scheduler::sInstance->scanprocess(true, true);
    std::vector<int16_t> whats;
    while (VQ7Event* event = getevent(owner, true)) {
      whats.push_back(event->GetRecord().what);
      event->Release();
    }
    return whats;
  }

  VLanguageHarness harness;
  VQ7EventDispatcher dispatcher;
  int32_t owner = 0;
  VWindowRecord* window = nullptr;
  VOnEventCallBackController* controller = nullptr;
};

TEST_F(OnEventCall, TheMethodSeesKeysAndClicksFirstAndPassesThemOnUnlessDiscarded) {
  ASSERT_TRUE(Install());
  const int32_t process = controller->GetProcessNumber();
  EXPECT_TRUE(controller->IsActive());

  Key(0, "a");
  ASSERT_TRUE(Calls(1));
  EXPECT_EQ(harness.Var("<>key"), "97");
  EXPECT_EQ(harness.Var("<>down"), "0");
  EXPECT_EQ(Passed(), (std::vector<int16_t>{kQ7WhatKeyDown}));

  // A function key gives minus its virtual key code; a release is neither seen nor passed on.
  Key(kelp::kKeyF1, "");
  ASSERT_TRUE(Calls(2));
  auto f1 = VRefPtr<VQ7Event>::Adopt(new VQ7Event(
      VRefPtr<kelp::VKeyEvent>::Adopt(new kelp::VKeyEvent(kelp::kEventKindKeyDown, kelp::kKeyF1, VString(), 0)).Get()));
  const uint64_t message = f1->GetRecord().message;
  ASSERT_EQ(message & 0xFF, 16u);
  EXPECT_EQ(harness.Var("<>key"), std::to_string(-int32_t((message >> 8) & 0xFF)));
  Key(0, "a", kelp::kEventKindKeyUp);
  EXPECT_EQ(Passed(), (std::vector<int16_t>{kQ7WhatKeyDown}));
  EXPECT_EQ(harness.Var("<>calls"), "2r");

  // A click: the position in the window, its process, the button; a release goes straight on.
  Mouse(150, 160, kelp::kEventKindMouseDown, 2);
  ASSERT_TRUE(Calls(3));
  EXPECT_EQ(harness.Var("<>down"), "1");
  EXPECT_EQ(harness.Var("<>x"), "50");
  EXPECT_EQ(harness.Var("<>y"), "60");
  EXPECT_EQ(harness.Var("<>proc"), std::to_string(owner));
  EXPECT_EQ(harness.Var("<>mods"), std::to_string(kQ7MacShiftKey + kQ7MacControlKey));
  Mouse(150, 160, kelp::kEventKindMouseUp);
  EXPECT_EQ(Passed(), (std::vector<int16_t>{kQ7WhatMouseDown, kQ7WhatMouseUp}));
  EXPECT_EQ(harness.Var("<>calls"), "3r");
  // Outside every window: no window's process.
  Mouse(900, 900);
  ASSERT_TRUE(Calls(4));
  EXPECT_EQ(harness.Var("<>proc"), "-1");
  Passed();
  // Outside every window, the last window the on-event process keeps on its stack takes the click.
  auto events = VRefPtr<VQ7Task>::Adopt(VQ7TaskManager::Get()->GetTask(process));
  VWindowStack* stack = dynamic_cast<VQ7TaskConcrete*>(events.Get())->GetLanguageContext()->GetWindowStack();
  stack->Push(window);
  Mouse(900, 950);
  ASSERT_TRUE(Calls(5));
  stack->Remove(window);
  EXPECT_EQ(harness.Var("<>proc"), std::to_string(owner));
  EXPECT_EQ(harness.Var("<>x"), "800");
  EXPECT_EQ(harness.Var("<>y"), "850");
  Passed();

  // Discarded: the window never sees it.
  ChampVar one = Real(1);
  harness.SetVar("<>discard", one);
  Key(0, "b");
  ASSERT_TRUE(Calls(6));
  EXPECT_TRUE(Passed().empty());

  // Installing again swaps the method in the same process.
  ASSERT_TRUE(Install("Other"));
  EXPECT_EQ(controller->GetProcessNumber(), process);
  Key(0, "c");
  ASSERT_TRUE(CycleUntil([&] { return harness.Var("<>other") == "1r"; }));
  EXPECT_EQ(Passed(), (std::vector<int16_t>{kQ7WhatKeyDown}));

  // Removed: the process ends and the windows get their events again.
  controller->KillTask();
  ASSERT_TRUE(CycleUntil([&] { return getpriorityevent() == -1 && !controller->IsActive(); }));
  Key(0, "d");
  EXPECT_EQ(Passed(), (std::vector<int16_t>{kQ7WhatKeyDown}));
  EXPECT_EQ(harness.Var("<>other"), "1r");
}

TEST_F(OnEventCall, AFailingMethodEndsTheProcessAfterPassingItsEventOn) {
  ASSERT_TRUE(Install());
  ChampVar one = Real(1);
  harness.SetVar("<>fail", one);
  Key(0, "a");
  ASSERT_TRUE(Calls(1));
  ASSERT_TRUE(CycleUntil([&] { return getpriorityevent() == -1; }));
  EXPECT_FALSE(controller->IsActive());
  EXPECT_EQ(Passed(), (std::vector<int16_t>{kQ7WhatKeyDown}));
  // A method name that names no method still takes the events, and drops presses.
  ASSERT_TRUE(Install("Nothing"));
  Key(0, "a");
  EXPECT_TRUE(Passed().empty());
}

TEST_F(OnEventCall, TheCommandsInstallNameAndRemoveTheMethod) {
  EXPECT_EQ(harness.Run("Install"), 0);
  ASSERT_TRUE(CycleUntil([&] { return getpriorityevent() == controller->GetProcessNumber(); }));
  EXPECT_EQ(harness.Result(), "'OnEvent'");
  EXPECT_EQ(harness.Run("Remove"), 0);
  ASSERT_TRUE(CycleUntil([&] { return getpriorityevent() == -1; }));
  EXPECT_EQ(harness.Run("Name"), 0);
  EXPECT_EQ(harness.Result(), "''");
}

}  // namespace
