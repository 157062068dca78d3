// Events and their queues: the legacy records of commands, keys, mice and wheels, Execute running
// once, the queue's coalescing and limit, posting to the queue of a process's scheduler record; the
// dispatcher's routing (owner, priority process, shortcuts, wheel, capture), update events and
// closed windows, command targets, the event scope in a process, direct drawing and resizing in the
// form's process, the front process and posts from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/basalt/vref_adopt.h"
#include "platform/vistra/vevent.h"
#include "process/q7_event.h"
#include "process/q7_event_direct.h"
#include "process/q7_event_dispatcher.h"
#include "process/q7_event_hooks.h"
#include "process/q7_event_scope.h"
#include "process/q7_scheduler.h"
#include "process/q7_task_launch.h"
#include "process/task_manager.h"
#include "testing/support/process/scheduler_cycles.h"
#include "ui/process_windows.h"
#include "ui/window_drawing.h"
#include "ui/window_manager.h"

using process_test::CycleUntil;

namespace {

using kelp::VRefPtr;

constexpr uint32_t kCopy = 0x434F5059;  // 'COPY'

using kelp::AdoptRef;

VRefPtr<VQ7Event> Command(uint32_t code, int16_t parameter, int32_t value) {
  auto command = VRefPtr<VQ7Command>::Adopt(new VQ7Command(code, parameter, value, kelp::VString(), 0));
  return AdoptRef(new VQ7Event(command.Get()));
}

VRefPtr<VQ7Event> Legacy(int16_t what) {
  EventQ7Record record{};
  record.what = what;
  return AdoptRef(new VQ7Event(record));
}

class CountingEvent : public VQ7Event {
 public:
  CountingEvent() : VQ7Event(0u) {}
  int fRuns = 0;

 protected:
  bool DoExecute() override {
    ++fRuns;
    return false;
  }
};

TEST(Q7Event, CommandRecordCarriesCodeValueAndParameter) {
  auto event = Command(kCopy, 7, 131073);
  EXPECT_EQ(event->GetKind(), kQ7EventKindCommand);
  const EventQ7Record& record = event->GetRecord();
  // Packed fields are copied out before comparing (no reference to a misaligned field).
  int16_t what = record.what, v = record.v, h = record.h;
  uint64_t message = record.message;
  uint16_t modifiers = record.modifiers;
  EXPECT_EQ(what, 40);
  EXPECT_EQ(message, kCopy);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(modifiers, 7);
  EXPECT_EQ(offsetof(EventQ7Record, message), 2u);
  EXPECT_EQ(offsetof(EventQ7Record, when), 10u);
  EXPECT_EQ(offsetof(EventQ7Record, modifiers), 18u);

  EventQ7Record raw{};
  raw.what = 47;
  raw.message = 0x1122334455667788ull;
  auto legacy = AdoptRef(new VQ7Event(raw));
  EXPECT_EQ(legacy->GetKind(), 0u);
  EXPECT_EQ(std::memcmp(&legacy->GetRecord(), &raw, sizeof raw), 0);
}

TEST(Q7Event, ExecuteRunsOnce) {
  auto* event = new CountingEvent();
  EXPECT_FALSE(event->Execute());
  EXPECT_TRUE(event->Execute());
  EXPECT_EQ(event->fRuns, 1);
  event->Release();
}

TEST(Q7EventQueue, WheelEventsCoalesceExceptDragAndDrop) {
  VQ7EventQueue queue;
  auto wheel = AdoptRef(new VQ7Event(kQ7EventKindWheel));
  auto wheel2 = AdoptRef(new VQ7Event(kQ7EventKindWheel));
  addevent(&queue, wheel.Get());
  addevent(&queue, wheel2.Get());
  EXPECT_EQ(queue.GetCount(), 1);
  addevent(&queue, nullptr);
  EXPECT_EQ(queue.GetCount(), 1);
  // Commands are never coalesced.
  addevent(&queue, Command(kCopy, 0, 0).Get());
  addevent(&queue, Command(kCopy, 0, 0).Get());
  EXPECT_EQ(queue.GetCount(), 3);
}

TEST(Q7EventQueue, PastTheLimitTheOldestInputEventGoes) {
  VQ7EventQueue queue;
  auto focus = Legacy(38);
  auto click = Legacy(1);
  addevent(&queue, Command(kCopy, 0, 0).Get());
  addevent(&queue, focus.Get());
  addevent(&queue, click.Get());
  for (int i = 0; i < kQ7EventQueueLimit - 3; ++i) addevent(&queue, Command(kCopy, 0, i).Get());
  EXPECT_EQ(queue.GetCount(), kQ7EventQueueLimit);
  addevent(&queue, Command(kCopy, 0, -1).Get());
  EXPECT_EQ(queue.GetCount(), kQ7EventQueueLimit);
  VQ7EventIterator it(&queue);
  EXPECT_EQ(int(it.GetEvent()->GetRecord().what), 40);
  ++it;
  EXPECT_EQ(it.GetEvent(), click.Get());  // the focus event went first
  // Only commands left after the input events went: the queue grows past the limit.
  addevent(&queue, Command(kCopy, 0, -2).Get());
  addevent(&queue, Command(kCopy, 0, -3).Get());
  EXPECT_EQ(queue.GetCount(), kQ7EventQueueLimit + 1);

  VQ7EventIterator drain(&queue);
  int taken = 0;
  while (VQ7Event* event = drain.Dequeue()) {
    event->Release();
    ++taken;
  }
  EXPECT_EQ(taken, kQ7EventQueueLimit + 1);
  EXPECT_EQ(queue.GetCount(), 0);
  EXPECT_EQ(VQ7EventIterator(nullptr).GetEvent(), nullptr);
}

std::atomic<int> sStop{0};

void HoldEntry(VQ7TaskConcrete* process, kelp::IRefCountable*) {
  while (sStop.load() == 0 && !process->GetTask()->IsDying()) VQ7Scheduler::sInstance->YieldNow();
}

TEST(Q7EventPosting, EventsReachTheQueueOfTheirProcessOnly) {
  initprocesses();
  sStop = 0;
  int32_t a = NewQ7Task(&HoldEntry, 0, kelp::VString("A"), kTaskKindNewProcess, VTaskStartupOptions::kWaitForStart,
                        nullptr, nullptr);
  int32_t b = NewQ7Task(&HoldEntry, 0, kelp::VString("B"), kTaskKindNewProcess, VTaskStartupOptions::kWaitForStart,
                        nullptr, nullptr);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, a);
  auto command = VRefPtr<VQ7Command>::Adopt(new VQ7Command(kCopy, 3, 9, kelp::VString("x"), 0));
  PostQ7Command(b, command.Get());
  PostQ7Command(b, nullptr);
  EXPECT_EQ(getevent(a, true), nullptr);
  auto peeked = AdoptRef(getevent(b, false));
  ASSERT_TRUE(peeked);
  auto taken = AdoptRef(getevent(b, true));
  EXPECT_EQ(taken.Get(), peeked.Get());
  EXPECT_EQ(taken->GetCommand(), command.Get());
  EXPECT_EQ(getevent(b, true), nullptr);

