// The SQL source switch (an outside ODBC data source or the program's SQL server), the SQL server's
// start and stop, the ODBC data-source list, the current data source, SQL script files and the SQL
// settings handed to the component.
#include "sql/sql_source_commands.h"

#include <set>
#include <string>

#include "components/sqls/sql_server.h"
#include "core/text/file_kinds.h"
#include "core/text/vendor_domain.h"
#include "core/value/champvar.h"
#include "engine/strata_base.h"
#include "engine/strata_structure.h"
#include "language/runtime/command_parameters.h"
#include "language/runtime/language_context.h"
#include "language/runtime/language_data_sources.h"
#include "language/runtime/language_errors.h"
#include "language/runtime/path_parameters.h"
#include "language/runtime/runtime_link.h"
#include "language/syntax/definition/command_table.h"
#include "platform/basalt/vfile.h"
#include "platform/basalt/vfolder.h"
#include "platform/basalt/vvalue_bag.h"
#include "platform/odbc/vodbc_driver_manager.h"
#include "process/q7_task.h"
#include "sql/flash_policy_file.h"
#include "sql/odbc/odbc_commands.h"
#include "sql/odbc/odbc_connection.h"
#include "sql/sql_blocks.h"
#include "sql/sql_host.h"
#include "sql/sql_login_commands.h"
#include "sql/sql_remote_server.h"
#include "sql/sql_sessions.h"
#include "structure/q7_database.h"
#include "structure/security_manager.h"
#include "structure/security_token.h"

using namespace kelp;

