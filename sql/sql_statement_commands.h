// The SQL statement commands of the language: execute (820), end of selection (821), load rows
// (822), set a parameter (823) and cancel the load (824). Each offers the call to its SQL-server form
// first (a session of the program's own SQL server), which answers false when the process has no
// such session; the ODBC form then works on the process's ODBC state.
#pragma once

#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstring.h"

struct runtimeq7Link;
class VODBC_SQL_BindingsForExecute;
struct VODBCBindItem;

// Registers the routines below in the language's command table.
void RegisterSQLStatementCommands();

// 820: (statement {; bound item...}): variables, arrays, or fields of one table.
void do_ODBC_Execute(runtimeq7Link* link);
// 821: true when the statement has no row left to load.
void do_ODBC_IsEOF(runtimeq7Link* link);
// 822: ({rows}): one row by default, -1 all of them (arrays take several rows at once).
void do_ODBC_LoadRow(runtimeq7Link* link);
// 823: (variable, array or field {; direction}).
void do_ODBC_SetParam(runtimeq7Link* link);
// 824: ends the statement and forgets its bindings.
void do_ODBC_CancelLoad(runtimeq7Link* link);

// The SQL-server forms: false when not handled (no component, or no session in the process).
bool do_ODBC_SQL_Execute(runtimeq7Link* link);
bool do_ODBC_SQL_LoadRecord(runtimeq7Link* link, kelp::sLONG8 rows);
bool do_ODBC_SQL_CancelLoad(runtimeq7Link* link);
bool do_ODBC_SQL_IsEOF(runtimeq7Link* link);
bool do_ODBC_SQL_SetParameter(runtimeq7Link* link);

// Checks the items given from parameter first to the last one: each a variable (arrays, or none of
// them) or a field (all of one table). Answers 0 with the sources (or the table and field numbers) and
// whether every variable is an array, or an 'SQLS' error with the language code to report.
kelp::VError ValidateBindsForExecute(runtimeq7Link* link, int32_t first, int16_t& outLanguageCode,
                                     bool& outAllArrays, VODBC_SQL_BindingsForExecute& outTargets);

// The ODBC forms, also for the pass-through of embedded SQL blocks.
void do_ODBC_Execute_Handler(runtimeq7Link* link, int32_t firstItem);
// Runs statement (its references bound as parameters) with the result columns bound to columns: 0, or
// 1 after reporting the error.
int16_t do_ODBC_Execute_Handler(runtimeq7Link* link, const kelp::VString& statement,
                                const std::vector<VODBCBindItem>& columns);
// 1 when the last row loaded without error (or there was nothing to do), else 0.
int do_ODBC_LoadRow_Handler(kelp::sLONG8 rows, runtimeq7Link* link);
void do_ODBC_CancelLoad_Handler(runtimeq7Link* link, bool flushErrors);
