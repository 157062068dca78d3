// Embedded SQL blocks: routing, the statement loop in a session of the SQL server, EXECUTE IMMEDIATE,
// the errors, and the block's opening and closing lines.
#include "sql/sql_blocks.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "components/sqls/sql_server.h"
#include "components/sqls/sql_statement_text.h"
#include "engine/strata_base.h"
#include "engine/strata_structure.h"
#include "core/value/champvar.h"
#include "core/value/conversions.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/runtime_link.h"
#include "language/syntax/definition/command_table.h"
#include "platform/basalt/vvalue_single.h"
#include "process/controller_task.h"
#include "sql/odbc/odbc_connection.h"
#include "sql/sql_command_parameters.h"
#include "sql/sql_compiled_statement_info.h"
#include "sql/sql_executor.h"
#include "sql/sql_host.h"
#include "sql/sql_remote_connections.h"
#include "sql/sql_login_commands.h"
#include "sql/sql_result_loaders.h"
#include "sql/sql_sessions.h"
#include "structure/q7_database.h"

using namespace kelp;

namespace {

// The identifier of a block session made for pass-through (no session of the SQL server behind it).
constexpr sLONG8 kPassThroughSession = -200;

using SessionRef = VRefPtr<VBeginEndSQLSession>;

SessionRef BlockSession(VDBLanguageContext* context) {
  return context ? SessionRef::Adopt(context->RetainBeginEndSQLSession()) : SessionRef();
}

bool IsPassThrough(const VBeginEndSQLSession* session) { return session && !session->GetPassThroughDNS().IsEmpty(); }

// The process's ODBC connection also serves its blocks: its login was given "*".
ODBCCommands* ODBCForBlocks() {
  ODBCCommands* commands = ODBCCommands::Get();
  return commands && commands->GetConnection() && commands->IsStar() ? commands : nullptr;
}

// The compiled form of a call: "*" as parameter 2, the compiled statement information after it.
bool IsCompiledCall(runtimeq7Link* link) { return link->fParameterCount >= 2 && IsStarParam(link, 2); }

void Raise(runtimeq7Link* link, VError code, const VString& message, const VString* sql = nullptr, int32_t line = 0,
           int32_t position = 0) {
  procerrBeginEndSQL(link->fBlock, code, message, sql, line, position, false);
}

// The text of the first error on the task's error stack, or nothing.
VString FirstStackedErrorText() {
  const auto& errors = GetCurrentErrorContext().GetErrors();
  if (errors.empty()) return VString();
  // The component's own words first, else the error's description.
  VString text = errors.front()->GetParameter(VString("error_text"));
  if (text.IsEmpty()) errors.front()->GetErrorDescription(text);
  return text;
}

void HandleBeginEndSQLError(runtimeq7Link* link, VError code, const char* message, CSQLServer* server, sLONG8 session,
                            bool endBlock) {
  Raise(link, code, VString(message));
  SetOKVariable(link, false);
  if (server && session >= 0) server->CloseSQLConnection(session);
  if (endBlock) do_BeginEndSQL_End(link);
}

// Raises code with the component's text, else the first stacked error's, else generic; closes the
// component's session and, with forget, removes the block session from the context.
void ProcessBeginEndSQLError(runtimeq7Link* link, VError code, const VString& errorText, const char* generic,
                             CSQLServer* server, sLONG8 session, const VString* sql, int32_t line, int32_t position,
                             bool forget) {
  VString message = errorText;
  if (message.IsEmpty()) message = FirstStackedErrorText();
  if (message.IsEmpty()) message = VString(generic);
  Raise(link, code, message, sql, line, position);
  if (server && session >= 0) server->CloseSQLConnection(session);
  if (forget) {
    if (VDBLanguageContext* context = GetLinkContext(link)) context->SetBeginEndSQLSession(nullptr);
  }
}

// INTO targets that are fields ("[Table]Field" or "Table.Field", as the component lists them) are
// fields of one table: outTable gets its number and names become "Table.Field" for the bindings.
// Variables leave outTable at -1. 1414 for fields of two tables or fields mixed with variables.
VError IntoFieldsOf(runtimeq7Link* link, std::vector<VString>& names, sLONG& outTable) {
  outTable = -1;
  VQ7Database* database = link->GetHostDatabase();
  CStrataBase* base = database ? database->GetStrataBase() : nullptr;
  bool variables = false;
  for (VString& name : names) {
    std::u16string_view view = name.View();
    std::u16string_view table, field;
    if (!view.empty() && view.front() == u'[') {
      const size_t close = view.find(u']');
      if (close == std::u16string_view::npos) return MakeSQLServerError(kSQLErrCannotEvaluate);
      table = view.substr(1, close - 1);
      field = view.substr(close + 1);
    } else if (size_t dot = view.find(u'.'); dot != std::u16string_view::npos && dot > 0) {
      table = view.substr(0, dot);
      field = view.substr(dot + 1);
    } else {
      variables = true;
      continue;
    }
    if (!base) return MakeSQLServerError(kSQLErrTableNotFound);
    auto found = VRefPtr<CStrataTable>::Adopt(base->FindAndRetainTable(VString(table)));
    if (!found) return MakeSQLServerError(kSQLErrTableNotFound);
    const sLONG number = found->GetID();
    if (outTable != -1 && outTable != number) return MakeSQLServerError(kSQLErrMixedParameters);
    outTable = number;
    name = VString(table) + VString(".") + VString(field);
  }
  if (variables && outTable != -1) return MakeSQLServerError(kSQLErrMixedParameters);
  return VE_OK;
}

// The line and position (from 1) in text where a prepared statement starts.
void StatementPlace(const VString& text, const VSQLPreparedStatement& statement, int32_t& line, int32_t& position) {
  sLONG l = 0, p = 0;
  std::u16string_view view = text.View();
  size_t offset = size_t(statement.fOffset);
  while (offset < view.size() && (view[offset] == u' ' || view[offset] == u'\t' || view[offset] == u'\r' ||
                                  view[offset] == u'\n'))
    ++offset;
  SQLTextLineAndPosition(view, offset, l, p);
  line = l;
  position = p;
}

// The references of a statement checked and bound, and its INTO targets resolved: into keeps the
// names, intoTable the table when they are fields (-1 for variables).
VError PrepareBlockStatement(runtimeq7Link* link, const VSQLPreparedStatement& statement,
                             const VSQLReferenceList& references, VODBC_SQL_BindingsForExecute& bindings,
                             std::vector<VString>& into, sLONG& intoTable, VString& errorText,
                             const VSQLCompiledStatementInfo* info) {
  if (!references.empty()) {
    if (VError error = ValidateCommandParameters(link, statement.fKind, references, bindings, -1, &errorText, info, false))
      return error;
  }
  if (into.empty()) return VE_OK;
  return IntoFieldsOf(link, into, intoTable);
}

// The INTO targets bound for the rows: variables that are arrays take every row, the others one.
VError StoreIntoTargets(runtimeq7Link* link, VODBC_SQL_BindingsForExecute& bindings, std::vector<VString>& into,
                        sLONG intoTable, CStrataBase* base) {
  VError stored = bindings.StoreBindDefinitions(into, intoTable, link, base, false);
  if (!stored && intoTable == -1) {
    auto first = VRefPtr<VDataSource>::Adopt(bindings.RetainBoundSource(link, 0));
    const uint8_t kind = first ? first->GetValueKind() : uint8_t(kCV_Undefined);
    if (SQLElementKind(kind) != kind) stored = bindings.StoreBindDefinitions(into, -1, link, base, true);
  }
  return stored;
}

// One statement of a local session: its references checked and bound, run, its rows delivered into
// its INTO targets.
VError do_BeginEndSQLWorker(runtimeq7Link* link, CSQLServer* server, sLONG8 session, sLONG index,
                            const VSQLPreparedStatement& statement, VString& errorText,
                            const VSQLCompiledStatementInfo* info) {
  VQ7Database* database = link->GetHostDatabase();
  CStrataBase* base = database ? database->GetStrataBase() : nullptr;
  VODBC_SQL_BindingsForExecute bindings(session, VString());
  const VSQLReferenceList references = SQLReferenceList(statement.fParameters);
  std::vector<VString> into = statement.fIntoTargets;
  sLONG intoTable = -1;
  if (VError error = PrepareBlockStatement(link, statement, references, bindings, into, intoTable, errorText, info))
    return error;
  if (!into.empty()) {
    if (intoTable == -1) {
      VODBC_SQL_BindingsForExecute intoBindings(session, VString());
      if (VError error = ValidateCommandParameters(link, statement.fKind, SQLReferenceList(into), intoBindings, -1,
                                                   &errorText, info, true))
        return error;
    }
  }
  sLONG8 rows = 0, columns = 0;
  std::vector<std::unique_ptr<VValueSingle>> values;
  if (VError error = ODBC_SQL_Executor(link, server, session, index, &bindings, references, rows, columns, values, info, base))
    return error;
  if (into.empty()) return VE_OK;
  if (sLONG8(into.size()) > columns) {
    errorText += VString("The INTO clause names more targets than the statement has columns.");
    return MakeSQLServerError(kSQLErrCannotEvaluate);
  }
  if (VError stored = StoreIntoTargets(link, bindings, into, intoTable, base)) return stored;
  bindings.OpenStatement(rows, columns);
  if (bindings.IsArray())
    // No row leaves every array with no element.
    return do_ODBC_SQL_LoadRecordToArrayVars(link, bindings, session, index, true, -1, info);
  if (bindings.IsScalar()) return do_ODBC_SQL_LoadRecordToScalarVars(link, bindings, session, index, info);
  return do_ODBC_SQL_LoadRecordToColumns(link, bindings, session, index, true, -1);
}

// One statement of a block on a remote server: its references checked and evaluated here, the
// statement sent with its own text and the values, its rows delivered into its INTO targets.
VError do_BeginEndSQLWorker_Remote(runtimeq7Link* link, sLONG8 session, const VSQLPreparedStatement& statement,
                                   CSQLQ7Connection* connection, VString& errorText,
                                   const VSQLCompiledStatementInfo* info) {
  VQ7Database* database = link->GetHostDatabase();
  CStrataBase* base = database ? database->GetStrataBase() : nullptr;
  VODBC_SQL_BindingsForExecute bindings(session, VString());
  const VSQLReferenceList references = SQLReferenceList(statement.fParameters);
  std::vector<VString> into = statement.fIntoTargets;
  sLONG intoTable = -1;
  if (VError error = PrepareBlockStatement(link, statement, references, bindings, into, intoTable, errorText, info))
    return error;
  if (!into.empty() && intoTable == -1) {
    VODBC_SQL_BindingsForExecute intoBindings(session, VString());
    if (VError error = ValidateCommandParameters(link, statement.fKind, SQLReferenceList(into), intoBindings, -1,
                                                 &errorText, info, true))
      return error;
  }
  VSQLQ7ResultSet* raw = nullptr;
  sLONG8 rows = 0, columns = 0;
  if (VError error = SQL_Executor_Remote(link, statement.fText, connection, &bindings, references, errorText, info, base,
                                         raw, rows, columns))
    return error;
  auto result = VRefPtr<VSQLQ7ResultSet>::Adopt(raw);
  VError outcome = VE_OK;
  if (!into.empty()) {
    if (sLONG8(into.size()) > columns) {
      errorText += VString("The INTO clause names more targets than the statement has columns.");
      outcome = MakeSQLServerError(kSQLErrCannotEvaluate);
    } else {
      outcome = StoreIntoTargets(link, bindings, into, intoTable, base);
    }
    if (!outcome) {
      bindings.OpenStatement(rows, columns);
      // Fields take every row as new records made here; arrays every row (none leaves them empty);
      // variables the first row, when there is one.
      if (intoTable != -1)
        outcome = SQL_LoadRecordsToColumns(link, bindings, result.Get(), true, -1);
      else if (bindings.IsArray())
        outcome = SQL_LoadRecordsToArrayVars(link, statement.fKind, bindings, result.Get(), true, -1, info);
      else if (rows > 0)
        outcome = SQL_LoadRecordToScalarVars(link, bindings, result.Get(), info);
    }
  }
  if (result) {
    const VError closed = result->CloseAndRelease();
    if (!outcome) outcome = closed;
  }
  return outcome;
}

// EXECUTE IMMEDIATE: statement index is replaced by the statements of the text its parameter gives.
VError ExpandExecuteImmediateCommand(runtimeq7Link* link, CSQLServer* server, sLONG8 session, sLONG index,
                                     const VSQLPreparedStatement& statement, VString& outExpanded, sLONG& outCount,
                                     VString& errorText, int32_t& outLine, int32_t& outPosition,
                                     const VSQLCompiledStatementInfo* info) {
  outCount = 0;
  outLine = outPosition = 0;
  VODBC_SQL_BindingsForExecute bindings(session, VString());
  const VSQLReferenceList references = SQLReferenceList(statement.fParameters);
  if (VError error = ValidateCommandParameters(link, statement.fKind, references, bindings, -1, nullptr, info, false)) {
    errorText += VString("Failed to validate EXECUTE IMMEDIATE parameter.");
    return error;
  }
  if (bindings.GetRowCount() >= 1) {
    errorText += VString("Array variable is not allowed as EXECUTE IMMEDIATE parameter.");
    return MakeSQLServerError(kSQLErrArrayImmediate);
  }
  if (bindings.GetTableNumber() >= 1) {
    errorText += VString("Column reference is not allowed as EXECUTE IMMEDIATE parameter.");
    return MakeSQLServerError(kSQLErrColumnImmediate);
  }
  std::vector<std::unique_ptr<VValueSingle>> values;
  if (references.empty() ||
      GatherCommandParameterValues(link, references, bindings, values, 0, info, false) != VE_OK || values.empty()) {
    errorText += VString("Failed to calculate EXECUTE IMMEDIATE parameter.");
    return MakeSQLServerError(kSQLErrCannotEvaluate);
  }
  outExpanded.Clear();
  if (values.front()) values.front()->GetString(outExpanded);
  values.clear();
  VSQLPreparedInfo expandInfo;
  const VError error = server->ExpandExecuteImmediate(session, index, outExpanded, outCount, expandInfo);
  if (error == VE_OK || error == MakeSQLServerError(kSQLErrNothingToRun) ||
      error == MakeSQLServerError(kSQLErrNothingToRunToo))
    return VE_OK;
  errorText += expandInfo.fErrorText;
  outLine = expandInfo.fErrorLine;
  outPosition = expandInfo.fErrorPosition;
  return error;
}

// The statement loop of a local block. Answers 0 or the error that stopped it, with its text, and
// the SQL text the failing statement was read from (the block's, or an EXECUTE IMMEDIATE's) with the
// line and position where it starts.
struct LoopFailure {
  VString fErrorText;
  VString fSQL;
  bool fHasSQL = false;
  int32_t fLine = 0, fPosition = 0;
};

// Runs one statement of the loop (index, statement, error text, compiled information).
using StatementWorker =
    std::function<VError(sLONG, const VSQLPreparedStatement&, VString&, const VSQLCompiledStatementInfo*)>;

VError RunStatements(runtimeq7Link* link, CSQLServer* server, sLONG8 session, const VString& text, sLONG count,
                     const std::vector<VSQLCompiledStatementInfo*>& infos, bool& outStructureChanged,
                     LoopFailure& failure, const StatementWorker& worker) {
  outStructureChanged = false;
  bool useInfo = true;
  size_t k = 0;
  sLONG pending = 0;
  // The statements still to run that an expansion produced, and the text they come from (none once
  // an expansion's statements expand again).
  sLONG fromExpansion = 0;
  VString expansion;
  bool expansionKnown = true;
  auto place = [&](const VSQLPreparedStatement& statement) {
    if (fromExpansion > 0 && !expansionKnown) return;
    failure.fSQL = fromExpansion > 0 ? expansion : text;
    failure.fHasSQL = true;
    StatementPlace(failure.fSQL, statement, failure.fLine, failure.fPosition);
  };
  for (sLONG i = 0; i < count;) {
    const VSQLPreparedStatement* statement = server->GetPreparedStatement(session, i);
    if (!statement) return MakeSQLServerError(kSQLErrNoStatement);
    // Copied: the component keeps its statements only until the next preparation or expansion.
    const VSQLPreparedStatement current = *statement;
    const VSQLCompiledStatementInfo* info = useInfo && k < infos.size() ? infos[k] : nullptr;
    if (current.fKind == CSQLServerTypes::SQL_COMMAND_DEFINITION) outStructureChanged = true;
    if (current.fKind != CSQLServerTypes::SQL_COMMAND_EXECUTE_IMMEDIATE) {
      if (VError error = worker(i, current, failure.fErrorText, info)) {
        place(current);
        return error;
      }
      if (pending == 0) {
        useInfo = true;
        ++k;
      } else {
        --pending;
      }
      if (fromExpansion > 0 && --fromExpansion == 0) expansionKnown = true;
      ++i;
      continue;
    }
    sLONG produced = 0;
    VString expanded;
    int32_t line = 0, position = 0;
    if (VError error = ExpandExecuteImmediateCommand(link, server, session, i, current, expanded, produced,
                                                     failure.fErrorText, line, position, info)) {
      if (line > 0) {
        failure.fSQL = expanded;
        failure.fHasSQL = true;
        failure.fLine = line;
        failure.fPosition = position;
      } else {
        place(current);
      }
      return error;
    }
    if (fromExpansion > 0) {
      expansionKnown = false;
      fromExpansion += produced - 1;
    } else {
      expansion = expanded;
      fromExpansion = produced;
    }
    count += produced - 1;
    pending += produced - 1;
    useInfo = false;
  }
  return VE_OK;
}

void EndCompiledBlock(runtimeq7Link* link, bool compiled) {
  if (compiled) do_BeginEndSQL_End(link);
}

// A block whose statements run on a remote server: parsed here in a local session of its own (closed
// at the end), each statement then sent with its own text. The block session and its connection
// stay. The first statement that fails stops the block: raised once, OK 0.
void BeginEndSQLRemote(runtimeq7Link* link) {
  SetOKVariable(link, true);
  const bool compiled = IsCompiledCall(link);
  if (compiled) do_BeginEndSQL_Begin(link);
  VString text;
  GetStringParam(link, 1, text);
  VDBLanguageContext* context = GetLinkContext(link);
  CSQLServer* server = GetSQLServerComponent();
  if (!server || !context) {
    HandleBeginEndSQLError(link, MakeSQLServerError(kSQLErrNoComponent), "SQL Server is not available.", nullptr, -1,
                           compiled);
    return;
  }
  SessionRef session = BlockSession(context);
  VODBC_SQL_BindingsForExecute* record = context->GetODBCBindings();
  if (!session) {
    HandleBeginEndSQLError(link, MakeSQLServerError(kSQLErrNoRemoteServer), "Remote SQL Server is not available.",
                           nullptr, -1, compiled);
    return;
  }
  // A block opened while another was in use does nothing.
  if (session->GetLastError() == sLONG8(kSQLErrNestedBlock)) {
    SetOKVariable(link, false);
    return;
  }
  CSQLQ7Connection* connection = record && record->EmbeddedSQLIsRemote() ? record->GetRemoteConnection()
                                                                          : session->GetRemoteConnection();
  if (!connection || connection->IsClosed()) {
    HandleBeginEndSQLError(link, MakeSQLServerError(kSQLErrNoRemoteServer), "Remote SQL Server is not available.",
                           nullptr, -1, compiled);
    return;
  }
  sLONG8 id = -1;
  if (VError error = OpenProcessSQLSession(link, context->GetCurrentSQLBase(), context->GetCurrentSQLBaseContext(), id)) {
    HandleBeginEndSQLError(link, error, "Failed to create SQL session", nullptr, -1, compiled);
    return;
  }
  VSQLPreparedInfo prepared;
  VError error = server->PrepareSQLStatement(id, text, prepared);
  if (error == MakeSQLServerError(kSQLErrNothingToRun) || error == MakeSQLServerError(kSQLErrNothingToRunToo)) {
    server->CloseSQLConnection(id);
    EndCompiledBlock(link, compiled);
    return;
  }
  if (error) {
    ProcessBeginEndSQLError(link, error, prepared.fErrorText, "Parsing failed.", server, id, &text,
                            prepared.fErrorLine, prepared.fErrorPosition, true);
    SetOKVariable(link, false);
    EndCompiledBlock(link, compiled);
    return;
  }
  std::vector<VSQLCompiledStatementInfo*> infos;
  std::vector<vardef> variables;
  if (compiled) ExtractSQLCompiledStatementInfo(link, infos, variables);
  bool structureChanged = false;
  LoopFailure failure;
  session->EnterRun();
  error = RunStatements(link, server, id, text, prepared.fStatementCount, infos, structureChanged, failure,
                        [&](sLONG, const VSQLPreparedStatement& statement, VString& errorText,
                            const VSQLCompiledStatementInfo* info) {
                          return do_BeginEndSQLWorker_Remote(link, id, statement, connection, errorText, info);
                        });
  session->LeaveRun();
  for (VSQLCompiledStatementInfo* info : infos) delete info;
  server->CloseSQLConnection(id);
  if (error) {
    ProcessBeginEndSQLError(link, error, failure.fErrorText,
                            error == MakeSQLServerError(kSQLErrParsing) ? "Parsing failed." : "Execution failed.",
                            nullptr, -1, failure.fHasSQL ? &failure.fSQL : nullptr, failure.fLine, failure.fPosition,
                            false);
    SetOKVariable(link, false);
  } else {
    SetOKVariable(link, true);
  }
  if (structureChanged) CheckForStructureUpdate(link->GetHostDatabase());
  EndCompiledBlock(link, compiled);
}

}  // namespace

