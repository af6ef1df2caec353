/*
 * Runs the socket helpers against real kernel sockets and checks what their callers rely on:
 * receive timeouts, TCP_NODELAY on accepted connections, the drained flag of ReceiveSome, and two
 * epoll instances sharing one listener. Connect and WatchedTwice build the sockets and return them
 * even when a step failed, so a test first asserts that the descriptors are valid. Where a check
 * depends on loopback delivery, the test polls through WaitUntil with a generous bound instead of
 * sleeping.
 */
#include "platform/sockets.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "platform/files.h"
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
  // Taken before the clock is read again, since a later call may overwrite errno.
  int err = errno;
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(err == EAGAIN || err == EWOULDBLOCK) << err;
  // 100 ms lies below the 150 ms asked for, so a slightly early timer passes while an immediate
  // return fails; 5 s only tells a timeout from a hang.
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
  // Set on the listener before the client connects, so the accepted socket has it without a call
  // of its own.
  if (report_unread) {
    EXPECT_TRUE(ReportUnread(listener->fd.get()));
  }
  // The kernel completes the handshake into the listener's queue, so one thread can connect first
  // and accept afterwards.
  UniqueFd peer = testing::ConnectLoopback(listener->port);
  EXPECT_TRUE(peer.valid());
  Accepted accepted = AcceptTcp(listener->fd.get());
  EXPECT_EQ(accepted.outcome, AcceptOutcome::kAccepted) << accepted.error;
  return {std::move(accepted.fd), std::move(peer)};
}

// Sends `bytes` from the peer (then its end, when `then_end`) and waits
// until `ours` sees them.
void PeerSends(const TcpPair& c, std::string_view bytes, bool then_end = false) {
  // A failed ASSERT leaves only this helper, not the calling test.
  ASSERT_EQ(::send(c.peer.get(), bytes.data(), bytes.size(), 0),
            static_cast<ssize_t>(bytes.size()));
  if (then_end) ::shutdown(c.peer.get(), SHUT_WR);
  // With the end sent too, both bits are required: POLLIN alone could show before the end arrives,
  // and the following read would meet a different state.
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
  // Starts as true, so a false in the result was written by ReceiveSome and is not just the
  // initial value.
  bool drained = true;
  std::ptrdiff_t n = ReceiveSome(fd, buffer.data(), room, error, drained);
  if (n < 0) {
    EXPECT_TRUE(WouldBlock(error)) << error;
  }
  // The peer's end (0) and an empty socket (-1) both give an empty string; `n` tells them apart.
  buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return {n, buffer, drained};
}

bool NoDelay(int fd) {
  int on = 0;
  socklen_t len = sizeof on;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  return on != 0;
}

TEST(NoDelayForAccepted, ConnectionsAreAcceptedWithoutNaglesDelay) {
  auto listener = ListenTcp4("127.0.0.1", 0);
  ASSERT_TRUE(listener) << listener.error().message();
  // The control case: a connection accepted before the option is set still has the delay, so the
  // later result comes from NoDelayForAccepted.
  UniqueFd before = testing::ConnectLoopback(listener->port);
  Accepted plain = AcceptTcp(listener->fd.get());
  ASSERT_EQ(plain.outcome, AcceptOutcome::kAccepted) << plain.error;
  EXPECT_FALSE(NoDelay(plain.fd.get()));

  ASSERT_TRUE(NoDelayForAccepted(listener->fd.get()));
  UniqueFd peer = testing::ConnectLoopback(listener->port);
  Accepted accepted = AcceptTcp(listener->fd.get());
  ASSERT_EQ(accepted.outcome, AcceptOutcome::kAccepted) << accepted.error;
  EXPECT_TRUE(NoDelay(accepted.fd.get()));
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
  // One more read is needed to get the 0 that marks the end, so the socket does not count as
  // drained yet.
  EXPECT_FALSE(r.drained);
  r = Receive(c.ours.get(), 100);
  EXPECT_EQ(r.n, 0);
  EXPECT_FALSE(r.drained);
}

TEST(ReceiveSome, NeverSaysDrainedUnlessAsked) {
  TcpPair c = Connect(false);
  ASSERT_TRUE(c.ours.valid());
  PeerSends(c, "hello");
  // Room for 100 takes all 5 bytes; only the missing ReportUnread keeps the flag false.
  Read r = Receive(c.ours.get(), 100);
  EXPECT_EQ(r.bytes, "hello");
  EXPECT_FALSE(r.drained);
}

// One listener watched by two pollers, each through its own descriptor of
// it, as each I/O thread's event loop watches the router's listeners.
struct SharedListener {
  TcpListenSocket listener;
  std::array<UniqueFd, 2> fds, pollers;
};

