/*
 * Checks how a LAN address is chosen and how alias host names are built from it, mostly with
 * tables of input and expected result. The address cases use hand-made interface lists, so they do
 * not depend on the machine; only the last test lists real interfaces. The domain tests first give
 * values directly and then go through the environment variable, which is read on each call.
 */
#include "lan/lan.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentrova::lan {
namespace {

using platform::InterfaceAddress;
using platform::NetworkInterface;

// The netmask flag is set because ChooseLanAddress passes over entries without one.
InterfaceAddress V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {.bytes = {a, b, c, d}, .has_netmask = true};
}

// Ten zero bytes, then FF FF, then the IPv4 address: the one 16-byte form that is taken as IPv4.
InterfaceAddress Mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d}, .has_netmask = true};
}

// fe80::1
InterfaceAddress LinkLocal6() {
  return {.bytes = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, .has_netmask = true};
}

// Works on its own copy, so an address that would otherwise qualify differs only in the missing
// netmask.
InterfaceAddress NoNetmask(InterfaceAddress addr) {
  addr.has_netmask = false;
  return addr;
}

// An interface that passes the up and loopback checks, which leaves its name and addresses to
// decide the result.
NetworkInterface Up(std::string name, std::vector<InterfaceAddress> addresses) {
  return {
      .name = std::move(name), .up = true, .loopback = false, .addresses = std::move(addresses)};
}

TEST(ChooseLanAddressTest, Cases) {
  NetworkInterface down = Up("eth0", {V4(192, 168, 1, 2)});
  down.up = false;
  NetworkInterface loop = Up("lo0", {V4(10, 0, 0, 1)});
  loop.loopback = true;
  struct Case {
    const char* name;
    std::vector<NetworkInterface> interfaces;
    std::optional<std::string> want;
  };
  // Adapters that must be skipped come first and carry private addresses, so a missed rule shows
  // up as a wrong result. "My DOCKER Net" is caught only by the search anywhere in the name, since
  // "docker" is not its prefix. The 172 range is decided by the upper four bits of the second
  // byte: 16 and 31 both give 16 and are private, while 15 gives 0 and 32 gives 32. List order
  // decides between candidates, not the value of the address.
  const Case cases[] = {
      {"no interfaces", {}, std::nullopt},
      {"Ethernet 2 examined", {Up("Ethernet 2", {V4(192, 168, 1, 20)})}, "192.168.1.20"},
      {"Wi-Fi examined", {Up("Wi-Fi", {V4(10, 1, 2, 3)})}, "10.1.2.3"},
      {"vEthernet (WSL) skipped",
       {Up("vEthernet (WSL)", {V4(172, 20, 0, 1)}), Up("Wi-Fi", {V4(192, 168, 0, 9)})},
       "192.168.0.9"},
      {"Docker in any case skipped",
       {Up("My DOCKER Net", {V4(10, 0, 0, 1)}), Up("dOcKeR2", {V4(10, 0, 0, 2)}),
        Up("Ethernet 2", {V4(10, 0, 0, 3)})},
       "10.0.0.3"},
      {"other adapter words skipped",
       {Up("VMware Network Adapter VMnet8", {V4(192, 168, 80, 1)}),
        Up("VirtualBox Host-Only Network", {V4(192, 168, 56, 1)}),
        Up("Hyper-V Virtual Ethernet", {V4(172, 17, 0, 1)}), Up("Tailscale", {V4(10, 64, 0, 1)}),
        Up("ZeroTier One", {V4(10, 147, 0, 1)}), Up("wsl0", {V4(172, 18, 0, 1)}),
        Up("Loopback Pseudo-Interface 1", {V4(10, 9, 9, 9)}), Up("eth0", {V4(192, 168, 1, 50)})},
       "192.168.1.50"},
      {"Linux bridges and container links skipped",
       {Up("docker0", {V4(172, 17, 0, 1)}), Up("virbr0", {V4(192, 168, 122, 1)}),
        Up("br-1a2b", {V4(172, 18, 0, 1)}), Up("veth12", {V4(10, 0, 0, 5)}),
        Up("cni0", {V4(10, 88, 0, 1)}), Up("lxdbr0", {V4(10, 10, 0, 1)}),
        Up("podman0", {V4(10, 89, 0, 1)}), Up("flannel.1", {V4(10, 244, 0, 0)}),
        Up("cali12ab", {V4(10, 244, 1, 1)}), Up("enp3s0", {V4(192, 168, 1, 7)})},
       "192.168.1.7"},
      {"IPv6-only interface: next one examined",
       {Up("eth0", {LinkLocal6()}), Up("wlan0", {LinkLocal6(), V4(192, 168, 2, 4)})},
       "192.168.2.4"},
      {"172.31.0.5 is private", {Up("eth0", {V4(172, 31, 0, 5)})}, "172.31.0.5"},
      {"172.16.0.1 is private", {Up("eth0", {V4(172, 16, 0, 1)})}, "172.16.0.1"},
      {"172.32.0.5, 172.15.0.1, link-local and public are not",
       {Up("eth0", {V4(172, 32, 0, 5), V4(172, 15, 0, 1), V4(169, 254, 10, 1), V4(8, 8, 8, 8),
                    V4(192, 169, 0, 1), V4(11, 0, 0, 1)})},
       std::nullopt},
      {"first private address of the interface",
       {Up("eth0", {V4(203, 0, 113, 5), V4(192, 168, 9, 9), V4(10, 0, 0, 1)})},
       "192.168.9.9"},
      {"first qualifying interface wins over a lower address",
       {Up("wlan0", {V4(192, 168, 1, 30)}), Up("eth0", {V4(10, 0, 0, 2)})},
       "192.168.1.30"},
      {"down skipped", {down, Up("eth1", {V4(192, 168, 1, 3)})}, "192.168.1.3"},
      {"loopback skipped", {loop, Up("eth1", {V4(192, 168, 1, 4)})}, "192.168.1.4"},
      {"IPv4-mapped IPv6", {Up("eth0", {LinkLocal6(), Mapped(10, 2, 3, 4)})}, "10.2.3.4"},
      {"IPv4-mapped public address not private", {Up("eth0", {Mapped(8, 8, 4, 4)})}, std::nullopt},
      {"IPv4-compatible (no ffff) not mapped",
       {Up("eth0",
           {{.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}, .has_netmask = true}})},
       std::nullopt},
      {"entry without netmask ignored",
       {Up("eth0", {NoNetmask(V4(192, 168, 1, 1)), V4(10, 0, 0, 8)})},
       "10.0.0.8"},
      {"odd address length ignored",
       {Up("eth0", {{.bytes = {192, 168, 1}, .has_netmask = true}, V4(10, 3, 3, 3)})},
       "10.3.3.3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ChooseLanAddress(c.interfaces), c.want) << c.name;
  }
}

