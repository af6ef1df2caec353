#pragma once

// Who reaches the servers this system starts: this machine only, or the
// local network too (the LAN access preference). One rule for every server's
// bind address, so the web servers, the mail catcher, the caches and the
// router always open the same way.

#include <string>

namespace zentrova {

enum class Reach { kLoopback, kLan };

// The reach the LAN access preference gives.
constexpr Reach ReachFor(bool lan_enabled) { return lan_enabled ? Reach::kLan : Reach::kLoopback; }

// The IPv4 address a server binds for `reach`: "0.0.0.0" for kLan (every
// interface), else "127.0.0.1".
inline std::string BindAddress(Reach reach) {
  return reach == Reach::kLan ? "0.0.0.0" : "127.0.0.1";
}

}  // namespace zentrova