  // Unknown processes take nothing: the poster keeps the event.
  auto event = Legacy(1);
  EXPECT_EQ(ProcessPostQ7Event(event.Get(), -1), event.Get());
  EXPECT_EQ(ProcessPostQ7Event(event.Get(), 999), event.Get());
  EXPECT_EQ(ProcessPostQ7Event(event.Get(), a), nullptr);

  // Outside any language process there is no current event.
  SetCurrentQ7Event(event.Get());
  EXPECT_EQ(GetCurrentQ7Event(), nullptr);
  EXPECT_EQ(GetProcessCurrentQ7Event(a), nullptr);

  // A process that ended has no queue left.
  sStop = 1;
  ASSERT_TRUE(CycleUntil([] { return VQ7TaskManager::Get()->CountActiveTasks() == 0; }));
  ASSERT_TRUE(CycleUntil([&] { return VQ7Scheduler::sInstance->GetProcess(a) == nullptr; }));
  EXPECT_EQ(ProcessPostQ7Event(event.Get(), a), event.Get());
  EXPECT_EQ(getevent(a, true), nullptr);
  deinitprocesses();
}

constexpr uint32_t kPrint = 0x50524E54;  // 'PRNT'


VRefPtr<kelp::VKeyEvent> Key(kelp::KeyCode code, const char* text, kelp::KeyModifiers modifiers = 0,
                             bool repeat = false, kelp::OsType kind = kelp::kEventKindKeyDown) {
  return AdoptRef(new kelp::VKeyEvent(kind, code, kelp::VString(text), modifiers, repeat));
}

VRefPtr<kelp::VMouseEvent> Mouse(kelp::OsType kind, double x, double y, kelp::KeyModifiers modifiers = 0,
                                 bool contextual = false) {
  return AdoptRef(new kelp::VMouseEvent(kind, kelp::VEventPoint{x, y}, modifiers, 1, contextual));
}

VRefPtr<kelp::VWheelEvent> Wheel(double x, double y, double dx, double dy) {
  return AdoptRef(new kelp::VWheelEvent(kelp::VEventPoint{x, y}, dx, dy, 0));
}

struct RecordFields {
  int16_t what;
  int64_t message;
  int16_t v;
  int16_t h;
  uint16_t modifiers;
};

