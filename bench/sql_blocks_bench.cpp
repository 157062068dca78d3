// Embedded SQL blocks from method text on the local SQL server, each against the same statement
// through the SQLite C API on the same data file (its People view), in the same run:
// - 100,000 iterations of a method loop whose block selects one record by its record number (the
//   view's key) into two variables, against one statement prepared once, bound and stepped 100,000
//   times (the interpreter's own cost counts on our side);
// - one block selecting every record of People into two arrays, against the same SELECT stepped into
//   two vectors.
// Each side times only the statements and the loading; the data and the process are made before.
// Run: build/release/bench/sql_blocks_bench (Q7_BENCH_RECORDS=<n> records, 1,000,000 by default).
#include <sqlite3.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/engine_bench_support.h"
#include "bench/sql_bench_support.h"
#include "process/q7_task.h"
#include "testing/harness/record_test_database.h"

using namespace kelp;
using namespace engine_bench;
using namespace sql_bench;

namespace {

constexpr int kRounds = 3;
constexpr int kLookups = 100000;

// The first record number of People in the view (the engine numbers records from 0 or 1).
sLONG8 FirstRecordNumber(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
  sqlite3_stmt* statement = nullptr;
  sLONG8 first = -1;
  if (sqlite3_prepare_v2(db, "SELECT MIN(rec) FROM v_People", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    first = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return first;
}

// The lookups through the SQLite C API: one statement, bound and stepped per record. sum: the Counts read.
double PlainLookups(const std::string& path, sLONG8 first, sLONG8 count, sLONG8& sum) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
  auto start = Clock::now();
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT Count, Price FROM v_People WHERE rec = ?1", -1, &statement, nullptr);
  sum = 0;
  double prices = 0;
  for (int i = 0; i < kLookups && statement; ++i) {
    sqlite3_bind_int64(statement, 1, first + i % count);
    if (sqlite3_step(statement) == SQLITE_ROW) {
      sum += sqlite3_column_int(statement, 0);
      prices += sqlite3_column_double(statement, 1);
    }
    sqlite3_reset(statement);
  }
  sqlite3_finalize(statement);
  const double seconds = Seconds(start);
  sqlite3_close(db);
  return prices < 0 ? -1 : seconds;
}

// The lookups as method text: a loop of blocks, each one statement into two variables.
double OurLookups(record_test::RecordTestDatabase& data, sLONG8 first, sLONG8 count, sLONG8 expectedSum) {
  const std::string text = "vSum:=0\nvC:=0\nvP:=0.0\nFor($i;0;" + std::to_string(kLookups - 1) + ")\nvID:=" + std::to_string(first) +
                           "+Remainder of division($i;" + std::to_string(count) +
                           ")\nOpen SQL block\nSELECT Count, Price FROM People WHERE rec = :vID INTO :vC, :vP\n"
                           "Close SQL block\nvSum:=vSum+vC\nEnd for\n$0:=Value to text(vSum)";
  auto start = Clock::now();
  const std::string out = data.Run(text);
  const double seconds = Seconds(start);
  if (out.find("none") == std::string::npos || out.find("'" + std::to_string(expectedSum) + "'") != 0) {
    std::fprintf(stderr, "lookups failed: %.200s (expected sum %lld)\n", out.c_str(), static_cast<long long>(expectedSum));
    return -1;
  }
  return seconds;
}

// Every record into two arrays in one block.
double OurArrays(record_test::RecordTestDatabase& data, sLONG8 count) {
  auto start = Clock::now();
  const std::string out = data.Run(
      "Make longint array(aC;0)\nMake real array(aP;0)\nOpen SQL block\n"
      "SELECT Count, Price FROM People INTO :aC, :aP\nClose SQL block\nvRows:=Array element count(aC)");
  const double seconds = Seconds(start);
  if (out.find("none") == std::string::npos || data.Harness().Var("vRows") != std::to_string(count)) {
    std::fprintf(stderr, "array block failed: %.200s, %s rows\n", out.c_str(), data.Harness().Var("vRows").c_str());
    return -1;
  }
  return seconds;
}

}  // namespace

int main() {
  const sLONG8 count = RecordCount();
  auto process = VRefPtr<VQ7TaskConcrete>::Adopt(new VQ7TaskConcrete());
  SetCurrentQ7Task(process.Get());
  auto data = std::make_unique<record_test::RecordTestDatabase>();
  if (!data->IsReady() || !FillPeople(*data, count)) {
    std::fprintf(stderr, "no data: %s\n", data->Problem().c_str());
    return 1;
  }
  const std::string path = data->Db().DataPath();
  const sLONG8 first = FirstRecordNumber(path);
  Range lookupsOurs, lookupsPlain, arraysOurs, arraysPlain;
  for (int round = 0; round < kRounds; ++round) {
    sLONG8 sum = 0;
    lookupsPlain.Add(PlainLookups(path, first, count, sum));
    lookupsOurs.Add(OurLookups(*data, first, count, sum));
    arraysOurs.Add(OurArrays(*data, count));
    sLONG8 rows = 0;
    arraysPlain.Add(PlainSQLite(path, "SELECT Count, Price FROM v_People", rows));
    if (rows != count) std::fprintf(stderr, "SQLite read %lld rows\n", static_cast<long long>(rows));
  }
  std::printf("%d blocks of one SELECT by record number into two variables; %lld records\n", kLookups,
              static_cast<long long>(count));
  Print("lookups", lookupsOurs, lookupsPlain, 3);
  std::printf("one block of a SELECT of %lld rows into two arrays\n", static_cast<long long>(count));
  Print("arrays", arraysOurs, arraysPlain, 1.5);
  data.reset();
  SetCurrentQ7Task(nullptr);
  return 0;
}
