// The two reporters of the ODBC and SQL commands' errors.
#include "sql/odbc/odbc_errors.h"

#include "core/text/localization_manager.h"
#include "language/runtime/language_errors.h"
#include "sql/odbc/odbc_connection.h"
#include "sql/sql_sessions.h"

using kelp::VString;

// The connection's driver diagnostics, when a connection is given, are pushed before the language
// error is raised, so they sit beneath it on the error stack.
void ODBCCommands::Procerr(int16_t code, VODBCConnection* connection) {
  if (connection) connection->PushODBCStackedErrorsOnQ7ErrorsStack();
  VString description;
  // Only codes from 9900 up get a localized description, at index code - 9899 (9901 reads index 2
  // of group 49); lower codes keep an empty description.
  if (code > 9899) LocalizeQ7String(kSTR_ODBCErrors, code - 9899, description);
  ThrowErrorAndReleaseNoDisplay(new VErrorQ7_generic(code, VString("Q7 ODBC command: internal error"), description));
}

kelp::VError ODBC_SQL_HandleError(calcblock* block, int16_t code, kelp::VError componentCode,
                                  VODBC_SQL_BindingsForExecute* session, const VString* description) {
  // A component code of zero also reaches the session, resetting its last error.
  if (session) session->SetLastErrorCode(componentCode);
  const char* message = "SQL error description is not available";
  // Connection and statement errors read as ODBC errors and 9918 as an SQL error; any other code
  // keeps the fallback message.
  if (code == kODBCErr_Connection || code == kODBCErr_Statement)
    message = "Generic ODBC error";
  else if (code == kODBCErr_SQLServer)
    message = "Generic SQL error";
  VString text;
  // A non-empty description given always wins; otherwise only the SQLS codes 1403 and 1402 have
  // their own text.
  if (description && !description->IsEmpty())
    text = *description;
  else if (componentCode == kelp::MakeVError(kCOMPONENT_SQLS, 1403))
    text = "Session does not exist";
  else if (componentCode == kelp::MakeVError(kCOMPONENT_SQLS, 1402))
    text = "Already logged in";
  else
    text = "Strata SQL error description is not available";
  return procerrSQLODBCCmdLang(block, code, VString(message), componentCode, text);
}
