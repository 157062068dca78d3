// Benchmarks of the task layer against its peers, in the same run:
//   - a fiber switch round trip through the layer (VTaskMgr::YieldToFiber there and back) against a
//     raw Boost.Context round trip (jump_fcontext there and back);
//   - a message sent to another thread and executed there (VMessage::SendTo) against a hand-off of a
//     job through a mutex and std::condition_variable, waiting for it to be done.
// The switches run on one thread and never wait: they are compared by processor time, which the load
// of a shared machine does not inflate as it does real time.
// Run: build/release/bench/task_bench --benchmark_repetitions=5  (the table at the end gives the
// ratios of the medians)
#include <benchmark/benchmark.h>

#include <boost/context/detail/fcontext.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "bench/ratio_reporter.h"
#include "platform/basalt/vmessage.h"
#include "platform/basalt/vtask.h"
#include "platform/basalt/vtask_mgr.h"
#include "platform/basalt/vtask_switch.h"

namespace bctx = boost::context::detail;
using namespace kelp;

namespace {

// ----- Fiber switch round trip

// The raw round trip jumps through the layer's declaration of the library's jump, called the same way
// (no stub), so that the two sides differ only in what the layer does around the jump.
void RawFiber(bctx::transfer_t t) {
  void* back = t.fctx;
  for (;;) back = fiber_jump::Jump(back, nullptr).fContext;
}

void BM_RawSwitchRoundTrip(benchmark::State& state) {
  constexpr size_t kStack = 917504;
  char* stack = static_cast<char*>(std::malloc(kStack));
  bctx::fcontext_t fiber = bctx::make_fcontext(stack + kStack, kStack, &RawFiber);
  for (auto _ : state) fiber = fiber_jump::Jump(fiber, nullptr).fContext;
  std::free(stack);  // the fiber is left suspended: its stack holds nothing to unwind
}

std::atomic<bool> sStopFiber{false};

sLONG LayerFiber(VTask*) {
  VTask* main = VTask::GetMain();
  while (!sStopFiber) VFiberSwitch::To(main);
  return 0;
}

void BM_LayerSwitchRoundTrip(benchmark::State& state) {
  VTask::GetCurrent();
  sStopFiber = false;
  auto fiber = VRefPtr<VTask>::Adopt(new VTask(nullptr, 917504, eTaskStyleFiber, &LayerFiber));
  fiber->Run();
  for (auto _ : state) VFiberSwitch::To(fiber.Get());
  sStopFiber = true;
  while (!fiber->IsDead()) VFiberSwitch::To(fiber.Get());
}

// ----- Message to another thread

class NopMessage : public VMessage {
 protected:
  void DoExecute() override { benchmark::ClobberMemory(); }
};

sLONG ServeMessages(VTask* self) {
  while (!self->IsDying()) self->ExecuteMessagesWithTimeout(kWaitForever);
  return 0;
}

void BM_LayerMessageToThread(benchmark::State& state) {
  auto worker = VRefPtr<VTask>::Adopt(new VTask(nullptr, 0, eTaskStylePreemptive, &ServeMessages));
  worker->Run();
  for (auto _ : state) {
    auto message = VRefPtr<NopMessage>::Adopt(new NopMessage);
    if (message->SendTo(worker.Get()) != VE_OK) state.SkipWithError("not executed");
  }
  worker->Kill();
  while (!worker->IsDead()) std::this_thread::yield();
}

void BM_ConditionVariableHandOff(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable wake, done;
  std::deque<std::function<void()>*> jobs;
  bool stop = false;
  std::thread worker([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stop || !jobs.empty(); });
      if (stop) return;
      std::function<void()>* job = jobs.front();
      jobs.pop_front();
      lock.unlock();
      (*job)();
      lock.lock();
      done.notify_all();
    }
  });
  for (auto _ : state) {
    bool finished = false;
    auto* job = new std::function<void()>([&] {
      benchmark::ClobberMemory();
      std::lock_guard lock(mutex);
      finished = true;
    });
    std::unique_lock lock(mutex);
    jobs.push_back(job);
    wake.notify_one();
    done.wait(lock, [&] { return finished; });
    lock.unlock();
    delete job;
  }
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  wake.notify_one();
  worker.join();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("raw_switch_round_trip", BM_RawSwitchRoundTrip)->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark("layer_switch_round_trip", BM_LayerSwitchRoundTrip)->Unit(benchmark::kNanosecond);
  benchmark::RegisterBenchmark("condition_variable_hand_off", BM_ConditionVariableHandOff)
      ->Unit(benchmark::kNanosecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("layer_message_to_thread", BM_LayerMessageToThread)
      ->Unit(benchmark::kNanosecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"fiber switch round trip", "layer_switch_round_trip", "raw_switch_round_trip", true},
                          {"message to another thread", "layer_message_to_thread", "condition_variable_hand_off"}},
                         "layer ns", "peer ns");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
