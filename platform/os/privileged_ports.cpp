// Ports below 1024 on Linux: the capability and port floor read from /proc, and the sockets of
// socket activation taken from the inherited descriptors.
#include "platform/os/privileged_ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace kelp {

namespace {

// Socket activation hands sockets over starting at descriptor 3, right after standard input,
// output and error.
constexpr int kFirstActivatedDescriptor = 3;
// The bit of CAP_NET_BIND_SERVICE in the kernel's capability masks.
constexpr int kCapNetBindService = 10;

// Guards sProbe and sTaken.
std::mutex sMutex;
const PrivilegedPortProvider::Probe* sProbe = nullptr;
// Descriptors already given out by TakeActivatedSocket, so that each is handed over only once.
std::set<int> sTaken;

// The CapEff line of /proc/self/status holds the effective capability set as a hexadecimal mask
// after its 7-character label. A missing file or line answers false.
bool RealHasBindCapability() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    return (mask >> kCapNetBindService) & 1;
  }
  return false;
}

// The lowest port the kernel lets an unprivileged process bind; -1 when the file is missing or
// holds no number.
int RealUnprivilegedPortStart() {
  std::ifstream file("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int value = -1;
  if (!(file >> value)) return -1;
  return value;
}

// The descriptors socket activation handed to this process, [first, first + count).
int ActivatedCount() {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (!pid || !fds) return 0;
  char* end = nullptr;
  long owner = std::strtol(pid, &end, 10);
  // The whole text must be a number (strtol must stop at its terminating zero), and it must equal
  // this process's id.
  if (*end || owner != long(getpid())) return 0;  // meant for another process
  long count = std::strtol(fds, &end, 10);
  // A count that is not a number, not positive, or above 1024 is ignored; this also bounds how
  // many descriptors are scanned.
  if (*end || count <= 0 || count > 1024) return 0;
  return int(count);
}

bool IsAnyAddress(const std::string& address) {
  // Texts that stand for every address; an empty text counts as one of them.
  return address.empty() || address == "0.0.0.0" || address == "::" || address == "*";
}

// The port and address text of a listening TCP socket; false for anything else.
bool DescribeListeningSocket(int descriptor, int& outPort, std::string& outAddress, bool& outAny) {
  int listening = 0, type = 0;
  socklen_t size = sizeof(listening);
  // SO_ACCEPTCONN tells whether the socket is listening. A descriptor that is not a socket fails
  // getsockopt and is skipped.
  if (getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) return false;
  size = sizeof(type);
  if (getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return false;
  sockaddr_storage storage{};
  size = sizeof(storage);
  if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&storage), &size) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    outPort = ntohs(in->sin_port);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    // Whether the socket was bound to the any address of its family. If so, it matches whatever
    // address is asked for.
    outAny = in->sin_addr.s_addr == htonl(INADDR_ANY);
  } else if (storage.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    outPort = ntohs(in6->sin6_port);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    outAny = IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr);
  } else {
    return false;
  }
  outAddress = text;
  return true;
}

}  // namespace

// Only the pointer is kept, so the probe must live until it is replaced or reset with null.
void PrivilegedPortProvider::SetProbe(const Probe* probe) {
  std::lock_guard lock(sMutex);
  sProbe = probe;
}

bool PrivilegedPortProvider::MayBindPort(int port) {
  // Ports of 1024 and above, and 0 or negative ports, need no right. For example, port 80 passes
  // with a floor of 80; with a floor of 1024 it needs the capability.
  if (port >= 1024 || port <= 0) return true;
  bool capability;
  int floor;
  {
    std::lock_guard lock(sMutex);
    // Both values are read under the lock, so a probe replaced by SetProbe is never used half-way.
    capability = sProbe ? sProbe->hasBindCapability() : RealHasBindCapability();
    floor = sProbe ? sProbe->unprivilegedPortStart() : RealUnprivilegedPortStart();
  }
  // An unknown floor (-1) never allows a port on its own.
  return capability || (floor >= 0 && floor <= port);
}

bool PrivilegedPortProvider::GetVersion(int32_t& outVersion) {
  outVersion = 0;
  // Any port below 1024 needs the same right; the floor is checked against the lowest of them.
  if (!MayBindPort(1) && ActivatedCount() == 0) return false;
  outVersion = kVersion;
  return true;
}

bool PrivilegedPortProvider::IsHelperToolInstalled() {
  int32_t version = 0;
  // kVersion is 6, so any version GetVersion answers counts as installed.
  return GetVersion(version) && version > 5;
}

int PrivilegedPortProvider::TakeActivatedSocket(const std::string& address, int port) {
  int count = ActivatedCount();
  std::lock_guard lock(sMutex);
  for (int descriptor = kFirstActivatedDescriptor; descriptor < kFirstActivatedDescriptor + count; ++descriptor) {
    if (sTaken.count(descriptor)) continue;
    int boundPort = 0;
    bool any = false;
    std::string bound;
    // Only listening TCP sockets on the very port asked for qualify.
    if (!DescribeListeningSocket(descriptor, boundPort, bound, any) || boundPort != port) continue;
    // "::ffff:127.0.0.1" is how an IPv6 socket names an IPv4 address.
    bool sameAddress = any || IsAnyAddress(address) || bound == address || bound == "::ffff:" + address;
    if (!sameAddress) continue;
    // The descriptor is marked as taken before it is returned, so a later call skips it even for
    // the same address and port.
    sTaken.insert(descriptor);
    // The server owns it from here on; a program it starts must not inherit it.
    fcntl(descriptor, F_SETFD, fcntl(descriptor, F_GETFD) | FD_CLOEXEC);
    return descriptor;
  }
  return -1;
}

bool PrivilegedPortProvider::BindLowNumberedPorts(const std::string& address, int port, int32_t& outDescriptor,
                                                  bool /*reuseAddress*/) {
  // reuseAddress plays no part: a handed-over socket is already bound.
  outDescriptor = TakeActivatedSocket(address, port);
  return outDescriptor >= 0;
}

std::string PrivilegedPortProvider::GetGrantMessage(int port) {
  std::ostringstream text;
  text << "The program may not open port " << port
       << ": grant it the capability CAP_NET_BIND_SERVICE (setcap cap_net_bind_service=+ep on the program,"
          " or AmbientCapabilities=CAP_NET_BIND_SERVICE in its service unit), or start it through a socket"
          " unit that listens on that port.";
  return text.str();
}

}  // namespace kelp
