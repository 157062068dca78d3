// The SQL server component over the engine: its sessions, preparation and queries, and its
// registration.
#include "components/sqls/sql_server.h"

#include <atomic>

#include "components/sqls/sql_change_text.h"
#include "components/sqls/sql_server_session.h"
#include "components/sqls/sql_statement_text.h"
#include "engine/strata_base.h"
#include "engine/strata_context.h"
#include "engine/strata_record.h"
#include "engine/strata_selection.h"
#include "engine/strata_sql.h"
#include "engine/strata_structure.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vref_adopt.h"
#include "platform/basalt/vvalue_single.h"

using namespace kelp;

namespace {

// The release store in SetSQLServerComponent pairs with the acquire load in GetSQLServerComponent,
// so a thread that sees the pointer also sees what was written to the server before it was stored.
std::atomic<CSQLServer*> sServer{nullptr};

using kelp::AdoptRef;

}  // namespace

// Null until a server has been set, so callers must check.
CSQLServer* GetSQLServerComponent() { return sServer.load(std::memory_order_acquire); }

void SetSQLServerComponent(CSQLServer* server) { sServer.store(server, std::memory_order_release); }

// ---------------------------------------------------------------------------------------------
// The interface's answers when a component does without an operation

VError CSQLServer::OpenSQLConnection(sLONG8&, CStrataBase*, CStrataBaseContext*, bool, sLONG,
                                     std::function<bool(sLONG)>) {
  // The base class answers each session call with kSQLErrNoSession and each result call with
  // kSQLErrNoResult, clearing its outputs where it has any, so a component that overrides only
  // part of the interface still answers the rest with an error.
  return MakeSQLServerError(kSQLErrNoSession);
}
VError CSQLServer::CloseSQLConnection(sLONG8) { return MakeSQLServerError(kSQLErrNoSession); }
VError CSQLServer::SetSessionBase(sLONG8, CStrataBase*, CStrataBaseContext*) {
  return MakeSQLServerError(kSQLErrNoSession);
}
VError CSQLServer::SetSessionMainBase(sLONG8) { return MakeSQLServerError(kSQLErrNoSession); }
VError CSQLServer::PrepareSQLStatement(sLONG8, const VString&, VSQLPreparedInfo&) {
  return MakeSQLServerError(kSQLErrNoSession);
}
const VSQLPreparedStatement* CSQLServer::GetPreparedStatement(sLONG8, sLONG) { return nullptr; }
VError CSQLServer::ExpandExecuteImmediate(sLONG8, sLONG, const VString&, sLONG& outCount, VSQLPreparedInfo&) {
  outCount = 0;
  return MakeSQLServerError(kSQLErrNoSession);
}
VError CSQLServer::ExecuteSQLStatement(sLONG8, sLONG, const std::vector<const VValueSingle*>&, sLONG&) {
  return MakeSQLServerError(kSQLErrNoSession);
}
VError CSQLServer::GetResultSize(sLONG8, sLONG&, sLONG&) { return MakeSQLServerError(kSQLErrNoResult); }
VError CSQLServer::GetResultColumnName(sLONG8, sLONG, VString& outName) {
  outName.Clear();
  return MakeSQLServerError(kSQLErrNoResult);
}
VError CSQLServer::GetResultValue(sLONG8, sLONG, sLONG, std::unique_ptr<VValueSingle>&) {
  return MakeSQLServerError(kSQLErrNoResult);
}
VError CSQLServer::LoadResultIntoFields(sLONG8, CStrataBase*, sLONG, const std::vector<sLONG>&, sLONG, sLONG, sLONG) {
  return MakeSQLServerError(kSQLErrNoResult);
}
VError CSQLServer::VisitResultValues(sLONG8 session, sLONG firstRow, sLONG rowCount, sLONG columnCount,
                                     const ResultVisitor& visit) {
  // Cells are visited row by row from firstRow, each fetched through GetResultValue, so a subclass
  // that answers only GetResultValue gets visiting too; the first error from either call stops the
  // walk.
  for (sLONG r = firstRow; r < firstRow + rowCount; ++r)
    for (sLONG c = 0; c < columnCount; ++c) {
      // Each value is owned here and destroyed after its visit, so the visitor must copy what it
      // keeps; a cell with no value is visited as null.
      std::unique_ptr<VValueSingle> value;
      if (VError error = GetResultValue(session, r, c, value)) return error;
      if (VError error = visit(r, c, value.get())) return error;
    }
  return VE_OK;
}
CStrataSelection* CSQLServer::RetainResultSelection(sLONG8) { return nullptr; }
VError CSQLServer::SetSessionRights(sLONG8, std::function<bool(sLONG)>, bool) {
  return MakeSQLServerError(kSQLErrNoSession);
}

