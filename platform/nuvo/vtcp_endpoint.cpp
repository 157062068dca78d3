// Client stream connections on POSIX sockets: non-blocking sockets driven by poll, so that neither a
// connect, a read nor a write ever waits longer than it was allowed.
#include "platform/nuvo/vtcp_endpoint.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace kelp {

namespace {

// The monotonic clock keeps deadlines from stretching or shrinking when the wall clock is changed.
// The result is in milliseconds.
int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool IsLoopbackSockaddr(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    // An IPv4 loopback address written as IPv6 (::ffff:127.x.y.z).
    return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// Connects socket to address within the time left before deadline.
bool ConnectWithin(int socket, const sockaddr* address, socklen_t length, int64_t deadline) {
  if (connect(socket, address, length) == 0) return true;
  if (errno != EINPROGRESS && errno != EAGAIN) return false;
  for (;;) {
    // The time left is recomputed on each pass, so retries after EINTR never extend the deadline.
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd entry{socket, POLLOUT, 0};
    int ready = poll(&entry, 1, int(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    int failure = 0;
    socklen_t size = sizeof(failure);
    // A refused connect also wakes poll as writable, so only SO_ERROR being 0 means connected.
    return getsockopt(socket, SOL_SOCKET, SO_ERROR, &failure, &size) == 0 && failure == 0;
  }
}

// Non-blocking, so no call waits inside the kernel. Close-on-exec keeps the descriptor out of
// child processes.
int NewSocket(int family) {
  return socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

}  // namespace

VTCPEndPoint::~VTCPEndPoint() { Close(); }

// The descriptor is reset to -1, so a second Close or the destructor does not close a number since
// reused.
void VTCPEndPoint::Close() {
  if (fSocket >= 0) close(fSocket);
  fSocket = -1;
}

// A negative ms is treated as 0, which polls once without waiting. Readability is always watched,
// even when only writability is wanted.
int VTCPEndPoint::Wait(bool wantWrite, sLONG ms) {
  if (fSocket < 0) return -1;
  int64_t deadline = NowMs() + (ms < 0 ? 0 : ms);
  for (;;) {
    pollfd entry{fSocket, short(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
    int64_t left = deadline - NowMs();
    int ready = poll(&entry, 1, int(left < 0 ? 0 : left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return -1;
    if (ready == 0) return 0;
    int flags = 0;
    // A hung-up or failed socket counts as readable: the read that follows tells what happened.
    if (entry.revents & (POLLIN | POLLHUP | POLLERR)) flags |= kReadable;
    if (entry.revents & POLLOUT) flags |= kWritable;
    return flags;
  }
}

// ioLength is in-out. It is set to 0 first, so every error path reports nothing read.
VError VTCPEndPoint::Read(void* buffer, uLONG& ioLength) {
  uLONG wanted = ioLength;
  ioLength = 0;
  if (fSocket < 0) return VE_SRVR_CONNECTION_BROKEN;
  if (wanted == 0) return VE_OK;
  // With a read wait of 0, recv is tried once and an empty socket answers VE_SRVR_NOTHING_READ at
  // once.
  int64_t deadline = NowMs() + fReadWait;
  for (;;) {
    ssize_t got = recv(fSocket, buffer, wanted, 0);
    if (got > 0) {
      ioLength = uLONG(got);
      return VE_OK;
    }
    // recv answering 0 is the peer's orderly close.
    if (got == 0) return VE_SRVR_CONNECTION_BROKEN;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return VE_SRVR_CONNECTION_BROKEN;
    int64_t left = deadline - NowMs();
    if (left <= 0) return VE_SRVR_NOTHING_READ;
    pollfd entry{fSocket, POLLIN, 0};
    int ready = poll(&entry, 1, int(left));
    // An interrupted or successful poll loops back to recv, which reports the data, the close or
    // the error.
    if (ready < 0 && errno != EINTR) return VE_SRVR_CONNECTION_BROKEN;
    if (ready == 0) return VE_SRVR_NOTHING_READ;
  }
}

// MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE. A full
// socket buffer answers VE_OK with 0 written.
VError VTCPEndPoint::WriteSome(const void* data, size_t length, size_t& outWritten) {
  outWritten = 0;
  if (fSocket < 0) return VE_SRVR_CONNECTION_BROKEN;
  for (;;) {
    ssize_t sent = send(fSocket, data, length, MSG_NOSIGNAL);
    if (sent >= 0) {
      outWritten = size_t(sent);
      return VE_OK;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return VE_OK;
    return VE_SRVR_CONNECTION_BROKEN;
  }
}

VError VTCPEndPoint::WriteExactly(const void* data, size_t length, sLONG timeoutMs) {
  const auto* bytes = static_cast<const uBYTE*>(data);
  int64_t deadline = NowMs() + timeoutMs;
  while (length > 0) {
    size_t written = 0;
    if (VError err = WriteSome(bytes, length, written); err != VE_OK) return err;
    bytes += written;
    length -= written;
    if (length == 0) break;
    // With a negative time-out, left is -1, which makes poll wait without limit.
    int64_t left = timeoutMs < 0 ? -1 : deadline - NowMs();
    if (timeoutMs >= 0 && left <= 0) return VE_SRVR_WRITE_TIMEOUT;
    pollfd entry{fSocket, POLLOUT, 0};
    int ready = poll(&entry, 1, int(left));
    // After a poll time-out the loop writes again, likely nothing. The deadline check then returns
    // VE_SRVR_WRITE_TIMEOUT.
    if (ready < 0 && errno != EINTR) return VE_SRVR_CONNECTION_BROKEN;
  }
  return VE_OK;
}

// Drains every waiting byte into outPending, because those bytes leave the socket. EAGAIN means
// the connection is still open and answers false; other errors count as closed.
bool VTCPEndPoint::IsClosedByPeer(std::vector<uBYTE>& outPending) {
  if (fSocket < 0) return true;
  uBYTE chunk[8192];
  for (;;) {
    ssize_t got = recv(fSocket, chunk, sizeof(chunk), 0);
    if (got > 0) {
      outPending.insert(outPending.end(), chunk, chunk + got);
      continue;
    }
    if (got == 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// secure is refused before any resolving or socket work.
VTCPEndPoint* VTCPEndPointFactory::CreateClientConnection(const VString& address, uWORD port, bool secure,
                                                          bool loopbackOnly, sLONG timeoutMs, VError& outError) {
  outError = VE_OK;
  if (secure) {
    outError = VE_UNIMPLEMENTED;
    return nullptr;
  }
  // A time-out of 0 or less becomes 30000 ms. One deadline covers every address tried, so later
  // addresses get only the time that is left.
  int64_t deadline = NowMs() + (timeoutMs <= 0 ? 30000 : timeoutMs);
  std::string host = address.ToUTF8();
  // The path must leave room for the terminating NUL in sun_path, so a path of exactly that size
  // is refused. The memcpy copies the NUL as well.
  if (!host.empty() && host[0] == '/') {
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    if (host.size() >= sizeof(local.sun_path)) {
      outError = VE_SRVR_BAD_ADDRESS;
      return nullptr;
    }
    std::memcpy(local.sun_path, host.c_str(), host.size() + 1);
    int fd = NewSocket(AF_UNIX);
    if (fd >= 0 && ConnectWithin(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local), deadline))
      return new VTCPEndPoint(fd);
    if (fd >= 0) close(fd);
    outError = VE_SRVR_CONNECTION_FAILED;
    return nullptr;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  // An empty host, a failed lookup or an empty result all answer VE_SRVR_BAD_ADDRESS.
  if (host.empty() || getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
    outError = VE_SRVR_BAD_ADDRESS;
    return nullptr;
  }
  if (loopbackOnly) {
    // Every address the name gives must be loopback, or a name could lead elsewhere on a later try.
    for (addrinfo* each = found; each; each = each->ai_next) {
      if (!IsLoopbackSockaddr(each->ai_addr)) {
        freeaddrinfo(found);
        outError = VE_SRVR_BAD_ADDRESS;
        return nullptr;
      }
    }
  }
  VTCPEndPoint* endpoint = nullptr;
  // Resolved addresses are tried in order until one connects. TCP_NODELAY sends small writes at
  // once, and a failure to set it is ignored.
  for (addrinfo* each = found; each && !endpoint; each = each->ai_next) {
    int fd = NewSocket(each->ai_family);
    if (fd < 0) continue;
    if (ConnectWithin(fd, each->ai_addr, each->ai_addrlen, deadline)) {
      int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      endpoint = new VTCPEndPoint(fd);
    } else {
      close(fd);
    }
  }
  freeaddrinfo(found);
  if (!endpoint) outError = VE_SRVR_CONNECTION_FAILED;
  return endpoint;
}

namespace NuvoTools {

// Only the exact text "localhost" is treated as a name; nothing is resolved. IPv4 literals are
// tried first, then IPv6, with surrounding brackets stripped, as in "[::1]".
bool IsLoopBack(const VString& address) {
  std::string text = address.ToUTF8();
  if (text == "localhost") return true;
  sockaddr_in in{};
  if (inet_pton(AF_INET, text.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    return IsLoopbackSockaddr(reinterpret_cast<sockaddr*>(&in));
  }
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  sockaddr_in6 in6{};
  if (inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    return IsLoopbackSockaddr(reinterpret_cast<sockaddr*>(&in6));
  }
  return false;
}

VString GetLoopbackIP() { return VString("127.0.0.1"); }

// Entries without an address, loopback entries and families other than IPv4 and IPv6 are skipped.
// IPv6 texts are collected apart and appended, so IPv4 addresses come first.
std::vector<VString> GetHostIPs() {
  std::vector<VString> v4, v6;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (ifaddrs* each = list; each; each = each->ifa_next) {
    if (!each->ifa_addr || IsLoopbackSockaddr(each->ifa_addr)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (each->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(each->ifa_addr)->sin_addr, text, sizeof(text));
      v4.emplace_back(text);
    } else if (each->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(each->ifa_addr)->sin6_addr, text, sizeof(text));
      v6.emplace_back(text);
    }
  }
  freeifaddrs(list);
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

}  // namespace NuvoTools

}  // namespace kelp