TEST(SanitizeLabelTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Separators become dashes before the ends are trimmed and runs are joined: "--a..b--" turns
  // into "--a--b--", then "a--b", then "a-b". A label of separators alone ends up empty. Both
  // bytes of the accented letter in "caf\xC3\xA9.test" are dropped. The KELVIN SIGN literal is
  // split before "9" because the digit would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"My_App.Test", "my-app-test"},
      {"blog.test", "blog-test"},
      {"--a..b--", "a-b"},
      {"  Shop.TEST \t", "shop-test"},
      {"a_-._b", "a-b"},
      {"a b+c/d", "abcd"},
      {"caf\xC3\xA9.test", "caf-test"},
      {"\xC4\xB0stanbul", "istanbul"},  // U+0130 lower-cases to i
      {"\xE2\x84\xAA"
       "9",
       "k9"},  // KELVIN SIGN lower-cases to k
      {"!@# $%", ""},
      {"-._", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeLabel(c.in), c.want) << c.in;
}

TEST(WildcardDNSHostTest, Cases) {
  struct Case {
    const char* label;
    const char* address;
    const char* want;
  };
  // A label with nothing usable, such as "!!!", is left out together with its dot, so the name
  // begins with the address.
  const Case cases[] = {
      {"blog.test", "192.168.1.20", "blog-test.192-168-1-20.nip.io"},
      {"My_App.Test", "10.0.0.7", "my-app-test.10-0-0-7.nip.io"},
      {"!!!", "10.0.0.7", "10-0-0-7.nip.io"},
      {"", "172.31.0.5", "172-31-0-5.nip.io"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardDNSHost(c.label, c.address, "nip.io"), c.want) << c.label;
  }
  // The domain passed in is used as given, without consulting the environment.
  EXPECT_EQ(WildcardDNSHost("site", "10.0.0.7", "lan.example"), "site.10-0-0-7.lan.example");
}