SharedListener WatchedTwice() {
  SharedListener l;
  auto listener = ListenTcp4("127.0.0.1", 0);
  EXPECT_TRUE(listener) << listener.error().message();
  if (!listener) return l;
  l.listener = std::move(*listener);
  for (std::size_t i = 0; i < 2; ++i) {
    auto fd = DuplicateSocket(l.listener.fd.get());
    EXPECT_TRUE(fd) << fd.error().message();
    if (!fd) return l;
    l.fds[i] = std::move(*fd);
    l.pollers[i] = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    // The pollers' first watch, as an event loop's, which WatchListener
    // replaces.
    epoll_event ev{};
    // Edge-triggered, this watch would report a waiting connection once; the repeated looks below
    // depend on its replacement.
    ev.events = EPOLLIN | EPOLLET;
    EXPECT_EQ(::epoll_ctl(l.pollers[i].get(), EPOLL_CTL_ADD, l.fds[i].get(), &ev), 0);
    std::string error;
    EXPECT_TRUE(WatchListener(l.pollers[i].get(), l.fds[i].get(), &l.fds[i], error)) << error;
  }
  return l;
}

int Look(const UniqueFd& poller, int timeout_ms = 0) {
  epoll_event ev[4];
  return ::epoll_wait(poller.get(), ev, 4, timeout_ms);
}

TEST(WatchListener, AWaitingConnectionIsReportedOnEveryLookUntilTaken) {
  SharedListener l = WatchedTwice();
  ASSERT_TRUE(l.pollers[1].valid());
  UniqueFd client = testing::ConnectLoopback(l.listener.port);
  ASSERT_TRUE(testing::WaitUntil(5s, [&] { return Look(l.pollers[0]) == 1; }));
  // WaitUntil has already been given this event once, so a second report shows that looking does
  // not consume it.
  EXPECT_EQ(Look(l.pollers[0]), 1);
  EXPECT_EQ(Look(l.pollers[1]), 1);
  // Both descriptors refer to one accept queue, so taking the connection through the second quiets
  // the first poller too.
  EXPECT_EQ(AcceptTcp(l.fds[1].get()).outcome, AcceptOutcome::kAccepted);
  EXPECT_EQ(Look(l.pollers[0]), 0);
  EXPECT_EQ(Look(l.pollers[1]), 0);

  UnwatchListener(l.pollers[0].get(), l.fds[0].get());
  UniqueFd second = testing::ConnectLoopback(l.listener.port);
  // Waiting until the other poller sees the connection makes the 0 below meaningful: it has
  // arrived, and the first poller is not merely early.
  ASSERT_TRUE(testing::WaitUntil(5s, [&] { return Look(l.pollers[1]) == 1; }));
  EXPECT_EQ(Look(l.pollers[0]), 0);
}

// State letter of one of this process's threads ('S' while it sleeps).
char ThreadState(pid_t tid) {
  auto stat = ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  if (!stat) return '?';
  // The thread's name stands in parentheses and may hold ")" itself, so the last one counts. In
  // "42 (net) S 1" it is at index 7 and the state at 9.
  auto paren = stat->rfind(')');
  return paren != std::string::npos && paren + 2 < stat->size() ? (*stat)[paren + 2] : '?';
}

TEST(WatchListener, ANewConnectionWakesOneWaitingPoller) {
  SharedListener l = WatchedTwice();
  ASSERT_TRUE(l.pollers[1].valid());
  // Zero until each thread stores its id; atomic because this thread polls them meanwhile. `seen`
  // can be plain, as it is read only after the joins.
  std::array<std::atomic<pid_t>, 2> tids{};
  std::array<int, 2> seen{};
  std::array<std::thread, 2> waiting;
  for (std::size_t i = 0; i < 2; ++i) {
    waiting[i] = std::thread([&, i] {
      tids[i] = static_cast<pid_t>(::syscall(SYS_gettid));
      // The one not woken looks for this long: a window far longer than
      // the connect below takes, even on a loaded machine.
      seen[i] = Look(l.pollers[i], 3000);
    });
  }
  // Both asleep in their wait before the connection comes.
  ASSERT_TRUE(testing::WaitUntil(5s, [&] {
    return tids[0] && tids[1] && ThreadState(tids[0]) == 'S' && ThreadState(tids[1]) == 'S';
  }));
  UniqueFd client = testing::ConnectLoopback(l.listener.port);
  for (auto& t : waiting) t.join();
  // The woken poller counts 1 and the other runs out with 0. Nobody accepts the connection, so
  // waking both would give 2.
  EXPECT_EQ(seen[0] + seen[1], 1) << seen[0] << " " << seen[1];
}

}  // namespace
}  // namespace zentrova::platform
