// Method text moving the selection into arrays and listing distinct values, against the same work
// through SQLite's C interface, in one run, on 1,000,000 records:
// - "Selection to arrays" of a longint and a text field of the whole selection, against
//   SELECT Number, Name FROM t stepped into two std::vectors;
// - "Distinct field values" of a text field with a third array of counts, against
//   SELECT Name, count(*) FROM t GROUP BY Name stepped into two std::vectors.
// Goal: each ratio <= 1.5. Each step runs a few times; the best and the worst time of each side and
// their ratio are printed.
// Run: Q7_SOURCE_DIR=<source folder> build/release/bench/selection_arrays_bench
// (Q7_BENCH_RECORDS=<n> for another count)
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/shell/application_database.h"
#include "bench/engine_bench_support.h"
#include "core/value/champvar.h"
#include "language/runtime/base_context.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "language/runtime/language_context.h"
#include "structure/strata_table_proxy.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"

using namespace kelp;

namespace {

using namespace engine_bench;

const sLONG8 kRecords = RecordCount();
constexpr int kRounds = 3;

// The name of record i, the same on both sides: 5,000 distinct names of 4 to 12 letters.
std::string Name(sLONG8 i) {
  uint64_t x = uint64_t(i % 5000) * 2654435761u + 12345;
  std::string name;
  int length = 4 + int(x % 9);
  for (int k = 0; k < length; ++k, x /= 26) name += char('a' + x % 26);
  return name;
}

void Skip(benchmark::State& state, const std::string& why) {
  state.SkipWithError(why.c_str());
  for (auto _ : state) {
  }
}

// The size of the process array name, -1 without one.
int32_t ArraySize(VDBLanguageContext* context, const char* name) {
  ChampVar* array = context->GetVariableValue(1, VString(name), 0);
  return array && IsArrayKind(array->kind) ? GetArraySize(*array) : -1;
}

void BM_SelectionArrays(benchmark::State& state) {
  if (!VLanguageHarness::LoadLanguage()) return Skip(state, "the language cannot be loaded (Q7_SOURCE_DIR?)");
  Folder folder("q7-selection-arrays-bench");
  database_builder::Description description;
  description.tables = {{"Items", {{"Number", kStrataField_Long}, {"Name", kStrataField_String, 40}}}};
  std::string problem;
  VFilePath structure = database_builder::BuildTestDatabase(description, folder.fPath, "Bench", &problem);
  auto database = VRefPtr<VQ7Database_application_impl>::Adopt(
      structure.IsEmpty() ? nullptr : database_builder::OpenTestDatabase(structure, &problem));
  if (!database) return Skip(state, "cannot build the database: " + problem);
  {
    VLanguageHarness harness(database.Get());
    VDBLanguageContext* context = harness.GetContext();
    CStrataBaseContext* ctx = context->GetBaseContext()->GetStrataBaseContext();
    VStrataTableProxy* proxy = database->GetCritHandle(1);
    auto table = VRefPtr<CStrataTable>::Adopt(proxy->RetainStrataTable());
    for (sLONG8 i = 0; i < kRecords; ++i) {
      auto record = VRefPtr<CStrataRecord>::Adopt(table->NewRecord(ctx));
      record->SetLong(1, sLONG(i));
      record->SetString(2, VString(Name(i)));
      record->Save();
    }
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    manager->FlushCache(true, false, 0);
    bool methods = harness.AddMethod("SelectAll", "Select all records([Items])") &&
                   harness.AddMethod("ToArrays", "Selection to arrays([Items]Number;aNumber;[Items]Name;aName)") &&
                   harness.AddMethod("Distinct", "Distinct field values([Items]Name;aValues;aCounts)");
    if (!methods || harness.Run("SelectAll") != 0) return Skip(state, "the methods cannot run");

    sqlite3_stmt* insert = nullptr;
    sqlite3* db = OpenPlain(folder.fPath, "CREATE TABLE t(rec INTEGER PRIMARY KEY, Number INTEGER, Name TEXT)",
                            "INSERT INTO t VALUES(?, ?, ?)", &insert);
    for (sLONG8 i = 0; i < kRecords; ++i) {
      std::string name = Name(i);
      sqlite3_bind_int64(insert, 1, i);
      sqlite3_bind_int64(insert, 2, i);
      sqlite3_bind_text(insert, 3, name.data(), int(name.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec(db, "COMMIT");
    sqlite3_stmt* columns = nullptr;
    sqlite3_prepare_v2(db, "SELECT Number, Name FROM t", -1, &columns, nullptr);
    sqlite3_stmt* groups = nullptr;
    sqlite3_prepare_v2(db, "SELECT Name, count(*) FROM t GROUP BY Name", -1, &groups, nullptr);

    Range arraysOurs, arraysPlain, distinctOurs, distinctPlain;
    bool same = true;
    size_t distinct = 0;
    for (auto _ : state) {
      for (int round = 0; round < kRounds; ++round) {
        Clock::time_point start = Clock::now();
        same = same && harness.Run("ToArrays") == 0;
        arraysOurs.Add(Seconds(start));
        same = same && ArraySize(context, "aNumber") == kRecords && ArraySize(context, "aName") == kRecords;

        start = Clock::now();
        std::vector<int32_t> numbers;
        std::vector<std::string> names;
        while (sqlite3_step(columns) == SQLITE_ROW) {
          numbers.push_back(sqlite3_column_int(columns, 0));
          names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(columns, 1)),
                             size_t(sqlite3_column_bytes(columns, 1)));
        }
        sqlite3_reset(columns);
        arraysPlain.Add(Seconds(start));
        same = same && sLONG8(numbers.size()) == kRecords;

        start = Clock::now();
        same = same && harness.Run("Distinct") == 0;
        distinctOurs.Add(Seconds(start));

        start = Clock::now();
        std::vector<std::string> values;
        std::vector<int64_t> counts;
        while (sqlite3_step(groups) == SQLITE_ROW) {
          values.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(groups, 0)),
                              size_t(sqlite3_column_bytes(groups, 0)));
          counts.push_back(sqlite3_column_int64(groups, 1));
        }
        sqlite3_reset(groups);
        distinctPlain.Add(Seconds(start));
        distinct = values.size();
        same = same && ArraySize(context, "aValues") == int32_t(distinct) &&
               ArraySize(context, "aCounts") == int32_t(distinct);
      }
    }
    sqlite3_finalize(columns);
    sqlite3_finalize(groups);
    sqlite3_close(db);
    std::printf("\n%lld records, %d rounds, %zu distinct names%s\n", (long long)kRecords, kRounds, distinct,
                same ? "" : "  RESULTS DIFFER");
    Print("selection to arrays", arraysOurs, arraysPlain, 1.5);
    Print("distinct values", distinctOurs, distinctPlain, 1.5);
    state.counters["arrays_ratio"] = arraysOurs.best / arraysPlain.best;
    state.counters["distinct_ratio"] = distinctOurs.best / distinctPlain.best;
  }
  database = nullptr;
}

}  // namespace

BENCHMARK(BM_SelectionArrays)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
