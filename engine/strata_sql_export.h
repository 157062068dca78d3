// The options of an SQL export of the data (CStrataBase::ExportToSQL) or of a selection
// (CStrataSelection::ExportToSQL), and the files such an export writes.
//
// Files. An export writes into an existing folder that it may write into:
//   schema.sql          one CREATE TABLE statement per exported table, named after the table,
//                       with one column per field (subtable fields aside), named after the field;
//   <table>.sql         the table's records as INSERT statements, in record order (for a selection,
//                       its records in its order), between BEGIN and COMMIT; when a file reaches
//                       the size limit, the next statement goes to <table>_2.sql, <table>_3.sql...
// A file name is the table's name with every character that is not a letter, a digit, a space, a
// dash or an underscore replaced by "_" (and cut to 100 bytes): it always names a file inside the
// folder. When two tables would share a name (or a table is named "schema"), the later ones get
// "_<table number>" appended. No existing file is replaced: an export that meets one stops with
// kelp::VE_FILE_ALREADY_EXISTS, and an export that fails removes the files it made.
// Reading schema.sql, then the data files, with the sqlite3 tool into an empty database gives the
// tables and their rows.
//
// Values. Every name is a quoted identifier and every text a quoted literal, so that none changes
// what a statement does; a text that holds a NUL character or a carriage return goes as
// CAST(X'..' AS TEXT). Booleans and whole numbers are integers, reals are written so that they
// read back exactly (an infinity as 9e999, a NaN as the text 'NaN', as the data file holds it),
// dates and times as Unix milliseconds (as the data file holds them), durations as milliseconds,
// BLOBs and pictures as hexadecimal literals X'..', objects as JSON text, strings stored as UUIDs
// as their 32-digit text.
// Null values are NULL.
//
// The records are read as the data file holds them, every saved record included; a transaction
// that the calling context has open is not part of it.
#pragma once

#include "platform/basalt/types.h"

struct StrataSQLExportOptions {
  // Records per INSERT statement, 1 to 10,000 (the command's first number, 200 by default).
  kelp::sLONG fRecordsPerStatement = 200;
  // At most this many records per data file, 0 for no limit (the command's third number).
  kelp::sLONG fRecordsPerFile = 0;
  // A data file that has reached this many bytes goes on in the next file; 0 for no limit, else at
  // least 4096 (the command's second number, in KiB, times 1024).
  kelp::sLONG8 fMaxFileSize = 0;
  // The size of the writing buffer, in KiB, 4 to 65,536 (256 as the commands pass it).
  kelp::sLONG fBufferKiB = 256;
  // Write schema.sql / write the data files (both 1 as the commands pass them).
  kelp::uBYTE fWithSchema = 1;
  kelp::uBYTE fWithData = 1;
};
