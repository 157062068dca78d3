/*
 * Turns window-layer input, commands and raw legacy records into reference-counted VQ7Event
 * objects, queues them on the scheduler's per-process records and hands them back out to the
 * processes. Anything that touches the queues or the windows is carried to the main thread first:
 * RunNowOrOnMainThread runs work in place there or posts it to the main task, so the posting
 * functions may be called from any thread. addevent applies the coalescing and the queue limit on
 * the way in, and getevent mixes in update events polled from dirty windows on the way out. The
 * window an event is for, and so its process, is found through Q7ProcessWindows().
 */
#include "process/q7_event.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "platform/basalt/vmessage.h"
#include "platform/vistra/vevent.h"
#include "process/process_windows.h"
#include "process/q7_event_direct.h"
#include "process/q7_event_hooks.h"
#include "process/q7_event_loop.h"
#include "process/q7_scheduler.h"

namespace {

// Short local names for the header's legacy codes; the values are those of the header.
constexpr int16_t kWhatMouseDown = kQ7WhatMouseDown;
constexpr int16_t kWhatMouseUp = kQ7WhatMouseUp;
constexpr int16_t kWhatKeyDown = kQ7WhatKeyDown;
constexpr int16_t kWhatAutoKey = kQ7WhatAutoKey;
constexpr int16_t kWhatUpdate = kQ7WhatUpdate;
constexpr int16_t kWhatFocus = kQ7WhatFocus;
constexpr int16_t kWhatCommand = kQ7WhatCommand;
constexpr int16_t kWhatDragAndDrop = kQ7WhatDragAndDrop;

// Work carried to the main thread through the main task's message queue: the queues, the window
// manager and the scheduler's records belong to that thread.
class VMainThreadPost : public kelp::VMessage {
 public:
  explicit VMainThreadPost(std::function<void()> work) : fWork(std::move(work)) {}

 protected:
  // Runs on the main thread, when the main task processes the posted message.
  void DoExecute() override { fWork(); }

