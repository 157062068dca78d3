// VQuerantServer: the SQL server's network service. It listens on one address and port, speaks TLS
// from the first byte, reads each client's requests as frames within firm limits on a thread of the
// connection's own, and hands them to a session that the layer above makes for the connection (which
// logs the user in and runs the statements with that user's rights).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"

namespace kelp {

class VValueSingle;
class VQuerantTLSContext;
class VQuerantChannel;

// What the service asks of the layer that runs SQL, one per connection, used by that connection's
// thread only. Errors come back as codes with their texts, which travel to the client.
class IQuerantSession {
 public:
  virtual ~IQuerantSession() = default;
  // Checks user and password for a client at peerAddress. VE_OK with outUser the user's number, or the
  // refusal.
  virtual VError Login(const VString& user, const VString& password, const VString& peerAddress, sLONG& outUser,
                       VString& outText) = 0;
  // Runs one statement with its parameter values (null for SQL NULL). A statement with rows leaves them
  // open for ReadRows until CloseResult or the next Execute; outRows is their count (or the count of
  // records changed), outColumns and outAliases their shape (0 and none without rows).
  virtual VError Execute(const VString& statement, const std::vector<const VValueSingle*>& parameters, sLONG8& outRows,
                         sLONG& outColumns, std::vector<VString>& outAliases, VString& outText) = 0;
  // Calls visit(row, column, value) for rows first to first + count - 1 of the open result, row by row.
  using Visitor = std::function<void(sLONG row, sLONG column, const VValueSingle* value)>;
  virtual VError ReadRows(sLONG8 first, sLONG count, const Visitor& visit) = 0;
  virtual void CloseResult() = 0;
  // Starts or stops the SQL service for others (a right the session's user must have).
  virtual VError StartOrStopSQL(bool start, VString& outText) = 0;
};

struct VQuerantServerSettings {
  VString fAddress;         // the address to listen on: empty or "0.0.0.0" for every IPv4 address
  uWORD fPort = 19812;      // 0: one the system chooses (GetPort tells)
  std::string fTLSFolder;   // holds "key.pem" and "cert.pem", made there when missing
  size_t fMaxStatementBytes = 1 << 20;  // the largest request frame
  sLONG fMaxBatchRows = 1000;           // rows in one answer, whatever the client asks
  size_t fMaxBatchBytes = 4 << 20;      // a batch stops growing past this size
  sLONG fIdleTimeoutMs = 30 * 60 * 1000;  // a connection without a request that long is closed
  sLONG fFrameTimeoutMs = 30000;          // the rest of a frame once its first byte came
  sLONG fHandshakeTimeoutMs = 10000;
  sLONG fMaxConnections = 200;
  sLONG fMaxFailedLogins = 5;             // per client address within the window below
  sLONG fFailedLoginWindowMs = 60000;
};

class VQuerantServer {
 public:
  using SessionFactory = std::function<std::unique_ptr<IQuerantSession>()>;

  VQuerantServer(VQuerantServerSettings settings, SessionFactory factory);
  ~VQuerantServer();
  VQuerantServer(const VQuerantServer&) = delete;
  VQuerantServer& operator=(const VQuerantServer&) = delete;

  // Loads (or makes) the TLS identity, binds and starts listening. VE_OK, or why not.
  VError Start();
  // Closes the listener and every connection and waits for their threads.
  void Stop();
  bool IsRunning() const { return fListener >= 0; }
  uWORD GetPort() const { return fBoundPort; }
  // The connections being served now.
  sLONG GetConnectionCount();

 private:
  struct Connection;
  void AcceptLoop();
  void Serve(const std::shared_ptr<Connection>& connection);
  // Whether the address may try another login now / a failed login from it.
  bool LoginAllowed(const std::string& address);
  void CountFailedLogin(const std::string& address);
  void ForgetFailedLogins(const std::string& address);

  VQuerantServerSettings fSettings;
  SessionFactory fFactory;
  std::shared_ptr<VQuerantTLSContext> fTLS;
  int fListener = -1;
  int fWakePipe[2] = {-1, -1};
  uWORD fBoundPort = 0;
  std::thread fAcceptThread;
  std::mutex fLock;  // guards what follows
  std::condition_variable fAllEnded;  // signalled when the last connection's thread ends
  std::map<sLONG8, std::shared_ptr<Connection>> fConnections;  // served now; each thread removes its own
  sLONG8 fNextConnection = 1;
  bool fStopping = false;
  struct FailedLogins {
    sLONG fCount = 0;
    int64_t fWindowStart = 0;
  };
  std::map<std::string, FailedLogins> fFailedLogins;
};

}  // namespace kelp
