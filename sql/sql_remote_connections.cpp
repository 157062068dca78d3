// Data-source names of servers of this system, the connections made to them, and their statements'
// rows read as result sets.
#include "sql/sql_remote_connections.h"

#include "components/sqls/sql_server.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/runtime_link.h"
#include "platform/querant/querant_protocol.h"
#include "platform/querant/sql_q7_connector.h"
#include "process/q7_task.h"
#include "sql/odbc/odbc_commands.h"
#include "sql/sql_executor.h"
#include "sql/sql_sessions.h"
#include "structure/security_token.h"

using namespace kelp;

namespace {

// The identifier of the block session made to hold a process's remote connection.
constexpr sLONG8 kRemoteBlockSession = -200;

// Only ASCII lower-case letters of text are folded, and prefix is compared as given, so prefix
// must be upper-case: "ip:x" matches u"IP:".
bool BeginsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char16_t c = text[i];
    if (c >= u'a' && c <= u'z') c = char16_t(c - u'a' + u'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Both sides are upper-cased through VString, so "SSL", "ssl" and "Ssl" all equal "ssl".
bool EqualsNoCase(std::u16string_view a, const char* b) {
  return VString(a).ToUpperCase() == VString(b).ToUpperCase();
}

// Reads leading digits only and stops at the first other character: "80" and "80x" give 80, an
// empty text gives 0, and "65536" gives -1 once the value passes 65535.
sLONG PortOf(std::u16string_view text) {
  sLONG port = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') break;
    port = port * 10 + (c - u'0');
    if (port > 65535) return -1;
  }
  return port;
}

}  // namespace

// Plain sentences for the network errors of a remote login; any other code gives an empty text,
// which callers append to their own message.
VString RemoteSQLErrorText(VError error) {
  switch (error) {
    case VE_QRNT_CONNECT_FAILED: return VString("No server answered at that address and port.");
    case VE_QRNT_TLS_FAILED: return VString("The secure connection could not be set up.");
    case VE_QRNT_CERT_CHANGED:
      return VString("The server's certificate is not the one it had before: the connection was refused.");
    case VE_QRNT_LOGIN_REFUSED: return VString("Wrong user name or password.");
    case VE_QRNT_TOO_MANY_LOGINS: return VString("Too many failed logins from this address: try again later.");
    case VE_QRNT_TIMEOUT: return VString("The server did not answer in time.");
    case VE_QRNT_CONNECTION_LOST: return VString("The connection to the server was lost.");
    case VE_QRNT_NOT_AVAILABLE: return VString("This program has no connection to a server of its own.");
    default: break;
  }
  // The lookup errors are built with MakeVError rather than being named constants, so they are
  // compared after the switch.
  if (error == MakeVError(kSQLServerLookupSignature, kSQLLookupNoClient))
    return VString("Servers cannot be found by name on the network.");
  if (error == MakeVError(kSQLServerLookupSignature, kSQLLookupNoAnswer)) return VString("No server of that name answered.");
  return VString();
}

bool IsNativePassThroughDSN(const VString& name) {
  return BeginsWithNoCase(name.View(), u"IP:") || BeginsWithNoCase(name.View(), u"Q7:");
}

VError ResolveQ7ServerName(const VString& name, sLONG timeoutMs, VString& outAddress) {
  (void)name;
  (void)timeoutMs;
  outAddress.Clear();
  // Servers are found by name through the discovery of the client/server connection, which this
  // program does not have yet.
  return MakeVError(kSQLServerLookupSignature, kSQLLookupNoClient);
}

