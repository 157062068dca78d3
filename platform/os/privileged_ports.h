// PrivilegedPortProvider: how the program comes by a TCP port below 1024. Either the process may bind
// such a port itself (it holds CAP_NET_BIND_SERVICE, or the kernel's unprivileged port floor lies at
// or below the port), or the service manager bound the port and handed the listening socket over
// (socket activation: LISTEN_PID names this process, LISTEN_FDS counts the sockets from descriptor 3).
// There is no helper program that binds ports for others: anything else answers "not installed",
// and an administrator grants the capability (setcap cap_net_bind_service=+ep on the program) or
// starts it through a socket unit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kelp {

class PrivilegedPortProvider {
 public:
  // The provider's version, as the web server reads it (above 5 counts as installed).
  static constexpr int32_t kVersion = 6;

  // The version when the process can come by ports below 1024 (it may bind them, or socket
  // activation handed it sockets), else false with 0.
  static bool GetVersion(int32_t& outVersion);
  // True when the process may bind port (always for 1024 and above).
  static bool MayBindPort(int port);
  // True when GetVersion answers a version above 5.
  static bool IsHelperToolInstalled();

  // A listening TCP socket handed over by socket activation for port (on address, or on every
  // address when the socket was bound so; an empty address or "0.0.0.0"/"::" takes any), taken: each
  // descriptor is given once. -1 when there is none.
  static int TakeActivatedSocket(const std::string& address, int port);
  // The name the web server's helper asks with: a socket for port, handed over when one was
  // (true, outDescriptor set), else false with -1 (the process binds the port itself when it may).
  static bool BindLowNumberedPorts(const std::string& address, int port, int32_t& outDescriptor,
                                   bool reuseAddress);

  // The text that tells an administrator how to let the program open port.
  static std::string GetGrantMessage(int port);

  // For tests: the place the capability and port floor are read from, and the environment read.
  struct Probe {
    std::function<bool()> hasBindCapability;
    std::function<int()> unprivilegedPortStart;  // -1 when unknown
  };
  static void SetProbe(const Probe* probe);  // null: the real process and kernel
};

}  // namespace kelp