namespace {

// The identifier of the block session that 959 makes (no session of the SQL server behind it).
constexpr sLONG8 kExternalSourceSession = -100;

// Starting or stopping the SQL server by a user who is neither the administrator nor the designer.
constexpr uLONG kSQLErrNotAdministrator = 1220;

using SessionRef = VRefPtr<VBeginEndSQLSession>;

// Adopts the reference that RetainBeginEndSQLSession returns. With no context, the result is an
// empty reference.
SessionRef BlockSession(VDBLanguageContext* context) {
  return context ? SessionRef::Adopt(context->RetainBeginEndSQLSession()) : SessionRef();
}

// A session is pass-through when it carries a data source name. Local block sessions leave that
// name empty.
bool IsPassThrough(const VBeginEndSQLSession* session) { return session && !session->GetPassThroughDNS().IsEmpty(); }

bool GetOK(runtimeq7Link* link) {
  VDBLanguageContext* context = GetLinkContext(link);
  return context && context->GetOKVariable();
}

// Adopts the current task's login token. The result is empty when there is no current task or no
// login.
VRefPtr<VSecurityToken> ProcessToken() {
  VQ7TaskConcrete* process = GetCurrentQ7Task();
  return process ? VRefPtr<VSecurityToken>::Adopt(process->GetLoginToken()) : VRefPtr<VSecurityToken>();
}

// The calling process acts for the administrator or the designer: its login says so, or, without a
// login, nobody has a password (every local user is then the designer).
bool ProcessIsAdministrator(runtimeq7Link* link) {
  // With a login, the token alone decides. Only without one does the database's security manager
  // count.
  if (VRefPtr<VSecurityToken> token = ProcessToken()) return token->IsAdmin();
  // link must not be null here: it is dereferenced without a check.
  VQ7Database* database = link->GetHostDatabase();
  VSecurityManager* security = database ? database->GetSecurityManager() : nullptr;
  return !security || security->IsFreeAccess();
}

// OK is set true first and then to the outcome. The checks go in order: remote host, missing
// component, rights, then the start or stop itself. The remote-host and rights refusals report an
// error, while a missing component only turns OK false.
void StartOrStop(runtimeq7Link* link, bool start) {
  SetOKVariable(link, true);
  VError outcome = VE_OK;
  if (IsHostDBRemote(link)) {
    // The server's SQL server is reached through a connection this program does not have yet.
    procerrSQL(link->fBlock, 0, 0, VString("Remote SQL Server is not available."));
    outcome = MakeSQLServerError(kSQLErrNoRemoteServer);
  } else if (CSQLServer* server = GetSQLServerComponent(); !server) {
    outcome = MakeSQLServerError(kSQLErrNoComponent);
  } else if (!ProcessIsAdministrator(link)) {
    procerrBeginEndSQL(link->fBlock, MakeSQLServerError(kSQLErrNotAdministrator),
                       VString("Only the administrator or the designer may start or stop the SQL server."), nullptr, 0,
                       0, false);
    outcome = MakeSQLServerError(kSQLErrNotAdministrator);
  } else if (start) {
    outcome = StartSQLServing(link->GetHostDatabase());
  } else {
    outcome = StopSQLServing();
  }
  SetOKVariable(link, outcome == VE_OK);
}

// Option value of a script: a text, or a boolean or number written as text ("True", "1").
bool ReadOptionValue(runtimeq7Link* link, int32_t n, VString& out) {
  // A real with no fraction is written as an integer: 2.0 gives "2", while 2.5 gives "2.500000"
  // through std::to_string. Any other kind answers false, which ends the option reading in
  // do_RunSQLScript.
  switch (GetParamKind(link, n)) {
    case kCV_Boolean: out = VString(GetBoolParam(link, n) ? "True" : "False"); return true;
    case kCV_Integer:
    case kCV_Longint: out = VString(std::to_string(GetLongParam(link, n))); return true;
    case kCV_Real: {
      const double value = GetRealParam(link, n);
      out = value == double(int64_t(value)) ? VString(std::to_string(int64_t(value))) : VString(std::to_string(value));
      return true;
    }
    case kCV_String:
    case kCV_Text:
    case kCV_Unicode:
    case kCV_FixedString: return GetStringParam(link, n, out);
    default: return false;
  }
}

// The lambda keeps the database pointer and the user. The component calls it per table during the
// script run, so the database must still be alive then.
std::function<bool(sLONG)> TableRight(VQ7Database* database, int32_t user, bool write) {
  return [database, user, write](sLONG table) {
    return write ? SQLUserMayWriteTable(database, user, table) : SQLUserMayReadTable(database, user, table);
  };
}

// The dotted form of an IPv4 address held in a 32-bit number (the first byte the highest).
VString DottedIPv4(sLONG address) {
  const uLONG a = uLONG(address);
  return VString(std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
                 "." + std::to_string(a & 255));
}

// Users 0 and 1, a database without a security manager and free access are granted without looking
// at the table. A table that base does not have is refused.
bool SchemaGranted(VQ7Database* database, int32_t user, int32_t table, bool write) {
  if (!database) return false;
  VSecurityManager* security = database->GetSecurityManager();
  // The designer is never kept out of the data.
  if (!security || security->IsFreeAccess() || user == 0 || user == 1) return true;
  CStrataBase* base = database->GetStrataBase();
  auto found = VRefPtr<CStrataTable>::Adopt(base ? base->RetainNthTable(table) : nullptr);
  if (!found) return false;
  const std::set<int32_t> schema{int32_t(found->GetSchemaID())};
  // The table's one schema goes into the first set for read rights and into the second for write
  // rights. The other sets stay empty.
  return write ? security->SQLSchemaAreGranted(user, {}, schema, {}) : security->SQLSchemaAreGranted(user, schema, {}, {});
}

}  // namespace

bool SQLUserMayReadTable(VQ7Database* database, int32_t user, int32_t table) {
  return SchemaGranted(database, user, table, false);
}

bool SQLUserMayWriteTable(VQ7Database* database, int32_t user, int32_t table) {
  return SchemaGranted(database, user, table, true);
}