void RegisterSQLBlockCommands() {
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_BeginEndSQL), Q7_ROUTINE(do_BeginEndSQL_Begin), Q7_ROUTINE(do_BeginEndSQL_End),
      Q7_ROUTINE(do_TestSQL),     Q7_ROUTINE(do_QueryBySQL),
  };
  RegisterCommandRoutines(kRoutines);
}

void do_TestSQL(runtimeq7Link* link) {
  VString text;
  GetStringParam(link, 1, text);
  SetOKVariable(link, true);
  returnString(link, VString());
}

void do_BeginEndSQL(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  SessionRef session = BlockSession(context);
  VODBC_SQL_BindingsForExecute* record = context ? context->GetODBCBindings() : nullptr;
  const bool odbcForBlocks = ODBCForBlocks() != nullptr;
  // Blocks of a client of a server, or of a login that sends embedded SQL to a remote server, run on
  // that server.
  const bool remote = (IsHostDBRemote(link) && !IsPassThrough(session.Get()) && !odbcForBlocks) ||
                      (record && record->EmbeddedSQLIsRemote() && !odbcForBlocks);
  if (remote) {
    BeginEndSQLRemote(link);
    return;
  }
  const bool compiled = IsCompiledCall(link);
  if (compiled) {
    do_BeginEndSQL_Begin(link);
    session = BlockSession(context);
  }
  SetOKVariable(link, true);

  if (IsPassThrough(session.Get())) {
    VString errorText;
    if (VError error = BeginEndSQL_PassThrough(link, errorText)) {
      Raise(link, error, errorText.IsEmpty() ? VString("Failed to execute pass-through statement.") : errorText);
      SetOKVariable(link, false);
    }
    EndCompiledBlock(link, compiled);
    return;
  }
  // A block opened while another was in use does nothing.
  if (session && session->GetLastError() == sLONG8(kSQLErrNestedBlock)) {
    SetOKVariable(link, false);
    return;
  }
  VString text;
  GetStringParam(link, 1, text);
  CSQLServer* server = GetSQLServerComponent();
  if (!server || !context) {
    HandleBeginEndSQLError(link, MakeSQLServerError(kSQLErrNoComponent), "SQL Server is not available.", nullptr, -1,
                           compiled);
    return;
  }
  sLONG8 id = -1;
  if (session) {
    id = session->GetConnectionNumber();
  } else {
    if (VError error = OpenProcessSQLSession(link, context->GetCurrentSQLBase(), context->GetCurrentSQLBaseContext(), id)) {
      HandleBeginEndSQLError(link, error, "Failed to create SQL session", nullptr, -1, compiled);
      return;
    }
    session = SessionRef::Adopt(new VBeginEndSQLSession(id));
    context->SetBeginEndSQLSession(session.Get());
  }

  VSQLPreparedInfo prepared;
  VError error = server->PrepareSQLStatement(id, text, prepared);
  if (error == MakeSQLServerError(kSQLErrNothingToRun) || error == MakeSQLServerError(kSQLErrNothingToRunToo)) {
    EndCompiledBlock(link, compiled);
    return;
  }
  if (error) {
    ProcessBeginEndSQLError(link, error, prepared.fErrorText, "Parsing failed.", server, id, &text,
                            prepared.fErrorLine, prepared.fErrorPosition, true);
    SetOKVariable(link, false);
    EndCompiledBlock(link, compiled);
    return;
  }

  std::vector<VSQLCompiledStatementInfo*> infos;
  std::vector<vardef> variables;
  if (compiled) ExtractSQLCompiledStatementInfo(link, infos, variables);
  bool structureChanged = false;
  LoopFailure failure;
  session->EnterRun();
  error = RunStatements(link, server, id, text, prepared.fStatementCount, infos, structureChanged, failure,
                        [&](sLONG index, const VSQLPreparedStatement& statement, VString& errorText,
                            const VSQLCompiledStatementInfo* info) {
                          return do_BeginEndSQLWorker(link, server, id, index, statement, errorText, info);
                        });
  session->LeaveRun();
  if (structureChanged) CheckForStructureUpdate(link->GetHostDatabase());
  for (VSQLCompiledStatementInfo* info : infos) delete info;
  if (error) {
    ProcessBeginEndSQLError(link, error, failure.fErrorText,
                            error == MakeSQLServerError(kSQLErrParsing) ? "Parsing failed." : "Execution failed.", server,
                            id, failure.fHasSQL ? &failure.fSQL : nullptr, failure.fLine, failure.fPosition, true);
    SetOKVariable(link, false);
  } else {
    // A method a reference ran may have changed OK; the block itself succeeded.
    SetOKVariable(link, true);
  }
  EndCompiledBlock(link, compiled);
}

