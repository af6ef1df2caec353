#include "platform/sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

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
  UniqueFd peer(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(listener->port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(peer.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  Accepted accepted = AcceptTcp(listener->fd.get());
  EXPECT_EQ(accepted.outcome, AcceptOutcome::kAccepted) << accepted.error;
  return {std::move(accepted.fd), std::move(peer)};
}

// Waits until `fd` reports all of `events`.
void WaitFor(int fd, short events) {
  for (int i = 0; i < 100; ++i) {
    pollfd p{fd, events, 0};
    if (::poll(&p, 1, 50) == 1 && (p.revents & events) == events) return;
  }
  ADD_FAILURE() << "no events " << events << " on " << fd;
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
  ASSERT_EQ(::send(c.peer.get(), "hello", 5, 0), 5);
  WaitFor(c.ours.get(), POLLIN);

  Read r = Receive(c.ours.get(), 3);
  EXPECT_EQ(r.bytes, "hel");
  EXPECT_FALSE(r.drained);  // two bytes wait
  r = Receive(c.ours.get(), 100);
  EXPECT_EQ(r.bytes, "lo");
  EXPECT_TRUE(r.drained);
  EXPECT_EQ(Receive(c.ours.get(), 100).n, -1);

  // Bytes and the peer's end together: after the bytes, the end is left.
  ASSERT_EQ(::send(c.peer.get(), "xy", 2, 0), 2);
  ::shutdown(c.peer.get(), SHUT_WR);
  WaitFor(c.ours.get(), POLLIN | POLLRDHUP);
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
  ASSERT_EQ(::send(c.peer.get(), "hello", 5, 0), 5);
  WaitFor(c.ours.get(), POLLIN);
  Read r = Receive(c.ours.get(), 100);
  EXPECT_EQ(r.bytes, "hello");
  EXPECT_FALSE(r.drained);
}

}  // namespace
}  // namespace zentrova::platform
