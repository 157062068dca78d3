// Benchmark of the cooperative scheduler against the task layer's raw fiber switch, in the same run:
// two cooperative processes that give control away at once (YieldNow) while the main fiber runs the
// scheduler's cycle as the main loop does. Each iteration is 10,000 changes from one process (or
// fiber) to the other. Three peers:
//   - a bare main loop on the main fiber switching to two fibers in turn, each of which switches back
//     at once through a function call, as any process must (a process yields by calling the
//     scheduler, and the return from that call, made after the switch, cannot be predicted by the
//     processor: its record of calls belongs to the other fiber): the same two switches and the same
//     return per change as the scheduler (a process always gives the thread back to the main fiber),
//     so the ratio is what the scheduler's own work costs (goal <= 2);
//   - the same main loop with the switch back written into the fibers' own loops, which no process
//     can do: it pays neither the call nor the mispredicted return;
//   - two bare fibers switching to each other: one switch per change, the floor of any scheduler
//     that goes through the main fiber at twice its cost.
// Everything runs on the main thread and nothing waits: the table compares processor time.
// Run: build/release/bench/scheduler_bench --benchmark_repetitions=5  (the table at the end gives
// the ratios of the medians)
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench/ratio_reporter.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "platform/basalt/vtask_switch.h"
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
      kelp::VFiberSwitch::To(sFibers[1]);
    }
    if (sEnd) break;
    kelp::VFiberSwitch::To(kelp::VTask::GetMain());
  }
  kelp::VFiberSwitch::To(sFibers[1]);  // lets b end too
  return 0;
}

kelp::sLONG FiberB(kelp::VTask*) {
  while (!sEnd) {
    ++sCount;
    kelp::VFiberSwitch::To(sFibers[0]);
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
    kelp::VFiberSwitch::To(sFibers[0]);
  }
  sEnd = true;
  sTarget = sCount;
  while (!sFibers[0]->IsDead() || !sFibers[1]->IsDead()) {
    if (!sFibers[0]->IsDead()) kelp::VFiberSwitch::To(sFibers[0]);
    if (!sFibers[1]->IsDead()) kelp::VFiberSwitch::To(sFibers[1]);
  }
  sFibers[0]->Release();
  sFibers[1]->Release();
}

// ----- A bare main loop: the main fiber switches to c and d in turn; each counts and switches back,
// inline or through a call.
kelp::VTask* sLoopFibers[2] = {};
bool sLoopEnd = false;

kelp::sLONG LoopFiber(kelp::VTask*) {
  while (!sLoopEnd) {
    ++sCount;
    kelp::VFiberSwitch::To(kelp::VTask::GetMain());
  }
  return 0;
}

// A direct call, cheaper than the scheduler's virtual one.
__attribute__((noinline)) void YieldToMain() {
  kelp::VFiberSwitch::To(kelp::VTask::GetMain());
  asm volatile("");  // keeps the switch from becoming a tail jump
}

kelp::sLONG LoopFiberYieldingThroughACall(kelp::VTask*) {
  while (!sLoopEnd) {
    ++sCount;
    YieldToMain();
  }
  return 0;
}

void MainLoopFiberSwitch(benchmark::State& state, kelp::sLONG (*entry)(kelp::VTask*)) {
  kelp::VTask::GetCurrent();
  for (kelp::VTask*& fiber : sLoopFibers) {
    fiber = new kelp::VTask(nullptr, 65536, kelp::eTaskStyleFiber, entry);
    fiber->Run();
  }
  sCount = 0;
  sLoopEnd = false;
  for (auto _ : state) {
    int64_t target = sCount + kSwitches;
    while (sCount < target)
      for (kelp::VTask* fiber : sLoopFibers) kelp::VFiberSwitch::To(fiber);
  }
  sLoopEnd = true;
  for (kelp::VTask* fiber : sLoopFibers) {
    while (!fiber->IsDead()) kelp::VFiberSwitch::To(fiber);
    fiber->Release();
  }
}

void BM_MainLoopFiberSwitch(benchmark::State& state) { MainLoopFiberSwitch(state, &LoopFiberYieldingThroughACall); }
void BM_MainLoopFiberSwitchInline(benchmark::State& state) { MainLoopFiberSwitch(state, &LoopFiber); }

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
  benchmark::RegisterBenchmark("main_loop_fiber_switches_10000", BM_MainLoopFiberSwitch)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("main_loop_fiber_switches_inline_10000", BM_MainLoopFiberSwitchInline)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("scheduler_switches_10000", BM_SchedulerSwitch)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"10,000 changes, main loop", "scheduler_switches_10000", "main_loop_fiber_switches_10000", true},
                          {"10,000 changes, inline loop", "scheduler_switches_10000",
                           "main_loop_fiber_switches_inline_10000", true},
                          {"10,000 changes, direct", "scheduler_switches_10000", "raw_fiber_switches_10000", true}},
                         "scheduler us", "peer us");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
