// Selections and sets of the engine against the plain forms of the same work, in one run:
// - a two-key sort of a whole table of 1,000,000 records (a 32-bit integer with many ties
//   ascending, then a real descending) against the same ORDER BY through SQLite's C interface on a
//   file with the same rows;
// - the intersection of two sets of 500,000 records each against the same words of bits in a
//   std::vector.
// Each is run a few times; the best and the worst time of each side and their ratio are printed.
// Run: build/release/bench/engine_selection_bench  (Q7_BENCH_RECORDS=<n> for another count)
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/engine_bench_support.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vvalue_bag.h"

using namespace kelp;

namespace {

using namespace engine_bench;

const sLONG8 kRecords = RecordCount();
constexpr int kRounds = 5;
constexpr int kAndRepeats = 200;  // an intersection takes microseconds: timed over this many


// The values of record i, the same on both sides.
sLONG Group(sLONG8 i) { return sLONG((i * 2654435761u) % 1000); }
double Amount(sLONG8 i) { return double((i * 40503u) % 100003) / 7.0; }


void BM_Selections(benchmark::State& state) {
  Folder folder("q7-selection-bench");
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  auto base = CreateBase(*manager, folder.fPath, "bench", {{"Group", 4}, {"Amount", 6}});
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
    record->SetLong(1, Group(i));
    record->SetReal(2, Amount(i));
    record->Save();
  }
  manager->FlushCache(true, false, 0);

  // The same rows in a plain SQLite file, with the same settings.
  sqlite3_stmt* insert = nullptr;
  sqlite3* db = OpenPlain(folder.fPath, "CREATE TABLE t(rec INTEGER PRIMARY KEY, a INTEGER, b REAL)",
                          "INSERT INTO t VALUES(?, ?, ?)", &insert);
  for (sLONG8 i = 0; i < kRecords; ++i) {
    sqlite3_bind_int64(insert, 1, i);
    sqlite3_bind_int64(insert, 2, Group(i));
    sqlite3_bind_double(insert, 3, Amount(i));
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");

  auto criteria = VRefPtr<CStrataSortingCriteria>::Adopt(items->NewSortingCriteria());
  criteria->AddCriteriaByNumber(1, true);
  criteria->AddCriteriaByNumber(2, false);

  // Two sets of half the records each, drawn at random, and the same bits in plain words.
  std::mt19937_64 random(41);
  std::vector<sLONG8> all(static_cast<size_t>(kRecords));
  for (sLONG8 i = 0; i < kRecords; ++i) all[size_t(i)] = i;
  auto draw = [&](CStrataSet& set, std::vector<uint64_t>& words) {
    std::shuffle(all.begin(), all.end(), random);
    words.assign(size_t((kRecords + 63) / 64), 0);
    for (size_t i = 0; i < all.size() / 2; ++i) {
      set.SetOrClear(all[i], true);
      words[size_t(all[i] / 64)] |= uint64_t(1) << (all[i] % 64);
    }
  };
  auto setA = VRefPtr<CStrataSet>::Adopt(items->NewSet());
  auto setB = VRefPtr<CStrataSet>::Adopt(items->NewSet());
  std::vector<uint64_t> wordsA, wordsB;
  draw(*setA, wordsA);
  draw(*setB, wordsB);

  Range sortEngine, sortPlain, andEngine, andPlain;
  bool same = true;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      auto selection = VRefPtr<CStrataSelection>::Adopt(items->SelectAllRecords(ctx.Get()));
      Clock::time_point start = Clock::now();
      selection->SortSelection(criteria.Get(), nullptr, ctx.Get());
      sortEngine.Add(Seconds(start));

      start = Clock::now();
      std::vector<sLONG8> ids;
      ids.reserve(size_t(kRecords));
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(db, "SELECT rec FROM t ORDER BY a, b DESC", -1, &st, nullptr);
      while (sqlite3_step(st) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st, 0));
      sqlite3_finalize(st);
      sortPlain.Add(Seconds(start));
      for (size_t i = 0; i < ids.size() && same; i += 9973) same = selection->GetSelectedRecordID(sLONG8(i) + 1) == ids[i];

      auto copy = VRefPtr<CStrataSet>::Adopt(setA->Clone());
      start = Clock::now();
      for (int r = 0; r < kAndRepeats; ++r) copy->And(*setB);
      andEngine.Add(Seconds(start) / kAndRepeats);
      std::vector<uint64_t> plain = wordsA;
      start = Clock::now();
      for (int r = 0; r < kAndRepeats; ++r) {
        for (size_t i = 0; i < plain.size(); ++i) plain[i] &= wordsB[i];
        benchmark::DoNotOptimize(plain.data());
      }
      andPlain.Add(Seconds(start) / kAndRepeats);
      sLONG8 count = 0;
      for (uint64_t w : plain) count += __builtin_popcountll(w);
      same = same && count == copy->CountMarkedRecords();
    }
  }
  sqlite3_close(db);
  std::printf("\n%lld records, %d rounds%s\n", (long long)kRecords, kRounds, same ? "" : "  RESULTS DIFFER");
  Print("sort 2 keys", sortEngine, sortPlain, 1.5);
  Print("intersection", andEngine, andPlain, 1.2);
  state.counters["sort_ratio"] = sortEngine.best / sortPlain.best;
  state.counters["and_ratio"] = andEngine.best / andPlain.best;
  base.Forget()->CloseAndRelease(true);
}

}  // namespace

BENCHMARK(BM_Selections)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
