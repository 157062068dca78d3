// The monitor's processes list with thousands of tasks: one refresh round must end well within the
// refresh interval (1000 ms). Measured against the floor of that work: reading, for every task, what
// the round reads (its kind, state, name and processor time) straight from the task layer.
//
//   ProcessListFirstRound    a new list: the scan, a row of eight values per task, the first reads;
//   ProcessListSteadyRound   a later round a little more than a second on: every value due again;
//   TaskLayerReads           the floor: the same task reads without rows, values or versions.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "bench/ratio_reporter.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "server/controllers/server_data_controller.h"
#include "server/controllers/users_processes.h"

namespace {

constexpr int kTasks = 2000;
std::atomic<bool> sStop{false};

kelp::sLONG Idle(kelp::VTask*) {
  while (!sStop) kelp::VTask::Sleep(20);
  return 0;
}

std::vector<kelp::VRefPtr<kelp::VTask>>& Tasks() {
  static std::vector<kelp::VRefPtr<kelp::VTask>> tasks;
  return tasks;
}

void StartTasks() {
  kelp::VTask::GetCurrent();
  for (int i = 0; i < kTasks; ++i) {
    auto task = kelp::VRefPtr<kelp::VTask>::Adopt(new kelp::VTask(nullptr, 0, kelp::eTaskStylePreemptive, &Idle));
    task->SetName(kelp::VString("Tâche ") + kelp::VString(std::to_string(i).c_str()));
    task->Run();
    Tasks().push_back(task);
  }
}

uint32_t Round(VObjectsArrayController_Processes* list, uint32_t now, int64_t version) {
  VVCList updated;
  list->UpdateIfNeeded(now, updated, version);
  for (VValueController* value : updated) value->Release();
  return uint32_t(updated.size());
}

void ProcessListFirstRound(benchmark::State& state) {
  for (auto _ : state) {
    auto* list = new VObjectsArrayController_Processes;
    benchmark::DoNotOptimize(Round(list, 1000, 1));
    state.PauseTiming();
    list->Release();
    state.ResumeTiming();
  }
}

void ProcessListSteadyRound(benchmark::State& state) {
  auto* list = new VObjectsArrayController_Processes;
  uint32_t now = 1000;
  int64_t version = 1;
  Round(list, now, version);
  for (auto _ : state) {
    now += 1100;
    benchmark::DoNotOptimize(Round(list, now, ++version));
  }
  state.counters["rows"] = list->GetCount();
  list->Release();
}

void TaskLayerReads(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<kelp::VRefPtr<kelp::VTask>> tasks;
    kelp::VTaskMgr::Get()->GetTasks(tasks);
    double total = 0;
    for (const auto& task : tasks) {
      double user = 0, system = 0;
      task->GetCPUTimes(user, system);
      total += user + system + double(GetMonitorTaskState(task.Get())) + double(task->GetKind());
      benchmark::DoNotOptimize(task->GetName());
    }
    benchmark::DoNotOptimize(total);
  }
}

BENCHMARK(ProcessListFirstRound)->Unit(benchmark::kMillisecond);
BENCHMARK(ProcessListSteadyRound)->Unit(benchmark::kMillisecond);
BENCHMARK(TaskLayerReads)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  InstallQ7MonitorControllerClasses();
  StartTasks();
  RatioReporter reporter({{"steady round / task reads", "ProcessListSteadyRound", "TaskLayerReads"},
                          {"first round / task reads", "ProcessListFirstRound", "TaskLayerReads"}},
                         "list (ms)", "floor (ms)");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  sStop = true;
  for (auto& task : Tasks())
    while (!task->IsDead()) kelp::VTask::Sleep(5);
  benchmark::Shutdown();
  return 0;
}
