// The SQL connection commands: login, logout, options and the last ODBC diagnostic.
#include "sql/sql_login_commands.h"

#include "components/sqls/sql_server.h"
#include "core/value/champvar.h"
#include "language/runtime/base_context.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/runtime_link.h"
#include "language/syntax/definition/command_table.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vtext_converters.h"
#include "process/q7_task.h"
#include "sql/odbc/odbc_commands.h"
#include "sql/odbc/odbc_errors.h"
#include "sql/sql_blocks.h"
#include "sql/sql_host.h"
#include "sql/sql_remote_connections.h"
#include "sql/sql_sessions.h"
#include "sql/sql_source_commands.h"
#include "sql/sql_statement_commands.h"
#include "structure/q7_database.h"
#include "structure/security_token.h"

using kelp::VError;
using kelp::VString;

namespace {

// Error numbers given to MakeVError: the first two with kCOMPONENT_SQLS, the last with
// kCOMPONENT_SQCO for every failed connection or session.
constexpr kelp::uLONG kSQLServerMissing = 1401;
constexpr kelp::uLONG kSQLAlreadyLoggedIn = 1402;
constexpr kelp::uLONG kSQLConnectFailed = 1006;
// How long a login to a remote SQL server may take, each step.
constexpr kelp::sLONG kRemoteLoginTimeoutMs = 15000;

// A name of a server of this system reached over the network begins with "IP:" or "Q7:", in any
// letter case.
bool IsRemoteSQLServerName(const VString& upperName) { return IsNativePassThroughDSN(upperName); }

// Both sides are upper-cased, so ";strata_sql_local;" and ";Strata_SQL_LOCAL;" match alike;
// upperName must already be upper-cased by the caller, as do_ODBC_SQL_Login does.
bool IsLocalSQLServerName(const VString& upperName) { return upperName == VString(kLocalSQLServerName).ToUpperCase(); }

// Raises the SQL-server path's error 9918 with the component's code and text, and sets OK to 0.
void SQLServerFailure(runtimeq7Link* link, VError code, const char* text) {
  const VString description(text);
  ODBC_SQL_HandleError(link->fBlock, kODBCErr_SQLServer, code, nullptr, &description);
  SetOKVariable(link, false);
}

// Forgets the ODBC data source of the process's embedded SQL session, when it has one.
void ClearPassThroughSource(VDBLanguageContext* context) {
  if (!context) return;
  // RetainBeginEndSQLSession hands over a reference that Adopt takes, so it is released at the end
  // of the scope; without a session there is nothing to forget.
  auto session = kelp::VRefPtr<VBeginEndSQLSession>::Adopt(context->RetainBeginEndSQLSession());
  if (session) session->SetPassThroughDNS(VString());
}

// Options: (number ; value) set, or (number ; variable) read into the variable.
void HandleOption(runtimeq7Link* link, bool set) {
  // Options may wait for the login: the state is made when missing.
  ODBCCommands* commands = ODBCCommands::Make(GetLinkContext(link));
  // Without state the command reports the missing connection and sets OK to 0 itself, because
  // _do_odbc_updateOK would find no state and leave OK alone.
  if (!commands) {
    ODBCCommands::Procerr(kODBCErr_NoConnection, nullptr);
    SetOKVariable(link, false);
    return;
  }
  // Earlier errors are cleared so that HasFailed, and the OK rule at the end, reflect only this
  // option call.
  commands->FlushErrors();
  const int32_t number = GetLongParam(link, 1);
  // The kind of the second parameter chooses the form: a text travels as it is, anything else as a
  // number written in decimal, so (2;50) passes "50" to AddOptions.
  const bool asText = link->fParameterCount >= 2 && IsAlphaKind(GetParamKind(link, 2));
  VString value;
  if (asText)
    GetStringParam(link, 2, value);
  else if (link->fParameterCount >= 2)
    value = VString(std::to_string(GetLongParam(link, 2)));
  if (set) {
    commands->AddOptions(number, value);
  } else {
    commands->GetOptions(number, value);
    // On failure the variable keeps what it held, as when a driver cannot read option 5 back and
    // vWait stays -1.
    if (!commands->HasFailed()) {
      // A text variable gets the option's text unchanged, so option 2 read into text gives "50"; a
      // number variable gets that text read as a number, except option 100, where ISO-8859-1 gives
      // 4.
      if (asText)
        SetStringParam(link, 2, value);
      else if (number == 100)
        // The character set into a number: its MIB number.
        SetLongParam(link, 2, kelp::VTextConverters::GetMIBEnumFromCharSet(kelp::VTextConverters::GetCharSetFromName(value)));
      else
        SetLongParam(link, 2, int32_t(value.GetLong8()));
    }
  }
  _do_odbc_updateOK(link);
}

}  // namespace