 private:
  std::function<void()> fWork;
};

// Runs work now on the main thread, or hands it to the main task from any other thread; false:
// handed over (or dropped when the main task is gone).
bool RunNowOrOnMainThread(std::function<void()> work) {
  // On the main thread the work runs at once, before the call returns, and the answer is true.
  if (Q7OnMainThread()) {
    work();
    return true;
  }
  kelp::VTask* main = kelp::VTask::GetMain();
  // Without a main task the work is neither run nor queued, and the answer is false.
  if (!main) return false;
  auto* message = new VMainThreadPost(std::move(work));
  // The message is posted before the creator's own reference is released, so it still holds that
  // reference while it is handed over.
  message->PostTo(main);
  message->Release();
  return false;
}

int16_t TruncatedCoordinate(double value) {
  // NaN and infinities give 0; other values are truncated toward zero, then clamped to the int16_t
  // range, e.g. -12.7 gives -12 and 40000.5 gives 32767.
  if (!std::isfinite(value)) return 0;
  return int16_t(std::clamp(std::trunc(value), -32768.0, 32767.0));
}

// The editing commands, which go to the focus window's process.
bool IsEditingCommand(uint32_t code) {
  static constexpr uint32_t kEditing[] = {0x434C4552 /*CLER*/, 0x434F5059 /*COPY*/, 0x43555420 /*CUT */,
                                          0x4455504C /*DUPL*/, 0x50415354 /*PAST*/, 0x5245444F /*REDO*/,
                                          0x534C414C /*SLAL*/, 0x554E444F /*UNDO*/};
  // A linear scan of the eight codes above; any other code goes to the front document window's
  // process instead.
  return std::find(std::begin(kEditing), std::end(kEditing), code) != std::end(kEditing);
}

// The Mac virtual key codes of the characters of a US keyboard; 0xFF: none.
uint8_t MacKeyCodeOfCharacter(uint8_t c) {
  // Upper case is folded first, so 'A' and 'a' share key 0x00; digits and punctuation are left as
  // they are.
  if (c >= 'A' && c <= 'Z') c = uint8_t(c - 'A' + 'a');
  switch (c) {
    case 'a': return 0x00; case 's': return 0x01; case 'd': return 0x02; case 'f': return 0x03;
    case 'h': return 0x04; case 'g': return 0x05; case 'z': return 0x06; case 'x': return 0x07;
    case 'c': return 0x08; case 'v': return 0x09; case 'b': return 0x0B; case 'q': return 0x0C;
    case 'w': return 0x0D; case 'e': return 0x0E; case 'r': return 0x0F; case 'y': return 0x10;
    case 't': return 0x11; case '1': return 0x12; case '2': return 0x13; case '3': return 0x14;
    case '4': return 0x15; case '6': return 0x16; case '5': return 0x17; case '=': return 0x18;
    case '9': return 0x19; case '7': return 0x1A; case '-': return 0x1B; case '8': return 0x1C;
    case '0': return 0x1D; case ']': return 0x1E; case 'o': return 0x1F; case 'u': return 0x20;
    case '[': return 0x21; case 'i': return 0x22; case 'p': return 0x23; case 'l': return 0x25;
    case 'j': return 0x26; case '\'': return 0x27; case 'k': return 0x28; case ';': return 0x29;
    case '\\': return 0x2A; case ',': return 0x2B; case '/': return 0x2C; case 'n': return 0x2D;
    case 'm': return 0x2E; case '.': return 0x2F; case ' ': return 0x31; case '*': return 0x43;
    case '+': return 0x45;
    // 0xFF tells the caller there is no key code, and the caller then leaves the key byte 0.
    default: return 0xFF;
  }
}

processinfo* Record(int32_t number) {
  VQ7Scheduler* scheduler = VQ7Scheduler::sInstance;
  // The number is checked against the slot count before GetProcess is asked, so negative or too
  // large numbers, such as -1, answer null.
  if (!scheduler || number < 0 || number >= scheduler->CountSlots()) return nullptr;
  return scheduler->GetProcess(number);
}

// The record of the running language process (never the main fiber's).
processinfo* RunningRecord() {
  VQ7Scheduler* scheduler = VQ7Scheduler::sInstance;
  processinfo* record = scheduler ? scheduler->GetCurrentProcess() : nullptr;
  // Number 0, the main fiber, is excluded, so events are only installed on language processes.
  return record && record->fNumber > 0 ? record : nullptr;
}

}  // namespace

// Multiplies before dividing so that fractions of a second still count: a clock value of 2,500,000
// gives 150 ticks.
uint32_t Q7TickCount() { return uint32_t(Q7AbsoluteTime() * 60 / 1000000); }

// ---------------------------------------------------------------------------------------------
// Legacy key messages and modifiers

