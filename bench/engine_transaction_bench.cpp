// The engine's transactions against SQLite's C interface on the same work: 10,000 transactions of
// 10 record changes each (5 records changed, 5 made), committed one after the other over a table
// of 10,000 records, then a flush. Both files run in WAL mode with synchronous=FULL. An engine
// commit reaches its cache and the file at the next flush (whole, in one SQLite transaction), so
// SQLite is timed twice: synchronous=FULL (every commit synced, the engine's file settings) and
// synchronous=NORMAL (WAL commits not synced, nearer to what the engine's commit does); the ratio
// is taken against the faster one.
// Run: build/release/bench/engine_transaction_bench
#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "bench/engine_bench_support.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"

using namespace kelp;
using namespace engine_bench;

namespace {

constexpr int kTransactions = 10000;
constexpr int kChanges = 10;
constexpr sLONG8 kStart = 10000;

std::string Name(sLONG8 i) { return "Name " + std::to_string(i); }
// The existing record the k-th change of transaction t changes.
sLONG8 Target(int t, int k) { return (sLONG8(t) * 7919 + k * 104729) % kStart; }

double Engine() {
  Folder folder("q7-bench-transactions");
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  auto base = CreateBase(*manager, folder.fPath, "bench", {{"Name", 10}, {"Count", 4}});
  if (!base) return -1;
  auto table = VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(1));
  auto process = VRefPtr<CStrataContext>::Adopt(manager->NewContext());
  auto ctx = VRefPtr<CStrataBaseContext>::Adopt(process->RetainBaseContext(base.Get(), true));
  for (sLONG8 i = 0; i < kStart; ++i) {
    auto record = VRefPtr<CStrataRecord>::Adopt(table->NewRecord(ctx.Get()));
    record->SetString(1, VString(Name(i)));
    record->SetLong(2, 0);
    record->Save();
  }
  manager->FlushCache(true, false, 0);
  auto start = Clock::now();
  for (int t = 0; t < kTransactions; ++t) {
    ctx->StartTransaction(0);
    for (int k = 0; k < kChanges / 2; ++k) {
      auto record = VRefPtr<CStrataRecord>::Adopt(table->LoadRecord(Target(t, k), kStrataLoad_Write, ctx.Get()));
      record->SetLong(2, t);
      record->Save();
    }
    for (int k = 0; k < kChanges / 2; ++k) {
      auto record = VRefPtr<CStrataRecord>::Adopt(table->NewRecord(ctx.Get()));
      record->SetString(1, VString(Name(kStart + t * kChanges + k)));
      record->SetLong(2, t);
      record->Save();
    }
    if (ctx->CommitTransaction()) return -1;
  }
  manager->FlushCache(true, false, 0);
  double seconds = Seconds(start);
  ctx = nullptr;
  process = nullptr;
  table = nullptr;
  base.Forget()->CloseAndRelease(true);
  return seconds;
}

double Plain(const char* synchronous) {
  Folder folder("q7-bench-transactions-plain");
  sqlite3_stmt* insert = nullptr;
  sqlite3* db = OpenPlain(folder.fPath, "CREATE TABLE t(rec INTEGER PRIMARY KEY, name TEXT, count INTEGER)",
                          "INSERT INTO t(rec, name, count) VALUES(?1, ?2, ?3)", &insert);
  for (sLONG8 i = 0; i < kStart; ++i) {
    std::string name = Name(i);
    sqlite3_bind_int64(insert, 1, i);
    sqlite3_bind_text(insert, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 3, 0);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  Exec(db, "COMMIT");
  Exec(db, (std::string("PRAGMA synchronous=") + synchronous).c_str());
  sqlite3_stmt* select = nullptr;
  sqlite3_stmt* update = nullptr;
  sqlite3_prepare_v2(db, "SELECT name, count FROM t WHERE rec = ?1", -1, &select, nullptr);
  sqlite3_prepare_v2(db, "UPDATE t SET name = ?2, count = ?3 WHERE rec = ?1", -1, &update, nullptr);
  auto start = Clock::now();
  for (int t = 0; t < kTransactions; ++t) {
    Exec(db, "BEGIN IMMEDIATE");
    for (int k = 0; k < kChanges / 2; ++k) {
      // Read, then written whole, as the engine does with a record.
      sqlite3_bind_int64(select, 1, Target(t, k));
      sqlite3_step(select);
      std::string name = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
      sqlite3_reset(select);
      sqlite3_bind_int64(update, 1, Target(t, k));
      sqlite3_bind_text(update, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(update, 3, t);
      sqlite3_step(update);
      sqlite3_reset(update);
    }
    for (int k = 0; k < kChanges / 2; ++k) {
      sLONG8 id = kStart + sLONG8(t) * kChanges + k;
      std::string name = Name(id);
      sqlite3_bind_int64(insert, 1, id);
      sqlite3_bind_text(insert, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 3, t);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    Exec(db, "COMMIT");
  }
  double seconds = Seconds(start);
  sqlite3_finalize(select);
  sqlite3_finalize(update);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return seconds;
}

}  // namespace

int main() {
  Range engine, full, normal;
  for (int run = 0; run < 3; ++run) {
    engine.Add(Engine());
    full.Add(Plain("FULL"));
    normal.Add(Plain("NORMAL"));
  }
  std::printf("%d transactions of %d changes\n", kTransactions, kChanges);
  Print("sync FULL", engine, full, 1.5);
  Print("sync NORMAL", engine, normal, 1.5);
  return 0;
}
