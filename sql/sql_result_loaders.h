// The loaders of SQL results into the language: one row into scalar variables, rows into arrays, rows
// into new records of the INTO table, for a statement run in the process (values from the SQL
// component) or remotely (values from a VSQLQ7ResultSet). The row-loading command and the embedded
// SQL blocks call them; each answers 0 or an 'SQLS' error code.
#pragma once

#include <cstdint>

#include "components/sqls/sql_result_set.h"
#include "platform/basalt/types.h"
#include "platform/basalt/verror.h"
#include "sql/odbc/odbc_bind.h"

namespace kelp {
class VString;
class VValueSingle;
}
struct runtimeq7Link;
class VDataSource;
class VODBC_SQL_BindingsForExecute;
class VSQLCompiledStatementInfo;

// The errors of the loaders (signature 'SQLS').
enum : kelp::uLONG {
  kSQLErrLoadEOF = 1410,         // "Reached result's EOF."
  kSQLErrStoppedByUser = 1010,   // loading stopped from the progress window
};

// CreateNULLVValue, the empty value of a cell kind, is the ODBC layer's (odbc/odbc_bind.h).

// Stores value (null: SQL NULL) into target: a pointer is followed (1432 when it leads nowhere); a
// missing value becomes the empty value of the target's kind; a duration goes into a date as the date
// that many milliseconds after the origin, a date-time or duration into a time as its time of day.
// 0, or 1418 when the value cannot be converted or a BLOB or picture cannot be stored.
kelp::VError do_ODBC_SQL_UpdateVariable(runtimeq7Link* link, VDataSource* target, const kelp::VValueSingle* value);
// The same for a variable given by name.
kelp::VError SQL_UpdateVariable(runtimeq7Link* link, const kelp::VString& variableName, const kelp::VValueSingle* value);

// How many rows a load takes: every remaining row for all (or rowsAsked -1); 1 for rowsAsked below
// -1; else rowsAsked; never more than remain.
kelp::sLONG8 SQLRowsToLoad(const VODBC_SQL_BindingsForExecute& session, bool all, kelp::sLONG8 rowsAsked);

// One row into the scalar targets (intoInfo's INTO variables when it has them, else the session's
// bound items), as many columns as there are targets and result columns.
kelp::VError SQL_LoadRecordToScalarVars(runtimeq7Link* link, VODBC_SQL_BindingsForExecute& session,
                                        VSQLQ7ResultSet* resultSet, const VSQLCompiledStatementInfo* intoInfo);
kelp::VError do_ODBC_SQL_LoadRecordToScalarVars(runtimeq7Link* link, VODBC_SQL_BindingsForExecute& session,
                                                kelp::sLONG8 sessionId, kelp::sLONG statementNumber,
                                                const VSQLCompiledStatementInfo* intoInfo);
// Rows into the array targets, resized to the rows loaded; the arrays are written back only when
// every row loaded. Yields every 100 rows.
kelp::VError SQL_LoadRecordsToArrayVars(runtimeq7Link* link, kelp::sLONG commandType, VODBC_SQL_BindingsForExecute& session,
                                        VSQLQ7ResultSet* resultSet, bool allRows, kelp::sLONG8 rowsAsked,
                                        const VSQLCompiledStatementInfo* intoInfo);
kelp::VError do_ODBC_SQL_LoadRecordToArrayVars(runtimeq7Link* link, VODBC_SQL_BindingsForExecute& session,
                                               kelp::sLONG8 sessionId, kelp::sLONG statementNumber, bool allRows,
                                               kelp::sLONG8 rowsAsked, const VSQLCompiledStatementInfo* intoInfo);
// Rows of a remote result into new records of the session's INTO table, made and saved here in the
// process's own engine context (its triggers run as for any record it saves); column i goes into the
// session's INTO field i. 1209 when a record cannot be made, filled or saved.
kelp::VError SQL_LoadRecordsToColumns(runtimeq7Link* link, VODBC_SQL_BindingsForExecute& session,
                                      VSQLQ7ResultSet* resultSet, bool allRows, kelp::sLONG8 rowsAsked);
// Rows into new records of the session's INTO table, made and saved by the component.
kelp::VError do_ODBC_SQL_LoadRecordToColumns(runtimeq7Link* link, VODBC_SQL_BindingsForExecute& session,
                                             kelp::sLONG8 sessionId, kelp::sLONG statementNumber, bool allRows,
                                             kelp::sLONG8 rowsAsked);
