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

  uint32_t fKind;
  EventQ7Record fRecord{};
  uint8_t fExecuted = 0;
  VQ7Command* fCommand = nullptr;  // retained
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

// Queues event (retained by the queue): a wheel event is dropped while the queue holds one (not for
// drag and drop, code 45); past the limit the oldest mouse, key, auto-key or focus event is dropped.
void addevent(VQ7EventQueue* queue, VQ7Event* event);
// The next event of process number with a reference for the caller, or null; with remove it leaves
// the queue.
VQ7Event* getevent(int32_t number, bool remove);
// Queues event to process number: null when queued, else the event itself (the caller keeps its own
// reference in both cases). Unknown processes and records without a queue take nothing.
VQ7Event* ProcessPostQ7Event(VQ7Event* event, int32_t number);
// Wraps the record in a new event and queues it to process number.
void ProcessPostEvent(const EventQ7Record* record, int32_t number);
// Wraps command in an event and queues it to process number; nothing for a null command.
void PostQ7Command(int32_t number, VQ7Command* command);

// The current event of the running process (borrowed), null when no language process runs.
VQ7Event* GetCurrentQ7Event();
// Replaces it (the new one retained, the old one released); nothing when no process runs.
void SetCurrentQ7Event(VQ7Event* event);
// The current event of the record of process number (borrowed), or null.
VQ7Event* GetProcessCurrentQ7Event(int32_t number);

// Ticks (sixtieths of a second) of the scheduler's clock, as legacy records carry them.
uint32_t Q7TickCount();
