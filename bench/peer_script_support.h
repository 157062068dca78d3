// What the benchmarks that run a language program against the same program in Lua 5.4 and Python 3
// share: the timed runs of the method through the language test harness and of the peers' scripts,
// and the ratios printed at the end.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "testing/harness/language_harness.h"

namespace peer_script {

// Seconds of each program by each runner, for the ratios printed at the end.
inline std::map<std::string, std::map<std::string, double>>& Seconds() {
  static std::map<std::string, std::map<std::string, double>> seconds;
  return seconds;
}

// Runs program as a method of the harness, without error method.
inline void RunQ7(benchmark::State& state, const std::string& program, const std::string& name) {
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
inline void RunOutside(benchmark::State& state, const char* interpreter, const std::string& script,
                       const std::string& name, const char* label) {
  std::string path = std::string("/tmp/q7_peer_script_") + label + "_" + name;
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

// Runs the benchmarks, then prints each program's ratio to each peer.
inline int RunAndPrintRatios(int argc, char** argv) {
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

}  // namespace peer_script
