// Delimited text export and import from method text against the sqlite3 tool, in one run, on
// 1,000,000 records of 8 fields (a text of up to 40 characters, a boolean, two integers, a 64-bit
// integer, two reals, a date):
// - export: "Export records" with a settings text (comma, LF, UTF-8, no mark) of every record, against
//   the sqlite3 tool's ".mode csv" and ".output" of the same columns from the data file's view;
// - import: "Import records" of that file into the empty table of a new data file (its Name index
//   built at the end), against the sqlite3 tool's ".import --csv" of the same file into an empty SQLite
//   table of the same columns with the same index, in a new database file.
// Each side is timed from the start of its work to its end: our method run, with the import's records
// flushed to the data file, against the tool's whole child process (its start included, a few ms).
// Both sides keep the same durability: the tool's database is made in WAL mode and imports with
// synchronous=FULL, as our data file does, with a page cache no smaller than ours. Neither side syncs
// an exported file.
// Goal: ratio <= 1.5 each.
// Run: Q7_SOURCE_DIR=<source folder> build/release/bench/import_export_bench  (Q7_BENCH_RECORDS=<n>)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/engine_bench_support.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "platform/basalt/vtime.h"
#include "testing/harness/record_test_database.h"

using namespace kelp;
using namespace engine_bench;

namespace {

constexpr int kRounds = 2;

std::string Name(sLONG8 i) {
  std::string name = "person " + std::to_string(i * 7919 % 1000003) + " of the bench";
  return name.substr(0, size_t(8 + i % 33));
}

bool Fill(record_test::RecordTestDatabase& data, sLONG8 count) {
  auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
  auto process = VRefPtr<CStrataContext>::Adopt(manager->NewContext());
  auto engine = VRefPtr<CStrataBaseContext>::Adopt(process->RetainBaseContext(data.Db().Base(), true));
  auto people = data.Db().EngineTable("People");
  if (!engine || !people) return false;
  // The records are made in transactions of 10,000, so that setting up is not the bulk of a run.
  for (sLONG8 i = 0; i < count; ++i) {
    if (i % 10000 == 0 && engine->StartTransaction(0) != VE_OK) return false;
    auto record = VRefPtr<CStrataRecord>::Adopt(people->NewRecord(engine.Get()));
    VTime born;
    born.FromUnixMilliseconds((sLONG8(i % 20000) + 1000) * 86400000LL);
    record->SetString(1, VString(Name(i)));
    record->SetBoolean(2, i % 3 == 0);
    record->SetLong(3, sLONG(i % 30000));
    record->SetLong(4, sLONG(i));
    record->SetLong8(5, i * 1000003);
    record->SetReal(6, double(i) / 4);
    record->SetReal(7, double(i % 1000) / 8);
    record->SetTime(8, born);
    if (!record->Save()) return false;
    if ((i % 10000 == 9999 || i == count - 1) && engine->CommitTransaction() != VE_OK) return false;
  }
  manager->FlushCache(true, false, 206);
  return true;
}

const char* const kSettings =
    "\"<?xml version=\\\"1.0\\\"?><settings-import-export format=\\\"text\\\" table_no=\\\"1\\\" "
    "platform=\\\"unix\\\" encoding=\\\"UTF-8\\\"><text_settings delimiter_field=\\\"44\\\" "
    "delimiter_record=\\\"10\\\" with_bom=\\\"false\\\"/>"
    "<field table_no=\\\"1\\\" field_no=\\\"1\\\"/><field table_no=\\\"1\\\" field_no=\\\"2\\\"/>"
    "<field table_no=\\\"1\\\" field_no=\\\"3\\\"/><field table_no=\\\"1\\\" field_no=\\\"4\\\"/>"
    "<field table_no=\\\"1\\\" field_no=\\\"5\\\"/><field table_no=\\\"1\\\" field_no=\\\"6\\\"/>"
    "<field table_no=\\\"1\\\" field_no=\\\"7\\\"/><field table_no=\\\"1\\\" field_no=\\\"8\\\"/>"
    "</settings-import-export>\"";

double Timed(const std::string& command) {
  auto start = Clock::now();
  int status = std::system(command.c_str());
  double seconds = Seconds(start);
  return status == 0 ? seconds : -1;
}

}  // namespace