uint32_t GetKeyEventMacMessage(const kelp::VKeyEvent* event) {
  if (!event) return 0;
  static constexpr struct {
    kelp::KeyCode code;
    uint32_t message;
  } kNamed[] = {{kelp::kKeyBackspace, 0x3308}, {kelp::kKeyTab, 0x3009},       {kelp::kKeyReturn, 0x240D},
                {kelp::kKeyEscape, 0x351B},    {kelp::kKeyPageUp, 0x740B},    {kelp::kKeyPageDown, 0x790C},
                {kelp::kKeyEnd, 0x7704},       {kelp::kKeyHome, 0x7301},      {kelp::kKeyLeftArrow, 0x7B1C},
                {kelp::kKeyUpArrow, 0x7E1E},   {kelp::kKeyRightArrow, 0x7C1D}, {kelp::kKeyDownArrow, 0x7D1F},
                {kelp::kKeyEnter, 0x4C03},     {kelp::kKeyDelete, 0x757F},    {kelp::kKeyHelp, 0x7205}};
  static constexpr uint32_t kFunctionKeys[] = {0x7A10, 0x7810, 0x6310, 0x7610, 0x6010, 0x6110,
                                               0x6210, 0x6410, 0x6510, 0x6D10, 0x6710, 0x6F10};
  kelp::KeyCode code = event->GetKeyCode();
  // Named keys come first and get fixed messages, e.g. Return gives 0x240D whatever its text is.
  for (const auto& named : kNamed)
    if (named.code == code) return named.message;
  // F1 to F12 are indexed by their offset from kKeyF1, which relies on these key codes being
  // consecutive.
  if (code >= kelp::kKeyF1 && code <= kelp::kKeyF12) return kFunctionKeys[code - kelp::kKeyF1];
  std::string bytes;
  // Otherwise only the first byte of the text in MacRoman counts; no text, a failed conversion or
  // no bytes give 0.
  if (event->GetText().IsEmpty() || !event->GetText().ToBytes(bytes, kelp::CharSet::MacRoman) || bytes.empty())
    return 0;
  uint8_t c = uint8_t(bytes[0]);
  uint8_t key = c >= 32 && c <= 122 ? MacKeyCodeOfCharacter(c) : 0xFF;
  // The character goes in the low byte and its key code in the next: 'A' (0x41) gives 0x0041, '1'
  // (0x31) gives 0x1231, and '{' (123, outside 32 to 122) gives 0x007B.
  return c | (key == 0xFF ? 0u : uint32_t(key) << 8);
}

// The five low flag bits move up eight places, so bit 0 becomes 256 and bit 4 becomes 4096; flags
// 0x03 give 0x0300.
uint16_t KeyModifiersToMacModifiers(uint32_t modifiers) { return uint16_t((modifiers & 0x1F) << 8); }

uint16_t GetKeyEventMacModifiers(const kelp::VKeyEvent* event) {
  if (!event) return 0;
  uint32_t flags = event->GetModifiers();
  // For typed text the mask 0x0E00 keeps only 512, 1024 and 2048 (shift, caps lock, option) and
  // drops 256 and 4096; e.g. flags 0x13 give 0x0200. Shifting past bit 15 and masking also drop
  // the text-input flag itself.
  uint32_t mask = (flags & kelp::kModifierTextInput) ? 0x0E00 : 0x1F00;
  return uint16_t((flags << 8) & mask);
}

uint16_t GetMouseEventMacModifiers(const kelp::VMouseEvent* event) {
  if (!event) return 0;
  uint32_t flags = event->GetModifiers();
  uint16_t modifiers = uint16_t((flags & 0x0F) << 8);
  // Control comes from the control flag or from a contextual-menu click, even when the low four
  // flags lack it.
  if ((flags & kelp::kModifierControl) || event->IsContextualMenuClick()) modifiers |= kQ7MacControlKey;
  return modifiers;
}

VQ7Event::VQ7Event(uint32_t kind) : fKind(kind) {}

VQ7Event::VQ7Event(VQ7Command* command) : fKind(kQ7EventKindCommand), fCommand(command) {
  if (fCommand) {
    fCommand->Retain();
    // The value is split across the record: its low 16 bits go to v and its high 16 bits to h, so
    // 0x00030005 gives h 3 and v 5.
    uint32_t value = uint32_t(fCommand->GetValue());
    fRecord.what = kWhatCommand;
    fRecord.message = fCommand->GetCode();
    fRecord.when = Q7TickCount();
    fRecord.v = int16_t(value & 0xFFFF);
    fRecord.h = int16_t(value >> 16);
    // A negative parameter becomes a large unsigned value, e.g. -1 becomes 0xFFFF.
    fRecord.modifiers = uint16_t(fCommand->GetParameter());
  }
}

// Kind 0 matches none of the kinds GetWindowTargetForEvent checks, so such an event is routed by
// its record's code.
VQ7Event::VQ7Event(const EventQ7Record& record) : fKind(0), fRecord(record) {}

