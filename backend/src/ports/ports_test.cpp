#include "ports/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/fd.h"
#include "platform/net.h"
#include "ports/probe.h"
#include "testing/test_support.h"

namespace zentrova::ports {
namespace {

using platform::UniqueFd;

enum class Family { kIPv4, kIPv6 };
enum class Workers { kNone, kOne };

// What the listening child tells the test once it listens.
struct Report {
  int port = 0;  // -errno when it could not listen
  int worker_pid = 0;
};

void WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// Returns when every write end of the pipe is closed: the test released us,
// or the test process is gone.
void AwaitRelease(int release_fd) {
  char c;
  for (;;) {
    ssize_t n = ::read(release_fd, &c, 1);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;
  }
}

int Listen(Family family) {
  int fd = ::socket(family == Family::kIPv4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  sockaddr_storage storage{};
  socklen_t len;
  if (family == Family::kIPv4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) {
    return -errno;
  }
  return ntohs(family == Family::kIPv4 ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
}

// A separate process that listens on a loopback port until the object is
// destroyed (or the test process ends: its children see the release pipe
// close and exit). With Workers::kOne it forks a worker after listening, so
// both hold the socket, as a server's master and workers do.
class ListenerProcess {
 public:
  ListenerProcess(Family family, Workers workers, const char* name) {
    int report[2], release[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    UniqueFd report_read(report[0]), report_write(report[1]);
    if (::pipe2(release, O_CLOEXEC) != 0) return;
    UniqueFd release_read(release[0]);
    release_write_.reset(release[1]);

    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: the test's other state is not ours.
      release_write_.release();
      ::close(release[1]);
      ::close(report[0]);
      ::prctl(PR_SET_NAME, name);
      Report r{.port = Listen(family)};
      if (r.port > 0 && workers == Workers::kOne) {
        r.worker_pid = ::fork();
        if (r.worker_pid == 0) {
          ::prctl(PR_SET_NAME, "zv-worker");
          ::close(report[1]);
          AwaitRelease(release[0]);
          ::_exit(0);
        }
      }
      WriteAll(report[1], &r, sizeof r);
      ::close(report[1]);
      AwaitRelease(release[0]);
      if (r.worker_pid > 0) ::waitpid(r.worker_pid, nullptr, 0);
      ::_exit(0);
    }
    report_write.reset();
    if (pid_ < 0) return;
    pollfd p{.fd = report_read.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 10'000) == 1 &&
        ::read(report_read.get(), &report_, sizeof report_) != sizeof report_) {
      report_ = {};
    }
  }

  ~ListenerProcess() { Stop(); }

  // Ends the listener (and its worker) and reaps it; afterwards nothing holds
  // the port.
  void Stop() {
    if (pid_ <= 0) return;
    release_write_.reset();
    const bool reaped = testing::WaitUntil(
        std::chrono::seconds(10), [this] { return ::waitpid(pid_, nullptr, WNOHANG) != 0; },
        std::chrono::milliseconds(5));
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      if (report_.worker_pid > 0) ::kill(report_.worker_pid, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = 0;
  }

  int pid() const { return pid_; }
  int port() const { return report_.port; }
  int worker_pid() const { return report_.worker_pid; }

 private:
  int pid_ = 0;
  Report report_;
  UniqueFd release_write_;
};

TEST(PortsTest, ListenerOnIPv4Loopback) {
  ListenerProcess listener(Family::kIPv4, Workers::kNone, "zv-listen4");
  ASSERT_GT(listener.port(), 0) << "listener failed: errno " << -listener.port();
  const int port = listener.port();

  EXPECT_EQ(PidByPort(port), listener.pid());
  EXPECT_EQ(WhoUsesPort(port), (PortUser{listener.pid(), "zv-listen4"}));
  EXPECT_FALSE(IsPortFree(port));

  listener.Stop();
  EXPECT_TRUE(IsPortFree(port));
  EXPECT_EQ(PidByPort(port), 0);
  EXPECT_EQ(WhoUsesPort(port), PortUser{});
}

TEST(PortsTest, ListenerOnIPv6Loopback) {
  ListenerProcess listener(Family::kIPv6, Workers::kNone, "zv-listen6");
  if (listener.port() == -EADDRNOTAVAIL || listener.port() == -EAFNOSUPPORT) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_GT(listener.port(), 0) << "listener failed: errno " << -listener.port();
  const int port = listener.port();

  EXPECT_EQ(PidByPort(port), listener.pid());
  EXPECT_EQ(WhoUsesPort(port), (PortUser{listener.pid(), "zv-listen6"}));
  // Only 127.0.0.1 is tried; ::1 is another address.
  EXPECT_TRUE(IsPortFree(port));
}

TEST(PortsTest, MasterReportedOverTheWorkerSharingItsSocket) {
  ListenerProcess listener(Family::kIPv4, Workers::kOne, "zv-master");
  ASSERT_GT(listener.port(), 0) << "listener failed: errno " << -listener.port();
  ASSERT_GT(listener.worker_pid(), 0);
  const int port = listener.port();

  auto holders = platform::ListeningPids(port);
  ASSERT_TRUE(holders.has_value()) << holders.error().message();
  EXPECT_EQ(*holders, (std::vector<int>{std::min(listener.pid(), listener.worker_pid()),
                                        std::max(listener.pid(), listener.worker_pid())}));
  EXPECT_EQ(PidByPort(port), listener.pid());
  EXPECT_EQ(WhoUsesPort(port), (PortUser{listener.pid(), "zv-master"}));
}

TEST(PortsTest, BoundButNotListeningIsNobody) {
  // A socket bound without listen holds the port but is no listener.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd.valid());
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  EXPECT_EQ(PidByPort(port), 0);
  EXPECT_EQ(WhoUsesPort(port), PortUser{});
}

TEST(PortsTest, ClosedOnlyOnceNobodyListens) {
  // A server swamped by clients: connections time out while it listens.
  testing::FullQueueListener full = testing::ListenWithFullQueue();
  ASSERT_FALSE(PortOpen(full.port));
  EXPECT_TRUE(PortListening(full.port));
  auto held = WaitPort(full.port, PortState::kClosed, std::chrono::milliseconds(300));
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(),
            "port " + std::to_string(full.port) + " not closed after 300ms");

  full.listener.reset();
  EXPECT_FALSE(PortListening(full.port));
  EXPECT_TRUE(WaitPort(full.port, PortState::kClosed, std::chrono::seconds(5)));
}

TEST(PortsTest, PortsOutOfRange) {
  for (int port : {-1, 65536}) {
    EXPECT_FALSE(IsPortFree(port)) << port;
    EXPECT_EQ(PidByPort(port), 0) << port;
    EXPECT_EQ(WhoUsesPort(port), PortUser{}) << port;
  }
  EXPECT_EQ(PidByPort(0), 0);
}

}  // namespace
}  // namespace zentrova::ports
