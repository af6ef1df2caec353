/*
 * Checks that the account reported for a loopback TCP socket is the one that made it, for the
 * client end, the server end and listeners. The kernel ties a socket to the account that creates
 * it, so each test forks a child that switches to the account under test before it makes its
 * socket, which takes root. Pipes pace the two processes: the child reports once its socket is in
 * the wanted state, then blocks until the parent closes the pipe that holds it. The look-ups run
 * between those two moments, and closing the pipe before waiting for the child ends it.
 */
#include "platform/peer_account.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/fd.h"

namespace zentrova::platform {
namespace {

// kV4MappedClient mixes the families, an IPv6 client socket against the IPv4 listener; the other
// two use one family at both ends.
enum class Family { kV4, kV4MappedClient, kV6 };
// What the child does to its socket before it reports. kHalfClosed only shuts down sending, so the
// descriptor still holds the socket and the owner can be found; kClosed gives the descriptor up.
enum class ClientEnd { kOpen, kHalfClosed, kClosed };

struct Listener {
  UniqueFd fd;
  // Once Listen succeeds this is the bound address with its real port, and `length` the size of
  // its family's struct.
  sockaddr_storage address{};
  socklen_t length = 0;
};

// A listener on 127.0.0.1 (::1 for kV6) with a port the system picks;
// invalid when the address is not there.
Listener Listen(Family family) {
  Listener l;
  if (family == Family::kV6) {
    l.fd.reset(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto& in6 = reinterpret_cast<sockaddr_in6&>(l.address);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    l.length = sizeof in6;
  } else {
    l.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto& in = reinterpret_cast<sockaddr_in&>(l.address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    l.length = sizeof in;
  }
  // The port is still 0 from the zeroed address, which makes bind pick a free one; getsockname
  // then overwrites the address with the port chosen. The chain stops at the first step that
  // fails.
  if (!l.fd.valid() || ::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&l.address), l.length) != 0 ||
      ::listen(l.fd.get(), 4) != 0 ||
      ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&l.address), &l.length) != 0) {
    l.fd.reset();
  }
  return l;
}

// The address a client connects to: an IPv6 client reaches the IPv4
// listener through ::ffff:127.0.0.1.
sockaddr_storage Target(const Listener& l, Family family, socklen_t& length) {
  if (family != Family::kV4MappedClient) {
    length = l.length;
    return l.address;
  }
  sockaddr_storage out{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
  in6.sin6_family = AF_INET6;
  // Copied as it stands: both fields are in network order.
  in6.sin6_port = reinterpret_cast<const sockaddr_in&>(l.address).sin_port;
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6.sin6_addr);
  length = sizeof in6;
  return out;
}

// A client in a child process of its own, made by the account `uid`: it
// connects, ends its side as asked, says so and waits until the parent lets
// it go (the write end of `hold` closed).
class Client {
 public:
  Client(const Listener& l, Family family, uid_t uid, gid_t gid, ClientEnd end) {
    int ready[2], hold[2];
    // On failure pid_ stays -1, so Ready() is false and the destructor waits for nobody.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    socklen_t length = 0;
    sockaddr_storage target = Target(l, family, length);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      // The group goes first: once the uid is no longer root's, the process may not change its
      // gid. Both come before socket(), because the owner is recorded when the socket is made.
      if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      int s = ::socket(target.ss_family, SOCK_STREAM, 0);
      // Succeeds before the parent calls accept4: the kernel completes the handshake into the
      // listener's backlog.
      if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&target), length) != 0) ::_exit(3);
      if (end == ClientEnd::kHalfClosed) ::shutdown(s, SHUT_WR);
      if (end == ClientEnd::kClosed) ::close(s);
      char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
      // Nothing is ever written to `hold`, so this read blocks until the parent's end closes and
      // it returns 0. Until then the child lives, and with it any socket it left open.
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    ready_.reset(ready[0]);
    hold_.reset(hold[1]);
  }
  ~Client() {
    // Must come before waitpid: the child exits only when this end closes, so the other order
    // would wait forever.
    hold_.reset();
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  // Whether the child got as far as its end of the connection.
  bool Ready() {
    char byte = 0;
    // A child that exits early closes the last write end, so the read returns 0 here instead of
    // blocking.
    return pid_ > 0 && ::read(ready_.get(), &byte, 1) == 1;
  }

 private:
  int pid_ = -1;
  UniqueFd ready_;
  UniqueFd hold_;
};

