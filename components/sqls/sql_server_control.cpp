// The SQL server's serving state, its settings, and SQL script files run statement by statement.
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "components/sqls/sql_server.h"
#include "engine/strata_base.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstring.h"

using namespace kelp;

// The folder is stored on every call; only a start from the stopped state stamps fStartedAt and
// triggers fDidStart, so a repeated start changes nothing else.
VError CSQLServer::StartSQLServer(const VString& resourcesFolder) {
  fSettings.fResourcesFolder = resourcesFolder;
  if (fSettings.fStarted) return VE_OK;
  fSettings.fStarted = true;
  fStartedAt = VTime::Now().GetMilliseconds();
  fDidStart.Trigger();
  return VE_OK;
}

// A stop while stopped does nothing; otherwise fStartedAt returns to 0, which GetStartingTime
// reads as no start.
VError CSQLServer::StopSQLServer() {
  if (!fSettings.fStarted) return VE_OK;
  fSettings.fStarted = false;
  fStartedAt = 0;
  fDidStop.Trigger();
  return VE_OK;
}

VTime CSQLServer::GetStartingTime() const {
  VTime time;
  const sLONG8 started = fStartedAt.load();
  if (started == 0 || !time.FromMilliseconds(started)) time.SetNull(true);
  return time;
}

namespace {

// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsUTF8(const std::string& bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    size_t length;
    uint32_t code;
    // The lead byte's top bits give the length: 110xxxxx two bytes, 1110xxxx three, 11110xxx four;
    // a continuation byte or any other lead fails here.
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut short by the end fails before any read past it.
    if (i + length > n) return false;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation adds six bits: lead 0xC3 masks to 0x03, and next 0xA9 gives (0x03 << 6)
      // | 0x29 = 0xE9.
      code = (code << 6) | (next & 0x3F);
    }
    // Indexed by length, each entry is the least code that needs that many bytes: 0xE9 from two
    // bytes passes, as it is at least 0x80; a smaller one is an overlong form.
    static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

VError ScriptFileError(const VString& path, const char* reason) {
  StThrowError error(MakeSQLServerError(kSQLErrScriptFile));
  error.SetParameter(VString("path"), path);
  error.SetParameter(VString("error_text"), VString(reason));
  return error.GetError();
}

}  // namespace

// Answers the first error met; outFailedStatement gets its 1-based statement number, or stays 0
// when the failure comes before any script statement runs.
VError CSQLServer::ExecuteSQLScript(const VString& path, CStrataBase* base, CStrataBaseContext* context,
                                    const ScriptRights& rights, sLONG errorMode, sLONG* outFailedStatement) {
  if (outFailedStatement) *outFailedStatement = 0;
  std::ifstream file(path.ToUTF8(), std::ios::binary);
  if (!file) return ScriptFileError(path, "The script file cannot be opened.");
  // Binary mode keeps the file's bytes, line endings included, for the UTF-8 check and the split.
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return ScriptFileError(path, "The script file cannot be read.");
  // A byte-order mark is no part of the first statement.
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
  if (!IsUTF8(bytes)) return ScriptFileError(path, "The script file is not UTF-8 text.");
  VString text;
  text.FromUTF8(bytes);

  sLONG8 session = -1;
  const bool all = !rights.fUseAccessRights;
  // Without access rights the read and write callbacks are null and design is allowed, which gives
  // the session every right.
  if (VError error = OpenSQLConnection(session, base, context, true, rights.fUser, all ? nullptr : rights.fMayRead))
    return error;
  // Closes the session on every return below, a failure of SetSessionRights included.
  struct Closer {
    CSQLServer* fServer;
    sLONG8 fSession;
    ~Closer() { fServer->CloseSQLConnection(fSession); }
  } closer{this, session};
  if (VError error = SetSessionRights(session, all ? nullptr : rights.fMayWrite, all || rights.fMayDesign)) return error;

  // Each statement is prepared alone: a later statement may name what an earlier one creates.
  VSQLPreparedInfo info;
  // The whole text is prepared only to learn its statements; a blank or comment-only script
  // answers VE_OK, and a failure here counts as statement 1.
  VError error = PrepareSQLStatement(session, text, info);
  if (error == MakeSQLServerError(kSQLErrNothingToRun)) return VE_OK;
  if (error) {
    if (outFailedStatement) *outFailedStatement = 1;
    return error;
  }
  std::vector<VString> statements;
  for (sLONG i = 0; i < info.fStatementCount; ++i)
    if (const VSQLPreparedStatement* statement = GetPreparedStatement(session, i)) statements.push_back(statement->fText);

  const bool undo = errorMode == kScriptRollBackOnError;
  // Prepares one text alone and runs it as statement 0; own lets this function's own transaction
  // statements through in rollback mode, where the script's are refused.
  auto runAlone = [&](const VString& statement, bool own = false) -> VError {
    VSQLPreparedInfo one;
    VError e = PrepareSQLStatement(session, statement, one);
    if (e == MakeSQLServerError(kSQLErrNothingToRun)) return VE_OK;
    if (e) return e;
    const VSQLPreparedStatement* prepared = GetPreparedStatement(session, 0);
    if (!prepared) return MakeSQLServerError(kSQLErrNoStatement);
    // A script has no language to give its references' values.
    if (!prepared->fParameters.empty() || !prepared->fIntoTargets.empty())
      return MakeSQLServerError(kSQLErrUnsupported);
    if (prepared->fKind == SQL_COMMAND_EXECUTE_IMMEDIATE || prepared->fKind == SQL_COMMAND_OTHER ||
        (undo && !own && prepared->fKind == SQL_COMMAND_TRANSACTION))
      return MakeSQLServerError(kSQLErrUnsupported);
    sLONG rows = 0;
    return ExecuteSQLStatement(session, 0, {}, rows);
  };
  if (undo) {
    if (VError e = runAlone(VString("START TRANSACTION"), true)) return e;
  }
  VError first = VE_OK;
  // With the second of three failing: stop mode leaves after it, continue runs the third but keeps
  // that error and number 2, rollback leaves and rolls back.
  for (size_t i = 0; i < statements.size(); ++i) {
    VError e = runAlone(statements[i]);
    if (!e) continue;
    if (!first) {
      first = e;
      if (outFailedStatement) *outFailedStatement = sLONG(i + 1);
    }
    if (errorMode != kScriptContinueOnError) break;
  }
  if (undo) {
    // After a failure, ROLLBACK's own error is dropped; when all ran, a COMMIT failure becomes the
    // answer.
    VError end = runAlone(VString(first ? "ROLLBACK" : "COMMIT"), true);
    if (!first) first = end;
  }
  return first;
}
