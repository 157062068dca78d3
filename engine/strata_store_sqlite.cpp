// Table layouts and RecordStore, the record cache of a data file with its locks, record numbers,
// sequences and flush.
#include <algorithm>
#include <chrono>
#include <new>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "engine/strata_definition_keys.h"
#include "engine/strata_errors.h"
#include "engine/strata_index_sqlite.h"
#include "engine/strata_journal_sqlite.h"
#include "engine/strata_records_sqlite.h"
#include "platform/basalt/vcollator.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/utf.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_binary.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_writer.h"
#include "platform/basalt/vobject_value.h"
#include "platform/basalt/vtime.h"
#include "platform/pigmo/vpicture.h"


using namespace kelp;
using namespace strata_keys;

namespace strata_sqlite {

namespace {

using Locker = StLocker<VCriticalSection>;

// Record numbers stay within the 32-bit range of the language's record numbers.
constexpr sLONG8 kMaxRecordNumber = std::numeric_limits<sLONG>::max();

VString TableName(const TableImpl& table) {
  VString name;
  table.GetName(name);
  return name;
}

VError ThrowRecord(VError code, const TableImpl& table, sLONG8 id) {
  StThrowError error(code);
  error.SetParameter("name", TableName(table));
  VString number;
  number.AppendLong(id);
  error.SetParameter("number", number);
  return code;
}

// The size of the record SQLite makes of a row (its header and its values; the record number
// lives in the b-tree key), a little over rather than under.
size_t RecordBytes(const RowImage& row) {
  size_t bytes = 9 + 1;  // the header's own size; the record number's NULL
  for (size_t i = 0; i < row.CellCount(); ++i) {
    const CellRef& cell = row.CellAt(i);
    bytes += 9;  // the cell's type and size, at most a 9-byte varint
    if (cell.fKind == Cell::kInt || cell.fKind == Cell::kReal) bytes += 8;
    bytes += cell.fBytes.size();
  }
  return bytes;
}

// Steps a write statement once and resets it; SQLite's code.
int StepOnce(sqlite3_stmt* st) {
  int rc = sqlite3_step(st);
  sqlite3_reset(st);
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// The cell of row for a column of another layout of the same table, or null.
const CellRef* CellFor(const RowImage& row, const TableLayout& layout, int column) {
  if (row.fLayout.get() == &layout) return &row.CellAt(size_t(column));
  int other = row.fLayout->ColumnNamed(layout.fColumns[size_t(column)].fColumn);
  return other < 0 ? nullptr : &row.CellAt(size_t(other));
}

}  // namespace

int BindCell(sqlite3_stmt* st, int index, const CellRef& cell) {
  switch (cell.fKind) {
    case Cell::kInt: return sqlite3_bind_int64(st, index, cell.fInt);
    case Cell::kReal: return sqlite3_bind_double(st, index, cell.fReal);
    case Cell::kText:
      return sqlite3_bind_text64(st, index, cell.fBytes.data(), cell.fBytes.size(), SQLITE_STATIC, SQLITE_UTF8);
    case Cell::kBlob: {
      static const char kEmpty = 0;
      return sqlite3_bind_blob64(st, index, cell.fBytes.empty() ? &kEmpty : cell.fBytes.data(), cell.fBytes.size(),
                                 SQLITE_STATIC);
    }
    default: return sqlite3_bind_null(st, index);
  }
}

// One SQLite call per column instead of one for its type and one or two for its content.
void ReadCell(sqlite3_stmt* st, int column, CellRef& cell) {
  cell = CellRef();
  sqlite3_value* value = sqlite3_column_value(st, column);
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      cell.fKind = Cell::kInt;
      cell.fInt = sqlite3_value_int64(value);
      break;
    case SQLITE_FLOAT:
      cell.fKind = Cell::kReal;
      cell.fReal = sqlite3_value_double(value);
      break;
    case SQLITE_TEXT: {
      // Read as bytes: the text as stored (our files are UTF-8), without the copy SQLite makes to
      // end it with a zero, which the cell does not need.
      cell.fKind = Cell::kText;
      const char* text = static_cast<const char*>(sqlite3_value_blob(value));
      if (text) cell.fBytes = std::string_view(text, size_t(sqlite3_value_bytes(value)));
      break;
    }
    case SQLITE_BLOB: {
      cell.fKind = Cell::kBlob;
      const char* data = static_cast<const char*>(sqlite3_value_blob(value));
      if (data) cell.fBytes = std::string_view(data, size_t(sqlite3_value_bytes(value)));
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------------------------------------
// Layouts

const std::shared_ptr<const TableLayout>& TableImpl::LayoutLocked() {
  Locker locker(fLock->fSection);
  if (fLayout && fLayout->fStamp == fStamp) return fLayout;
  auto layout = std::make_shared<TableLayout>();
  layout->fStamp = fStamp;
  layout->fTable = fUUID;
  layout->fTableNumber = sWORD(GetLong(*fCanonical, kTableKeys, kID));
  layout->fTableName = GetString(*fCanonical, kTableKeys, kName);
  layout->fDataTable = DataTableName();
  for (const auto& field : fFields) {
    const StrataFieldStorage* storage = field ? GetStrataFieldStorage(field->GetType()) : nullptr;
    if (!storage || !storage->fColumnType) {
      layout->fByField.push_back(storage ? -2 : -1);
      continue;
    }
    const VValueBag& canonical = field->Canonical();
    ColumnInfo column;
    column.fField = field;
    column.fNumber = field->GetNumber();
    column.fType = storage->fType;
    column.fValueKind = storage->fValueKind;
    column.fAsUUID = field->GetTextSubKind() == kStrataTextSubKind_UUID;
    column.fNeverNull = GetBool(canonical, kFieldKeys, kNeverNull);
    column.fNotNull = GetBool(canonical, kFieldKeys, kNotNull);
    column.fUnique = GetBool(canonical, kFieldKeys, kUnique);
    column.fAutoSequence = GetBool(canonical, kFieldKeys, kAutosequence);
    column.fAutoGenerate = GetBool(canonical, kFieldKeys, kAutogenerate);
    column.fColumn = field->ColumnName();
    field->GetName(column.fName);
    layout->fAnyUnique = layout->fAnyUnique || column.fUnique;
    layout->fAnyAutomatic = layout->fAnyAutomatic || column.fAutoSequence ||
                            (column.fAutoGenerate && column.fValueKind == VK_STRING);
    layout->fByField.push_back(int(layout->fColumns.size()));
    layout->fValueOffsets.push_back(layout->fValuesRoom);
    layout->fValuesRoom += ValueRoom(column.fValueKind);
    layout->fColumns.push_back(std::move(column));
  }
  std::string table = QuoteIdentifier(layout->fDataTable);
  std::string columns, values, sets;
  for (size_t i = 0; i < layout->fColumns.size(); ++i) {
    std::string name = QuoteIdentifier(layout->fColumns[i].fColumn);
    columns += ", " + name;
    values += ", ?" + std::to_string(i + 2);
    sets += std::string(i ? ", " : "") + name + " = ?" + std::to_string(i + 2);
  }
  // The columns alone: the caller knows the number it asked for.
  layout->fSelectSQL = "SELECT " + (columns.empty() ? std::string("rec") : columns.substr(2)) + " FROM " + table + " WHERE rec = ?1";
  layout->fSelectManySQL = "SELECT t.rec" + columns + " FROM q7ids(?1) AS s JOIN " + table + " AS t ON t.rec = s.value";
  layout->fSelectRangeSQL = "SELECT rec" + columns + " FROM " + table + " WHERE rec BETWEEN ?1 AND ?2 ORDER BY rec";
  // A number is given once: a row already there can only come from another tool, and the engine's
  // record replaces it.
  layout->fInsertSQL = "INSERT OR REPLACE INTO " + table + "(rec" + columns + ") VALUES(?1" + values + ")";
  if (!sets.empty()) layout->fUpdateSQL = "UPDATE " + table + " SET " + sets + " WHERE rec = ?1";
  fLayout = layout;
  return fLayout;
}

// ---------------------------------------------------------------------------------------------
// The store

RecordStore::RecordStore(ManagerImpl* manager, VRefPtr<CatalogLock> lock, VRefPtr<StrataFile> file)
    : fManager(manager), fLock(std::move(lock)), fFile(std::move(file)) {
  fManager->Register(this);
}

RecordStore::~RecordStore() {
  if (!fClosed) fManager->Unregister(this);
}

bool RecordStore::IsOpen() const {
  Locker locker(fLock->fSection);
  return !fClosed;
}

VError RecordStore::Throw(int rc) const { return fFile->Throw(rc, Doing::kWriting); }

VError RecordStore::CheckOpen(bool forWriting) const {
  if (fClosed) return _ThrowError(VE_STREAM_NOT_OPENED);
  if (forWriting && !IsWritable()) {
    StThrowError error(VE_DB_FILE_NOT_WRITABLE);
    error.SetParameter("path", fFile->GetPath());
    return VE_DB_FILE_NOT_WRITABLE;
  }
  return VE_OK;
}

RecordStore::TableState* RecordStore::Known(const TableImpl& table) {
  if (fLastTable == &table) return fLastState;
  auto it = fTables.find(&table);
  if (it == fTables.end()) return nullptr;
  fLastTable = &table;
  fLastState = it->second.get();
  return fLastState;
}

RecordStore::TableState* RecordStore::OpenState(TableImpl& table, bool forWriting, VError& outError) {
  outError = CheckOpen(forWriting);
  return outError == VE_OK ? State(table, outError) : nullptr;
}

RecordStore::TableState* RecordStore::State(TableImpl& table, VError& outError) {
  outError = VE_OK;
  if (TableState* known = Known(table)) return known;

  auto state = std::make_unique<TableState>();
  state->fUUID = table.GetUUID();
  state->fDataTable = table.DataTableName();
  state->fName = TableName(table);
  Connection& db = fFile->DB();
  Statement st;
  int rc = db.BeginRead();
  if (rc == SQLITE_OK) rc = db.Prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?", st);
  if (rc == SQLITE_OK) {
    st.BindText(1, std::string_view(state->fDataTable));
    rc = st.Step();
    state->fExists = rc == SQLITE_ROW;
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  // The counters as the last flush left them; a higher row (written by another tool) moves the
  // next record number past it, so that no number is given twice.
  bool stored = false;
  if (rc == SQLITE_OK && (rc = db.Prepare("SELECT next_record, next_sequence FROM q7_seq WHERE table_uuid = ?", st)) ==
                             SQLITE_OK) {
    st.BindUUID(1, state->fUUID);
    rc = st.Step();
    if (rc == SQLITE_ROW) {
      stored = true;
      state->fNextRecord = std::max<sLONG8>(st.Int(0), 0);
      state->fNextSequence = st.Int(1);
    }
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (rc == SQLITE_OK && state->fExists &&
      (rc = db.Prepare("SELECT max(rec) FROM " + QuoteIdentifier(state->fDataTable), st)) == SQLITE_OK) {
    rc = st.Step();
    if (rc == SQLITE_ROW && !st.IsNull(0) && st.Int(0) + 1 > state->fNextRecord) {
      state->fNextRecord = st.Int(0) + 1;
      state->fCountersDirty = true;
    }
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  if (!stored) state->fCountersDirty = true;
  if (rc != SQLITE_OK) {
    outError = fFile->Throw(rc, Doing::kReading);
    return nullptr;
  }
  TableState* result = state.get();
  fTables.emplace(&table, std::move(state));
  fLastTable = &table;
  fLastState = result;
  return result;
}

RecordStore::Statements* RecordStore::StatementsFor(TableState& state, const LayoutPtr& layout, VError& outError) {
  outError = VE_OK;
  for (auto& statements : state.fStatements)
    if (statements->fLayout == layout) return statements.get();
  auto statements = std::make_unique<Statements>();
  statements->fLayout = layout;
  Connection& db = fFile->DB();
  int rc = db.Prepare(layout->fSelectSQL, statements->fSelect);
  if (rc == SQLITE_OK && IsWritable()) rc = db.Prepare(layout->fInsertSQL, statements->fInsert);
  if (rc == SQLITE_OK && IsWritable() && !layout->fUpdateSQL.empty()) rc = db.Prepare(layout->fUpdateSQL, statements->fUpdate);
  if (rc != SQLITE_OK) {
    outError = fFile->Throw(rc, Doing::kReading);
    return nullptr;
  }
  if (IsWritable()) {
    // The insertion of several rows at once, as many as SQLite's limit of parameters allows (a
    // table too wide for two rows goes one row at a time).
    constexpr size_t kRowsAtOnce = 32;
    size_t perRow = layout->fColumns.size() + 1;
    size_t rows = std::min(kRowsAtOnce, size_t(std::max(sqlite3_limit(db.Get(), SQLITE_LIMIT_VARIABLE_NUMBER, -1), 0)) / perRow);
    if (rows >= 2) {
      std::string one = "(?";
      for (size_t i = 1; i < perRow; ++i) one += ",?";
      one += ")";
      std::string sql = layout->fInsertSQL.substr(0, layout->fInsertSQL.find(" VALUES(")) + " VALUES" + one;
      for (size_t k = 1; k < rows; ++k) sql += "," + one;
      if (db.Prepare(sql, statements->fInsertMany) == SQLITE_OK) statements->fInsertRows = rows;
    }
  }
  // Rows of older layouts are rare (a structure change while records wait in the cache): only the
  // newest few stay prepared.
  if (state.fStatements.size() >= 4) state.fStatements.erase(state.fStatements.begin());
  state.fStatements.push_back(std::move(statements));
  return state.fStatements.back().get();
}

VError RecordStore::RowInFile(TableState& state, const LayoutPtr& layout, sLONG8 id, RowPtr* outRow, bool& outFound,
                              RowPtr* recycle) {
  outFound = false;
  if (!state.fExists) return VE_OK;
  VError error;
  Statements* statements = StatementsFor(state, layout, error);
  if (!statements) return error;
  if (int rc = fFile->DB().BeginRead()) return fFile->Throw(rc, Doing::kReading);
  TableState::Ahead& ahead = state.fAhead;
  if (!ahead.fRows.empty()) {
    auto* kept = ahead.Find(id);
    if (ahead.fLayout != layout || !AheadCurrentLocked(state)) {
      ahead.fRows.clear();
      ahead.fLayout = nullptr;
    } else if (kept && kept->second) {
      outFound = true;
      if (outRow) *outRow = kept->second;
      return VE_OK;
    }
  }
  sqlite3_stmt* st = statements->fSelect.Get();
  int rc;
  {
    ConnectionHold hold(fFile->DB());
    rc = sqlite3_bind_int64(st, 1, id);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      outFound = true;
      if (outRow) {
        // Seen in place first, then copied once into the row's single allocation.
        fReadCells.resize(layout->fColumns.size());
        for (size_t i = 0; i < fReadCells.size(); ++i) ReadCell(st, int(i), fReadCells[i]);
        *outRow = RowImage::Make(layout, fReadCells, recycle ? std::move(*recycle) : RowPtr());
      }
    }
    sqlite3_reset(st);
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fFile->Throw(rc, Doing::kReading);
  return VE_OK;
}

VError RecordStore::Load(TableImpl& table, sLONG8 id, bool wantLock, BaseContextImpl* ctx, RowPtr& outRow,
                         bool& outLocked, RowPtr* recycle) {
  Locker locker(fLock->fSection);
  outRow = nullptr;
  outLocked = false;
  VError error;
  TableState* state = OpenState(table, false, error);
  if (!state) return error;
  if (id < 0 || id >= state->fNextRecord) return ThrowRecord(VE_DB_RECORD_OUT_OF_RANGE, table, id);
  const LayoutPtr& layout = table.LayoutLocked();  // under the lock held here
  auto pending = state->fPending.find(id);
  if (pending != state->fPending.end()) {
    if (pending->second.fState == Pending::kDelete) return ThrowRecord(VE_DB_RECORD_DELETED, table, id);
    outRow = pending->second.fRow->fLayout == layout ? pending->second.fRow : RemapRow(pending->second.fRow, layout);
  } else {
    bool found = false;
    if (VError readError = RowInFile(*state, layout, id, &outRow, found, recycle)) return readError;
    if (!found) return ThrowRecord(VE_DB_RECORD_DELETED, table, id);
  }
  if (wantLock && IsWritable()) outLocked = HoldRecord(*state, id, ctx);
  return VE_OK;
}

VError RecordStore::LoadByIntegers(TableImpl& table, const std::vector<sLONG>& fields, const std::vector<sLONG8>& values,
                                   const std::vector<ValueKind>& kinds, bool wantLock, BaseContextImpl* ctx,
                                   sLONG8& outID, RowPtr& outRow, bool& outLocked, bool& outHandled) {
  Locker locker(fLock->fSection);
  outID = -1;
  outRow = nullptr;
  outLocked = false;
  outHandled = false;
  if (fields.empty() || fields.size() != values.size() || fields.size() != kinds.size()) return VE_OK;
  const LayoutPtr& layout = table.LayoutLocked();  // under the lock held here
  std::vector<int> columns;
  columns.reserve(fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    int column = layout->ColumnOf(fields[i]);
    // A key of another kind than the field's is converted by a query: that one goes there.
    if (column < 0 || (kinds[i] != VK_LONG && kinds[i] != VK_LONG8) ||
        layout->fColumns[size_t(column)].fValueKind != kinds[i])
      return VE_OK;
    columns.push_back(column);
  }
  outHandled = true;
  VError error;
  TableState* state = OpenState(table, false, error);
  if (!state) return error;
  // The saved rows reach the file first, as for a query: the file then holds every record's last
  // state, and the statement answers for the cache too.
  if (HasPendingLocked())
    if (VError flushError = FlushLocked(false)) return flushError;
  if (!state->fExists) return VE_OK;
  Statements* statements = StatementsFor(*state, layout, error);
  if (!statements) return error;
  Connection& db = fFile->DB();
  if (statements->fByIntegersColumns != columns || !statements->fByIntegers) {
    std::string sql = "SELECT rec";
    for (const ColumnInfo& column : layout->fColumns) sql += ", " + QuoteIdentifier(column.fColumn);
    sql += " FROM " + QuoteIdentifier(layout->fDataTable) + " WHERE ";
    for (size_t i = 0; i < columns.size(); ++i)
      sql += (i ? " AND " : "") + QuoteIdentifier(layout->fColumns[size_t(columns[i])].fColumn) + " = ?" +
             std::to_string(i + 1);
    sql += " ORDER BY rec LIMIT 1";
    statements->fByIntegersColumns.clear();
    if (int rc = db.Prepare(sql, statements->fByIntegers)) return fFile->Throw(rc, Doing::kReading);
    statements->fByIntegersColumns = columns;
  }
  if (int rc = db.BeginRead()) return fFile->Throw(rc, Doing::kReading);
  sqlite3_stmt* st = statements->fByIntegers.Get();
  int rc = SQLITE_OK;
  {
    ConnectionHold hold(db);
    for (size_t i = 0; i < values.size() && rc == SQLITE_OK; ++i) rc = sqlite3_bind_int64(st, int(i + 1), values[i]);
    if (rc == SQLITE_OK) rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      outID = sqlite3_column_int64(st, 0);
      fReadCells.resize(layout->fColumns.size());
      for (size_t i = 0; i < fReadCells.size(); ++i) ReadCell(st, int(i + 1), fReadCells[i]);
      outRow = RowImage::Make(layout, fReadCells);
    }
    sqlite3_reset(st);
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return fFile->Throw(rc, Doing::kReading);
  if (outID >= 0 && wantLock && IsWritable()) outLocked = HoldRecord(*state, outID, ctx);
  return VE_OK;
}

VError RecordStore::Count(TableImpl& table, sLONG8& outCount) {
  Locker locker(fLock->fSection);
  outCount = 0;
  VError error;
  TableState* state = OpenState(table, false, error);
  if (!state) return error;
  sLONG8 inFile = 0;
  if (state->fExists) {
    Statement& st = state->fCount;
    int rc = fFile->DB().BeginRead();
    if (rc == SQLITE_OK && !st)
      rc = fFile->DB().Prepare("SELECT count(*) FROM " + QuoteIdentifier(state->fDataTable), st);
    if (rc == SQLITE_OK) rc = st.Step();
    if (rc == SQLITE_ROW) inFile = st.Int(0);
    sqlite3_reset(st.Get());
    if (rc != SQLITE_ROW) return fFile->Throw(rc, Doing::kReading);
  }
  outCount = inFile + state->fPendingInserts - state->fPendingDeletes;
  return VE_OK;
}

uLONG8 RecordStore::FileVersionLocked() {
  sqlite3* db = fFile->DB().Get();
  // SQLite learns of other connections' commits when a read takes its snapshot, which a deferred
  // BEGIN has not done yet: until then the version it answers may be that of an older snapshot.
  if (sqlite3_txn_state(db, "main") == SQLITE_TXN_NONE) return kVersionUnknown;
  unsigned int version = 0;
  // No name stands for the main database, without the look-up of its name.
  sqlite3_file_control(db, nullptr, SQLITE_FCNTL_DATA_VERSION, &version);
  return (uLONG8(version) << 40) ^ uLONG8(sqlite3_total_changes64(db));
}

void RecordStore::ReadAhead(TableImpl& table, const sLONG8* ids, size_t count) {
  Locker locker(fLock->fSection);
  if (count == 0) return;
  // Most steps of a walk land in the block already read. Whether the file changed since is left to
  // Load, which checks it before it serves any row of the block (a stale block is dropped there and
  // read again at the next step), so the step costs a look-up here.
  if (TableState* known = Known(table); known && known->fAhead.fLayout == table.LayoutLocked() &&
                                         known->fAhead.Find(ids[0]))
    return;
  StErrorContextInstaller quiet(false);  // a hint: the load that needs the row reports what fails
  VError error;
  TableState* state = OpenState(table, false, error);
  if (!state || !state->fExists) return;
  const LayoutPtr& layout = table.LayoutLocked();  // under the lock held here
  Connection& db = fFile->DB();
  if (db.BeginRead() != SQLITE_OK) return;
  TableState::Ahead& ahead = state->fAhead;
  uLONG8 version = FileVersionLocked();
  if (ahead.fLayout == layout && version != kVersionUnknown && ahead.fVersion == version && ahead.Find(ids[0]))
    return;
  ahead.fRows.clear();
  ahead.fLayout = nullptr;
  std::vector<sLONG8> wanted;
  count = std::min(count, kAheadRows);
  wanted.reserve(count);
  ahead.fRows.reserve(count);
  bool ascending = true;
  for (size_t i = 0; i < count; ++i) {
    sLONG8 id = ids[i];
    if (id < 0) continue;
    ahead.fRows.emplace_back(id, nullptr);
    if (state->fPending.find(id) != state->fPending.end()) continue;
    ascending = ascending && (wanted.empty() || wanted.back() < id);
    wanted.push_back(id);
  }
  auto byNumber = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (!std::is_sorted(ahead.fRows.begin(), ahead.fRows.end(), byNumber))
    std::sort(ahead.fRows.begin(), ahead.fRows.end(), byNumber);
  ahead.fRows.erase(std::unique(ahead.fRows.begin(), ahead.fRows.end(),
                                [](const auto& a, const auto& b) { return a.first == b.first; }),
                    ahead.fRows.end());
  // A number asked twice is read once.
  if (!ascending) {
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  }
  if (wanted.empty()) {
    ahead.fLayout = layout;
    NoteAheadVersionLocked(*state, version);
    return;
  }
  Statements* statements = StatementsFor(*state, layout, error);
  if (!statements) return;
  // Numbers in order and close together (all the records, or a selection in record order) are
  // read as one range of the table, a seek and a scan in place of a seek per row; the rows of the
  // range that the block does not want are passed over.
  bool range = ascending && sLONG8(wanted.back() - wanted.front()) < sLONG8(2 * wanted.size());
  if (range) {
    if (!statements->fSelectRange && db.Prepare(layout->fSelectRangeSQL, statements->fSelectRange) != SQLITE_OK)
      return;
  } else {
    if (!fQueriesReady) fQueriesReady = RegisterIDsTable(db.Get()) == SQLITE_OK;
    if (!fQueriesReady) return;
    if (!statements->fSelectMany && db.Prepare(layout->fSelectManySQL, statements->fSelectMany) != SQLITE_OK)
      return;
  }
  sqlite3_stmt* st = range ? statements->fSelectRange.Get() : statements->fSelectMany.Get();
  ConnectionHold hold(db);
  IDList list{wanted.data(), wanted.size(), nullptr, 0};
  int rc;
  if (range) {
    rc = sqlite3_bind_int64(st, 1, wanted.front());
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 2, wanted.back());
  } else {
    rc = sqlite3_bind_pointer(st, 1, &list, kQ7IDsPointerType, nullptr);
  }
  fReadCells.resize(layout->fColumns.size());
  size_t next = 0;  // in a range: the first of wanted not passed yet
  while (rc == SQLITE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
    rc = SQLITE_OK;
    sLONG8 id = sqlite3_column_int64(st, 0);
    if (range) {
      while (next < wanted.size() && wanted[next] < id) ++next;
      if (next == wanted.size() || wanted[next] != id) continue;
    }
    for (size_t i = 0; i < fReadCells.size(); ++i) ReadCell(st, int(i) + 1, fReadCells[i]);
    if (auto* entry = ahead.Find(id)) entry->second = RowImage::Make(layout, fReadCells);
  }
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (rc != SQLITE_DONE) {
    ahead.fRows.clear();
    return;
  }
  // Read now: the statement has taken the snapshot the rows come from.
  ahead.fLayout = layout;
  NoteAheadVersionLocked(*state, FileVersionLocked());
}

bool RecordStore::AheadCurrentLocked(const TableState& state) {
  const TableState::Ahead& ahead = state.fAhead;
  Connection& db = fFile->DB();
  sqlite3* raw = db.Get();
  // Neither check takes the connection's mutex. A transaction that ended by itself (an automatic
  // rollback) leaves the connection in autocommit, and a new one needs a BEGIN, which goes through
  // Exec: the same Exec count inside a transaction is the same transaction, so the same snapshot.
  if (ahead.fExecs == db.ExecCount() && !sqlite3_get_autocommit(raw) && ahead.fChanges == sqlite3_total_changes64(raw))
    return true;
  uLONG8 version = FileVersionLocked();
  return version != kVersionUnknown && version == ahead.fVersion;
}

void RecordStore::NoteAheadVersionLocked(TableState& state, uLONG8 version) {
  TableState::Ahead& ahead = state.fAhead;
  Connection& db = fFile->DB();
  ahead.fVersion = version;
  bool known = version != kVersionUnknown && !sqlite3_get_autocommit(db.Get());
  ahead.fExecs = known ? db.ExecCount() : ~uint64_t(0);
  ahead.fChanges = known ? sqlite3_total_changes64(db.Get()) : -1;
}

int RecordStore::DenseNumbersLocked(TableState& state, std::vector<sLONG8>& outIDs, bool& outListed) {
  // A table whose numbers have no gap (nothing deleted, the usual case) is a range: its count and
  // its ends tell it without stepping over every row. SQLite answers each of the three from the
  // tree's pages alone, as long as each is a statement of its own.
  outListed = false;
  Connection& db = fFile->DB();
  std::string table = QuoteIdentifier(state.fDataTable);
  sLONG8 values[3] = {0, 0, 0};
  const std::string sql[3] = {"SELECT count(*) FROM " + table, "SELECT min(rec) FROM " + table,
                              "SELECT max(rec) FROM " + table};
  for (int i = 0; i < 3; ++i) {
    Statement st;
    int rc = db.Prepare(sql[i], st);
    if (rc == SQLITE_OK) rc = st.Step();
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_OK : rc;
    if (st.IsNull(0)) return SQLITE_OK;  // no row: the plain read answers it
    values[i] = st.Int(0);
    if (i == 0 && values[0] <= 0) return SQLITE_OK;
  }
  auto [count, low, high] = values;
  if (low < 0 || high < low || high - low + 1 != count) return SQLITE_OK;
  outIDs.resize(size_t(count));
  for (sLONG8 i = 0; i < count; ++i) outIDs[size_t(i)] = low + i;
  outListed = true;
  return SQLITE_OK;
}

VError RecordStore::AllNumbers(TableImpl& table, std::vector<sLONG8>& outIDs) {
  Locker locker(fLock->fSection);
  outIDs.clear();
  VError error;
  TableState* state = OpenState(table, false, error);
  if (!state) return error;
  if (state->fExists) {
    int rc = fFile->DB().BeginRead();
    ConnectionHold hold(fFile->DB());
    Statement st;
    // A deletion saved but not yet written: the file still has the record.
    auto deleted = [&](sLONG8 id) {
      auto pending = state->fPending.find(id);
      return pending != state->fPending.end() && pending->second.fState == Pending::kDelete;
    };
    bool listed = false;
    if (rc == SQLITE_OK && state->fNextRecord >= kDenseCheckFrom) rc = DenseNumbersLocked(*state, outIDs, listed);
    if (rc == SQLITE_OK && !listed)
      rc = fFile->DB().Prepare("SELECT rec FROM " + QuoteIdentifier(state->fDataTable) + " ORDER BY rec", st);
    if (listed) {
      if (state->fPendingDeletes > 0) std::erase_if(outIDs, deleted);
      rc = SQLITE_DONE;
    } else if (rc == SQLITE_OK) {
      outIDs.reserve(size_t(state->fNextRecord > 0 ? std::min<sLONG8>(state->fNextRecord, 1 << 24) : 0));
      sqlite3_stmt* raw = st.Get();
      if (state->fPendingDeletes == 0) {
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) outIDs.push_back(sqlite3_column_int64(raw, 0));
      } else {
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
          sLONG8 id = sqlite3_column_int64(raw, 0);
          if (!deleted(id)) outIDs.push_back(id);
        }
      }
    }
    if (rc != SQLITE_DONE) {
      outIDs.clear();
      return fFile->Throw(rc, Doing::kReading);
    }
  }
  if (state->fPendingInserts > 0) {
    // New rows not in the file yet: their numbers, merged in order.
    size_t inFile = outIDs.size();
    for (const auto& [id, pending] : state->fPending)
      if (pending.fState == Pending::kInsert) outIDs.push_back(id);
    std::sort(outIDs.begin() + sLONG8(inFile), outIDs.end());
    std::inplace_merge(outIDs.begin(), outIDs.begin() + sLONG8(inFile), outIDs.end());
  }
  return VE_OK;
}

VError RecordStore::Query(TableImpl& table, const StrataIntlSettings& intl,
                          const std::function<int(Connection& db, const std::string& dataTable)>& body) {
  Locker locker(fLock->fSection);
  VError error;
  TableState* state = OpenState(table, false, error);
  if (!state) return error;
  // Saved records reach the file first, so that the SQL sees them; the disk gets them with the next
  // durable flush (a lookup after each save of a run would otherwise wait for the disk each time).
  if (HasPendingLocked())
    if (VError flushError = FlushLocked(false)) return flushError;
  Connection& db = fFile->DB();
  int rc = ReadyLocked(intl);
  if (rc == SQLITE_OK) rc = db.BeginRead();
  if (rc != SQLITE_OK) return fFile->Throw(rc, Doing::kReading);
  ConnectionHold hold(db);  // to the end: SQLite's message for an error is read before it is let go
  rc = body(db, state->fExists ? state->fDataTable : std::string());
  return rc == SQLITE_DONE || rc == SQLITE_OK ? VE_OK : fFile->Throw(rc, Doing::kReading);
}

VError RecordStore::RunSQL(const StrataIntlSettings& intl,
                           const std::function<int(Connection& db, std::string& ioViews)>& body) {
  Locker locker(fLock->fSection);
  if (HasPendingLocked())
    if (VError flushError = FlushLocked(false)) return flushError;
  Connection& db = fFile->DB();
  int rc = ReadyLocked(intl);
  if (rc == SQLITE_OK) rc = db.BeginRead();
  if (rc != SQLITE_OK) return fFile->Throw(rc, Doing::kReading);
  ConnectionHold hold(db);
  rc = body(db, fSQLViews);
  return rc == SQLITE_DONE || rc == SQLITE_OK ? VE_OK : fFile->Throw(rc, Doing::kReading);
}

Statement& RecordStore::CachedStatementLocked(const std::string& sql, int& outRC) {
  outRC = SQLITE_OK;
  // A statement being stepped is its user's until reset: a query asked while it runs (the same
  // shape, from within the step) gets another, kept beside it.
  for (size_t i = fCachedStatements.size(); i-- > 0;) {
    if (fCachedStatements[i].first != sql || sqlite3_stmt_busy(fCachedStatements[i].second->Get())) continue;
    std::rotate(fCachedStatements.begin() + ptrdiff_t(i), fCachedStatements.begin() + ptrdiff_t(i) + 1,
                fCachedStatements.end());
    return *fCachedStatements.back().second;
  }
  constexpr size_t kKept = 32;
  if (fCachedStatements.size() >= kKept) {
    // The least recently asked goes, unless it is being stepped (then the next one).
    auto idle = std::find_if(fCachedStatements.begin(), fCachedStatements.end(),
                             [](const auto& kept) { return !sqlite3_stmt_busy(kept.second->Get()); });
    if (idle != fCachedStatements.end()) fCachedStatements.erase(idle);
  }
  auto statement = std::make_unique<Statement>();
  outRC = fFile->DB().Prepare(sql, *statement);
  fCachedStatements.emplace_back(sql, std::move(statement));
  Statement& made = *fCachedStatements.back().second;
  if (outRC != SQLITE_OK) fCachedStatements.pop_back();  // not kept: the caller reads the error first
  return outRC == SQLITE_OK ? made : fFailedStatement;
}

void RecordStore::DropCachedStatements() {
  Locker locker(fLock->fSection);
  // Those being stepped stay with their users: SQLite prepares them again should the schema they
  // were made for be gone.
  std::erase_if(fCachedStatements, [](const auto& kept) { return !sqlite3_stmt_busy(kept.second->Get()); });
  fQueryTexts.clear();
}

const std::string* RecordStore::KeptQueryTextLocked(const std::string& shape) const {
  auto at = fQueryTexts.find(shape);
  return at == fQueryTexts.end() ? nullptr : &at->second;
}

const VCollator* RecordStore::KeyCollatorLocked() const { return fCollator.Get(); }

void RecordStore::KeepQueryTextLocked(const std::string& shape, const std::string& sql) {
  // Shapes are few in a program; a run of ad hoc ones starts the memo again rather than grow it.
  constexpr size_t kKept = 256;
  if (fQueryTexts.size() >= kKept) fQueryTexts.clear();
  fQueryTexts.insert_or_assign(shape, sql);
}

size_t RecordStore::CachedStatementCount() const {
  Locker locker(fLock->fSection);
  return fCachedStatements.size();
}

int RecordStore::ReadyLocked(const StrataIntlSettings& intl) {
  Connection& db = fFile->DB();
  int rc = SQLITE_OK;
  if (!fQueriesReady) {
    rc = RegisterIDsTable(db.Get());
    fQueriesReady = rc == SQLITE_OK;
  }
  if (rc == SQLITE_OK && fCollation != intl) {
    rc = RegisterCollation(db.Get(), intl);
    if (rc == SQLITE_OK) rc = RegisterQueryFunctions(db.Get(), intl);
    if (rc == SQLITE_OK) {
      fCollation = intl;
      fCollator = CollatorFor(intl);
    }
  }
  return rc;
}

void RecordStore::AttachBaseLocked(BaseImpl* base) {
  fBase = base;
  if (base && !fClosed) ReadyLocked(base->GetIntlMgr());
}

VError RecordStore::NextNumber(TableImpl& table, sLONG8& outNext) {
  Locker locker(fLock->fSection);
  outNext = 0;
  VError error;
  TableState* state = OpenState(table, false, error);
  if (!state) return error;
  outNext = state->fNextRecord;
  return VE_OK;
}

VError RecordStore::CheckExists(TableImpl& table, sLONG8 id) {
  Locker locker(fLock->fSection);
  VError error;
  TableState* state = OpenState(table, false, error);
  if (!state) return error;
  return ExistsLocked(table, *state, id);
}

VError RecordStore::ExistsLocked(TableImpl& table, TableState& state, sLONG8 id) {
  if (id < 0 || id >= state.fNextRecord) return ThrowRecord(VE_DB_RECORD_OUT_OF_RANGE, table, id);
  auto pending = state.fPending.find(id);
  if (pending != state.fPending.end())
    return pending->second.fState == Pending::kDelete ? ThrowRecord(VE_DB_RECORD_DELETED, table, id) : VE_OK;
  bool found = false;
  if (VError error = RowInFile(state, table.LayoutLocked(), id, nullptr, found)) return error;
  return found ? VE_OK : ThrowRecord(VE_DB_RECORD_DELETED, table, id);
}

VError RecordStore::TakeSequence(TableImpl& table, sLONG8& outValue) {
  Locker locker(fLock->fSection);
  outValue = 0;
  VError error;
  TableState* state = OpenState(table, false, error);
  if (!state) return error;
  outValue = state->fNextSequence++;
  state->fCountersDirty = true;
  return VE_OK;
}

VError RecordStore::GetSequence(TableImpl& table, sLONG8& outNext) {
  Locker locker(fLock->fSection);
  outNext = 0;
  VError error;
  TableState* state = OpenState(table, false, error);
  if (!state) return error;
  outNext = state->fNextSequence;
  return VE_OK;
}

VError RecordStore::SetSequence(TableImpl& table, sLONG8 next) {
  Locker locker(fLock->fSection);
  if (VError error = CheckOpen(true)) return error;
  if (next < 0) return _ThrowError(VE_INVALID_PARAMETER);
  VError error;
  TableState* state = State(table, error);
  if (!state) return error;
  state->fNextSequence = next;
  state->fCountersDirty = true;
  return VE_OK;
}

VError RecordStore::TakeNumber(TableImpl& table, BaseContextImpl* ctx, sLONG8& outID) {
  Locker locker(fLock->fSection);
  outID = kStrataRecord_New;
  VError error;
  TableState* state = OpenState(table, true, error);
  if (!state) return error;
  if (state->fNextRecord > kMaxRecordNumber) return ThrowNamed(VE_DB_DATA_FULL, TableName(table));
  outID = state->fNextRecord++;
  state->fCountersDirty = true;
  HoldRecord(*state, outID, ctx);
  return VE_OK;
}

VError RecordStore::CheckUnique(TableImpl& table, TableState& state, const RowImage& row, sLONG8 id,
                                const RowsInstead* instead) {
  const TableLayout& layout = *row.fLayout;
  if (!layout.fAnyUnique) return CheckUniqueIndexes(table, state, row, id, instead);
  // A committed row counts unless its record is the one saved or stands replaced.
  auto counts = [&](sLONG8 other) { return other != id && !(instead && instead->Has(other)); };
  for (size_t c = 0; c < layout.fColumns.size(); ++c) {
    const ColumnInfo& column = layout.fColumns[c];
    const CellRef& cell = row.CellAt(c);
    if (!column.fUnique || cell.fKind == Cell::kNull) continue;
    if (instead)
      for (const auto& [other, otherRow] : instead->fRows) {
        if (other == id || !otherRow) continue;
        const CellRef* otherCell = CellFor(*otherRow, layout, int(c));
        if (otherCell && *otherCell == cell) return ThrowNamed(VE_DB_DUPLICATE_VALUE, column.fName);
      }
    // The cache decides for the rows it holds; the file for the others. Values are compared as
    // stored: the collation of the base joins with the index package.
    for (const auto& [other, pending] : state.fPending) {
      if (!counts(other) || pending.fState == Pending::kDelete) continue;
      const CellRef* otherCell = CellFor(*pending.fRow, layout, int(c));
      if (otherCell && *otherCell == cell) return ThrowNamed(VE_DB_DUPLICATE_VALUE, column.fName);
    }
    if (!state.fExists) continue;
    Statement st;
    int rc = fFile->DB().BeginRead();
    if (rc == SQLITE_OK)
      rc = fFile->DB().Prepare("SELECT rec FROM " + QuoteIdentifier(layout.fDataTable) + " WHERE " +
                                   QuoteIdentifier(column.fColumn) + " = ?1 AND rec <> ?2", st);
    if (rc != SQLITE_OK) return fFile->Throw(rc, Doing::kReading);
    if ((rc = BindCell(st.Get(), 1, cell)) != SQLITE_OK) return fFile->Throw(rc, Doing::kReading);
    st.BindInt(2, id);
    while ((rc = st.Step()) == SQLITE_ROW)
      if (state.fPending.find(st.Int(0)) == state.fPending.end() && counts(st.Int(0)))
        return ThrowNamed(VE_DB_DUPLICATE_VALUE, column.fName);
    if (rc != SQLITE_DONE) return fFile->Throw(rc, Doing::kReading);
  }
  return CheckUniqueIndexes(table, state, row, id, instead);
}

VError RecordStore::CheckUniqueOver(TableImpl& table, const RowImage& row, sLONG8 id, const RowsInstead& instead) {
  Locker locker(fLock->fSection);
  VError error;
  TableState* state = OpenState(table, true, error);
  if (!state) return error;
  return CheckUnique(table, *state, row, id, &instead);
}

bool RecordStore::HasUniqueChecks(const TableImpl& table, const TableLayout& layout) const {
  if (layout.fAnyUnique) return true;
  Locker locker(fLock->fSection);
  BaseImpl* base = fBase;
  if (!base) return false;
  for (IndexImpl* index : base->IndexesOfLocked(table))
    if (index->IsUnique()) return true;
  return false;
}

void RowsInstead::Finish() {
  std::stable_sort(fRows.begin(), fRows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The last row given for a number is the one that stands.
  size_t kept = 0;
  for (size_t i = 0; i < fRows.size(); ++i) {
    if (kept > 0 && fRows[kept - 1].first == fRows[i].first)
      fRows[kept - 1] = fRows[i];
    else
      fRows[kept++] = fRows[i];
  }
  fRows.resize(kept);
}

std::map<TableImpl*, RowsInstead> GroupRows(const std::vector<RecordStore::GroupItem>& items) {
  std::map<TableImpl*, RowsInstead> rows;
  for (const RecordStore::GroupItem& item : items) rows[item.fTable].Add(item.fID, item.fErase ? nullptr : item.fRow.get());
  for (auto& [table, instead] : rows) instead.Finish();
  return rows;
}

bool RowsInstead::Has(sLONG8 id) const {
  auto it = std::lower_bound(fRows.begin(), fRows.end(), id, [](const auto& entry, sLONG8 n) { return entry.first < n; });
  return it != fRows.end() && it->first == id;
}

VError RecordStore::CheckFits(const RowImage& row) const {
  auto limit = size_t(std::max(sqlite3_limit(fFile->DB().Get(), SQLITE_LIMIT_LENGTH, -1), 0));
  // A row takes more memory than its record takes in the file: most rows stop here.
  if (row.Size() <= limit) return VE_OK;
  const TableLayout& layout = *row.fLayout;
  for (size_t c = 0; c < row.CellCount(); ++c)
    if (row.CellAt(c).fBytes.size() >= limit) return ThrowNamed(VE_DB_VALUE_TOO_LONG, layout.fColumns[c].fName);
  if (RecordBytes(row) > limit) {
    // The table's name: the record as a whole is what does not fit.
    StThrowError error(VE_DB_VALUE_TOO_LONG);
    error.SetParameter("name", layout.fTableName);
    return VE_DB_VALUE_TOO_LONG;
  }
  return VE_OK;
}

VError RecordStore::Write(TableImpl& table, bool isNew, sLONG8& ioID, const RowPtr& row, BaseContextImpl* ctx,
                          bool checkUnique) {
  Locker locker(fLock->fSection);
  if (VError error = CheckOpen(true)) return error;
  if (VError error = FlushIfFull()) return error;
  VError error;
  TableState* state = State(table, error);
  if (!state) return error;
  sLONG8 id = ioID;
  auto pending = id >= 0 ? state->fPending.find(id) : state->fPending.end();
  bool inCache = pending != state->fPending.end();
  if (!isNew || id >= 0) {
    // The record has its number: its context must hold it, and it must still be there.
    auto lock = state->fLocks.find(id);
    if (lock == state->fLocks.end() || lock->second.fOwner != ctx) return ThrowRecord(VE_DB_RECORD_READ_ONLY, table, id);
    if (lock->second.fDeleted || (inCache && pending->second.fState == Pending::kDelete))
      return ThrowRecord(VE_DB_RECORD_DELETED, table, id);
  }
  if (VError sizeError = CheckFits(*row)) return sizeError;
  if (checkUnique)
    if (VError uniqueError = CheckUnique(table, *state, *row, id)) return uniqueError;
  // A new record with a number of its own goes in as new unless a copy of it was saved already.
  bool insert = isNew && !inCache;
  if (insert && id >= 0) {
    bool inFile = false;
    if (VError readError = RowInFile(*state, row->fLayout, id, nullptr, inFile)) return readError;
    insert = !inFile;
  }
  if (isNew && id < 0) {
    if (state->fNextRecord > kMaxRecordNumber) return ThrowNamed(VE_DB_DATA_FULL, TableName(table));
    id = state->fNextRecord++;
    state->fCountersDirty = true;
    HoldRecord(*state, id, ctx);
    pending = state->fPending.end();
    inCache = false;
  }
  if (fJournal && fFlushHeld == 0 && !table.IsKeptOutOfJournal()) {
    // Journaled before it is kept: a journal that cannot take it refuses the save. The number a
    // new record took stays used, its lock goes.
    std::vector<JournalOperation> ops(1);
    DescribeOperation(*state, id, isNew ? kStrataJournal_CreateRecord : kStrataJournal_ModifyRecord, row.get(), ctx,
                      ops[0]);
    if (VError journalError = AppendToJournalLocked(ops)) {
      if (isNew && ioID < 0)
        if (auto lock = state->fLocks.find(id); lock != state->fLocks.end()) state->fLocks.erase(lock);
      return journalError;
    }
  }
  if (inCache) {
    fPendingBytes -= std::min(fPendingBytes, pending->second.fRow->Size());
    pending->second.fRow = row;
  } else {
    Pending& entry = state->fPending[id];
    entry.fState = insert ? Pending::kInsert : Pending::kUpdate;
    entry.fRow = row;
    if (insert) ++state->fPendingInserts;
  }
  fPendingBytes += row->Size();
  ioID = id;
  return VE_OK;
}

VError RecordStore::CheckDeleteLocked(TableImpl& table, TableState& state, sLONG8 id, BaseContextImpl* ctx) {
  if (id < 0 || id >= state.fNextRecord) return ThrowRecord(VE_DB_RECORD_OUT_OF_RANGE, table, id);
  auto lock = state.fLocks.find(id);
  if (lock != state.fLocks.end() && lock->second.fOwner != ctx) return ThrowRecord(VE_DB_RECORD_LOCKED, table, id);
  return ExistsLocked(table, state, id);
}

VError RecordStore::CheckDelete(TableImpl& table, sLONG8 id, BaseContextImpl* ctx) {
  Locker locker(fLock->fSection);
  VError error;
  TableState* state = OpenState(table, true, error);
  if (!state) return error;
  return CheckDeleteLocked(table, *state, id, ctx);
}

VError RecordStore::Delete(TableImpl& table, sLONG8 id, BaseContextImpl* ctx) {
  Locker locker(fLock->fSection);
  if (VError error = CheckOpen(true)) return error;
  if (VError error = FlushIfFull()) return error;
  VError error;
  TableState* state = State(table, error);
  if (!state) return error;
  if (VError checkError = CheckDeleteLocked(table, *state, id, ctx)) return checkError;
  if (fJournal && fFlushHeld == 0 && !table.IsKeptOutOfJournal()) {
    std::vector<JournalOperation> ops(1);
    DescribeOperation(*state, id, kStrataJournal_DeleteRecord, nullptr, ctx, ops[0]);
    if (VError journalError = AppendToJournalLocked(ops)) return journalError;
  }
  constexpr size_t kDeletionSize = 32;
  auto pending = state->fPending.find(id);
  if (pending == state->fPending.end()) {
    state->fPending[id].fState = Pending::kDelete;
    ++state->fPendingDeletes;
    fPendingBytes += kDeletionSize;
  } else if (pending->second.fState == Pending::kInsert) {
    // Never in the file: nothing to write.
    fPendingBytes -= std::min(fPendingBytes, pending->second.fRow->Size());
    state->fPending.erase(pending);
    --state->fPendingInserts;
  } else {
    fPendingBytes -= std::min(fPendingBytes, pending->second.fRow->Size());
    fPendingBytes += kDeletionSize;
    pending->second.fState = Pending::kDelete;
    pending->second.fRow = nullptr;
    ++state->fPendingDeletes;
  }
  auto lock = state->fLocks.find(id);
  if (lock != state->fLocks.end()) lock->second.fDeleted = true;
  return VE_OK;
}

bool RecordStore::HoldRecord(TableState& state, sLONG8 id, BaseContextImpl* ctx) {
  auto [lock, created] = state.fLocks.try_emplace(id);
  if (created) {
    lock->second.fOwner = ctx;
    lock->second.fCount = 1;
    return true;
  }
  if (lock->second.fOwner != ctx) return false;
  ++lock->second.fCount;
  return true;
}

bool RecordStore::AddHolder(const TableImpl& table, sLONG8 id, BaseContextImpl* ctx) {
  Locker locker(fLock->fSection);
  TableState* state = Known(table);
  if (fClosed || !state) return false;
  auto lock = state->fLocks.find(id);
  if (lock == state->fLocks.end() || lock->second.fOwner != ctx) return false;
  ++lock->second.fCount;
  return true;
}

bool RecordStore::HeldByOther(const TableImpl& table, sLONG8 id, const BaseContextImpl* ctx) {
  Locker locker(fLock->fSection);
  TableState* state = Known(table);
  if (fClosed || !state) return false;
  auto lock = state->fLocks.find(id);
  return lock != state->fLocks.end() && lock->second.fOwner != ctx;
}

bool RecordStore::Hold(TableImpl& table, sLONG8 id, BaseContextImpl* ctx) {
  Locker locker(fLock->fSection);
  VError error;
  TableState* state = OpenState(table, true, error);
  return state && HoldRecord(*state, id, ctx);
}

void RecordStore::Unlock(const TableImpl& table, sLONG8 id, BaseContextImpl* ctx) {
  Locker locker(fLock->fSection);
  TableState* state = Known(table);
  if (!state) return;
  auto lock = state->fLocks.find(id);
  if (lock == state->fLocks.end() || lock->second.fOwner != ctx) return;
  if (--lock->second.fCount <= 0) state->fLocks.erase(lock);
}

std::vector<std::pair<sLONG8, VRefPtr<VValueBag>>> RecordStore::Holders(const TableImpl& table,
                                                                         const BaseContextImpl* asker, sLONG8 onlyID) {
  std::vector<std::pair<sLONG8, VRefPtr<VValueBag>>> holders;
  Locker locker(fLock->fSection);
  TableState* state = Known(table);
  if (fClosed || !state) return holders;
  auto describe = [&](sLONG8 id, const LockEntry& lock) {
    if (lock.fOwner == asker) return;
    // A context that is closing still waits for this lock to give up its own: its process
    // context, when it still names one, is alive until then.
    CStrataContext* process = lock.fOwner->GetContextOwner();
    holders.emplace_back(id, VRefPtr<VValueBag>::Adopt(process ? process->RetainExtraData() : nullptr));
  };
  if (onlyID >= 0) {
    auto lock = state->fLocks.find(onlyID);
    if (lock != state->fLocks.end()) describe(onlyID, lock->second);
    return holders;
  }
  for (const auto& [id, lock] : state->fLocks) describe(id, lock);
  std::sort(holders.begin(), holders.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return holders;
}

void RecordStore::UnlockAll(BaseContextImpl* ctx) {
  Locker locker(fLock->fSection);
  for (auto& [table, state] : fTables)
    state->fLocks.EraseIf([ctx](const auto& lock) { return lock.second.fOwner == ctx; });
}

// ---------------------------------------------------------------------------------------------
// Flushing

VError RecordStore::FlushIfFull() {
  if (fFlushHeld > 0) return VE_OK;  // a group is going in: it reaches the file whole
  if (fPendingBytes == 0 || fPendingBytes < std::max<size_t>(fManager->GetFlushThreshold(), fBatchBytes)) return VE_OK;
  return FlushLocked();
}

VError RecordStore::Flush() {
  Locker locker(fLock->fSection);
  return FlushLocked();
}

size_t RecordStore::InsertsAhead(const PendingRows& rows, size_t from, const Statements& statements) {
  if (statements.fInsertRows < 2) return 0;
  size_t count = 0;
  while (count < statements.fInsertRows && from + count < rows.size()) {
    const Pending* pending = rows[from + count].second;
    if (pending->fState != Pending::kInsert || pending->fRow->fLayout != statements.fLayout) break;
    ++count;
  }
  return count;
}

VError RecordStore::SyncLocked() {
  if (!fUnsynced) return VE_OK;
  Connection& db = fFile->DB();
  // The commits are in the WAL: writing that file through to the disk makes them all durable.
  sqlite3_file* wal = nullptr;
  int rc = sqlite3_file_control(db.Get(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal);
  if (rc == SQLITE_OK && wal && wal->pMethods) rc = wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL);
  if (rc != SQLITE_OK) return ThrowSQLiteError(rc, Doing::kWriting, fFile->GetPath(), db.ErrorMessage());
  fUnsynced = false;
  return VE_OK;
}

VError RecordStore::FlushLocked(bool durable) {
  if (fClosed) return VE_OK;
  // A flush also ends the reads' transaction, so that the file's WAL can be written into it.
  fFile->DB().EndRead();
  if (!IsWritable()) return VE_OK;
  bool any = fLastOperation != fFlushedOperation;
  for (const auto& [table, state] : fTables) any = any || !state->fPending.empty() || state->fCountersDirty;
  if (!any) return durable ? SyncLocked() : VE_OK;
  for (auto& [table, state] : fTables) state->fAhead = TableState::Ahead();  // the file changes under them

  Connection& db = fFile->DB();
  UnsyncedCommits safety(db, !durable);
  auto started = std::chrono::steady_clock::now();
  uLONG8 bytes = fPendingBytes;
  size_t written = 0;
  for (const auto& [table, state] : fTables) written += state->fPending.size();
  // Indexes of texts order them by the q7 collation: it must be known to write their rows.
  if (fBase)
    if (int readyRC = ReadyLocked(fBase->GetIntlMgr())) return fFile->Throw(readyRC, Doing::kWriting);
  Transaction transaction(db);
  int rc = transaction.Begin();
  ConnectionHold hold(db);  // to the end: SQLite's message for an error is read before it is let go
  Statement counters;
  if (rc == SQLITE_OK)
    rc = db.Prepare("INSERT INTO q7_seq(table_uuid, next_record, next_sequence) VALUES(?1, ?2, ?3)"
                    " ON CONFLICT(table_uuid) DO UPDATE SET next_record = excluded.next_record,"
                    " next_sequence = excluded.next_sequence", counters);
  // The record being written when something fails, for the error.
  const TableState* failedTable = nullptr;
  sLONG8 failedRecord = -1;
  PendingRows rows;
  for (auto& [table, statePtr] : fTables) {
    if (rc != SQLITE_OK) break;
    TableState& state = *statePtr;
    failedTable = &state;
    // In record order: SQLite appends to its b-tree far faster than it inserts at random places.
    rows.clear();
    rows.reserve(state.fPending.size());
    for (const auto& [id, pending] : state.fPending) rows.emplace_back(id, &pending);
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t r = 0; r < rows.size() && rc == SQLITE_OK; ++r) {
      const auto& [id, pendingPtr] = rows[r];
      const Pending& pending = *pendingPtr;
      failedRecord = id;
      sqlite3_stmt* st = nullptr;
      if (pending.fState == Pending::kDelete) {
        if (!state.fDelete && (rc = db.Prepare("DELETE FROM " + QuoteIdentifier(state.fDataTable) + " WHERE rec = ?1",
                                               state.fDelete)) != SQLITE_OK)
          break;
        st = state.fDelete.Get();
      } else {
        VError error;
        Statements* statements = StatementsFor(state, pending.fRow->fLayout, error);
        if (!statements) {
          rc = SQLITE_ERROR;
          break;
        }
        if (pending.fState == Pending::kInsert && statements->fInsertRows > 1 &&
            InsertsAhead(rows, r, *statements) == statements->fInsertRows) {
          // A run of new rows goes in by the statement of several rows: SQLite opens its cursor
          // once for them and appends each after the last instead of seeking it from the root.
          st = statements->fInsertMany.Get();
          size_t perRow = pending.fRow->CellCount() + 1;
          for (size_t k = 0; k < statements->fInsertRows && rc == SQLITE_OK; ++k) {
            const auto& [rowID, rowPending] = rows[r + k];
            failedRecord = rowID;
            int base = int(k * perRow);
            rc = sqlite3_bind_int64(st, base + 1, rowID);
            for (size_t i = 0; i < rowPending->fRow->CellCount() && rc == SQLITE_OK; ++i)
              rc = BindCell(st, base + int(i) + 2, rowPending->fRow->CellAt(i));
          }
          if (rc == SQLITE_OK) {
            failedRecord = id;  // one of the run: the first stands for them
            rc = StepOnce(st);
          }
          if (rc != SQLITE_OK) break;
          r += statements->fInsertRows - 1;
          continue;
        }
        st = pending.fState == Pending::kInsert ? statements->fInsert.Get() : statements->fUpdate.Get();
        if (!st) continue;  // an update of a table without columns
        for (size_t i = 0; i < pending.fRow->CellCount() && rc == SQLITE_OK; ++i)
          rc = BindCell(st, int(i) + 2, pending.fRow->CellAt(i));
      }
      if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 1, id);
      if (rc == SQLITE_OK) rc = StepOnce(st);
    }
    if (rc == SQLITE_OK) failedRecord = -1;
    if (rc == SQLITE_OK && !rows.empty()) rc = WriteKeywords(*table, rows);
    if (rc == SQLITE_OK && !rows.empty() && fBase) rc = WriteStamps(*table, rows);
    if (rc == SQLITE_OK && (state.fCountersDirty || !rows.empty())) {
      counters.BindUUID(1, state.fUUID);
      counters.BindInt(2, state.fNextRecord);
      counters.BindInt(3, state.fNextSequence);
      rc = counters.Step();
      rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
      counters.Reset();
    }
  }
  // The data's last operation goes with the rows that hold it.
  if (rc == SQLITE_OK && fJournalTable && fLastOperation != fFlushedOperation) {
    Statement last;
    rc = db.Prepare("UPDATE q7_journal SET last_operation = ?1", last);
    if (rc == SQLITE_OK) {
      last.BindInt(1, fLastOperation);
      rc = last.Step() == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db.Get());
    }
  }
  if (rc == SQLITE_OK) {
    failedTable = nullptr;
    rc = transaction.Commit();
    // A durable commit writes the whole WAL through, the frames of earlier commits included.
    if (rc == SQLITE_OK) fUnsynced = safety.Lowered();
  }
  if (rc != SQLITE_OK) {
    // The transaction rolls back; the cache stays as it was, and the error names the record.
    VString number;
    if (failedRecord >= 0) number.AppendLong(failedRecord);
    fManager->NoteCacheEvent("flush failed", fFile->GetPath().ToUTF8() + "\tSQLite code " + std::to_string(rc));
    return ThrowSQLiteError(rc, Doing::kWriting, fFile->GetPath(), db.ErrorMessage(),
                            {{"name", failedTable ? failedTable->fName : VString()}, {"number", number}});
  }

  for (auto& [table, state] : fTables) {
    state->fPending.clear();
    state->fPendingInserts = state->fPendingDeletes = 0;
    state->fCountersDirty = false;
  }
  fPendingBytes = 0;
  fFlushedOperation = fLastOperation;
  if (fManager->IsCacheLogStarted()) {
    uLONG8 total = 0, used = 0;
    fManager->GetCacheMemorySizes(total, used);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    fManager->NoteCacheEvent("flush", fFile->GetPath().ToUTF8() + "\t" + std::to_string(written) + " rows\t" +
                                          std::to_string(bytes) + " bytes\t" + std::to_string(ms) + " ms\t" +
                                          std::to_string(used) + " bytes in use");
  }
  return VE_OK;
}

bool RecordStore::HasPendingLocked() const {
  for (const auto& [table, state] : fTables)
    if (!state->fPending.empty() || state->fCountersDirty) return true;
  return fLastOperation != fFlushedOperation;
}

VError RecordStore::Close() {
  {
    Locker locker(fLock->fSection);
    if (fClosed) return VE_OK;
    // A close that cannot write the saved records keeps them, and the store open: the caller can
    // make room and close again.
    if (VError error = FlushLocked()) return error;
    fJournal = nullptr;
    fTables.clear();  // finalizes the statements before the connection closes
    fCachedStatements.clear();
    fQueryTexts.clear();
    fLastTable = nullptr;
    fLastState = nullptr;
    fClosed = true;
  }
  fManager->Unregister(this);
  return VE_OK;
}

}  // namespace strata_sqlite

namespace strata_sqlite {

// ---------------------------------------------------------------------------------------------
// What the indexes ask of the store

namespace {

// Whether two cells hold the same key for an index: texts by the collator's first level (accents
// and case ignored), as the index keys them (q7pkey).
bool SameKey(const CellRef& a, const CellRef& b, bool text, const VCollator* collator) {
  if (a.fKind == Cell::kNull || b.fKind == Cell::kNull) return false;
  if (!text || a.fKind != Cell::kText || b.fKind != Cell::kText || !collator) return a == b;
  std::u16string left, right;
  AppendUTF8AsUTF16(a.fBytes, left);
  AppendUTF8AsUTF16(b.fBytes, right);
  return collator->EqualString(left.data(), VIndex(left.size()), right.data(), VIndex(right.size()), false);
}

bool IsTextColumn(const ColumnInfo& column) {
  return (column.fType == kStrataField_String && !column.fAsUUID) || column.fType == kStrataField_Text;
}

}  // namespace

VError RecordStore::CheckUniqueIndexes(TableImpl& table, TableState& state, const RowImage& row, sLONG8 id,
                                       const RowsInstead* instead) {
  BaseImpl* base = fBase;
  if (!base) return VE_OK;
  const TableLayout& layout = *row.fLayout;
  for (IndexImpl* index : base->IndexesOfLocked(table)) {
    // A paused index checks nothing (a bulk import goes at full speed); its build at the resume
    // refuses duplicates that came meanwhile (VE_DB_DUPLICATE_KEYS).
    if (!index->IsUnique() || index->GetState() == IndexImpl::State::kPaused) continue;
    // The key's columns in this row; a row with a null part of the key never collides (SQLite's
    // rule for unique indexes).
    std::vector<int> columns;
    bool complete = true;
    for (const auto& field : index->Fields()) {
      int c = layout.ColumnOf(field->GetNumber());
      if (c < 0 || row.CellAt(size_t(c)).fKind == Cell::kNull) complete = false;
      columns.push_back(c);
    }
    if (!complete) continue;
    if (int rc = ReadyLocked(base->GetIntlMgr())) return fFile->Throw(rc, Doing::kReading);
    VString name;
    index->GetName(name);
    auto sameKey = [&](const RowImage& other) {
      for (int c : columns) {
        const CellRef* otherCell = CellFor(other, layout, c);
        if (!otherCell || !SameKey(*otherCell, row.CellAt(size_t(c)), IsTextColumn(layout.fColumns[size_t(c)]),
                                   fCollator.Get()))
          return false;
      }
      return true;
    };
    auto counts = [&](sLONG8 other) { return other != id && !(instead && instead->Has(other)); };
    if (instead)
      for (const auto& [other, otherRow] : instead->fRows)
        if (other != id && otherRow && sameKey(*otherRow)) return ThrowNamed(VE_DB_DUPLICATE_VALUE, name);
    for (const auto& [other, pending] : state.fPending)
      if (counts(other) && pending.fState != Pending::kDelete && sameKey(*pending.fRow))
        return ThrowNamed(VE_DB_DUPLICATE_VALUE, name);
    if (!state.fExists) continue;
    std::string sql = "SELECT rec FROM " + QuoteIdentifier(layout.fDataTable) + " WHERE rec <> ?1";
    for (size_t k = 0; k < columns.size(); ++k) {
      const ColumnInfo& column = layout.fColumns[size_t(columns[k])];
      std::string parameter = "?" + std::to_string(k + 2);
      if (IsTextColumn(column))
        sql += " AND q7pkey(" + QuoteIdentifier(column.fColumn) + ") = q7pkey(" + parameter + ")";
      else
        sql += " AND " + QuoteIdentifier(column.fColumn) + " = " + parameter;
    }
    Statement st;
    int rc = fFile->DB().BeginRead();
    if (rc == SQLITE_OK) rc = fFile->DB().Prepare(sql, st);
    if (rc != SQLITE_OK) return fFile->Throw(rc, Doing::kReading);
    st.BindInt(1, id);
    for (size_t k = 0; k < columns.size(); ++k)
      if ((rc = BindCell(st.Get(), int(k + 2), row.CellAt(size_t(columns[k])))) != SQLITE_OK)
        return fFile->Throw(rc, Doing::kReading);
    while ((rc = st.Step()) == SQLITE_ROW)
      if (state.fPending.find(st.Int(0)) == state.fPending.end() && counts(st.Int(0)))
        return ThrowNamed(VE_DB_DUPLICATE_VALUE, name);
    if (rc != SQLITE_DONE) return fFile->Throw(rc, Doing::kReading);
  }
  return VE_OK;
}

int RecordStore::WriteKeywords(const TableImpl& table, const PendingRows& rows) {
  // Once the base is gone its tables are too: a word table left behind is made again from the
  // file at the next opening's build.
  BaseImpl* base = fBase;
  if (!base || !fCollator) return SQLITE_OK;
  std::string locale = fCollation ? fCollation->fCollationLocale.ToUTF8() : std::string();
  Connection& db = fFile->DB();
  std::vector<std::string> words;
  for (IndexImpl* index : base->IndexesOfLocked(table)) {
    // A word table that is not there (building, paused) is made from the file when it is.
    if (!index->IsKeyword() || index->GetState() != IndexImpl::State::kReady) continue;
    const std::string column = index->Fields().front()->ColumnName();
    const std::string name = QuoteIdentifier(index->SQLName());
    Statement erase, insert;
    int rc = db.Prepare("DELETE FROM " + name + " WHERE rec = ?1", erase);
    if (rc == SQLITE_OK) rc = db.Prepare("INSERT INTO " + name + "(word, rec) VALUES(?1, ?2)", insert);
    if (rc != SQLITE_OK) return rc;
    for (const auto& [id, pending] : rows) {
      erase.BindInt(1, id);
      if ((rc = StepOnce(erase.Get())) != SQLITE_OK) return rc;
      if (pending->fState == Pending::kDelete) continue;
      int c = pending->fRow->fLayout->ColumnNamed(column);
      if (c < 0 || pending->fRow->CellAt(size_t(c)).fKind != Cell::kText) continue;
      KeywordsOf(pending->fRow->CellAt(size_t(c)).fBytes, locale, *fCollator, words);
      for (const std::string& word : words) {
        insert.BindText(1, std::string_view(word));
        insert.BindInt(2, id);
        if ((rc = StepOnce(insert.Get())) != SQLITE_OK) return rc;
      }
    }
  }
  return SQLITE_OK;
}

}  // namespace strata_sqlite
