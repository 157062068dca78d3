// Replication: record stamps and tombstones written with each flush, the change stream of a table
// (written and read), and the integration of a client's change set (strata_replication.h).
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sqlite_sqlite.h"
#include "engine/strata_context.h"
#include "engine/strata_definition_keys.h"
#include "engine/strata_definition_sqlite.h"
#include "engine/strata_errors.h"
#include "engine/strata_impl_sqlite.h"
#include "engine/strata_query.h"
#include "engine/strata_record.h"
#include "engine/strata_records_sqlite.h"
#include "engine/strata_replication.h"
#include "engine/strata_selection.h"
#include "engine/strata_replication_codec.h"
#include "platform/basalt/vblob.h"
#include "platform/basalt/vduration.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vjson_parser.h"
#include "platform/basalt/vjson_value.h"
#include "platform/basalt/vobject_value.h"
#include "platform/basalt/vstream.h"
#include "platform/basalt/vtime.h"
#include "platform/basalt/vuuid.h"
#include "platform/basalt/vvalue_single.h"
#include "platform/pigmo/vpicture.h"

using namespace kelp;

namespace strata_sqlite {

namespace {

using Locker = StLocker<VCriticalSection>;

// One q7_sync row per table UUID and record number holds that record's latest stamp, its time in
// milliseconds, whether it is deleted, and its primary-key cells in change-cell form. The index on
// (tbl, stamp) serves the stamp-ordered range reads. q7_sync_counter holds each table's next
// unused stamp. IF NOT EXISTS lets WriteStamps run the script on every flush.
constexpr const char* kSyncSchema =
    "CREATE TABLE IF NOT EXISTS q7_sync(tbl BLOB NOT NULL, rec INTEGER NOT NULL, stamp INTEGER NOT NULL,"
    " time INTEGER NOT NULL, deleted INTEGER NOT NULL, keys BLOB, PRIMARY KEY(tbl, rec));"
    "CREATE INDEX IF NOT EXISTS q7_sync_stamp ON q7_sync(tbl, stamp);"
    "CREATE TABLE IF NOT EXISTS q7_sync_counter(tbl BLOB PRIMARY KEY, next INTEGER NOT NULL);";

// A table keeps stamps only while the kKeepRecordSyncInfo key of its canonical definition is true;
// the tests set it through the keep_record_sync_info attribute.
bool Synchronised(const TableImpl& table) { return GetBool(table.Canonical(), kTableKeys, strata_keys::kKeepRecordSyncInfo); }

// Wall-clock milliseconds since the Unix epoch. One value is taken per flush and stored as the
// time of every row that flush stamps.
sLONG8 NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The columns of the table's primary key in layout, in key order; false when a key field has none.
bool KeyColumns(const TableImpl& table, const TableLayout& layout, std::vector<int>& outColumns) {
  outColumns.clear();
  for (const VUUID& id : table.PrimaryKey()) {
    FieldImpl* field = table.FieldByUUID(id);
    int column = field ? layout.ColumnNamed(field->ColumnName()) : -1;
    // A key UUID with no field, or a field with no column in this layout, fails the whole list.
    // WriteStamps then binds a null key blob instead of a partial key.
    if (column < 0) return false;
    outColumns.push_back(column);
  }
  return true;
}

// Whether the data file has the stamps' tables.
bool HasSyncTables(Connection& db) {
  Statement st;
  // Only the counter table is probed, since kSyncSchema creates both tables together. A failed
  // prepare reads as "no tables", and callers then treat the table as having no changes.
  if (db.Prepare("SELECT 1 FROM sqlite_master WHERE name = 'q7_sync_counter'", st) != SQLITE_OK) return false;
  return st.Step() == SQLITE_ROW;
}

// Returns the same code it pushes, so refusals read as a single return ThrowStream(...).
VError ThrowStream(const char* reason) {
  StThrowError error(VE_DB_BAD_CHANGE_STREAM);
  error.SetParameter("reason", VString(reason));
  return VE_DB_BAD_CHANGE_STREAM;
}

// A value of the change stream as the value the field's record would hold.
VValueSingle* NewValueOf(const Cell& cell) {
  // The caller owns the new value. Every integer becomes a 64-bit value whatever the field's
  // width. Text bytes become a string and blob bytes a blob. Any other kind becomes a 64-bit value
  // marked null.
  switch (cell.fKind) {
    case Cell::kInt: return new VLong8(cell.fInt);
    case Cell::kReal: return new VReal(cell.fReal);
    case Cell::kText: return new VStringValue(VString(cell.fBytes));
    case Cell::kBlob: {
      auto* blob = new VBlobWithPtr;
      if (!cell.fBytes.empty()) blob->PutData(cell.fBytes.data(), cell.fBytes.size());
      return blob;
    }
    default: {
      auto* value = new VLong8(0);
      value->SetNull(true);
      return value;
    }
  }
}

// Sets field n of record (of field type type) from a change set's cell, as the data file holds it.
VError SetFromCell(CStrataRecord& record, CStrataField& field, const Cell& cell) {
  const sLONG n = field.GetNumber();
  // Null is handled before any type check, so a null cell is accepted for every field type.
  if (cell.fKind == Cell::kNull) return record.SetFieldToNull(n);
  const sLONG type = field.GetType();
  const bool number = cell.fKind == Cell::kInt || cell.fKind == Cell::kReal;
  // Field types numbered at or below kStrataField_Duration, plus subtable keys, take only integer
  // or real cells.
  const bool wantsNumber = type <= kStrataField_Duration || type == kStrataField_SubTableKey;
  const bool isNaN = cell.fKind == Cell::kText && cell.fBytes == "NaN";
  // The only text a numeric field accepts is "NaN", and only for Real and Float, where it is
  // stored as a NaN. A text such as "not a number" in Amount is refused here, naming the field.
  if (wantsNumber && !number && !(isNaN && (type == kStrataField_Real || type == kStrataField_Float))) {
    VString name;
    field.GetName(name);
    return ThrowNamed(VE_DB_BAD_VALUE, name);  // SQLite would read such a text as 0
  }
  switch (type) {
    case kStrataField_Boolean: return record.SetBoolean(n, cell.AsInt() != 0);
    case kStrataField_Byte:
    case kStrataField_Word:
    case kStrataField_Long:
    case kStrataField_Long8:
    case kStrataField_SubTableKey: return record.SetLong8(n, cell.AsInt());
    case kStrataField_Real:
    case kStrataField_Float:
      return record.SetReal(n, isNaN ? std::nan("") : cell.AsReal());
    case kStrataField_Time: {
      VTime time;
      // The cell holds Unix milliseconds. A value VTime cannot hold is refused as a bad "time"
      // instead of being stored.
      if (!time.FromUnixMilliseconds(cell.AsInt())) return ThrowNamed(VE_DB_BAD_VALUE, VString("time"));
      return record.SetTime(n, time);
    }
    case kStrataField_Duration: {
      VDuration duration;
      // The cell holds milliseconds. Any integer is accepted; no range is checked.
      duration.FromNbMilliseconds(cell.AsInt());
      return record.SetDuration(n, duration);
    }
    case kStrataField_String:
    case kStrataField_Text: {
      // A blob of exactly VUUID::kSize bytes in a text field is taken as a UUID and stored in its
      // string form. The null UUID is stored as an empty string.
      if (cell.fKind == Cell::kBlob && cell.fBytes.size() == VUUID::kSize) {
        VUUID id;
        id.FromBuffer(cell.fBytes.data());
        VString hex;
        if (!id.IsNull()) id.GetString(hex);
        return record.SetString(n, hex);
      }
      // Integers, reals and other blobs are refused for text fields; they are not converted.
      if (cell.fKind != Cell::kText) return ThrowNamed(VE_DB_BAD_VALUE, VString("text"));
      return record.SetString(n, VString(cell.fBytes));
    }
    case kStrataField_Picture: return record.SetPicture(n, VPicture(std::string_view(cell.fBytes)));
    case kStrataField_Blob: return record.SetBlob(n, cell.fBytes.data(), cell.fBytes.size());
    case kStrataField_Object: {
      VJSONValue json;
      if (cell.fKind != Cell::kText || VJSONImporter::ParseUTF8(cell.fBytes, json, JSON_IMPORT_BASE) != VE_OK ||
          !json.IsObject())
        return ThrowNamed(VE_DB_BAD_VALUE, VString("object"));
      // The JSON object goes into the record's existing object value in place. Because no setter
      // is used, TouchField then marks the field as changed so that Save writes it.
      auto* value = static_cast<VObjectValue*>(record.GetFieldValue(n));
      if (!value) return ThrowNamed(VE_DB_BAD_VALUE, VString("object"));
      value->SetObject(json.GetObject());
      record.TouchField(n);
      return VE_OK;
    }
    default: return ThrowNamed(VE_DB_BAD_VALUE, VString("field"));
  }
}

// The record of table whose primary key holds keys (the key fields in key order): -1 when none.
VError FindByKey(CStrataTable& table, CStrataBaseContext* ctx, const std::vector<VRefPtr<CStrataField>>& keyFields,
                 const std::vector<Cell>& keys, sLONG8& outID) {
  // Set first so that every early return means "no such record".
  outID = -1;
  auto query = VRefPtr<CStrataQuery>::Adopt(table.NewQuery());
  for (size_t k = 0; k < keyFields.size(); ++k) {
    // One equality per key field, joined with AND, in the key order that keys follows.
    if (k) query->AddLogicalOperator(kStrataQuery_And);
    std::unique_ptr<VValueSingle> value;
    const Cell& cell = keys[k];
    // A UUID blob for a UUID-kind text key is compared in its string form, because that is how
    // SetFromCell stores it.
    if (cell.fKind == Cell::kBlob && cell.fBytes.size() == VUUID::kSize &&
        keyFields[k]->GetTextSubKind() == kStrataTextSubKind_UUID) {
      VUUID id;
      id.FromBuffer(cell.fBytes.data());
      VString hex;
      id.GetString(hex);
      value.reset(new VStringValue(hex));
    } else if (cell.fKind == Cell::kNull) {
      // A null key cannot name a record, so the row is refused and IntegrateReplication rolls back
      // the whole set.
      return ThrowStream("a null primary-key value");
    } else if (keyFields[k]->GetType() == kStrataField_Time) {
      auto* time = new VTime;
      time->FromUnixMilliseconds(cell.AsInt());
      value.reset(time);
    } else {
      value.reset(NewValueOf(cell));
    }
    // A criterion the query refuses fails the lookup with VE_DB_BAD_QUERY.
    if (!query->AddCriteria(keyFields[k].Get(), kStrataCompare_Equal, *value)) return _ThrowError(VE_DB_BAD_QUERY);
  }
  VError error = VE_OK;
  auto found = VRefPtr<CStrataSelection>::Adopt(table.ExecuteQuery(query.Get(), ctx, nullptr, nullptr, 0, 0, &error));
  if (error) return error;
  // Positions count from 1. When several records share the key, only the first found is used.
  if (found && found->CountRecordsInSelection() > 0) outID = found->GetSelectedRecordID(1, ctx);
  return VE_OK;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Stamps, with each flush

int RecordStore::WriteStamps(const TableImpl& table, const PendingRows& rows) {
  // Tables without replication get no sync tables and no stamps.
  if (!Synchronised(table)) return SQLITE_OK;
  Connection& db = fFile->DB();
  // Run on every flush so that a table whose replication was turned on later gets its tables.
  int rc = db.Exec(kSyncSchema);
  if (rc != SQLITE_OK) return rc;
  const VUUID id = table.GetUUID();
  Statement read, upsert, bury, counter;
  rc = db.Prepare("SELECT next FROM q7_sync_counter WHERE tbl = ?1", read);
  if (rc == SQLITE_OK)
    rc = db.Prepare("INSERT INTO q7_sync(tbl, rec, stamp, time, deleted, keys) VALUES(?1, ?2, ?3, ?4, 0, ?5)"
                    " ON CONFLICT(tbl, rec) DO UPDATE SET stamp = excluded.stamp, time = excluded.time,"
                    " deleted = 0, keys = excluded.keys", upsert);
  if (rc == SQLITE_OK)
    rc = db.Prepare("UPDATE q7_sync SET stamp = ?3, time = ?4, deleted = 1 WHERE tbl = ?1 AND rec = ?2", bury);
  if (rc == SQLITE_OK)
    rc = db.Prepare("INSERT INTO q7_sync_counter(tbl, next) VALUES(?1, ?2)"
                    " ON CONFLICT(tbl) DO UPDATE SET next = excluded.next", counter);
  if (rc != SQLITE_OK) return rc;
  read.BindUUID(1, id);
  sLONG8 next = 1;
  // The counter stores the next unused stamp. A table without a counter row starts at 1.
  if ((rc = read.Step()) == SQLITE_ROW) next = read.Int(0);
  else if (rc != SQLITE_DONE) return rc;
  const sLONG8 now = NowMilliseconds();
  std::vector<int> keyColumns;
  std::string keys;
  for (const auto& [record, pending] : rows) {
    // Each pending row takes the next stamp in iteration order. A deletion only updates an
    // existing q7_sync row, keeping the key cells of that row's last upsert; those become the
    // deletion's keys in the change stream. A record with no q7_sync row gets no tombstone, yet a
    // stamp number is still used.
    Statement& st = pending->fState == Pending::kDelete ? bury : upsert;
    st.BindUUID(1, id);
    st.BindInt(2, record);
    st.BindInt(3, next++);
    st.BindInt(4, now);
    if (pending->fState != Pending::kDelete) {
      keys.clear();
      const RowImage& row = *pending->fRow;
      // Keys are re-encoded from the row image on every change, so a changed key replaces the
      // stored one. Only the upsert statement has parameter 5.
      if (KeyColumns(table, *row.fLayout, keyColumns) && !keyColumns.empty()) {
        for (int column : keyColumns) AppendChangeCell(keys, row.CellAt(size_t(column)));
        st.BindBlob(5, keys.data(), keys.size());
      } else {
        st.BindNull(5);
      }
    }
    rc = st.Step();
    // Reset lets the same statement serve the next row. On a failed step, the remaining rows and
    // the counter are not written.
    st.Reset();
    if (rc != SQLITE_DONE) return rc;
  }
  counter.BindUUID(1, id);
  // The counter is saved last, one past the last stamp used. For example, a counter of 4 with
  // three rows gives stamps 4, 5 and 6 and saves 7.
  counter.BindInt(2, next);
  rc = counter.Step();
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// ---------------------------------------------------------------------------------------------
// The change stream

bool TableImpl::IsReplicationEnabled() const {
  Locker locker(fLock->fSection);
  return Synchronised(*this);
}

VError TableImpl::WriteModificationsSinceStamp(VStream& stream, CStrataBaseContext*, const std::vector<sLONG>& fields,
                                               sLONG8 stamp, sLONG8 skip, sLONG8 top) {
  // Replication is checked before the store is looked up, so a table without replication answers
  // VE_DB_REPLICATION_DISABLED even without a store.
  if (!IsReplicationEnabled()) return _ThrowError(VE_DB_REPLICATION_DISABLED);
  BaseImpl* base = Owner();
  VRefPtr<RecordStore> store = base ? base->RetainStore() : VRefPtr<RecordStore>();
  if (!store) return _ThrowError(VE_STREAM_NOT_OPENED);
  std::string rows;
  sLONG8 count = 0;
  VError fieldError = VE_OK;
  // The callback can only return SQLite codes. An unknown field is therefore kept in fieldError
  // and the callback ends with SQLITE_DONE; fieldError is checked first after Query.
  VError error = store->Query(*this, base->GetIntlMgr(), [&](Connection& db, const std::string& dataTable) {
    const LayoutPtr layout = LayoutLocked();
    std::string columns;
    for (sLONG n : fields) {
      int column = layout->ColumnOf(n);
      if (column < 0) {
        fieldError = ThrowNumbered(VE_DB_NO_SUCH_FIELD, n);
        return SQLITE_DONE;
      }
      // Asked fields follow the five q7_sync columns, so asked field c is read at column c + 5.
      columns += ", t." + QuoteIdentifier(layout->fColumns[size_t(column)].fColumn);
    }
    // With no data table or no sync tables there are no rows, but a header announcing 0 rows is
    // still written.
    if (dataTable.empty() || !HasSyncTables(db)) return SQLITE_DONE;
    Statement st;
    // The LEFT JOIN keeps tombstones whose data row is gone. The stamp bound is inclusive, so
    // asking from 6 includes stamp 6. A negative top binds -1, which SQLite reads as no limit; a
    // negative skip becomes 0.
    int rc = db.Prepare("SELECT s.rec, s.stamp, s.time, s.deleted, s.keys" + columns + " FROM q7_sync AS s LEFT JOIN " +
                            QuoteIdentifier(dataTable) +
                            " AS t ON t.rec = s.rec WHERE s.tbl = ?1 AND s.stamp >= ?2 ORDER BY s.stamp"
                            " LIMIT ?3 OFFSET ?4",
                        st);
    if (rc != SQLITE_OK) return rc;
    st.BindUUID(1, GetUUID());
    st.BindInt(2, stamp);
    st.BindInt(3, top < 0 ? -1 : top);
    st.BindInt(4, skip < 0 ? 0 : skip);
    while ((rc = st.Step()) == SQLITE_ROW) {
      bool deleted = st.Int(3) != 0;
      AppendChangeRowHead(rows, deleted ? kStrataReplication_Deletion : kStrataReplication_Change, st.Int(1), st.Int(2),
                          st.Int(0));
      if (deleted) {
        std::string_view keys = st.Blob(4);
        std::vector<Cell> cells;
        // A deletion's key blob is copied as it is, after its cell count, only when it decodes. A
        // blob that does not decode gives count 0 and no bytes, so a reader never meets an
        // undecodable key.
        if (!ReadChangeCells(keys, cells)) cells.clear();
        AppendChangeCount(rows, uLONG(cells.size()));
        rows += keys.substr(0, cells.empty() ? 0 : keys.size());
      } else {
        AppendChangeCount(rows, uLONG(fields.size()));
        // A change carries one cell per asked field, read from the joined data row.
        for (size_t c = 0; c < fields.size(); ++c) AppendChangeColumn(rows, st.Get(), int(c) + 5);
      }
      ++count;
    }
    return rc;
  });
  if (fieldError) return fieldError;
  if (error) return error;
  std::string out;
  // The header announces the row count, so rows are built in a separate buffer first and appended
  // after the header.
  AppendChangeHeader(out, GetUUID(), fields, count);
  out += rows;
  return stream.PutData(out.data(), out.size());
}

VError TableImpl::GetModificationsSinceStamp(VStream& stream, CStrataBaseContext*, uBYTE& outAction, sLONG8& outStamp,
                                             sLONG8& outTime, std::vector<VValueSingle*>& outKeys,
                                             std::vector<VValueSingle*>& outValues) {
  outAction = kStrataReplication_Invalid;
  outStamp = outTime = 0;
  outKeys.clear();
  outValues.clear();
  StreamChangeReader reader(stream);
  // The header is read only at position 0. Each later call on the same stream reads the next row,
  // so a caller loops until the action stays invalid.
  if (stream.GetPos() == 0) {
    ChangeHeader header;
    if (VError error = reader.ReadHeader(header)) return error;
    if (header.fTable != GetUUID()) return ThrowStream("the changes of another table");
  }
  ChangeRow row;
  bool end = false;
  if (VError error = reader.ReadRow(row, end)) return error;
  // At the end nothing is returned and outAction stays kStrataReplication_Invalid, which is the
  // caller's signal to stop.
  if (end) return VE_OK;
  outAction = row.fAction;
  outStamp = row.fStamp;
  outTime = row.fTime;
  // A deletion's cells go to outKeys and a change's to outValues. Each value is new and owned by
  // the caller.
  auto& out = row.fAction == kStrataReplication_Deletion ? outKeys : outValues;
  for (const Cell& cell : row.fValues) out.push_back(NewValueOf(cell));
  return VE_OK;
}

// ---------------------------------------------------------------------------------------------
// Integration

VError TableImpl::IntegrateReplication(VStream& stream, CStrataBaseContext* ctx, const std::vector<sLONG>& fields,
                                       void*, sLONG8& ioStamp, sLONG8* outValue, bool binary) {
  if (outValue) *outValue = 0;
  if (!ctx) return _ThrowError(VE_INVALID_PARAMETER);
  // Replication is checked before the stream is read, so even an empty stream answers
  // VE_DB_REPLICATION_DISABLED for a table without replication.
  if (!IsReplicationEnabled()) return _ThrowError(VE_DB_REPLICATION_DISABLED);
  BaseImpl* base = Owner();
  VRefPtr<RecordStore> store = base ? base->RetainStore() : VRefPtr<RecordStore>();
  if (!store) return _ThrowError(VE_STREAM_NOT_OPENED);

  // The change set whole, checked before anything changes.
  std::string bytes;
  // The whole set is read and parsed before any transaction starts, so a malformed set changes
  // nothing.
  if (VError error = ReadWholeStream(stream, bytes)) return error;
  ChangeSet set;
  if (VError error = binary ? ParseChangeStream(bytes, set) : ParseChangeJSON(bytes, set)) return error;
  if (set.fTable != GetUUID()) return ThrowStream("the changes of another table");
  // An empty field list accepts the set's own fields. Any other list must match the set's list
  // exactly, in the same order.
  if (!fields.empty() && fields != set.fFields) return ThrowStream("fields other than those asked");

  std::vector<VRefPtr<CStrataField>> keyFields;
  std::vector<size_t> keyPlaces;  // where each key field stands in the field list
  std::vector<VRefPtr<CStrataField>> listed;
  {
    // The table lock is held only while UUIDs and numbers are turned into field references; the
    // references outlive it.
    Locker locker(fLock->fSection);
    for (const VUUID& id : fPrimaryKey) {
      FieldImpl* field = FieldByUUID(id);
      if (!field) break;
      keyFields.push_back(VRefPtr<CStrataField>(field));
    }
    // A missing key field breaks the loop early, and the size comparison catches it.
    if (keyFields.empty() || keyFields.size() != fPrimaryKey.size()) return _ThrowError(VE_DB_NO_PRIMARY_KEY);
    for (sLONG n : set.fFields) {
      // Field numbers count from 1 into fFields. Subtable fields cannot be integrated.
      FieldImpl* field = n >= 1 && size_t(n) <= fFields.size() ? fFields[size_t(n) - 1].Get() : nullptr;
      if (!field || field->GetType() == kStrataField_SubTable) return ThrowNumbered(VE_DB_NO_SUCH_FIELD, n);
      listed.push_back(VRefPtr<CStrataField>(field));
    }
    // Each key field must be among the listed fields; keyPlaces records where. For example, fields
    // [1, 2, 3] with key field 1 give place 0.
    for (const auto& key : keyFields) {
      size_t place = 0;
      while (place < listed.size() && listed[place] != key) ++place;
      if (place == listed.size()) return ThrowStream("the primary key is not among the fields");
      keyPlaces.push_back(place);
    }
  }
  // Lengths are checked before the transaction. A deletion carries one value per key field; a
  // change carries one per listed field.
  for (const ChangeRow& row : set.fRows) {
    size_t expected = row.fAction == kStrataReplication_Deletion ? keyFields.size() : listed.size();
    if (row.fValues.size() != expected) return ThrowStream("a row of another length");
  }

  // One transaction covers the whole set, and any error below rolls all of it back.
  if (VError error = ctx->StartTransaction(0)) return error;
  sLONG8 changed = 0;
  VError error = VE_OK;
  for (const ChangeRow& row : set.fRows) {
    std::vector<Cell> keys;
    if (row.fAction == kStrataReplication_Deletion) keys = row.fValues;
    else
      for (size_t place : keyPlaces) keys.push_back(row.fValues[place]);
    sLONG8 id = -1;
    if ((error = FindByKey(*this, ctx, keyFields, keys, id))) break;
    if (row.fAction == kStrataReplication_Deletion) {
      // Deleting a key that is not present is passed over and not counted.
      if (id >= 0 && (error = DeleteRecord(id, ctx))) break;
      if (id >= 0) ++changed;
      continue;
    }
    // A change whose key matches a record overwrites that record; otherwise a new record is made.
    auto record = VRefPtr<CStrataRecord>::Adopt(id >= 0 ? LoadRecord(id, 1, ctx) : NewRecord(ctx));
    if (!record || record->IsReadOnly()) {
      // A read-only record means another context holds it. A null record answers the last error,
      // or VE_DB_RECORD_LOCKED when there is none.
      error = record ? _ThrowError(VE_DB_RECORD_LOCKED) : GetLastError();
      if (!error) error = _ThrowError(VE_DB_RECORD_LOCKED);
      break;
    }
    for (size_t f = 0; f < listed.size() && !error; ++f) error = SetFromCell(*record, *listed[f], row.fValues[f]);
    if (error) break;
    // A refused Save answers the last error, or VE_DB_TRIGGER_REFUSED when none was pushed.
    if (!record->Save()) {
      error = GetLastError();
      if (!error) error = _ThrowError(VE_DB_TRIGGER_REFUSED);
      break;
    }
    ++changed;
  }
  if (error) {
    ctx->RollBackTransaction();
    return error;
  }
  if ((error = ctx->CommitTransaction())) return error;
  // The count covers saved changes and deletions of existing records, and is reported only after
  // the commit.
  if (outValue) *outValue = changed;
  // The stamps are given as the rows reach the file: the next one is the client's new stamp.
  return NextStamp(*store, ioStamp);
}

VError TableImpl::NextStamp(RecordStore& store, sLONG8& outStamp) {
  BaseImpl* base = Owner();
  if (!base) return _ThrowError(VE_STREAM_NOT_OPENED);
  return store.Query(*this, base->GetIntlMgr(), [&](Connection& db, const std::string&) {
    // With no sync tables or no counter row, the next stamp is 1.
    outStamp = 1;
    if (!HasSyncTables(db)) return SQLITE_DONE;
    Statement st;
    int rc = db.Prepare("SELECT next FROM q7_sync_counter WHERE tbl = ?1", st);
    if (rc != SQLITE_OK) return rc;
    st.BindUUID(1, GetUUID());
    rc = st.Step();
    if (rc == SQLITE_ROW) outStamp = st.Int(0);
    // A found row is turned into SQLITE_DONE so that Query treats it as success.
    return rc == SQLITE_ROW ? SQLITE_DONE : rc;
  });
}

VError TableImpl::GetNextReplicationStamp(sLONG8& outStamp) {
  // Set to 1 first, so every failure still leaves 1.
  outStamp = 1;
  if (!IsReplicationEnabled()) return _ThrowError(VE_DB_REPLICATION_DISABLED);
  BaseImpl* base = Owner();
  VRefPtr<RecordStore> store = base ? base->RetainStore() : VRefPtr<RecordStore>();
  if (!store) return _ThrowError(VE_STREAM_NOT_OPENED);
  return NextStamp(*store, outStamp);
}

}  // namespace strata_sqlite

VError StrataGetNextReplicationStamp(CStrataTable* table, sLONG8& outStamp) {
  outStamp = 1;
  // A table of another engine keeps no stamps.
  auto* ours = dynamic_cast<strata_sqlite::TableImpl*>(table);
  // For another engine's table, the code is returned without pushing an error.
  return ours ? ours->GetNextReplicationStamp(outStamp) : VE_DB_REPLICATION_DISABLED;
}
