// A process's searches through its table context against the same searches through SQLite's C
// interface, in one run, on 1,000,000 records without indexes:
// - query lines with a range on a real field (Amount >= 1000 and Amount < 3000), installed as the
//   current selection, against SELECT rec ... WHERE with the same range, into a vector;
// - then a query within that selection (mode 1) on a text field (Name contains "ke"), against a
//   SELECT of the first result (kept in a temporary table) joined with the table, with the second
//   criterion, into a vector;
// - then a sort of that result on two fields (Name ascending, Amount descending), against the same
//   join of the second result with ORDER BY, into a vector.
// Each step's result is copied into a vector on our side too. Goal: each ratio <= 1.5. Each step
// runs a few times; the best and the worst time of each side and their ratio are printed.
// Run: Q7_SOURCE_DIR=<source folder> build/release/bench/table_queries_bench
// (Q7_BENCH_RECORDS=<n> for another count)
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/shell/application_database.h"
#include "bench/engine_bench_support.h"
#include "bench/named_amounts_bench_support.h"
#include "language/runtime/base_context.h"
#include "language/runtime/query_lines.h"
#include "language/runtime/sort_lines.h"
#include "language/runtime/table_context.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "language/runtime/language_context.h"
#include "structure/strata_table_proxy.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/core/value/test_cells.h"

using namespace kelp;

namespace {

using namespace engine_bench;
using namespace named_amounts_bench;

const sLONG8 kRecords = RecordCount();
constexpr int kRounds = 3;

// Replaces the temporary table name with the record numbers.
void FillTemporary(sqlite3* db, const std::string& name, const std::vector<sLONG>& records) {
  Exec(db, ("DROP TABLE IF EXISTS " + name + "; CREATE TEMP TABLE " + name + "(rec INTEGER PRIMARY KEY)").c_str());
  Exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, ("INSERT INTO " + name + " VALUES(?)").c_str(), -1, &insert, nullptr);
  for (sLONG record : records) {
    sqlite3_bind_int64(insert, 1, record);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
}

void BM_TableQueries(benchmark::State& state) {
  if (!VLanguageHarness::LoadLanguage()) {
    state.SkipWithError("the language cannot be loaded (Q7_SOURCE_DIR?)");
    for (auto _ : state) {
    }
    return;
  }
  NamedAmounts bench("q7-table-queries-bench", kRecords);
  if (!bench.problem.empty()) {
    state.SkipWithError(bench.problem.c_str());
    for (auto _ : state) {
    }
    return;
  }
  {
    VDBLanguageContext* context = bench.context;
    CStrataBaseContext* ctx = bench.ctx;
    VStrataTableProxy* proxy = bench.proxy;
    VDBTableContext* items = bench.items;
    sqlite3* db = bench.plain;

    VQueryLines range, text;
    ChampVar low = test_cells::Real(1000), high = test_cells::Real(3000), part = test_cells::Text("ke");
    range.Add(proxy, 2, kQueryComp_GreaterOrEqual, kQueryOp_None, low);
    range.Add(proxy, 2, kQueryComp_Less, kQueryOp_And, high);
    text.Add(proxy, 1, kQueryComp_Contains, kQueryOp_None, part);
    DisposeCV(part);
    VSortLines sort;
    sort.AddField(proxy, 1, true, -1);
    sort.AddField(proxy, 2, false, -1);
    VQuerySettings whole, within;
    within.SetSelectionMode(kQueryMode_InSelection);

    Range rangeOurs, rangePlain, textOurs, textPlain, sortOurs, sortPlain;
    bool same = true;
    for (auto _ : state) {
      for (int round = 0; round < kRounds; ++round) {
        Clock::time_point start = Clock::now();
        bool ok = items->Query(context, range, whole);
        std::vector<sLONG> ours = SelectionOf(items, ctx);
        rangeOurs.Add(Seconds(start));
        start = Clock::now();
        std::vector<sLONG> plain = SelectPlain(db, "SELECT rec FROM t WHERE b >= 1000.0 AND b < 3000.0");
        rangePlain.Add(Seconds(start));
        same = same && ok && ours.size() == plain.size();

        // SQLite's side keeps each result in a temporary table, filled outside the timing as ours
        // is kept as the current selection, and restricts or sorts through it.
        FillTemporary(db, "r1", plain);
        start = Clock::now();
        ok = items->Query(context, text, within);
        ours = SelectionOf(items, ctx);
        textOurs.Add(Seconds(start));
        start = Clock::now();
        plain = SelectPlain(db, "SELECT t.rec FROM r1 JOIN t ON t.rec = r1.rec WHERE t.a LIKE '%ke%'");
        textPlain.Add(Seconds(start));
        same = same && ok && ours.size() == plain.size();

        FillTemporary(db, "r2", plain);
        start = Clock::now();
        ok = items->SortCurrentSelection(sort);
        ours = SelectionOf(items, ctx);
        sortOurs.Add(Seconds(start));
        start = Clock::now();
        plain = SelectPlain(db, "SELECT t.rec FROM r2 JOIN t ON t.rec = r2.rec ORDER BY t.a, t.b DESC");
        sortPlain.Add(Seconds(start));
        same = same && ok && ours.size() == plain.size();
      }
    }
    std::printf("\n%lld records, %d rounds%s\n", (long long)kRecords, kRounds, same ? "" : "  RESULTS DIFFER");
    Print("range query", rangeOurs, rangePlain, 1.5);
    Print("query in selection", textOurs, textPlain, 1.5);
    Print("sort on two fields", sortOurs, sortPlain, 1.5);
    state.counters["range_ratio"] = rangeOurs.best / rangePlain.best;
    state.counters["within_ratio"] = textOurs.best / textPlain.best;
    state.counters["sort_ratio"] = sortOurs.best / sortPlain.best;
  }
}

}  // namespace

BENCHMARK(BM_TableQueries)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