void do_BeginEndSQL_Begin(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  if (!context) return;
  SessionRef session = BlockSession(context);
  auto passThroughName = [](ODBCCommands* commands) {
    VString name;
    if (commands && commands->GetConnection()) commands->GetConnection()->GetConnStr(name);
    // A connection always has a name for the blocks to follow.
    if (name.IsEmpty()) name = VString("ODBC");
    return name;
  };
  auto makeSession = [&]() {
    if (!session) {
      session = SessionRef::Adopt(new VBeginEndSQLSession(kPassThroughSession));
      context->SetBeginEndSQLSession(session.Get());
    }
  };
  if (ODBCCommands* commands = ODBCForBlocks()) {
    makeSession();
    session->SetPassThroughDNS(passThroughName(commands));
    return;
  }
  VODBC_SQL_BindingsForExecute* record = context->GetODBCBindings();
  if (record && record->EmbeddedSQLIsRemote()) {
    makeSession();
    ODBCCommands* commands = ODBCCommands::Get();
    if (commands && commands->GetConnection()) session->SetPassThroughDNS(passThroughName(commands));
    return;
  }
  if (!IsHostDBRemote(link)) {
    if (session && !IsPassThrough(session.Get())) {
      session->SetLastError(sLONG8(kSQLErrNestedBlock));
      Raise(link, MakeSQLServerError(kSQLErrNestedBlock), VString("Nested Begin/End SQL not allowed."));
      SetOKVariable(link, false);
    }
    return;
  }
  // A client reaches its server's SQL through a connection this program does not have.
  Raise(link, MakeSQLServerError(kSQLErrNoRemoteServer), VString("Failed to connect to the remote server."));
}

void do_BeginEndSQL_End(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  SessionRef session = BlockSession(context);
  if (!session || IsHostDBRemote(link) || IsPassThrough(session.Get())) return;
  if (session->GetLastError() == sLONG8(kSQLErrNestedBlock)) {
    SetOKVariable(link, false);
    // The nested block ends here: its mark goes, so that the blocks after it run. A session still in
    // use by the block around it stays for that block; one left behind by a block that never closed
    // is closed now.
    session->SetLastError(0);
    if (session->IsRunning()) return;
  }
  if (CSQLServer* server = GetSQLServerComponent(); server && session->GetConnectionNumber() >= 0)
    server->CloseSQLConnection(session->GetConnectionNumber());
  context->SetBeginEndSQLSession(nullptr);
}