VQ7Event::VQ7Event(kelp::VEvent* event) : fKind(event ? event->GetClass() : 0), fToolboxEvent(event) {
  // Retained before the record is built, and released again only in the destructor.
  if (fToolboxEvent) fToolboxEvent->Retain();
  _BuildEventRecord();
}

VQ7Event::~VQ7Event() {
  if (fCommand) fCommand->Release();
  if (fToolboxEvent) fToolboxEvent->Release();
}

void VQ7Event::_BuildEventRecord() {
  // Without a wrapped event, or when a record code is already set, the record stays as it is.
  if (!fToolboxEvent || fRecord.what != 0) return;
  kelp::OsType eventClass = fToolboxEvent->GetClass();
  if (eventClass == kelp::kEventClassKey) {
    auto* key = static_cast<kelp::VKeyEvent*>(fToolboxEvent);
    // Any kind other than key down is recorded as key up.
    fRecord.what = key->GetKind() == kelp::kEventKindKeyDown ? kWhatKeyDown : kQ7WhatKeyUp;
    fRecord.message = GetKeyEventMacMessage(key);
    fRecord.modifiers = GetKeyEventMacModifiers(key);
  } else if (eventClass == kelp::kEventClassMouse) {
    auto* mouse = static_cast<kelp::VMouseEvent*>(fToolboxEvent);
    // Any kind other than mouse up is recorded as mouse down.
    fRecord.what = mouse->GetKind() == kelp::kEventKindMouseUp ? kWhatMouseUp : kWhatMouseDown;
    fRecord.h = TruncatedCoordinate(mouse->GetScreenPosition().x);
    fRecord.v = TruncatedCoordinate(mouse->GetScreenPosition().y);
    fRecord.modifiers = GetMouseEventMacModifiers(mouse);
  } else if (eventClass == kelp::kEventClassWheel) {
    auto* wheel = static_cast<kelp::VWheelEvent*>(fToolboxEvent);
    double dy = wheel->GetDeltaY(), dx = wheel->GetDeltaX();
    // A finite, non-zero vertical delta wins; otherwise the horizontal delta is used, or 0 when it
    // is not finite.
    bool vertical = dy != 0 && std::isfinite(dy);
    double delta = vertical ? dy : (std::isfinite(dx) ? dx : 0);
    fRecord.what = kQ7WhatWheel;
    // The clamp keeps the double inside the int64_t range before the conversion; e.g. -3.6 becomes
    // -3, stored as its two's-complement bit pattern.
    fRecord.message = uint64_t(int64_t(std::clamp(std::trunc(delta), -9.0e18, 9.0e18)));
    fRecord.h = TruncatedCoordinate(wheel->GetScreenPosition().x);
    fRecord.v = TruncatedCoordinate(wheel->GetScreenPosition().y);
    // The shift bit marks the delta as vertical; a horizontal delta has no modifier bits.
    fRecord.modifiers = vertical ? kQ7MacShiftKey : 0;
  } else {
    // Other event classes leave the record empty and without a time.
    return;
  }
  fRecord.when = Q7TickCount();
}

VQ7Event* VQ7Event::CreateFocusEvent(const VWindowRecord* window) {
  EventQ7Record record{};
  record.what = kWhatFocus;
  // The window's number is sign-extended into the message; getevent and GetWindowTargetForEvent
  // read it back through int64_t to int32_t.
  record.message = uint64_t(int64_t(Q7ProcessWindows().GetWindowID(window)));
  record.modifiers = 1;
  return new VQ7Event(record);
}

VQ7UpdateEvent::VQ7UpdateEvent(int32_t windowID) : VQ7Event(kQ7EventKindUpdate), fWindowID(windowID) {
  fRecord.what = kWhatUpdate;
  // Stored like the focus message, so the record alone names the window.
  fRecord.message = uint64_t(int64_t(windowID));
  fRecord.when = Q7TickCount();
}

