// VTCPEndPoint: a client connection to a stream socket (TCP or Unix-domain), with reads that wait at
// most a given time, and the factory that opens it.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/basalt/types.h"
#include "platform/basalt/vobject.h"
#include "platform/basalt/vstring.h"

namespace kelp {

constexpr OsType kCOMPONENT_SRVR = MakeOsType("srvr");
// A read found nothing within its wait: not a failure, the caller reads again or gives up.
constexpr VError VE_SRVR_NOTHING_READ = MakeVError(kCOMPONENT_SRVR, 5);
// The address could not be resolved, or is not one this endpoint may reach.
constexpr VError VE_SRVR_BAD_ADDRESS = MakeVError(kCOMPONENT_SRVR, 10);
// The connection could not be made (refused, unreachable, or not made within its time-out).
constexpr VError VE_SRVR_CONNECTION_FAILED = MakeVError(kCOMPONENT_SRVR, 11);
// The peer closed the connection, or it broke.
constexpr VError VE_SRVR_CONNECTION_BROKEN = MakeVError(kCOMPONENT_SRVR, 12);
// A write did not complete within its time-out.
constexpr VError VE_SRVR_WRITE_TIMEOUT = MakeVError(kCOMPONENT_SRVR, 13);

class VTCPEndPoint : public IRefCountable {
 public:
  // What Wait found ready.
  enum { kReadable = 1, kWritable = 2 };

  ~VTCPEndPoint() override;

  // The time one read may wait for data, in milliseconds (0: only what has arrived).
  void SetReadWait(sLONG ms) { fReadWait = ms < 0 ? 0 : ms; }
  sLONG GetReadWait() const { return fReadWait; }

  // Reads up to ioLength bytes, waiting at most the read wait; ioLength gets what was read.
  // VE_SRVR_NOTHING_READ when nothing arrived in time, VE_SRVR_CONNECTION_BROKEN when the peer closed.
  // Errors are returned, not pushed: the caller decides what a failed read means.
  VError Read(void* buffer, uLONG& ioLength);
  // Writes every byte, waiting at most timeoutMs in all (a negative time-out waits forever).
  VError WriteExactly(const void* data, size_t length, sLONG timeoutMs);
  // Writes what the socket takes now (perhaps nothing); outWritten gets the count.
  VError WriteSome(const void* data, size_t length, size_t& outWritten);
  // Waits at most ms for the socket to become readable (and writable, when asked); answers the ready
  // flags, 0 after the wait, or -1 when the wait failed.
  int Wait(bool wantWrite, sLONG ms);
  // True when the peer has closed its side (or the connection broke) and nothing is left to read.
  // Bytes that were waiting are appended to outPending.
  bool IsClosedByPeer(std::vector<uBYTE>& outPending);

  bool IsOpen() const { return fSocket >= 0; }
  void Close();

 private:
  friend class VTCPEndPointFactory;
  explicit VTCPEndPoint(int socket) : fSocket(socket) {}

  int fSocket;
  sLONG fReadWait = 0;
};

class VTCPEndPointFactory {
 public:
  // Opens a client connection (retained; release it) or answers null and outError. An address that
  // begins with "/" is the path of a Unix-domain socket (port ignored); any other is a host name or
  // address, and a loopbackOnly connection refuses one that does not resolve to loopback addresses
  // only (VE_SRVR_BAD_ADDRESS). secure (TLS) is not offered: VE_UNIMPLEMENTED.
  static VTCPEndPoint* CreateClientConnection(const VString& address, uWORD port, bool secure, bool loopbackOnly,
                                              sLONG timeoutMs, VError& outError);
};

namespace NuvoTools {
// True when address (a literal IPv4 or IPv6 address, or "localhost") is a loopback address.
bool IsLoopBack(const VString& address);
// The loopback address ("127.0.0.1").
VString GetLoopbackIP();
// The host's own IP addresses as texts, IPv4 first, loopback left out; empty when it reports none.
std::vector<VString> GetHostIPs();
}  // namespace NuvoTools

}  // namespace kelp
