// What the SQL benchmarks share: the People table of the record test database filled with rows of a
// longint (Count) and a real (Price), and a query stepped through the SQLite C API into two vectors.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "bench/engine_bench_support.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "testing/harness/record_test_database.h"

namespace sql_bench {

using kelp::sLONG;
using kelp::sLONG8;
using kelp::VE_OK;
using kelp::VRefPtr;
using engine_bench::Clock;
using engine_bench::Seconds;

// count records of People, Count i and Price i / 4, committed 10,000 at a time and flushed to the file.
inline bool FillPeople(record_test::RecordTestDatabase& data, sLONG8 count) {
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  auto process = VRefPtr<CStrataContext>::Adopt(manager->NewContext());
  auto engine = VRefPtr<CStrataBaseContext>::Adopt(process->RetainBaseContext(data.Db().Base(), true));
  auto people = data.Db().EngineTable("People");
  if (!engine || !people) return false;
  for (sLONG8 i = 0; i < count; ++i) {
    if (i % 10000 == 0 && engine->StartTransaction(0) != VE_OK) return false;
    auto record = VRefPtr<CStrataRecord>::Adopt(people->NewRecord(engine.Get()));
    record->SetLong(4, sLONG(i));
    record->SetReal(6, double(i) / 4);
    if (!record->Save()) return false;
    if ((i % 10000 == 9999 || i == count - 1) && engine->CommitTransaction() != VE_OK) return false;
  }
  manager->FlushCache(true, false, 206);
  return true;
}

// The same statement through the SQLite C API into two vectors.
inline double PlainSQLite(const std::string& path, const char* query, sLONG8& rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
  auto start = Clock::now();
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, query, -1, &statement, nullptr);
  std::vector<int32_t> counts;
  std::vector<double> prices;
  while (statement && sqlite3_step(statement) == SQLITE_ROW) {
    counts.push_back(sqlite3_column_int(statement, 0));
    prices.push_back(sqlite3_column_double(statement, 1));
  }
  sqlite3_finalize(statement);
  const double seconds = Seconds(start);
  rows = sLONG8(counts.size());
  sqlite3_close(db);
  return seconds;
}

}  // namespace sql_bench
