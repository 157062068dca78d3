// The SQL connection commands of the language: login and logout (to the program's own SQL server or to
// an ODBC data source), the connection options, and the last ODBC diagnostic. Each command tries the
// SQL-server form first; the OK variable follows the ODBC state's rule.
#pragma once

#include "platform/basalt/types.h"
#include "platform/basalt/verror.h"
#include "platform/basalt/vstring.h"

struct runtimeq7Link;
class CStrataBase;
class CStrataBaseContext;

// Registers the routines below and the statement commands (sql_statement_commands.h) in the
// language's command table.
void RegisterSQLCommands();

// The name that designates the program's own SQL server in this process (letter case ignored).
inline constexpr const char* kLocalSQLServerName = ";Strata_SQL_LOCAL;";

// Opens a session of the SQL component for the process of link on base through engineContext (null:
// the host database's base, the process's engine context). The session acts for the process's own
// user (its login token), with design rights only for a designer. 0 with outSession set, or the
// component's error (nothing left open).
kelp::VError OpenProcessSQLSession(runtimeq7Link* link, CStrataBase* base, CStrataBaseContext* engineContext,
                                   kelp::sLONG8& outSession);

// The connection of the calling process: 1 an SQL-server session, 2 an ODBC connection, 0 none.
int is_ODBC_Connected(runtimeq7Link* link);

// 817: (data source ; user ; password {; *}). Without parameters the connection dialog is asked for;
// a run without a display answers as a cancelled dialog (nothing changes, OK 0).
void do_ODBC_Login(runtimeq7Link* link);
// 872: closes the connection of either kind; without one, error 9901.
void do_ODBC_Logout(runtimeq7Link* link);
// 818: (option ; value) and 819: (option ; variable).
void do_ODBC_SetOptions(runtimeq7Link* link);
void do_ODBC_GetOption(runtimeq7Link* link);
// 825: (error code ; message ; SQL state ; native code), the first diagnostic of the connection.
void do_ODBC_GetLastErr(runtimeq7Link* link);

// The two forms of the login and logout, also for the embedded SQL commands.
// True when dataSource designates the SQL server (the login was handled here).
bool do_ODBC_SQL_Login(runtimeq7Link* link, const kelp::VString& dataSource, const kelp::VString& user,
                       const kelp::VString& password, bool star);
void do_ODBC_Login_Handler(runtimeq7Link* link, const kelp::VString& dataSource, const kelp::VString& user,
                           const kelp::VString& password, bool star);
// True when an SQL-server session was closed.
bool do_ODBC_SQL_Logout(runtimeq7Link* link);
void do_ODBC_Logout_Handler(runtimeq7Link* link);
// The OK rule: left as it is without ODBC state, else 0 when the command reported an error, else 1.
void _do_odbc_updateOK(runtimeq7Link* link);
