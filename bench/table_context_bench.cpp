// A process's table context against SQLite's C interface on the same work, 1,000,000 records of 8
// fields written before the timing starts:
// - reads: each record loaded by number (read-only) through the table context and its 8 fields read
//   as value cells through the record wrapper; SQLite selects each row by its key and reads its 8
//   columns, in transactions of 10,000 rows.
// Walking the current selection and saving is measured through field sources in field_source_bench.
// Run: build/release/bench/table_context_bench  (Q7_BENCH_RECORDS=<count> for a smaller set)
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>

#include "bench/engine_bench_support.h"
#include "bench/items_database_bench_support.h"
#include "bench/ratio_reporter.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "language/runtime/db_record.h"
#include "data/strata_base_context.h"
#include "data/strata_table_context.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "platform/basalt/vtime.h"
#include "testing/support/core/value/test_cells.h"
#include "testing/support/structure/structure_test_support.h"

using namespace kelp;

namespace {

using namespace engine_bench;
using namespace items_bench;

// Shared by both benchmarks, so each side reads the same number of records.
const sLONG8 kRecords = RecordCount();
// SQLite reads are grouped in transactions of this many rows: with 10,000, row 0 opens one and row
// 9,999 commits it.
constexpr int kBatch = 10000;


// What a cell read adds to the checksum.
sLONG8 CellSum(const ChampVar& cell) {
  // Integer and boolean cells add their payload, and reals add their truncated value (2.7 adds 2).
  // Any other kind adds its kind number, so text reads still reach the checksum.
  switch (cell.kind) {
    case kCV_Longint: return CVGet<int32_t>(cell, kCVOff_Payload);
    case kCV_Long8: return CVGet<int64_t>(cell, kCVOff_Payload);
    case kCV_Real: return sLONG8(CVGet<double>(cell, kCVOff_Payload));
    case kCV_Boolean: return CVGet<uint8_t>(cell, kCVOff_Payload);
    default: return cell.kind;
  }
}

void TableContextReads(benchmark::State& state) {
  // The records are written here, outside the timed loop.
  FilledItems filled(kRecords);
  auto& db = filled.db;
  auto& engine = filled.engine;
  bool ok = filled.ok;
  // The base context is adopted, then released through ReleaseDependencies at the end of the
  // function.
  auto base = VRefPtr<VDBBaseContext_strata>::Adopt(new VDBBaseContext_strata(nullptr, engine.Get()));
  VDBTableContext* context = base->GetTableContext(db.Table("Items"), true);
  // A null table context marks the run as failed, which skips the whole read loop.
  ok = ok && context;
  sLONG8 sum = 0;
  for (auto _ : state) {
    // Records are loaded by number from 0 to kRecords - 1, and the loop stops at the first load
    // that fails.
    for (sLONG8 i = 0; i < kRecords && ok; ++i) {
      if (!context->GotoRecord(int32_t(i), kDBLoad_ReadOnly | kDBLoad_Silent)) {
        ok = false;
        break;
      }
      VDBRecord* record = context->GetCurrentRecord();
      for (int16_t field = 1; field <= 8; ++field) {
        ChampVar cell;
        // Each cell starts empty and undefined before the read, and DisposeCV then frees whatever
        // the read stored in it.
        BuildEmptyCV(kCV_Undefined, 0, cell);
        record->GetFieldValue(field, false, &cell);
        sum += CellSum(cell);
        DisposeCV(cell);
      }
    }
  }
  benchmark::DoNotOptimize(sum);
  if (!ok) state.SkipWithError("the table context failed");
  base->ReleaseDependencies();
}

void SQLiteReads(benchmark::State& state) {
  Folder folder("q7-table-context-bench");
  sqlite3* db = nullptr;
  // The insert phase runs in one transaction before the timed loop, matching the table context's
  // prefilled data.
  bool ok = OpenItems(folder.fPath, &db);
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* select = nullptr;
  ok = ok && sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, kSelect, -1, &select, nullptr) == SQLITE_OK;
  ok = ok && Exec(db, "BEGIN");
  for (sLONG8 i = 0; i < kRecords && ok; ++i) {
    std::string name, note;
    BindInsert(insert, i, name, note);
    ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
  }
  ok = ok && Exec(db, "COMMIT");
  sLONG8 sum = 0;
  for (auto _ : state) {
    for (sLONG8 i = 0; i < kRecords && ok; ++i) {
      // A transaction opens at each multiple of kBatch and commits at the batch's last row.
      if (i % kBatch == 0) ok = Exec(db, "BEGIN");
      sqlite3_bind_int64(select, 1, i);
      ok = ok && sqlite3_step(select) == SQLITE_ROW;
      sum += sqlite3_column_int64(select, 0) + sqlite3_column_int64(select, 1) + sLONG8(sqlite3_column_double(select, 2));
      // The two text columns are fetched so their text is produced, and their byte counts are
      // added just after.
      benchmark::DoNotOptimize(sqlite3_column_text(select, 3));
      benchmark::DoNotOptimize(sqlite3_column_text(select, 4));
      sum += sqlite3_column_bytes(select, 3) + sqlite3_column_bytes(select, 4) + sqlite3_column_int(select, 5);
      sum += sqlite3_column_int64(select, 6) + sqlite3_column_int64(select, 7);
      // The statement is reset so the next row's key can be bound.
      sqlite3_reset(select);
      if (i % kBatch == kBatch - 1) ok = ok && Exec(db, "COMMIT");
    }
    // This commits a last partial batch left open. With 25,000 records, rows 20,000 to 24,999 are
    // still in a transaction here.
    if (ok && !sqlite3_get_autocommit(db)) ok = Exec(db, "COMMIT");
  }
  benchmark::DoNotOptimize(sum);
  // The error text is SQLite's message for the last call that failed on this connection.
  if (!ok) state.SkipWithError(sqlite3_errmsg(db));
  sqlite3_finalize(insert);
  sqlite3_finalize(select);
  sqlite3_close(db);
}

BENCHMARK(TableContextReads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SQLiteReads)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The reporter pairs the two benchmarks by name into a single ratio row, labelled context and
  // sqlite.
  RatioReporter reporter({{"load by number, read 8 fields", "TableContextReads", "SQLiteReads"}},
                         "context", "sqlite");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