// ---------------------------------------------------------------------------------------------
// Sessions

VSQLServer::VSQLServer() = default;
VSQLServer::~VSQLServer() = default;

// Find holds the server's lock only for the lookup and returns a shared owner, so a session closed
// meanwhile stays alive until the caller drops it; the methods below then lock the session's own
// mutex without holding the server's.
std::shared_ptr<VSQLServer::Session> VSQLServer::Find(sLONG8 session) {
  std::lock_guard<std::mutex> locker(fLock);
  auto it = fSessions.find(session);
  return it == fSessions.end() ? nullptr : it->second;
}

// Answered from the text alone, with no session.
bool VSQLServer::IsCompleteStatement(const VString& text) { return EndsWithCompleteStatement(text.View()); }

VError VSQLServer::OpenSQLConnection(sLONG8& outSession, CStrataBase* base, CStrataBaseContext* context, bool,
                                     sLONG user, std::function<bool(sLONG)> mayRead) {
  // A session needs a context and a base whose data is open; the bool argument is not used.
  if (!base || !context || !base->IsDataOpen()) return MakeSQLServerError(kSQLErrNoSession);
  auto session = std::make_shared<Session>();
  // The base and context are stored both as the main and as the current ones, so
  // SetSessionMainBase can return to them after SetSessionBase switched away.
  session->fMainBase = session->fBase = VRefPtr<CStrataBase>(base);
  session->fMainContext = session->fContext = VRefPtr<CStrataBaseContext>(context);
  session->fUser = user;
  session->fMayRead = std::move(mayRead);
  std::lock_guard<std::mutex> locker(fLock);
  // Ids are taken from fNext and advanced under the lock, so two concurrent opens get different
  // ids.
  outSession = fNext++;
  fSessions[outSession] = std::move(session);
  return VE_OK;
}

VError VSQLServer::CloseSQLConnection(sLONG8 session) {
  std::lock_guard<std::mutex> locker(fLock);
  // erase returns how many entries it removed, so an unknown or already closed id gives
  // kSQLErrNoSession; a call still holding the session from Find keeps it until that call returns.
  return fSessions.erase(session) ? VE_OK : MakeSQLServerError(kSQLErrNoSession);
}

VError VSQLServer::SetSessionBase(sLONG8 id, CStrataBase* base, CStrataBaseContext* context) {
  std::shared_ptr<Session> session = Find(id);
  if (!session || !base || !context) return MakeSQLServerError(kSQLErrNoSession);
  std::lock_guard<std::mutex> locker(session->fLock);
  // Only the current base and context change; the main ones stay for SetSessionMainBase.
  session->fBase = VRefPtr<CStrataBase>(base);
  session->fContext = VRefPtr<CStrataBaseContext>(context);
  return VE_OK;
}

VError VSQLServer::SetSessionMainBase(sLONG8 id) {
  std::shared_ptr<Session> session = Find(id);
  if (!session) return MakeSQLServerError(kSQLErrNoSession);
  std::lock_guard<std::mutex> locker(session->fLock);
  // Restores the base and context stored at open.
  session->fBase = session->fMainBase;
  session->fContext = session->fMainContext;
  return VE_OK;
}

// ---------------------------------------------------------------------------------------------
// Preparation and queries

