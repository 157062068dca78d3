// The record commands run from method text against SQLite's C interface: on 1,000,000 records of 8
// fields, a method selects every record, goes to the first one and then to each next one, adding the
// real field into a variable; SQLite steps one SELECT over the table reading the same column. Both
// sides' data is written before the timing starts.
// Run: build/release/bench/record_commands_bench  (Q7_BENCH_RECORDS=<count> for a smaller set)
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "bench/engine_bench_support.h"
#include "bench/items_database_bench_support.h"
#include "bench/ratio_reporter.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "testing/harness/language_harness.h"
#include "testing/support/structure/structure_test_support.h"

using namespace kelp;

namespace {

using namespace engine_bench;
using namespace items_bench;

const sLONG8 kRecords = RecordCount();

constexpr const char* kWalk =
    "$sum:=0\n"
    "Select all records([Items])\n"
    "$n:=Count selected records([Items])\n"
    "Go to first record([Items])\n"
    "For ($i;1;$n)\n"
    "$sum:=$sum+[Items]Amount\n"
    "Go to next record([Items])\n"
    "End for\n"
    "$0:=$sum";

void MethodWalk(benchmark::State& state) {
  if (!VLanguageHarness::LoadLanguage()) {
    state.SkipWithError("the language could not be loaded");
    return;
  }
  FilledItems filled(kRecords);
  auto& db = filled.db;
  bool ok = filled.ok;
  VLanguageHarness harness(db.Database());
  ok = ok && harness.Problems().empty() && harness.AddMethod("Walk", kWalk);
  for (auto _ : state) {
    ok = ok && harness.Run("Walk") == 0 && harness.Errors().empty();
  }
  benchmark::DoNotOptimize(harness.Result());
  if (!ok) state.SkipWithError("the method's walk failed");
}

void SQLiteWalk(benchmark::State& state) {
  Folder folder("q7-record-commands-bench");
  sqlite3* db = nullptr;
  bool ok = OpenItems(folder.fPath, &db);
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  ok = ok && sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, "SELECT amount FROM items", -1, &select, nullptr) == SQLITE_OK;
  ok = ok && Exec(db, "BEGIN");
  for (sLONG8 i = 0; i < kRecords && ok; ++i) {
    std::string name, note;
    BindInsert(insert, i, name, note);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  ok = ok && Exec(db, "COMMIT");
  double sum = 0;
  for (auto _ : state) {
    sLONG8 rows = 0;
    while (ok && sqlite3_step(select) == SQLITE_ROW) {
      sum += sqlite3_column_double(select, 0);
      ++rows;
    }
    sqlite3_reset(select);
    ok = ok && rows == kRecords;
  }
  benchmark::DoNotOptimize(sum);
  if (!ok) state.SkipWithError(sqlite3_errmsg(db));
  sqlite3_finalize(insert);
  sqlite3_finalize(select);
  sqlite3_close(db);
}

BENCHMARK(MethodWalk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SQLiteWalk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"walk with first and next, sum a real", "MethodWalk", "SQLiteWalk"}}, "method", "sqlite");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
