#pragma once

// Who reaches what this system opens: this machine only, or the local
// network too (the LAN access preference, which only the router follows).

#include <string>

namespace zentrova {

enum class Reach { kLoopback, kLan };

// The reach the LAN access preference gives.
constexpr Reach ReachFor(bool lan_enabled) { return lan_enabled ? Reach::kLan : Reach::kLoopback; }

// The servers Zentrova starts (web servers, the mail catcher, the caches,
// the databases) listen on loopback whatever the LAN preference: a neighbour
// reaches the sites through the router, never a server's own port, a cache
// without a password or the caught mail.
inline constexpr Reach kServerReach = Reach::kLoopback;

// The IPv4 address a server binds for `reach`: "0.0.0.0" for kLan (every
// interface), else "127.0.0.1".
inline std::string BindAddress(Reach reach) {
  return reach == Reach::kLan ? "0.0.0.0" : "127.0.0.1";
}

}  // namespace zentrova
