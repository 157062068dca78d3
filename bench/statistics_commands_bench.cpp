// The statistics commands run from method text against SQLite's C interface: on 1,000,000 records of
// 8 fields, a method computes the sum, the average and the maximum of the real field over the
// selection of every record, made before the timing; SQLite runs one SELECT sum, avg, max over the
// same column, and, in a second comparison, three SELECTs of one aggregate each (three scans, as
// the three commands make). Both sides' data is written before the timing starts.
// Run: build/release/bench/statistics_commands_bench  (Q7_BENCH_RECORDS=<count> for a smaller set)
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "bench/engine_bench_support.h"
#include "bench/items_database_bench_support.h"
#include "bench/ratio_reporter.h"
#include "testing/harness/language_harness.h"

using namespace kelp;

namespace {

using namespace engine_bench;
using namespace items_bench;

const sLONG8 kRecords = RecordCount();

constexpr const char* kSelect = "Select all records([Items])\n$0:=Count selected records([Items])";
constexpr const char* kStatistics =
    "$sum:=Sum of values([Items]Amount)\n"
    "$average:=Average of values([Items]Amount)\n"
    "$max:=Largest value([Items]Amount)\n"
    "$0:=$sum+$average+$max";

void MethodStatistics(benchmark::State& state) {
  if (!VLanguageHarness::LoadLanguage()) {
    state.SkipWithError("the language could not be loaded");
    return;
  }
  FilledItems filled(kRecords);
  bool ok = filled.ok;
  VLanguageHarness harness(filled.db.Database());
  ok = ok && harness.Problems().empty() && harness.AddMethod("Select", kSelect) &&
       harness.AddMethod("Statistics", kStatistics);
  ok = ok && harness.Run("Select") == 0 && harness.Result() == std::to_string(kRecords);
  for (auto _ : state) {
    ok = ok && harness.Run("Statistics") == 0 && harness.Errors().empty();
  }
  benchmark::DoNotOptimize(harness.Result());
  if (!ok) state.SkipWithError("the method's statistics failed");
}

// SQLite's side: the SELECTs run one after the other, each stepped once; all their columns are summed.
void SQLiteSelects(benchmark::State& state, const std::vector<const char*>& texts) {
  Folder folder("q7-statistics-commands-bench");
  sqlite3* db = nullptr;
  bool ok = OpenItems(folder.fPath, &db);
  sqlite3_stmt* insert = nullptr;
  std::vector<sqlite3_stmt*> selects(texts.size(), nullptr);
  ok = ok && sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr) == SQLITE_OK;
  for (size_t i = 0; i < texts.size() && ok; ++i)
    ok = sqlite3_prepare_v2(db, texts[i], -1, &selects[i], nullptr) == SQLITE_OK;
  ok = ok && Exec(db, "BEGIN");
  for (sLONG8 i = 0; i < kRecords && ok; ++i) {
    std::string name, note;
    BindInsert(insert, i, name, note);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  ok = ok && Exec(db, "COMMIT");
  double total = 0;
  for (auto _ : state) {
    for (sqlite3_stmt* select : selects) {
      ok = ok && sqlite3_step(select) == SQLITE_ROW;
      if (ok)
        for (int c = 0; c < sqlite3_column_count(select); ++c) total += sqlite3_column_double(select, c);
      sqlite3_reset(select);
    }
  }
  benchmark::DoNotOptimize(total);
  if (!ok) state.SkipWithError(sqlite3_errmsg(db));
  sqlite3_finalize(insert);
  for (sqlite3_stmt* select : selects) sqlite3_finalize(select);
  sqlite3_close(db);
}

// One SELECT with the three aggregates: one scan.
void SQLiteStatistics(benchmark::State& state) {
  SQLiteSelects(state, {"SELECT sum(amount), avg(amount), max(amount) FROM items"});
}

// Three SELECTs of one aggregate each, as three commands must ask: three scans.
void SQLiteStatisticsApart(benchmark::State& state) {
  SQLiteSelects(state, {"SELECT sum(amount) FROM items", "SELECT avg(amount) FROM items",
                        "SELECT max(amount) FROM items"});
}

BENCHMARK(MethodStatistics)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SQLiteStatistics)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SQLiteStatisticsApart)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"sum, average and maximum of a real field", "MethodStatistics", "SQLiteStatistics"},
                          {"the same, sqlite as three SELECTs", "MethodStatistics", "SQLiteStatisticsApart"}},
                         "method", "sqlite");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
