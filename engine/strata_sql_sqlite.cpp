// SQL queries over a base's data under the structure's names (see strata_sql.h).
//
// The names. On the data file's connection, each table of the structure has a temporary view named
// as the table, whose columns are "rec" and the fields by name over the table's t_<uuid>/f_<uuid>
// columns: the same shape as the file's own v_<table name> views. SQLite looks for an unqualified
// name in the temporary schema first, so the statement reads these views; the views are made once
// and made again only when the structure changes (their text is kept with the connection).
//
// What the context sees. The store flushes its saved records before the statement (RunSQL), so the
// file holds every saved record. Inside a transaction of the context, the tables its overlay changes
// get, for the time of the statement, a view that reads the committed rows less the changed ones
// plus the overlay's rows; the plain views are made again by the next statement outside it.
//
// Rights. An authorizer is installed while the statement compiles: it lets a statement read only the
// structure's tables (never the engine's catalog or the file's views), only those the caller may
// read, and refuses everything but reading.
#include "engine/strata_sql.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "engine/sqlite_sqlite.h"
#include "engine/strata_errors.h"
#include "engine/strata_impl_sqlite.h"
#include "engine/strata_overlay_tables_sqlite.h"
#include "engine/strata_records_sqlite.h"
#include "platform/basalt/utf.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/vvalue_single.h"

using namespace kelp;

StrataSQLResult::StrataSQLResult() = default;
StrataSQLResult::~StrataSQLResult() = default;
StrataSQLResult::StrataSQLResult(StrataSQLResult&&) noexcept = default;
StrataSQLResult& StrataSQLResult::operator=(StrataSQLResult&&) noexcept = default;

namespace strata_sqlite {
namespace {

// One table of the structure as the statement sees it.
struct ViewedTable {
  sLONG fNumber = 0;
  std::string fName;       // the view's name: the table's name in UTF-8
  std::string fDataTable;  // "t_<uuid>"
  LayoutPtr fLayout;
  TableImpl* fTable = nullptr;  // alive while the caller holds its base
};

std::vector<ViewedTable> ViewedTables(BaseImpl& base) {
  std::vector<ViewedTable> tables;
  StLocker<VCriticalSection> locker(base.Lock().fSection);
  for (TableImpl* table : base.AllTables()) {
    ViewedTable viewed;
    viewed.fNumber = table->GetID();
    VString name;
    table->GetName(name);
    viewed.fName = name.ToUTF8();
    viewed.fDataTable = table->DataTableName();
    viewed.fLayout = table->LayoutLocked();
    viewed.fTable = table;
    // SQLite refuses to make objects under its own prefix: such a table has no view.
    if (viewed.fName.size() >= 7 && sqlite3_strnicmp(viewed.fName.c_str(), "sqlite_", 7) == 0) continue;
    tables.push_back(std::move(viewed));
  }
  return tables;
}

// The select list of a view over table's columns, each aliased to its field's name.
std::string SelectList(const ViewedTable& table) {
  std::string list = "rec";
  for (const ColumnInfo& column : table.fLayout->fColumns)
    list += ", " + QuoteIdentifier(column.fColumn) + " AS " + QuoteIdentifier(column.fName.ToUTF8());
  return list;
}

// The SQL that makes the views of tables; overlaid maps a table's data table to the temporary
// tables of the context's changes (its kept rows, the numbers it changed).
std::string ViewsSQL(const std::vector<ViewedTable>& tables, const std::vector<std::string>& existing,
                     const std::map<std::string, std::pair<std::string, std::string>>& overlaid) {
  std::string sql;
  for (const ViewedTable& table : tables) {
    std::string select = SelectList(table);
    std::string body;
    if (std::binary_search(existing.begin(), existing.end(), table.fDataTable))
      body = "SELECT " + select + " FROM main." + QuoteIdentifier(table.fDataTable);
    auto over = overlaid.find(table.fDataTable);
    if (over != overlaid.end()) {
      if (!body.empty()) body += " WHERE rec NOT IN (SELECT rec FROM temp." + QuoteIdentifier(over->second.second) + ") UNION ALL ";
      body += "SELECT " + select + " FROM temp." + QuoteIdentifier(over->second.first);
    }
    if (body.empty()) {
      // No row ever reached the file: a view of the right columns and no row.
      body = "SELECT NULL AS rec";
      for (const ColumnInfo& column : table.fLayout->fColumns) body += ", NULL AS " + QuoteIdentifier(column.fName.ToUTF8());
      body += " WHERE 0";
    }
    sql += "CREATE TEMP VIEW " + QuoteIdentifier(table.fName) + " AS " + body + ";";
  }
  return sql;
}

// Makes the views of sql unless they are the ones the connection has (ioViews).
int InstallViews(Connection& db, const std::vector<ViewedTable>& tables, const std::string& sql, std::string& ioViews) {
  if (sql == ioViews) return SQLITE_OK;
  std::string drop;
  Statement st;
  int rc = db.Prepare("SELECT name FROM temp.sqlite_schema WHERE type = 'view'", st);
  if (rc != SQLITE_OK) return rc;
  while ((rc = st.Step()) == SQLITE_ROW) drop += "DROP VIEW temp." + QuoteIdentifier(st.Text(0).ToUTF8()) + ";";
  if (rc != SQLITE_DONE) return rc;
  st.Reset();
  ioViews.clear();
  if ((rc = db.Exec(drop + sql)) != SQLITE_OK) return rc;
  (void)tables;
  ioViews = sql;
  return SQLITE_OK;
}

// What the authorizer lets a statement do, and what it refused.
struct Guard {
  std::map<std::string, const ViewedTable*> fViews;  // by view name
  std::map<std::string, const ViewedTable*> fSources;  // by the name of a table a view reads
  const std::function<bool(sLONG)>* fMayRead = nullptr;
  StrataSQLFailure fFailure = StrataSQLFailure::kNone;
  std::string fDenied;

