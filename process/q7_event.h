// Events of the language processes: VQ7Event wraps what reaches a process (a command, or a legacy
// event record that dialogs, forms and plug-ins read as is), VQ7EventQueue is the queue each process
// record of the scheduler keeps, and addevent / getevent put events in and take them out with the
// queue's coalescing and limit rules. Queues belong to the main thread: only code running there
// (the main fiber and the cooperative processes) touches them.
#pragma once

#include <cstdint>
#include <list>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VEvent;
class VKeyEvent;
class VMouseEvent;
}  // namespace kelp
class VWindowRecord;

// The legacy event record: 20 bytes, fields on 2-byte boundaries, native byte order.
#pragma pack(push, 2)
struct EventQ7Record {
  int16_t what;
  uint64_t message;
  uint32_t when;  // ticks (sixtieths of a second)
  int16_t v;
  int16_t h;
  uint16_t modifiers;
};
#pragma pack(pop)
static_assert(sizeof(EventQ7Record) == 20, "the legacy event record is 20 bytes");

// Four-character kinds of events.
constexpr uint32_t kQ7EventKindKey = 0x6B457674;      // 'kEvt'
constexpr uint32_t kQ7EventKindMouse = 0x6D457674;    // 'mEvt'
constexpr uint32_t kQ7EventKindWheel = 0x77457674;    // 'wEvt'
constexpr uint32_t kQ7EventKindCommand = 0x7137636D;  // 'q7cm'
constexpr uint32_t kQ7EventKindUpdate = 0x64457674;   // 'dEvt'

// Legacy event codes (the what of the record).
constexpr int16_t kQ7WhatMouseDown = 1;
constexpr int16_t kQ7WhatMouseUp = 2;
constexpr int16_t kQ7WhatKeyDown = 3;
constexpr int16_t kQ7WhatKeyUp = 4;
constexpr int16_t kQ7WhatAutoKey = 5;
constexpr int16_t kQ7WhatUpdate = 6;
constexpr int16_t kQ7WhatFocus = 38;
constexpr int16_t kQ7WhatWheel = 39;
constexpr int16_t kQ7WhatCommand = 40;
constexpr int16_t kQ7WhatDragAndDrop = 45;
constexpr int16_t kQ7WhatNextMouseUp = 47;

// The classic modifier bits of legacy records.
constexpr uint16_t kQ7MacCommandKey = 256;
constexpr uint16_t kQ7MacShiftKey = 512;
constexpr uint16_t kQ7MacCapsLockKey = 1024;
constexpr uint16_t kQ7MacOptionKey = 2048;
constexpr uint16_t kQ7MacControlKey = 4096;

// The legacy key message of a key event: the character (in the Mac script) in the low byte, the
// Mac virtual key code in the next; named keys have fixed messages.
uint32_t GetKeyEventMacMessage(const kelp::VKeyEvent* event);
// The classic modifier bits of a key event (only shift, caps lock and option for typed text).
uint16_t GetKeyEventMacModifiers(const kelp::VKeyEvent* event);
// The classic modifier bits of a mouse event (control also for a contextual click).
uint16_t GetMouseEventMacModifiers(const kelp::VMouseEvent* event);
// The five modifier flags of an event moved to the classic bits.
uint16_t KeyModifiersToMacModifiers(uint32_t modifiers);

// A posted application command: its code (a four-character code such as 'COPY'), a parameter, a
// value, a text and the ID of the window it is for (0: none). Created with one reference.
class VQ7Command : public kelp::VObject, public kelp::IRefCountable {
 public:
  VQ7Command(uint32_t code, int16_t parameter, int32_t value, const kelp::VString& text, int32_t windowID)
      : fCode(code), fParameter(parameter), fValue(value), fText(text), fWindowID(windowID) {}
  uint32_t GetCode() const { return fCode; }
  int16_t GetParameter() const { return fParameter; }
  int32_t GetValue() const { return fValue; }
  const kelp::VString& GetText() const { return fText; }
  int32_t GetWindowID() const { return fWindowID; }

 protected:
  ~VQ7Command() override = default;

 private:
  uint32_t fCode;
  int16_t fParameter;
  int32_t fValue;
  kelp::VString fText;
  int32_t fWindowID;
};

// An event for a language process. Created with one reference, which its creator releases once the
// event is queued or consumed.
class VQ7Event : public kelp::VObject, public kelp::IRefCountable {
 public:
  // An event of that kind with an empty record (the base of other events).
  explicit VQ7Event(uint32_t kind);
  // A command event (kind 'q7cm', record code 40); the command is retained.
  explicit VQ7Event(VQ7Command* command);
  // An event of kind 0 carrying a legacy record as it is.
  explicit VQ7Event(const EventQ7Record& record);
  // Wraps a key, mouse or wheel event of the window layer (retained); its kind is the event's class
  // and the record is built from it.
  explicit VQ7Event(kelp::VEvent* event);
  // A new focus event (code 38) for the window (one reference, the caller's).
  static VQ7Event* CreateFocusEvent(const VWindowRecord* window);

  kelp::VEvent* GetToolboxEvent() const { return fToolboxEvent; }

  uint32_t GetKind() const { return fKind; }
  const EventQ7Record& GetRecord() const { return fRecord; }
  VQ7Command* GetCommand() const { return fCommand; }
  bool IsExecuted() const { return fExecuted != 0; }

  // Runs DoExecute once: true at once when it ran before, else its answer.
  bool Execute();

 protected:
  ~VQ7Event() override;
  // Whether the event handled itself; false: it goes to the form driver.
  virtual bool DoExecute() { return false; }
  // Fills the record from the wrapped event, unless the record already has a code.
  void _BuildEventRecord();

