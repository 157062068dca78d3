// The errors of the ODBC and SQL commands: the ODBC path pushes them on the task's error stack
// (ODBCCommands::Procerr) and lets OK show the outcome; the SQL-server path raises a language error
// at once (ODBC_SQL_HandleError).
#pragma once

#include <cstdint>

#include "platform/basalt/types.h"
#include "platform/basalt/verror.h"
#include "sql/odbc/odbc_commands.h"

namespace kelp {
class VString;
}
class calcblock;
class VODBCConnection;
class VODBC_SQL_BindingsForExecute;

// Language error numbers of the ODBC and SQL commands; their descriptions are string group 49 at
// index number - 9899.
enum : int16_t {
  kODBCErr_Diagnostic = 9900,          // answered by the last-error command (not raised)
  kODBCErr_NoConnection = 9901,        // no connection or no statement where one is needed
  kODBCErr_OptionWithCursor = 9902,
  kODBCErr_UnknownOption = 9903,
  kODBCErr_WrongKind = 9904,
  kODBCErr_ExecuteWithCursor = 9905,
  kODBCErr_LoadWithoutCursor = 9906,
  kODBCErr_ArraySizes = 9907,
  kODBCErr_SeveralTables = 9909,
  kODBCErr_MixedBindings = 9910,
  kODBCErr_OnlyInputs = 9912,
  kODBCErr_NoBuffer = 9914,
  kODBCErr_NoPicture = 9915,
  kODBCErr_SQLServer = 9918,
  kODBCErr_Stopped = 9919,
  kODBCErr_Connection = 9921,
  kODBCErr_Statement = 9922,
};
inline constexpr kelp::sLONG kSTR_ODBCErrors = 49;

// The component codes of the SQL server path.
inline constexpr kelp::OsType kCOMPONENT_SQLS = kelp::MakeOsType("SQLS");
inline constexpr kelp::OsType kCOMPONENT_SQCO = kelp::MakeOsType("SQCO");

// ODBCCommands (odbc_commands.h) pushes the errors of the ODBC path: ODBCCommands::Procerr.

// Raises the language error of an SQL or ODBC command with its component code. A session given
// keeps the component code as its last error (a non-zero one makes it refuse further statements).
kelp::VError ODBC_SQL_HandleError(calcblock* block, int16_t code, kelp::VError componentCode,
                                  VODBC_SQL_BindingsForExecute* session, const kelp::VString* description);
