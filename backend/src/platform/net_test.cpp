/*
 * Checks the listener lookups in two ways: the TCP table parser gets fixed text, and the rest gets
 * real loopback sockets opened by the test process itself, so that the answers can be compared
 * with a known port and pid. A helper binds those sockets to ports the system picks, which keeps
 * runs from colliding. Closing the descriptor in the middle of a test turns a found listener into
 * an absent one.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/fd.h"

namespace zentrova::platform {
namespace {

TEST(ParseTcpListenersTest, Tables) {
  // Rows 0 and 1 listen (state 0A). Row 2 is connected (01), row 3 has state 06 and inode 0, and
  // row 4 has too few fields, so these three must be skipped.
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 1111 1 0000000000000000 100 0 0 10 0\n"
      "   1: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 2222 1 0000000000000000 100 0 0 10 0\n"
      "   2: 0100007F:1F90 0100007F:C738 01 00000000:00000000 00:00000000 00000000     0        "
      "0 3333 1 0000000000000000 20 4 30 10 -1\n"
      "   3: 0100007F:C738 0100007F:1F90 06 00000000:00000000 03:00001770 00000000     0        "
      "0 0 3 0000000000000000\n"
      "   4: garbage\n";
  // Ports are hex in the table: 1F90 is 1 * 4096 + 15 * 256 + 9 * 16 = 8080, and 0050 is 80.
  EXPECT_EQ(ParseTcpListeners(tcp),
            (std::vector<TcpListener>{{.port = 8080, .inode = 1111}, {.port = 80, .inode = 2222}}));

  // The last row ends without a newline and must still be read.
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:B26B 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     0        0 12437 1 000000009a9d5b18 100 0 0 10 "
      "0\n"
      "   1: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000        0 4444 1 000000009a9d5b18 100 0 0 10 "
      "0";
  EXPECT_EQ(ParseTcpListeners(tcp6), (std::vector<TcpListener>{{.port = 0xB26B, .inode = 12437},
                                                               {.port = 8080, .inode = 4444}}));
  EXPECT_TRUE(ParseTcpListeners("").empty());
}

// A socket of ours on the loopback address of `family`, bound to a port the
// system picks; listening when asked.
struct OwnSocket {
  UniqueFd fd;
  int port = 0;
};
// On failure the result has port 0 and no open descriptor, so callers assert a port above 0 before
// they use it.
OwnSocket Bind(int family, bool listen) {
  OwnSocket s{UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0))};
  sockaddr_in6 addr6{};
  sockaddr_in addr4{};
  sockaddr* addr;
  socklen_t len;
  if (family == AF_INET) {
    addr4.sin_family = AF_INET;
    addr4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr = reinterpret_cast<sockaddr*>(&addr4);
    len = sizeof addr4;
  } else {
    addr6.sin6_family = AF_INET6;
    addr6.sin6_addr = in6addr_loopback;
    addr = reinterpret_cast<sockaddr*>(&addr6);
    len = sizeof addr6;
  }
  // getsockname overwrites the address with the one bound, which is where the port the system
  // picked comes from.
  if (!s.fd.valid() || ::bind(s.fd.get(), addr, len) != 0 ||
      (listen && ::listen(s.fd.get(), 8) != 0) || ::getsockname(s.fd.get(), addr, &len) != 0) {
    return {};
  }
  s.port = ntohs(family == AF_INET ? addr4.sin_port : addr6.sin6_port);
  return s;
}

TEST(ListeningPidsTest, OurOwnListeners) {
  for (int family : {AF_INET, AF_INET6}) {
    OwnSocket listener = Bind(family, true);
    ASSERT_GT(listener.port, 0) << family;
    auto pids = ListeningPids(listener.port);
    ASSERT_TRUE(pids.has_value()) << pids.error().message();
    EXPECT_EQ(*pids, std::vector<int>{::getpid()}) << family;

    // This was the only descriptor on the socket, so closing it ends the listener; the lookup then
    // gives an empty list, not an error.
    listener.fd.reset();
    pids = ListeningPids(listener.port);
    ASSERT_TRUE(pids.has_value()) << pids.error().message();
    EXPECT_TRUE(pids->empty()) << family;
  }
}

// A process's own descriptors tell which of the sockets it holds; another
// process holds none of them, and a socket no longer open is held by nobody.
TEST(SocketsHeldByTest, OnlyTheSocketsAmongThoseAskedAbout) {
  OwnSocket listener = Bind(AF_INET, true);
  ASSERT_GT(listener.port, 0);
  auto inodes = ListeningSocketInodes(listener.port);
  ASSERT_TRUE(inodes.has_value() && inodes->size() == 1u);
  const std::uint64_t inode = inodes->front();
  // Inode 1 is a decoy that the result must leave out.
  const std::vector<std::uint64_t> among{1, inode};
  EXPECT_EQ(SocketsHeldBy(::getpid(), among), std::vector<std::uint64_t>{inode});
  // The parent cannot hold the socket: it was opened here, after this process started.
  EXPECT_TRUE(SocketsHeldBy(::getppid(), among).empty());
  EXPECT_TRUE(SocketsHeldBy(::getpid(), {}).empty());
  listener.fd.reset();
  EXPECT_TRUE(SocketsHeldBy(::getpid(), among).empty());
}

// Without listen() the socket does not reach state 0A, so a bound port alone yields no pid.
TEST(ListeningPidsTest, BoundSocketIsNoListener) {
  OwnSocket bound = Bind(AF_INET, false);
  ASSERT_GT(bound.port, 0);
  auto pids = ListeningPids(bound.port);
  ASSERT_TRUE(pids.has_value()) << pids.error().message();
  EXPECT_TRUE(pids->empty());
}

TEST(TryListenLoopbackTest, FreeAndTaken) {
  OwnSocket listener = Bind(AF_INET, true);
  ASSERT_GT(listener.port, 0);
  // The listener still holds the port, so a second bind fails even with SO_REUSEADDR.
  auto taken = TryListenLoopback(listener.port);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().kind(), ErrorKind::kConflict);
  EXPECT_EQ(taken.error().message(), "listen tcp 127.0.0.1:" + std::to_string(listener.port) +
                                         ": bind: address already in use");

  listener.fd.reset();
  EXPECT_TRUE(TryListenLoopback(listener.port).has_value());
  auto picked = TryListenLoopback(0);
  ASSERT_TRUE(picked.has_value());
  EXPECT_GT(*picked, 0);
  // The first values outside 0-65535 on either side.
  EXPECT_EQ(TryListenLoopback(65536).error().kind(), ErrorKind::kBadInput);
  EXPECT_EQ(TryListenLoopback(-1).error().kind(), ErrorKind::kBadInput);
}

}  // namespace
}  // namespace zentrova::platform
