#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/interfaces.h"

namespace zentrova::platform {
namespace {

struct IfaddrsFree {
  void operator()(ifaddrs* list) const { ::freeifaddrs(list); }
};

// The address bytes of an IPv4 or IPv6 entry; empty for other families.
std::vector<std::uint8_t> AddressBytes(const sockaddr* addr) {
  if (addr == nullptr) return {};
  if (addr->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, addr, sizeof in);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&in.sin_addr);
    return {p, p + 4};
  }
  if (addr->sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, addr, sizeof in6);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&in6.sin6_addr);
    return {p, p + 16};
  }
  return {};
}

}  // namespace

Result<std::vector<NetworkInterface>> ListInterfaces() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) return Fail(ErrnoError("list network interfaces", errno));
  std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);

  // glibc lists every interface's link-layer entry first, in index order,
  // then the IPv4 and IPv6 addresses; grouping by name in first-seen order
  // keeps the system's interface order.
  std::vector<NetworkInterface> out;
  for (const ifaddrs* entry = list.get(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr) continue;
    // Linux interface names never hold ':'; in an entry's name it starts the
    // label of an IPv4 alias address.
    std::string_view name = entry->ifa_name;
    name = name.substr(0, name.find(':'));
    NetworkInterface* iface = nullptr;
    for (NetworkInterface& known : out) {
      if (known.name == name) {
        iface = &known;
        break;
      }
    }
    if (iface == nullptr) {
      iface = &out.emplace_back();
      iface->name = std::string(name);
      iface->up = (entry->ifa_flags & IFF_UP) != 0;
      iface->loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    }
    std::vector<std::uint8_t> bytes = AddressBytes(entry->ifa_addr);
    if (bytes.empty()) continue;
    iface->addresses.push_back(
        {.bytes = std::move(bytes), .has_netmask = entry->ifa_netmask != nullptr});
  }
  return out;
}

}  // namespace zentrova::platform
