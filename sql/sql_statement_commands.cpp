// The SQL statement commands: execute, end of selection, load rows, parameters and cancel, on a
// session of the program's SQL server or on an ODBC connection.
#include "sql/sql_statement_commands.h"

#include <memory>
#include <optional>
#include <vector>

#include "components/sqls/sql_server.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/field_data_source.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/operand_access.h"
#include "language/runtime/runtime_link.h"
#include "language/runtime/structured_parameters.h"
#include "language/runtime/table_context.h"
#include "language/syntax/definition/command_table.h"
#include "platform/basalt/vvalue_single.h"
#include "sql/odbc/odbc_commands.h"
#include "sql/odbc/odbc_errors.h"
#include "sql/sql_command_parameters.h"
#include "sql/sql_executor.h"
#include "sql/sql_login_commands.h"
#include "sql/sql_result_loaders.h"
#include "sql/sql_remote_connections.h"
#include "sql/sql_sessions.h"
#include "sql/stmt_preprocessor.h"
#include "structure/q7_database.h"

using namespace kelp;

namespace {

// Numbers of the SQL component's errors raised in this file; each reaches the language only
// wrapped by MakeSQLServerError, never as a bare number.
enum : uLONG {
  kSQLErrWrongRowCount = 1001,
  kSQLErrInvalidState = 1002,
  kSQLErrUnknownBindEntity = 1404,
  kSQLErrMixedBinds = 1405,
  kSQLErrPreviousErrors = 1408,
  kSQLErrNotExecuted = 1409,
  kSQLErrStatementOpen = 1412,
};

// The session of the process's SQL-server login, when the component is there.
VODBC_SQL_BindingsForExecute* SQLSession(runtimeq7Link* link) {
  // A null result, with no SQL server component or no context, makes every do_ODBC_SQL_* routine
  // return false, so its caller falls through to the ODBC-connection form. The path is therefore
  // chosen anew on every call.
  VDBLanguageContext* context = GetLinkContext(link);
  return GetSQLServerComponent() && context ? context->GetODBCBindings() : nullptr;
}

// Raises the SQL-server path's error (the session keeps its component code) and sets OK to 0.
void Fail(runtimeq7Link* link, VODBC_SQL_BindingsForExecute* session, int16_t code, VError component,
          const VString& text) {
  // ODBC_SQL_HandleError gets both codes: the language-side one and the component error that the
  // session keeps. OK is set to 0 only after the error is raised.
  ODBC_SQL_HandleError(link->fBlock, code, component, session, &text);
  SetOKVariable(link, false);
}
// The short form always uses kODBCErr_SQLServer as the language-side code.
void Fail(runtimeq7Link* link, VODBC_SQL_BindingsForExecute* session, VError component, const char* text) {
  Fail(link, session, kODBCErr_SQLServer, component, VString(text));
}

// A session that failed before refuses every statement command until the logout.
bool RefusedAfterError(runtimeq7Link* link, VODBC_SQL_BindingsForExecute* session, const char* text) {
  // VE_OK means no earlier failure, so the command goes on.
  if (session->GetLastErrorCode() == VE_OK) return false;
  // The refusal keeps the code of the first failure.
  const VError first = session->GetLastErrorCode();
  // The refusal is raised without the session. Writing the first code back afterwards keeps
  // GetLastErrorCode on the original failure, however many refusals follow.
  Fail(link, nullptr, MakeSQLServerError(kSQLErrPreviousErrors), text);
  session->SetLastErrorCode(first);
  return true;
}

// The source of a reference written in SQL text ("name", "$name", "<>name", "name{n}"), retained.
VDataSource* RetainReferenceSource(runtimeq7Link* link, const VString& reference) {
  // A throwaway bindings object used only to parse one reference through the same code that reads
  // INTO targets.
  VODBC_SQL_BindingsForExecute holder(0, VString());
  // A reference that does not resolve gives null. PlaceholderItems then leaves its item without a
  // source.
  if (holder.StoreBindDefinitions({reference}, -1, link, nullptr, false) != VE_OK) return nullptr;
  // Index 0 is the only definition stored. The caller adopts the retained source.
  return holder.RetainBoundSource(link, 0);
}

// Parameter n as a bound item: a variable (one holding a pointer stands for what it designates), a
// field of the process's table context, or anything else.
VODBCBindItem ItemOfParameter(runtimeq7Link* link, int32_t n) {
  // Returned as constructed when parameter n is neither a variable nor a field of a table that has
  // a context for this link.
  VODBCBindItem item;
  VDBLanguageContext* context = GetLinkContext(link);
  vardef variable{};
  VStrataTableProxy* table = nullptr;
  int16_t field = 0;
  // Variables are tried before fields. RetainSQLTarget resolves a variable holding a pointer to
  // what it designates.
  if (context && GetVariableParam(link, n, &variable, false)) {
    auto source = VRefPtr<VDataSource>::Adopt(new VDataSource_variable(context, variable, kDSOption_Convert));
    item.fSource = VRefPtr<VDataSource>::Adopt(RetainSQLTarget(context, source.Get()));
    // The variable did not resolve: the item keeps no source.
    if (!item.fSource) return item;
    // A pointer to a field resolves to a field source, so it binds exactly like the field itself.
    if (auto* f = dynamic_cast<VDataSource_field*>(item.fSource.Get()); f && f->GetTableContext()) {
      item.fKind = VODBCBindItem::kField;
      item.fTable = f->GetTableContext()->GetTableNumber();
      item.fField = f->GetField();
    } else {
      item.fKind = VODBCBindItem::kVariable;
    }
  } else if (GetFieldParam(link, n, &table, &field, false) && table) {
    VDBTableContext* tableContext = link->GetTableContext(table);
    if (!tableContext) return item;
    item.fSource = VRefPtr<VDataSource>::Adopt(new VDataSource_field(tableContext, field, kDSOption_Convert));
    item.fKind = VODBCBindItem::kField;
    item.fTable = tableContext->GetTableNumber();
    item.fField = field;
  }
  return item;
}

// SQLElementKind maps an array kind to its element kind and a scalar kind to itself, so a changed
// kind marks an array. Fields never count as arrays.
bool IsArrayItem(const VODBCBindItem& item) {
  if (item.fKind != VODBCBindItem::kVariable) return false;
  const uint8_t kind = item.fSource->GetValueKind();
  return SQLElementKind(kind) != kind;
}


// Either fields of one table (fTable with fFields) or variable sources, never both; ValidateItems
// enforces this. fTable stays -1 when no field was given.
struct BoundTargets {
  std::vector<VRefPtr<VDataSource>> fSources;
  sLONG fTable = -1;
  std::vector<sLONG> fFields;
};

VError ValidateItems(runtimeq7Link* link, int32_t first, int16_t& outLanguageCode, bool& outAllArrays,
                     BoundTargets& out) {
  // The default language code for failures that get no more specific one below.
  outLanguageCode = kODBCErr_Connection;
  outAllArrays = false;
  // Zero items are allowed, because first-1 equals the count then. With first 2 and one parameter,
  // the loop never runs and the result is VE_OK with empty targets.
  if (first < 1 || link->fParameterCount < first - 1) return MakeSQLServerError(kSQLErrWrongRowCount);
  bool arrays = false, scalars = false;
  for (int32_t n = first; n <= link->fParameterCount; ++n) {
    const VODBCBindItem item = ItemOfParameter(link, n);
    if (item.fKind == VODBCBindItem::kOther) return MakeSQLServerError(kSQLErrUnknownBindEntity);
    if (item.fKind == VODBCBindItem::kField) {
      // Fields of two different tables are refused with kODBCErr_SeveralTables.
      if (out.fTable != -1 && out.fTable != item.fTable) {
        outLanguageCode = kODBCErr_SeveralTables;
        return MakeSQLServerError(kSQLErrMixedBinds);
      }
      out.fTable = item.fTable;
      out.fFields.push_back(item.fField);
    } else {
      (IsArrayItem(item) ? arrays : scalars) = true;
      out.fSources.push_back(item.fSource);
    }
    // Checked after each item, so the first item that mixes kinds fails. For example, (field of
    // table 3; $v) fails on $v, because fTable is 3 and a source is now stored.
    if ((arrays && scalars) || (out.fTable != -1 && !out.fSources.empty())) {
      outLanguageCode = kODBCErr_MixedBindings;
      return MakeSQLServerError(kSQLErrMixedBinds);
    }
  }
  // True only when at least one array was given; the check above has already ruled out scalars. An
  // empty list gives false.
  outAllArrays = arrays;
  return VE_OK;
}

// The placeholders of a preprocessed statement as bound items.
std::vector<VODBCBindItem> PlaceholderItems(runtimeq7Link* link, const VStmtPreprocessor& preprocessor) {
  // One item per placeholder, in the preprocessor's order, so positions line up with its output
  // statement.
  std::vector<VODBCBindItem> items;
  for (const VStmtPlaceholder& placeholder : preprocessor.GetPlaceholders()) {
    VODBCBindItem item;
    if (placeholder.fKind == VStmtPlaceholder::kField) {
      // A field placeholder whose table has no context here leaves an item without a source.
      if (VDBTableContext* table = link->GetTableContext(placeholder.fTable)) {
        item.fSource = VRefPtr<VDataSource>::Adopt(new VDataSource_field(table, placeholder.fField, kDSOption_Convert));
        item.fKind = VODBCBindItem::kField;
        item.fTable = placeholder.fTable;
        item.fField = placeholder.fField;
      }
    } else {
      // Rebuilds the text of the reference so RetainReferenceSource can parse it. For example,
      // local array a with element 3 becomes "$a{3}"; a process variable gets no prefix.
      VString written = placeholder.fScope == VStmtPlaceholder::kLocal          ? VString("$")
                        : placeholder.fScope == VStmtPlaceholder::kInterprocess ? VString("<>")
                                                                                : VString();
      written.AppendString(placeholder.fName);
      if (placeholder.fElement >= 0) written.AppendString(VString("{" + std::to_string(placeholder.fElement) + "}"));
      item.fSource = VRefPtr<VDataSource>::Adopt(RetainReferenceSource(link, written));
      if (item.fSource) item.fKind = VODBCBindItem::kVariable;
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

// Registers only the five ODBC-named commands. Each tries the SQL-server form first and then the
// ODBC connection.
void RegisterSQLStatementCommands() {
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_ODBC_Execute),  Q7_ROUTINE(do_ODBC_IsEOF),      Q7_ROUTINE(do_ODBC_LoadRow),
      Q7_ROUTINE(do_ODBC_SetParam), Q7_ROUTINE(do_ODBC_CancelLoad),
  };
  RegisterCommandRoutines(kRoutines);
}

// Runs the same validation, then stores the targets: the fields when any field was given, else the
// sources with the all-arrays flag. With no items this stores an empty, non-array source list.
VError ValidateBindsForExecute(runtimeq7Link* link, int32_t first, int16_t& outLanguageCode, bool& outAllArrays,
                               VODBC_SQL_BindingsForExecute& outTargets) {
  BoundTargets targets;
  const VError error = ValidateItems(link, first, outLanguageCode, outAllArrays, targets);
  if (error) return error;
  if (targets.fTable != -1)
    outTargets.StoreBindFields(targets.fTable, std::move(targets.fFields));
  else
    outTargets.StoreBindSources(std::move(targets.fSources), outAllArrays);
  return VE_OK;
}

// ------------------------------------------------------------------------------------------------
// The SQL-server forms

bool do_ODBC_SQL_Execute(runtimeq7Link* link) {
  // No session means this is not the SQL-server path: false lets the caller use the ODBC
  // connection.
  VODBC_SQL_BindingsForExecute* session = SQLSession(link);
  if (!session) return false;
  CSQLServer* server = GetSQLServerComponent();
  // Checked before anything else, so a session in error refuses even a well-formed statement.
  if (RefusedAfterError(link, session, "Could not recover from previous errors.")) return true;
  // One open statement per session; CancelLoad resets the session.
  if (session->HasOpenStatement()) {
    Fail(link, session, MakeSQLServerError(kSQLErrStatementOpen), "Statement already opened.");
    return true;
  }
  int16_t languageCode = 0;
  bool allArrays = false;
  BoundTargets targets;
  // Target items from parameter 2 on are validated before the statement is prepared, so bad binds
  // fail without touching the server.
  if (VError error = ValidateItems(link, 2, languageCode, allArrays, targets)) {
    Fail(link, session, languageCode, error, VString("Validation of execution binds failed."));
    return true;
  }
  VString text;
  GetStringParam(link, 1, text);
  CSQLQ7Connection* remote = session->GetRemoteConnection();
  // A statement for a remote server is read here, in a session of its own, for its references.
  sLONG8 id = session->GetConnectionNumber();
  // For a remote server the statement is parsed in a local session opened here, whose number id
  // then holds. The login's own session is left untouched.
  if (remote) {
    if (VError error = OpenProcessSQLSession(link, nullptr, nullptr, id)) {
      Fail(link, session, kODBCErr_SQLServer, error, VString("Failed to create SQL session"));
      return true;
    }
  }
  // Closes the parsing session on every return below in the remote case. -1 means nothing to
  // close, since the local form uses the login's own connection, which must stay open.
  struct LocalSession {
    CSQLServer* server;
    sLONG8 id;
    ~LocalSession() {
      if (id >= 0) server->CloseSQLConnection(id);
    }
  } parsing{server, remote ? id : -1};
  VSQLPreparedInfo info;
  VError error = server->PrepareSQLStatement(id, text, info);
  // Text that gives nothing to run counts as success, and no statement is opened.
  if (error == MakeSQLServerError(kSQLErrNothingToRun)) {
    SetOKVariable(link, true);
    return true;
  }
  if (error) {
    Fail(link, session, kODBCErr_SQLServer, error, info.fErrorText);
    return true;
  }
  // Several statements in one text are refused even when each would be valid.
  if (info.fStatementCount > 1) {
    Fail(link, session, MakeSQLServerError(kSQLErrOneCommand), "Only one command at a time can be executed.");
    return true;
  }
  const VSQLReferenceList references = SQLReferenceList(info.fParameters);
  // Command parameters are validated against the session only when the statement has references or
  // an INTO clause. An empty error text gets a generic one.
  if (!references.empty() || info.fIntoPosition != -1) {
    VString errorText;
    if (ValidateCommandParameters(link, info.fKind, references, *session, -1, &errorText, nullptr, false) != VE_OK) {
      if (errorText.IsEmpty()) errorText = VString("Validation of command parameters failed.");
      Fail(link, session, kODBCErr_SQLServer, MakeSQLServerError(kSQLErrCannotEvaluate), errorText);
      return true;
    }
  }
  // base may be null when there is no host database; it is passed on as it is.
  VQ7Database* database = link->GetHostDatabase();
  CStrataBase* base = database ? database->GetStrataBase() : nullptr;
  sLONG8 rows = 0, columns = 0;
  VRefPtr<VSQLQ7ResultSet> result;
  VString errorText;
  if (remote) {
    // Only statement 0 of the parsing session is run, on the remote connection. Its rows come back
    // as a result set that this routine adopts.
    const VSQLPreparedStatement* prepared = server->GetPreparedStatement(id, 0);
    VSQLQ7ResultSet* raw = nullptr;
    error = prepared ? SQL_Executor_Remote(link, prepared->fText, remote, session, references, errorText, nullptr, base,
                                           raw, rows, columns)
                     : MakeSQLServerError(kSQLErrNoStatement);
    result = VRefPtr<VSQLQ7ResultSet>::Adopt(raw);
  } else {
    std::vector<std::unique_ptr<VValueSingle>> values;
    // The local form runs statement 0 on the login's connection. Its rows stay on the server, and
    // only the counts come back here.
    error = ODBC_SQL_Executor(link, server, id, 0, session, references, rows, columns, values, nullptr, base);
  }
  // The explicit parameters were this statement's.
  session->ExplicitParameters().clear();
  if (error) {
    Fail(link, session, kODBCErr_SQLServer, error, errorText);
    return true;
  }
  // The targets: the items given, else the statement's own INTO clause.
  if (targets.fTable != -1) {
    // Items given to the command take precedence over any INTO clause.
    session->StoreBindFields(targets.fTable, std::move(targets.fFields));
  } else if (!targets.fSources.empty() || info.fIntoTargets.empty()) {
    // No items and no INTO clause store an empty source binding, so LoadRecord later finds nothing
    // bound.
    session->StoreBindSources(std::move(targets.fSources), allArrays);
  } else {
    VError stored = session->StoreBindDefinitions(info.fIntoTargets, -1, link, base, false);
    // A zero VError is success. When the first INTO target is an array, the targets are stored
    // again in array mode.
    if (!stored) {
      auto first = VRefPtr<VDataSource>::Adopt(session->RetainBoundSource(link, 0));
      const uint8_t kind = first ? first->GetValueKind() : uint8_t(kCV_Undefined);
      if (SQLElementKind(kind) != kind) stored = session->StoreBindDefinitions(info.fIntoTargets, -1, link, base, true);
    }
    if (stored) {
      Fail(link, session, kODBCErr_SQLServer, stored, VString("Failed to store bind defintions."));
      return true;
    }
  }
  // The statement opens only after targets are stored. In the local form result stays null, which
  // is how LoadRecord chooses the local loaders.
  session->OpenStatement(rows, columns);
  session->SetResultSet(result.Get());
  SetOKVariable(link, true);
  return true;
}

// rows arrives from do_ODBC_LoadRow, already at least -1.
bool do_ODBC_SQL_LoadRecord(runtimeq7Link* link, sLONG8 rows) {
  VODBC_SQL_BindingsForExecute* session = SQLSession(link);
  if (!session) return false;
  if (RefusedAfterError(link, session, "Could not recover from previous errors.")) return true;
  if (!session->HasOpenStatement()) {
    Fail(link, session, MakeSQLServerError(kSQLErrNotExecuted), "Statement has not been executed yet.");
    return true;
  }
  // Nothing bound means nothing to load: OK is 1, even at the end of the result.
  if (session->GetBoundCount() == 0) {
    SetOKVariable(link, true);
    return true;
  }
  // No remaining rows is an error here. do_ODBC_SQL_IsEOF is how a method tests for this
  // beforehand.
  if (session->GetRemainingRows() <= 0) {
    Fail(link, session, MakeSQLServerError(kSQLErrLoadEOF), "Reached result's EOF.");
    return true;
  }
  const sLONG8 id = session->GetConnectionNumber();
  VError error;
  // The rows of a remote statement come from its result set.
  VSQLQ7ResultSet* remote = session->GetResultSet();
  // Six loaders: remote or local by whether a result set is held, then scalar, array or column
  // binding. Only the array and column loaders take the row count.
  if (remote && session->IsScalar())
    error = SQL_LoadRecordToScalarVars(link, *session, remote, nullptr);
  else if (remote && session->IsArray())
    error = SQL_LoadRecordsToArrayVars(link, CSQLServerTypes::SQL_COMMAND_SELECT, *session, remote, false, rows, nullptr);
  else if (remote)
    error = SQL_LoadRecordsToColumns(link, *session, remote, false, rows);
  else if (session->IsScalar())
    error = do_ODBC_SQL_LoadRecordToScalarVars(link, *session, id, 0, nullptr);
  else if (session->IsArray())
    error = do_ODBC_SQL_LoadRecordToArrayVars(link, *session, id, 0, false, rows, nullptr);
  else
    error = do_ODBC_SQL_LoadRecordToColumns(link, *session, id, 0, false, rows);
  if (error)
    Fail(link, session, error, "Failed to update bound entities.");
  else
    SetOKVariable(link, true);
  return true;
}

bool do_ODBC_SQL_CancelLoad(runtimeq7Link* link) {
  VODBC_SQL_BindingsForExecute* session = SQLSession(link);
  if (!session) return false;
  if (RefusedAfterError(link, session, "Could not recover from previous errors.")) return true;
  if (!session->HasOpenStatement()) {
    Fail(link, session, MakeSQLServerError(kSQLErrNotExecuted), "Statement has not been executed yet.");
    return true;
  }
  // Requires an open statement, like LoadRecord.
  session->Reset();
  SetOKVariable(link, true);
  return true;
}

bool do_ODBC_SQL_IsEOF(runtimeq7Link* link) {
  VODBC_SQL_BindingsForExecute* session = SQLSession(link);
  if (!session) return false;
  // Set first, so every refusal below leaves true as the command's result.
  returnBool(link, true);
  if (RefusedAfterError(link, session, "Could not recover from previos errors.")) return true;
  if (!session->HasOpenStatement()) {
    Fail(link, session, MakeSQLServerError(kSQLErrNotExecuted), "Statement has not been executed yet.");
    return true;
  }
  // EOF when no rows remain, including a statement that returned none.
  returnBool(link, session->GetRemainingRows() <= 0);
  SetOKVariable(link, true);
  return true;
}

// Adds one explicit parameter for the next execute, which clears the list whatever its outcome.
bool do_ODBC_SQL_SetParameter(runtimeq7Link* link) {
  VODBC_SQL_BindingsForExecute* session = SQLSession(link);
  if (!session) return false;
  if (RefusedAfterError(link, session, "Could not recover from previous errors.")) return true;
  const VODBCBindItem item = ItemOfParameter(link, 1);
  VSQLExplicitParameter parameter;
  vardef variable{};
  if (item.fKind == VODBCBindItem::kField) {
    parameter.fKind = VSQLExplicitParameter::kColumn;
    parameter.fTable = item.fTable;
    parameter.fField = item.fField;
  } else if (item.fKind == VODBCBindItem::kVariable && IsArrayItem(item) && GetVariableParam(link, 1, &variable, false)) {
    // An array is read when the statement runs, one element per parameter set.
    parameter.fKind = VSQLExplicitParameter::kVariable;
    // Scope 0 gives "$" and scope 2 gives "<>"; any other scope gives no prefix. This rebuilds the
    // written name so the array is found again when the statement runs.
    parameter.fVariable = (variable.scope == 0 ? VString("$") : variable.scope == 2 ? VString("<>") : VString()) +
                          GetVarDefName(variable);
  } else if (item.fKind == VODBCBindItem::kVariable) {
    // Any other variable gives its value now: a later change does not reach the statement.
    ChampVar cell{};
    BuildEmptyCV(kCV_Undefined, 0, cell);
    VValueSingle* value = nullptr;
    // A failed read, an undefined value or a null value leaves value null. The parameter then
    // carries no value.
    if (item.fSource->GetValue(&cell) == kDS_OK && cell.kind != kCV_Undefined && cell.kind != kCV_Null)
      CVToVValue(cell, &value);
    parameter.fKind = VSQLExplicitParameter::kValue;
    parameter.fValue.reset(value);
  } else {
    Fail(link, session, MakeSQLServerError(kSQLErrUnknownBindEntity), "Unknown bind entity.");
    return true;
  }
  // Parameters are kept in call order.
  session->ExplicitParameters().push_back(std::move(parameter));
  SetOKVariable(link, true);
  return true;
}

// ------------------------------------------------------------------------------------------------
// The commands and their ODBC forms

int16_t do_ODBC_Execute_Handler(runtimeq7Link* link, const VString& statement, const std::vector<VODBCBindItem>& columns) {
  ODBCCommands* commands = ODBCCommands::Get();
  // No connection: the error goes through Procerr, and also to Report when the commands object
  // exists; 1 is returned.
  if (!commands || !commands->GetConnection()) {
    ODBCCommands::Procerr(kODBCErr_NoConnection, nullptr);
    if (commands) commands->Report(kODBCErr_NoConnection);
    return 1;
  }
  // Earlier commands' errors are flushed before this one runs.
  commands->FlushErrors();
  VStmtPreprocessor preprocessor(statement, GetLinkContext(link));
  // Comments are skipped before Start, so placeholders written inside comments do not become
  // items.
  preprocessor.SkipComments();
  preprocessor.Start();
  return commands->Execute(preprocessor.GetOutputStatement(), PlaceholderItems(link, preprocessor), columns);
}

void do_ODBC_Execute_Handler(runtimeq7Link* link, int32_t firstItem) {
  std::vector<VODBCBindItem> columns;
  // Every parameter from firstItem on becomes a target column as it is, without the mixing checks
  // of the SQL-server form.
  for (int32_t n = firstItem; n <= link->fParameterCount; ++n) columns.push_back(ItemOfParameter(link, n));
  VString text;
  GetStringParam(link, 1, text);
  do_ODBC_Execute_Handler(link, text, columns);
}

void do_ODBC_Execute(runtimeq7Link* link) {
  // True means the SQL-server form handled the command, OK included.
  if (do_ODBC_SQL_Execute(link)) return;
  do_ODBC_Execute_Handler(link, 2);
  _do_odbc_updateOK(link);
}

int do_ODBC_LoadRow_Handler(sLONG8 rows, runtimeq7Link* link) {
  (void)link;  // no form holds list boxes here
  ODBCCommands* commands = ODBCCommands::Get();
  if (!commands || !commands->GetConnection()) {
    ODBCCommands::Procerr(kODBCErr_NoConnection, nullptr);
    return 1;
  }
  commands->FlushErrors();
  // A count of 0, or a result already at EOF, loads nothing and reports success.
  if (rows == 0 || commands->IsEOF()) return 1;
  bool failed = false;
  // -1 loads until EOF. For example, rows 3 with 2 remaining loads 2, breaks at EOF and reports
  // success. EndLoad runs after a failure too.
  for (sLONG8 loaded = 0; rows == -1 || loaded < rows; ++loaded) {
    if (commands->IsEOF()) break;
    if (commands->LoadRow() != 0) {
      failed = true;
      break;
    }
  }
  commands->EndLoad();
  return failed || commands->HasFailed() ? 0 : 1;
}

void do_ODBC_LoadRow(runtimeq7Link* link) {
  sLONG8 rows = 1;
  // One row when no count is given.
  if (link->fParameterCount >= 1) rows = GetLongParam(link, 1);
  // Checked before either form, so both the SQL-server and the ODBC path reject counts below -1
  // the same way.
  if (rows < -1) {
    const VString text("ODBC LOAD RECORDS: Wrong parameter - should be -1(ODBC all records)<=Parameter<=2E9");
    ODBC_SQL_HandleError(link->fBlock, kODBCErr_Statement, MakeSQLServerError(kSQLErrWrongRowCount), nullptr, &text);
    SetOKVariable(link, false);
    return;
  }
  if (do_ODBC_SQL_LoadRecord(link, rows)) return;
  SetOKVariable(link, do_ODBC_LoadRow_Handler(rows, link) != 0);
}

void do_ODBC_CancelLoad_Handler(runtimeq7Link* link, bool flushErrors) {
  (void)link;
  ODBCCommands* commands = ODBCCommands::Get();
  if (!commands || !commands->GetConnection()) {
    ODBCCommands::Procerr(kODBCErr_NoConnection, nullptr);
    if (commands) commands->Report(kODBCErr_NoConnection);
    return;
  }
  // do_ODBC_CancelLoad always asks for the flush; the flag lets other callers keep earlier errors.
  if (flushErrors) commands->FlushErrors();
  commands->CancelLoadRow();
}

void do_ODBC_CancelLoad(runtimeq7Link* link) {
  if (do_ODBC_SQL_CancelLoad(link)) return;
  do_ODBC_CancelLoad_Handler(link, true);
  _do_odbc_updateOK(link);
}

void do_ODBC_IsEOF(runtimeq7Link* link) {
  if (do_ODBC_SQL_IsEOF(link)) return;
  ODBCCommands* commands = ODBCCommands::Get();
  // Without the ODBC commands object, EOF is reported as true.
  if (!commands) {
    ODBCCommands::Procerr(kODBCErr_NoConnection, nullptr);
    returnBool(link, true);
    return;
  }
  commands->FlushErrors();
  // A missing connection is reported, but the result is still whatever IsEOF gives.
  if (!commands->GetConnection()) commands->Report(kODBCErr_NoConnection);
  returnBool(link, commands->IsEOF());
  _do_odbc_updateOK(link);
}

void do_ODBC_SetParam(runtimeq7Link* link) {
  if (do_ODBC_SQL_SetParameter(link)) return;
  ODBCCommands* commands = ODBCCommands::Get();
  if (!commands) {
    ODBCCommands::Procerr(kODBCErr_NoConnection, nullptr);
    return;
  }
  commands->FlushErrors();
  // The direction defaults to 1 when no second parameter is given. It is narrowed to 16 bits.
  const int16_t direction = link->fParameterCount >= 2 ? int16_t(GetLongParam(link, 2)) : int16_t(1);
  commands->AddParam(ItemOfParameter(link, 1), direction);
  _do_odbc_updateOK(link);
}
