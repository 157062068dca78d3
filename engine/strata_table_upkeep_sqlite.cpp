// Table upkeep: a table's fragmentation in the data file (SQLite's DBSTAT), and the checks of the
// tables' primary keys.
#include <string>
#include <vector>

#include "engine/sqlite_sqlite.h"
#include "engine/strata_definition_keys.h"
#include "engine/strata_definition_sqlite.h"
#include "engine/strata_errors.h"
#include "engine/strata_impl_sqlite.h"
#include "engine/strata_records_sqlite.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_value.h"

using namespace kelp;

namespace strata_sqlite {

namespace {

using Locker = StLocker<VCriticalSection>;

enum : sLONG { kKeyDuplicates = 2, kKeyNulls = 3, kKeyMissing = 4 };

void AddProblem(VJSONArray& tables, const TableImpl& table, sLONG state) {
  auto item = VRefPtr<VJSONObject>::Adopt(new VJSONObject);
  VString id, name;
  table.GetUUID().GetString(id);
  table.GetName(name);
  item->SetProperty("ID", VJSONValue(id));
  item->SetProperty("name", VJSONValue(name));
  item->SetProperty("primaryKeyValidityState", VJSONValue(Real(state)));
  tables.Push(VJSONValue(item.Get()));
}

// The tables of base, each with a reference held.
std::vector<VRefPtr<TableImpl>> TablesOf(BaseImpl& base) {
  std::vector<VRefPtr<TableImpl>> tables;
  for (sLONG n = 1, count = base.CountTables(); n <= count; ++n)
    if (CStrataTable* table = base.RetainNthTable(n))
      tables.push_back(VRefPtr<TableImpl>::Adopt(static_cast<TableImpl*>(table)));
  return tables;
}

}  // namespace

VError TableImpl::GetFragmentation(sLONG8& outTotal, sLONG8& outFragmented, CStrataBaseContext*) {
  outTotal = outFragmented = 0;
  BaseImpl* base = Owner();
  VRefPtr<RecordStore> store = base ? base->RetainStore() : VRefPtr<RecordStore>();
  if (!store) return _ThrowError(VE_STREAM_NOT_OPENED);
  return store->Query(*this, base->GetIntlMgr(), [&](Connection& db, const std::string& dataTable) {
    if (dataTable.empty()) return SQLITE_DONE;
    // The pages in the b-tree's order (its paths sort so): each that is not the one after the page
    // before it is out of order.
    Statement st;
    int rc = db.Prepare("SELECT pageno FROM dbstat WHERE name = ?1 ORDER BY path", st);
    if (rc != SQLITE_OK) return rc;
    st.BindText(1, std::string_view(dataTable));
    sLONG8 previous = -1;
    while ((rc = st.Step()) == SQLITE_ROW) {
      sLONG8 page = st.Int(0);
      ++outTotal;
      if (previous >= 0 && page != previous + 1) ++outFragmented;
      previous = page;
    }
    return rc;
  });
}

VError BaseImpl::CheckPrimaryKeys(CStrataBaseContext*, VProgressIndicator*, sLONG8* outCount, VJSONObject* result,
                                  sLONG) {
  if (outCount) *outCount = 0;
  if (!result) return _ThrowError(VE_INVALID_PARAMETER);
  VRefPtr<RecordStore> store = RetainStore();
  if (!store) return _ThrowError(VE_STREAM_NOT_OPENED);
  if (VError error = CheckNoTransactionOpen()) return error;
  auto tables = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
  for (const auto& table : TablesOf(*this)) {
    std::vector<std::string> columns;
    {
      Locker locker(fLock->fSection);
      for (const VUUID& id : table->PrimaryKey())
        if (FieldImpl* field = table->FieldByUUID(id)) columns.push_back(QuoteIdentifier(field->ColumnName()));
      if (columns.empty() || columns.size() != table->PrimaryKey().size()) {
        AddProblem(*tables, *table, kKeyMissing);
        continue;
      }
    }
    sLONG state = 0;
    VError error = store->Query(*table, GetIntlMgr(), [&](Connection& db, const std::string& dataTable) {
      if (dataTable.empty()) return SQLITE_DONE;
      std::string nulls, keys;
      for (const std::string& column : columns) {
        nulls += (nulls.empty() ? "" : " OR ") + column + " IS NULL";
        keys += (keys.empty() ? "" : ", ") + column;
      }
      const std::string from = " FROM " + QuoteIdentifier(dataTable);
      for (const auto& [sql, found] :
           {std::pair{"SELECT 1" + from + " WHERE " + nulls + " LIMIT 1", kKeyNulls},
            std::pair{"SELECT 1" + from + " GROUP BY " + keys + " HAVING count(*) > 1 LIMIT 1", kKeyDuplicates}}) {
        Statement st;
        int rc = db.Prepare(sql, st);
        if (rc != SQLITE_OK) return rc;
        rc = st.Step();
        if (rc == SQLITE_ROW) {
          state = found;
          return SQLITE_DONE;
        }
        if (rc != SQLITE_DONE) return rc;
      }
      return SQLITE_DONE;
    });
    if (error) return error;
    if (state) AddProblem(*tables, *table, state);
  }
  if (outCount) *outCount = tables->GetCount();
  result->SetProperty("tables", VJSONValue(tables.Get()));
  return VE_OK;
}

void BaseImpl::GetTablesThatCannotBeLogged(VJSONObject* result) {
  if (!result) return;
  auto tables = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
  for (const auto& table : TablesOf(*this)) {
    Locker locker(fLock->fSection);
    if (table->PrimaryKey().empty() && !GetBool(table->Canonical(), kTableKeys, strata_keys::kPreventJournaling))
      AddProblem(*tables, *table, kKeyMissing);
  }
  result->SetProperty("tables", VJSONValue(tables.Get()));
}

}  // namespace strata_sqlite