namespace {

// The component's error for a statement the engine refused or could not run.
VError ErrorOf(StrataSQLFailure failure) {
  // kRun, and any value not listed, leaves the switch and ends as kSQLErrRun.
  switch (failure) {
    case StrataSQLFailure::kNone: return VE_OK;
    case StrataSQLFailure::kSyntax: return MakeSQLServerError(kSQLErrSyntax);
    case StrataSQLFailure::kNotReadable: return MakeSQLServerError(kSQLErrNotReadable);
    case StrataSQLFailure::kNotQuery: return MakeSQLServerError(kSQLErrNotAQuery);
    case StrataSQLFailure::kTooMany: return MakeSQLServerError(kSQLErrOneCommand);
    case StrataSQLFailure::kNoData: return MakeSQLServerError(kSQLErrNoSession);
    case StrataSQLFailure::kRun: break;
  }
  return MakeSQLServerError(kSQLErrRun);
}

// The text of a failure as the session's user reads it.
VString FailureText(const StrataSQLResult& result) {
  // For kNotReadable, and for kNotQuery with a message, the engine's message is a table's name,
  // which is quoted into the sentence; other kinds show the message as the engine wrote it.
  switch (result.fFailure) {
    case StrataSQLFailure::kNotReadable: return VString("No access to the table \"" + result.fMessage.ToUTF8() + "\".");
    case StrataSQLFailure::kNotQuery:
      return VString(result.fMessage.IsEmpty() ? std::string("Only queries can be run.")
                                               : "No table named \"" + result.fMessage.ToUTF8() + "\" can be read.");
    case StrataSQLFailure::kTooMany: return VString("Only one command at a time can be executed.");
    case StrataSQLFailure::kNoData: return VString("The database has no data open.");
    default: return result.fMessage;
  }
}

// A statement of a text as the session keeps it.
VSQLPreparedStatement Kept(const SQLStatementText& statement) {
  // Copies the parts of a split statement that the session keeps for later runs, narrowing fOffset
  // to sLONG.
  VSQLPreparedStatement kept;
  kept.fText = VString(statement.fText);
  kept.fEngineText = VString(statement.fEngineText);
  kept.fParameters = statement.fParameters;
  kept.fIntoTargets = statement.fIntoTargets;
  kept.fKind = statement.fKind;
  kept.fOffset = sLONG(statement.fOffset);
  return kept;
}

}  // namespace

std::function<bool(sLONG)> SessionReadRights(const VSQLServer::Session& session, bool useRights) {
  // The session's read test is given only when access rights are in use; otherwise the function is
  // empty.
  return useRights ? session.fMayRead : std::function<bool(sLONG)>();
}

VError ThrowSQLServerError(uLONG number, const VString& text) {
  const VError code = MakeSQLServerError(number);
  // AdoptRef takes the reference made by new, so the error object is released when pushed goes out
  // of scope.
  auto pushed = AdoptRef(new VErrorBase(code));
  // The text is attached under "error_text" only when there is some.
  if (!text.IsEmpty()) pushed->SetParameter(VString("error_text"), text);
  _ThrowError(pushed.Get());
  // The code is returned so a caller can throw and return in one statement.
  return code;
}

VError ThrowSQLFailure(const StrataSQLResult& result) {
  const VError code = ErrorOf(result.fFailure);
  // The failure is mapped to the component's code, and NumberOfError recovers the number that is
  // thrown with the user-facing text.
  ThrowSQLServerError(NumberOfError(code), FailureText(result));
  return code;
}

bool StoreFieldValue(CStrataRecord& record, sLONG field, const VValueSingle* value) {
  // A null value sets the field to null; otherwise the value is converted into the record's own
  // field value through FromValue and the field is marked changed. False when the field is missing
  // or the conversion fails.
  if (!value) return record.SetFieldToNull(field) == VE_OK;
  VValueSingle* target = record.GetFieldValue(field);
  if (!target || target->FromValue(*value) != VE_OK) return false;
  record.TouchField(field);
  return true;
}

