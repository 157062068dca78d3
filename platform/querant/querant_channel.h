// The TLS stream both ends of the SQL server's protocol speak over: a TCP socket driven by poll, so
// that no read, write or handshake waits longer than it was allowed, with frames read and written
// whole. The TLS library stays inside this folder's sources.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vstring.h"
#include "platform/querant/querant_protocol.h"

namespace kelp {

// The TLS settings of one side: a server's key and certificate, or a client's.
class VQuerantTLSContext {
 public:
  ~VQuerantTLSContext();
  // A server context from "key.pem" and "cert.pem" of folder; when neither exists, a new key and a
  // certificate signed by it are made there first (the key readable by its owner only). Null and
  // outError when the files do not load or cannot be made.
  static std::shared_ptr<VQuerantTLSContext> MakeServer(const std::string& folder, VError& outError);
  // A client context: the server is judged by its certificate's fingerprint, not by a CA.
  static std::shared_ptr<VQuerantTLSContext> MakeClient();

  void* Native() const { return fContext; }

 private:
  void* fContext = nullptr;  // SSL_CTX
};

class VQuerantChannel {
 public:
  // Takes socket (connected; made non-blocking here) and closes it at the end.
  VQuerantChannel(int socket, std::shared_ptr<VQuerantTLSContext> context);
  ~VQuerantChannel();
  VQuerantChannel(const VQuerantChannel&) = delete;
  VQuerantChannel& operator=(const VQuerantChannel&) = delete;

  // The TLS handshake, within timeoutMs.
  VError Accept(sLONG timeoutMs);
  VError Connect(const std::string& serverName, sLONG timeoutMs);
  // The SHA-256 fingerprint of the peer's certificate in lower-case hexadecimal, empty when none.
  std::string PeerFingerprint() const;

  // Writes a whole frame within timeoutMs.
  VError WriteFrame(uBYTE type, const std::vector<uBYTE>& payload, sLONG timeoutMs);
  // Reads one frame: its first byte must come within firstByteMs (else VE_QRNT_TIMEOUT with nothing
  // read), the rest within restMs of it. A frame over maxPayload or that does not read is
  // VE_QRNT_PROTOCOL; a peer that closes, VE_QRNT_CONNECTION_LOST.
  VError ReadFrame(VQuerantFrame& out, size_t maxPayload, sLONG firstByteMs, sLONG restMs);

  // Shuts the socket down in both directions: a read or write waiting in another thread ends.
  void Shutdown();

 private:
  // Waits for the socket to become readable (or writable) until deadline; false when the time is over.
  bool WaitFor(bool write, int64_t deadline);
  VError Handshake(bool server, int64_t deadline);

  int fSocket;
  std::shared_ptr<VQuerantTLSContext> fContext;
  void* fSSL = nullptr;  // SSL
  std::vector<uBYTE> fPending;  // bytes read past the last frame
};

// Milliseconds of the monotonic clock.
int64_t QuerantNowMs();

}  // namespace kelp
