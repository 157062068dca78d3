// The engine's transactions against SQLite's C interface on the same work: 10,000 transactions of
// 10 record changes each (5 records changed, 5 made), committed one after the other over a table
// of 10,000 records. Both files run in WAL mode. Two rows, each at equal durability and each side
// timing the same span (the transactions and whatever writes them to disk):
//   "each commit": the engine flushes its cache after every commit (the commit is on disk when the
//     flush returns); SQLite runs synchronous=FULL (every commit synced).
//   "background":  the engine leaves its commits to the background flush and flushes once at the
//     end; SQLite runs synchronous=OFF and syncs once at the end (synchronous=FULL, then a
//     checkpoint of its WAL into the file, as the engine's flush does).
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

// flushEach: the cache is flushed after every commit; otherwise once after the last.
double Engine(bool flushEach) {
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
    if (flushEach) manager->FlushCache(true, false, 0);
  }
  manager->FlushCache(true, false, 0);
  double seconds = Seconds(start);
  ctx = nullptr;
  process = nullptr;
  table = nullptr;
  base.Forget()->CloseAndRelease(true);
  return seconds;
}

// synchronous: "FULL" syncs every commit; "OFF" syncs nothing until the final checkpoint, run under
// synchronous=FULL so that the WAL and the file reach the disk within the timed span.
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
  Exec(db, "PRAGMA synchronous=FULL");
  Exec(db, "PRAGMA wal_checkpoint(FULL)");
  double seconds = Seconds(start);
  sqlite3_finalize(select);
  sqlite3_finalize(update);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return seconds;
}

}  // namespace

int main() {
  Range eachEngine, eachPlain, backgroundEngine, backgroundPlain;
  for (int run = 0; run < 3; ++run) {
    eachEngine.Add(Engine(true));
    eachPlain.Add(Plain("FULL"));
    backgroundEngine.Add(Engine(false));
    backgroundPlain.Add(Plain("OFF"));
  }
  std::printf("%d transactions of %d changes\n", kTransactions, kChanges);
  Print("each commit", eachEngine, eachPlain, 1.5);
  Print("background", backgroundEngine, backgroundPlain, 1.5);
  return 0;
}