RecordFields Fields(const VQ7Event* event) {
  const EventQ7Record& r = event->GetRecord();
  return RecordFields{r.what, int64_t(r.message), r.v, r.h, r.modifiers};
}

TEST(Q7EventRecord, KeyMouseAndWheelEventsFillTheLegacyRecord) {
  struct Case {
    const char* name;
    VRefPtr<kelp::VEvent> event;
    RecordFields expected;
  };
  const Case cases[] = {
      {"a", Key(0, "a"), {3, 0x0061, 0, 0, 0}},
      {"shift S", Key(0, "S", kelp::kModifierShift), {3, 0x0153, 0, 0, 512}},
      {"!", Key(0, "!"), {3, 0x0021, 0, 0, 0}},
      {"return", Key(kelp::kKeyReturn, ""), {3, 9229, 0, 0, 0}},
      {"F1", Key(kelp::kKeyF1, "", kelp::kModifierCommand | kelp::kModifierControl), {3, 0x7A10, 0, 0, 256 + 4096}},
      {"typed text keeps shift only", Key(0, "é", kelp::kModifierTextInput | kelp::kModifierCommand | kelp::kModifierShift),
       {3, 0x8E, 0, 0, 512}},
      {"key up", Key(0, "a", 0, false, kelp::kEventKindKeyUp), {4, 0x0061, 0, 0, 0}},
      {"mouse down", Mouse(kelp::kEventKindMouseDown, 12.7, -3.2, kelp::kModifierOption), {1, 0, -3, 12, 2048}},
      {"mouse up", Mouse(kelp::kEventKindMouseUp, 5, 6), {2, 0, 6, 5, 0}},
      {"contextual click", Mouse(kelp::kEventKindMouseDown, 0, 0, 0, true), {1, 0, 0, 0, 4096}},
      {"horizontal wheel", Wheel(4.9, 7.2, -3.7, 0), {39, -3, 7, 4, 0}},
      {"vertical wheel", Wheel(0, 0, 1, 2.9), {39, 2, 0, 0, 512}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = AdoptRef(new VQ7Event(c.event.Get()));
    EXPECT_EQ(event->GetKind(), c.event->GetClass());
    EXPECT_EQ(event->GetToolboxEvent(), c.event.Get());
    RecordFields got = Fields(event.Get());
    EXPECT_EQ(got.what, c.expected.what);
    EXPECT_EQ(got.message, c.expected.message);
    EXPECT_EQ(got.v, c.expected.v);
    EXPECT_EQ(got.h, c.expected.h);
    EXPECT_EQ(got.modifiers, c.expected.modifiers);
    uint32_t when = event->GetRecord().when;
    EXPECT_NE(when, 0u);
  }
  // A focus event carries the window's number; an event of no window 0.
  auto window = AdoptRef(new VWindowRecord(VWindowRect{0, 0, 10, 10}, kelp::VString("w"), 8, 0, nullptr, 0, 0));
  int32_t id = VQ7WindowManager::Get()->AddWindow(window.Get(), 7);
  auto focus = AdoptRef(VQ7Event::CreateFocusEvent(window.Get()));
  RecordFields f = Fields(focus.Get());
  EXPECT_EQ(f.what, 38);
  EXPECT_EQ(f.message, id);
  EXPECT_EQ(f.modifiers, 1);
  uint32_t when = focus->GetRecord().when;
  EXPECT_EQ(when, 0u);
  VQ7WindowManager::Get()->CloseWindow(window.Get());
  EXPECT_EQ(FindQ7WindowByID(id), nullptr);

  // Outside any language process an installer installs and restores nothing.
  {
    VQ7EventInstaller installer(focus.Get());
    EXPECT_EQ(GetCurrentQ7Event(), nullptr);
  }
  EXPECT_EQ(GetCurrentQ7Event(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// With the scheduler and processes

std::atomic<int> sFlag{0};

void FlagEntry(VQ7TaskConcrete*, kelp::IRefCountable*) {
  VQ7Scheduler::sInstance->WaitFlag(reinterpret_cast<int*>(&sFlag), 0);
}

void AllowedFlagEntry(VQ7TaskConcrete*, kelp::IRefCountable*) {
  VQ7Scheduler::sInstance->SetDirectUpdateAllowedEvenIfWaitingForFlag(true);
  VQ7Scheduler::sInstance->WaitFlag(reinterpret_cast<int*>(&sFlag), 0);
  VQ7Scheduler::sInstance->SetDirectUpdateAllowedEvenIfWaitingForFlag(false);
}

int32_t Start(Q7TaskEntry entry, const char* name) {
  return NewQ7Task(entry, 0, kelp::VString(name), kTaskKindNewProcess, VTaskStartupOptions::kWaitForStart, nullptr,
                   nullptr);
}

// A form of the tests: the window it runs in and its process.
struct FakeForm {
  VWindowRecord* window;
  int32_t process;
};

saisierec* AsForm(FakeForm* form) { return reinterpret_cast<saisierec*>(form); }
FakeForm* Of(saisierec* form) { return reinterpret_cast<FakeForm*>(form); }

// Stands for the form runtime: records which process drove, drew and laid out what.
class RecordingRuntime : public IQ7FormRuntime {
 public:
  struct Driven {
    int32_t process;
    int16_t what;
  };
  std::vector<Driven> fDriven;
  std::vector<int32_t> fDrawnBy;
  std::vector<int32_t> fGrownBy;
  int fIdles = 0;
  bool fOverlay = false;
  bool fHandleCommands = true;

  bool DriveEvent(saisierec*, VQ7Event* event) override {
    int16_t what = event->GetRecord().what;
    fDriven.push_back(Driven{theprocessid, what});
    return event->GetKind() != kQ7EventKindCommand || fHandleCommands;
  }
  bool HandleEvent(saisierec* form, VQ7Event*) override {
    TrashUpdateRegion(Of(form)->window);
    fDrawnBy.push_back(theprocessid);
    return true;
  }
  saisierec* GetOpenedInputForm(saisierec*) override { return nullptr; }
  void Idle(saisierec*) override { ++fIdles; }
  bool AutoKillIfNecessary(saisierec*) override { return false; }
  VWindowRecord* GetWindow(saisierec* form) override { return Of(form)->window; }
  int32_t GetProcessNumber(saisierec* form) override { return Of(form)->process; }
  bool HasOverlayGraphicContext(saisierec*) override { return fOverlay; }
  void DrawRegion(saisierec*, VQ7DrawingContext* context, const VWindowRect& region) override {
    fDrawnBy.push_back(theprocessid);
    context->FillRect(region);
  }
  void LayoutAfterGrow(saisierec*) override { fGrownBy.push_back(theprocessid); }
  int32_t GetIdlingPeriod() override { return 2; }
};

class Application : public IQ7ApplicationEvents {
 public:
  uint32_t fShortcutCode = 0;  // key events with this message are consumed
  std::vector<uint32_t> fCommands;
  int fIdles = 0;
  bool HandleApplicationShortcut(VQ7Event* event) override {
    return fShortcutCode != 0 && event->GetRecord().message == fShortcutCode;
  }
  bool ProcessQ7Command(VQ7Command* command) override {
    fCommands.push_back(command->GetCode());
    return true;
  }
  void Idle() override { ++fIdles; }
};

class Q7EventDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallProcessWindows();  // as the program does: the window layer answers the processes
    initprocesses();
    sStop = 0;
    sFlag = 0;
    SetQ7FormRuntime(&fRuntime);
    SetQ7ApplicationEvents(&fApplication);
  }
  void TearDown() override {
    for (VWindowRecord* window : fWindows) {
      VQ7WindowManager::Get()->CloseWindow(window);
      window->Release();
    }
    sStop = 1;
    sFlag = 1;
    CycleUntil([] { return VQ7TaskManager::Get()->CountActiveTasks() == 0; });
    SetQ7FormRuntime(nullptr);
    SetQ7ApplicationEvents(nullptr);
    setpriorityevent(-1);
    deinitprocesses();
  }

  // A visible window of process owner at that frame.
  VWindowRecord* Window(int32_t owner, VWindowRect frame, int32_t level = 0) {
    auto* window = new VWindowRecord(frame, kelp::VString("w"), 8, level, nullptr, 0, 0);
    VQ7WindowManager::Get()->AddWindow(window, owner);
    fWindows.push_back(window);
    return window;
  }

  static int32_t Count(int32_t number) { return VQ7Scheduler::sInstance->GetProcess(number)->fEventQueue->GetCount(); }

  // Takes the events of a process: their what codes, in order.
  static std::vector<int16_t> Drain(int32_t number) {
    std::vector<int16_t> whats;
    while (VQ7Event* event = getevent(number, true)) {
      whats.push_back(event->GetRecord().what);
      event->Execute();
      event->Release();
    }
    return whats;
  }

  RecordingRuntime fRuntime;
  Application fApplication;
  VQ7EventDispatcher fDispatcher;
  std::vector<VWindowRecord*> fWindows;
};

TEST_F(Q7EventDispatch, EventsGoToTheOwnerOrThePriorityProcessAndWheelsAlwaysToTheOwner) {
  int32_t a = Start(&HoldEntry, "A");
  int32_t b = Start(&HoldEntry, "B");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, a);
  VWindowRecord* wa = Window(a, VWindowRect{0, 0, 100, 100});
  VWindowRecord* wb = Window(b, VWindowRect{200, 200, 300, 300});

  EXPECT_TRUE(fDispatcher.DispatchKeyEvent(wa, Key(0, "x").Get()));
  EXPECT_TRUE(fDispatcher.DispatchMouseEvent(wa, Mouse(kelp::kEventKindMouseDown, 5, 5).Get()));
  EXPECT_TRUE(fDispatcher.DispatchWheelEvent(wb, Wheel(250, 250, 0, 1).Get()));
  EXPECT_FALSE(fDispatcher.DispatchKeyEvent(wa, nullptr));
  EXPECT_EQ(Drain(a), (std::vector<int16_t>{3, 1}));
  EXPECT_EQ(Drain(b), (std::vector<int16_t>{39}));

  // The priority process takes keys and clicks; wheels still go to the window's process.
  setpriorityevent(b);
  fDispatcher.DispatchKeyEvent(wa, Key(0, "y").Get());
  fDispatcher.DispatchMouseEvent(wa, Mouse(kelp::kEventKindMouseUp, 5, 5).Get());
  fDispatcher.DispatchWheelEvent(wa, Wheel(5, 5, 0, 1).Get());
  EXPECT_EQ(Drain(b), (std::vector<int16_t>{3, 2}));
  EXPECT_EQ(Drain(a), (std::vector<int16_t>{39}));
  setpriorityevent(-1);

  // A consumed shortcut reaches no queue; a window without process takes nothing either.
  fApplication.fShortcutCode = 0x0C71;  // 'q'
  EXPECT_TRUE(fDispatcher.DispatchKeyEvent(wa, Key(0, "q").Get()));
  EXPECT_TRUE(fDispatcher.DispatchKeyEvent(nullptr, Key(0, "z").Get()));
  EXPECT_EQ(Count(a), 0);

  // Keys follow the mouse capture; a click elsewhere asks the capture window to close.
  CaptureQ7Mouse(wb);
  fDispatcher.DispatchKeyEvent(wa, Key(0, "k").Get());
  EXPECT_EQ(Drain(b), (std::vector<int16_t>{3}));
  fDispatcher.DispatchMouseEvent(wa, Mouse(kelp::kEventKindMouseDown, 5, 5).Get());
  auto close = AdoptRef(getevent(b, true));
  ASSERT_TRUE(close);
  EXPECT_EQ(close->GetCommand()->GetCode(), 0x434C4F53u);  // 'CLOS'
  EXPECT_EQ(close->GetCommand()->GetWindowID(), wb->GetID());
  // A closed window gives up the capture.
  VQ7WindowManager::Get()->CloseWindow(wb);
  EXPECT_EQ(GetCaptureQ7Mouse(), nullptr);
}

TEST_F(Q7EventDispatch, RepeatedKeysAndWheelsAreNotQueuedTwice) {
  int32_t a = Start(&HoldEntry, "A");
  VWindowRecord* wa = Window(a, VWindowRect{0, 0, 100, 100});
  fDispatcher.DispatchKeyEvent(wa, Key(0, "a").Get());
  fDispatcher.DispatchKeyEvent(wa, Key(0, "a").Get());
  EXPECT_EQ(Count(a), 2);  // ordinary presses all count
  fDispatcher.DispatchKeyEvent(wa, Key(0, "a", 0, true).Get());
  fDispatcher.DispatchKeyEvent(wa, Key(0, "a", 0, true).Get());
  fDispatcher.DispatchKeyEvent(wa, Key(0, "b").Get());
  EXPECT_EQ(Count(a), 3);  // behind a waiting repeat, key events are dropped
  fDispatcher.DispatchMouseEvent(wa, Mouse(kelp::kEventKindMouseDown, 1, 1).Get());
  fDispatcher.DispatchWheelEvent(wa, Wheel(1, 1, 0, 1).Get());
  fDispatcher.DispatchWheelEvent(wa, Wheel(1, 1, 0, 3).Get());
  EXPECT_EQ(Drain(a), (std::vector<int16_t>{3, 3, 3, 1, 39}));
}

TEST_F(Q7EventDispatch, UpdateEventsComeFirstAndFocusEventsOfClosedWindowsAreDropped) {
  int32_t a = Start(&HoldEntry, "A");
  VWindowRecord* wa = Window(a, VWindowRect{0, 0, 100, 100});
  VWindowRecord* other = Window(a, VWindowRect{0, 200, 50, 300});
  InvalidateQ7Window(wa);
  fDispatcher.DispatchMouseEvent(wa, Mouse(kelp::kEventKindMouseDown, 5, 5).Get());

  // Peeking answers the update without taking anything.
  auto peeked = AdoptRef(getevent(a, false));
  ASSERT_TRUE(peeked);
  EXPECT_EQ(peeked->GetKind(), kQ7EventKindUpdate);
  auto update = AdoptRef(getevent(a, true));
  EXPECT_EQ(int(update->GetRecord().what), 6);
  EXPECT_EQ(int64_t(update->GetRecord().message), wa->GetID());
  auto click = AdoptRef(getevent(a, true));
  EXPECT_EQ(int(click->GetRecord().what), 1);
  // Still dirty: the update comes again; executing it (no form) marks the window drawn.
  auto again = AdoptRef(getevent(a, true));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetKind(), kQ7EventKindUpdate);
  EXPECT_TRUE(again->Execute());
  EXPECT_EQ(getevent(a, true), nullptr);

  // While direct drawing is off program-wide, no update event is made.
  InvalidateQ7Window(wa);
  SetDirectUpdate(-1, false);
  EXPECT_EQ(getevent(a, true), nullptr);
  SetDirectUpdate(-1, true);
  TrashUpdateRegion(wa);

  // A focus event whose window closed is never answered.
  auto gone = AdoptRef(VQ7Event::CreateFocusEvent(other));
  auto kept = AdoptRef(VQ7Event::CreateFocusEvent(wa));
  ProcessPostQ7Event(gone.Get(), a);
  ProcessPostQ7Event(kept.Get(), a);
  VQ7WindowManager::Get()->CloseWindow(other);
  EXPECT_EQ(Drain(a), (std::vector<int16_t>{38}));
}