  int Deny(StrataSQLFailure failure, const char* name) {
    if (fFailure == StrataSQLFailure::kNone) {
      fFailure = failure;
      fDenied = name ? name : "";
    }
    return SQLITE_DENY;
  }
  int Read(const ViewedTable& table) {
    if (*fMayRead && !(*fMayRead)(table.fNumber)) return Deny(StrataSQLFailure::kNotReadable, table.fName.c_str());
    return SQLITE_OK;
  }
};

int Authorize(void* data, int action, const char* a, const char* b, const char* db, const char* inner) {
  (void)inner;
  Guard& guard = *static_cast<Guard*>(data);
  (void)b;
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE: return SQLITE_OK;
    case SQLITE_READ: {
      std::string schema = db ? db : "";
      // A view SQLite reads as a subquery of its own (COUNT(*) over a view of the transaction's
      // rows, a compound) is named without its schema.
      if ((schema == "temp" || schema.empty()) && a) {
        auto view = guard.fViews.find(a);
        if (view != guard.fViews.end()) return guard.Read(*view->second);
      }
      // The tables under the views: SQLite names them when it reads through a view, and when it
      // flattens one (a count reads the table alone). A statement naming them reads the same rows
      // under the same rights.
      if (a) {
        auto source = guard.fSources.find(a);
        if (source != guard.fSources.end()) return guard.Read(*source->second);
      }
      return guard.Deny(StrataSQLFailure::kNotQuery, a);
    }
    default: return guard.Deny(StrataSQLFailure::kNotQuery, nullptr);
  }
}

// The value of a parameter as a cell, in its own kind's storage.
int BindValue(sqlite3_stmt* st, int index, const VValueSingle* value, Cell& cell) {
  if (!value || value->IsNull()) return sqlite3_bind_null(st, index);
  ColumnInfo column;
  column.fValueKind = value->GetValueKind();
  if (EncodeValue(column, value, cell) != VE_OK) {
    // A kind the engine stores no other way: its text.
    VString text;
    value->GetString(text);
    cell.fKind = Cell::kText;
    cell.fBytes = text.ToUTF8();
  }
  return BindCell(st, index, cell.Ref());
}

// A computed column's value as SQLite answers it; null for NULL.
VValueSingle* ComputedValue(sqlite3_stmt* st, int column) {
  switch (sqlite3_column_type(st, column)) {
    case SQLITE_INTEGER: return new VLong8(sqlite3_column_int64(st, column));
    case SQLITE_FLOAT: return new VReal(sqlite3_column_double(st, column));
    case SQLITE_TEXT: {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
      return new VStringValue(VString(std::string_view(text ? text : "", size_t(sqlite3_column_bytes(st, column)))));
    }
    case SQLITE_BLOB: {
      const void* bytes = sqlite3_column_blob(st, column);
      return new VBlobWithPtr(bytes, VSize(sqlite3_column_bytes(st, column)));
    }
    default: return nullptr;
  }
}

// The offset in characters of the byte offset in the UTF-8 text.
sLONG CharacterOffset(const std::string& text, int byteOffset) {
  if (byteOffset < 0 || size_t(byteOffset) > text.size()) return -1;
  return sLONG(VString(std::string_view(text.data(), size_t(byteOffset))).GetLength());
}


// The body of RunSQL on the connection; made: the temporary tables it made, overlaid: whether it
// made views of the context's changes.
int Run(Connection& db, std::string& ioViews, const StrataSQLRequest& request,
        std::vector<ViewedTable>& tables, OverlayTables* overlay, const std::string& text,
        std::vector<std::string>& made, bool& outOverlaid, StrataSQLResult& out) {
    std::vector<std::string> existing;
    Statement st;
    int rc = db.Prepare("SELECT name FROM main.sqlite_schema WHERE type = 'table' AND name LIKE 't\\_%' ESCAPE '\\'", st);
    if (rc != SQLITE_OK) return rc;
    while ((rc = st.Step()) == SQLITE_ROW) existing.push_back(st.Text(0).ToUTF8());
    if (rc != SQLITE_DONE) return rc;
    std::sort(existing.begin(), existing.end());

    // The context's changes, each in temporary tables of its rows and of the numbers it changed.
    Guard guard;
    std::map<std::string, std::pair<std::string, std::string>> overlaid;
    for (ViewedTable& table : tables) {
      guard.fViews[table.fName] = &table;
      guard.fSources[table.fDataTable] = &table;
      OverlayTables::Entry* entry = overlay ? overlay->Find(*table.fTable) : nullptr;
      if (!entry) continue;
      if ((rc = overlay->Fill(*table.fTable, *entry, db)) != SQLITE_OK) return rc;
      std::string changed = "q7_changed_" + table.fDataTable;
      if ((rc = db.Exec("DROP TABLE IF EXISTS temp." + QuoteIdentifier(changed) + "; CREATE TABLE temp." +
                        QuoteIdentifier(changed) + "(rec INTEGER PRIMARY KEY)")) != SQLITE_OK)
        return rc;
      made.push_back(changed);
      if ((rc = db.Prepare("INSERT INTO temp." + QuoteIdentifier(changed) + " VALUES(?)", st)) != SQLITE_OK) return rc;
      for (sLONG8 id : entry->fChanged) {
        sqlite3_bind_int64(st.Get(), 1, id);
        rc = sqlite3_step(st.Get());
        sqlite3_reset(st.Get());
        if (rc != SQLITE_DONE) return rc;
      }
      overlaid[table.fDataTable] = {entry->fName, changed};
      guard.fSources[entry->fName] = &table;
      guard.fSources[changed] = &table;
    }
    st.Reset();
    outOverlaid = !overlaid.empty();
    if ((rc = InstallViews(db, tables, ViewsSQL(tables, existing, overlaid), ioViews)) != SQLITE_OK) return rc;

    // The statement, compiled under the guard.
    guard.fMayRead = &request.fMayRead;
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    sqlite3_set_authorizer(db.Get(), &Authorize, &guard);
    rc = sqlite3_prepare_v3(db.Get(), text.data(), int(text.size()), 0, &raw, &tail);
    sqlite3_set_authorizer(db.Get(), nullptr, nullptr);
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> compiled(raw, &sqlite3_finalize);
    if (rc != SQLITE_OK || !raw) {
      out.fFailure = guard.fFailure != StrataSQLFailure::kNone ? guard.fFailure : StrataSQLFailure::kSyntax;
      if (guard.fFailure != StrataSQLFailure::kNone)
        out.fMessage = VString(guard.fDenied);
      else if (!raw && rc == SQLITE_OK)
        out.fMessage = VString("no statement");
      else
        out.fMessage = VString(sqlite3_errmsg(db.Get()));
      out.fOffset = CharacterOffset(text, sqlite3_error_offset(db.Get()));
      return SQLITE_OK;
    }
    if (tail && std::string_view(tail).find_first_not_of(" \t\r\n;") != std::string_view::npos) {
      out.fFailure = StrataSQLFailure::kTooMany;
      out.fOffset = CharacterOffset(text, int(tail - text.data()));
      return SQLITE_OK;
    }
    if (!sqlite3_stmt_readonly(raw)) {
      out.fFailure = StrataSQLFailure::kNotQuery;
      return SQLITE_OK;
    }
    out.fParameterCount = sqlite3_bind_parameter_count(raw);

    // Columns: a column read as it is from a table keeps its field's kind.
    const int columns = sqlite3_column_count(raw);
    std::vector<const ColumnInfo*> kinds(size_t(columns), nullptr);
    std::vector<bool> isRec(size_t(columns), false);
    for (int c = 0; c < columns; ++c) {
      StrataSQLColumn column;
      const char* name = sqlite3_column_name(raw, c);
      column.fName = VString(name ? name : "");
      const char* origin = sqlite3_column_table_name(raw, c);
      const char* field = sqlite3_column_origin_name(raw, c);
      auto source = origin ? guard.fSources.find(origin) : guard.fSources.end();
      if (source != guard.fSources.end() && field) {
        const ViewedTable& table = *source->second;
        if (std::string_view(field) == "rec") {
          column.fTable = table.fNumber;
          isRec[size_t(c)] = true;
        } else if (int index = table.fLayout->ColumnNamed(field); index >= 0) {
          const ColumnInfo& info = table.fLayout->fColumns[size_t(index)];
          column.fTable = table.fNumber;
          column.fField = info.fNumber;
          kinds[size_t(c)] = &info;
        }
      }
      out.fColumns.push_back(std::move(column));
    }
    if (request.fPrepareOnly) return SQLITE_OK;

    std::vector<Cell> cells(request.fParameters.size());
    for (int i = 0; i < out.fParameterCount; ++i) {
      const VValueSingle* value = size_t(i) < request.fParameters.size() ? request.fParameters[size_t(i)] : nullptr;
      if ((rc = value ? BindValue(raw, i + 1, value, cells[size_t(i)]) : sqlite3_bind_null(raw, i + 1)) != SQLITE_OK) {
        out.fFailure = StrataSQLFailure::kRun;
        out.fMessage = VString(sqlite3_errmsg(db.Get()));
        return SQLITE_OK;
      }
    }
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
      std::vector<std::unique_ptr<VValueSingle>> row(static_cast<size_t>(columns));
      for (int c = 0; c < columns; ++c) {
        if (sqlite3_column_type(raw, c) == SQLITE_NULL) continue;
        if (const ColumnInfo* info = kinds[size_t(c)]) {
          CellRef cell;
          ReadCell(raw, c, cell);
          row[size_t(c)].reset(DecodeCell(*info, cell));
        } else if (isRec[size_t(c)]) {
          row[size_t(c)].reset(new VLong(sLONG(sqlite3_column_int64(raw, c))));
        } else {
          row[size_t(c)].reset(ComputedValue(raw, c));
        }
      }
      out.fRows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
      out.fRows.clear();
      out.fFailure = StrataSQLFailure::kRun;
      out.fMessage = VString(sqlite3_errmsg(db.Get()));
    }
    return SQLITE_OK;
}

}  // namespace

