// The SQL state a process keeps between commands: the session of an embedded SQL block (also the
// session of query by SQL) and the bindings of the ODBC commands. The language context holds them for
// the process; the SQL and ODBC commands open, use and close them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "components/sqls/sql_result_set.h"
#include "components/sqls/sql_server.h"
#include "language/runtime/data_source.h"
#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"
#include "platform/querant/sql_q7_connector.h"

namespace kelp {
class VValueSingle;
}
class CStrataBase;
class CStrataSelection;
struct champvar_template;
using ChampVar = champvar_template;
struct runtimeq7Link;

class VBeginEndSQLSession : public kelp::IRefCountable {
 public:
  // A session on connection (0: the local database).
  explicit VBeginEndSQLSession(int64_t connection = 0) : fConnection(connection) {}

  int64_t GetConnectionNumber() const { return fConnection; }
  // The data source name of a pass-through session; empty for the local database.
  void SetPassThroughDNS(const kelp::VString& name) { fPassThroughDNS = name; }
  const kelp::VString& GetPassThroughDNS() const { return fPassThroughDNS; }
  // The session's last error: the nested-block mark (1427) that a block opened while this session was
  // in use leaves, until that block ends. 0 when none.
  void SetLastError(int64_t error) { fLastError = error; }
  int64_t GetLastError() const { return fLastError; }
  // Whether a block's statements are running on the session now (an SQL reference may run a method
  // that opens a block of its own).
  void EnterRun() { ++fRunning; }
  void LeaveRun() { --fRunning; }
  bool IsRunning() const { return fRunning > 0; }
  // The connection to a remote SQL server the process's blocks use (kept; null when none).
  CSQLQ7Connection* GetRemoteConnection() const { return fRemote.Get(); }
  void SetRemoteConnection(CSQLQ7Connection* connection) { fRemote = kelp::VRefPtr<CSQLQ7Connection>(connection); }

 protected:
  // A session of the SQL component still open when the last reference goes (a process that ends
  // inside a block) is closed.
  ~VBeginEndSQLSession() override {
    if (CSQLServer* server = GetSQLServerComponent(); server && fConnection >= 0) server->CloseSQLConnection(fConnection);
  }

 private:
  int64_t fConnection;
  kelp::VString fPassThroughDNS;
  int64_t fLastError = 0;
  int32_t fRunning = 0;
  kelp::VRefPtr<CSQLQ7Connection> fRemote;
};

// A parameter the language set explicitly for the next statement: a value, a variable (an array
// gives one element per parameter set) or a column (table, field) read from each parameter record.
struct VSQLExplicitParameter {
  enum Kind : uint8_t { kValue, kVariable, kColumn };
  Kind fKind = kValue;
  std::shared_ptr<const kelp::VValueSingle> fValue;  // kValue
  kelp::VString fVariable;                           // kVariable: the variable's name as written
  int32_t fTable = 0, fField = 0;                    // kColumn
};

// The bindings of the ODBC and SQL commands of a process: their connection and data source, the
// explicit parameters, and what the validation of a statement's references found (the number of
// parameter sets, the parameter table); owned by the process's language context, which deletes them.
class VODBC_SQL_BindingsForExecute {
 public:
  VODBC_SQL_BindingsForExecute(int64_t connection, const kelp::VString& dataSource)
      : fConnection(connection), fDataSource(dataSource) {}

  // The SQL component's session identifier (-1 before the session is opened) and the data source
  // name as the login gave it, upper-cased.
  int64_t GetConnectionNumber() const { return fConnection; }
  void SetConnectionNumber(int64_t session) { fConnection = session; }
  const kelp::VString& GetDataSource() const { return fDataSource; }
  // The login was given "*": the session also serves the process's embedded SQL, and that goes to a
  // remote source unless the name designates the local server.
  bool ServesEmbeddedSQL() const { return fServesEmbeddedSQL; }
  bool EmbeddedSQLIsRemote() const { return fEmbeddedSQLIsRemote; }
  void SetEmbeddedSQL(bool serves, bool remote) {
    fServesEmbeddedSQL = serves;
    fEmbeddedSQLIsRemote = serves && remote;
  }
  // The connection of a login to a remote SQL server (kept; null for the local server).
  CSQLQ7Connection* GetRemoteConnection() const { return fRemote.Get(); }
  void SetRemoteConnection(CSQLQ7Connection* connection) { fRemote = kelp::VRefPtr<CSQLQ7Connection>(connection); }

  std::vector<VSQLExplicitParameter>& ExplicitParameters() { return fExplicit; }
  const std::vector<VSQLExplicitParameter>& ExplicitParameters() const { return fExplicit; }
  // The number of parameter sets (the arrays' element count), -1 when no array is bound.
  int32_t GetRowCount() const { return fRowCount; }
  void SetRowCount(int32_t count) { fRowCount = count; }
  // The table whose records give a column parameter's values, -1 for none.
  int32_t GetTableNumber() const { return fTableNumber; }
  void SetTableNumber(int32_t table) { fTableNumber = table; }
  // The component code of the last SQL-server error; while it is not 0 the session refuses statements.
  kelp::VError GetLastErrorCode() const { return fLastError; }
  void SetLastErrorCode(kelp::VError code) { fLastError = code; }

