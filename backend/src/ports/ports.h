#pragma once

// Port probes: whether a TCP port on the loopback address is free, and which
// process listens on a port. They never fail: a probe that cannot be made
// answers "not free" or "nobody". Safe to call from any thread; each call
// reads the system's tables afresh, so callers poll at their own pace.

#include <cstdint>
#include <string>

namespace zentrova::ports {

// Whether a number read from a file or a request names a TCP port (1-65535).
// Ports are checked with it where they are used: a wider number would be
// cut down to another port.
constexpr bool IsValidPort(int64_t port) { return port >= 1 && port <= 65535; }

// True when a TCP listener can be opened on 127.0.0.1 at the port; it is
// closed at once. Only the loopback address is tried: a server that listens
// on ::1 alone leaves the port free here. False outside 0-65535.
bool IsPortFree(int port);

// The process that listens on the TCP port (any local address, IPv4 or IPv6);
// 0 when nobody does or the tables cannot be read. When several processes
// share the listening socket (a master and the workers it forked), the one
// they inherited it from.
int PidByPort(int port);

struct PortUser {
  int pid = 0;       // 0: nobody listens
  std::string name;  // the image name ("nginx"); empty when it cannot be found
  friend bool operator==(const PortUser&, const PortUser&) = default;
};

// PidByPort and that process's image name. A process that ends between the
// two steps is reported with its pid and an empty name.
PortUser WhoUsesPort(int port);

}  // namespace zentrova::ports
