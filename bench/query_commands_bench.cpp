// The query commands run from method text against the same work through SQLite's C interface, in
// one run, on 1,000,000 records without indexes: a range on a real field given as two continued
// calls of "Search records" (Amount >= 1000, then and Amount < 3000), followed by a sort of the
// selection on two fields (Name, then Amount, both ascending) and the selection copied into a
// vector, against SELECT rec ... WHERE ... ORDER BY a, b into a vector. The sort goes through the
// table context's sort (VDBTableContext::SortCurrentSelection) until the sort command is bound.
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
#include "data/base_context.h"
#include "data/sort_lines.h"
#include "data/table_context.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "language/harness/database_builder.h"
#include "language/harness/language_harness.h"
#include "language/runtime/language_context.h"
#include "structure/strata_table_proxy.h"

using namespace kelp;

namespace {

using namespace engine_bench;

const sLONG8 kRecords = RecordCount();
constexpr int kRounds = 3;

// The values of record i, the same on both sides: names of two to eight letters.
std::string Name(sLONG8 i) {
  uint64_t x = uint64_t(i) * 2654435761u + 12345;
  std::string name;
  int length = 2 + int(x % 7);
  for (int k = 0; k < length; ++k, x /= 26) name += char('a' + x % 26);
  return name;
}
double Amount(sLONG8 i) { return double((uint64_t(i) * 40503u) % 100003) / 7.0; }

std::vector<sLONG> SelectPlain(sqlite3* db, const char* sql) {
  std::vector<sLONG> out;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) out.push_back(sLONG(sqlite3_column_int64(st, 0)));
  sqlite3_finalize(st);
  return out;
}

std::vector<sLONG> SelectionOf(VDBTableContext* context, CStrataBaseContext* ctx) {
  std::vector<sLONG> out;
  if (CStrataSelection* selection = context->GetStrataSelection()) selection->FillArray(ctx, out);
  return out;
}

void BM_QueryCommands(benchmark::State& state) {
  if (!VLanguageHarness::LoadLanguage()) {
    state.SkipWithError("the language cannot be loaded (Q7_SOURCE_DIR?)");
    for (auto _ : state) {
    }
    return;
  }
  Folder folder("q7-query-commands-bench");
  database_builder::Description description;
  description.tables = {{"Items", {{"Name", kStrataField_String, 40}, {"Amount", kStrataField_Real}}}};
  std::string problem;
  VFilePath structure = database_builder::BuildTestDatabase(description, folder.fPath, "Bench", &problem);
  auto database = VRefPtr<VQ7Database_application_impl>::Adopt(
      structure.IsEmpty() ? nullptr : database_builder::OpenTestDatabase(structure, &problem));
  if (!database) {
    state.SkipWithError(("cannot build the database: " + problem).c_str());
    for (auto _ : state) {
    }
    return;
  }
  {
    VLanguageHarness harness(database.Get());
    VDBLanguageContext* context = harness.GetContext();
    CStrataBaseContext* ctx = context->GetBaseContext()->GetStrataBaseContext();
    ctx->GetContextOwner()->SetLanguageContext(context);
    VStrataTableProxy* proxy = database->GetCritHandle(1);
    VDBTableContext* items = context->GetBaseContext()->GetTableContext(proxy, true);
    auto table = VRefPtr<CStrataTable>::Adopt(proxy->RetainStrataTable());
    for (sLONG8 i = 0; i < kRecords; ++i) {
      auto record = VRefPtr<CStrataRecord>::Adopt(table->NewRecord(ctx));
      record->SetString(1, VString(Name(i)));
      record->SetReal(2, Amount(i));
      record->Save();
    }
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    manager->FlushCache(true, false, 0);

    sqlite3_stmt* insert = nullptr;
    sqlite3* db = OpenPlain(folder.fPath, "CREATE TABLE t(rec INTEGER PRIMARY KEY, a TEXT, b REAL)",
                            "INSERT INTO t VALUES(?, ?, ?)", &insert);
    for (sLONG8 i = 0; i < kRecords; ++i) {
      std::string name = Name(i);
      sqlite3_bind_int64(insert, 1, i);
      sqlite3_bind_text(insert, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 3, Amount(i));
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec(db, "COMMIT");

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
    sqlite3_close(db);
    std::printf("\n%lld records, %d rounds%s\n", (long long)kRecords, kRounds, same ? "" : "  RESULTS DIFFER");
    Print("query commands + sort", queryOurs, queryPlain, 1.5);
    std::printf("  of which the sort: %.3f..%.3f ms\n", sortOurs.best * 1e3, sortOurs.worst * 1e3);
    state.counters["ratio"] = queryOurs.best / queryPlain.best;
    ctx->GetContextOwner()->SetLanguageContext(nullptr);
  }
  database = nullptr;
}

}  // namespace

BENCHMARK(BM_QueryCommands)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