VError VSQLServer::PrepareSQLStatement(sLONG8 id, const VString& text, VSQLPreparedInfo& outInfo) {
  // outInfo is reset and the session's statements are dropped before anything else, so nothing
  // from an earlier preparation can be executed after this call fails.
  outInfo = VSQLPreparedInfo();
  std::shared_ptr<Session> session = Find(id);
  if (!session) return MakeSQLServerError(kSQLErrNoSession);
  std::lock_guard<std::mutex> locker(session->fLock);
  session->fStatements.clear();
  // The length is checked before splitting, as VString counts characters.
  if (text.GetLength() > fMaxStatementLength) {
    outInfo.fErrorText = VString("The statement is longer than " + std::to_string(fMaxStatementLength) + " characters.");
    return MakeSQLServerError(kSQLErrTooLong);
  }
  std::vector<SQLStatementText> statements = SplitSQLStatements(text.View());
  // A text that splits into no statement is refused.
  if (statements.empty()) return MakeSQLServerError(kSQLErrNothingToRun);
  outInfo.fStatementCount = sLONG(statements.size());
  for (size_t i = 0; i < statements.size(); ++i) {
    SQLStatementText& statement = statements[i];
    // The < 0 test keeps the index of the first statement that has INTO targets.
    if (!statement.fIntoTargets.empty() && outInfo.fIntoPosition < 0) outInfo.fIntoPosition = sLONG(i);
    session->fStatements.push_back(Kept(statement));
  }
  // Only the first statement's parameters, INTO targets and kind are reported.
  const SQLStatementText& first = statements.front();
  outInfo.fParameters = first.fParameters;
  outInfo.fIntoTargets = first.fIntoTargets;
  outInfo.fKind = first.fKind;

  // The first statement is checked against the base now, the others when they run (an earlier one
  // may make what a later one reads). A change or a structure statement is read now; its names are
  // checked when it runs.
  std::u16string why;
  bool readable = true;
  if (first.fKind == SQL_COMMAND_INSERT || first.fKind == SQL_COMMAND_UPDATE || first.fKind == SQL_COMMAND_DELETE) {
    SQLChangeStatement change;
    // Only whether the text reads, and the reason when it does not, are kept here; the parsed
    // parts are dropped.
    readable = ParseChangeStatement(first.fEngineText, change, why);
  } else if (first.fKind == SQL_COMMAND_DEFINITION) {
    SQLDefinitionStatement definition;
    readable = ParseDefinitionStatement(first.fEngineText, definition, why);
  } else if (first.fKind == SQL_COMMAND_TRANSACTION) {
    readable = ParseTransactionStatement(first.fEngineText) != SQLTransactionVerb::kNone;
    if (!readable) why = u"A transaction statement is START, COMMIT or ROLLBACK [TRANSACTION].";
  }
  if (!readable) {
    outInfo.fErrorText = VString(why);
    // Where the statement's first word stands.
    size_t start = first.fEngineText.find_first_not_of(u" \t\r\n\f");
    // Example: engine text "  DELETE FROM t" gives start 2, and fSourceOffsets[2] is where the D
    // stands in text; an engine text of only spaces gives npos, past the table, so the statement's
    // own fOffset is used.
    size_t offset = start < first.fSourceOffsets.size() ? first.fSourceOffsets[start] : first.fOffset;
    SQLTextLineAndPosition(text.View(), offset, outInfo.fErrorLine, outInfo.fErrorPosition);
    // The statements are cleared, so a syntax error leaves nothing to execute.
    session->fStatements.clear();
    return MakeSQLServerError(kSQLErrSyntax);
  }
  // Only a SELECT goes to the engine at preparation, with fPrepareOnly set, through the session's
  // current context and its read test.
  if (first.fKind != SQL_COMMAND_SELECT) return VE_OK;
  StrataSQLRequest request;
  request.fText = VString(first.fEngineText);
  request.fMayRead = SessionReadRights(*session, fUseAccessRights);
  request.fPrepareOnly = true;
  StrataSQLResult result;
  VError error = StrataRunSQL(session->fContext.Get(), request, result);
  if (error == VE_OK) return VE_OK;
  // An engine error without a failure kind is returned as it is, with the statements kept and no
  // error text.
  if (result.fFailure == StrataSQLFailure::kNone) return error;
  outInfo.fErrorText = FailureText(result);
  size_t offset = first.fOffset;
  // The engine's offset counts in the engine text; fSourceOffsets maps it back to the written
  // text, and without a usable offset the statement's start is shown.
  if (result.fOffset >= 0 && size_t(result.fOffset) < first.fSourceOffsets.size())
    offset = first.fSourceOffsets[size_t(result.fOffset)];
  SQLTextLineAndPosition(text.View(), offset, outInfo.fErrorLine, outInfo.fErrorPosition);
  session->fStatements.clear();
  return ErrorOf(result.fFailure);
}

