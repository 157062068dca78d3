// Indexed queries of the engine against the same search through SQLite's C interface on the same
// kind of index, in one run, on 1,000,000 records:
// - equality on an indexed whole-number field (Code = k: a handful of records);
// - a range on an indexed real field (Amount >= lo and Amount < hi: about 1% of the records);
// - equality on an indexed text field (Name = "kexa", the language's equality, case and accents
//   aside, on the engine's first-level keys), against an index COLLATE NOCASE (ASCII case aside).
// The builds themselves (the engine's in its engine task) are timed too. Each query runs a few
// times over several keys; the best and the worst time of each side and their ratio are printed.
// Run: build/release/bench/engine_index_bench  (Q7_BENCH_RECORDS=<n> for another count)
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/engine_bench_support.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_index.h"
#include "engine/strata_manager.h"
#include "engine/strata_query.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vsync_event.h"
#include "platform/basalt/vvalue_single.h"

using namespace kelp;

namespace {

using namespace engine_bench;

// Fills an engine base and a plain SQLite table with the same records, times building three
// indexes on each side, then times three kinds of indexed lookup over a series of keys. Code,
// Amount and Name derive every field from the record number i, and SQLite stores i as rec, so both
// sides hold identical values. The steps must run in order: insert and flush, build and wait for
// every index, then query. Each engine selection is checked against the SQLite ids, and the result
// is kept in the shared flags same and found.
const sLONG8 kRecords = RecordCount();
constexpr int kRounds = 5;
// Each round averages its timings over this many keys.
constexpr int kKeys = 20;  // keys per round

// A multiplicative hash modulo 200003 gives values 0..200002, so 1,000,000 records share each
// value about five times (1e6 / 200003 ≈ 5).
sLONG Code(sLONG8 i) { return sLONG((uint64_t(i) * 2654435761u) % 200003); }
// Values 0..100002 divided by 7 give amounts from 0 to about 14286.
double Amount(sLONG8 i) { return double((uint64_t(i) * 40503u) % 100003) / 7.0; }
// Builds five letters from the base-26 digits of a hashed value, lowest digit first.
std::string Name(sLONG8 i) {
  uint64_t x = uint64_t(i) * 2246822519u + 7;
  std::string name;
  for (int k = 0; k < 5; ++k, x /= 26) name += char('a' + x % 26);
  // Every third record starts with a capital. A key can therefore match names that differ only in
  // case, which both sides must treat as equal.
  if (i % 3 == 0) name[0] = char(name[0] - 'a' + 'A');
  return name;
}

// Steps the prepared statement and collects column 0, then resets it so the next key can be bound
// and run again.
std::vector<sLONG8> Plain(sqlite3_stmt* st) {
  std::vector<sLONG8> ids;
  while (sqlite3_step(st) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st, 0));
  sqlite3_reset(st);
  return ids;
}

