#pragma once

// The machine's network interfaces and the addresses assigned to them, as the
// system lists them at the moment of the call. Nothing is cached.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace zentrova::platform {

struct InterfaceAddress {
  // 4 bytes for IPv4, 16 for IPv6, in network order.
  std::vector<std::uint8_t> bytes;
  // Whether the system gave the address with a network prefix (netmask).
  bool has_netmask = false;
  friend bool operator==(const InterfaceAddress&, const InterfaceAddress&) = default;
};

struct NetworkInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  // IPv4 and IPv6 addresses in the order the system gives them; other
  // address families (link layer) are left out.
  std::vector<InterfaceAddress> addresses;
};

// Every interface in the order the system gives (first appearance), each
// once with all its addresses. An IPv4 alias label such as "eth0:1" counts
// as its interface ("eth0"). An error only when the list cannot be read.
Result<std::vector<NetworkInterface>> ListInterfaces();

}  // namespace zentrova::platform
