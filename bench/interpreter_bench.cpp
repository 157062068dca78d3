// The interpreter on two programs, run the way a method runs (text, token lines, the interpreted-mode
// context, through the language test harness): a loop of 10,000,000 iterations of integer and real
// arithmetic, and a loop that builds a text by concatenation. The same programs run in Lua 5.4 and
// Python 3 in the same run, and the ratios are printed (goal: the arithmetic loop at most twice
// Lua's time and faster than Python's).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "testing/harness/language_harness.h"

namespace {

constexpr int kArithmeticIterations = 10000000;
constexpr int kConcatenations = 20000;

const std::string kArithmetic =
    "$n:=0\n$x:=0\nFor ($i;1;" + std::to_string(kArithmeticIterations) +
    ")\n$n:=$n+($i%7)\n$x:=$x+($i/3)\nEnd for\n$0:=$n";
const std::string kConcatenation =
    "$t:=\"\"\nFor ($i;1;" + std::to_string(kConcatenations) + ")\n$t:=$t+\"ab\"\nEnd for\n$0:=$t[[" + std::to_string(2 * kConcatenations) + "]]";

const std::map<std::string, std::string> kLua = {
    {"arithmetic", "local n, x = 0, 0.0\nfor i = 1, " + std::to_string(kArithmeticIterations) +
                       " do\n  n = n + (i % 7)\n  x = x + (i / 3)\nend\nprint(n)\n"},
    {"concatenation", "local t = ''\nfor i = 1, " + std::to_string(kConcatenations) +
                          " do\n  t = t .. 'ab'\nend\nprint(#t)\n"},
};
const std::map<std::string, std::string> kPython = {
    {"arithmetic", "n = 0\nx = 0.0\nfor i in range(1, " + std::to_string(kArithmeticIterations + 1) +
                       "):\n    n = n + (i % 7)\n    x = x + (i / 3)\nprint(n)\n"},
    {"concatenation", "t = ''\nfor i in range(1, " + std::to_string(kConcatenations + 1) +
                          "):\n    t = t + 'ab'\nprint(len(t))\n"},
};

// Seconds of each program by each runner, for the ratios printed at the end.
std::map<std::string, std::map<std::string, double>>& Seconds() {
  static std::map<std::string, std::map<std::string, double>> seconds;
  return seconds;
}

void RunQ7(benchmark::State& state, const std::string& program, const std::string& name) {
  VLanguageHarness harness;
  harness.SetErrorMethodEnabled(false);
  if (!harness.Problems().empty() || !harness.AddMethod("Program", program)) {
    state.SkipWithError("the harness could not take the program");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int16_t error = harness.Run("Program");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (error != 0) state.SkipWithError(("the program failed with " + std::to_string(error)).c_str());
  }
  Seconds()[name]["Q7"] = total / double(state.iterations());
  state.SetLabel(harness.Result());
}

// Runs a script with an outside interpreter (the time includes its start, a few milliseconds).
void RunOutside(benchmark::State& state, const char* interpreter, const std::string& script, const std::string& name,
                const char* label) {
  std::string path = std::string("/tmp/q7_interpreter_bench_") + label + "_" + name;
  std::ofstream(path) << script;
  std::string command = std::string(interpreter) + " " + path + " > /dev/null 2>&1";
  double total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int status = std::system(command.c_str());
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (status != 0) state.SkipWithError((std::string(interpreter) + " is missing or failed").c_str());
  }
  std::remove(path.c_str());
  Seconds()[name][label] = total / double(state.iterations());
}

void BM_Q7_Arithmetic(benchmark::State& state) { RunQ7(state, kArithmetic, "arithmetic"); }
void BM_Lua_Arithmetic(benchmark::State& state) { RunOutside(state, "lua5.4", kLua.at("arithmetic"), "arithmetic", "Lua"); }
void BM_Python_Arithmetic(benchmark::State& state) {
  RunOutside(state, "python3", kPython.at("arithmetic"), "arithmetic", "Python");
}
void BM_Q7_Concatenation(benchmark::State& state) { RunQ7(state, kConcatenation, "concatenation"); }
void BM_Lua_Concatenation(benchmark::State& state) {
  RunOutside(state, "lua5.4", kLua.at("concatenation"), "concatenation", "Lua");
}
void BM_Python_Concatenation(benchmark::State& state) {
  RunOutside(state, "python3", kPython.at("concatenation"), "concatenation", "Python");
}

BENCHMARK(BM_Q7_Arithmetic)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lua_Arithmetic)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Python_Arithmetic)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Q7_Concatenation)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lua_Concatenation)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Python_Concatenation)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [program, times] : Seconds()) {
    auto q7 = times.find("Q7");
    if (q7 == times.end()) continue;
    for (const char* peer : {"Lua", "Python"}) {
      auto other = times.find(peer);
      if (other == times.end() || other->second <= 0) continue;
      std::printf("%s: Q7 %.3f s, %s %.3f s, ratio Q7/%s %.2f\n", program.c_str(), q7->second, peer, other->second,
                  peer, q7->second / other->second);
    }
  }
  return 0;
}