// Registers the five connection routines first, then calls the registrations of the statement,
// block and source commands.
void RegisterSQLCommands() {
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_ODBC_Login),     Q7_ROUTINE(do_ODBC_Logout),     Q7_ROUTINE(do_ODBC_SetOptions),
      Q7_ROUTINE(do_ODBC_GetOption), Q7_ROUTINE(do_ODBC_GetLastErr),
  };
  RegisterCommandRoutines(kRoutines);
  RegisterSQLStatementCommands();
  RegisterSQLBlockCommands();
  RegisterSQLSourceCommands();
}

VError OpenProcessSQLSession(runtimeq7Link* link, CStrataBase* base, CStrataBaseContext* engineContext,
                             kelp::sLONG8& outSession) {
  // Starts at -1 so that the caller sees -1 after every failure, including a missing component or
  // context.
  outSession = -1;
  CSQLServer* server = GetSQLServerComponent();
  VDBLanguageContext* context = GetLinkContext(link);
  if (!server || !context) return kelp::MakeVError(kCOMPONENT_SQLS, kSQLServerMissing);
  VQ7Database* database = link->GetHostDatabase();
  CStrataBase* mainBase = database ? database->GetStrataBase() : nullptr;
  // A null base falls back to the host database's base, so the base == mainBase argument given to
  // OpenSQLConnection is then true.
  if (!base) base = mainBase;
  if (!engineContext) {
    VDBBaseContext* baseContext = context->GetBaseContext();
    engineContext = baseContext ? baseContext->GetStrataBaseContext() : nullptr;
  }
  kelp::VRefPtr<VSecurityToken> token;
  if (VQ7TaskConcrete* process = GetCurrentQ7Task()) token = kelp::VRefPtr<VSecurityToken>::Adopt(process->GetLoginToken());
  // Without a process or login token the session is opened for user number 0 and gets no design
  // rights.
  const kelp::sLONG userNumber = token ? token->GetUserID() : 0;
  VError error = server->OpenSQLConnection(outSession, base, engineContext, base == mainBase, userNumber, nullptr);
  if (error == kelp::VE_OK) error = server->SetSessionRights(outSession, nullptr, token && token->IsDesigner());
  // outSession is still -1 unless OpenSQLConnection set it, so only a session opened by this call
  // is closed.
  if (error != kelp::VE_OK && outSession != -1) {
    server->CloseSQLConnection(outSession);
    outSession = -1;
  }
  return error;
}

int is_ODBC_Connected(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  // An SQL-server session is checked first and wins: bindings with the component present give 1
  // even when an ODBC state also exists.
  if (GetSQLServerComponent() && context && context->GetODBCBindings()) return 1;
  ODBCCommands* commands = ODBCCommands::Get();
  return commands && commands->GetConnection() ? 2 : 0;
}

void _do_odbc_updateOK(runtimeq7Link* link) {
  if (ODBCCommands* commands = ODBCCommands::Get()) SetOKVariable(link, !commands->HasFailed());
}

void do_ODBC_Login(runtimeq7Link* link) {
  if (ODBCCommands* commands = ODBCCommands::Get()) commands->FlushErrors();
  // A login always closes the connection open before it, of either kind.
  if (is_ODBC_Connected(link) != 0) do_ODBC_Logout(link);
  const int32_t count = link->fParameterCount;
  // A trailing * marks a login for embedded SQL and is not a text: (source;user;password;*) has
  // count 4 and texts 3, and (source) has texts 1.
  const bool star = count > 0 && IsStarParam(link, count);
  const int32_t texts = star ? count - 1 : count;
  if (texts <= 0) {
    // The connection dialog: without a display it is cancelled, and nothing changes.
    SetOKVariable(link, false);
    return;
  }
  VString dataSource, user, password;
  GetStringParam(link, 1, dataSource);
  if (texts >= 2) GetStringParam(link, 2, user);
  if (texts >= 3) GetStringParam(link, 3, password);
  // The SQL-server form goes first; it returns false only for a name that is neither a remote
  // server's nor the local one, which then goes to an ODBC data source.
  if (!do_ODBC_SQL_Login(link, dataSource, user, password, star))
    do_ODBC_Login_Handler(link, dataSource, user, password, star);
}