bool VQ7UpdateEvent::DoExecute() {
  IQ7ProcessWindows& windows = Q7ProcessWindows();
  VQ7WindowState* state = windows.GetStateByID(fWindowID);
  // When the window no longer has a state, the event counts as handled and goes nowhere else.
  if (!state) return true;
  if (state->fForm) {
    // A form that is being drawn, or whose updates are suspended, is left alone and the event
    // counts as not handled.
    if (state->fDrawingCount > 0 || state->fUpdateEventsDisabled > 0) return false;
    IQ7FormRuntime* runtime = GetQ7FormRuntime();
    return runtime && runtime->HandleEvent(state->fForm, this);
  }
  // A window without a form draws nothing here; its update region is marked done.
  windows.TrashUpdateRegion(windows.FindWindowByID(fWindowID));
  return true;
}

VQ7EventInstaller::VQ7EventInstaller(VQ7Event* event) : fPrevious(GetCurrentQ7Event()), fInstalled(false) {
  // The previous event is retained before SetCurrentQ7Event releases it, so it survives until the
  // destructor puts it back.
  if (fPrevious) fPrevious->Retain();
  VQ7Scheduler* scheduler = VQ7Scheduler::sInstance;
  processinfo* record = scheduler ? scheduler->GetCurrentProcess() : nullptr;
  // Only a language process (number above 0) gets the event, and only then does the destructor
  // restore the previous one.
  fInstalled = record && record->fNumber > 0;
  if (fInstalled) SetCurrentQ7Event(event);
}

VQ7EventInstaller::~VQ7EventInstaller() {
  if (fInstalled) SetCurrentQ7Event(fPrevious);
  if (fPrevious) fPrevious->Release();
}

bool VQ7Event::Execute() {
  if (fExecuted) return true;
  bool handled = DoExecute();
  // Marked only after DoExecute returns; later calls return true without running it again.
  fExecuted = 1;
  return handled;
}

VQ7EventQueue::~VQ7EventQueue() {
  // The queue owns one reference to each event it still holds.
  for (VQ7Event* event : fEvents) event->Release();
}

void VQ7EventQueue::Enqueue(VQ7Event* event) {
  event->Retain();
  fEvents.push_back(event);
}

VQ7EventIterator::VQ7EventIterator(VQ7EventQueue* queue) : fQueue(queue) {
  // Without a queue the position stays unset, and every member checks fQueue before using it.
  if (fQueue) fPosition = fQueue->fEvents.begin();
}

VQ7EventIterator& VQ7EventIterator::operator++() {
  if (fQueue && fPosition != fQueue->fEvents.end()) ++fPosition;
  return *this;
}

VQ7Event* VQ7EventIterator::GetEvent() const {
  return fQueue && fPosition != fQueue->fEvents.end() ? *fPosition : nullptr;
}

VQ7Event* VQ7EventIterator::Dequeue() {
  if (!GetEvent()) return nullptr;
  VQ7Event* event = *fPosition;
  // erase returns the following position, so the iterator stays usable, and the queue's reference
  // passes to the caller.
  fPosition = fQueue->fEvents.erase(fPosition);
  return event;
}