const VSQLPreparedStatement* VSQLServer::GetPreparedStatement(sLONG8 id, sLONG index) {
  std::shared_ptr<Session> session = Find(id);
  if (!session) return nullptr;
  // The lock covers only the bounds check, and the pointer is read after it is released; any later
  // call that changes fStatements, such as PrepareSQLStatement or ExpandExecuteImmediate, makes it
  // dangle.
  std::lock_guard<std::mutex> locker(session->fLock);
  // The statement lives as long as the session's preparation: the caller uses it before the next.
  return index >= 0 && size_t(index) < session->fStatements.size() ? &session->fStatements[size_t(index)] : nullptr;
}

VError VSQLServer::ExpandExecuteImmediate(sLONG8 id, sLONG index, const VString& text, sLONG& outCount,
                                          VSQLPreparedInfo& outInfo) {
  outCount = 0;
  outInfo = VSQLPreparedInfo();
  std::shared_ptr<Session> session = Find(id);
  if (!session) return MakeSQLServerError(kSQLErrNoSession);
  std::lock_guard<std::mutex> locker(session->fLock);
  // The index must name a statement of the current preparation.
  if (index < 0 || size_t(index) >= session->fStatements.size()) return MakeSQLServerError(kSQLErrNoStatement);
  // Too long a text is refused before the list changes.
  if (text.GetLength() > fMaxStatementLength) {
    outInfo.fErrorText = VString("The statement is longer than " + std::to_string(fMaxStatementLength) + " characters.");
    return MakeSQLServerError(kSQLErrTooLong);
  }
  std::vector<SQLStatementText> statements = SplitSQLStatements(text.View());
  // The statement at index is replaced in place by the statements of text: with 3 statements,
  // expanding index 1 into 2 gives 4, and what was index 2 is now 3.
  auto at = session->fStatements.erase(session->fStatements.begin() + index);
  std::vector<VSQLPreparedStatement> expanded;
  for (const SQLStatementText& statement : statements) expanded.push_back(Kept(statement));
  session->fStatements.insert(at, expanded.begin(), expanded.end());
  outCount = sLONG(statements.size());
  outInfo.fStatementCount = outCount;
  // When text holds no statement, the one at index is still removed and outCount is 0.
  if (statements.empty()) return MakeSQLServerError(kSQLErrNothingToRunToo);
  // Only the first new statement is described in outInfo.
  outInfo.fParameters = statements.front().fParameters;
  outInfo.fIntoTargets = statements.front().fIntoTargets;
  outInfo.fKind = statements.front().fKind;
  return VE_OK;
}

VError VSQLServer::ExecuteSQLStatement(sLONG8 id, sLONG index, const std::vector<const VValueSingle*>& parameters,
                                       sLONG& outRows) {
  outRows = 0;
  std::shared_ptr<Session> session = Find(id);
  if (!session) return MakeSQLServerError(kSQLErrNoSession);
  std::lock_guard<std::mutex> locker(session->fLock);
  if (index < 0 || size_t(index) >= session->fStatements.size()) return MakeSQLServerError(kSQLErrNoStatement);
  // The reference points into fStatements and stays valid while the lock is held; the runners
  // below receive it under that lock.
  const VSQLPreparedStatement& statement = session->fStatements[size_t(index)];
  // The previous result is dropped before any kind runs, so after a change, a failure or any
  // statement other than SELECT, no result remains for the readers below.
  session->fHasResult = false;
  session->fResult = StrataSQLResult();
  switch (statement.fKind) {
    case SQL_COMMAND_SELECT: break;
    case SQL_COMMAND_INSERT:
    case SQL_COMMAND_UPDATE:
    // Changes, transaction statements and structure statements go to their own runners with the
    // session still locked; only SELECT falls through to the engine.
    case SQL_COMMAND_DELETE: return RunChange(*session, statement, parameters, outRows);
    case SQL_COMMAND_TRANSACTION: return RunTransaction(*session, statement);
    case SQL_COMMAND_DEFINITION: return RunDefinition(*session, statement);
    default:
      // Any other kind is thrown with this text, and its code is returned.
      return ThrowSQLServerError(kSQLErrUnsupported, VString("Only SELECT, INSERT, UPDATE, DELETE, the transaction "
                                                             "statements, CREATE, ALTER and DROP can be run."));
  }
  StrataSQLRequest request;
  request.fText = statement.fEngineText;
  request.fParameters = parameters;
  request.fMayRead = SessionReadRights(*session, fUseAccessRights);
  // The engine writes straight into the session's result, with the caller's parameters as given.
  VError error = StrataRunSQL(session->fContext.Get(), request, session->fResult);
  if (error != VE_OK) {
    // An error without a failure kind is returned without throwing; one with a kind is thrown with
    // the user-facing text.
    if (session->fResult.fFailure == StrataSQLFailure::kNone) return error;
    return ThrowSQLFailure(session->fResult);
  }
  // fHasResult is set only after a successful SELECT, and every result reader below tests it.
  session->fHasResult = true;
  outRows = sLONG(session->fResult.fRows.size());
  return VE_OK;
}