TEST(LoopbackPeerAccount, TheOwnerOfTheClientsSocketByEitherSource) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::geteuid(), 0U) << "the tests run as root";
  const unsigned other = nobody->pw_uid;
  const gid_t other_gid = nobody->pw_gid;

  struct Case {
    const char* name;
    Family family;
    unsigned uid;
    ClientEnd end;
  } cases[] = {
      {"root", Family::kV4, 0, ClientEnd::kOpen},
      {"another account", Family::kV4, other, ClientEnd::kOpen},
      {"half-closed by the client", Family::kV4, other, ClientEnd::kHalfClosed},
      {"IPv6 client to the IPv4 listener", Family::kV4MappedClient, other, ClientEnd::kOpen},
      {"IPv6", Family::kV6, other, ClientEnd::kOpen},
      // A closed client socket lingers with the owner 0 and no inode: it
      // must not pass for root's.
      {"closed by the client", Family::kV4, other, ClientEnd::kClosed},
      {"closed by a root client", Family::kV4, 0, ClientEnd::kClosed},
  };
  // All three are asked about the same accepted connection, so a wrong answer from one source
  // can't hide behind the other's right one.
  const std::pair<const char*, std::function<Result<unsigned>(int)>> sources[] = {
      {"either", LoopbackPeerAccount},
      {"diagnostics", LoopbackPeerAccountByDiagnostics},
      {"tables", LoopbackPeerAccountByTables},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l = Listen(c.family);
    // Only IPv6 may be missing; a failed IPv4 listener fails the test below.
    if (!l.fd.valid() && c.family == Family::kV6) continue;  // no ::1 here
    ASSERT_TRUE(l.fd.valid()) << std::strerror(errno);
    Client client(l, c.family, c.uid, c.uid == 0 ? 0 : other_gid, c.end);
    ASSERT_TRUE(client.Ready());
    UniqueFd accepted(::accept4(l.fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid()) << std::strerror(errno);
    for (const auto& [source, lookup] : sources) {
      auto uid = lookup(accepted.get());
      if (c.end == ClientEnd::kClosed) {
        ASSERT_FALSE(uid.has_value()) << source << " gave " << *uid;
        EXPECT_EQ(uid.error().kind(), ErrorKind::kNotFound) << source;
        // An entry that was not found at all is kNotFound too. The text tells the two apart: the
        // source saw the client's entry and refused its owner 0, rather than missing it.
        EXPECT_NE(uid.error().message().find("the client has closed it"), std::string::npos)
            << source << ": " << uid.error().message();
      } else {
        ASSERT_TRUE(uid.has_value()) << source << ": " << uid.error().message();
        EXPECT_EQ(*uid, c.uid) << source;
      }
    }
  }
}

