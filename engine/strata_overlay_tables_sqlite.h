// The uncommitted changes of a context's transaction as SQL reads them: temporary tables holding the
// overlay's rows, made for the time of one query or statement. Private to engine/.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/sqlite_sqlite.h"
#include "engine/strata_impl_sqlite.h"
#include "engine/strata_records_sqlite.h"

namespace strata_sqlite {

// What a query inside a transaction reads of the context's uncommitted changes, table by table:
// the numbers of the records the overlay changed or deleted, and the rows it keeps, copied for the
// time of the query into a temporary table with the table's columns, so that SQL reads them as it
// reads the data table.
class OverlayTables {
 public:
  struct Entry {
    std::vector<kelp::sLONG8> fChanged;  // in order
    std::vector<std::pair<kelp::sLONG8, RowPtr>> fRows;
    std::string fName;   // the temporary table's name, once made
  };

  explicit OverlayTables(BaseContextImpl& context) : fContext(context) {}

  // The overlay of table, or null when it changes nothing there.
  Entry* Find(TableImpl& table) {
    auto [it, made] = fEntries.try_emplace(&table);
    if (made && !fContext.OverlayOf(table, it->second.fChanged, it->second.fRows)) it->second.fChanged.clear();
    return it->second.fChanged.empty() ? nullptr : &it->second;
  }

  // Makes the temporary table of entry's rows on db (the caller runs in the store's Query), once.
  // Answers SQLite's code.
  int Fill(TableImpl& table, Entry& entry, Connection& db) {
    if (!entry.fName.empty()) return SQLITE_OK;
    const std::string bare = "q7_transaction_" + table.DataTableName();
    const std::string name = "temp." + QuoteIdentifier(bare);
    LayoutPtr layout = Layout(table);
    std::string columns, values;
    for (size_t i = 0; i < layout->fColumns.size(); ++i) {
      columns += ", " + QuoteIdentifier(layout->fColumns[i].fColumn);
      values += ", ?" + std::to_string(i + 2);
    }
    Statement st;
    int rc = db.Prepare("DROP TABLE IF EXISTS " + name, st);
    if (rc == SQLITE_OK) rc = st.Step();
    if (rc != SQLITE_DONE) return rc;
    if ((rc = db.Prepare("CREATE TABLE " + name + "(rec INTEGER PRIMARY KEY" + columns + ")", st)) != SQLITE_OK ||
        (rc = st.Step()) != SQLITE_DONE)
      return rc;
    fMade.push_back(name);
    if ((rc = db.Prepare("INSERT INTO " + name + "(rec" + columns + ") VALUES(?1" + values + ")", st)) != SQLITE_OK)
      return rc;
    for (const auto& [id, row] : entry.fRows) {
      sqlite3_stmt* raw = st.Get();
      rc = sqlite3_bind_int64(raw, 1, id);
      for (size_t i = 0; i < row->CellCount() && rc == SQLITE_OK; ++i) rc = BindCell(raw, int(i) + 2, row->CellAt(i));
      if (rc == SQLITE_OK) rc = sqlite3_step(raw);
      sqlite3_reset(raw);
      sqlite3_clear_bindings(raw);
      if (rc != SQLITE_DONE) return rc;
    }
    entry.fName = bare;
    return SQLITE_OK;
  }

  // The columns of table as the overlay's rows hold them.
  LayoutPtr Layout(TableImpl& table) const {
    kelp::StLocker<kelp::VCriticalSection> locker(table.Owner()->Lock().fSection);
    return table.LayoutLocked();
  }

  // Drops the temporary tables made, on db (the caller holds the store's lock).
  void DropAllOn(Connection& db) {
    for (const std::string& name : fMade) {
      Statement st;
      if (db.Prepare("DROP TABLE IF EXISTS " + name, st) == SQLITE_OK) st.Step();
    }
    fMade.clear();
  }

  // Drops the temporary tables made.
  void DropAll(RecordStore& store, TableImpl& table, const StrataIntlSettings& intl) {
    if (fMade.empty()) return;
    store.Query(table, intl, [&](Connection& db, const std::string&) {
      DropAllOn(db);
      return SQLITE_DONE;
    });
  }

 private:
  BaseContextImpl& fContext;
  std::map<TableImpl*, Entry> fEntries;
  std::vector<std::string> fMade;
};

}  // namespace strata_sqlite
