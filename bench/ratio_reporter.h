// RatioReporter: the console reporter of the benchmarks that measure the program against a peer in
// the same run. It prints the usual lines, then one line per comparison with both times (real time
// in the benchmarks' unit) and the ratio (ours / peer). Run with --benchmark_repetitions=N, it
// compares the medians of the repetitions (a shared machine's load spikes then weigh less).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  struct Comparison {
    std::string what;  // the line's label
    std::string ours;  // the benchmark names as registered
    std::string peer;
    // Compare processor time instead: for work confined to one thread that never waits (fiber
    // switches), where the real time of a loaded machine mostly counts the time spent descheduled.
    bool cpuTime = false;
  };
  RatioReporter(std::vector<Comparison> comparisons, const char* ourLabel, const char* peerLabel)
      : fComparisons(std::move(comparisons)), fOurLabel(ourLabel), fPeerLabel(peerLabel) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name != "median") continue;
        fFromMedian[name] = true;
      } else if (fFromMedian[name]) {
        continue;
      }
      fTimes[name] = run.GetAdjustedRealTime();
      fCPUTimes[name] = run.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-28s %12s %12s %8s\n", "comparison", fOurLabel, fPeerLabel, "ratio");
    for (const Comparison& row : fComparisons) {
      std::map<std::string, double>& times = row.cpuTime ? fCPUTimes : fTimes;
      double a = times.count(row.ours) ? times[row.ours] : 0, b = times.count(row.peer) ? times[row.peer] : 0;
      if (a <= 0 || b <= 0) {
        std::printf("%-28s %12s\n", row.what.c_str(), "(not run)");
        continue;
      }
      std::printf("%-28s %12.1f %12.1f %7.2fx%s\n", row.what.c_str(), a, b, a / b, row.cpuTime ? "  (processor time)" : "");
    }
  }

 private:
  std::vector<Comparison> fComparisons;
  const char* fOurLabel;
  const char* fPeerLabel;
  std::map<std::string, double> fTimes;
  std::map<std::string, double> fCPUTimes;
  std::map<std::string, bool> fFromMedian;  // the time kept is the median of repetitions
};
