#pragma once

// The machine's private IPv4 address, through which other devices on the
// local network reach the sites when LAN access is on, and the alias host
// names a public wildcard-DNS service resolves to that address. Every
// function is stateless and may run on any thread at the same time.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/interfaces.h"

namespace zentrova::lan {

inline constexpr std::string_view kDefaultWildcardDNSDomain = "nip.io";
inline constexpr std::string_view kWildcardDNSDomainVariable = "ZENTROVA_WILDCARD_DNS_DOMAIN";

// The first private IPv4 address (10/8, 172.16/12, 192.168/16) of the first
// interface, in the system's order, that is up, is no loopback and is no
// virtual, tunnel, bridge or container adapter; as dotted decimal text.
// Only addresses given with a network prefix count; an IPv4-mapped IPv6
// address counts as its IPv4 address. nullopt when the interfaces cannot be
// listed or none has such an address. Lists the interfaces anew on each call.
std::optional<std::string> DetectIP();

// DetectIP's choice over a given list of interfaces.
std::optional<std::string> ChooseLanAddress(std::span<const platform::NetworkInterface> interfaces);

// The label part of an alias name: trimmed and lower-cased; "-", "." and "_"
// become "-", a-z and 0-9 stay, everything else is dropped; then leading and
// trailing "-" are removed and runs of "-" become one. May be empty.
std::string SanitizeLabel(std::string_view text);

// "<label>.<address with dashes>.<domain>", or "<address with dashes>.<domain>"
// when the sanitized label is empty: WildcardDNSHost("blog.test",
// "192.168.1.20") is "blog-test.192-168-1-20.nip.io" with the default domain.
// The address is not checked. The two-argument form uses WildcardDNSDomain().
std::string WildcardDNSHost(std::string_view label, std::string_view address);
std::string WildcardDNSHost(std::string_view label, std::string_view address,
                            std::string_view domain);

// The wildcard-DNS service's domain: $ZENTROVA_WILDCARD_DNS_DOMAIN, read on
// each call, else kDefaultWildcardDNSDomain.
std::string WildcardDNSDomain();

// The domain a setting's value gives: the value trimmed and lower-cased when
// it is a plausible domain (only a-z, 0-9, "." and "-", no empty part between
// dots), else kDefaultWildcardDNSDomain.
std::string WildcardDNSDomainFrom(std::string_view value);

}  // namespace zentrova::lan