// The table is static constexpr, so the seven command routines are registered from the same
// storage on every call.
void RegisterSQLSourceCommands() {
  static constexpr VCommandRoutineEntry kRoutines[] = {
      Q7_ROUTINE(do_UseExternalSQL), Q7_ROUTINE(do_UseLocalSQL),     Q7_ROUTINE(do_StartSQLServer),
      Q7_ROUTINE(do_StopSQLServer),  Q7_ROUTINE(do_GetSQLDSNList),   Q7_ROUTINE(do_GetCurrentSQLDSN),
      Q7_ROUTINE(do_RunSQLScript),
  };
  RegisterCommandRoutines(kRoutines);
}

// ---------------------------------------------------------------------------------------------------
// The source of later blocks

void do_UseExternalSQL(runtimeq7Link* link) {
  // A pass-through session in use is logged out. A local session on a local host counts as a
  // nested block and fails. On a remote host, the current session is simply dropped before the new
  // login.
  SetOKVariable(link, true);
  VDBLanguageContext* context = GetLinkContext(link);
  if (!context) return SetOKVariable(link, false);
  if (SessionRef session = BlockSession(context)) {
    if (IsPassThrough(session.Get())) {
      do_ODBC_Logout_Handler(link);
    } else if (!IsHostDBRemote(link)) {
      procerrBeginEndSQL(link->fBlock, MakeSQLServerError(kSQLErrNestedBlock),
                         VString("Nested Begin/End SQL not allowed."), nullptr, 0, 0, false);
      return SetOKVariable(link, false);
    }
    // The old session is detached before the login, so a failed login leaves the process with no
    // block session at all.
    context->SetBeginEndSQLSession(nullptr);
  }
  VString source, user, password;
  GetStringParam(link, 1, source);
  // The user (parameter 2) and password (parameter 3) are optional and stay empty when not given.
  if (link->fParameterCount >= 2) GetStringParam(link, 2, user);
  if (link->fParameterCount >= 3) GetStringParam(link, 3, password);
  // The session is made before the login. If it is not installed below, the reference releases it
  // when the command returns.
  auto session = SessionRef::Adopt(new VBeginEndSQLSession(kExternalSourceSession));
  session->SetPassThroughDNS(source);
  do_ODBC_Login_Handler(link, source, user, password, false);
  // A name that designates the program's own server opens no ODBC connection: nothing to pass to.
  ODBCCommands* commands = ODBCCommands::Get();
  if (GetOK(link) && commands && commands->GetConnection()) context->SetBeginEndSQLSession(session.Get());
}

// Acts only when the current block session is pass-through. Otherwise OK stays true and nothing
// changes.
void do_UseLocalSQL(runtimeq7Link* link) {
  SetOKVariable(link, true);
  VDBLanguageContext* context = GetLinkContext(link);
  SessionRef session = BlockSession(context);
  if (!IsPassThrough(session.Get())) return;
  do_ODBC_Logout_Handler(link);
  context->SetBeginEndSQLSession(nullptr);
  SetOKVariable(link, true);
}

void do_GetCurrentSQLDSN(runtimeq7Link* link) {
  SetOKVariable(link, true);
  VDBLanguageContext* context = GetLinkContext(link);
  VString name;
  // Lookup order: the pass-through name, then the bindings' data source, then the ODBC
  // connection's name, then kLocalSQLServerName. When bindings exist with an empty data source,
  // the connection is not consulted and the local name is returned.
  if (SessionRef session = BlockSession(context); IsPassThrough(session.Get())) {
    name = session->GetPassThroughDNS();
  } else if (VODBC_SQL_BindingsForExecute* record = context ? context->GetODBCBindings() : nullptr) {
    name = record->GetDataSource();
  } else if (ODBCCommands* commands = ODBCCommands::Get(); commands && commands->GetConnection()) {
    commands->GetConnection()->GetDSNName(name);
  }
  if (name.IsEmpty()) name = VString(kLocalSQLServerName);
  returnString(link, name);
}

// ---------------------------------------------------------------------------------------------------
// The SQL server

