// The maintenance commands of the language: the verification of a database's files or of the open
// database, the compaction or repair of a database, and the maintenance window.
#pragma once

struct runtimeq7Link;

// Registers the routines below in the language's command table.
void RegisterMaintenanceCommands();

// 939: (structure path ; data path {; objects {; options {; method {; tables {; fields}}}}}) and
// 1008: ({objects {; options {; method {; tables {; fields}}}}}) verify files or the open database;
// OK 1 when the verification ran (also when the user stopped it), Document the log's path.
void do_VerifyBase(runtimeq7Link* link);
// 937: (structure path ; data path {; archive folder {; options {; method}}}) → the dated archive
// folder's path; OK 1 on success, Document the log's path.
void do_CompactBase(runtimeq7Link* link);
// 938: does nothing, OK is left as it is.
void do_RepairBase(runtimeq7Link* link);
// 1018: the maintenance window; without it, one line in the process log says it was asked for.
void do_OpenMSC(runtimeq7Link* link);