TEST_F(Q7EventDispatch, CommandsFindTheirProcessByWindowOrFrontProcess) {
  int32_t a = Start(&HoldEntry, "A");
  int32_t b = Start(&HoldEntry, "B");
  // No window at all: an editing command is dropped, another goes to the front process.
  VQ7Scheduler::sInstance->FrontProcessHasChanged(-1);
  EXPECT_EQ(GetFrontProcessQ7(false), 1);
  PostQ7Command(-1, kCopy, 0, 0);
  PostQ7Command(-1, kPrint, 0, 0);
  EXPECT_EQ(Count(a) + Count(b), 1);
  auto print = AdoptRef(getevent(1, true));
  ASSERT_TRUE(print);
  EXPECT_EQ(print->GetCommand()->GetCode(), kPrint);
  EXPECT_EQ(print->GetCommand()->GetWindowID(), 0);

  // The focus window takes editing commands, the front document window the others.
  VWindowRecord* wa = Window(a, VWindowRect{0, 0, 100, 100});
  VWindowRecord* wb = Window(b, VWindowRect{0, 0, 100, 100});
  Window(a, VWindowRect{0, 0, 10, 10}, 3);  // a floating window above them does not count
  SetKeyboardFocusQ7(wa);
  PostQ7Command(-1, kCopy, 1, 2);
  PostQ7Command(-1, kPrint, 3, 4);
  auto copy = AdoptRef(getevent(a, true));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->GetCommand()->GetWindowID(), wa->GetID());
  auto print2 = AdoptRef(getevent(b, true));
  ASSERT_TRUE(print2);
  EXPECT_EQ(print2->GetCommand()->GetWindowID(), wb->GetID());

  // A number given: no window; a window given: its process, with the text.
  PostQ7Command(b, kPrint, 0, 0);
  auto direct = AdoptRef(getevent(b, true));
  EXPECT_EQ(direct->GetCommand()->GetWindowID(), 0);
  PostQ7CommandTargetingWindow(wa->GetID(), kPrint, 0, 0, kelp::VString("t"));
  auto targeted = AdoptRef(getevent(a, true));
  ASSERT_TRUE(targeted);
  EXPECT_EQ(targeted->GetCommand()->GetText(), kelp::VString("t"));
  EXPECT_EQ(GetProcessTargetForEvent(targeted.Get()), a);
  EXPECT_EQ(GetProcessTargetForEvent(nullptr), -1);
}

