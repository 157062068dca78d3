// SQL writes through the SQL component against the same statements through SQLite's C interface:
// 100,000 INSERTs of bound values in one transaction, then one UPDATE of those 100,000 rows, each
// followed by the write to the file. The component's statements pass every row through the
// engine's records (loaded, changed and saved with locks and triggers), then a flush writes them;
// the SQLite side runs the same statements on a data file made the same way (an empty table of the
// same columns, WAL, synchronous=FULL), each in one transaction.
// Run: build/release/bench/sql_writes_bench (Q7_BENCH_RECORDS=<n> for another count).
#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "bench/engine_bench_support.h"
#include "components/sqls/sql_server.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vvalue_single.h"

using namespace kelp;
using namespace engine_bench;

namespace {

sLONG8 Rows() {
  const char* count = std::getenv("Q7_BENCH_RECORDS");
  sLONG8 rows = count ? std::atoll(count) : 0;
  return rows >= 10 ? rows : 100000;
}

std::string Name(sLONG8 i) { return "Name " + std::to_string(i); }

struct Times {
  double insert = -1, update = -1;
};

Times Component() {
  Times times;
  Folder folder("q7-bench-sql-writes");
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  auto base = CreateBase(*manager, folder.fPath, "bench", {{"Name", 10}, {"Count", 4}});
  if (!base) return times;
  auto process = VRefPtr<CStrataContext>::Adopt(manager->NewContext());
  auto ctx = VRefPtr<CStrataBaseContext>::Adopt(process->RetainBaseContext(base.Get(), true));
  VSQLServer server;
  sLONG8 session = -1;
  server.OpenSQLConnection(session, base.Get(), ctx.Get(), true, 1, nullptr);
  auto run = [&](const char* sql) {
    VSQLPreparedInfo info;
    sLONG rows = 0;
    return server.PrepareSQLStatement(session, VString(sql), info) == VE_OK &&
           server.ExecuteSQLStatement(session, 0, {}, rows) == VE_OK;
  };
  const sLONG8 count = Rows();
  auto start = Clock::now();
  run("START TRANSACTION");
  VSQLPreparedInfo info;
  server.PrepareSQLStatement(session, VString("INSERT INTO Items VALUES (:vName, :vCount)"), info);
  for (sLONG8 i = 0; i < count; ++i) {
    VStringValue name{VString(Name(i))};
    VLong number{sLONG(i)};
    sLONG rows = 0;
    if (server.ExecuteSQLStatement(session, 0, {&name, &number}, rows) != VE_OK) return times;
  }
  run("COMMIT");
  manager->FlushCache(true, false, 0);
  times.insert = Seconds(start);
  start = Clock::now();
  if (!run("UPDATE Items SET Count = Count + 1")) return times;
  manager->FlushCache(true, false, 0);
  times.update = Seconds(start);
  server.CloseSQLConnection(session);
  ctx = nullptr;
  process = nullptr;
  base.Forget()->CloseAndRelease(true);
  return times;
}

Times Plain() {
  Times times;
  Folder folder("q7-bench-sql-writes-plain");
  sqlite3_stmt* insert = nullptr;
  sqlite3* db = OpenPlain(folder.fPath, "CREATE TABLE t(rec INTEGER PRIMARY KEY, name TEXT, count INTEGER)",
                          "INSERT INTO t(name, count) VALUES(?1, ?2)", &insert);
  Exec(db, "COMMIT");
  const sLONG8 count = Rows();
  auto start = Clock::now();
  Exec(db, "BEGIN IMMEDIATE");
  for (sLONG8 i = 0; i < count; ++i) {
    std::string name = Name(i);
    sqlite3_bind_text(insert, 1, name.data(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 2, int(i));
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  Exec(db, "COMMIT");
  times.insert = Seconds(start);
  start = Clock::now();
  Exec(db, "BEGIN IMMEDIATE; UPDATE t SET count = count + 1; COMMIT");
  times.update = Seconds(start);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  return times;
}

}  // namespace

int main() {
  Range insertOurs, insertPlain, updateOurs, updatePlain;
  for (int run = 0; run < 3; ++run) {
    Times ours = Component(), plain = Plain();
    insertOurs.Add(ours.insert), updateOurs.Add(ours.update);
    insertPlain.Add(plain.insert), updatePlain.Add(plain.update);
  }
  std::printf("%lld rows\n", static_cast<long long>(Rows()));
  Print("INSERT", insertOurs, insertPlain, 3);
  Print("UPDATE", updateOurs, updatePlain, 3);
  return 0;
}
