// The query commands run from method text against the same work through SQLite's C interface, in
// one run, on 1,000,000 records without indexes: a range on a real field given as two continued
// calls of "Search records" (Amount >= 1000, then and Amount < 3000), followed by a sort of the
// selection on two fields (Name, then Amount, both ascending) and the selection copied into a
// vector, against SELECT rec ... WHERE ... ORDER BY a, b into a vector. The sort is the table
// context's own (VDBTableContext::SortCurrentSelection), which the sort commands call.
// Goal: ratio <= 1.5. The best and the worst of a few rounds of each side and their ratio are
// printed.
// Run: Q7_SOURCE_DIR=<source folder> build/release/bench/query_commands_bench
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

using namespace kelp;

namespace {

using namespace engine_bench;
using namespace named_amounts_bench;

const sLONG8 kRecords = RecordCount();
constexpr int kRounds = 3;

void BM_QueryCommands(benchmark::State& state) {
  if (!VLanguageHarness::LoadLanguage()) {
    state.SkipWithError("the language cannot be loaded (Q7_SOURCE_DIR?)");
    for (auto _ : state) {
    }
    return;
  }
  NamedAmounts bench("q7-query-commands-bench", kRecords);
  if (!bench.problem.empty()) {
    state.SkipWithError(bench.problem.c_str());
    for (auto _ : state) {
    }
    return;
  }
  {
    VLanguageHarness& harness = *bench.harness;
    CStrataBaseContext* ctx = bench.ctx;
    VStrataTableProxy* proxy = bench.proxy;
    VDBTableContext* items = bench.items;
    sqlite3* db = bench.plain;

    bool added = harness.AddMethod("RangeQuery",
                                   "Search records([Items];[Items]Amount;>=;1000;*)\n"
                                   "Search records([Items];&;[Items]Amount;<;3000)\n"
                                   "$0:=OK");
    VSortLines sort;
    sort.AddField(proxy, 1, true, -1);
    sort.AddField(proxy, 2, true, -1);

    Range queryOurs, queryPlain, sortOurs;
    bool same = added;
    for (auto _ : state) {
      for (int round = 0; round < kRounds; ++round) {
        Clock::time_point start = Clock::now();
        bool ok = harness.Run("RangeQuery") == 0 && harness.Result() == "1";
        double queried = Seconds(start);
        ok = ok && items->SortCurrentSelection(sort);
        std::vector<sLONG> ours = SelectionOf(items, ctx);
        double total = Seconds(start);
        queryOurs.Add(total);
        sortOurs.Add(total - queried);
        start = Clock::now();
        std::vector<sLONG> plain =
            SelectPlain(db, "SELECT rec FROM t WHERE b >= 1000.0 AND b < 3000.0 ORDER BY a, b");
        queryPlain.Add(Seconds(start));
        same = same && ok && ours.size() == plain.size();
      }
    }
    std::printf("\n%lld records, %d rounds%s\n", (long long)kRecords, kRounds, same ? "" : "  RESULTS DIFFER");
    Print("query commands + sort", queryOurs, queryPlain, 1.5);
    std::printf("  of which the sort: %.3f..%.3f ms\n", sortOurs.best * 1e3, sortOurs.worst * 1e3);
    state.counters["ratio"] = queryOurs.best / queryPlain.best;
  }
}

}  // namespace

BENCHMARK(BM_QueryCommands)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