// Starts from a default address so that no field of an earlier parse survives; returns false only
// for a name in none of the three forms.
bool ParseRemoteSQLName(const VString& name, sLONG settingsPort, bool settingsSSL, VRemoteSQLAddress& out) {
  out = VRemoteSQLAddress();
  const std::u16string_view text = name.View();
  // The local name goes through the program's own connection, with the port and SSL taken from the
  // server settings and no address.
  if (EqualsNoCase(text, ";Strata_SQL_LOCAL;")) {
    out.fPort = settingsPort;
    out.fSSL = settingsSSL;
    out.fThroughApplication = true;
    return true;
  }
  if (BeginsWithNoCase(text, u"IP:")) {
    std::u16string_view rest = text.substr(3);
    const size_t open = rest.find(u'[');
    const size_t close = open == std::u16string_view::npos ? open : rest.find(u']', open);
    // "[...]" holding at least two characters encloses an IPv6 address.
    if (open != std::u16string_view::npos && close != std::u16string_view::npos && close - open > 2) {
      out.fAddress = VString(rest.substr(open + 1, close - open - 1));
      rest = rest.substr(close + 1);
    } else {
      const size_t colon = rest.find(u':');
      out.fAddress = VString(rest.substr(0, colon));
      rest = colon == std::u16string_view::npos ? std::u16string_view() : rest.substr(colon);
    }
    // The settings port holds unless a port follows the address; in this form SSL is set only by a
    // third part, and only "ssl" turns it on.
    out.fPort = settingsPort;
    if (!rest.empty() && rest.front() == u':') {
      rest = rest.substr(1);
      const size_t colon = rest.find(u':');
      const std::u16string_view port = rest.substr(0, colon);
      // An empty port part, as in "IP:h::ssl", keeps the settings port; a bad one gives 0 or -1
      // from PortOf.
      if (!port.empty()) out.fPort = PortOf(port);
      if (colon != std::u16string_view::npos) out.fSSL = EqualsNoCase(rest.substr(colon + 1), "ssl");
    }
    return true;
  }
  // "Q7:Sales:1234:ssl" gives the name "Sales", port 1234 and SSL on; fByName makes the caller
  // look the name up.
  if (BeginsWithNoCase(text, u"Q7:")) {
    const std::u16string_view rest = text.substr(3);
    const size_t colon = rest.find(u':');
    out.fByName = true;
    out.fAddress = VString(rest.substr(0, colon));
    out.fPort = settingsPort;
    out.fSSL = settingsSSL;
    if (colon != std::u16string_view::npos) {
      const std::u16string_view remainder = rest.substr(colon + 1);
      const size_t second = remainder.find(u':');
      // The port part is read even when empty, so "Q7:Sales::ssl" gives port 0.
      out.fPort = PortOf(remainder.substr(0, second));
      if (second != std::u16string_view::npos) out.fSSL = EqualsNoCase(remainder.substr(second + 1), "ssl");
    }
    return true;
  }
  return false;
}

CSQLQ7Connection* ConnectToRemoteQ7SQL(runtimeq7Link* link, const VString& dataSource, const VString& user,
                                       const VString& password, sLONG timeoutMs, VError& outError) {
  outError = VE_OK;
  CSQLServer* server = GetSQLServerComponent();
  // Without the SQL component a fixed port is used and SSL stays off.
  const sLONG settingsPort = server ? server->GetSettings().fPortNumber : 19812;
  const bool settingsSSL = server && server->GetSettings().fSSLEnabled;
  VRemoteSQLAddress address;
  // A name in none of the forms gives no connection and leaves outError at VE_OK.
  if (!ParseRemoteSQLName(dataSource, settingsPort, settingsSSL, address)) return nullptr;
  if (address.fByName) {
    VString found;
    // The name lookup is given 3000 ms; its error ends the attempt, and on success the found
    // address replaces the name.
    if ((outError = ResolveQ7ServerName(address.fAddress, 3000, found))) return nullptr;
    address.fAddress = found;
  }
  CSQLQ7Connection* connection =
      SQLQ7Connector::Connect(address.fAddress, address.fPort, address.fSSL, user, password, address.fThroughApplication,
                              nullptr, 0, nullptr, nullptr, timeoutMs, outError);
  if (connection && !outError && connection->UsesApplicationConnection()) {
    // The language context's idle time-out of SQL end points, else the client default.
    ODBCCommands* commands = link ? ODBCCommands::Get() : nullptr;
    const uint32_t idle = commands ? commands->GetSQLEndPointIdleTimeOut() : 0;
    connection->SetIdleTimeout(idle > 0 ? sLONG(idle) : 0);
  }
  return connection;
}

CSQLQ7Connection* GetRemoteQ7SQLConnection(runtimeq7Link* link, VError& outError) {
  outError = VE_OK;
  // Without a link or a context, error 1009 of the SQL server is returned and nothing is made.
  VDBLanguageContext* context = link ? GetLinkContext(link) : nullptr;
  if (!context) {
    outError = MakeSQLServerError(1009);
    return nullptr;
  }
  // The block session lives in the context, so a connection made once is reused by later calls of
  // the same process.
  auto session = VRefPtr<VBeginEndSQLSession>::Adopt(context->RetainBeginEndSQLSession());
  if (!session) {
    // A session made here has kRemoteBlockSession as its identifier and is stored in the context
    // before any connection exists.
    session = VRefPtr<VBeginEndSQLSession>::Adopt(new VBeginEndSQLSession(kRemoteBlockSession));
    context->SetBeginEndSQLSession(session.Get());
  }
  if (!session->GetRemoteConnection()) {
    // The process logs in as its own user, authorised through its own connection to the server:
    // never as a built-in account.
    VString user;
    if (VQ7TaskConcrete* process = GetCurrentQ7Task()) {
      if (auto token = VRefPtr<VSecurityToken>::Adopt(process->GetLoginToken())) token->GetUserName(user);
    }
    auto connection = VRefPtr<CSQLQ7Connection>::Adopt(
        ConnectToRemoteQ7SQL(link, VString(";Strata_SQL_LOCAL;"), user, VString(), 15000, outError));
    // A failed attempt stores nothing, so the next call tries again.
    if (!outError) session->SetRemoteConnection(connection.Get());
  }
  return outError ? nullptr : session->GetRemoteConnection();
}

