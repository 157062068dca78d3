// What the engine's benchmarks share: the record count, a clock, a fresh folder for the files.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/basalt/types.h"

namespace engine_bench {

// Q7_BENCH_RECORDS=<count> runs a smaller (or larger) set, for a profiler; 1,000,000 by default.
inline kelp::sLONG8 RecordCount() {
  const char* count = std::getenv("Q7_BENCH_RECORDS");
  kelp::sLONG8 records = count ? std::atoll(count) : 0;
  return records >= 10 ? records : 1000000;
}

using Clock = std::chrono::steady_clock;
inline double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// A fresh folder under the temporary folder for one side's files, removed at the end.
struct Folder {
  std::string fPath;
  explicit Folder(const char* prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data())) fPath = pattern;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(fPath, ec);
  }
};

}  // namespace engine_bench
