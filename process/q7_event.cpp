#include "process/q7_event.h"

#include "process/q7_scheduler.h"

namespace {

// Legacy event codes.
constexpr int16_t kWhatMouseDown = 1;
constexpr int16_t kWhatMouseUp = 2;
constexpr int16_t kWhatKeyDown = 3;
constexpr int16_t kWhatAutoKey = 5;
constexpr int16_t kWhatUpdate = 6;
constexpr int16_t kWhatFocus = 38;
constexpr int16_t kWhatCommand = 40;
constexpr int16_t kWhatDragAndDrop = 45;

processinfo* Record(int32_t number) {
  VQ7Scheduler* scheduler = VQ7Scheduler::sInstance;
  if (!scheduler || number < 0 || number >= scheduler->CountSlots()) return nullptr;
  return scheduler->GetProcess(number);
}

// The record of the running language process (never the main fiber's).
processinfo* RunningRecord() {
  VQ7Scheduler* scheduler = VQ7Scheduler::sInstance;
  processinfo* record = scheduler ? scheduler->GetCurrentProcess() : nullptr;
  return record && record->fNumber > 0 ? record : nullptr;
}

}  // namespace

uint32_t Q7TickCount() { return uint32_t(Q7AbsoluteTime() * 60 / 1000000); }

VQ7Event::VQ7Event(uint32_t kind) : fKind(kind) {}

VQ7Event::VQ7Event(VQ7Command* command) : fKind(kQ7EventKindCommand), fCommand(command) {
  if (fCommand) {
    fCommand->Retain();
    uint32_t value = uint32_t(fCommand->GetValue());
    fRecord.what = kWhatCommand;
    fRecord.message = fCommand->GetCode();
    fRecord.when = Q7TickCount();
    fRecord.v = int16_t(value & 0xFFFF);
    fRecord.h = int16_t(value >> 16);
    fRecord.modifiers = uint16_t(fCommand->GetParameter());
  }
}

VQ7Event::VQ7Event(const EventQ7Record& record) : fKind(0), fRecord(record) {}

VQ7Event::~VQ7Event() {
  if (fCommand) fCommand->Release();
}

bool VQ7Event::Execute() {
  if (fExecuted) return true;
  bool handled = DoExecute();
  fExecuted = 1;
  return handled;
}

VQ7EventQueue::~VQ7EventQueue() {
  for (VQ7Event* event : fEvents) event->Release();
}

void VQ7EventQueue::Enqueue(VQ7Event* event) {
  event->Retain();
  fEvents.push_back(event);
}

VQ7EventIterator::VQ7EventIterator(VQ7EventQueue* queue) : fQueue(queue) {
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
  fPosition = fQueue->fEvents.erase(fPosition);
  return event;
}

void addevent(VQ7EventQueue* queue, VQ7Event* event) {
  if (!queue || !event) return;
  if (event->GetRecord().what != kWhatDragAndDrop && event->GetKind() == kQ7EventKindWheel) {
    for (VQ7EventIterator it(queue); it.GetEvent(); ++it)
      if (it.GetEvent()->GetKind() == kQ7EventKindWheel) return;
  }
  queue->Enqueue(event);
  if (queue->GetCount() <= kQ7EventQueueLimit) return;
  for (VQ7EventIterator it(queue); it.GetEvent(); ++it) {
    int16_t what = it.GetEventRecord().what;
    if (what == kWhatMouseDown || what == kWhatMouseUp || what == kWhatKeyDown || what == kWhatAutoKey ||
        what == kWhatFocus) {
      it.Dequeue()->Release();
      return;
    }
  }
}

VQ7Event* getevent(int32_t number, bool remove) {
  processinfo* record = Record(number);
  if (!record || !record->fEventQueue) return nullptr;
  // Update events come from the window layer's dirty windows; without windows kept per process there
  // are none, so the queue's first event is the answer.
  VQ7EventIterator it(record->fEventQueue);
  VQ7Event* event = it.GetEvent();
  if (!event) return nullptr;
  if (remove) {
    event = it.Dequeue();
    record->fLastWasUpdate = event->GetRecord().what == kWhatUpdate ? 1 : 0;
  } else {
    event->Retain();
  }
  return event;
}

VQ7Event* ProcessPostQ7Event(VQ7Event* event, int32_t number) {
  if (!event) return nullptr;
  processinfo* record = Record(number);
  if (!record || !record->fEventQueue) return event;
  addevent(record->fEventQueue, event);
  return nullptr;
}

void ProcessPostEvent(const EventQ7Record* record, int32_t number) {
  if (!record) return;
  auto* event = new VQ7Event(*record);
  ProcessPostQ7Event(event, number);
  event->Release();
}

void PostQ7Command(int32_t number, VQ7Command* command) {
  if (!command) return;
  auto* event = new VQ7Event(command);
  ProcessPostQ7Event(event, number);
  event->Release();
}

VQ7Event* GetCurrentQ7Event() {
  processinfo* record = RunningRecord();
  return record ? record->fCurrentEvent : nullptr;
}

void SetCurrentQ7Event(VQ7Event* event) {
  processinfo* record = RunningRecord();
  if (!record) return;
  if (event) event->Retain();
  if (record->fCurrentEvent) record->fCurrentEvent->Release();
  record->fCurrentEvent = event;
}

VQ7Event* GetProcessCurrentQ7Event(int32_t number) {
  processinfo* record = Record(number);
  return record ? record->fCurrentEvent : nullptr;
}