TEST(WildcardDNSDomainTest, FromValue) {
  struct Case {
    const char* value;
    const char* want;
  };
  // A value is used whole or not at all. A space, slash, underscore or non-ASCII byte inside it
  // selects the default, and so does an empty part caused by a leading, trailing or doubled dot.
  // Surrounding white space and capitals are no obstacle, as they are trimmed and lower-cased
  // before the check.
  const Case cases[] = {
      {"", "nip.io"},
      {"   ", "nip.io"},
      {"sslip.io", "sslip.io"},
      {"  Local-DNS.Example.COM \n", "local-dns.example.com"},
      {"127-0-0-1.test", "127-0-0-1.test"},
      {"bad domain", "nip.io"},
      {"x.nip.io/", "nip.io"},
      {"nip_io", "nip.io"},
      {"ex\xC3\xA4mple.com", "nip.io"},
      {".nip.io", "nip.io"},
      {"nip.io.", "nip.io"},
      {"nip..io", "nip.io"},
  };
  for (const Case& c : cases) EXPECT_EQ(WildcardDNSDomainFrom(c.value), c.want) << c.value;
}

class WildcardDNSDomainEnvTest : public ::testing::Test {
 protected:
  // Clears the variable even when a check fails, so that a value set here cannot reach later tests
  // in the same process.
  void TearDown() override { ::unsetenv("ZENTROVA_WILDCARD_DNS_DOMAIN"); }
};

TEST_F(WildcardDNSDomainEnvTest, DefaultOverrideAndFallback) {
  ::unsetenv("ZENTROVA_WILDCARD_DNS_DOMAIN");
  // The two-argument WildcardDNSHost must follow the same setting as WildcardDNSDomain, so both
  // are checked before and after the change.
  EXPECT_EQ(WildcardDNSDomain(), "nip.io");
  EXPECT_EQ(WildcardDNSHost("blog.test", "192.168.1.20"), "blog-test.192-168-1-20.nip.io");

  ::setenv("ZENTROVA_WILDCARD_DNS_DOMAIN", " SSLIP.io ", 1);
  // The new value takes effect at once because nothing is cached between calls; " SSLIP.io " is
  // trimmed and lower-cased.
  EXPECT_EQ(WildcardDNSDomain(), "sslip.io");
  EXPECT_EQ(WildcardDNSHost("blog.test", "192.168.1.20"), "blog-test.192-168-1-20.sslip.io");

  ::setenv("ZENTROVA_WILDCARD_DNS_DOMAIN", "evil.com\n127.0.0.1 x", 1);
  // The line break and the space make the whole value implausible, so not even its leading
  // "evil.com" is used.
  EXPECT_EQ(WildcardDNSDomain(), "nip.io");
}

// Lists this machine's real interfaces; which address it finds (if any)
// depends on the machine, so only the form of a result is checked.
TEST(DetectIPTest, RunsOnThisMachine) {
  std::optional<std::string> ip = DetectIP();
  // Having no address is a valid outcome, for example on a machine without a private network.
  if (ip) {
    EXPECT_FALSE(ip->empty());
    EXPECT_EQ(std::count(ip->begin(), ip->end(), '.'), 3) << *ip;
  }
  auto interfaces = platform::ListInterfaces();
  // DetectIP hides a listing error behind an empty result, so the listing is also called directly
  // to make such an error fail the test.
  ASSERT_TRUE(interfaces.has_value()) << interfaces.error().message();
  for (const NetworkInterface& iface : *interfaces) {
    EXPECT_FALSE(iface.name.empty());
    EXPECT_EQ(iface.name.find(':'), std::string::npos) << iface.name;
    for (const InterfaceAddress& addr : iface.addresses) {
      // AsIPv4 relies on these two lengths and ignores an address of another size.
      EXPECT_TRUE(addr.bytes.size() == 4 || addr.bytes.size() == 16) << iface.name;
    }
  }
}

}  // namespace
}  // namespace zentrova::lan