  uint32_t fKind;
  kelp::VEvent* fToolboxEvent = nullptr;  // retained
  EventQ7Record fRecord{};
  uint8_t fExecuted = 0;
  VQ7Command* fCommand = nullptr;  // retained
};

// The event the scheduler makes for a window of a process that needs drawing: kind 'dEvt', code 6,
// the window's reference number in the message.
class VQ7UpdateEvent : public VQ7Event {
 public:
  explicit VQ7UpdateEvent(int32_t windowID);
  int32_t GetWindowID() const { return fWindowID; }

 protected:
  // A window without form is marked drawn (handled); a form draws it unless it is being drawn or its
  // updates are suspended (not handled: the event goes on to the form driver).
  bool DoExecute() override;

 private:
  int32_t fWindowID;
};

// Installs an event as the running process's current event for the life of the guard.
class VQ7EventInstaller : public kelp::VObject {
 public:
  explicit VQ7EventInstaller(VQ7Event* event);
  ~VQ7EventInstaller() override;
  VQ7EventInstaller(const VQ7EventInstaller&) = delete;
  VQ7EventInstaller& operator=(const VQ7EventInstaller&) = delete;

 private:
  VQ7Event* fPrevious;  // retained; null when no process ran
  bool fInstalled;
};

// The ordered events of one process, oldest first (each retained).
class VQ7EventQueue : public kelp::VObject {
 public:
  VQ7EventQueue() = default;
  ~VQ7EventQueue() override;
  VQ7EventQueue(const VQ7EventQueue&) = delete;
  VQ7EventQueue& operator=(const VQ7EventQueue&) = delete;

  // Appends event, retained (no coalescing: that is addevent's).
  void Enqueue(VQ7Event* event);
  int32_t GetCount() const { return int32_t(fEvents.size()); }

 private:
  friend class VQ7EventIterator;
  std::list<VQ7Event*> fEvents;
};

// A position in a queue, from its first event to past the last.
class VQ7EventIterator : public kelp::VObject {
 public:
  explicit VQ7EventIterator(VQ7EventQueue* queue);
  VQ7EventIterator& operator++();
  // The event at the position (borrowed), null at the end or without a queue.
  VQ7Event* GetEvent() const;
  const EventQ7Record& GetEventRecord() const { return GetEvent()->GetRecord(); }
  // Unlinks the event at the position and hands the queue's reference to the caller; the position
  // moves to the following event. Null at the end.
  VQ7Event* Dequeue();

 private:
  VQ7EventQueue* fQueue;
  std::list<VQ7Event*>::iterator fPosition;
};

// The most events a queue holds before addevent drops the oldest input event.
constexpr int32_t kQ7EventQueueLimit = 200;

// Queues event (retained by the queue): a wheel event is dropped while the queue holds one, and a key
// event while the queue holds a repeat of a held key (not for drag and drop, code 45); past the limit
// the oldest mouse, key, auto-key or focus event is dropped.
void addevent(VQ7EventQueue* queue, VQ7Event* event);
// The next event of process number with a reference for the caller, or null; with remove it leaves
// the queue. The update event of a dirty window comes before a queued key or mouse event (unless the
// last event taken was an update) and when the queue is empty; focus events of closed windows are
// dropped.
VQ7Event* getevent(int32_t number, bool remove);
// The update event of a dirty window of process number (one reference), or null; askPolling: none
// while system event polling is off.
VQ7Event* PollQ7UpdateEvent(int32_t number, bool askPolling);
// Whether process number has something to take: a queued event or a window to draw.
bool HasQ7EventsForProcess(int32_t number);
// Queues event to process number: null when queued, else the event itself (the caller keeps its own
// reference in both cases). Unknown processes and records without a queue take nothing. Called off
// the main thread, the event is carried to the main thread, which queues it (the answer is null).
VQ7Event* ProcessPostQ7Event(VQ7Event* event, int32_t number);
// Wraps a window-layer event and queues it to process number.
void ProcessPostVEvent(kelp::VEvent* event, int32_t number);
// Queues event to the process of its target window, unless that is no process or the priority
// process.
void processpostevent(VQ7Event* event);
// The window an event is for (null: none) and, when part is given, where in it (3 the content, 0
// otherwise); and the process of that window, the front process for none, -1 for a null event.
VWindowRecord* GetWindowTargetForEvent(VQ7Event* event, int16_t* part);
int32_t GetProcessTargetForEvent(VQ7Event* event);
// Wraps the record in a new event and queues it to process number.
void ProcessPostEvent(const EventQ7Record* record, int32_t number);
// Wraps command in an event and queues it to process number; nothing for a null command.
void PostQ7Command(int32_t number, VQ7Command* command);
// Builds a command and posts it. Process -1 picks the target: the process of the focus window for an
// editing command (none: dropped), else of the front document window, else the front process.
void PostQ7Command(int32_t number, uint32_t code, int16_t parameter, int32_t value);
// Posts a command for the window of that reference number to the window's process.
void PostQ7CommandTargetingWindow(int32_t windowID, uint32_t code, int16_t parameter, int32_t value,
                                  const kelp::VString& text);

// The current event of the running process (borrowed), null when no language process runs.
VQ7Event* GetCurrentQ7Event();
// Replaces it (the new one retained, the old one released); nothing when no process runs.
void SetCurrentQ7Event(VQ7Event* event);
// The current event of the record of process number (borrowed), or null.
VQ7Event* GetProcessCurrentQ7Event(int32_t number);

// Ticks (sixtieths of a second) of the scheduler's clock, as legacy records carry them.
uint32_t Q7TickCount();