TEST_F(Q7EventDispatch, TargetsOfEventsAndTheFrontProcess) {
  int32_t a = Start(&HoldEntry, "A");
  int32_t b = Start(&HoldEntry, "B");
  VWindowRecord* wa = Window(a, VWindowRect{0, 0, 100, 100});
  VWindowRecord* wb = Window(b, VWindowRect{50, 50, 150, 150});  // in front, overlapping
  // The front window's process is the front process; bringing a window forward changes it.
  EXPECT_EQ(GetFrontProcessQ7(true), b);
  FrontDocumentWindowChangedForCurrentProcess();
  EXPECT_FALSE(FrontDocumentWindowChangedForCurrentProcess());
  VQ7WindowManager::Get()->BringToFront(wa);
  EXPECT_EQ(GetFrontProcessQ7(false), a);
  EXPECT_TRUE(FrontDocumentWindowChangedForCurrentProcess());
  EXPECT_FALSE(FrontDocumentWindowChangedForCurrentProcess());

  auto down = AdoptRef(new VQ7Event(Mouse(kelp::kEventKindMouseDown, 60, 60).Get()));
  int16_t part = -1;
  EXPECT_EQ(GetWindowTargetForEvent(down.Get(), &part), wa);
  EXPECT_EQ(part, 3);
  auto outside = AdoptRef(new VQ7Event(Mouse(kelp::kEventKindMouseDown, 500, 500).Get()));
  EXPECT_EQ(GetWindowTargetForEvent(outside.Get(), &part), nullptr);
  EXPECT_EQ(part, 0);
  EXPECT_EQ(GetProcessTargetForEvent(outside.Get()), a);  // no window: the front process
  wa->Hide();
  EXPECT_EQ(GetWindowTargetForEvent(down.Get(), nullptr), wb);  // hidden windows are not hit
  wa->Show();
  RegisterMouseUpWindow(wb);
  auto up = AdoptRef(new VQ7Event(Mouse(kelp::kEventKindMouseUp, 10, 10).Get()));
  EXPECT_EQ(GetWindowTargetForEvent(up.Get(), nullptr), wb);

  // processpostevent: to the target's process, never to the priority process.
  processpostevent(up.Get());
  EXPECT_EQ(Count(b), 1);
  setpriorityevent(b);
  processpostevent(up.Get());
  EXPECT_EQ(Count(b), 1);
  setpriorityevent(-1);
  // A window closing gives up the next mouse up.
  VQ7WindowManager::Get()->CloseWindow(wb);
  EXPECT_EQ(GetWantsMouseUpWindow(), nullptr);
}

