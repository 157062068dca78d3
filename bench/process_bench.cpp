// Benchmark of preemptive language processes against plain threads, in the same run: 1,000
// preemptive processes started with NewQ7Task, each running an empty entry and ending (Close
// included), against 1,000 std::threads started, run and ended. Each iteration is one batch of 1,000.
// Run: build/release/bench/process_bench  (the table at the end gives the ratio)
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "platform/basalt/vtask.h"
#include "process/q7_task_launch.h"
#include "process/task_manager.h"

namespace {

constexpr int kBatch = 1000;

void EmptyEntry(VQ7TaskConcrete*, kelp::IRefCountable*) { benchmark::ClobberMemory(); }

void BM_PreemptiveProcesses(benchmark::State& state) {
  kelp::VTask::GetCurrent();
  VQ7TaskManager* table = VQ7TaskManager::Get();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (NewQ7Task(&EmptyEntry, 0, kelp::VString("Bench"), kTaskKindNewProcess, VTaskStartupOptions::kPreemptive,
                    nullptr, nullptr) < 0) {
        state.SkipWithError("no process");
        return;
      }
    }
    while (table->HasActiveTasks()) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

// The peer ends the way the processes do: each thread says it is done as its last act, and the main
// thread polls for the batch to be done at the same interval.
void BM_Threads(benchmark::State& state) {
  std::atomic<int> running{0};
  for (auto _ : state) {
    running = kBatch;
    for (int i = 0; i < kBatch; ++i) {
      std::thread([&running] {
        benchmark::ClobberMemory();
        running.fetch_sub(1, std::memory_order_release);
      }).detach();
    }
    while (running.load(std::memory_order_acquire) > 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("std_threads_1000", BM_Threads)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("preemptive_processes_1000", BM_PreemptiveProcesses)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"1,000 processes or threads", "preemptive_processes_1000", "std_threads_1000"}},
                         "processes ms", "threads ms");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