  // The parameters make several sets: arrays (a row count of 0 or more), or a first explicit
  // parameter that is a variable.
  bool ParametersAreArrays() const {
    return fRowCount >= 0 || (!fExplicit.empty() && fExplicit.front().fKind == VSQLExplicitParameter::kVariable);
  }
  // The parameters are columns of the parameter table: one set per record.
  bool ParametersAreColumns() const { return fTableNumber != -1; }
  // The records of the parameter table of base, counted / selected in a context of their own.
  kelp::sLONG8 GetParameterTableRecordCount(CStrataBase* base) const;
  CStrataSelection* RetainParameterTableSelection(CStrataBase* base) const;

  // The targets of a statement's results: with table -1 the names are variables of the process of
  // link (each must name a variable: 'SQLS' 1429), otherwise fields of that table of base (a
  // missing table: 'SQLS' 1101; a name that is no field of it: 1429). arrays: the variables are
  // arrays. Replaces the targets bound before.
  kelp::VError StoreBindDefinitions(const std::vector<kelp::VString>& names, kelp::sLONG table, runtimeq7Link* link,
                                    CStrataBase* base, bool arrays);
  // The targets bound by the execute command: variables (sources, each an array when arrays is
  // set) or fields of one table (fields: their numbers). Replaces the targets bound before.
  void StoreBindSources(std::vector<kelp::VRefPtr<VDataSource>> sources, bool arrays);
  void StoreBindFields(kelp::sLONG table, std::vector<kelp::sLONG> fields);
  // How many targets are bound (variables or fields), and the source of variable i (from 0),
  // retained: the one bound, else one made from the name bound (null when it names nothing).
  size_t GetBoundCount() const { return fIntoTable != -1 ? fIntoFields.size() : fVariables.size() + fSources.size(); }
  VDataSource* RetainBoundSource(runtimeq7Link* link, size_t i) const;
  // The variables bound (their names as written), with whether they are arrays; the INTO table and
  // its fields by number.
  const std::vector<kelp::VString>& GetBoundVariables() const { return fVariables; }
  bool IsScalar() const { return (!fVariables.empty() || !fSources.empty()) && !fArrays; }
  bool IsArray() const { return (!fVariables.empty() || !fSources.empty()) && fArrays; }
  kelp::sLONG GetIntoTableNumber() const { return fIntoTable; }
  const std::vector<kelp::sLONG>& GetIntoFields() const { return fIntoFields; }

  // The open result of a statement: the previous one is closed (CloseAndRelease) and released.
  void SetResultSet(VSQLQ7ResultSet* result) {
    if (result) result->Retain();
    if (fResultSet) {
      fResultSet->CloseAndRelease();
      fResultSet->Release();
    }
    fResultSet = result;
  }
  VSQLQ7ResultSet* GetResultSet() const { return fResultSet; }

  // The open statement of the statement commands: its rows (negative when none is open), columns,
  // and the row loaded last (-1 before the first load).
  bool HasOpenStatement() const { return fResultRows >= 0; }
  kelp::sLONG8 GetResultRows() const { return fResultRows; }
  kelp::sLONG8 GetResultColumns() const { return fResultColumns; }
  kelp::sLONG8 GetCurrentRow() const { return fCurrentRow; }
  void SetCurrentRow(kelp::sLONG8 row) { fCurrentRow = row; }
  void OpenStatement(kelp::sLONG8 rows, kelp::sLONG8 columns) {
    fResultRows = rows < 0 ? 0 : rows;
    fResultColumns = columns;
    fCurrentRow = -1;
  }
  // The rows after the current one.
  kelp::sLONG8 GetRemainingRows() const { return fResultRows > fCurrentRow + 1 ? fResultRows - fCurrentRow - 1 : 0; }

  // Back to no targets, no parameters, no result.
  void Reset() {
    fResultRows = fCurrentRow = -1;
    fResultColumns = 0;
    fSources.clear();
    fIntoTable = fRowCount = fTableNumber = -1;
    fArrays = false;
    fLastError = 0;
    fIntoFields.clear();
    fVariables.clear();
    fExplicit.clear();
    SetResultSet(nullptr);
  }

  // A session the login opened is the record's own: deleting the record closes it with the SQL
  // component (a process that ends logged in).
  void SetOwnsSession(bool owns) { fOwnsSession = owns; }

  ~VODBC_SQL_BindingsForExecute() {
    Reset();
    if (CSQLServer* server = GetSQLServerComponent(); server && fOwnsSession && fConnection >= 0)
      server->CloseSQLConnection(fConnection);
    if (fRemote) fRemote->Close();
  }
  VODBC_SQL_BindingsForExecute(const VODBC_SQL_BindingsForExecute&) = delete;
  VODBC_SQL_BindingsForExecute& operator=(const VODBC_SQL_BindingsForExecute&) = delete;

 private:
  int64_t fConnection;
  kelp::VString fDataSource;
  bool fServesEmbeddedSQL = false;
  bool fEmbeddedSQLIsRemote = false;
  bool fOwnsSession = false;
  kelp::VRefPtr<CSQLQ7Connection> fRemote;
  std::vector<VSQLExplicitParameter> fExplicit;
  int32_t fRowCount = -1;
  int32_t fTableNumber = -1;
  kelp::VError fLastError = 0;
  std::vector<kelp::VString> fVariables;
  std::vector<kelp::VRefPtr<VDataSource>> fSources;
  bool fArrays = false;
  kelp::sLONG8 fResultRows = -1, fResultColumns = 0, fCurrentRow = -1;
  kelp::sLONG fIntoTable = -1;
  std::vector<kelp::sLONG> fIntoFields;
  VSQLQ7ResultSet* fResultSet = nullptr;  // retained
};

// Whether a language value gives one element per parameter set: the arrays, less the 64-bit
// integer and pointer arrays.
bool ChampVarIsArray(const ChampVar& value);