bool CurrentUserProcessHasApplicationConnection() { return false; }

void StartCooperativeTwinForSQL() {
  // A process gets its twin on the server with its own connection to it; without a client/server
  // connection there is none to open.
}

// ---------------------------------------------------------------------------------------------------
// The rows of a remote statement

VSQLRemoteResultSet::VSQLRemoteResultSet(VQuerantResult* result) : fResult(result) {
  // The set keeps its own reference, so the caller may release the result it passed in; the
  // destructor gives that reference back.
  if (fResult) fResult->Retain();
}

VSQLRemoteResultSet::~VSQLRemoteResultSet() {
  if (fResult) fResult->Release();
}

sLONG VSQLRemoteResultSet::GetRowCount() {
  if (!fResult) return 0;
  const sLONG8 rows = fResult->GetRowCount();
  // Counts above 0x7FFFFFFF, the largest sLONG, are clamped to it rather than wrapping.
  return rows > 0x7FFFFFFF ? 0x7FFFFFFF : sLONG(rows);
}

sLONG VSQLRemoteResultSet::GetColumnCount() { return fResult ? fResult->GetColumnCount() : 0; }

void VSQLRemoteResultSet::GetColumnAlias(sLONG column, VString& outAlias) {
  // Appends to outAlias, so whatever it held before stays in front of the alias.
  if (fResult) outAlias += fResult->GetColumnAlias(column);
}

const VValueSingle* VSQLRemoteResultSet::GetValue(sLONG column, VError& outError) {
  outError = VE_OK;
  return fResult ? fResult->GetValue(column) : nullptr;
}

VError VSQLRemoteResultSet::Next() {
  // A set without a result is treated as already past its last row.
  if (!fResult) return MakeSQLServerError(1410);
  const VError error = fResult->Next();
  // Past the last row is the loaders' end of the result.
  return error == VE_QRNT_NO_MORE_ROWS ? MakeSQLServerError(1410) : error;
}

// Closes the result but keeps the reference, which only the destructor releases.
VError VSQLRemoteResultSet::CloseAndRelease() { return fResult ? fResult->Close() : VE_OK; }

// ---------------------------------------------------------------------------------------------------
// Statements on a remote server

VError SQL_Executor_Remote(runtimeq7Link* link, const VString& statement, CSQLQ7Connection* connection,
                           VODBC_SQL_BindingsForExecute* bindings, const VSQLReferenceList& parameterNames,
                           VString& errorText, const VSQLCompiledStatementInfo* info, CStrataBase* base,
                           VSQLQ7ResultSet*& outResult, sLONG8& outRows, sLONG8& outColumns) {
  // Outputs are reset first, so every error path leaves no result and zero counts.
  outResult = nullptr;
  outRows = outColumns = 0;
  if (!connection) return MakeSQLServerError(1009);
  VRefPtr<VQuerantResult> last;
  std::vector<std::unique_ptr<VValueSingle>> values;
  const VError error = ForEachSQLParameterSet(
      link, bindings, parameterNames, info, base,
      [&](const std::vector<const VValueSingle*>& bound) {
        // The rows of an earlier set are not delivered: only the last set's are.
        if (last) last->Close();
        last = nullptr;
        VError failed = VE_OK;
        VString text;
        // Each parameter set is sent with its bound values; adopting the result drops its
        // reference when it is replaced or when the function returns.
        last = VRefPtr<VQuerantResult>::Adopt(connection->ExecuteStatement(statement, bound, 1000, failed, text));
        // The texts of failing sets accumulate in errorText.
        if (failed) errorText += text;
        return failed;
      },
      values);
  // An error in any set returns with no result; the latest result is released together with last.
  if (error) return error;
  if (last) {
    outRows = last->GetRowCount();
    outColumns = last->GetColumnCount();
    // The result set retains the result, so it outlives last, which releases its own reference on
    // return.
    outResult = new VSQLRemoteResultSet(last.Get());
  }
  return VE_OK;
}