bool do_ODBC_SQL_Login(runtimeq7Link* link, const VString& dataSource, const VString& user, const VString& password,
                       bool star) {
  (void)user;
  (void)password;
  // The upper-cased name is what the checks below use and what the bindings store, so a login to
  // ";strata_sql_local;" keeps ";STRATA_SQL_LOCAL;" as its data source.
  const VString name = dataSource.ToUpperCase();
  const bool remote = IsRemoteSQLServerName(name);
  if (!remote && !IsLocalSQLServerName(name)) return false;
  CSQLServer* server = GetSQLServerComponent();
  VDBLanguageContext* context = GetLinkContext(link);
  if (!server || !context) {
    SQLServerFailure(link, kelp::MakeVError(kCOMPONENT_SQLS, kSQLServerMissing), "Strata SQL server is not available");
    return true;
  }
  // do_ODBC_Login logs out before calling here, so bindings found now come from a caller that did
  // not; the old session is kept and the login refused.
  if (context->GetODBCBindings()) {
    SQLServerFailure(link, kelp::MakeVError(kCOMPONENT_SQLS, kSQLAlreadyLoggedIn), "Already logged in.");
    return true;
  }
  // The SQL server of another copy of the program, through its network service.
  if (remote) {
    VError error = kelp::VE_OK;
    auto connection = kelp::VRefPtr<CSQLQ7Connection>::Adopt(
        ConnectToRemoteQ7SQL(link, dataSource, user, password, kRemoteLoginTimeoutMs, error));
    if (!connection) {
      // Codes that RemoteSQLErrorText does not know add nothing after the fixed sentence.
      const VString text = VString("Failed to connect to the remote server. ") + RemoteSQLErrorText(error);
      ODBC_SQL_HandleError(link->fBlock, kODBCErr_SQLServer,
                           error ? error : kelp::MakeVError(kCOMPONENT_SQCO, kSQLConnectFailed), nullptr, &text);
      SetOKVariable(link, false);
      return true;
    }
    auto* bindings = new VODBC_SQL_BindingsForExecute(-1, name);
    bindings->SetRemoteConnection(connection.Get());
    bindings->SetEmbeddedSQL(star, true);
    context->SetODBCBindings(bindings);
    SetOKVariable(link, true);
    return true;
  }
  // A client reaches its server's SQL through its connection to that server, which this program
  // does not have.
  if (IsHostDBRemote(link)) {
    SQLServerFailure(link, kelp::MakeVError(kCOMPONENT_SQCO, kSQLConnectFailed),
                     "Failed to connect to the remote server. Remote SQL servers are not available.");
    return true;
  }
  // The local server works for the process's own user: its login token says who that is (the user
  // and password given are for remote servers).
  kelp::sLONG8 session = -1;
  // user and password are not used on this path, and the session's own error code gives way to the
  // generic connection failure.
  if (OpenProcessSQLSession(link, nullptr, nullptr, session) != kelp::VE_OK) {
    SQLServerFailure(link, kelp::MakeVError(kCOMPONENT_SQCO, kSQLConnectFailed), "Failed to create SQL Server session.");
    return true;
  }
  auto* bindings = new VODBC_SQL_BindingsForExecute(session, name);
  // The bindings own the local session, so dropping them closes it, as when a process ends logged
  // in; logout clears this flag after closing the session itself.
  bindings->SetOwnsSession(true);
  bindings->SetEmbeddedSQL(star, false);
  context->SetODBCBindings(bindings);
  // A * login resets the context's current SQL base and base context, the same pair that a logout
  // of an embedded-SQL session resets.
  if (star) {
    context->SetCurrentSQLBaseContext(nullptr);
    context->SetCurrentSQLBase(nullptr);
  }
  SetOKVariable(link, true);
  return true;
}