// The event scope of a process: takes events in the process and runs them through the form driver.
std::atomic<int> sPasses{0};
std::atomic<int> sTimedOut{0};
VQ7Command* sCommandSeen = nullptr;

void ScopeEntry(VQ7TaskConcrete* process, kelp::IRefCountable*) {
  while (sStop.load() == 0 && !process->GetTask()->IsDying()) {
    VQ7EventScope scope;
    if (!scope.RunEventLoop(nullptr)) sTimedOut.fetch_add(1);
    sPasses.fetch_add(1);
  }
}

void CommandEntry(VQ7TaskConcrete* process, kelp::IRefCountable*) {
  while (sStop.load() == 0 && !process->GetTask()->IsDying() && !sCommandSeen) {
    VQ7EventScope scope;
    if (VQ7Command* command = scope.RunEventLoopAndGetQ7Comand(nullptr)) {
      command->Retain();
      sCommandSeen = command;
    }
  }
}

TEST_F(Q7EventDispatch, AProcessTakesItsEventsThroughTheEventScope) {
  sPasses = 0;
  sTimedOut = 0;
  int32_t a = Start(&ScopeEntry, "A");
  VWindowRecord* wa = Window(a, VWindowRect{0, 0, 100, 100});
  // Waits ran out: the windows and the application idled.
  ASSERT_TRUE(CycleUntil([] { return sTimedOut.load() >= 2; }));
  EXPECT_GE(fApplication.fIdles, 2);

  fDispatcher.DispatchKeyEvent(wa, Key(0, "a").Get());
  PostQ7Command(a, kPrint, 0, 0);
  ASSERT_TRUE(CycleUntil([&] { return fRuntime.fDriven.size() >= 2; }));
  EXPECT_EQ(fRuntime.fDriven[0].process, a);
  EXPECT_EQ(fRuntime.fDriven[0].what, 3);
  EXPECT_EQ(fRuntime.fDriven[1].what, 40);
  EXPECT_TRUE(fApplication.fCommands.empty());  // the form handled it

  // A command no form handles goes to the application.
  fRuntime.fHandleCommands = false;
  PostQ7Command(a, kPrint, 0, 0);
  ASSERT_TRUE(CycleUntil([&] { return !fApplication.fCommands.empty(); }));
  EXPECT_EQ(fApplication.fCommands[0], kPrint);

  // A dirty window of a form is drawn by its process through the update event.
  FakeForm form{wa, a};
  wa->GetState().fForm = AsForm(&form);
  InvalidateQ7Window(wa);
  ASSERT_TRUE(CycleUntil([&] { return !wa->GetState().IsDirty(); }));
  ASSERT_FALSE(fRuntime.fDrawnBy.empty());
  EXPECT_EQ(fRuntime.fDrawnBy.back(), a);
  wa->GetState().fForm = nullptr;
}

