#pragma once

// Who reaches what this system opens: this machine only, or the local
// network too (the LAN access preference, which only the router follows).

#include <string>
#include <string_view>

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

// The second loopback address of an Apache web server: the router forwards
// to it the requests it received over HTTPS, and the server's blocks for that
// address name the https scheme, which is the only way Apache (and so its
// PHP's REQUEST_SCHEME) learns it; nginx reads the forwarded scheme from a
// header and has no such address. Every 127.x.y.z address is this machine's
// loopback, on Linux and on Windows alike.
inline constexpr std::string_view kForwardedHttpsAddress = "127.0.0.2";

}  // namespace zentrova