void do_ODBC_Login_Handler(runtimeq7Link* link, const VString& dataSource, const VString& user,
                           const VString& password, bool star) {
  VDBLanguageContext* context = GetLinkContext(link);
  // A leftover ODBC connection is deleted with its pass-through source before the new login,
  // whichever form that login takes.
  if (ODBCCommands* commands = ODBCCommands::Get(); commands && commands->GetConnection()) {
    ODBCCommands::Delete();
    ClearPassThroughSource(context);
  }
  if (dataSource.IsEmpty()) {
    // The connection dialog, cancelled without a display.
    SetOKVariable(link, false);
    return;
  }
  // A remote server's name that reaches this handler directly is given to the SQL form, which
  // do_ODBC_Login has already tried first.
  if (IsRemoteSQLServerName(dataSource.ToUpperCase())) {
    do_ODBC_SQL_Login(link, dataSource, user, password, star);
    return;
  }
  ODBCCommands* commands = ODBCCommands::Make(context);
  if (!commands) {
    // Only a process keeps a connection.
    ODBCCommands::Procerr(kODBCErr_NoConnection, nullptr);
    SetOKVariable(link, false);
    return;
  }
  // On failure OK becomes 0 while the state still exists, then the state is deleted; the call
  // below finds no state and leaves OK at 0.
  if (!commands->Login(dataSource, user, password, star)) {
    _do_odbc_updateOK(link);
    ODBCCommands::Delete();
  }
  _do_odbc_updateOK(link);
}

void do_ODBC_Logout(runtimeq7Link* link) {
  if (ODBCCommands* commands = ODBCCommands::Get()) commands->FlushErrors();
  // Only an SQL-server session (1) takes the SQL form; an ODBC connection (2) and none (0) both go
  // to the handler, which reports the missing connection.
  if (is_ODBC_Connected(link) == 1)
    do_ODBC_SQL_Logout(link);
  else
    do_ODBC_Logout_Handler(link);
}

bool do_ODBC_SQL_Logout(runtimeq7Link* link) {
  CSQLServer* server = GetSQLServerComponent();
  VDBLanguageContext* context = GetLinkContext(link);
  VODBC_SQL_BindingsForExecute* session = context ? context->GetODBCBindings() : nullptr;
  if (!server || !session) return false;
  // A login to a remote server has no session of the component: its connection says goodbye.
  VError error = kelp::VE_OK;
  // A remote login closes its own connection and error stays VE_OK; a local one asks the component
  // to close the session by its number.
  if (CSQLQ7Connection* remote = session->GetRemoteConnection())
    remote->Close();
  else
    error = server->CloseSQLConnection(session->GetConnectionNumber());
  // The session was closed just above, so ownership is given up before the bindings are dropped
  // and releasing them does not close it again.
  session->SetOwnsSession(false);
  if (session->ServesEmbeddedSQL()) {
    context->SetCurrentSQLBaseContext(nullptr);
    context->SetCurrentSQLBase(nullptr);
  }
  context->SetODBCBindings(nullptr);
  // The bindings are gone even when the close failed, so a failed logout still leaves no session;
  // OK then becomes 0 through SQLServerFailure.
  if (error != kelp::VE_OK)
    SQLServerFailure(link, error, "Failed to logout.");
  else
    SetOKVariable(link, true);
  return true;
}

void do_ODBC_Logout_Handler(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  ODBCCommands* commands = ODBCCommands::Get();
  // Whether the login had a * is read before Logout and Delete take the state away.
  const bool star = commands && commands->IsStar();
  if (commands)
    commands->Logout();
  else
    ODBCCommands::Procerr(kODBCErr_NoConnection, nullptr);
  // A client forgets its pass-through source; otherwise a * login drops the process's embedded-SQL
  // session from the context.
  if (context) {
    if (IsHostDBRemote(link))
      ClearPassThroughSource(context);
    else if (star)
      context->SetBeginEndSQLSession(nullptr);
  }
  // The OK rule runs before Delete, because afterwards no state is left and OK would stay as it
  // was; with no login at all OK keeps its value and only error 9901 is raised.
  _do_odbc_updateOK(link);
  ODBCCommands::Delete();
}

void do_ODBC_SetOptions(runtimeq7Link* link) { HandleOption(link, true); }
void do_ODBC_GetOption(runtimeq7Link* link) { HandleOption(link, false); }

void do_ODBC_GetLastErr(runtimeq7Link* link) {
  ODBCCommands* commands = ODBCCommands::Get();
  // Without ODBC state the four variables and OK are all left as they are, as after a failed
  // login.
  if (!commands) return;
  commands->FlushErrors();
  int32_t native = 0;
  VString state, message;
  // The code is 0 without a diagnostic and kODBCErr_Diagnostic (9900) with one; the driver's own
  // number goes to the fourth parameter.
  const bool found = commands->GetLastError(native, state, message);
  SetLongParam(link, 1, found ? kODBCErr_Diagnostic : 0);
  SetStringParam(link, 2, message);
  SetStringParam(link, 3, state);
  SetLongParam(link, 4, native);
  _do_odbc_updateOK(link);
}
