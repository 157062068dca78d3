// A process walking its current selection through field sources against SQLite's C interface: on
// 1,000,000 records of 8 fields, every record of the selection is loaded by position, its real field
// read through a field source, and every tenth record changed through the source and saved (the
// engine's cache flushed at the end); SQLite steps one SELECT over the table and updates every tenth
// row by its key, all in one transaction. Both sides' data is written before the timing starts.
// Run: build/release/bench/field_source_bench  (Q7_BENCH_RECORDS=<count> for a smaller set)
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "bench/engine_bench_support.h"
#include "bench/items_database_bench_support.h"
#include "bench/ratio_reporter.h"
#include "language/runtime/field_data_source.h"
#include "data/strata_base_context.h"
#include "data/strata_table_context.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "testing/support/structure/structure_test_support.h"

using namespace kelp;

namespace {

using namespace engine_bench;
using namespace items_bench;

const sLONG8 kRecords = RecordCount();
constexpr int16_t kAmount = 3;

void FieldSourceWalk(benchmark::State& state) {
  FilledItems filled(kRecords);
  auto& db = filled.db;
  auto& manager = filled.manager;
  auto& engine = filled.engine;
  bool ok = filled.ok;
  auto base = VRefPtr<VDBBaseContext_strata>::Adopt(new VDBBaseContext_strata(nullptr, engine.Get()));
  VDBTableContext* context = base->GetTableContext(db.Table("Items"), true);
  ok = ok && context;
  if (ok) context->AllRecords(0);
  auto amount = VRefPtr<VDataSource_field>::Adopt(new VDataSource_field(context, kAmount, kDSOption_Convert));
  double sum = 0;
  for (auto _ : state) {
    int32_t count = ok ? context->CountSelectedRecords() : 0;
    ok = ok && count == kRecords;
    for (int32_t position = 0; position < count && ok; ++position) {
      ok = context->GotoSelectedRecord(position, 0);
      double value = 0;
      ok = ok && amount->GetReal(&value) == kDS_OK;
      sum += value;
      if (ok && position % 10 == 0)
        ok = amount->SetReal(value + 1) == kDS_OK && context->SaveCurrentRecord(0);
    }
    manager->FlushCache(true, false, 206);
  }
  benchmark::DoNotOptimize(sum);
  if (!ok) state.SkipWithError("the field source walk failed");
  amount = nullptr;
  base->ReleaseDependencies();
}

void SQLiteWalk(benchmark::State& state) {
  Folder folder("q7-field-source-bench");
  sqlite3* db = nullptr;
  bool ok = OpenItems(folder.fPath, &db);
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* update = nullptr;
  ok = ok && sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, "SELECT rec, amount FROM items", -1, &select, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, "UPDATE items SET amount = ? WHERE rec = ?", -1, &update, nullptr) == SQLITE_OK;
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
    ok = ok && Exec(db, "BEGIN");
    sLONG8 row = 0;
    while (ok && sqlite3_step(select) == SQLITE_ROW) {
      double value = sqlite3_column_double(select, 1);
      sum += value;
      if (row % 10 == 0) {
        sqlite3_bind_double(update, 1, value + 1);
        sqlite3_bind_int64(update, 2, sqlite3_column_int64(select, 0));
        ok = sqlite3_step(update) == SQLITE_DONE;
        sqlite3_reset(update);
      }
      ++row;
    }
    sqlite3_reset(select);
    ok = ok && row == kRecords && Exec(db, "COMMIT");
  }
  benchmark::DoNotOptimize(sum);
  if (!ok) state.SkipWithError(sqlite3_errmsg(db));
  sqlite3_finalize(insert);
  sqlite3_finalize(select);
  sqlite3_finalize(update);
  sqlite3_close(db);
}

BENCHMARK(FieldSourceWalk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SQLiteWalk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter({{"walk the selection, read a field, save every tenth", "FieldSourceWalk", "SQLiteWalk"}},
                         "context", "sqlite");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