void do_StartSQLServer(runtimeq7Link* link) { StartOrStop(link, true); }

void do_StopSQLServer(runtimeq7Link* link) { StartOrStop(link, false); }

// The SQL server gets the resources folder path, which is empty without a database or folder. The
// network service starts only after it, and if the network service fails, the SQL server is
// stopped again. Without a database, only the SQL server starts.
VError StartSQLServing(VQ7Database* database) {
  CSQLServer* server = GetSQLServerComponent();
  if (!server) return MakeSQLServerError(kSQLErrNoComponent);
  VString resources;
  if (database) {
    if (auto folder = VRefPtr<VFolder>::Adopt(database->RetainResourcesFolder())) resources = folder->GetPath().GetPath();
  }
  VError outcome = server->StartSQLServer(resources);
  if (outcome == VE_OK && database) {
    outcome = StartSQLNetworkService(database, SQLNetworkServiceTLSFolder(database));
    if (outcome != VE_OK) server->StopSQLServer();
  }
  return outcome;
}

VError StopSQLServing() {
  // The network service is stopped even when there is no SQL component. In that case the command
  // still answers kSQLErrNoComponent.
  StopSQLNetworkService();
  CSQLServer* server = GetSQLServerComponent();
  return server ? server->StopSQLServer() : MakeSQLServerError(kSQLErrNoComponent);
}

// A null settings bag falls back to the application database's settings. "sql" is looked up at the
// root first and only then under the domain element. Missing keys take the defaults written below,
// for example port 19812.
void LoadSQLPreferences(const VValueBag* settings) {
  CSQLServer* server = GetSQLServerComponent();
  if (!server) return;
  if (!settings) {
    VQ7Database* database = VQ7Database::GetApplicationDatabase();
    settings = database ? database->GetSettings() : nullptr;
  }
  if (!settings) return;
  // A settings document holds its elements under the vendor's domain ("org.q7project"); a bag
  // handed over without it holds them at its root.
  const VValueBag* domain = settings->GetUniqueElement(VString(std::u16string_view(kQ7VendorDomainPrefix)));
  const VValueBag* sql = settings->GetUniqueElement(VString("sql"));
  if (!sql && domain) sql = domain->GetUniqueElement(VString("sql"));
  const VValueBag* publication = sql ? sql->GetUniqueElement(VString("publication")) : nullptr;
  const VValueBag* engine = sql ? sql->GetUniqueElement(VString("engine")) : nullptr;
  auto boolean = [](const VValueBag* bag, const char* key, bool missing) {
    bool value = missing;
    if (bag) bag->GetBool(VString(key), value);
    return value;
  };
  auto number = [](const VValueBag* bag, const char* key, sLONG missing) {
    sLONG value = missing;
    if (bag) bag->GetLong(VString(key), value);
    return value;
  };
  server->SetLaunchAtStartup(boolean(publication, "launch_at_startup", false));
  server->SetPortNumber(number(publication, "port_number", 19812));
  const sLONG address = number(publication, "ip_address", -1);
  server->SetListeningAddress(address == -1 ? VString("0.0.0.0") : DottedIPv4(address));
  server->SetSSLEnabled(boolean(publication, "enable_ssl", false));
  server->SetAutoCommitTransactions(boolean(engine, "auto_commit_transactions", false));
  server->SetCaseSensitive(boolean(engine, "case_sensitive", true));
  VFlashPolicyFile policy;
  // Flash requests are allowed only when the policy file exists and is active and AllowsRequests
  // accepts the stored setting.
  const bool fileActive = policy.GetFile() && policy.IsActive() && policy.GetFile()->Exists();
  server->SetAllowFlashPlayerRequests(fileActive &&
                                      policy.AllowsRequests(boolean(publication, "allow_flash_player_requests", false)));
}

int32_t GetRemoteServerIPs(std::vector<VString>& list) {
  // A client database would read the addresses its server announced; this program opens none yet.
  (void)list;
  // The list is left as given and the count is always 0.
  return 0;
}