void addevent(VQ7EventQueue* queue, VQ7Event* event) {
  if (!queue || !event) return;
  // Drag and drop (45) is never coalesced, whatever its kind.
  if (event->GetRecord().what != kWhatDragAndDrop) {
    if (event->GetKind() == kQ7EventKindWheel) {
      for (VQ7EventIterator it(queue); it.GetEvent(); ++it)
        if (it.GetEvent()->GetKind() == kQ7EventKindWheel) return;
    } else if (event->GetKind() == kQ7EventKindKey) {
      // While a repeat of a held key still waits, further key events add nothing but lag.
      for (VQ7EventIterator it(queue); it.GetEvent(); ++it) {
        VQ7Event* queued = it.GetEvent();
        if (queued->GetKind() != kQ7EventKindKey || !queued->GetToolboxEvent()) continue;
        // A queued key event whose flag byte is non-zero blocks every new key event until it is
        // taken.
        if (static_cast<kelp::VKeyEvent*>(queued->GetToolboxEvent())->GetFlagByte() != 0) return;
      }
    }
  }
  queue->Enqueue(event);
  // The limit is checked after appending, so it acts only from the 201st event on.
  if (queue->GetCount() <= kQ7EventQueueLimit) return;
  // The oldest mouse down or up, key down, auto-key or focus event is dropped, e.g. 201 events
  // fall back to 200. Updates, commands, wheel and key-up events are never dropped, so with none
  // of the listed codes the queue stays above the limit.
  for (VQ7EventIterator it(queue); it.GetEvent(); ++it) {
    int16_t what = it.GetEventRecord().what;
    if (what == kWhatMouseDown || what == kWhatMouseUp || what == kWhatKeyDown || what == kWhatAutoKey ||
        what == kWhatFocus) {
      it.Dequeue()->Release();
      return;
    }
  }
}

VQ7Event* PollQ7UpdateEvent(int32_t number, bool askPolling) {
  VQ7Scheduler* scheduler = VQ7Scheduler::sInstance;
  // Once Record succeeds the scheduler exists, so the dereference below needs no further check;
  // noDirectUpdate above 0 suppresses every update event.
  if (!Record(number) || noDirectUpdate > 0) return nullptr;
  if (askPolling && !scheduler->WithSystemEventPolling()) return nullptr;
  IQ7ProcessWindows& windows = Q7ProcessWindows();
  VQ7WindowState* state = windows.GetFirstDirtyWindowStateEligibleForUpdate(number);
  // A window that is being drawn gets no update event until its drawing count is back at 0.
  if (!state || state->fDrawingCount != 0) return nullptr;
  // The new event has one reference, which goes to the caller.
  return new VQ7UpdateEvent(windows.GetStateWindowID(state));
}

bool HasQ7EventsForProcess(int32_t number) {
  processinfo* record = Record(number);
  if (!record) return false;
  if (record->fEventQueue && record->fEventQueue->GetCount() > 0) return true;
  // The same conditions as PollQ7UpdateEvent with askPolling, so this answers true exactly when
  // getevent would find something.
  if (noDirectUpdate > 0 || !VQ7Scheduler::sInstance->WithSystemEventPolling()) return false;
  VQ7WindowState* state = Q7ProcessWindows().GetFirstDirtyWindowStateEligibleForUpdate(number);
  return state && state->fDrawingCount == 0;
}

VQ7Event* getevent(int32_t number, bool remove) {
  // The queues and the windows belong to the main thread.
  if (!Q7OnMainThread()) return nullptr;
  processinfo* record = Record(number);
  if (!record || !record->fEventQueue) return nullptr;
  // The loop repeats only after dropping a focus event whose window has closed.
  for (;;) {
    VQ7EventIterator it(record->fEventQueue);
    VQ7Event* first = it.GetEvent();
    VQ7Event* event = nullptr;
    if (!first) {
      // With an empty queue the only thing to take is a polled update event, which may be null.
      event = PollQ7UpdateEvent(number, true);
    } else {
      bool input = first->GetKind() == kQ7EventKindMouse || first->GetKind() == kQ7EventKindKey;
      // An update goes before a queued mouse or key event only when the last event taken was not
      // an update, so updates and input alternate: with a mouse event queued and a dirty window,
      // the first call gives the update and the second the mouse event.
      if (input && !record->fLastWasUpdate) event = PollQ7UpdateEvent(number, true);
      if (!event) {
        if (remove) {
          event = it.Dequeue();
          const EventQ7Record& taken = event->GetRecord();
          if (taken.what == kWhatFocus && !Q7ProcessWindows().FindWindowByID(int32_t(int64_t(taken.message)))) {
            event->Release();  // its window closed
            continue;
          }
        } else {
          event = first;
          // A peek adds a reference, so the caller releases what it gets in every case.
          event->Retain();
        }
      }
    }
    // The alternation flag changes only when an event is taken, never on a peek.
    if (remove) record->fLastWasUpdate = event && event->GetRecord().what == kWhatUpdate ? 1 : 0;
    return event;
  }
}

