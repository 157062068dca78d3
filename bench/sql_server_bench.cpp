// The SQL server component against SQLite's C interface on a copy of the same data file, in one run,
// on 1,000,000 records:
// - a SELECT with a WHERE on an indexed field (Num = k: one record);
// - a GROUP BY with COUNT and SUM over every record;
// - a JOIN of two tables (every record with its group), summed by the group's label.
// Our side prepares the statement by the structure's names in a session, runs it with its reference
// bound, and reads every value of the result through the component; the plain side prepares the
// same statement over the file's v_<table name> views, binds, steps and reads every column value.
// Both sides time the same span, from the statement's text to its last value.
// Run: build/release/bench/sql_server_bench  (Q7_BENCH_RECORDS=<n> for another count)
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/engine_bench_support.h"
#include "components/sqls/sql_server.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vsync_event.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/basalt/vvalue_single.h"

using namespace kelp;

namespace {

using namespace engine_bench;

const sLONG8 kRecords = RecordCount();
constexpr int kRounds = 5;
constexpr sLONG kGroups = 1000;

sLONG Num(sLONG8 i) { return sLONG((uint64_t(i) * 2654435761u) % uint64_t(kRecords)); }
sLONG Category(sLONG8 i) { return sLONG((uint64_t(i) * 40503u) % kGroups); }
sLONG Amount(sLONG8 i) { return sLONG((uint64_t(i) * 7919u) % 1000); }

struct Statement {
  const char* what;
  const char* ours;
  const char* plain;
  bool bound;  // takes one parameter, the Num looked for
};

const Statement kStatements[] = {
    {"indexed WHERE", "SELECT rec, Category, Amount FROM Items WHERE Num = :vNum",
     "SELECT rec, Category, Amount FROM v_Items WHERE Num = ?1", true},
    {"GROUP BY", "SELECT Category, COUNT(*), SUM(Amount) FROM Items GROUP BY Category",
     "SELECT Category, COUNT(*), SUM(Amount) FROM v_Items GROUP BY Category", false},
    {"JOIN", "SELECT g.Label, SUM(i.Amount) FROM Items i JOIN Groups g ON g.Key = i.Category GROUP BY g.Label",
     "SELECT g.Label, SUM(i.Amount) FROM v_Items i JOIN v_Groups g ON g.Key = i.Category GROUP BY g.Label", false},
};

void BM_SQLServer(benchmark::State& state) {
  Folder folder("q7-sqls-bench");
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  auto base = CreateBase(*manager, folder.fPath, "bench", {{"Num", 4}, {"Category", 4}, {"Amount", 4}});
  auto structure = VRefPtr<VValueBag>::Adopt(new VValueBag);
  structure->AddElement("table", strata_test::TableBag("Groups", {{"Key", 4}, {"Label", 10}}).Get());
  if (!base || base->CreateElements(*structure) != VE_OK) {
    state.SkipWithError("cannot create the base");
    for (auto _ : state) {
    }
    return;
  }
  auto items = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(1));
  auto groups = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(2));
  auto process = VRefPtr<CStrataContext>::Adopt(manager->NewContext());
  auto ctx = VRefPtr<CStrataBaseContext>::Adopt(process->RetainBaseContext(base.Get(), true));
  for (sLONG8 i = 0; i < kRecords; ++i) {
    auto record = VRefPtr<CStrataRecord>::Adopt(items->NewRecord(ctx.Get()));
    record->SetLong(1, Num(i));
    record->SetLong(2, Category(i));
    record->SetLong(3, Amount(i));
    record->Save();
  }
  for (sLONG g = 0; g < kGroups; ++g) {
    auto record = VRefPtr<CStrataRecord>::Adopt(groups->NewRecord(ctx.Get()));
    record->SetLong(1, g);
    record->SetString(2, VString("group " + std::to_string(g % 100)));
    record->Save();
  }
  auto done = VRefPtr<VSyncEvent>::Adopt(new VSyncEvent);
  auto num = VRefPtr<CStrataField>::Adopt(items->RetainNthField(1));
  base->CreateIndexOnOneField(num.Get(), 0, false, nullptr, 0, nullptr, nullptr, 0, done.Get(), ctx.Get());
  done->Wait();
  manager->FlushCache(true, false, 0);

  // The plain side reads a copy of the same file (its WAL with it).
  std::error_code ec;
  for (const char* suffix : {"", "-wal"})
    if (std::filesystem::exists(folder.fPath + "/bench.q7d" + suffix))
      std::filesystem::copy_file(folder.fPath + "/bench.q7d" + suffix, folder.fPath + "/plain.sqlite" + suffix, ec);
  sqlite3* db = nullptr;
  sqlite3_open_v2((folder.fPath + "/plain.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  Exec(db, "PRAGMA cache_size=-32768;");

  VSQLServer server;
  sLONG8 session = -1;
  if (server.OpenSQLConnection(session, base.Get(), ctx.Get(), true, 1, nullptr) != VE_OK) {
    state.SkipWithError("cannot open a session");
    for (auto _ : state) {
    }
    sqlite3_close(db);
    return;
  }

  Range ours[3], plain[3];
  bool same = true;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (size_t s = 0; s < 3; ++s) {
        const Statement& statement = kStatements[s];
        const sLONG looked = Num(sLONG8(round) * 7919 % kRecords);
        // Ours: prepare by name, run with the reference bound, read every value.
        VLong parameter(looked);
        std::vector<const VValueSingle*> parameters;
        if (statement.bound) parameters.push_back(&parameter);
        Clock::time_point start = Clock::now();
        VSQLPreparedInfo info;
        sLONG rows = 0, columns = 0;
        int64_t sumOurs = 0;
        if (server.PrepareSQLStatement(session, VString(statement.ours), info) != VE_OK ||
            server.ExecuteSQLStatement(session, 0, parameters, rows) != VE_OK)
          same = false;
        server.GetResultSize(session, rows, columns);
        for (sLONG r = 0; r < rows; ++r)
          for (sLONG c = 0; c < columns; ++c) {
            std::unique_ptr<VValueSingle> value;
            server.GetResultValue(session, r, c, value);
            if (value && c > 0) sumOurs += value->GetLong8();
          }
        ours[s].Add(Seconds(start));

        // Plain: the same statement over the views.
        start = Clock::now();
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, statement.plain, -1, &st, nullptr);
        if (statement.bound) sqlite3_bind_int(st, 1, looked);
        int64_t sumPlain = 0;
        sLONG plainRows = 0;
        while (sqlite3_step(st) == SQLITE_ROW) {
          ++plainRows;
          const int n = sqlite3_column_count(st);
          for (int c = 0; c < n; ++c) {
            if (sqlite3_column_type(st, c) == SQLITE_TEXT) {
              std::string text(reinterpret_cast<const char*>(sqlite3_column_text(st, c)));
              benchmark::DoNotOptimize(text);
            } else if (c > 0) {
              sumPlain += sqlite3_column_int64(st, c);
            }
          }
        }
        sqlite3_finalize(st);
        plain[s].Add(Seconds(start));
        same = same && rows == plainRows && sumOurs == sumPlain;
      }
    }
  }
  server.CloseSQLConnection(session);
  sqlite3_close(db);
  for (size_t s = 0; s < 3; ++s) Print(kStatements[s].what, ours[s], plain[s], 1.5);
  if (!same) state.SkipWithError("the two sides found different rows");
}

BENCHMARK(BM_SQLServer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