void SetSQLEndPointIdleTimeOut(VDBLanguageContext* context, uint32_t milliseconds) {
  // The block connection to a remote server would take it now; local sessions have no end point.
  if (ODBCCommands* commands = ODBCCommands::Make(context)) commands->SetSQLEndPointIdleTimeOut(milliseconds);
}

// ---------------------------------------------------------------------------------------------------
// The ODBC data sources

void do_GetSQLDSNList(runtimeq7Link* link) {
  SetOKVariable(link, true);
  // Parameter 1 chooses the sources: 1 for user, 2 for system, any other value for both. Both
  // arrays are emptied first, and OK turns false if that fails.
  const int32_t type = GetLongParam(link, 1);
  VDataSource_array_link names(link, 2), drivers(link, 3);
  if (!names.ResizeForKindAndReport(0, kCV_Text, 0, true) || !drivers.ResizeForKindAndReport(0, kCV_Text, 0, true))
    return SetOKVariable(link, false);
  const odbc::DriverManager& driver = ODBCCommands::GetDriverManager();
  odbc::Handle env = nullptr;
  const odbc::Return allocated = driver.AllocHandle(odbc::kHandleEnv, nullptr, &env);
  if (!odbc::Succeeded(allocated) || !env) return SetOKVariable(link, false);
  // The environment is set to ODBC 2 behaviour before the first DataSources call.
  driver.SetEnvAttr(env, odbc::kAttrOdbcVersion, odbc::kOvOdbc2, 0);
  uint16_t direction = type == 1 ? odbc::kFetchFirstUser : type == 2 ? odbc::kFetchFirstSystem : odbc::kFetchFirst;
  for (;;) {
    // Buffers of 33 and 321 bytes hold up to 32 and 320 characters plus the terminator.
    char name[33] = {}, description[321] = {};
    int16_t nameLength = 0, descriptionLength = 0;
    const odbc::Return r = driver.DataSources(env, direction, name, sizeof name, &nameLength, description,
                                              sizeof description, &descriptionLength);
    // Only the first call uses the chosen direction. Every later call fetches the next source.
    direction = odbc::kFetchNext;
    // Any return outside success and success-with-info ends the loop. kNoData is the normal end of
    // the list.
    if (r > odbc::kSuccessWithInfo || r < odbc::kSuccess) {
      if (r != odbc::kNoData) {
        char state[6] = {}, message[1000] = {};
        int32_t native = 0;
        int16_t length = 0;
        driver.GetDiagRec(odbc::kHandleEnv, env, 1, state, &native, message, sizeof message, &length);
      }
      break;
    }
    VString nameText, descriptionText;
    nameText.FromUTF8(name);
    descriptionText.FromUTF8(description);
    // A failed add is reported and ends the listing. The rows added so far are still flushed
    // below.
    if (!ReportDataSourceError(link->fBlock, names.AddString(nameText), kCV_TextArray, false, 0) ||
        !ReportDataSourceError(link->fBlock, drivers.AddString(descriptionText), kCV_TextArray, false, 0))
      break;
  }
  // The environment is freed before the arrays are flushed. Both flushes run even after an early
  // break.
  driver.FreeHandle(odbc::kHandleEnv, env);
  ReportDataSourceError(link->fBlock, names.Flush(), kCV_TextArray, false, 0);
  ReportDataSourceError(link->fBlock, drivers.Flush(), kCV_TextArray, false, 0);
}

// ---------------------------------------------------------------------------------------------------
// SQL scripts