VQ7Event* ProcessPostQ7Event(VQ7Event* event, int32_t number) {
  if (!event) return nullptr;
  if (!Q7OnMainThread()) {
    // Retained so the event outlives this call until the main thread has queued it; the lambda
    // gives that reference back.
    event->Retain();
    RunNowOrOnMainThread([event, number] {
      ProcessPostQ7Event(event, number);
      event->Release();
    });
    return nullptr;
  }
  processinfo* record = Record(number);
  // The event is handed back when there is no such process or the record has no queue.
  if (!record || !record->fEventQueue) return event;
  addevent(record->fEventQueue, event);
  return nullptr;
}

void ProcessPostEvent(const EventQ7Record* record, int32_t number) {
  if (!record) return;
  auto* event = new VQ7Event(*record);
  ProcessPostQ7Event(event, number);
  // The creator's reference is released whether the event was queued or not; the queue holds its
  // own.
  event->Release();
}

void PostQ7Command(int32_t number, VQ7Command* command) {
  if (!command) return;
  auto* event = new VQ7Event(command);
  ProcessPostQ7Event(event, number);
  event->Release();
}

void ProcessPostVEvent(kelp::VEvent* event, int32_t number) {
  if (!event) return;
  auto* wrapped = new VQ7Event(event);
  ProcessPostQ7Event(wrapped, number);
  wrapped->Release();
}

void PostQ7Command(int32_t number, uint32_t code, int16_t parameter, int32_t value) {
  // The choice of the target reads the windows, which belong to the main thread.
  RunNowOrOnMainThread([number, code, parameter, value] {
    int32_t target = number;
    int32_t windowID = 0;
    if (number == -1) {
      bool editing = IsEditingCommand(code);
      IQ7ProcessWindows& windows = Q7ProcessWindows();
      // Editing commands follow the keyboard focus, every other command the front document window.
      VWindowRecord* window = editing ? windows.GetKeyboardFocus() : windows.GetFrontDocumentWindow();
      windowID = windows.GetWindowID(window);
      if (windowID != 0) {
        target = windows.GetOwnerByID(windowID);
      } else if (!editing) {
        target = GetFrontProcessQ7(false);
      }
    }
    // The window's number rides along in the command, so GetWindowTargetForEvent finds the same
    // window again.
    auto* command = new VQ7Command(code, parameter, value, kelp::VString(), windowID);
    PostQ7Command(target, command);
    command->Release();
  });
}

void PostQ7CommandTargetingWindow(int32_t windowID, uint32_t code, int16_t parameter, int32_t value,
                                  const kelp::VString& text) {
  // text is captured by copy, since the work may run later on the main thread after the caller's
  // string is gone.
  RunNowOrOnMainThread([windowID, code, parameter, value, text] {
    auto* command = new VQ7Command(code, parameter, value, text, windowID);
    // With no window of that number the owner is -1, which takes nothing, so the command is
    // dropped.
    PostQ7Command(Q7ProcessWindows().GetOwnerByID(windowID), command);
    command->Release();
  });
}