// The account behind a connection this process made: the owner of the
// socket that accepted it, asked of the connection itself. A server of
// another account that accepts once and then closes its listener leaves no
// listener to ask about, but its accepted socket still answers for it.
TEST(LoopbackPeerAccount, TheServerEndOfOurOwnConnectionOutlivesItsListener) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::geteuid(), 0U) << "the tests run as root";
  // `port_pipe` carries the child's port to the parent, `ready` the outcome of its accept, and
  // `hold` keeps the child and its accepted socket alive during the look-ups.
  int port_pipe[2], ready[2], hold[2];
  ASSERT_EQ(::pipe2(port_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(hold[1]);
    if (::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
        ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0) {
      ::_exit(2);
    }
    Listener l = Listen(Family::kV4);
    if (!l.fd.valid()) ::_exit(3);
    const uint16_t port = ntohs(reinterpret_cast<const sockaddr_in&>(l.address).sin_port);
    if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(4);
    const int accepted = ::accept(l.fd.get(), nullptr, nullptr);
    // Closed before the byte is written, so the listener is gone by the time the parent has read
    // it.
    l.fd.reset();
    char byte = accepted >= 0 ? 1 : 0;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(5);
    while (::read(hold[0], &byte, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(port_pipe[1]);
  ::close(ready[1]);
  ::close(hold[0]);
  // Owned from here on, so an assertion that returns early still closes `hold` and lets the child
  // go.
  UniqueFd port_in(port_pipe[0]), ready_in(ready[0]), hold_out(hold[1]);
  uint16_t port = 0;
  ASSERT_EQ(::read(port_in.get(), &port, sizeof port), static_cast<ssize_t>(sizeof port));

  UniqueFd ours(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(ours.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  char accepted = 0;
  // Waits until the child has accepted and dropped its listener; asking for listeners sooner could
  // still find it.
  ASSERT_EQ(::read(ready_in.get(), &accepted, 1), 1);
  ASSERT_EQ(accepted, 1);

  auto listeners = LoopbackListenerAccounts(port);
  ASSERT_TRUE(listeners.has_value()) << listeners.error().message();
  EXPECT_TRUE(listeners->empty()) << "nothing listens any more";
  // The look-up takes the far end of whatever descriptor it gets as the "client". Given our
  // connecting socket, that is the child's accepted one, so the answer is nobody's uid and not our
  // 0.
  auto owner = LoopbackPeerAccount(ours.get());
  ASSERT_TRUE(owner.has_value()) << owner.error().message();
  EXPECT_EQ(*owner, nobody->pw_uid);

  hold_out.reset();
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Each failed step in the child exits with a code of its own, 2 to 5; 0 means that it went
  // through them all.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A listener on `address` made by the account `uid` in a child process of
// its own, held until the object goes.
class ForeignListener {
 public:
  // Any failure, in the pipes, the fork or the child, leaves port() at 0, which the test reads as
  // "no listener".
  ForeignListener(const char* address, uid_t uid, gid_t gid) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    sockaddr_storage at{};
    socklen_t length = 0;
    // A colon occurs only in the IPv6 addresses, so it picks the family.
    if (std::strchr(address, ':') != nullptr) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(at);
      in6.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address, &in6.sin6_addr);
      length = sizeof in6;
    } else {
      auto& in = reinterpret_cast<sockaddr_in&>(at);
      in.sin_family = AF_INET;
      ::inet_pton(AF_INET, address, &in.sin_addr);
      length = sizeof in;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      int s = ::socket(at.ss_family, SOCK_STREAM, 0);
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&at), length) != 0 ||
          ::listen(s, 4) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &length) != 0) {
        ::_exit(3);
      }
      // Right for IPv6 as well: sin_port and sin6_port lie at the same offset, just after the
      // family.
      const std::uint16_t port = ntohs(reinterpret_cast<sockaddr_in&>(at).sin_port);
      if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(4);
      char byte = 0;
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_.reset(hold[1]);
    std::uint16_t port = 0;
    // A child that exits before writing gives end of file, a short read, and port_ keeps its 0.
    if (::read(ready[0], &port, sizeof port) == sizeof port) port_ = port;
    ::close(ready[0]);
  }
  ~ForeignListener() {
    hold_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }

 private:
  int pid_ = -1;
  int port_ = 0;
  UniqueFd hold_;
};

TEST(LoopbackListenerAccounts, TheOwnersOfWhatAConnectionTo127001Reaches) {
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::geteuid(), 0U) << "the tests run as root";
  const unsigned other = nobody->pw_uid;
  struct Case {
    const char* address;
    unsigned uid;
    bool reached;
  } cases[] = {
      {"127.0.0.1", other, true},
      {"127.0.0.1", 0, true},
      {"0.0.0.0", other, true},
      {"::", other, true},
      {"::ffff:127.0.0.1", other, true},
      // Bound elsewhere: a connection to 127.0.0.1 never lands there.
      {"127.0.0.2", other, false},
      {"::1", other, false},
  };
  const std::pair<const char*, std::function<Result<std::vector<unsigned>>(int)>> sources[] = {
      {"either", LoopbackListenerAccounts},
      {"tables", LoopbackListenerAccountsByTables},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " as " + std::to_string(c.uid));
    ForeignListener l(c.address, c.uid, c.uid == 0 ? 0 : nobody->pw_gid);
    // A machine without IPv6 can't bind the addresses with a colon; for an IPv4 address port 0 is
    // a failure.
    if (l.port() == 0 && std::strchr(c.address, ':') != nullptr) continue;  // no IPv6 here
    ASSERT_NE(l.port(), 0);
    for (const auto& [source, lookup] : sources) {
      auto accounts = lookup(l.port());
      ASSERT_TRUE(accounts.has_value()) << source << ": " << accounts.error().message();
      EXPECT_EQ(*accounts, c.reached ? std::vector<unsigned>{c.uid} : std::vector<unsigned>{})
          << source;
    }
  }
  // Port 1 is in range, and with no listener there the answer is an empty list. Port 0 is outside
  // 1-65535 and is refused with an error before any source is asked.
  auto none = LoopbackListenerAccounts(1);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(LoopbackListenerAccounts(0).has_value());
}

}  // namespace
}  // namespace zentrova::platform