void do_RunSQLScript(runtimeq7Link* link) {
  // The command is refused for remote callers. Parameter 1 gives the file or opens a dialog for
  // the script kind, and the run stops with OK false when none is chosen.
  if (!CheckForbiddenCommandFromRemote(link)) return;
  CSQLServer* server = GetSQLServerComponent();
  if (!server) return SetOKVariable(link, false);
  VFile* raw = nullptr;
  const bool chosen = RetainVFileParam_WithGetDialog(link, 1, VString(kQ7SQLScriptKind), true, &raw, true, false);
  auto file = VRefPtr<VFile>::Adopt(raw);
  if (!chosen || !file) return SetOKVariable(link, false);
  // The error mode is parameter 2, with 0 when it is absent.
  const int32_t errorMode = link->fParameterCount >= 2 ? GetLongParam(link, 2) : 0;

  // A script runs with its user's rights.
  CSQLServer::ScriptRights rights;
  rights.fUseAccessRights = true;
  bool optionSeen = false, optionOn = false;
  // Options come as name/value pairs from parameter 3. With 5 parameters only the pair (3,4) is
  // read, since 6 exceeds 5. The reading stops at the first pair it cannot read.
  for (int32_t n = 3; n + 1 <= link->fParameterCount; n += 2) {
    VString name, value;
    if (!GetStringParam(link, n, name) || !ReadOptionValue(link, n + 1, value)) break;
    if (name.EqualTo(VString("SQL_Use_Access_Rights"))) {
      optionSeen = true;
      // Once any pair has set the option to "True" or "1", later pairs cannot turn it back off.
      // For example, "False" followed by "True" leaves rights on.
      optionOn = optionOn || value.EqualTo(VString("True")) || value == VString("1");
    }
  }
  // "SQL_Use_Access_Rights" given "False" (and never "True") runs without rights, for the
  // administrator and the designer only.
  if (optionSeen && !optionOn && ProcessIsAdministrator(link)) rights.fUseAccessRights = false;

  VDBLanguageContext* context = GetLinkContext(link);
  VQ7Database* database = link->GetHostDatabase();
  // The current SQL base is used only together with its context. If either is missing, both come
  // from the host database and the process's base context.
  CStrataBase* base = context ? context->GetCurrentSQLBase() : nullptr;
  CStrataBaseContext* baseContext = context ? context->GetCurrentSQLBaseContext() : nullptr;
  if (!base || !baseContext) {
    base = database ? database->GetStrataBase() : nullptr;
    VDBBaseContext* processContext = context ? context->GetBaseContext() : nullptr;
    baseContext = processContext ? processContext->GetStrataBaseContext() : nullptr;
  }
  VRefPtr<VSecurityToken> token = ProcessToken();
  // Without a login, the user is 0 and designing is allowed only to an administrator.
  rights.fUser = token ? token->GetUserID() : 0;
  rights.fMayDesign = token ? token->IsDesigner() : ProcessIsAdministrator(link);
  // The per-table checks are set only when access rights apply. Otherwise they keep their default.
  if (rights.fUseAccessRights) {
    rights.fMayRead = TableRight(database, rights.fUser, false);
    rights.fMayWrite = TableRight(database, rights.fUser, true);
  }
  sLONG failed = 0;
  // failed receives the position of the failing statement, and stays 0 when none is given.
  VError error = server->ExecuteSQLScript(file->GetPath().GetPath(), base, baseContext, rights, errorMode, &failed);
  if (error) {
    // failed 3 appends " (statement 3)". The message comes from the last error's "error_text"
    // parameter, then from its description, then from a fixed text.
    const VString where = failed > 0 ? VString(" (statement " + std::to_string(failed) + ")") : VString();
    VString message;
    if (const auto& errors = GetCurrentErrorContext().GetErrors(); !errors.empty()) {
      message = errors.back()->GetParameter(VString("error_text"));
      if (message.IsEmpty()) errors.back()->GetErrorDescription(message);
    }
    if (message.IsEmpty()) message = VString("The SQL script failed.");
    procerrBeginEndSQL(link->fBlock, error, message + where, nullptr, 0, 0, false);
  }
  // OK is true only when the script ran without error.
  SetOKVariable(link, error == VE_OK);
}
