// Saving existing records with a table trigger against saving them without: 100,000 saves made in a
// process through its table context, the table's update trigger running an empty method, then the
// same saves with the trigger switched off. In the same run, SQLite's UPDATE of the same rows with
// and without an AFTER UPDATE trigger that calls an application-defined function. Both ratios
// (with / without) are printed; the goal is ours <= 2.
// Run: build/release/bench/trigger_bench
#include <sqlite3.h>

#include <cstdio>
#include <string>

#include "structure/parameter_record.h"
#include "app/shell/application_database.h"
#include "bench/engine_bench_support.h"
#include "core/value/champvar.h"
#include "language/runtime/base_context.h"
#include "language/runtime/db_record.h"
#include "language/runtime/table_context.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "language/runtime/language_context.h"
#include "platform/basalt/vvalue_bag.h"
#include "structure/strata_bag_keys.h"
#include "structure/strata_table_proxy.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"

using namespace engine_bench;
using kelp::VRefPtr;

namespace {

constexpr int kSaves = 100000;
constexpr int kRecords = 1000;

// The application-defined function the SQLite trigger calls: does nothing, as the empty method.
void Nothing(sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_null(context); }

// Seconds for kSaves updates of existing rows, one statement each, with or without the trigger.
double Plain(bool withTrigger) {
  Folder folder("q7-bench-trigger-plain");
  sqlite3_stmt* insert = nullptr;
  sqlite3* db = OpenPlain(folder.fPath, "CREATE TABLE t(rec INTEGER PRIMARY KEY, name TEXT, count INTEGER)",
                          "INSERT INTO t(rec, name, count) VALUES(?1, ?2, ?3)", &insert);
  for (int i = 0; i < kRecords; ++i) {
    std::string name = "Name " + std::to_string(i);
    sqlite3_bind_int64(insert, 1, i);
    sqlite3_bind_text(insert, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 3, 0);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  Exec(db, "COMMIT");
  sqlite3_create_function(db, "on_update", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &Nothing, nullptr, nullptr);
  if (withTrigger) Exec(db, "CREATE TRIGGER t_update AFTER UPDATE ON t BEGIN SELECT on_update(NEW.rec); END");
  // One transaction around the run, as the engine's cache writes its saves in one at the next flush.
  Exec(db, "BEGIN");
  sqlite3_stmt* update = nullptr;
  sqlite3_prepare_v2(db, "UPDATE t SET count = ?2 WHERE rec = ?1", -1, &update, nullptr);
  auto start = Clock::now();
  for (int i = 0; i < kSaves; ++i) {
    sqlite3_bind_int64(update, 1, i % kRecords);
    sqlite3_bind_int(update, 2, i);
    sqlite3_step(update);
    sqlite3_reset(update);
  }
  Exec(db, "COMMIT");
  double seconds = Seconds(start);
  sqlite3_finalize(update);
  sqlite3_close(db);
  return seconds;
}

// Seconds for kSaves saves of existing records made through a process's table context, each loaded
// by number, changed and saved; the table's update trigger runs an empty method unless switched off.
// -1 when the database cannot be made.
double Ours(bool withTrigger) {
  Folder folder("q7-bench-trigger");
  database_builder::Description description;
  description.tables = {{"T", {{"Name", kStrataField_String, 40}, {"Count", kStrataField_Long}}}};
  description.projectMethods = {{"T_trigger", ""}};
  std::string problem;
  kelp::VFilePath structure = database_builder::BuildTestDatabase(description, folder.fPath, "Bench", &problem);
  if (structure.IsEmpty()) return -1;
  auto database = VRefPtr<VQ7Database_application_impl>::Adopt(database_builder::OpenTestDatabase(structure, &problem));
  if (!database) return -1;
  std::vector<uint8_t> record = database->GetParameterRecord();
  parameter_record::GrowToEntries(record, 1);
  parameter_record::Set32(record, parameter_record::EntryField(1, parameter_record::kTriggerInEntry),
                          database->GetMethodIDFromName(kelp::VString("T_trigger")));
  database->SetParameterRecord(record);
  auto extra = VRefPtr<kelp::VValueBag>::Adopt(new kelp::VValueBag);
  StrataBagKeys::trigger_update.Set(extra.Get(), true);
  auto engineTable = VRefPtr<CStrataTable>::Adopt(database->GetStrataBase()->RetainNthTable(1));
  engineTable->SetExtraProperties(extra.Get());
  database->SynchronizeFromStrataStructure(false);
  database->GetCritHandle(1)->SetTriggersEnabled(withTrigger);

  double seconds = -1;
  {
    VLanguageHarness harness(database.Get());
    VDBBaseContext* data = harness.GetContext()->GetBaseContext();
    CStrataContext* process = data->GetStrataBaseContext()->GetContextOwner();
    process->SetLanguageContext(harness.GetContext());
    VDBTableContext* table = data->GetTableContext(int16_t(1), true);
    ChampVar cell;
    BuildEmptyCV(kCV_Longint, 0, cell);
    bool ok = table != nullptr;
    for (int i = 0; i < kRecords && ok; ++i) {
      ok = table->CreateRecord(0);
      CVSet<int32_t>(cell, kCVOff_Payload, 0);
      ok = ok && table->GetCurrentRecord()->SetFieldValue(2, cell, 0) == kDS_OK && table->SaveCurrentRecord(0);
    }
    auto start = Clock::now();
    for (int i = 0; i < kSaves && ok; ++i) {
      ok = table->GotoRecord(i % kRecords, 0);
      CVSet<int32_t>(cell, kCVOff_Payload, i);
      ok = ok && table->GetCurrentRecord()->SetFieldValue(2, cell, 0) == kDS_OK && table->SaveCurrentRecord(0);
    }
    auto manager = VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    manager->FlushCache(true, false, 206);
    if (ok) seconds = Seconds(start);
    process->SetLanguageContext(nullptr);
  }
  return seconds;
}

}  // namespace

int main() {
  if (!VLanguageHarness::LoadLanguage()) {
    std::fprintf(stderr, "the language's resources are missing (set Q7_RESOURCES)\n");
    return 1;
  }
  Range oursWith, oursWithout;
  for (int run = 0; run < 3; ++run) {
    oursWith.Add(Ours(true));
    oursWithout.Add(Ours(false));
  }
  Range plainWith, plainWithout;
  for (int run = 0; run < 3; ++run) {
    plainWith.Add(Plain(true));
    plainWithout.Add(Plain(false));
  }
  std::printf("%d saves of existing records\n", kSaves);
  std::printf("ours           with trigger %9.3f ms   without %9.3f ms   ratio %.2f   goal <= 2\n",
              oursWith.best * 1e3, oursWithout.best * 1e3, oursWith.best / oursWithout.best);
  std::printf("SQLite         with trigger %9.3f ms   without %9.3f ms   ratio %.2f\n", plainWith.best * 1e3,
              plainWithout.best * 1e3, plainWith.best / plainWithout.best);
  return 0;
}
