// Query by SQL: a table's records selected by an SQL condition, run by the program's SQL server in a
// session of the process's own, and installed as the table's current selection.
#include <memory>
#include <optional>
#include <vector>

#include "components/sqls/sql_server.h"
#include "engine/strata_base.h"
#include "engine/strata_selection.h"
#include "engine/strata_structure.h"
#include "language/runtime/base_context.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/structured_parameters.h"
#include "language/runtime/table_context.h"
#include "platform/basalt/vvalue_single.h"
#include "sql/sql_blocks.h"
#include "sql/sql_command_parameters.h"
#include "sql/sql_compiled_statement_info.h"
#include "sql/sql_executor.h"
#include "sql/sql_host.h"
#include "sql/sql_login_commands.h"
#include "sql/sql_sessions.h"
#include "structure/q7_database.h"

using namespace kelp;

namespace {

enum : uLONG {
  kSQLErrNoTableReference = 1419,  // "Failed to get table reference."
  kSQLErrNoTableContext = 1420,    // "Failed to get table context."
  kSQLErrNotOneStatement = 1422,
  kSQLErrIntoInQuery = 1423,
  kSQLErrNotASelection = 1428,  // "Result is not a selection."
};

// name as an SQL identifier: in double quotes, a quote in it doubled.
std::u16string QuotedIdentifier(const VString& name) {
  std::u16string quoted = u"\"";
  for (char16_t c : name.View()) {
    quoted.push_back(c);
    if (c == u'"') quoted.push_back(u'"');
  }
  return quoted + u"\"";
}

bool IsBlank(const VString& text) {
  for (char16_t c : text.View())
    if (c != u' ' && c != u'\t' && c != u'\r' && c != u'\n') return false;
  return true;
}

// The statement of a query: every column of the table, then the condition unless it is blank.
VString QueryText(const VString& tableName, const VString& condition) {
  std::u16string text = u"SELECT * FROM " + QuotedIdentifier(tableName) + u" ";
  if (!IsBlank(condition)) {
    text += u"WHERE ";
    text += condition.View();
  }
  return VString(text);
}

class QueryBySQL {
 public:
  explicit QueryBySQL(runtimeq7Link* link) : fLink(link), fContext(GetLinkContext(link)) {}
  ~QueryBySQL() {
    if (fServer && fSession >= 0) fServer->CloseSQLConnection(fSession);
    if (fContext) fContext->SetQueryBySQLSession(nullptr);
    for (VSQLCompiledStatementInfo* info : fInfos) delete info;
  }
  QueryBySQL(const QueryBySQL&) = delete;
  QueryBySQL& operator=(const QueryBySQL&) = delete;

  // 0, or the error with its text in fText.
  VError Run() {
    fServer = GetSQLServerComponent();
    if (!fServer || !fContext) return Fail(kSQLErrNoComponent, "SQL Server is not available.");
    int16_t table = 0;
    const int32_t next = ParseFirstTableParam(fLink, &table, false);
    if (table <= 0) return Fail(kSQLErrNoTableReference, "Failed to get table reference.");
    VString condition;
    GetStringParam(fLink, next, condition);
    VDBTableContext* tableContext = fLink->GetTableContext(table);
    if (!tableContext || !tableContext->GetStrataTable()) return Fail(kSQLErrNoTableContext, "Failed to get table context.");
    if (fLink->fParameterCount > next) {
      std::vector<vardef> variables;
      ExtractSQLCompiledStatementInfo(fLink, fInfos, variables);
    }
    const VSQLCompiledStatementInfo* info = fInfos.empty() ? nullptr : fInfos.front();
    VQ7Database* database = fLink->GetHostDatabase();
    CStrataBase* base = database ? database->GetStrataBase() : nullptr;
    auto strataTable = base ? VRefPtr<CStrataTable>::Adopt(base->RetainNthTable(table)) : VRefPtr<CStrataTable>();
    if (!strataTable) return Fail(kSQLErrTableNotFound, "Failed to get Strata table.");
    VString tableName;
    strataTable->GetName(tableName);
    const VString text = QueryText(tableName, condition);

    // A client of a server runs the query there, through a connection this program does not have.
    if (IsHostDBRemote(fLink)) return Fail(kSQLErrNoRemoteServer, "Failed to connect to the remote server.");
    fContext->SetQueryBySQLSession(nullptr);
    if (VError error = OpenProcessSQLSession(fLink, nullptr, nullptr, fSession)) {
      fText = VString("Failed to create SQL session.");
      return error;
    }
    fContext->SetQueryBySQLSession(VRefPtr<VBeginEndSQLSession>::Adopt(new VBeginEndSQLSession(fSession)).Get());

    // One query, without INTO: a condition that ends its statement and starts another is refused
    // before anything runs.
    VSQLPreparedInfo prepared;
    if (VError error = fServer->PrepareSQLStatement(fSession, text, prepared)) {
      fText = prepared.fErrorText.IsEmpty() ? VString("Parsing failed.") : prepared.fErrorText;
      return error;
    }
    if (prepared.fStatementCount != 1)
      return Fail(kSQLErrNotOneStatement, "The condition of a query by SQL is one condition, not several statements.");
    if (!prepared.fIntoTargets.empty() || prepared.fIntoPosition != -1)
      return Fail(kSQLErrIntoInQuery, "The condition of a query by SQL has no INTO clause.");

    VODBC_SQL_BindingsForExecute bindings(fSession, VString());
    const VSQLReferenceList references = SQLReferenceList(prepared.fParameters);
    if (!references.empty()) {
      if (VError error = ValidateCommandParameters(fLink, prepared.fKind, references, bindings, -1, nullptr, info, false)) {
        fText = VString("Input parameter validation failed.");
        return error;
      }
      if (bindings.ParametersAreArrays() || bindings.ParametersAreColumns())
        return Fail(kSQLErrMixedParameters, "Columns and arrays as parameters are not allowed.");
    }
    sLONG8 rows = 0, columns = 0;
    std::vector<std::unique_ptr<VValueSingle>> values;
    if (VError error = ODBC_SQL_Executor(fLink, fServer, fSession, 0, &bindings, references, rows, columns, values, info, base))
      return error;
    auto selection = VRefPtr<CStrataSelection>::Adopt(fServer->RetainResultSelection(fSession));
    if (!selection) return Fail(kSQLErrNotASelection, "Result is not a selection.");
    if (VError error = CheckBoolean(tableName, condition, info, base)) return error;
    VDBBaseContext* baseContext = fContext->GetBaseContext();
    if (!baseContext || tableContext->InstallQueryResult(fContext, baseContext->GetQuerySettings(), selection.Get(),
                                                         nullptr) != 0)
      return Fail(kSQLErrNotASelection, "Result is not a selection.");
    return VE_OK;
  }

