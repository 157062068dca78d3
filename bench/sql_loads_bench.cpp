// Loading a SELECT of 1,000,000 rows of two columns (a longint and a real) into two arrays through
// method text ("Run SQL statement" then "Fetch SQL rows(-1)"), on both kinds of connection, each
// against the same statement stepped into two std::vectors:
// - the local SQL server over the record test database, against the SQLite C API reading the same
//   data file through its People view;
// - an SQLite data source through the SQLite ODBC driver, against the ODBC C API on the same data
//   source (ExecDirect, Fetch and GetData of each value).
// Each side times the statement and the loading of every row; the logins, the data and the process
// are made before. Run: build/release/bench/sql_loads_bench (Q7_BENCH_RECORDS=<n> for another count).
#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/engine_bench_support.h"
#include "bench/sql_bench_support.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/odbc/vodbc_driver_manager.h"
#include "process/q7_task.h"
#include "testing/harness/record_test_database.h"

using namespace kelp;
using namespace engine_bench;
using namespace sql_bench;
namespace odbc = kelp::odbc;

namespace {

constexpr int kRounds = 3;
const char* const kLoad =
    "Make longint array(aC;0)\nMake real array(aP;0)\n"
    "Run SQL statement(\"SELECT Count, Price FROM People\";aC;aP)\nFetch SQL rows(-1)\n"
    "vRows:=Array element count(aC)\nCancel SQL fetch";

// The same statement through the ODBC C API of the driver manager into two vectors.
double PlainODBC(const char* source, sLONG8& rows) {
  const odbc::DriverManager& d = odbc::GetDriverManager();
  odbc::Handle env = nullptr, dbc = nullptr, stmt = nullptr;
  d.AllocHandle(odbc::kHandleEnv, nullptr, &env);
  d.SetEnvAttr(env, odbc::kAttrOdbcVersion, odbc::kOvOdbc2, odbc::kIsUInteger);
  d.AllocHandle(odbc::kHandleDbc, env, &dbc);
  std::u32string name(source, source + std::char_traits<char>::length(source));
  if (!odbc::Succeeded(d.ConnectW(dbc, name.c_str(), int16_t(name.size()), U"", 0, U"", 0))) return -1;
  d.AllocHandle(odbc::kHandleStmt, dbc, &stmt);
  auto start = Clock::now();
  std::vector<int32_t> counts;
  std::vector<double> prices;
  if (odbc::Succeeded(d.ExecDirect(stmt, "SELECT Count, Price FROM People", odbc::kNTS)))
    while (odbc::Succeeded(d.Fetch(stmt))) {
      int32_t count = 0;
      double price = 0;
      odbc::Len indicator = 0;
      d.GetData(stmt, 1, odbc::kC_SLONG, &count, sizeof count, &indicator);
      d.GetData(stmt, 2, odbc::kC_DOUBLE, &price, sizeof price, &indicator);
      counts.push_back(count);
      prices.push_back(price);
    }
  const double seconds = Seconds(start);
  rows = sLONG8(counts.size());
  d.FreeHandle(odbc::kHandleStmt, stmt);
  d.Disconnect(dbc);
  d.FreeHandle(odbc::kHandleDbc, dbc);
  d.FreeHandle(odbc::kHandleEnv, env);
  return seconds;
}

// The SQLite file of the data source: the same two columns, the same values.
bool MakeShop(const std::string& folder, sLONG8 count) {
  sqlite3* db = nullptr;
  if (sqlite3_open((folder + "/shop.db").c_str(), &db) != SQLITE_OK) return false;
  sqlite3_stmt* insert = nullptr;
  Exec(db, "CREATE TABLE People(Count INTEGER, Price REAL); BEGIN");
  sqlite3_prepare_v2(db, "INSERT INTO People VALUES(?1, ?2)", -1, &insert, nullptr);
  for (sLONG8 i = 0; i < count; ++i) {
    sqlite3_bind_int(insert, 1, int(i));
    sqlite3_bind_double(insert, 2, double(i) / 4);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
  sqlite3_close(db);
  // The driver and its settings, found through the driver manager's settings files.
  FILE* pipe = popen("dpkg -L libsqliteodbc 2>/dev/null | grep '/libsqlite3odbc.so$'", "r");
  char driver[512] = {};
  if (!pipe || !fgets(driver, sizeof driver, pipe)) return false;
  pclose(pipe);
  std::string path(driver);
  while (!path.empty() && path.back() == '\n') path.pop_back();
  dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE);
  std::ofstream(folder + "/odbcinst.ini") << "[SQLite3]\nDriver=" << path << "\n";
  std::ofstream(folder + "/odbc.ini") << "[ODBC Data Sources]\nShop=SQLite3\n\n[Shop]\nDriver=SQLite3\nDatabase="
                                      << folder << "/shop.db\n";
  setenv("ODBCINI", (folder + "/odbc.ini").c_str(), 1);
  setenv("ODBCINSTINI", (folder + "/odbcinst.ini").c_str(), 1);
  return true;
}

// Loads through method text after the login; -1 when the rows did not all arrive.
double Ours(record_test::RecordTestDatabase& data, sLONG8 count) {
  auto start = Clock::now();
  const std::string out = data.Run(kLoad);
  const double seconds = Seconds(start);
  if (out.find("none") == std::string::npos || data.Harness().Var("vRows") != std::to_string(count)) {
    std::fprintf(stderr, "load failed: %s, %s rows\n", out.c_str(), data.Harness().Var("vRows").c_str());
    return -1;
  }
  return seconds;
}

}  // namespace

int main() {
  const sLONG8 count = RecordCount();
  auto process = VRefPtr<VQ7TaskConcrete>::Adopt(new VQ7TaskConcrete());
  SetCurrentQ7Task(process.Get());
  Folder folder("q7-bench-sql-loads");
  auto data = std::make_unique<record_test::RecordTestDatabase>();
  if (!data->IsReady() || folder.fPath.empty() || !FillPeople(*data, count) || !MakeShop(folder.fPath, count)) {
    std::fprintf(stderr, "no data: %s\n", data->Problem().c_str());
    return 1;
  }
  Range localOurs, localPlain, odbcOurs, odbcPlain;
  for (int round = 0; round < kRounds; ++round) {
    data->Run("Open SQL connection(\";Strata_SQL_LOCAL;\";\"\";\"\")");
    localOurs.Add(Ours(*data, count));
    sLONG8 rows = 0;
    localPlain.Add(PlainSQLite(data->Db().DataPath(), "SELECT Count, Price FROM v_People", rows));
    if (rows != count) std::fprintf(stderr, "SQLite read %lld rows\n", static_cast<long long>(rows));
    data->Run("Open SQL connection(\"Shop\";\"\";\"\")");
    odbcOurs.Add(Ours(*data, count));
    odbcPlain.Add(PlainODBC("Shop", rows));
    if (rows != count) std::fprintf(stderr, "ODBC read %lld rows\n", static_cast<long long>(rows));
    data->Run("Close SQL connection");
  }
  std::printf("%lld rows of two columns into two arrays\n", static_cast<long long>(count));
  Print("SQL server", localOurs, localPlain, 1.5);
  Print("ODBC", odbcOurs, odbcPlain, 1.5);
  data.reset();
  process->SQLSession().reset();
  SetCurrentQ7Task(nullptr);
  return 0;
}
