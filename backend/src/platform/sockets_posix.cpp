/*
 * Wraps the Linux socket and epoll calls behind the functions the servers use. Listeners come from
 * ListenTcp4, or from TakeHandedListener followed by AdoptListener; WatchListener puts them in a
 * poller and AcceptTcp takes connections from them. Sockets created or accepted here are
 * close-on-exec and non-blocking from the start, through flags on the creating call, which leaves
 * no moment in which a child could inherit them. Owned descriptors travel as UniqueFd, so early
 * error returns close them, while plain int parameters are borrowed.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/sockets.h"

namespace zentrova::platform {

Result<TcpListenSocket> ListenTcp4(std::string_view ipv4, int port) {
  std::string where = "listen tcp " + std::string(ipv4) + ":" + std::to_string(port);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The range is checked before the cast to 16 bits below, which would otherwise turn 65537 into
  // port 1.
  if (port < 0 || port > 65535 ||
      ::inet_pton(AF_INET, std::string(ipv4).c_str(), &sa.sin_addr) != 1) {
    return Fail(ErrorKind::kBadInput, where + ": invalid IPv4 address or port");
  }
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Fail(ErrnoError(where + ": socket", errno));
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return Fail(ErrnoError(where + ": bind", errno));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) return Fail(ErrnoError(where + ": listen", errno));
  // Asks for the bound address because with port 0 the system chose the port, and the caller has
  // to learn which.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return Fail(ErrnoError(where + ": getsockname", errno));
  }
  return TcpListenSocket{std::move(fd), ntohs(bound.sin_port)};
}

UniqueFd TakeHandedListener() {
  const char* handed = std::getenv(kHandedListenerVariable);
  if (handed == nullptr) return UniqueFd();
  // Compared before unsetenv, since getenv's pointer leads into the environment and must not be
  // used after the variable is removed.
  const bool named = std::string_view(handed) == "3";
  ::unsetenv(kHandedListenerVariable);
  if (!named) return UniqueFd();
  int listening = 0;
  int type = 0;
  socklen_t len = sizeof listening;
  socklen_t type_len = sizeof type;
  // The descriptor is just a claim by whoever set the variable. A closed descriptor or a
  // non-socket makes getsockopt fail, and a connected socket has SO_ACCEPTCONN at 0. In these
  // cases descriptor 3 is neither owned nor closed here.
  if (::getsockopt(3, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening == 0 ||
      ::getsockopt(3, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM) {
    return UniqueFd();
  }
  ::fcntl(3, F_SETFD, FD_CLOEXEC);
  return UniqueFd(3);
}

Result<TcpListenSocket> AdoptListener(UniqueFd fd, std::string_view ipv4, int port) {
  const std::string wanted = std::string(ipv4) + ":" + std::to_string(port);
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (!fd.valid() || ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0 ||
      bound.sin_family != AF_INET) {
    return Fail(ErrorKind::kBadInput, "handed listener is not an IPv4 socket for " + wanted);
  }
  char address[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &bound.sin_addr, address, sizeof address);
  // The addresses are compared as text, so `ipv4` has to be in the plain dotted form that
  // inet_ntop writes.
  const std::string have = std::string(address) + ":" + std::to_string(ntohs(bound.sin_port));
  if (have != wanted) {
    return Fail(ErrorKind::kBadInput, "handed listener is bound to " + have + ", not " + wanted);
  }
  // Reads the flags first so that the others set on the socket are kept.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return Fail(ErrnoError("handed listener: fcntl", errno));
  }
  return TcpListenSocket{std::move(fd), port};
}

Result<UniqueFd> NewTcp4Socket() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(ErrnoError("socket", errno));
  return fd;
}

void SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void SetBlockingTimeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  // Splits milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500000 us. A timeout
  // of 0 means no limit to the system.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Accepted AcceptTcp(int listen_fd) {
  Accepted out;
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  int fd;
  // A signal that interrupts the accept says nothing about the listener, so the call is repeated.
  do {
    fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    out.outcome = AcceptOutcome::kAccepted;
    out.fd = UniqueFd(fd);
    if (sa.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(sa);
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip);
      out.peer = std::string(ip) + ":" + std::to_string(ntohs(in.sin_port));
    }
    return out;
  }
  switch (int err = errno) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      out.outcome = AcceptOutcome::kNoneWaiting;
      break;
    // Linux reports network errors already pending on the new connection as errors of accept
    // itself. They concern that one connection, so the listener stays usable.
    case ECONNABORTED:
    case EPROTO:
    case EPERM:  // a firewall refused it
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      out.outcome = AcceptOutcome::kPassing;
      break;
    case EMFILE:
    case ENFILE:
      out.outcome = AcceptOutcome::kOutOfDescriptors;
      break;
    case ENOBUFS:
    case ENOMEM:
      out.outcome = AcceptOutcome::kOutOfResources;
      break;
    default:
      out.outcome = AcceptOutcome::kFailed;
      out.error = ErrnoText(err);
      break;
  }
  return out;
}

UniqueFd OpenReserveDescriptor() { return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

bool ShedWithReserve(int listen_fd, UniqueFd& reserve) {
  if (!reserve.valid()) reserve = OpenReserveDescriptor();
  if (!reserve.valid()) return false;
  // Frees one descriptor number for the accept that follows. With the process at its limit, accept
  // would otherwise fail with EMFILE and the connection would stay in the queue.
  reserve.reset();
  bool taken = false;
  {
    Accepted accepted = AcceptTcp(listen_fd);
    taken = accepted.outcome == AcceptOutcome::kAccepted;
  }  // closed before the reserve is opened again
  reserve = OpenReserveDescriptor();
  return taken;
}

void AnswerAndClose(UniqueFd fd, std::string_view answer) {
  (void)::send(fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd.get(), SHUT_WR);
  char drop[4096];
  // Reads at most 16 times 4096 bytes, 64 KiB in all, so a peer that keeps sending cannot hold the
  // thread here. `fd` closes the connection on return.
  for (int i = 0; i < 16 && ::recv(fd.get(), drop, sizeof drop, MSG_DONTWAIT) > 0; ++i) {
  }
}

bool IdleAndOpen(int fd) {
  char c;
  // Peeking leaves a byte in place for the real reader. A result of 0 is the peer's end and 1 is
  // unexpected data; both make the connection unfit for reuse.
  ssize_t r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

std::ptrdiff_t SendSome(int fd, const void* data, std::size_t size, int& error) {
  ssize_t n;
  do {
    n = ::send(fd, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // `error` is written on failure alone, so callers must look at the return value first.
  if (n < 0) error = errno;
  return n;
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

bool ReportUnread(int fd) {
  int on = 1;
  return ::setsockopt(fd, SOL_TCP, TCP_INQ, &on, sizeof on) == 0;
}

bool NoDelayForAccepted(int listen_fd) {
#if defined(__linux__)
  int on = 1;
  return ::setsockopt(listen_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
#else
  (void)listen_fd;
  return false;
#endif
}

Result<UniqueFd> DuplicateSocket(int fd) {
  UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return Fail(ErrorKind::kInternal, "dup: " + ErrnoText(errno));
  return copy;
}

bool WatchListener(int poller, int listen_fd, void* key, std::string& error) {
  epoll_event ev{};
  ev.data.ptr = key;
  ::epoll_ctl(poller, EPOLL_CTL_DEL, listen_fd, &ev);
  // Level-triggered, so that a connection left waiting is reported again to
  // whoever looks next. Exclusive wake-ups exist since Linux 4.5.
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  if (::epoll_ctl(poller, EPOLL_CTL_ADD, listen_fd, &ev) == 0) return true;
  ev.events = EPOLLIN;
  // EINVAL is what a kernel without exclusive wake-ups answers, so the plain watch is tried then.
  // After any other error errno still holds the first failure for the text below.
  if (errno == EINVAL && ::epoll_ctl(poller, EPOLL_CTL_ADD, listen_fd, &ev) == 0) return true;
  error = ErrnoText(errno);
  return false;
}

void UnwatchListener(int poller, int listen_fd) {
  epoll_event ev{};
  ::epoll_ctl(poller, EPOLL_CTL_DEL, listen_fd, &ev);
}

std::ptrdiff_t ReceiveSome(int fd, void* data, std::size_t size, int& error, bool& drained) {
  iovec iov{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n;
  do {
    // Set again for each try, because recvmsg overwrites the control length with what it
    // delivered.
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    n = ::recvmsg(fd, &msg, 0);
  } while (n < 0 && errno == EINTR);
  drained = false;
  if (n < 0) {
    error = errno;
    return n;
  }
  // What is left after this read; the system counts the peer's end as one
  // byte left, so 0 means empty and still open.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_TCP && c->cmsg_type == TCP_CM_INQ) {
      int left;
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      // With 3000 bytes waiting and room for 1000, `left` is 2000 and the socket is not drained.
      // At the peer's end n is 0, which never counts as drained.
      drained = n > 0 && left == 0;
    }
  }
  return n;
}

}  // namespace zentrova::platform
