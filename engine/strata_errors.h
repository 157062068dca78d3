// The engine's error codes: component 'dbmg', with the numbers the program reacts to.
//
// Engine calls push these on the calling task's error stack (kelp::_ThrowError, kelp::StThrowError
// with a "path", "name" or "key" parameter) and answer them. Where the program only reacts to a
// number, the meaning below is the engine's choice.
#pragma once

#include "platform/basalt/types.h"

constexpr kelp::OsType kCOMPONENT_DBMG = kelp::MakeOsType("dbmg");

constexpr kelp::VError MakeStrataError(kelp::uLONG number) { return kelp::MakeVError(kCOMPONENT_DBMG, number); }

// --- opening files
// Another engine holds the file (a writable opening excludes every other; a read-only one excludes
// writers).
constexpr kelp::VError VE_DB_FILE_BUSY = MakeStrataError(1011);
// The file or its folder cannot be written (permissions, or no write bit at all: a locked file), or
// a structure change was asked of a base opened read-only.
constexpr kelp::VError VE_DB_FILE_NOT_WRITABLE = MakeStrataError(1014);
// Not a structure file of this engine (not an SQLite file of ours, or one of ours that holds data).
// The program then tries the file as a legacy structure.
constexpr kelp::VError VE_DB_NOT_A_STRUCTURE = MakeStrataError(1015);
// The file was written by a newer engine: a newer major version is refused, a newer minor version
// opens read-only (or writable with kStrataOpen_AllowNewerVersion for a data file).
constexpr kelp::VError VE_DB_NEWER_VERSION = MakeStrataError(1024);
// The data file is refused for this structure: not a data file of this engine, or the data of
// another structure.
constexpr kelp::VError VE_DB_DATA_REFUSED = MakeStrataError(1146);
// The file is one of ours but damaged: SQLite reports corruption or its catalog does not read.
constexpr kelp::VError VE_DB_FILE_DAMAGED = MakeStrataError(1173);

// --- maintenance
// A table check found damaged records (a warning: the check itself went through).
constexpr kelp::VError VE_DB_TABLE_DAMAGED = MakeStrataError(1161);

// --- structure definitions (CreateElements, CreateTableFromBag, SetDefinition): 1016..1058
// An unknown key, a value of the wrong type, or a missing key where one is required ("key").
constexpr kelp::VError VE_DB_BAD_DEFINITION = MakeStrataError(1016);
// A field type that is not one of EStrataFieldType, or a change of type across storage classes.
constexpr kelp::VError VE_DB_BAD_FIELD_TYPE = MakeStrataError(1017);
// A table, field or relation UUID, or a table or field number, that is already used.
constexpr kelp::VError VE_DB_DUPLICATE_ID = MakeStrataError(1018);
// A relation whose fields cannot be found or cannot be related (both on one side, a subtable field
// on the wrong side).
constexpr kelp::VError VE_DB_BAD_RELATION = MakeStrataError(1019);
// More fields in one table than a data table can hold (SQLite's column limit).
constexpr kelp::VError VE_DB_TOO_MANY_FIELDS = MakeStrataError(1021);

// --- indexes
// A field that cannot be indexed (a subtable, picture, BLOB or object field; a keyword index on a
// field that holds no text), or fields of several tables in one index ("name" = the field).
constexpr kelp::VError VE_DB_NOT_INDEXABLE = MakeStrataError(1041);
// The index is being built: it cannot be deleted until the build ends ("name" = the index).
constexpr kelp::VError VE_DB_INDEX_BUILDING = MakeStrataError(1042);
// No index of that name, or none of that kind on the field ("name").
constexpr kelp::VError VE_DB_NO_SUCH_INDEX = MakeStrataError(1043);
// A unique index could not be built: the data holds the same key twice ("name" = the index).
constexpr kelp::VError VE_DB_DUPLICATE_KEYS = MakeStrataError(1181);

// --- names (IsValidName and every structure change that names something): 1095..1227
constexpr kelp::VError VE_DB_NAME_ALREADY_USED = MakeStrataError(1095);
constexpr kelp::VError VE_DB_INVALID_NAME = MakeStrataError(1227);

// --- references
constexpr kelp::VError VE_DB_NO_SUCH_TABLE = MakeStrataError(1169);
constexpr kelp::VError VE_DB_NO_SUCH_FIELD = MakeStrataError(1170);

// --- records
// The data file is full: a table has used every record number (the program stops an import on it).
constexpr kelp::VError VE_DB_DATA_FULL = MakeStrataError(1046);
// The record cannot be saved: it was loaded without write access, its context has closed, or the
// base cannot be written.
constexpr kelp::VError VE_DB_RECORD_READ_ONLY = MakeStrataError(1062);
// A value that the field cannot take: a kind it does not convert from, text that is no UUID for a
// field stored as a UUID, text holding a lone surrogate (which no file can keep as it is), an object
// that cannot be written as JSON ("name" = the field).
constexpr kelp::VError VE_DB_BAD_VALUE = MakeStrataError(1063);
// A value, or a whole record, longer than the data file can hold: the save is refused and the
// record stays unsaved ("name" = the field, or the table for a whole record).
constexpr kelp::VError VE_DB_VALUE_TOO_LONG = MakeStrataError(1064);
// Another context holds the record for writing: it cannot be deleted now.
constexpr kelp::VError VE_DB_RECORD_LOCKED = MakeStrataError(1066);
// A record number below 0 or beyond the numbers the table has given; a sub-record position out of
// range ("number").
constexpr kelp::VError VE_DB_RECORD_OUT_OF_RANGE = MakeStrataError(1109);
// A save would put a value twice in a field defined unique ("name" = the field).
constexpr kelp::VError VE_DB_DUPLICATE_VALUE = MakeStrataError(1115);
// A save would leave a field defined not_null null ("name" = the field).
constexpr kelp::VError VE_DB_VALUE_REQUIRED = MakeStrataError(1120);
// The record number was given but its record is deleted (or was never saved).
constexpr kelp::VError VE_DB_RECORD_DELETED = MakeStrataError(1121);
// The table's trigger refused the save or the deletion.
constexpr kelp::VError VE_DB_TRIGGER_REFUSED = MakeStrataError(1153);
// Commit or rollback asked of a context that has no transaction open.
constexpr kelp::VError VE_DB_NO_TRANSACTION = MakeStrataError(1251);
// A backup or a compaction asked while a context has a transaction open on the base.
constexpr kelp::VError VE_DB_TRANSACTION_OPEN = MakeStrataError(1252);

// --- the journal (strata_journal.h)
// The journal cannot bring the data up to date: the data holds operations the journal lacks (an
// older journal), or operations are missing between the data's last one and the journal's first.
constexpr kelp::VError VE_DB_JOURNAL_BEHIND = MakeStrataError(1177);
// The journal holds operations the data lacks, following the data's last one: integrate them
// (CStrataBase::IntegrateJournal) before journaling goes on.
constexpr kelp::VError VE_DB_JOURNAL_AHEAD = MakeStrataError(1178);
// The journal does not belong to the data file (another data link).
constexpr kelp::VError VE_DB_JOURNAL_OTHER_DATA = MakeStrataError(1179);
// The data file has operations but no journal that holds them: a new journal must be started with
// a backup.
constexpr kelp::VError VE_DB_JOURNAL_NEEDS_BACKUP = MakeStrataError(1287);

// --- queries
// A query whose tokens do not read as operands joined by operators (unbalanced parentheses, an
// operator without its operands, nothing to search by), or a query text that does not parse.
constexpr kelp::VError VE_DB_BAD_QUERY = MakeStrataError(1304);
