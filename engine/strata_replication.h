// Replication: the change stream of a table (CStrataTable::WriteModificationsSinceStamp and
// GetModificationsSinceStamp) and the change sets a client sends back (IntegrateReplication).
//
// Stamps. A table whose definition says "keep_record_sync_info" is synchronised: every write of one
// of its records into the data file takes the next stamp of the table's counter (from 1, kept in
// the data file's q7_sync_counter) into q7_sync (table, record, stamp, time, deleted, key values);
// a deletion keeps the record's row there as a tombstone, with a new stamp and its primary-key
// values. Stamps are given when the saved records reach the file (a flush); the readers flush
// first. "Changes since stamp s" are the rows of stamp s or later, in stamp order.
//
// The change stream (version 1; numbers little-endian):
//   header  "Q7CS", u32 version, 16 bytes table UUID, u32 field count, i32 field numbers,
//           u64 row count
//   row     u8 action (1 creation or change, 2 deletion), i64 stamp, i64 time (Unix ms),
//           i64 record number, u32 value count, values: for a deletion the primary-key values in
//           key order, else the listed fields' values in list order
//   value   u8 tag: 0 null; 1 i64; 2 f64; 3 text (u32 length, UTF-8); 4 bytes (u32 length, bytes)
// Values are as the data file holds them (times and durations in milliseconds, booleans 0 and 1,
// objects JSON text, strings stored as UUIDs 16 bytes).
//
// A change set for IntegrateReplication is a change stream (binary), or JSON text (version 1):
//   {"version": 1, "table": "<UUID>", "fields": [numbers],
//    "rows": [{"action": 1, "values": [...]}, {"action": 2, "keys": [...]}]}
// values being null, true/false, numbers, texts, or {"hex": "<bytes>"}. Rows are matched with the
// table's records by primary key (the key fields must be in the field list): a change of a key
// that no record has creates the record. The table needs a primary key.
#pragma once

#include <string>
#include <string_view>

#include "engine/strata_errors.h"
#include "platform/basalt/types.h"

class CStrataTable;

// The stamp the table's next change will take (1 before any change). Saved records are flushed
// first. VE_DB_REPLICATION_DISABLED for a table that is not synchronised.
kelp::VError StrataGetNextReplicationStamp(CStrataTable* table, kelp::sLONG8& outStamp);

// The change stream bytes as the JSON change set above (each row also with its "stamp", "time" and
// "record"), which IntegrateReplication reads back. VE_DB_BAD_CHANGE_STREAM when bytes do not read.
kelp::VError ChangeStreamToJSON(std::string_view bytes, std::string& outJSON);

// Synchronisation is off for the table (IntegrateReplication, GetModificationsSinceStamp).
constexpr kelp::VError VE_DB_REPLICATION_DISABLED = MakeStrataError(1290);
// A change stream or change set that does not read: truncated, damaged, of another table or of an
// unknown version ("reason" says which).
constexpr kelp::VError VE_DB_BAD_CHANGE_STREAM = MakeStrataError(1291);
// The table has no primary key to match records by.
constexpr kelp::VError VE_DB_NO_PRIMARY_KEY = MakeStrataError(1292);

// The replication actions (GetModificationsSinceStamp's action byte).
enum : kelp::uBYTE {
  kStrataReplication_Invalid = 0,
  kStrataReplication_Change = 1,
  kStrataReplication_Deletion = 2,
  kStrataReplication_BeforeRead = 255,
};