TEST_F(Q7EventDispatch, RunEventLoopAndGetQ7ComandLeavesUnhandledCommandsToTheCaller) {
  sCommandSeen = nullptr;
  fRuntime.fHandleCommands = false;
  int32_t a = Start(&CommandEntry, "A");
  PostQ7Command(a, kPrint, 5, 0);
  ASSERT_TRUE(CycleUntil([] { return sCommandSeen != nullptr; }));
  EXPECT_EQ(sCommandSeen->GetCode(), kPrint);
  EXPECT_EQ(sCommandSeen->GetParameter(), 5);
  EXPECT_TRUE(fApplication.fCommands.empty());
  sCommandSeen->Release();
}

TEST_F(Q7EventDispatch, DirectDrawingAndResizingRunInTheFormsProcessWhileTheMainFiberWaits) {
  int32_t a = Start(&HoldEntry, "A");
  VWindowRecord* wa = Window(a, VWindowRect{0, 0, 100, 100});
  FakeForm form{wa, a};
  wa->GetState().fForm = AsForm(&form);
  VQ7DrawingContext context(wa);
  VWindowRect region{10, 10, 20, 20};

  EXPECT_TRUE(DirectDrawForZ(AsForm(&form), &context, &region));
  EXPECT_EQ(fRuntime.fDrawnBy, (std::vector<int32_t>{a}));
  EXPECT_EQ(context.GetOperations(), (std::vector<std::string>{"clip 10 10 20 20", "fill 10 10 20 20"}));
  EXPECT_FALSE(IsProcessEncoursUpdateOrGrow(a));
  EXPECT_EQ(noDirectUpdate, 0);
  EXPECT_EQ(wa->GetState().fDrawingCount, 0);

  DirectGrowForWindow(wa);
  EXPECT_EQ(fRuntime.fGrownBy, (std::vector<int32_t>{a}));

  // Not drawn while updates of the window are suspended or the process turned direct drawing off.
  SetUpdateEventsEnabled(wa, false);
  EXPECT_FALSE(DirectDrawForZ(AsForm(&form), &context, &region));
  SetUpdateEventsEnabled(wa, true);
  SetDirectUpdate(a, false);
  EXPECT_FALSE(DirectDrawForZ(AsForm(&form), &context, &region));
  SetDirectUpdate(a, true);
  EXPECT_EQ(fRuntime.fDrawnBy.size(), 1u);
}