VWindowRecord* GetWindowTargetForEvent(VQ7Event* event, int16_t* part) {
  // Reset first, so callers read 0 for every path that finds no target.
  if (part) *part = 0;
  if (!event || !Q7OnMainThread()) return nullptr;
  IQ7ProcessWindows& windows = Q7ProcessWindows();
  switch (event->GetKind()) {
    case kQ7EventKindCommand:
      return event->GetCommand() ? windows.FindWindowByID(event->GetCommand()->GetWindowID()) : nullptr;
    case kQ7EventKindKey: {
      VWindowRecord* capture = windows.GetCaptureWindow();
      // A window holding the mouse capture also takes the keys, before the focus.
      return capture ? capture : windows.GetSystemFocus();
    }
    case kQ7EventKindMouse: {
      auto* mouse = static_cast<kelp::VMouseEvent*>(event->GetToolboxEvent());
      if (!mouse) return nullptr;
      VWindowRecord* capture = windows.GetCaptureWindow();
      if (mouse->GetKind() == kelp::kEventKindMouseDown) {
        VWindowRecord* hit = windows.FindWindowByHit(mouse->GetScreenPosition());
        // A capture held by another window takes the click; a click in the capturing window itself
        // is reported in its content (3).
        if (capture && capture != hit) return capture;
        if (hit && part) *part = 3;
        return hit;
      }
      if (mouse->GetKind() == kelp::kEventKindMouseUp) {
        VWindowRecord* hit = windows.FindWindowByHit(mouse->GetScreenPosition());
        if (capture && capture != hit) return capture;
        VWindowRecord* wantsUp = windows.GetWantsMouseUpWindow();
        // On mouse up, a capture wins, then the window that asked for the mouse up, then the
        // window under the pointer.
        if (wantsUp && wantsUp != hit) return wantsUp;
        return hit;
      }
      // Other mouse kinds, such as moves, have no target window.
      return nullptr;
    }
    case kQ7EventKindWheel: {
      auto* wheel = static_cast<kelp::VWheelEvent*>(event->GetToolboxEvent());
      VWindowRecord* hit = wheel ? windows.FindWindowByHit(wheel->GetScreenPosition()) : nullptr;
      if (!hit) hit = windows.GetKeyboardFocus();
      // The wheel goes to the window under the pointer, else the keyboard focus, else the front
      // window without floating windows.
      return hit ? hit : windows.GetFrontWindow(false);
    }
    default:
      break;
  }
  // Kinds not handled above, such as raw legacy records of kind 0, are routed by their record
  // code.
  const EventQ7Record& record = event->GetRecord();
  switch (record.what) {
    case kWhatFocus:
      return windows.FindWindowByID(int32_t(int64_t(record.message)));
    case kWhatDragAndDrop:
      // The drag's global position is in the record.
      return windows.FindWindowByHit(kelp::VEventPoint{double(record.h), double(record.v)});
    case kQ7WhatNextMouseUp: {
      if (part) *part = 3;
      return windows.GetWantsMouseUpWindow();
    }
    default:
      return nullptr;
  }
}

int32_t GetProcessTargetForEvent(VQ7Event* event) {
  if (!event) return -1;
  VWindowRecord* window = GetWindowTargetForEvent(event, nullptr);
  // An event without a window goes to the front process.
  return window ? Q7ProcessWindows().GetOwner(window) : GetFrontProcessQ7(false);
}

void processpostevent(VQ7Event* event) {
  if (!event) return;
  event->Retain();
  RunNowOrOnMainThread([event] {
    int32_t target = GetProcessTargetForEvent(event);
    // Events for no process (-1) or for the process getpriorityevent answers are not queued.
    if (target != -1 && target != getpriorityevent()) ProcessPostQ7Event(event, target);
    event->Release();
  });
}

VQ7Event* GetCurrentQ7Event() {
  processinfo* record = RunningRecord();
  // Each process record keeps its own current event; the main fiber has none.
  return record ? record->fCurrentEvent : nullptr;
}

void SetCurrentQ7Event(VQ7Event* event) {
  processinfo* record = RunningRecord();
  if (!record) return;
  // Retained before the old one is released, so setting the event that is already current does not
  // free it.
  if (event) event->Retain();
  if (record->fCurrentEvent) record->fCurrentEvent->Release();
  record->fCurrentEvent = event;
}

VQ7Event* GetProcessCurrentQ7Event(int32_t number) {
  processinfo* record = Record(number);
  // Unlike GetCurrentQ7Event this does not exclude number 0, so any valid slot is read.
  return record ? record->fCurrentEvent : nullptr;
}
