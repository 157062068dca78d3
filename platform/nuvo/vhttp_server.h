// VHTTPServer: the HTTP/1.0 and 1.1 server of the network framework. It listens on one address with an
// HTTP port and, when TLS is on, an HTTPS port, reads each request within firm limits on its own thread
// pool, and hands the complete request to one handler that fills the answer. Everything a client can
// make too large or too slow is bounded here, before the handler sees anything.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/basalt/types.h"

namespace kelp {

// TLS protocol versions as settings give them.
enum class VTLSVersion { TLS1_0 = 0x0301, TLS1_1 = 0x0302, TLS1_2 = 0x0303, TLS1_3 = 0x0304 };

struct VHTTPServerSettings {
  std::string listeningAddress;  // an IPv4 or IPv6 address text; empty listens on every address
  bool httpEnabled = true;
  int httpPort = 80;  // 0 lets the system choose (tests)
  bool tlsEnabled = false;
  int httpsPort = 443;
  std::string certificatesFolder;  // holds "cert.pem" and "key.pem"
  VTLSVersion minTLSVersion = VTLSVersion::TLS1_2;
  int httpSocketDescriptor = -1;   // an already bound socket to listen on instead of httpPort
  int httpsSocketDescriptor = -1;  // the same for the HTTPS port
  bool keepAlive = true;
  int keepAliveTimeoutSeconds = 15;  // idle time allowed between two requests of a connection
  int keepAliveMaxRequests = 100;    // requests served on one connection before it is closed
  size_t maxHeaderBytes = 16 * 1024;      // request line and header block together
  int maxHeaderCount = 100;
  uint64_t maxBodyBytes = 8 * 1024 * 1024;  // larger bodies are answered 413 unread
  int headerTimeoutMs = 10000;  // the whole request line and header block must arrive within it
  int bodyTimeoutMs = 60000;    // the whole body must arrive within it
  int maxConnections = 256;     // connections beyond it are closed at once
  int threadCount = 4;
  bool enableTRACE = false;
};

// One request as it was read; header names and values are the bytes received.
struct VHTTPServerRequest {
  std::string method;
  std::string target;   // the request target as received (path and query, still encoded)
  int version = 11;     // 10 or 11
  std::string requestLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string peerAddress;
  uint16_t peerPort = 0;
  std::string localAddress;
  uint16_t localPort = 0;
  bool secured = false;
  uint64_t connectionID = 0;  // the same for every request of one connection
};

// The answer a handler fills. Content-Length is the server's; a handler's own is replaced.
struct VHTTPServerResponse {
  int status = 200;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool forceClose = false;
};

class VHTTPServer {
 public:
  // Called on a thread of the server's pool, several at a time on different connections.
  using Handler = std::function<void(const VHTTPServerRequest&, VHTTPServerResponse&)>;

  VHTTPServer();
  VHTTPServer(const VHTTPServer&) = delete;
  VHTTPServer& operator=(const VHTTPServer&) = delete;
  ~VHTTPServer();

  // Opens the ports and starts serving; 0, or an error with its reason in outMessage (the server
  // then does not listen). Starting a listening server is an error.
  VError Start(const VHTTPServerSettings& settings, Handler handler, std::string* outMessage = nullptr);
  // Closes the ports and every connection and waits for handlers still running (so never call it from
  // a handler: it would wait for itself). Does nothing when not listening.
  void Stop();
  bool IsListening() const;
  // The ports actually open (the system's choice for a port 0); 0 when that port is closed.
  uint16_t GetHTTPPort() const;
  uint16_t GetHTTPSPort() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> fImpl;
};

// Reads one request from bytes with the checks and limits a connection applies: 0 with outRequest
// filled (no addresses) when the bytes hold a whole acceptable request, the status a connection
// would refuse it with when it breaks a rule, -1 when more bytes are needed.
int ParseHTTPRequest(std::string_view bytes, const VHTTPServerSettings& settings, VHTTPServerRequest& outRequest);

// Percent-decodes raw into out; a "+" becomes a space when plusIsSpace. False on a "%" not followed
// by two hex digits.
bool DecodePercentEscapes(std::string_view raw, bool plusIsSpace, std::string& out);

}  // namespace kelp
