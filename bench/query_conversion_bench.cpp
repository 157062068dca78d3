// Searches described the language's way, converted and run by the engine, against the same search
// through SQLite's C interface, in one run, on 1,000,000 records without indexes:
// - query lines: a range on a real field (Amount >= 1000 and Amount < 3000) and "contains" on a
//   text field (Name contains "ke"), converted (ConvertQueryLinesToStrataQuery) and executed, against
//   one SELECT with the same WHERE (goal <= 1.6);
// - a query formula whose segment becomes a per-record language expression
//   (Text length([Items]Name)>6), converted and executed, against SQLite calling an
//   application-defined function for each row (goal <= 3).
// Each runs a few times; the best and the worst time of each side and their ratio are printed.
// Run: Q7_SOURCE_DIR=<source folder> build/release/bench/query_conversion_bench
// (Q7_BENCH_RECORDS=<n> for another count)
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/shell/application_database.h"
#include "bench/engine_bench_support.h"
#include "language/runtime/base_context.h"
#include "data/query_conversion.h"
#include "language/runtime/query_lines.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_query.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "language/runtime/language_context.h"
#include "language/syntax/parser/parser.h"
#include "language/syntax/tokens/formula.h"
#include "structure/strata_table_proxy.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"
#include "testing/support/core/value/test_cells.h"

using namespace kelp;

namespace {

using namespace engine_bench;

const sLONG8 kRecords = RecordCount();
constexpr int kRounds = 3;

// The values of record i, the same on both sides: names of two to eight letters.
std::string Name(sLONG8 i) {
  uint64_t x = uint64_t(i) * 2654435761u + 12345;
  std::string name;
  int length = 2 + int(x % 7);
  for (int k = 0; k < length; ++k, x /= 26) name += char('a' + x % 26);
  if (i % 5 == 0) name[0] = char(name[0] - 'a' + 'A');
  return name;
}
double Amount(sLONG8 i) { return double((uint64_t(i) * 40503u) % 100003) / 7.0; }

sLONG8 CountPlain(sqlite3* db, const char* sql) {
  sLONG8 count = 0;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) ++count;
  sqlite3_finalize(st);
  return count;
}

// The application-defined function of the plain side: the length of a text, in characters.
void TextLength(sqlite3_context* context, int, sqlite3_value** values) {
  const unsigned char* text = sqlite3_value_text(values[0]);
  sLONG length = 0;
  for (const unsigned char* p = text; p && *p; ++p)
    if ((*p & 0xC0) != 0x80) ++length;
  sqlite3_result_int(context, length);
}

void BM_QueryConversion(benchmark::State& state) {
  if (!VLanguageHarness::LoadLanguage()) {
    state.SkipWithError("the language cannot be loaded (Q7_SOURCE_DIR?)");
    for (auto _ : state) {
    }
    return;
  }
  Folder folder("q7-query-conversion-bench");
  database_builder::Description description;
  description.tables = {{"Items", {{"Name", kStrataField_String, 40}, {"Amount", kStrataField_Real}}}};
  std::string problem;
  VFilePath structure = database_builder::BuildTestDatabase(description, folder.fPath, "Bench", &problem);
  auto database = VRefPtr<VQ7Database_application_impl>::Adopt(
      structure.IsEmpty() ? nullptr : database_builder::OpenTestDatabase(structure, &problem));
  if (!database) {
    state.SkipWithError(("cannot build the database: " + problem).c_str());
    for (auto _ : state) {
    }
    return;
  }
  {
    VLanguageHarness harness(database.Get());
    VDBLanguageContext* context = harness.GetContext();
    CStrataBaseContext* ctx = context->GetBaseContext()->GetStrataBaseContext();
    ctx->GetContextOwner()->SetLanguageContext(context);
    VStrataTableProxy* proxy = database->GetCritHandle(1);
    auto items = VRefPtr<CStrataTable>::Adopt(proxy->RetainStrataTable());
    for (sLONG8 i = 0; i < kRecords; ++i) {
      auto record = VRefPtr<CStrataRecord>::Adopt(items->NewRecord(ctx));
      record->SetString(1, VString(Name(i)));
      record->SetReal(2, Amount(i));
      record->Save();
    }
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    manager->FlushCache(true, false, 0);

    sqlite3_stmt* insert = nullptr;
    sqlite3* db = OpenPlain(folder.fPath, "CREATE TABLE t(rec INTEGER PRIMARY KEY, a TEXT, b REAL)",
                            "INSERT INTO t VALUES(?, ?, ?)", &insert);
    for (sLONG8 i = 0; i < kRecords; ++i) {
      std::string name = Name(i);
      sqlite3_bind_int64(insert, 1, i);
      sqlite3_bind_text(insert, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 3, Amount(i));
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec(db, "COMMIT");
    sqlite3_create_function(db, "text_length", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, TextLength, nullptr,
                            nullptr);

    VQueryLines lines;
    ChampVar low = test_cells::Real(1000), high = test_cells::Real(3000), part = test_cells::Text("ke");
    lines.Add(proxy, 2, kQueryComp_GreaterOrEqual, kQueryOp_None, low);
    lines.Add(proxy, 2, kQueryComp_Less, kQueryOp_And, high);
    lines.Add(proxy, 1, kQueryComp_Contains, kQueryOp_And, part);
    DisposeCV(part);
    calcrec** formula = ParserTokenize(proxy, VString("Text length([Items]Name)>6"), database.Get(), false, false);

    Range linesEngine, linesPlain, formulaEngine, formulaPlain;
    bool same = true;
    for (auto _ : state) {
      for (int round = 0; round < kRounds; ++round) {
        Clock::time_point start = Clock::now();
        auto query = VRefPtr<CStrataQuery>::Adopt(ConvertQueryLinesToStrataQuery(context, lines, items.Get()));
        auto found = VRefPtr<CStrataSelection>::Adopt(query ? items->ExecuteQuery(query.Get(), ctx) : nullptr);
        linesEngine.Add(Seconds(start));
        start = Clock::now();
        sLONG8 count = CountPlain(db, "SELECT rec FROM t WHERE b >= 1000.0 AND b < 3000.0 AND a LIKE '%ke%'");
        linesPlain.Add(Seconds(start));
        same = same && found && found->CountRecordsInSelection() == count;

        start = Clock::now();
        query = VRefPtr<CStrataQuery>::Adopt(ConvertFormulaToStrataQuery(context, formula, 0, nullptr, items.Get()));
        found = VRefPtr<CStrataSelection>::Adopt(query ? items->ExecuteQuery(query.Get(), ctx) : nullptr);
        formulaEngine.Add(Seconds(start));
        start = Clock::now();
        count = CountPlain(db, "SELECT rec FROM t WHERE text_length(a) > 6");
        formulaPlain.Add(Seconds(start));
        same = same && found && found->CountRecordsInSelection() == count;
      }
    }
    DisposeFormula(formula);
    sqlite3_close(db);
    std::printf("\n%lld records, %d rounds%s\n", (long long)kRecords, kRounds, same ? "" : "  RESULTS DIFFER");
    Print("query lines", linesEngine, linesPlain, 1.6);
    Print("expression", formulaEngine, formulaPlain, 3);
    state.counters["lines_ratio"] = linesEngine.best / linesPlain.best;
    state.counters["expression_ratio"] = formulaEngine.best / formulaPlain.best;
    ctx->GetContextOwner()->SetLanguageContext(nullptr);
  }
  database = nullptr;
}

}  // namespace

BENCHMARK(BM_QueryConversion)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
