// The client of the SQL server's network service: SQLQ7Connector::Connect logs in to a server over
// TLS (the server's certificate pinned at the first connection, and compared at every later one), and
// CSQLQ7Connection runs statements there with their parameter values, their rows coming back in
// batches as they are read (VQuerantResult).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {
class VValueSingle;
class VQuerantChannel;
class VQuerantReader;
class VUUID;
}  // namespace kelp

class CSQLQ7Connection;

// The rows of one statement run on a server, read forward; the next batch is asked when the one held
// is used up. Its connection serves no other statement until it is closed.
class VQuerantResult : public kelp::IRefCountable {
 public:
  // The rows of a query (or the records a change touched) and the columns (0 without rows).
  kelp::sLONG8 GetRowCount() const { return fRowCount; }
  kelp::sLONG GetColumnCount() const { return fColumnCount; }
  const kelp::VString& GetColumnAlias(kelp::sLONG column) const;
  // Moves to the next row (the first at the first call): VE_OK, or an error of the connection, or
  // VE_QRNT_NO_MORE_ROWS past the last.
  kelp::VError Next();
  // The current row's value of column (from 0): null for SQL NULL or outside the row.
  const kelp::VValueSingle* GetValue(kelp::sLONG column) const;
  // Tells the server the rows are no longer needed (also done when the last reference goes).
  kelp::VError Close();

 protected:
  ~VQuerantResult() override;

 private:
  friend class CSQLQ7Connection;
  VQuerantResult() = default;
  // Reads the batch at the reader's place (row count, values, more).
  bool ReadBatch(kelp::VQuerantReader& reader);

  kelp::VRefPtr<CSQLQ7Connection> fConnection;
  kelp::sLONG8 fRowCount = 0;
  kelp::sLONG fColumnCount = 0;
  std::vector<kelp::VString> fAliases;
  std::vector<std::unique_ptr<kelp::VValueSingle>> fBatch;  // rows of the batch held, row by row
  size_t fBatchRows = 0, fRowInBatch = 0;
  bool fStarted = false, fMore = false, fClosed = false;
};

class CSQLQ7Connection : public kelp::IRefCountable {
 public:
  // Runs one statement with its parameter values (null for SQL NULL) and answers its result, or
  // null with outError (the server's code, or the connection's) and outText (the server's text).
  // batchRows: the rows wanted in each batch (the server may send fewer).
  VQuerantResult* ExecuteStatement(const kelp::VString& statement, const std::vector<const kelp::VValueSingle*>& parameters,
                                   kelp::sLONG batchRows, kelp::VError& outError, kelp::VString& outText);
  // Starts or stops the server's SQL service (its user must be allowed to).
  kelp::VError StartSQLServer(kelp::VString& outText) { return Simple(true, outText); }
  kelp::VError StopSQLServer(kelp::VString& outText) { return Simple(false, outText); }
  // Says goodbye and closes; every later request answers VE_QRNT_CLOSED.
  void Close();
  bool IsClosed();
  // Whether the connection travels over the process's own connection to its server (never here: this
  // program has no such connection).
  bool UsesApplicationConnection() const { return false; }
  // The longest wait for an answer of the server, in milliseconds (0: 60 seconds).
  void SetIdleTimeout(kelp::sLONG ms) { fIdleTimeout = ms; }
  kelp::sLONG GetIdleTimeout() const { return fIdleTimeout; }
  // The user the server logged in.
  kelp::sLONG GetServerUser() const { return fServerUser; }

 protected:
  ~CSQLQ7Connection() override;

 private:
  friend class SQLQ7Connector;
  friend class VQuerantResult;
  CSQLQ7Connection() = default;
  kelp::VError Simple(bool start, kelp::VString& outText);
  // Sends a request and reads its answer, under the lock. A failure of the link closes the connection.
  kelp::VError Exchange(kelp::uBYTE type, const std::vector<kelp::uBYTE>& payload, kelp::uBYTE& outType,
                        std::vector<kelp::uBYTE>& outPayload);
  kelp::sLONG AnswerWaitMs() const { return fIdleTimeout > 0 ? fIdleTimeout : 60000; }

  std::mutex fLock;
  std::unique_ptr<kelp::VQuerantChannel> fChannel;
  kelp::sLONG fIdleTimeout = 0;
  kelp::sLONG fServerUser = 0;
  bool fResultOpen = false;
};

class SQLQ7Connector {
 public:
  // Logs in to the SQL server at address and port within timeoutMs (each step) and answers the
  // connection (a new reference), or null with outError. Every connection is TLS whatever ssl says: a
  // password never travels in clear. The server's certificate must be the one pinned for that
  // address and port (VE_QRNT_CERT_CHANGED otherwise); the first connection pins it.
  // viaApplicationConnection: through the process's own connection to its server, which this program
  // does not have (VE_QRNT_NOT_AVAILABLE). The identities are the server's business: not sent.
  static CSQLQ7Connection* Connect(const kelp::VString& address, kelp::sLONG port, bool ssl, const kelp::VString& user,
                                   const kelp::VString& password, bool viaApplicationConnection,
                                   const kelp::VUUID* serverUserUUID, kelp::sLONG8 contextID,
                                   const kelp::VUUID* baseUUID, void* selectIOPool, kelp::sLONG timeoutMs,
                                   kelp::VError& outError);
  // The file of pinned certificates: lines "address:port fingerprint" (SHA-256, hexadecimal). A line
  // written there by hand configures a server before its first connection. By default
  // "sql_servers.pins" in the preferences folder.
  static void SetPinFile(const std::string& path);
  static std::string GetPinFile();
};
