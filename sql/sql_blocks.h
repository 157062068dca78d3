// Embedded SQL blocks: the lines between "Open SQL block" and "Close SQL block" of a method run as SQL,
// in a session of the program's SQL server (the block's references to variables, arrays and fields
// evaluated and bound, its INTO targets loaded), or, when the process's ODBC login was given "*", passed
// through to that ODBC connection. Also the query of a table's records by an SQL condition.
#pragma once

#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstring.h"
#include "sql/odbc/odbc_commands.h"

struct runtimeq7Link;

// Registers the routines below in the language's command table.
void RegisterSQLBlockCommands();

// 947: (SQL text {; * ; compiled statement information}). Runs the statements of a block; OK 1 when
// they all ran.
void do_BeginEndSQL(runtimeq7Link* link);
// 948 and 949: the lines that open and close a block.
void do_BeginEndSQL_Begin(runtimeq7Link* link);
void do_BeginEndSQL_End(runtimeq7Link* link);
// 934: (text) -> empty text; OK 1.
void do_TestSQL(runtimeq7Link* link);
// 942: ({table ;} condition): the table's records the SQL condition selects become its selection.
void do_QueryBySQL(runtimeq7Link* link);

// The errors of the blocks (signature 'SQLS').
enum : kelp::uLONG {
  kSQLErrNoComponent = 1007,        // "SQL Server is not available."
  kSQLErrNoRemoteServer = 1009,     // "Remote SQL Server is not available."
  kSQLErrTableNotFound = 1101,
  kSQLErrFieldNotFound = 1102,
  kSQLErrParsing = 1301,
  kSQLErrArrayImmediate = 1425,     // an array as EXECUTE IMMEDIATE parameter
  kSQLErrColumnImmediate = 1426,    // a column as EXECUTE IMMEDIATE parameter
  kSQLErrNestedBlock = 1427,        // "Nested Begin/End SQL not allowed."
  kSQLErrPointerToPointer = 1431,   // a pass-through INTO target that points to a pointer
};

// Pass-through: the block text (parameter 1 of link) cut at its semicolons and each statement run on
// the process's ODBC connection; stops at the first statement that fails. 0 or the failure's code,
// with its text appended to errorText.
kelp::VError BeginEndSQL_PassThrough(runtimeq7Link* link, kelp::VString& errorText);
kelp::VError BeginEndSQL_PassThrough(runtimeq7Link* link, const kelp::VString& statement, kelp::VString& errorText);

// The INTO targets of a pass-through statement as items for the ODBC layer: "[Table]Field" and
// "Table.Field" give fields (1101 no such table, 1102 no such field, 1413 an unclosed bracket), any
// other text a variable that exists (1413 otherwise); a variable holding a pointer stands for the
// variable or field it designates (1431 for a pointer to a pointer). outAllArrays: every target as
// written is an array variable.
kelp::VError BuildVarDefs(runtimeq7Link* link, const std::vector<kelp::VString>& targets,
                          std::vector<VODBCBindItem>& outItems, bool& outAllArrays);
