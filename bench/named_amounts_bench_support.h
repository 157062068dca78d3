// A test database whose "Items" table holds a name and an amount per record, with the language
// harness on it, and the same rows in a plain SQLite table "t(rec, a, b)": the common start of the
// benchmarks that search and sort those records from the data layer or from method text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/application_database.h"
#include "bench/engine_bench_support.h"
#include "language/runtime/base_context.h"
#include "language/runtime/table_context.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_manager.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "language/runtime/language_context.h"
#include "structure/strata_table_proxy.h"
#include "testing/harness/database_builder.h"
#include "testing/harness/language_harness.h"

namespace named_amounts_bench {

// The values of record i, the same on both sides: names of two to eight letters.
inline std::string Name(kelp::sLONG8 i) {
  uint64_t x = uint64_t(i) * 2654435761u + 12345;
  std::string name;
  int length = 2 + int(x % 7);
  for (int k = 0; k < length; ++k, x /= 26) name += char('a' + x % 26);
  return name;
}
inline double Amount(kelp::sLONG8 i) { return double((uint64_t(i) * 40503u) % 100003) / 7.0; }

// The first column of every row sql answers.
inline std::vector<kelp::sLONG> SelectPlain(sqlite3* db, const char* sql) {
  std::vector<kelp::sLONG> out;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  while (sqlite3_step(st) == SQLITE_ROW) out.push_back(kelp::sLONG(sqlite3_column_int64(st, 0)));
  sqlite3_finalize(st);
  return out;
}

// The record numbers of the context's current selection, in its order.
inline std::vector<kelp::sLONG> SelectionOf(VDBTableContext* context, CStrataBaseContext* ctx) {
  std::vector<kelp::sLONG> out;
  if (CStrataSelection* selection = context->GetStrataSelection()) selection->FillArray(ctx, out);
  return out;
}

// Both sides filled with count records, in a fresh folder named after prefix; problem is empty when
// they are ready.
struct NamedAmounts {
  NamedAmounts(const char* prefix, kelp::sLONG8 count) : folder(prefix) {
    database_builder::Description description;
    description.tables = {{"Items", {{"Name", kStrataField_String, 40}, {"Amount", kStrataField_Real}}}};
    kelp::VFilePath structure = database_builder::BuildTestDatabase(description, folder.fPath, "Bench", &problem);
    database = kelp::VRefPtr<VQ7Database_application_impl>::Adopt(
        structure.IsEmpty() ? nullptr : database_builder::OpenTestDatabase(structure, &problem));
    if (!database) {
      problem = "cannot build the database: " + problem;
      return;
    }
    problem.clear();
    harness = std::make_unique<VLanguageHarness>(database.Get());
    context = harness->GetContext();
    ctx = context->GetBaseContext()->GetStrataBaseContext();
    proxy = database->GetCritHandle(1);
    items = context->GetBaseContext()->GetTableContext(proxy, true);
    auto table = kelp::VRefPtr<CStrataTable>::Adopt(proxy->RetainStrataTable());
    for (kelp::sLONG8 i = 0; i < count; ++i) {
      auto record = kelp::VRefPtr<CStrataRecord>::Adopt(table->NewRecord(ctx));
      record->SetString(1, kelp::VString(Name(i)));
      record->SetReal(2, Amount(i));
      record->Save();
    }
    auto manager = kelp::VRefPtr<CStrataManager>::Adopt(CStrataManager::RetainManager());
    manager->FlushCache(true, false, 0);

    sqlite3_stmt* insert = nullptr;
    plain = engine_bench::OpenPlain(folder.fPath, "CREATE TABLE t(rec INTEGER PRIMARY KEY, a TEXT, b REAL)",
                                    "INSERT INTO t VALUES(?, ?, ?)", &insert);
    for (kelp::sLONG8 i = 0; i < count; ++i) {
      std::string name = Name(i);
      sqlite3_bind_int64(insert, 1, i);
      sqlite3_bind_text(insert, 2, name.data(), int(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 3, Amount(i));
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    engine_bench::Exec(plain, "COMMIT");
  }
  ~NamedAmounts() {
    if (plain) sqlite3_close(plain);
    harness.reset();
    database = nullptr;
  }
  NamedAmounts(const NamedAmounts&) = delete;
  NamedAmounts& operator=(const NamedAmounts&) = delete;

  engine_bench::Folder folder;                           // both sides' files, removed at the end
  std::string problem;                                   // what failed, empty when ready
  kelp::VRefPtr<VQ7Database_application_impl> database;  // the engine side's database
  std::unique_ptr<VLanguageHarness> harness;             // the language on it
  VDBLanguageContext* context = nullptr;                 // the harness's process
  CStrataBaseContext* ctx = nullptr;                     // its engine base context
  VStrataTableProxy* proxy = nullptr;                    // the Items table
  VDBTableContext* items = nullptr;                      // the process's context of Items
  sqlite3* plain = nullptr;                              // the SQLite side
};

}  // namespace named_amounts_bench
