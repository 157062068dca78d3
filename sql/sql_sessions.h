// The SQL state a process keeps between commands: the session of an embedded SQL block (also the
// session of query by SQL) and the bindings of the ODBC commands. The language context holds them for
// the process; the SQL and ODBC commands open, use and close them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VValueSingle;
}

class VBeginEndSQLSession : public kelp::IRefCountable {
 public:
  // A session on connection (0: the local database).
  explicit VBeginEndSQLSession(int64_t connection = 0) : fConnection(connection) {}

  int64_t GetConnectionNumber() const { return fConnection; }
  // The data source name of a pass-through session; empty for the local database.
  void SetPassThroughDNS(const kelp::VString& name) { fPassThroughDNS = name; }
  const kelp::VString& GetPassThroughDNS() const { return fPassThroughDNS; }
  // The error the last statement left (0 when none), which the method executor takes after a call.
  void SetPendingError(int64_t error) { fPendingError = error; }
  int64_t GetPendingError() const { return fPendingError; }

 protected:
  ~VBeginEndSQLSession() override = default;

 private:
  int64_t fConnection;
  kelp::VString fPassThroughDNS;
  int64_t fPendingError = 0;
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

  int64_t GetConnectionNumber() const { return fConnection; }
  const kelp::VString& GetDataSource() const { return fDataSource; }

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

 private:
  int64_t fConnection;
  kelp::VString fDataSource;
  std::vector<VSQLExplicitParameter> fExplicit;
  int32_t fRowCount = -1;
  int32_t fTableNumber = -1;
  kelp::VError fLastError = 0;
};
