// Queries of the engine against the same search through SQLite's C interface, in one run, on
// 1,000,000 records without indexes:
// - a range on a real field (Amount >= lo and Amount < hi: one SQL WHERE in the engine);
// - "begins with" on a text field (Name = "ke@", the language's wildcard equality: case and
//   accents ignored, through the base's collator), against LIKE 'ke%' (ASCII case ignored).
// Each is run a few times; the best and the worst time of each side and their ratio are printed.
// Run: build/release/bench/engine_query_bench  (Q7_BENCH_RECORDS=<n> for another count)
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/engine_bench_support.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_query.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/basalt/vvalue_single.h"

using namespace kelp;

namespace {

using namespace engine_bench;

const sLONG8 kRecords = RecordCount();
constexpr int kRounds = 5;

// The values of record i, the same on both sides: names of two to eight letters.
std::string Name(sLONG8 i) {
  uint64_t x = uint64_t(i) * 2654435761u + 12345;
  std::string name;
  int length = 2 + int(x % 7);
  for (int k = 0; k < length; ++k, x /= 26) name += char('a' + x % 26);
  if (i % 5 == 0) name[0] = char(name[0] - 'a' + 'A');
  return name;
}
double Amount(sLONG8 i) { return double((uint64_t(i) * 40503u) % 100003) / 7.0; }


std::vector<sLONG8> Plain(sqlite3* db, const char* sql) {
  std::vector<sLONG8> ids;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  return ids;
}

void BM_Queries(benchmark::State& state) {
  Folder folder("q7-query-bench");
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  auto base = CreateBase(*manager, folder.fPath, "bench", {{"Name", 10}, {"Amount", 6}});
  if (!base) {
    state.SkipWithError("cannot create the base");
    for (auto _ : state) {
    }
    return;
  }
  auto items = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(1));
  auto ctx = VRefPtr<CStrataBaseContext>::Adopt(base->NewContext());
  for (sLONG8 i = 0; i < kRecords; ++i) {
    auto record = VRefPtr<CStrataRecord>::Adopt(items->NewRecord(ctx.Get()));
    record->SetString(1, VString(Name(i)));
    record->SetReal(2, Amount(i));
    record->Save();
  }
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

  auto name = VRefPtr<CStrataField>::Adopt(items->RetainNthField(1));
  auto amount = VRefPtr<CStrataField>::Adopt(items->RetainNthField(2));
  auto range = VRefPtr<CStrataQuery>::Adopt(items->NewQuery());
  range->AddCriteria(amount.Get(), kStrataCompare_GreaterOrEqual, VReal(1000));
  range->AddLogicalOperator(kStrataQuery_And);
  range->AddCriteria(amount.Get(), kStrataCompare_Less, VReal(3000));
  auto begins = VRefPtr<CStrataQuery>::Adopt(items->NewQuery());
  begins->AddCriteria(name.Get(), kStrataCompare_Equal, VStringValue(VString("ke@")));

  Range rangeEngine, rangePlain, beginsEngine, beginsPlain;
  bool same = true;
  auto run = [&](CStrataQuery* query, const char* sql, Range& engine, Range& plain) {
    Clock::time_point start = Clock::now();
    auto found = VRefPtr<CStrataSelection>::Adopt(items->ExecuteQuery(query, ctx.Get()));
    engine.Add(Seconds(start));
    start = Clock::now();
    std::vector<sLONG8> ids = Plain(db, sql);
    plain.Add(Seconds(start));
    same = same && found && found->CountRecordsInSelection() == sLONG8(ids.size());
    for (size_t i = 0; found && i < ids.size() && same; i += 97) same = found->GetSelectedRecordID(sLONG8(i) + 1) == ids[i];
  };
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      run(range.Get(), "SELECT rec FROM t WHERE b >= 1000.0 AND b < 3000.0", rangeEngine, rangePlain);
      run(begins.Get(), "SELECT rec FROM t WHERE a LIKE 'ke%'", beginsEngine, beginsPlain);
    }
  }
  sqlite3_close(db);
  std::printf("\n%lld records, %d rounds%s\n", (long long)kRecords, kRounds, same ? "" : "  RESULTS DIFFER");
  Print("range", rangeEngine, rangePlain, 1.5);
  Print("begins with", beginsEngine, beginsPlain, 1.5);
  state.counters["range_ratio"] = rangeEngine.best / rangePlain.best;
  state.counters["begins_ratio"] = beginsEngine.best / beginsPlain.best;
  base.Forget()->CloseAndRelease(true);
}

}  // namespace

BENCHMARK(BM_Queries)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
