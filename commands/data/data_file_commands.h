// The commands on the data file, its log file and the engine's table upkeep: the data file's path
// and segments, the log file's path, the tables that can be brought back and bringing one back, a
// table's fragmentation, the journaled tables without primary key, and the primary key check.
#pragma once

struct runtimeq7Link;

// Data file path (490): [segment (no effect)] [; *]: the data file of the running code's database
// (with *, the application database's); the application's when that database has none.
void do_DataFile(runtimeq7Link* link);
// Data segments (527): text array [; *]: one element, the data file's path (none without one).
void do_DataSegmentsList(runtimeq7Link* link);
// Log file path (928): the application database's journal file; OK 0 and empty without one.
void do_LogFile(runtimeq7Link* link);
// Dropped tables (1125) into a text array, and one brought back by name (1126) with its records.
void do_GetListOfTablesToBeResurected(runtimeq7Link* link);
void do_ResurectTable(runtimeq7Link* link);
// Table fragmentation (1127): table -> percentage of fragmented records (0 without a table).
void do_GetTableFragmentation(runtimeq7Link* link);
// Add data segment (361): a data file has one segment here: OK 0, nothing else.
void do_addnewdataseg(runtimeq7Link* link);
// Rebuild lost structure (1128): data file path; structure file path to write from the definitions
// the data file keeps. The engine reports its own errors.
void do_RebuildMissingStructure(runtimeq7Link* link);
// Journaled tables without primary key (1308) and the primary key check (1309), as objects
// {"tables": [{"ID", "name", "primaryKeyValidityState"}]}.
void do_SomeTablesCannotBeLogged(runtimeq7Link* link);
void do_CheckPrimaryKeys(runtimeq7Link* link);
