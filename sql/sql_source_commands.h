// Where later SQL blocks run (an outside ODBC data source, or the program's own SQL server again),
// starting and stopping the SQL server, the ODBC data-source list, the current data source, SQL
// script files, and the database's SQL settings handed to the SQL component.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VValueBag;
}
struct runtimeq7Link;
class VDBLanguageContext;
class VQ7Database;

// Registers the routines below in the language's command table.
void RegisterSQLSourceCommands();

// 959: (data source {; user {; password}}). Later blocks pass through to that ODBC source.
void do_UseExternalSQL(runtimeq7Link* link);
// 960: later blocks run on the program's SQL server again.
void do_UseLocalSQL(runtimeq7Link* link);
// 962 and 963: start and stop the SQL server (the administrator or the designer only).
void do_StartSQLServer(runtimeq7Link* link);
void do_StopSQLServer(runtimeq7Link* link);
// 989: (type ; names ; drivers). The ODBC data sources: 1 user, 2 system, anything else both.
void do_GetSQLDSNList(runtimeq7Link* link);
// 990: -> the current data source's name, ";Strata_SQL_LOCAL;" for the program's own.
void do_GetCurrentSQLDSN(runtimeq7Link* link);
// 1089: (script file {; error mode {; option name ; option value ...}}).
void do_RunSQLScript(runtimeq7Link* link);

// Starts the SQL server of database: the component serves, and its network service listens on the
// port of the SQL settings (TLS, with the key and certificate of "SQL Server" beside the structure).
// VE_OK, or why not (the component then does not serve either).
kelp::VError StartSQLServing(VQ7Database* database);
// Stops both.
kelp::VError StopSQLServing();

// Hands the SQL settings of settings (null: the application database's) to the SQL component.
void LoadSQLPreferences(const kelp::VValueBag* settings);
// The SQL server addresses the server announced to this client; 0 on a database that is not a client.
int32_t GetRemoteServerIPs(std::vector<kelp::VString>& list);
// The idle time-out (milliseconds) of the SQL block connection of context's process.
void SetSQLEndPointIdleTimeOut(VDBLanguageContext* context, uint32_t milliseconds);

// What the SQL schemas of database let user do to the table numbered table: read it, or change it.
// Free access and the designer are allowed everything.
bool SQLUserMayReadTable(VQ7Database* database, int32_t user, int32_t table);
bool SQLUserMayWriteTable(VQ7Database* database, int32_t user, int32_t table);