  const VString& Text() const { return fText; }

 private:
  // SQL takes any value as a condition (a text as the number it starts with, mostly 0): a condition
  // whose value on the table's first record is neither true, false nor NULL is refused rather than
  // selecting by accident. One record is read; an empty table has nothing to check.
  VError CheckBoolean(const VString& tableName, const VString& condition, const VSQLCompiledStatementInfo* info,
                      CStrataBase* base) {
    if (IsBlank(condition)) return VE_OK;
    const VString text(u"SELECT typeof(c), c FROM (SELECT (" + std::u16string(condition.View()) + u"\n) AS c FROM " +
                       QuotedIdentifier(tableName) + u" LIMIT 1)");
    VSQLPreparedInfo prepared;
    if (VError error = fServer->PrepareSQLStatement(fSession, text, prepared)) {
      fText = prepared.fErrorText.IsEmpty() ? VString("Parsing failed.") : prepared.fErrorText;
      return error;
    }
    if (prepared.fStatementCount != 1) return Fail(kSQLErrNotOneStatement, "The condition is not one condition.");
    VODBC_SQL_BindingsForExecute bindings(fSession, VString());
    const VSQLReferenceList references = SQLReferenceList(prepared.fParameters);
    if (!references.empty()) {
      if (VError error = ValidateCommandParameters(fLink, prepared.fKind, references, bindings, -1, nullptr, info, false))
        return error;
    }
    sLONG8 rows = 0, columns = 0;
    std::vector<std::unique_ptr<VValueSingle>> values;
    if (VError error = ODBC_SQL_Executor(fLink, fServer, fSession, 0, &bindings, references, rows, columns, values, info, base))
      return error;
    if (rows < 1 || columns < 2) return VE_OK;
    std::unique_ptr<VValueSingle> kind, value;
    if (fServer->GetResultValue(fSession, 0, 0, kind) != VE_OK || fServer->GetResultValue(fSession, 0, 1, value) != VE_OK)
      return VE_OK;
    VString kindText;
    if (kind) kind->GetString(kindText);
    if (kindText == VString("null")) return VE_OK;
    if (kindText == VString("integer") && value && (value->GetLong8() == 0 || value->GetLong8() == 1)) return VE_OK;
    return Fail(kSQLErrSyntax, "The condition of a query by SQL must be true or false.");
  }

 public:

 private:
  VError Fail(uLONG number, const char* text) {
    fText = VString(text);
    return MakeSQLServerError(number);
  }

  runtimeq7Link* fLink;
  VDBLanguageContext* fContext;
  CSQLServer* fServer = nullptr;
  sLONG8 fSession = -1;
  std::vector<VSQLCompiledStatementInfo*> fInfos;
  VString fText;
};

}  // namespace

void do_QueryBySQL(runtimeq7Link* link) {
  SetOKVariable(link, true);
  VError error = VE_OK;
  VString text;
  {
    QueryBySQL query(link);
    error = query.Run();
    text = query.Text();
  }
  if (error == VE_OK) return;
  if (text.IsEmpty()) {
    // The component's own words, when it pushed any.
    const auto& errors = GetCurrentErrorContext().GetErrors();
    if (!errors.empty()) text = errors.back()->GetParameter(VString("error_text"));
  }
  procerrQueryBySQL(link->fBlock, error, text.IsEmpty() ? VString("Failed to execute statement.") : text);
  SetOKVariable(link, false);
}
