// Benchmark of the cooperative scheduler against the task layer's raw fiber switch, in the same run:
// two cooperative processes that give control away at once (YieldNow) while the main fiber runs the
// scheduler's cycle as the main loop does, against two bare fibers switching to each other. Each
// iteration is 10,000 switches from one process (or fiber) to the other.
// Run: build/release/bench/scheduler_bench  (the table at the end gives the ratio; goal <= 3)
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/ratio_reporter.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "process/q7_scheduler.h"
#include "process/q7_task_launch.h"
#include "process/task_manager.h"

namespace {

constexpr int64_t kSwitches = 10000;

// ----- Bare fibers: a and b switch to each other until the count is reached, then a gives the thread
// back to the main task.
int64_t sCount = 0;
int64_t sTarget = 0;
bool sEnd = false;
kelp::VTask* sFibers[2] = {};

kelp::sLONG FiberA(kelp::VTask*) {
  for (;;) {
    while (sCount < sTarget) {
      ++sCount;
      kelp::VTaskMgr::YieldToFiber(sFibers[1]);
    }
    if (sEnd) break;
    kelp::VTaskMgr::YieldToFiber(kelp::VTask::GetMain());
  }
  kelp::VTaskMgr::YieldToFiber(sFibers[1]);  // lets b end too
  return 0;
}

kelp::sLONG FiberB(kelp::VTask*) {
  while (!sEnd) {
    ++sCount;
    kelp::VTaskMgr::YieldToFiber(sFibers[0]);
  }
  return 0;
}

void BM_RawFiberSwitch(benchmark::State& state) {
  kelp::VTask::GetCurrent();
  sFibers[0] = new kelp::VTask(nullptr, 65536, kelp::eTaskStyleFiber, &FiberA);
  sFibers[1] = new kelp::VTask(nullptr, 65536, kelp::eTaskStyleFiber, &FiberB);
  sFibers[0]->Run();
  sFibers[1]->Run();
  sCount = 0;
  sEnd = false;
  for (auto _ : state) {
    sTarget = sCount + kSwitches;
    kelp::VTaskMgr::YieldToFiber(sFibers[0]);
  }
  sEnd = true;
  sTarget = sCount;
  while (!sFibers[0]->IsDead() || !sFibers[1]->IsDead()) {
    if (!sFibers[0]->IsDead()) kelp::VTaskMgr::YieldToFiber(sFibers[0]);
    if (!sFibers[1]->IsDead()) kelp::VTaskMgr::YieldToFiber(sFibers[1]);
  }
  sFibers[0]->Release();
  sFibers[1]->Release();
}

// ----- Two cooperative processes under the scheduler.
int64_t sProcessSwitches = 0;
bool sStop = false;

void YieldingEntry(VQ7TaskConcrete*, kelp::IRefCountable*) {
  while (!sStop) {
    ++sProcessSwitches;
    VQ7Scheduler::sInstance->YieldNow();
  }
}

void BM_SchedulerSwitch(benchmark::State& state) {
  kelp::VTask::GetCurrent();
  initprocesses();
  sStop = false;
  sProcessSwitches = 0;
  for (const char* name : {"Ping", "Pong"}) {
    if (NewQ7Task(&YieldingEntry, 0, kelp::VString(name), kTaskKindNewProcess, 0u, nullptr, nullptr) < 0) {
      state.SkipWithError("no process");
      return;
    }
  }
  VQ7Scheduler* scheduler = VQ7Scheduler::sInstance;
  for (auto _ : state) {
    int64_t target = sProcessSwitches + kSwitches;
    while (sProcessSwitches < target) scheduler->scanprocess(true, true);
  }
  sStop = true;
  while (VQ7TaskManager::Get()->HasActiveTasks()) scheduler->scanprocess(true, true);
  deinitprocesses();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("raw_fiber_switches_10000", BM_RawFiberSwitch)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("scheduler_switches_10000", BM_SchedulerSwitch)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"10,000 switches", "scheduler_switches_10000", "raw_fiber_switches_10000"}},
                         "scheduler us", "raw us");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
