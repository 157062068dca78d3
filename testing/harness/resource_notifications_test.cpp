// Design-resource changes reach the listeners of real language processes: each process runs its own
// messages, once and in order, when it checks them; the listener of a process that ended is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/basalt/vtask.h"
#include "process/q7_task.h"
#include "process/q7_task_launch.h"
#include "process/task_manager.h"
#include "structure/pseudo_resources.h"
#include "testing/harness/language_harness.h"

namespace {

using kelp::VRefPtr;

constexpr uint32_t kForm = 0x464F5137;  // 'FOQ7'

std::mutex sHeardMutex;
std::vector<std::string> sHeard[3];
std::atomic<int> sReady{0};
std::atomic<bool> sCheck{false};
std::atomic<int32_t> sCheckedIn[3];

void Record(int who, uint32_t type, int32_t id, int16_t kind) {
  std::lock_guard lock(sHeardMutex);
  sHeard[who].push_back(std::to_string(type == kForm) + "/" + std::to_string(id) + "/" + std::to_string(kind));
}
void HeardA(uint32_t type, int32_t id, int16_t kind) { Record(0, type, id, kind); }
void HeardB(uint32_t type, int32_t id, int16_t kind) { Record(1, type, id, kind); }
void HeardC(uint32_t type, int32_t id, int16_t kind) { Record(2, type, id, kind); }

template <ResMessageFunction proc, int who>
void Listen(VQ7TaskConcrete* process, kelp::IRefCountable*) {
  CPseudoResManager::AddListener(kForm, proc);
  ++sReady;
  if (who == 2) return;  // ends at once
  while (!sCheck) kelp::VTask::Sleep(1);
  sCheckedIn[who] = process->GetNumber();
  CPseudoResManager::CheckResMessages();
  CPseudoResManager::CheckResMessages();  // each message runs once
}

template <class Condition>
bool WaitUntil(Condition condition) {
  for (int i = 0; i < 10000 && !condition(); ++i) kelp::VTask::Sleep(1);
  return condition();
}

TEST(ResourceNotifications, ReachEachListeningProcessOnceInOrder) {
  VLanguageHarness harness;  // its language root connects the listeners to the processes
  // The program's own listeners (an application database opened earlier leaves its filters' one).
  const int32_t programListeners = VResListenerArray::CountListeners();
  int32_t numbers[3];
  Q7TaskEntry entries[3] = {&Listen<&HeardA, 0>, &Listen<&HeardB, 1>, &Listen<&HeardC, 2>};
  for (int i = 0; i < 3; ++i) {
    numbers[i] = NewQ7Task(entries[i], 0, kelp::VString("Listener"), kTaskKindNewProcess, 0, nullptr, nullptr);
    ASSERT_GT(numbers[i], 0);
  }
  ASSERT_TRUE(WaitUntil([] { return sReady == 3; }));
  auto ended = VRefPtr<VQ7Task>::Adopt(VQ7TaskManager::Get()->GetTask(numbers[2]));
  ASSERT_TRUE(!ended || WaitUntil([&] { return ended->GetTask()->IsDead(); }));

  CPseudoResManager::NotifyResChanged(kForm, 3, kResChangeAdded);
  CPseudoResManager::NotifyResChanged(0x54455854, 3, kResChangeAdded);  // nobody listens to 'TEXT'
  CPseudoResManager::NotifyResChanged(kForm, 3, kResChangeData);
  CPseudoResManager::NotifyResChanged(kForm, 0, kResChangeTypeRemoved);
  // Nothing runs until the processes check their messages.
  {
    std::lock_guard lock(sHeardMutex);
    EXPECT_TRUE(sHeard[0].empty() && sHeard[1].empty());
  }
  sCheck = true;
  auto first = VRefPtr<VQ7Task>::Adopt(VQ7TaskManager::Get()->GetTask(numbers[0]));
  auto second = VRefPtr<VQ7Task>::Adopt(VQ7TaskManager::Get()->GetTask(numbers[1]));
  for (auto* process : {first.Get(), second.Get()}) {
    if (process) {
      ASSERT_TRUE(WaitUntil([&] { return process->GetTask()->IsDead(); }));
    }
  }

  std::vector<std::string> expected{"1/3/3", "1/3/1", "1/0/5"};
  std::lock_guard lock(sHeardMutex);
  EXPECT_EQ(sHeard[0], expected);
  EXPECT_EQ(sHeard[1], expected);
  EXPECT_TRUE(sHeard[2].empty());
  EXPECT_EQ(sCheckedIn[0], numbers[0]);
  EXPECT_EQ(sCheckedIn[1], numbers[1]);
  // The processes' listeners left with them.
  EXPECT_EQ(VResListenerArray::CountListeners(), programListeners);
}

}  // namespace
