// The items of the benchmarks that read and write 8-field records on both sides, the engine and
// SQLite: the values of item i and how each side stores them.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "engine/strata_record.h"
#include "platform/basalt/vstring.h"
#include "platform/basalt/vtime.h"

namespace items_bench {

inline std::string Name(kelp::sLONG8 i) { return "Name " + std::to_string(i); }
inline std::string Note(kelp::sLONG8 i) { return "A note of some length for record number " + std::to_string(i); }
inline kelp::sLONG8 Millis(kelp::sLONG8 i) { return 1700000000000LL + i * 1000; }

// Sets the 8 fields of an engine record (Number, Big, Amount, Name, Note, Flag, When, Count).
inline void SetFields(CStrataRecord* record, kelp::sLONG8 i) {
  kelp::VTime when;
  when.FromUnixMilliseconds(Millis(i));
  record->SetLong(1, kelp::sLONG(i));
  record->SetLong8(2, i * 1000003);
  record->SetReal(3, double(i) / 4);
  record->SetString(4, kelp::VString(std::string_view(Name(i))));
  record->SetString(5, kelp::VString(std::string_view(Note(i))));
  record->SetBoolean(6, i % 2 == 0);
  record->SetTime(7, when);
  record->SetLong(8, 0);
}

// The SQLite table of the same items, keyed by the record number.
constexpr const char* kCreateTable =
    "CREATE TABLE items(rec INTEGER PRIMARY KEY, number INTEGER, big INTEGER, amount REAL,"
    " name TEXT, note TEXT, flag INTEGER, happened INTEGER, count INTEGER)";
constexpr const char* kInsert = "INSERT INTO items VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kSelect =
    "SELECT number, big, amount, name, note, flag, happened, count FROM items WHERE rec = ?";

// Binds item i to kInsert; name and note hold the texts until the statement is stepped.
inline void BindInsert(sqlite3_stmt* insert, kelp::sLONG8 i, std::string& name, std::string& note) {
  name = Name(i);
  note = Note(i);
  sqlite3_bind_int64(insert, 1, i);
  sqlite3_bind_int64(insert, 2, i);
  sqlite3_bind_int64(insert, 3, i * 1000003);
  sqlite3_bind_double(insert, 4, double(i) / 4);
  sqlite3_bind_text(insert, 5, name.data(), int(name.size()), SQLITE_STATIC);
  sqlite3_bind_text(insert, 6, note.data(), int(note.size()), SQLITE_STATIC);
  sqlite3_bind_int(insert, 7, i % 2 == 0);
  sqlite3_bind_int64(insert, 8, Millis(i));
  sqlite3_bind_int64(insert, 9, 0);
}

}  // namespace items_bench
