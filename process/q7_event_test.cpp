// Events and their queues: the legacy record of a command, Execute running once, the queue's
// coalescing and limit, and posting to the queue of a process's scheduler record.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "process/q7_event.h"
#include "process/q7_scheduler.h"
#include "process/q7_task_launch.h"
#include "process/task_manager.h"

namespace {

using kelp::VRefPtr;

constexpr uint32_t kCopy = 0x434F5059;  // 'COPY'

VRefPtr<VQ7Event> Adopt(VQ7Event* event) { return VRefPtr<VQ7Event>::Adopt(event); }

VRefPtr<VQ7Event> Command(uint32_t code, int16_t parameter, int32_t value) {
  auto command = VRefPtr<VQ7Command>::Adopt(new VQ7Command(code, parameter, value, kelp::VString(), 0));
  return Adopt(new VQ7Event(command.Get()));
}

VRefPtr<VQ7Event> Legacy(int16_t what) {
  EventQ7Record record{};
  record.what = what;
  return Adopt(new VQ7Event(record));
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
  auto legacy = Adopt(new VQ7Event(raw));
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
  auto wheel = Adopt(new VQ7Event(kQ7EventKindWheel));
  auto wheel2 = Adopt(new VQ7Event(kQ7EventKindWheel));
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

template <class Done>
bool Cycle(Done done) {
  auto start = std::chrono::steady_clock::now();
  while (!done()) {
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5)) return false;
    VQ7Scheduler::sInstance->scanprocess(true, true);
  }
  return true;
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
  auto peeked = Adopt(getevent(b, false));
  ASSERT_TRUE(peeked);
  auto taken = Adopt(getevent(b, true));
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
  ASSERT_TRUE(Cycle([] { return VQ7TaskManager::Get()->CountActiveTasks() == 0; }));
  ASSERT_TRUE(Cycle([&] { return VQ7Scheduler::sInstance->GetProcess(a) == nullptr; }));
  EXPECT_EQ(ProcessPostQ7Event(event.Get(), a), event.Get());
  EXPECT_EQ(getevent(a, true), nullptr);
  deinitprocesses();
}

}  // namespace
