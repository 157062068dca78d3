// Connections to the SQL server of another running copy of the program: the data-source names that
// designate one ("IP:", "Q7:", ";Strata_SQL_LOCAL;"), the connection a process keeps for its blocks,
// and the rows of a remote statement read as a VSQLQ7ResultSet.
#pragma once

#include <vector>

#include "components/sqls/sql_result_set.h"
#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"
#include "sql/sql_command_parameters.h"

namespace kelp {
class VValueSingle;
}
class CSQLQ7Connection;
class CStrataBase;
class VQuerantResult;
class VODBC_SQL_BindingsForExecute;
class VSQLCompiledStatementInfo;
struct runtimeq7Link;

// The errors of the lookup of a named server (signature 'sqps').
enum : kelp::uLONG {
  kSQLLookupNoAnswer = 1001,  // no server of that name answered in time
  kSQLLookupNoClient = 1002,  // the discovery client cannot be made
};

// A sentence on why a connection to a remote server failed, for the language error.
kelp::VString RemoteSQLErrorText(kelp::VError error);

// Whether name designates a server of this system ("IP:" or "Q7:", letter case ignored).
bool IsNativePassThroughDSN(const kelp::VString& name);

// Finds the address of the server published as name on the local network within timeoutMs. The
// program has no discovery client: ('sqps', 1002).
kelp::VError ResolveQ7ServerName(const kelp::VString& name, kelp::sLONG timeoutMs, kelp::VString& outAddress);

// What a data-source name says: the address, port and TLS option of "IP:" and "Q7:" names (port and
// TLS from the settings when not written); whether it goes through the process's own connection to
// its server (";Strata_SQL_LOCAL;"). False for any other name.
struct VRemoteSQLAddress {
  kelp::VString fAddress;  // "Q7:": the name to find
  kelp::sLONG fPort = 0;
  bool fSSL = false;
  bool fByName = false;                // a "Q7:" name
  bool fThroughApplication = false;    // ";Strata_SQL_LOCAL;"
};
bool ParseRemoteSQLName(const kelp::VString& name, kelp::sLONG settingsPort, bool settingsSSL, VRemoteSQLAddress& out);

// Connects to the server a name designates and logs in as user. A new reference, or null with
// outError (0 with null for a name of none of the three forms).
CSQLQ7Connection* ConnectToRemoteQ7SQL(runtimeq7Link* link, const kelp::VString& dataSource, const kelp::VString& user,
                                       const kelp::VString& password, kelp::sLONG timeoutMs, kelp::VError& outError);
// The connection kept in the process's block session (borrowed), made on first use through the
// process's own connection to its server; null with outError when none could be made.
CSQLQ7Connection* GetRemoteQ7SQLConnection(runtimeq7Link* link, kelp::VError& outError);
// Whether the current process holds its own connection to a server (never: the program is no client).
bool CurrentUserProcessHasApplicationConnection();
// Makes sure the current process owns its connection to its server (nothing to do without one).
void StartCooperativeTwinForSQL();

// The rows of a statement run on a remote server, read forward.
class VSQLRemoteResultSet : public VSQLQ7ResultSet {
 public:
  // Takes a reference to result.
  explicit VSQLRemoteResultSet(VQuerantResult* result);

  kelp::sLONG GetRowCount() override;
  kelp::sLONG GetColumnCount() override;
  void GetColumnAlias(kelp::sLONG column, kelp::VString& outAlias) override;
  const kelp::VValueSingle* GetValue(kelp::sLONG column, kelp::VError& outError) override;
  kelp::VError Next() override;
  kelp::VStream* GetRawStreamWithUse() override { return nullptr; }
  void UnUseRawStream() override {}
  kelp::VError CloseAndRelease() override;
  kelp::sLONG _GetBadPageCount() override { return 0; }

 protected:
  ~VSQLRemoteResultSet() override;

 private:
  VQuerantResult* fResult;  // retained
};

// Runs statement (its own text, references as written) on connection once per parameter set of
// bindings, the references' values gathered in the process and sent as values. Answers 0 with
// outResult (a new reference; the last set's rows) and outRows / outColumns, or the first error with
// the server's text appended to errorText.
kelp::VError SQL_Executor_Remote(runtimeq7Link* link, const kelp::VString& statement, CSQLQ7Connection* connection,
                                 VODBC_SQL_BindingsForExecute* bindings, const VSQLReferenceList& parameterNames,
                                 kelp::VString& errorText, const VSQLCompiledStatementInfo* info, CStrataBase* base,
                                 VSQLQ7ResultSet*& outResult, kelp::sLONG8& outRows, kelp::sLONG8& outColumns);
