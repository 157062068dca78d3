// What the engine's benchmarks share: the record count, a clock, a fresh folder for the files.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>

#include "platform/basalt/types.h"
#include "testing/support/engine/strata_test_support.h"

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

using strata_test::CreateBase;

// The best and the worst of a few timings.
struct Range {
  double best = 1e300, worst = 0;
  void Add(double s) { best = std::min(best, s), worst = std::max(worst, s); }
};

// One line: both sides' times and their ratios against the goal.
inline void Print(const char* what, const Range& engine, const Range& plain, double goal) {
  std::printf("%-14s engine %9.3f..%9.3f ms   plain %9.3f..%9.3f ms   ratio (best) %.2f  (worst) %.2f   goal <= %.1f\n",
              what, engine.best * 1e3, engine.worst * 1e3, plain.best * 1e3, plain.worst * 1e3,
              engine.best / plain.best, engine.worst / plain.worst, goal);
}

inline bool Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The plain SQLite side: a file "plain.sqlite" in folder with the engine's settings, its table made
// by createTable, a transaction begun for the rows, and the insertion statement insertSQL prepared
// in outInsert.
inline sqlite3* OpenPlain(const std::string& folder, const char* createTable, const char* insertSQL,
                          sqlite3_stmt** outInsert) {
  sqlite3* db = nullptr;
  std::string path = folder + "/plain.sqlite";
  sqlite3_open(path.c_str(), &db);
  Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-32768;");
  Exec(db, createTable);
  Exec(db, "BEGIN");
  sqlite3_prepare_v2(db, insertSQL, -1, outInsert, nullptr);
  return db;
}

}  // namespace engine_bench