void BM_IndexedQueries(benchmark::State& state) {
  // The folder's destructor removes every file, on the early return too.
  Folder folder("q7-index-bench");
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  auto base = CreateBase(*manager, folder.fPath, "bench", {{"Code", 4}, {"Amount", 6}, {"Name", 10}});
  if (!base) {
    state.SkipWithError("cannot create the base");
    for (auto _ : state) {
    }
    return;
  }
  // Fields 1, 2 and 3 are Code, Amount and Name, in the order given to CreateBase.
  auto items = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(1));
  auto ctx = VRefPtr<CStrataBaseContext>::Adopt(base->NewContext());
  for (sLONG8 i = 0; i < kRecords; ++i) {
    auto record = VRefPtr<CStrataRecord>::Adopt(items->NewRecord(ctx.Get()));
    record->SetLong(1, Code(i));
    record->SetReal(2, Amount(i));
    record->SetString(3, VString(Name(i)));
    record->Save();
  }
  manager->FlushCache(true, false, 0);

  sqlite3_stmt* insert = nullptr;
  // OpenPlain has already begun a transaction, so every row goes into one commit. rec = i makes
  // the SQLite ids equal to the record numbers.
  sqlite3* db = OpenPlain(folder.fPath, "CREATE TABLE t(rec INTEGER PRIMARY KEY, a INTEGER, b REAL, c TEXT)",
                          "INSERT INTO t VALUES(?, ?, ?, ?)", &insert);
  for (sLONG8 i = 0; i < kRecords; ++i) {
    std::string name = Name(i);
    sqlite3_bind_int64(insert, 1, i);
    sqlite3_bind_int(insert, 2, Code(i));
    sqlite3_bind_double(insert, 3, Amount(i));
    // SQLITE_TRANSIENT makes SQLite copy the text, because name is destroyed at the end of each
    // pass.
    sqlite3_bind_text(insert, 4, name.data(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");

  // The builds: the engine's three in its engine task, signalled when done.
  Range buildEngine, buildPlain;
  Clock::time_point start = Clock::now();
  std::vector<VRefPtr<VSyncEvent>> done;
  // Starts one build per field. Each build signals its own event, so the engine's time runs until
  // the last of them is done.
  for (sLONG field = 1; field <= 3; ++field) {
    done.push_back(VRefPtr<VSyncEvent>::Adopt(new VSyncEvent));
    auto f = VRefPtr<CStrataField>::Adopt(items->RetainNthField(field));
    base->CreateIndexOnOneField(f.Get(), 0, false, nullptr, 0, nullptr, nullptr, 0, done.back().Get(), ctx.Get());
  }
  // Waiting on every event also guarantees that all three indexes exist before any query runs.
  for (auto& event : done) event->Wait();
  buildEngine.Add(Seconds(start));
  start = Clock::now();
  // ic uses COLLATE NOCASE so that the query on c with the same collation can use it.
  Exec(db, "CREATE INDEX ia ON t(a); CREATE INDEX ib ON t(b); CREATE INDEX ic ON t(c COLLATE NOCASE)");
  buildPlain.Add(Seconds(start));

  auto code = VRefPtr<CStrataField>::Adopt(items->RetainNthField(1));
  auto amount = VRefPtr<CStrataField>::Adopt(items->RetainNthField(2));
  auto name = VRefPtr<CStrataField>::Adopt(items->RetainNthField(3));
  sqlite3_stmt* equal = nullptr;
  sqlite3_stmt* range = nullptr;
  sqlite3_stmt* text = nullptr;
  sqlite3_prepare_v2(db, "SELECT rec FROM t WHERE a = ?", -1, &equal, nullptr);
  // The range and text results come back in rec order, but compare sorts the ids anyway, so the
  // equality query needs no ORDER BY.
  sqlite3_prepare_v2(db, "SELECT rec FROM t WHERE b >= ? AND b < ? ORDER BY rec", -1, &range, nullptr);
  sqlite3_prepare_v2(db, "SELECT rec FROM t WHERE c = ? COLLATE NOCASE ORDER BY rec", -1, &text, nullptr);

  Range equalEngine, equalPlain, rangeEngine, rangePlain, textEngine, textPlain;
  bool same = true;
  sLONG8 found = 0;
  // Sorts the SQLite ids and expects the selection to hold the same count, with the i-th selected
  // record (1-based) equal to the i-th sorted id. Once same is false it stays false.
  auto compare = [&](CStrataSelection* selection, const std::vector<sLONG8>& ids) {
    std::vector<sLONG8> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    same = same && selection && selection->CountRecordsInSelection() == sLONG8(sorted.size());
    for (size_t i = 0; same && i < sorted.size(); ++i) same = selection->GetSelectedRecordID(sLONG8(i) + 1) == sorted[i];
    found += sLONG8(sorted.size());
  };
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      double engineSeconds[3] = {0, 0, 0}, plainSeconds[3] = {0, 0, 0};
      for (int k = 0; k < kKeys; ++k) {
        // Spreads the keys with a prime stride: for k = 3 the key is record 23757. The keys are
        // distinct while kRecords exceeds 19 × 7919.
        sLONG8 i = sLONG8(k) * 7919 % kRecords;
        // Equality on the whole numbers.
        auto query = VRefPtr<CStrataQuery>::Adopt(items->NewQuery());
        query->AddCriteria(code.Get(), kStrataCompare_Equal, VLong(Code(i)));
        // Only ExecuteQuery is timed for the engine; building the query is left out of the timing.
        start = Clock::now();
        auto selection = VRefPtr<CStrataSelection>::Adopt(items->ExecuteQuery(query.Get(), ctx.Get()));
        engineSeconds[0] += Seconds(start);
        // The SQLite time covers binding as well as stepping through the rows.
        start = Clock::now();
        sqlite3_bind_int(equal, 1, Code(i));
        std::vector<sLONG8> ids = Plain(equal);
        plainSeconds[0] += Seconds(start);
        compare(selection.Get(), ids);
        // A range of about 1% of the records.
        double lo = Amount(i), hi = lo + 142.0;
        // A width of 142 over amounts of about 0..14286 is about 1% of the records.
        query = VRefPtr<CStrataQuery>::Adopt(items->NewQuery());
        query->AddCriteria(amount.Get(), kStrataCompare_GreaterOrEqual, VReal(lo));
        query->AddLogicalOperator(kStrataQuery_And);
        query->AddCriteria(amount.Get(), kStrataCompare_Less, VReal(hi));
        start = Clock::now();
        selection = VRefPtr<CStrataSelection>::Adopt(items->ExecuteQuery(query.Get(), ctx.Get()));
        engineSeconds[1] += Seconds(start);
        start = Clock::now();
        sqlite3_bind_double(range, 1, lo);
        sqlite3_bind_double(range, 2, hi);
        ids = Plain(range);
        plainSeconds[1] += Seconds(start);
        compare(selection.Get(), ids);
        // Equality on the texts.
        std::string key = Name(i);
        query = VRefPtr<CStrataQuery>::Adopt(items->NewQuery());
        query->AddCriteria(name.Get(), kStrataCompare_Equal, VStringValue(VString(key)));
        start = Clock::now();
        selection = VRefPtr<CStrataSelection>::Adopt(items->ExecuteQuery(query.Get(), ctx.Get()));
        engineSeconds[2] += Seconds(start);
        start = Clock::now();
        sqlite3_bind_text(text, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
        ids = Plain(text);
        plainSeconds[2] += Seconds(start);
        compare(selection.Get(), ids);
      }
      // Each Range keeps the best and the worst per-query average over the rounds.
      equalEngine.Add(engineSeconds[0] / kKeys);
      equalPlain.Add(plainSeconds[0] / kKeys);
      rangeEngine.Add(engineSeconds[1] / kKeys);
      rangePlain.Add(plainSeconds[1] / kKeys);
      textEngine.Add(engineSeconds[2] / kKeys);
      textPlain.Add(plainSeconds[2] / kKeys);
    }
  }
  sqlite3_finalize(equal);
  sqlite3_finalize(range);
  sqlite3_finalize(text);
  sqlite3_close(db);
  // found totals the SQLite rows over every round and key, not per query.
  std::printf("\n%lld records, %d rounds of %d keys (times per query), %lld records found%s\n", (long long)kRecords,
              kRounds, kKeys, (long long)found, same ? "" : "  RESULTS DIFFER");
  // The goal is only printed beside the ratios; nothing fails when it is exceeded.
  Print("builds", buildEngine, buildPlain, 1.5);
  Print("equality", equalEngine, equalPlain, 1.5);
  Print("range", rangeEngine, rangePlain, 1.5);
  Print("text equality", textEngine, textPlain, 1.5);
  // Only the equality and range ratios are reported as counters; the build and text ratios appear
  // in the printed lines alone.
  state.counters["equality_ratio"] = equalEngine.best / equalPlain.best;
  state.counters["range_ratio"] = rangeEngine.best / rangePlain.best;
  base.Forget()->CloseAndRelease(true);
}

}  // namespace

// A single iteration, because the rounds and keys are repeated inside the function.
BENCHMARK(BM_IndexedQueries)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
