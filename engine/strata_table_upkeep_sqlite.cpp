// Table upkeep: a table's fragmentation in the data file (SQLite's DBSTAT), the checks of the
// tables' primary keys, and the tables brought back from the definitions the data file keeps.
#include <string>
#include <vector>

#include "engine/sqlite_sqlite.h"
#include "engine/strata_definition_keys.h"
#include "engine/strata_definition_sqlite.h"
#include "engine/strata_errors.h"
#include "engine/strata_file_sqlite.h"
#include "engine/strata_impl_sqlite.h"
#include "engine/strata_maintenance_sqlite.h"
#include "engine/strata_records_sqlite.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vvalue_bag.h"

using namespace kelp;

namespace strata_sqlite {

// A table the data file keeps a definition of.
struct KeptTable {
  // The table's UUID as read from d.uuid; ReadDroppedTables asks RetainTableByUUID with it to
  // learn whether the open structure still has the table.
  VUUID fID;
  VString fName;
  // Once ReadKeptTables accepts a row, this is never null and never empty; ResurrectTable clones
  // it before editing, and RebuildMissingStructure adds it as a table element.
  VRefPtr<VValueBag> fDefinition;
};

namespace {

using Locker = StLocker<VCriticalSection>;

// These are the values of primaryKeyValidityState in the report. A state of 0 means no problem and
// is never reported. The test expects Twice as 2, Nulls as 3 and Keyless as 4.
enum : sLONG { kKeyDuplicates = 2, kKeyNulls = 3, kKeyMissing = 4 };

// Appends one {ID, name, primaryKeyValidityState} object to tables, with the state stored as a
// JSON number.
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
  // Table numbers start at 1. A number for which RetainNthTable answers null is skipped, so the
  // vector can be shorter than CountTables. Adopt takes over the retained reference, and the
  // static_cast relies on a BaseImpl's tables being TableImpl.
  for (sLONG n = 1, count = base.CountTables(); n <= count; ++n)
    if (CStrataTable* table = base.RetainNthTable(n))
      tables.push_back(VRefPtr<TableImpl>::Adopt(static_cast<TableImpl*>(table)));
  return tables;
}

// The tables of the data file on db whose data table is there and whose definition it keeps, by
// table number; a file of an earlier version keeps none. Answers SQLite's code.
int ReadKeptTables(Connection& db, std::vector<KeptTable>& outTables) {
  outTables.clear();
  Statement st;
  // Asks whether q7_datatable has a definition column at all. No row (SQLITE_DONE) marks an
  // earlier file version, which is answered as SQLITE_OK with outTables empty, not as an error.
  int rc = db.Prepare("SELECT 1 FROM pragma_table_info('q7_datatable') WHERE name = 'definition'", st);
  if (rc != SQLITE_OK) return rc;
  if ((rc = st.Step()) != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_OK : rc;
  // Keeps only rows that have a definition and whose data table still exists in sqlite_schema.
  // They are ordered by last_number, then last_name, so a rebuilt structure creates its tables in
  // their old order.
  rc = db.Prepare("SELECT d.uuid, d.last_name, d.definition FROM q7_datatable d WHERE d.definition IS NOT NULL"
                  " AND EXISTS(SELECT 1 FROM sqlite_schema s WHERE s.type = 'table' AND s.name = d.sql_name)"
                  " ORDER BY d.last_number, d.last_name", st);
  if (rc != SQLITE_OK) return rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    KeptTable table;
    st.UUID(0, table.fID);
    table.fName = st.Text(1);
    table.fDefinition = VRefPtr<VValueBag>::Adopt(st.RetainBag(2));
    // A definition that does not read back as a non-empty bag fails the whole read as
    // SQLITE_CORRUPT, while the tables pushed before it stay in outTables.
    if (!table.fDefinition || table.fDefinition->IsEmpty()) return SQLITE_CORRUPT;
    outTables.push_back(std::move(table));
  }
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

}  // namespace

// Answers the kept definitions whose UUID the open structure no longer knows. It needs an open
// data file and fCatalog 0; otherwise it answers VE_STREAM_NOT_OPENED with outTables empty.
VError BaseImpl::ReadDroppedTables(std::vector<KeptTable>& outTables) {
  outTables.clear();
  Locker locker(fLock->fSection);
  if (!fDataFile || !fDataFile->IsOpen() || fCatalog != 0) return _ThrowError(VE_STREAM_NOT_OPENED);
  Connection& db = fDataFile->DB();
  std::vector<KeptTable> kept;
  int rc;
  {
    // The hold spans only the SQLite read. The RetainTableByUUID loop below runs after it, still
    // under the base lock.
    ConnectionHold hold(db);
    rc = ReadKeptTables(db, kept);
  }
  if (rc != SQLITE_OK) return fDataFile->Throw(rc, Doing::kReading);
  for (KeptTable& table : kept)
    if (!VRefPtr<CStrataTable>::Adopt(RetainTableByUUID(table.fID))) outTables.push_back(std::move(table));
  return VE_OK;
}

// Clears both vectors first, so they are empty on failure. On success, entry i of outNames and
// entry i of outIDs describe the same table.
VError BaseImpl::GetTablesToResurrect(CStrataBaseContext*, std::vector<VString>& outNames,
                                      std::vector<VUUID>& outIDs) {
  outNames.clear();
  outIDs.clear();
  std::vector<KeptTable> dropped;
  if (VError error = ReadDroppedTables(dropped)) return error;
  for (const KeptTable& table : dropped) {
    outNames.push_back(table.fName);
    outIDs.push_back(table.fID);
  }
  return VE_OK;
}

VError BaseImpl::ResurrectTable(const VString& name, CStrataBaseContext* ctx) {
  std::vector<KeptTable> dropped;
  if (VError error = ReadDroppedTables(dropped)) return error;
  const KeptTable* found = nullptr;
  for (const KeptTable& table : dropped)
    if (table.fName.EqualTo(name, CompareOptions::Diacritical) && (!found || table.fName == name)) found = &table;
  if (!found) return ThrowNamed(VE_DB_NO_SUCH_TABLE, name);
  // The table comes back with its identity, fields and record numbers; its number when no other
  // table took it meanwhile.
  VRefPtr<VValueBag> definition = VRefPtr<VValueBag>::Adopt(found->fDefinition->Clone());
  sLONG number = 0;
  // The number stays 0 when the definition has no kID attribute.
  definition->GetLong(VString(strata_keys::kID), number);
  // If another table has taken the number meanwhile, the number is removed so that
  // CreateTableFromBag picks one. In the test no table 2 remains, so Twice comes back as table 2.
  if (number > 0)
    if (auto other = VRefPtr<CStrataTable>::Adopt(RetainNthTable(number)))
      definition->RemoveAttribute(VString(strata_keys::kID));
  return CreateTableFromBag(*definition, nullptr, ctx);
}

// Builds a new structure file from the table definitions a data file keeps, under the data's own
// structure UUID. The checks run in order: null files, an existing structure file, the file kind,
// and then the reads.
VError ManagerImpl::RebuildMissingStructure(const VFile* structureFile, const VFile* dataFile) {
  if (!structureFile || !dataFile) return _ThrowError(VE_INVALID_PARAMETER);
  // Never over an existing file.
  if (structureFile->Exists()) {
    StThrowError error(VE_FILE_ALREADY_EXISTS);
    error.SetParameter("path", structureFile->GetPath().GetPath());
    return error.GetError();
  }
  FileKind kind;
  uLONG8 version = 0;
  VUUID dataID;
  // Peek fails for a data file that does not exist; the test expects VE_FILE_NOT_FOUND. A
  // structure file passed as data is refused below.
  if (VError error = StrataFile::Peek(dataFile, kind, version, dataID, nullptr)) return error;
  if (kind != FileKind::kData) {
    StThrowError error(VE_DB_DATA_REFUSED);
    error.SetParameter("path", dataFile->GetPath().GetPath());
    return error.GetError();
  }

  // The data's structure identity and the definitions of its tables, read without changing the file.
  VUUID structureID;
  std::vector<KeptTable> kept;
  {
    // The connection lives only in this block, so it is closed before CreateBase runs.
    Connection db;
    std::string systemPath = GetSystemPath(dataFile->GetPath());
    int rc = OpenUntrusted(db, systemPath);
    Statement st;
    if (rc == SQLITE_OK) rc = db.Prepare("SELECT structure_uuid FROM q7_data", st);
    // A row is expected in q7_data. No row becomes SQLITE_CORRUPT, while a failing Prepare or Step
    // keeps its own code for the error below.
    if (rc == SQLITE_OK && (rc = st.Step()) == SQLITE_ROW) {
      st.UUID(0, structureID);
      rc = SQLITE_OK;
    } else if (rc == SQLITE_DONE) {
      rc = SQLITE_CORRUPT;
    }
    if (rc == SQLITE_OK) rc = ReadKeptTables(db, kept);
    // db.ErrorMessage is read here, before the connection closes at the end of the block.
    if (rc != SQLITE_OK) return ThrowSQLiteError(rc, Doing::kReading, dataFile->GetPath().GetPath(), db.ErrorMessage());
  }
  // This is reached both by a file of an earlier version and by one whose tables all lack a
  // definition: there is nothing to rebuild from.
  if (kept.empty()) {
    StThrowError error(VE_DB_NO_SUCH_TABLE);
    error.SetParameter("path", dataFile->GetPath().GetPath());
    error.SetParameter("reason", VString("the data file keeps no table definition"));
    return error.GetError();
  }

  // One bag holds a table element for each kept definition, in the order they were read, and
  // CreateElements takes them all in one call.
  auto definition = VRefPtr<VValueBag>::Adopt(new VValueBag);
  for (const KeptTable& table : kept) definition->AddElement(VString(strata_keys::kTable), table.fDefinition.Get());
  VError error = VE_OK;
  auto base = VRefPtr<CStrataBase>::Adopt(CreateBase(structureFile, kStrataOpen_Normal, nullptr, &error, true,
                                                     &structureID));
  if (!base) return error;
  error = base->CreateElements(*definition);
  // The base is closed whether or not CreateElements failed. When the close succeeds it has
  // already released the base, so Forget drops the pointer without a second release; otherwise the
  // VRefPtr releases it.
  VError closed = base->CloseAndRelease();
  if (closed == VE_OK) (void)base.Forget();  // released by its close
  // An error from CreateElements takes precedence over one from the close.
  if (!error) error = closed;
  if (error) {
    // What was made goes: a partial structure would open the data without some of its tables.
    StErrorContextInstaller quiet(false);
    structureFile->Delete();
  }
  return error;
}

// Both counts are reset first, so a table without a store or without a data table reports 0 and 0.
VError TableImpl::GetFragmentation(sLONG8& outTotal, sLONG8& outFragmented, CStrataBaseContext*) {
  outTotal = outFragmented = 0;
  BaseImpl* base = Owner();
  VRefPtr<RecordStore> store = base ? base->RetainStore() : VRefPtr<RecordStore>();
  if (!store) return _ThrowError(VE_STREAM_NOT_OPENED);
  return store->Query(*this, base->GetIntlMgr(), [&](Connection& db, const std::string& dataTable) {
    // With no data table there are no pages; SQLITE_DONE ends the query with both counts still 0.
    if (dataTable.empty()) return SQLITE_DONE;
    // The pages in the b-tree's order (its paths sort so): each that is not the one after the page
    // before it is out of order.
    Statement st;
    // Example: pages 5, 6, 9, 10 in path order give total 4 and fragmented 1, since only 9 does
    // not follow its predecessor.
    int rc = db.Prepare("SELECT pageno FROM dbstat WHERE name = ?1 ORDER BY path", st);
    if (rc != SQLITE_OK) return rc;
    st.BindText(1, std::string_view(dataTable));
    // -1 means no page has been seen yet, so the first page never counts as out of order.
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

// Reports only the tables that have a key problem, under result's "tables" property, and sets
// outCount to their number. It refuses while a transaction is open, and result is left untouched
// when it fails.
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
      // Key fields whose UUID matches no field are skipped, so the two sizes differ and the table
      // is reported as missing its key.
      for (const VUUID& id : table->PrimaryKey())
        if (FieldImpl* field = table->FieldByUUID(id)) columns.push_back(QuoteIdentifier(field->ColumnName()));
      // A keyless table, or one with only part of its key, gets kKeyMissing without any query
      // being run.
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
        // Example: key columns "A" and "B" give nulls = "A" IS NULL OR "B" IS NULL, and keys =
        // "A", "B".
        nulls += (nulls.empty() ? "" : " OR ") + column + " IS NULL";
        keys += (keys.empty() ? "" : ", ") + column;
      }
      const std::string from = " FROM " + QuoteIdentifier(dataTable);
      // Nulls are checked before duplicates, so a table that has both reports 3. The first query
      // that returns a row sets state and stops with SQLITE_DONE.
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
        // Any code other than a row or SQLITE_DONE ends the lambda with that code.
        if (rc != SQLITE_DONE) return rc;
      }
      return SQLITE_DONE;
    });
    // An error on one table ends the whole check, and result does not receive the partial list.
    if (error) return error;
    if (state) AddProblem(*tables, *table, state);
  }
  if (outCount) *outCount = tables->GetCount();
  result->SetProperty("tables", VJSONValue(tables.Get()));
  return VE_OK;
}

// Lists the tables that have no primary key and whose canonical definition does not set
// kPreventJournaling, each with state kKeyMissing. A null result does nothing.
void BaseImpl::GetTablesThatCannotBeLogged(VJSONObject* result) {
  if (!result) return;
  auto tables = VRefPtr<VJSONArray>::Adopt(new VJSONArray);
  for (const auto& table : TablesOf(*this)) {
    // The base lock is taken for each table and covers its key and definition reads.
    Locker locker(fLock->fSection);
    if (table->PrimaryKey().empty() && !GetBool(table->Canonical(), kTableKeys, strata_keys::kPreventJournaling))
      AddProblem(*tables, *table, kKeyMissing);
  }
  result->SetProperty("tables", VJSONValue(tables.Get()));
}

}  // namespace strata_sqlite