VError RunSQL(BaseContextImpl& context, const StrataSQLRequest& request, StrataSQLResult& out) {
  out = StrataSQLResult();
  BaseImpl* base = context.Base();
  VRefPtr<RecordStore> store = base ? base->RetainStore() : VRefPtr<RecordStore>();
  if (!store) {
    out.fFailure = StrataSQLFailure::kNoData;
    return VE_DB_BAD_QUERY;
  }
  std::vector<ViewedTable> tables = ViewedTables(*base);
  std::optional<OverlayTables> overlay;
  if (context.InOverlay()) overlay.emplace(context);
  const std::string text = request.fText.ToUTF8();

  VError error = store->RunSQL(base->GetIntlMgr(), [&](Connection& db, std::string& ioViews) {
    std::vector<std::string> made;  // the temporary tables of changed numbers
    bool overlaid = false;
    int rc = Run(db, ioViews, request, tables, overlay ? &*overlay : nullptr, text, made, overlaid, out);
    if (overlay) {
      for (const std::string& name : made) db.Exec("DROP TABLE IF EXISTS temp." + QuoteIdentifier(name));
      overlay->DropAllOn(db);
      // The next statement makes the plain views again.
      if (overlaid) ioViews = "overlaid";
    }
    return rc;
  });
  if (error) return error;
  return out.fFailure == StrataSQLFailure::kNone ? VE_OK : VE_DB_BAD_QUERY;
}


}  // namespace strata_sqlite

VError StrataRunSQL(CStrataBaseContext* context, const StrataSQLRequest& request, StrataSQLResult& outResult) {
  auto* impl = dynamic_cast<strata_sqlite::BaseContextImpl*>(context);
  if (!impl) return _ThrowError(VE_INVALID_PARAMETER);
  return strata_sqlite::RunSQL(*impl, request, outResult);
}
