// A table context's selection as JSON and back against SQLite's JSON functions through its C
// interface, in one run, on 100,000 records of 8 fields:
// - SelectionToJSON of the whole selection with a template naming every field, against
//   SELECT json_group_array(json_object(...)) over the same rows, into a string;
// - JSONToSelection of that text creating every record again in an empty table (saved through to
//   the data file), against INSERT ... SELECT ... FROM json_each(?) of SQLite's own text in one
//   transaction.
// Goal: to JSON <= 2, from JSON <= 3. Each step runs a few times; the best and the worst time of
// each side and their ratio are printed.
// Run: Q7_SOURCE_DIR=<source folder> build/release/bench/selection_json_bench
// (Q7_BENCH_RECORDS=<n> for another count)
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/shell/application_database.h"
#include "bench/engine_bench_support.h"
#include "core/value/pointer_services.h"
#include "language/runtime/base_context.h"
#include "language/runtime/table_context.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_structure.h"
#include "language/runtime/language_context.h"
#include "language/runtime/q7_pointer.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vtime.h"
#include "structure/strata_table_proxy.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"

using namespace kelp;

namespace {

using namespace engine_bench;

// Reads the record count from Q7_BENCH_RECORDS; a missing, unparsable or too small value falls
// back to 100,000, so "5" or "abc" (which atoll turns into 0) both give 100,000.
sLONG8 Records() {
  const char* count = std::getenv("Q7_BENCH_RECORDS");
  sLONG8 records = count ? std::atoll(count) : 0;
  return records >= 10 ? records : 100000;
}

const sLONG8 kRecords = Records();
constexpr int kRounds = 3;
const char* const kNames[] = {"Number", "Big", "Amount", "Name", "Note", "Flag", "When", "Count"};

// The values of record i, the same on both sides.
std::string Name(sLONG8 i) {
  // The index is scrambled before the letters are taken, so neighbouring records get unrelated
  // names; the length is 2 plus x % 7, so 2 to 8 letters.
  uint64_t x = uint64_t(i) * 2654435761u + 12345;
  std::string name;
  int length = 2 + int(x % 7);
  for (int k = 0; k < length; ++k, x /= 26) name += char('a' + x % 26);
  return name;
}
// The note embeds double quotes around the name, so both sides must escape them when writing JSON
// and unescape them when reading it back.
std::string Note(sLONG8 i) { return "note " + std::to_string(i) + " for \"" + Name(i) + "\""; }
// Amount lies between 0 and 100002 / 7, about 14286.0, and is mostly not a whole number, so the
// real field carries a fraction through the JSON text.
double Amount(sLONG8 i) { return double((uint64_t(i) * 40503u) % 100003) / 7.0; }
VTime When(sLONG8 i) {
  VTime time;
  time.FromUnixMilliseconds(1600000000000LL + i * 60000);
  return time;
}

// The field order here matches kNames and the field numbers 1 to 8 used by the setters and the
// template loop.
std::vector<structure_test::FieldDescription> Fields() {
  return {{"Number", kStrataField_Long}, {"Big", kStrataField_Long8}, {"Amount", kStrataField_Real},
          {"Name", kStrataField_String, 40}, {"Note", kStrataField_Text}, {"Flag", kStrataField_Boolean},
          {"When", kStrataField_Time},       {"Count", kStrataField_Long}};
}

void Skip(benchmark::State& state, const std::string& why) {
  state.SkipWithError(why.c_str());
  for (auto _ : state) {
  }
}

void BM_SelectionJSON(benchmark::State& state) {
  if (!VLanguageHarness::LoadLanguage()) return Skip(state, "the language cannot be loaded (Q7_SOURCE_DIR?)");
  Folder folder("q7-selection-json-bench");
  database_builder::Description description;
  description.tables = {{"Items", Fields()}, {"Copy", Fields()}};
  std::string problem;
  VFilePath structure = database_builder::BuildTestDatabase(description, folder.fPath, "Bench", &problem);
  auto database = VRefPtr<VQ7Database_application_impl>::Adopt(
      structure.IsEmpty() ? nullptr : database_builder::OpenTestDatabase(structure, &problem));
  if (!database) return Skip(state, "cannot build the database: " + problem);
  {
    VLanguageHarness harness(database.Get());
    VDBLanguageContext* context = harness.GetContext();
    CStrataBaseContext* ctx = context->GetBaseContext()->GetStrataBaseContext();
    // The language context is attached to the context owner here and detached again at the end of
    // the block, before the harness leaves scope.
    ctx->GetContextOwner()->SetLanguageContext(context);
    VStrataTableProxy* proxy = database->GetCritHandle(1);
    VStrataTableProxy* copyProxy = database->GetCritHandle(2);
    VDBTableContext* items = context->GetBaseContext()->GetTableContext(proxy, true);
    VDBTableContext* copy = context->GetBaseContext()->GetTableContext(copyProxy, true);
    auto table = VRefPtr<CStrataTable>::Adopt(proxy->RetainStrataTable());
    for (sLONG8 i = 0; i < kRecords; ++i) {
      auto record = VRefPtr<CStrataRecord>::Adopt(table->NewRecord(ctx));
      record->SetLong(1, sLONG(i));
      record->SetLong8(2, i * 1000003);
      record->SetReal(3, Amount(i));
      record->SetString(4, VString(Name(i)));
      record->SetString(5, VString(Note(i)));
      record->SetBoolean(6, i % 3 == 0);
      record->SetTime(7, When(i));
      record->SetLong(8, sLONG(i % 97));
      record->Save();
    }
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    // Flushing writes the new records to the data file before any timing starts, so the first
    // export round does not pay for it.
    manager->FlushCache(true, false, 0);
    // The whole table becomes the selection that SelectionToJSON exports in every round.
    items->AllRecords(0);

    sqlite3_stmt* insert = nullptr;
    sqlite3* db = OpenPlain(folder.fPath,
                            "CREATE TABLE t(rec INTEGER PRIMARY KEY, Number INTEGER, Big INTEGER, Amount REAL, Name TEXT, "
                            "Note TEXT, Flag INTEGER, \"When\" TEXT, Count INTEGER)",
                            "INSERT INTO t VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)", &insert);
    // The rows are committed together by the COMMIT after this loop.
    for (sLONG8 i = 0; i < kRecords; ++i) {
      std::string name = Name(i), note = Note(i);
      VString when;
      // The time is stored as its JSON text, so SQLite's export writes the same kind of string
      // that the other side's JSON carries for a time field.
      When(i).GetJSONString(when);
      std::string whenText = when.ToUTF8();
      sqlite3_bind_int64(insert, 1, i);
      // Both rec and Number are i.
      sqlite3_bind_int64(insert, 2, i);
      sqlite3_bind_int64(insert, 3, i * 1000003);
      sqlite3_bind_double(insert, 4, Amount(i));
      sqlite3_bind_text(insert, 5, name.data(), int(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 6, note.data(), int(note.size()), SQLITE_TRANSIENT);
      // Flag is stored as 0 or 1; the export query turns it into JSON true or false through
      // json(CASE ...).
      sqlite3_bind_int(insert, 7, i % 3 == 0);
      sqlite3_bind_text(insert, 8, whenText.data(), int(whenText.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 9, i % 97);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec(db, "COMMIT");
    // Table c mirrors t and receives the rows imported from SQLite's own JSON text.
    Exec(db, "CREATE TABLE c(rec INTEGER PRIMARY KEY, Number INTEGER, Big INTEGER, Amount REAL, Name TEXT, "
             "Note TEXT, Flag INTEGER, \"When\" TEXT, Count INTEGER)");
    sqlite3_stmt* exportPlain = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT json_group_array(json_object('Number', Number, 'Big', Big, 'Amount', Amount, "
                       "'Name', Name, 'Note', Note, 'Flag', json(CASE Flag WHEN 0 THEN 'false' ELSE 'true' END), "
                       "'When', \"When\", 'Count', Count)) FROM t",
                       -1, &exportPlain, nullptr);
    sqlite3_stmt* importPlain = nullptr;
    // json_each yields one row per element of the top-level array, ->> extracts each property as
    // an SQL value, and rec is left out so each row gets a new rowid.
    sqlite3_prepare_v2(db,
                       "INSERT INTO c(Number, Big, Amount, Name, Note, Flag, \"When\", Count) SELECT "
                       "value->>'Number', value->>'Big', value->>'Amount', value->>'Name', value->>'Note', "
                       "value->>'Flag', value->>'When', value->>'Count' FROM json_each(?)",
                       -1, &importPlain, nullptr);

    // Every field by its name, as the command's default template names them.
    auto templateObject = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
    for (int16_t field = 1; field <= 8; ++field) {
      auto pointer = VRefPtr<VQ7Pointer>::Adopt(VQ7Pointer::CreateFieldPointer(proxy, field));
      auto object = VRefPtr<VJSONObject>::Adopt(CreatePointerJSONObject(pointer.Get()));
      templateObject->SetProperty(VString(kNames[field - 1]), VJSONValue(object.Get()));
    }

    Range exportOurs, exportPlainTime, importOurs, importPlainTime;
    bool same = true;
    size_t ourLength = 0, plainLength = 0;
    for (auto _ : state) {
      for (int round = 0; round < kRounds; ++round) {
        Clock::time_point start = Clock::now();
        VString ours;
        // The text is kept in ours and reused as the input of JSONToSelection below.
        bool ok = items->SelectionToJSON(context, templateObject.Get(), ours);
        exportOurs.Add(Seconds(start));
        ourLength = size_t(ours.GetLength());

        start = Clock::now();
        std::string plain;
        // If the step yields no row, plain stays empty and the length check below turns same
        // false.
        if (sqlite3_step(exportPlain) == SQLITE_ROW)
          plain.assign(reinterpret_cast<const char*>(sqlite3_column_text(exportPlain, 0)),
                       size_t(sqlite3_column_bytes(exportPlain, 0)));
        sqlite3_reset(exportPlain);
        exportPlainTime.Add(Seconds(start));
        plainLength = plain.size();
        // Only non-empty texts and success are checked, not that the two texts are equal; their
        // lengths are printed at the end.
        same = same && ok && ourLength > 0 && plainLength > 0;

        // Both sides start from an empty table, emptied outside the timing.
        copy->Truncate();
        manager->FlushCache(true, false, 0);
        copy->SetStrataSelection(nullptr);
        start = Clock::now();
        ok = copy->JSONToSelection(context, ours);
        // This flush is inside the timing, so the import is measured until its records reach the
        // data file.
        manager->FlushCache(true, false, 0);
        importOurs.Add(Seconds(start));
        // Both the new selection and the table must hold exactly kRecords records, which shows
        // every object became a record and the truncate left none behind.
        same = same && ok && copy->CountSelectedRecords() == kRecords && copy->CountRecords() == kRecords;

        Exec(db, "DELETE FROM c");
        start = Clock::now();
        Exec(db, "BEGIN");
        // The text is bound without a copy; plain stays alive until after the reset.
        sqlite3_bind_text(importPlain, 1, plain.data(), int(plain.size()), SQLITE_STATIC);
        sqlite3_step(importPlain);
        sqlite3_reset(importPlain);
        Exec(db, "COMMIT");
        importPlainTime.Add(Seconds(start));
        // sqlite3_changes still reports the INSERT's row count here, because COMMIT does not
        // change it.
        same = same && sqlite3_changes(db) == int(kRecords);
      }
    }
    sqlite3_finalize(exportPlain);
    sqlite3_finalize(importPlain);
    sqlite3_close(db);
    std::printf("\n%lld records, %d rounds, texts of %zu and %zu characters%s\n", (long long)kRecords, kRounds,
                ourLength, plainLength, same ? "" : "  RESULTS DIFFER");
    // The last argument is the goal for the ratio of our time to SQLite's: 2 for export, 3 for
    // import.
    Print("to JSON", exportOurs, exportPlainTime, 2);
    Print("from JSON", importOurs, importPlainTime, 3);
    // A ratio above 1 means our best time was slower than SQLite's best time.
    state.counters["export_ratio"] = exportOurs.best / exportPlainTime.best;
    state.counters["import_ratio"] = importOurs.best / importPlainTime.best;
    ctx->GetContextOwner()->SetLanguageContext(nullptr);
  }
  // The database is released only after the block has ended, so the harness and its context are
  // destroyed while the database is still open.
  database = nullptr;
}

}  // namespace

// One benchmark iteration, with kRounds repetitions inside it, measured in real time.
BENCHMARK(BM_SelectionJSON)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