VError VSQLServer::GetResultSize(sLONG8 id, sLONG& outRows, sLONG& outColumns) {
  outRows = outColumns = 0;
  std::shared_ptr<Session> session = Find(id);
  if (!session) return MakeSQLServerError(kSQLErrNoSession);
  std::lock_guard<std::mutex> locker(session->fLock);
  // kSQLErrNoResult until a SELECT has run successfully since the last execute.
  if (!session->fHasResult) return MakeSQLServerError(kSQLErrNoResult);
  outRows = sLONG(session->fResult.fRows.size());
  outColumns = sLONG(session->fResult.fColumns.size());
  return VE_OK;
}

VError VSQLServer::GetResultColumnName(sLONG8 id, sLONG column, VString& outName) {
  outName.Clear();
  std::shared_ptr<Session> session = Find(id);
  if (!session) return MakeSQLServerError(kSQLErrNoSession);
  std::lock_guard<std::mutex> locker(session->fLock);
  // Columns count from 0 and must lie within the result's columns.
  if (!session->fHasResult || column < 0 || size_t(column) >= session->fResult.fColumns.size())
    return MakeSQLServerError(kSQLErrNoResult);
  outName = session->fResult.fColumns[size_t(column)].fName;
  return VE_OK;
}

VError VSQLServer::GetResultValue(sLONG8 id, sLONG row, sLONG column, std::unique_ptr<VValueSingle>& outValue) {
  outValue.reset();
  std::shared_ptr<Session> session = Find(id);
  if (!session) return MakeSQLServerError(kSQLErrNoSession);
  std::lock_guard<std::mutex> locker(session->fLock);
  const StrataSQLResult& result = session->fResult;
  if (!session->fHasResult || row < 0 || size_t(row) >= result.fRows.size() || column < 0 ||
      size_t(column) >= result.fColumns.size())
    return MakeSQLServerError(kSQLErrNoResult);
  // The value is cloned so the caller owns it after the lock is released; a cell with no value
  // returns VE_OK with outValue empty.
  if (const VValueSingle* value = result.fRows[size_t(row)][size_t(column)].get()) outValue.reset(value->Clone());
  return VE_OK;
}

VError VSQLServer::LoadResultIntoFields(sLONG8 id, CStrataBase* base, sLONG tableNumber,
                                        const std::vector<sLONG>& fields, sLONG rowCount, sLONG columnCount,
                                        sLONG firstRow) {
  std::shared_ptr<Session> session = Find(id);
  if (!session) return MakeSQLServerError(kSQLErrNoSession);
  std::lock_guard<std::mutex> locker(session->fLock);
  const StrataSQLResult& result = session->fResult;
  // Example: firstRow 2 and rowCount 3 need at least 5 rows; columnCount may exceed neither the
  // result's columns nor fields, and negative values are refused before the size_t sums.
  if (!session->fHasResult || firstRow < 0 || rowCount < 0 || size_t(firstRow) + size_t(rowCount) > result.fRows.size() ||
      columnCount < 0 || size_t(columnCount) > result.fColumns.size() || size_t(columnCount) > fields.size())
    return MakeSQLServerError(kSQLErrNoResult);
  // A null base means the session's current base; the session's context is used either way.
  if (!base) base = session->fBase.Get();
  auto table = AdoptRef(base->RetainNthTable(tableNumber, session->fContext.Get()));
  if (!table) return MakeSQLServerError(kSQLErrLoad);
  // The read test applies to the target table, and only when rights are in use and the session has
  // a test.
  if (fUseAccessRights && session->fMayRead && !session->fMayRead(tableNumber)) return MakeSQLServerError(kSQLErrNotReadable);
  // Each row becomes a new record in which field fields[c] takes column c; the first failure
  // returns kSQLErrLoad and leaves the records already saved in place.
  for (sLONG r = firstRow; r < firstRow + rowCount; ++r) {
    auto record = AdoptRef(table->NewRecord(session->fContext.Get()));
    if (!record) return MakeSQLServerError(kSQLErrLoad);
    for (sLONG c = 0; c < columnCount; ++c)
      if (!StoreFieldValue(*record, fields[size_t(c)], result.fRows[size_t(r)][size_t(c)].get()))
        return MakeSQLServerError(kSQLErrLoad);
    if (!record->Save()) return MakeSQLServerError(kSQLErrLoad);
  }
  return VE_OK;
}

