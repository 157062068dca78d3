// The SQL state a process keeps between commands: the session of an embedded SQL block (also the
// session of query by SQL) and the bindings of the ODBC commands. The language context holds them for
// the process; the SQL and ODBC commands open, use and close them.
#pragma once

#include <cstdint>

#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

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

// The bindings of the ODBC commands of a process: their connection and data source; owned by the
// process's language context, which deletes them.
class VODBC_SQL_BindingsForExecute {
 public:
  VODBC_SQL_BindingsForExecute(int64_t connection, const kelp::VString& dataSource)
      : fConnection(connection), fDataSource(dataSource) {}

  int64_t GetConnectionNumber() const { return fConnection; }
  const kelp::VString& GetDataSource() const { return fDataSource; }

 private:
  int64_t fConnection;
  kelp::VString fDataSource;
};