int main() {
  sLONG8 count = RecordCount();
  Folder folder("q7-bench-import-export");
  auto data = std::make_unique<record_test::RecordTestDatabase>();
  if (!data->IsReady() || folder.fPath.empty()) {
    std::fprintf(stderr, "no database: %s\n", data->Problem().c_str());
    return 1;
  }
  if (!Fill(*data, count)) {
    std::fprintf(stderr, "the records could not be made\n");
    return 1;
  }
  std::string ours = folder.fPath + "/ours.csv", theirs = folder.fPath + "/sqlite.csv";
  std::string dataFile = data->Db().DataPath();
  Range exportOurs, exportPeer, importOurs, importPeer;
  long long cacheKiB = 2048;
  {
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    if (manager) cacheKiB = std::max(cacheKiB, static_cast<long long>(manager->GetCacheSize() / 1024));
  }
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    std::string result = data->Run("Select all records([People])\nExport records(\"" + ours + "\";" + kSettings + ")\n$0:=OK");
    double seconds = Seconds(start);
    if (result != "1 | none") {
      std::fprintf(stderr, "export: %s\n", result.c_str());
      return 1;
    }
    exportOurs.Add(seconds);
    double peer = Timed("sqlite3 -readonly '" + dataFile + "' -cmd '.mode csv' -cmd \".output " + theirs +
                        "\" 'SELECT Name, Active, Rank, Count, Big, Price, Ratio, Born FROM v_People;'");
    if (peer < 0) return 1;
    exportPeer.Add(peer);
  }
  data.reset();
  // Each import goes into the empty table of a new data file, as the tool's goes into a new database
  // (emptying a table of a million records is no part of either side's work).
  std::string counted;
  for (int round = 0; round < kRounds; ++round) {
    data = std::make_unique<record_test::RecordTestDatabase>();
    if (!data->IsReady()) {
      std::fprintf(stderr, "no database: %s\n", data->Problem().c_str());
      return 1;
    }
    auto start = Clock::now();
    std::string result = data->Run("Import records(\"" + ours + "\";" + kSettings + ")\n$0:=OK");
    data->Flush();
    double seconds = Seconds(start);
    if (result != "1 | none") {
      std::fprintf(stderr, "import: %s\n", result.c_str());
      return 1;
    }
    importOurs.Add(seconds);
    counted = strata_test::RunSQLite(data->Db().DataPath(), "SELECT count(*) FROM v_People;");
    data.reset();
    std::string database = folder.fPath + "/peer" + std::to_string(round) + ".sqlite";
    std::string create =
        "PRAGMA journal_mode=WAL; CREATE TABLE People(Name TEXT, Active INTEGER, Rank INTEGER, Count INTEGER,"
        " Big INTEGER, Price REAL, Ratio REAL, Born TEXT); CREATE INDEX People_Name ON People(Name);";
    if (Timed("sqlite3 '" + database + "' '" + create + "' >/dev/null") < 0) return 1;
    double peer = Timed("sqlite3 '" + database + "' -cmd 'PRAGMA synchronous=FULL' -cmd 'PRAGMA cache_size=-" +
                        std::to_string(cacheKiB) + "' -cmd '.import --csv " + ours + " People' '.exit'");
    if (peer < 0) return 1;
    importPeer.Add(peer);
  }
  std::printf("%lld records (%s in the data file after the import)\n", static_cast<long long>(count),
              counted.substr(0, counted.size() - 1).c_str());
  Print("export", exportOurs, exportPeer, 1.5);
  Print("import", importOurs, importPeer, 1.5);
  return 0;
}