TEST_F(Q7EventDispatch, AProcessWaitingOnAFlagIsDrawnDirectlyOnlyWhenItAllowsIt) {
  int32_t blocked = Start(&FlagEntry, "Blocked");
  int32_t allowing = Start(&AllowedFlagEntry, "Allowing");
  ASSERT_TRUE(CycleUntil([&] {
    processinfo* r1 = VQ7Scheduler::sInstance->GetProcess(blocked);
    processinfo* r2 = VQ7Scheduler::sInstance->GetProcess(allowing);
    return r1 && r2 && r1->fWaitFlag && r2->fWaitFlag;
  }));
  VWindowRecord* w1 = Window(blocked, VWindowRect{0, 0, 100, 100});
  VWindowRecord* w2 = Window(allowing, VWindowRect{0, 0, 100, 100});
  FakeForm f1{w1, blocked}, f2{w2, allowing};
  w1->GetState().fForm = AsForm(&f1);
  w2->GetState().fForm = AsForm(&f2);
  VQ7DrawingContext context;
  VWindowRect region{0, 0, 5, 5};

  EXPECT_FALSE(DirectDrawForZ(AsForm(&f1), &context, &region));
  EXPECT_TRUE(DirectDrawForZ(AsForm(&f2), &context, &region));
  EXPECT_EQ(fRuntime.fDrawnBy, (std::vector<int32_t>{allowing}));
  // The drawing left the wait as it was.
  EXPECT_TRUE(VQ7Scheduler::sInstance->GetProcess(allowing)->fWaitFlag);
  w1->GetState().fForm = nullptr;
  w2->GetState().fForm = nullptr;
}

TEST_F(Q7EventDispatch, PostsFromAnotherThreadReachTheQueueOnTheMainThread) {
  int32_t a = Start(&HoldEntry, "A");
  std::thread poster([a] {
    auto command = AdoptRef(new VQ7Command(kPrint, 0, 0, kelp::VString(), 0));
    for (int i = 0; i < 50; ++i) PostQ7Command(a, command.Get());
    PostQ7Command(-1, kCopy, 0, 0);  // an editing command without focus: dropped on the main thread
  });
  poster.join();
  // Nothing was queued from the other thread: the main thread queues when it runs its messages.
  EXPECT_EQ(Count(a), 0);
  ASSERT_TRUE(CycleUntil([&] { return Count(a) == 50; }));
  EXPECT_EQ(Drain(a).size(), 50u);
}

}  // namespace
