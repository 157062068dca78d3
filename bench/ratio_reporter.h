// RatioReporter: the console reporter of the benchmarks that measure the program against a peer in
// the same run. It prints the usual lines, then one line per comparison with both times (real time
// in the benchmarks' unit) and the ratio (ours / peer).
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
  };
  RatioReporter(std::vector<Comparison> comparisons, const char* ourLabel, const char* peerLabel)
      : fComparisons(std::move(comparisons)), fOurLabel(ourLabel), fPeerLabel(peerLabel) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (!run.error_occurred) fTimes[run.run_name.function_name] = run.GetAdjustedRealTime();
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-28s %12s %12s %8s\n", "comparison", fOurLabel, fPeerLabel, "ratio");
    for (const Comparison& row : fComparisons) {
      double a = fTimes.count(row.ours) ? fTimes[row.ours] : 0, b = fTimes.count(row.peer) ? fTimes[row.peer] : 0;
      if (a <= 0 || b <= 0) {
        std::printf("%-28s %12s\n", row.what.c_str(), "(not run)");
        continue;
      }
      std::printf("%-28s %12.1f %12.1f %7.2fx\n", row.what.c_str(), a, b, a / b);
    }
  }

 private:
  std::vector<Comparison> fComparisons;
  const char* fOurLabel;
  const char* fPeerLabel;
  std::map<std::string, double> fTimes;
};
