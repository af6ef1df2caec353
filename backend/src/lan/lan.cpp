#include "lan/lan.h"

#include <array>
#include <cstdint>
#include <vector>

#include "base/strings.h"
#include "platform/system.h"

namespace zentrova::lan {
namespace {

// Words that mark a virtual or tunnel adapter anywhere in a name, lower-cased.
constexpr std::array<std::string_view, 9> kAdapterWords = {
    "vmware",   "virtualbox", "hyper-v",  "vethernet", "tailscale",
    "zerotier", "wsl",        "loopback", "docker",
};

// Linux bridges and container links: libvirt (virbr), Docker networks (br-),
// container pairs (veth), Kubernetes and LXD (cni, flannel, cali, lxdbr),
// Podman. Their addresses are private but other devices cannot reach them.
constexpr std::array<std::string_view, 9> kBridgePrefixes = {
    "docker", "virbr", "br-", "veth", "cni", "lxdbr", "podman", "flannel", "cali",
};

bool IsSkippedAdapter(std::string_view name) {
  const std::string lower = ToLower(name);
  for (std::string_view word : kAdapterWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  for (std::string_view prefix : kBridgePrefixes) {
    if (lower.starts_with(prefix)) return true;
  }
  return false;
}

// The IPv4 address an entry stands for: a 4-byte address as it is, an
// IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its last four bytes.
std::optional<std::array<std::uint8_t, 4>> AsIPv4(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() == 4) return std::array{bytes[0], bytes[1], bytes[2], bytes[3]};
  if (bytes.size() != 16) return std::nullopt;
  for (size_t i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return std::nullopt;
  }
  if (bytes[10] != 0xFF || bytes[11] != 0xFF) return std::nullopt;
  return std::array{bytes[12], bytes[13], bytes[14], bytes[15]};
}

bool IsPrivate(const std::array<std::uint8_t, 4>& ip) {
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xF0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

std::string DottedDecimal(const std::array<std::uint8_t, 4>& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

bool IsPlausibleDomain(std::string_view domain) {
  if (domain.empty()) return false;
  for (const std::string& part : Split(domain, '.')) {
    if (part.empty()) return false;
    for (char c : part) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> ChooseLanAddress(
    std::span<const platform::NetworkInterface> interfaces) {
  for (const platform::NetworkInterface& iface : interfaces) {
    if (!iface.up || iface.loopback || IsSkippedAdapter(iface.name)) continue;
    for (const platform::InterfaceAddress& addr : iface.addresses) {
      if (!addr.has_netmask) continue;
      std::optional<std::array<std::uint8_t, 4>> ip = AsIPv4(addr.bytes);
      if (ip && IsPrivate(*ip)) return DottedDecimal(*ip);
    }
  }
  return std::nullopt;
}

std::optional<std::string> DetectIP() {
  Result<std::vector<platform::NetworkInterface>> interfaces = platform::ListInterfaces();
  if (!interfaces) return std::nullopt;
  return ChooseLanAddress(*interfaces);
}

std::string SanitizeLabel(std::string_view text) {
  text = TrimSpace(text);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-' || c == '.' || c == '_') {
      out += '-';
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (text.substr(i).starts_with("\xC4\xB0")) {  // U+0130 lower-cases to "i"
      out += 'i';
      i += 1;
    } else if (text.substr(i).starts_with("\xE2\x84\xAA")) {  // KELVIN SIGN lower-cases to "k"
      out += 'k';
      i += 2;
    }
    // Every other byte, including the rest of a multi-byte character, is dropped.
  }
  size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "";
  out = out.substr(first, out.find_last_not_of('-') - first + 1);
  std::string collapsed;
  for (char c : out) {
    if (c == '-' && !collapsed.empty() && collapsed.back() == '-') continue;
    collapsed += c;
  }
  return collapsed;
}

std::string WildcardDNSHost(std::string_view label, std::string_view address,
                            std::string_view domain) {
  std::string name = SanitizeLabel(label);
  if (!name.empty()) name += '.';
  for (char c : address) name += c == '.' ? '-' : c;
  name += '.';
  name += domain;
  return name;
}

std::string WildcardDNSHost(std::string_view label, std::string_view address) {
  return WildcardDNSHost(label, address, WildcardDNSDomain());
}

std::string WildcardDNSDomain() {
  return WildcardDNSDomainFrom(platform::Environment(kWildcardDNSDomainVariable));
}

std::string WildcardDNSDomainFrom(std::string_view value) {
  std::string domain = ToLower(TrimSpace(value));
  return IsPlausibleDomain(domain) ? domain : std::string(kDefaultWildcardDNSDomain);
}

}  // namespace zentrova::lan
