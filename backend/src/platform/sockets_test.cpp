#include "platform/sockets.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

#include "testing/test_support.h"

namespace zentrova::platform {
namespace {

using namespace std::chrono_literals;

TEST(SetBlockingTimeouts, AReadWithNothingToReadRunsOut) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd ours(fds[0]);
  UniqueFd peer(fds[1]);
  SetBlockingTimeouts(ours.get(), 150ms);

  char byte;
  auto start = std::chrono::steady_clock::now();
  ssize_t n = ::recv(ours.get(), &byte, 1, 0);
  int err = errno;
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(err == EAGAIN || err == EWOULDBLOCK) << err;
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);
}

// A connected pair through a loopback listener: `ours` accepted (as the
// router's client connections are), `peer` the other end.
struct TcpPair {
  UniqueFd ours, peer;
};

TcpPair Connect(bool report_unread) {
  auto listener = ListenTcp4("127.0.0.1", 0);
  EXPECT_TRUE(listener) << listener.error().message();
  if (!listener) return {};
  if (report_unread) {
    EXPECT_TRUE(ReportUnread(listener->fd.get()));
  }
  UniqueFd peer = testing::ConnectLoopback(listener->port);
  EXPECT_TRUE(peer.valid());
  Accepted accepted = AcceptTcp(listener->fd.get());
  EXPECT_EQ(accepted.outcome, AcceptOutcome::kAccepted) << accepted.error;
  return {std::move(accepted.fd), std::move(peer)};
}

// Sends `bytes` from the peer (then its end, when `then_end`) and waits
// until `ours` sees them.
void PeerSends(const TcpPair& c, std::string_view bytes, bool then_end = false) {
  ASSERT_EQ(::send(c.peer.get(), bytes.data(), bytes.size(), 0),
            static_cast<ssize_t>(bytes.size()));
  if (then_end) ::shutdown(c.peer.get(), SHUT_WR);
  const short events = then_end ? POLLIN | POLLRDHUP : POLLIN;
  EXPECT_TRUE(testing::WaitUntil(5s, [&] {
    pollfd p{c.ours.get(), events, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & events) == events;
  }));
}

struct Read {
  std::ptrdiff_t n;
  std::string bytes;
  bool drained;
};

Read Receive(int fd, std::size_t room) {
  std::string buffer(room, '\0');
  int error = 0;
  bool drained = true;
  std::ptrdiff_t n = ReceiveSome(fd, buffer.data(), room, error, drained);
  if (n < 0) {
    EXPECT_TRUE(WouldBlock(error)) << error;
  }
  buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return {n, buffer, drained};
}

TEST(ReceiveSome, SaysWhenNothingIsLeftAndNotWhileTheEndIsStillToBeRead) {
  TcpPair c = Connect(true);
  ASSERT_TRUE(c.ours.valid());
  PeerSends(c, "hello");
  Read r = Receive(c.ours.get(), 3);
  EXPECT_EQ(r.bytes, "hel");
  EXPECT_FALSE(r.drained);  // two bytes wait
  r = Receive(c.ours.get(), 100);
  EXPECT_EQ(r.bytes, "lo");
  EXPECT_TRUE(r.drained);
  EXPECT_EQ(Receive(c.ours.get(), 100).n, -1);

  // Bytes and the peer's end together: after the bytes, the end is left.
  PeerSends(c, "xy", /*then_end=*/true);
  r = Receive(c.ours.get(), 100);
  EXPECT_EQ(r.bytes, "xy");
  EXPECT_FALSE(r.drained);
  r = Receive(c.ours.get(), 100);
  EXPECT_EQ(r.n, 0);
  EXPECT_FALSE(r.drained);
}

TEST(ReceiveSome, NeverSaysDrainedUnlessAsked) {
  TcpPair c = Connect(false);
  ASSERT_TRUE(c.ours.valid());
  PeerSends(c, "hello");
  Read r = Receive(c.ours.get(), 100);
  EXPECT_EQ(r.bytes, "hello");
  EXPECT_FALSE(r.drained);
}

}  // namespace
}  // namespace zentrova::platform
