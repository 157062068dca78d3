// The journal commands of the language: showing the journal of the running database, the three
// journal commands that only a server offers, and the export of a journal to JSON files.
#pragma once

struct runtimeq7Link;

// Registers the routines below in the language's command table.
void RegisterBackupCommands();

// 799: the journal of the running database. Without one, language error 1403 and OK 0.
void do_CheckLogFile(runtimeq7Link* link);
// 926, 927, 1312: language error 1412 and OK 0, always.
void do_NewLogFile(runtimeq7Link* link);
void do_IntegrateLogFile(runtimeq7Link* link);
void do_IntegrateMirrorLogFile(runtimeq7Link* link);
// 1352: (folder {; option} {; journal path} {; operations per file}) writes the journal as JSON files
// "JournalExport..." into the folder; OK, and Document the journal's path.
void do_JournalToJSON(runtimeq7Link* link);