VError VSQLServer::VisitResultValues(sLONG8 id, sLONG firstRow, sLONG rowCount, sLONG columnCount,
                                     const ResultVisitor& visit) {
  std::shared_ptr<Session> session = Find(id);
  if (!session) return MakeSQLServerError(kSQLErrNoSession);
  std::lock_guard<std::mutex> locker(session->fLock);
  const StrataSQLResult& result = session->fResult;
  if (!session->fHasResult || firstRow < 0 || rowCount < 0 || size_t(firstRow) + size_t(rowCount) > result.fRows.size() ||
      columnCount < 0 || size_t(columnCount) > result.fColumns.size())
    return MakeSQLServerError(kSQLErrNoResult);
  // The visitor runs with the session locked and gets borrowed pointers into the result; calling
  // this session's methods from it would lock the same std::mutex again on the same thread, which
  // std::mutex does not allow.
  for (sLONG r = firstRow; r < firstRow + rowCount; ++r)
    for (sLONG c = 0; c < columnCount; ++c)
      if (VError error = visit(r, c, result.fRows[size_t(r)][size_t(c)].get())) return error;
  return VE_OK;
}

CStrataSelection* VSQLServer::RetainResultSelection(sLONG8 id) {
  std::shared_ptr<Session> session = Find(id);
  if (!session) return nullptr;
  std::lock_guard<std::mutex> locker(session->fLock);
  const StrataSQLResult& result = session->fResult;
  if (!session->fHasResult) return nullptr;
  // The column of record numbers: "rec" of a table, read as it is.
  size_t rec = result.fColumns.size();
  // The first column with a table number and field 0 holds record numbers; without such a column
  // there is no selection.
  for (size_t c = 0; c < result.fColumns.size(); ++c)
    if (result.fColumns[c].fTable > 0 && result.fColumns[c].fField == 0) {
      rec = c;
      break;
    }
  if (rec == result.fColumns.size()) return nullptr;
  // The table comes from the session's current base.
  auto table = AdoptRef(session->fBase->RetainNthTable(result.fColumns[rec].fTable, session->fContext.Get()));
  if (!table) return nullptr;
  auto selection = AdoptRef(table->NewSelection(0));
  if (!selection) return nullptr;
  // Rows with no number are skipped; a failed AddRecord drops the selection and returns null.
  for (const auto& row : result.fRows)
    if (const VValueSingle* number = row[rec].get())
      if (selection->AddRecord(number->GetLong8(), false, session->fContext.Get()) != VE_OK) return nullptr;
  // Forget hands the reference to the caller, who must release it.
  return selection.Forget();
}

VError VSQLServer::SetSessionRights(sLONG8 id, std::function<bool(sLONG)> mayWrite, bool mayDesign) {
  std::shared_ptr<Session> session = Find(id);
  if (!session) return MakeSQLServerError(kSQLErrNoSession);
  std::lock_guard<std::mutex> locker(session->fLock);
  // The write test and the design flag are replaced together under the session's lock.
  session->fMayWrite = std::move(mayWrite);
  session->fMayDesign = mayDesign;
  return VE_OK;
}
