#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/gcc12_string_copies.h"
#include "platform/fd.h"
#include "platform/net.h"
#include "platform/peer_account.h"
#include "platform/posix_internal.h"

namespace zentrova::platform {
namespace {

// An address in its IPv6 form (an IPv4 one IPv4-mapped), so that a client
// socket of either family compares with the server's view of it.
struct Endpoint {
  in6_addr address{};
  std::uint16_t port = 0;  // host order

  bool IsV4() const { return IN6_IS_ADDR_V4MAPPED(&address); }
  bool operator==(const Endpoint& other) const {
    return port == other.port && std::memcmp(&address, &other.address, sizeof address) == 0;
  }
};

in6_addr MappedV4(const in_addr& v4) {
  in6_addr out{};
  out.s6_addr[10] = 0xff;
  out.s6_addr[11] = 0xff;
  std::memcpy(&out.s6_addr[12], &v4.s_addr, 4);
  return out;
}

ZENTROVA_GCC12_STRING_COPIES_BEGIN
std::string Text(const Endpoint& e) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (e.IsV4()) {
    ::inet_ntop(AF_INET, &e.address.s6_addr[12], buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(e.port);
  }
  ::inet_ntop(AF_INET6, &e.address, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(e.port);
}
ZENTROVA_GCC12_STRING_COPIES_END

ZENTROVA_GCC12_STRING_COPIES_BEGIN
Result<Endpoint> EndpointOf(const sockaddr_storage& storage, std::string_view what) {
  Endpoint e;
  if (storage.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(storage);
    e.address = MappedV4(in.sin_addr);
    e.port = ntohs(in.sin_port);
    return e;
  }
  if (storage.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(storage);
    e.address = in6.sin6_addr;
    e.port = ntohs(in6.sin6_port);
    return e;
  }
  return Fail(ErrorKind::kBadInput, std::string(what) + ": not a TCP/IP socket (family " +
                                        std::to_string(storage.ss_family) + ")");
}
ZENTROVA_GCC12_STRING_COPIES_END

// The connection seen from the server: `client` is the peer whose socket we
// look for, `server` our own end.
struct Connection {
  Endpoint client;
  Endpoint server;

  std::string Text() const { return platform::Text(client) + " -> " + platform::Text(server); }
};

Result<Connection> ConnectionOf(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_len = sizeof local;
  socklen_t peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    return Fail(ErrnoError("getsockname", errno));
  }
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return Fail(ErrnoError("getpeername", errno));
  }
  auto server = EndpointOf(local, "getsockname");
  if (!server) return Fail(server.error());
  auto client = EndpointOf(peer, "getpeername");
  if (!client) return Fail(client.error());
  return Connection{*client, *server};
}

// What one source tells of the client's socket.
enum class Seen {
  kOpen,
  // No process holds it any more (closed, or waiting out TIME_WAIT): it has
  // no inode, and the kernel reports its owner as 0, which must not read as
  // root.
  kClosed,
  kAbsent,
};

struct Sighting {
  Seen seen = Seen::kAbsent;
  unsigned uid = 0;  // kOpen only
};

Result<unsigned> Conclude(const Sighting& s, const Connection& c) {
  switch (s.seen) {
    case Seen::kOpen:
      return s.uid;
    case Seen::kClosed:
      return Fail(ErrorKind::kNotFound,
                  "no open client socket for " + c.Text() + " (the client has closed it)");
    case Seen::kAbsent:
      break;
  }
  return Fail(ErrorKind::kNotFound, "no open client socket for " + c.Text());
}

// A step of a look-up that failed: kUnavailable when the process or the
// system is out of descriptors or memory (the caller may answer "busy"),
// else ErrnoError's kind.
Error LookUpError(std::string_view what, int err) {
  Error error = ErrnoError(what, err);
  if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
    return Error(ErrorKind::kUnavailable, error.message());
  }
  return error;
}

// --- socket diagnostics (NETLINK_SOCK_DIAG) ---

// Sends one request to the socket diagnostics (a dump of every match, or
// one socket's exact look-up); the socket to read the answer from. An error:
// the diagnostics could not be asked (no netlink here).
Result<UniqueFd> AskKernel(const inet_diag_req_v2& request, bool dump) {
  UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.valid()) return Fail(LookUpError("netlink socket", errno));
  // The kernel answers within the send; the bound only guards against a
  // kernel that would not.
  timeval bound{.tv_sec = 1, .tv_usec = 0};
  (void)::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);  // best effort
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
  message.header.nlmsg_seq = 1;
  message.request = request;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return Fail(ErrnoError("netlink send", errno));
  }
  return nl;
}

Result<Sighting> AskDiagnostics(const Connection& c) {
  inet_diag_req_v2 req{};
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = ~0U;
  // The exact lookup of one socket: its own address and port are "src", the
  // address it is connected to "dst"; ports in network order.
  req.id.idiag_sport = htons(c.client.port);
  req.id.idiag_dport = htons(c.server.port);
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (c.client.IsV4() && c.server.IsV4()) {
    // The kernel finds an IPv6 socket with IPv4-mapped addresses by its IPv4
    // pair as well.
    req.sdiag_family = AF_INET;
    std::memcpy(&req.id.idiag_src[0], &c.client.address.s6_addr[12], 4);
    std::memcpy(&req.id.idiag_dst[0], &c.server.address.s6_addr[12], 4);
  } else {
    req.sdiag_family = AF_INET6;
    std::memcpy(req.id.idiag_src, &c.client.address, sizeof c.client.address);
    std::memcpy(req.id.idiag_dst, &c.server.address, sizeof c.server.address);
  }
  auto nl = AskKernel(req, false);
  if (!nl) return Fail(nl.error());
  alignas(nlmsghdr) std::array<char, 8192> buffer;
  ssize_t n = ::recv(nl->get(), buffer.data(), buffer.size(), 0);
  if (n < 0) return Fail(ErrnoError("netlink receive", errno));

  int len = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, len);
       h = NLMSG_NEXT(h, len)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      // Also the answer of a kernel without the TCP diagnostics module.
      if (err == ENOENT) return Sighting{};
      return Fail(ErrnoError("socket diagnostics", err));
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (ntohs(found->id.idiag_sport) != c.client.port ||
        ntohs(found->id.idiag_dport) != c.server.port) {
      continue;
    }
    if (found->idiag_inode == 0) return Sighting{Seen::kClosed};
    return Sighting{Seen::kOpen, found->idiag_uid};
  }
  return Fail(ErrorKind::kInternal, "socket diagnostics: no answer for " + c.Text());
}

// --- /proc/net/tcp and /proc/net/tcp6 ---

bool ParseHex(std::string_view s, std::uint32_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

bool ParseDecimal(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return ec == std::errc() && end == s.data() + s.size();
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): the kernel
// prints each 32-bit word of the address as it lies in memory, read as a
// number, and the port in host order.
bool ParseTableEndpoint(std::string_view text, Endpoint& out) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view address = text.substr(0, colon);
  std::uint32_t port = 0;
  if (!ParseHex(text.substr(colon + 1), port) || port > 0xffff) return false;
  out.port = static_cast<std::uint16_t>(port);
  if (address.size() == 8) {
    in_addr v4{};
    if (!ParseHex(address, v4.s_addr)) return false;
    out.address = MappedV4(v4);
    return true;
  }
  if (address.size() != 32) return false;
  for (size_t i = 0; i < 4; ++i) {
    std::uint32_t word = 0;
    if (!ParseHex(address.substr(i * 8, 8), word)) return false;
    std::memcpy(&out.address.s6_addr[i * 4], &word, 4);
  }
  return true;
}

// The columns of /proc/net/tcp{,6} this file reads: sl local_address
// rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode.
constexpr size_t kLocal = 1, kRemote = 2, kState = 3, kUid = 7, kInode = 9;
using TableRow = std::array<std::string_view, kInode + 1>;

// Calls `row` with each row of /proc/net/tcp, then of /proc/net/tcp6 (a
// socket of either family may be in the second: an IPv6 one with
// IPv4-mapped addresses), cut into its first fields; rows with fewer are
// skipped. Stops early when `row` returns true. A table that does not exist
// (no IPv6 here) is passed over.
Status ScanTables(const std::function<bool(const TableRow&)>& row) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT) continue;
      return Fail(LookUpError(std::string("open ") + path, errno));
    }
    auto text = posix::ReadAll(fd.get(), path);
    if (!text) return Fail(text.error());
    std::string_view table = *text;
    size_t start = table.find('\n');  // past the heading
    while (start != std::string_view::npos && start < table.size()) {
      size_t end = table.find('\n', start + 1);
      std::string_view line =
          table.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
      start = end;
      TableRow fields;
      size_t count = 0;
      size_t pos = 0;
      while (count < fields.size()) {
        pos = line.find_first_not_of(' ', pos);
        if (pos == std::string_view::npos) break;
        size_t stop = line.find(' ', pos);
        fields[count++] = line.substr(pos, stop == std::string_view::npos ? stop : stop - pos);
        pos = stop;
      }
      if (count == fields.size() && row(fields)) return {};
    }
  }
  return {};
}

// The row whose local end is the client's and whose remote end is ours.
Result<Sighting> SearchTables(const Connection& c) {
  Sighting seen;
  Status scanned = ScanTables([&c, &seen](const TableRow& fields) {
    Endpoint local, remote;
    std::uint64_t uid = 0, inode = 0;
    if (!ParseTableEndpoint(fields[kLocal], local) || !(local == c.client) ||
        !ParseTableEndpoint(fields[kRemote], remote) || !(remote == c.server) ||
        !ParseDecimal(fields[kUid], uid) || !ParseDecimal(fields[kInode], inode)) {
      return false;
    }
    seen = inode == 0 ? Sighting{Seen::kClosed} : Sighting{Seen::kOpen, static_cast<unsigned>(uid)};
    return true;
  });
  if (!scanned) return Fail(scanned.error());
  return seen;
}

// --- who listens where a loopback connection lands ---

// Whether a listener bound to `local` takes connections to 127.0.0.1.
bool ReachedFromLoopback(const Endpoint& local) {
  static const in6_addr kAny{};
  in_addr v4{};
  v4.s_addr = htonl(INADDR_LOOPBACK);
  in_addr v4_any{};
  const in6_addr loopback = MappedV4(v4);
  const in6_addr mapped_any = MappedV4(v4_any);
  for (const in6_addr* a : {&kAny, &loopback, &mapped_any}) {
    if (std::memcmp(&local.address, a, sizeof *a) == 0) return true;
  }
  return false;
}

void AddAccount(std::vector<unsigned>& accounts, unsigned uid) {
  if (std::find(accounts.begin(), accounts.end(), uid) == accounts.end()) accounts.push_back(uid);
}

// The listening sockets of one family on the port that a loopback client
// reaches, dumped by the socket diagnostics, each handed to `reached`.
// kUnavailable when the diagnostics cannot be asked.
Status DumpListeners(int family, int port,
                     const std::function<void(const inet_diag_msg&)>& reached) {
  inet_diag_req_v2 req{};
  req.sdiag_family = static_cast<std::uint8_t>(family);
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = 1U << 10;  // TCP_LISTEN: the kernel walks only the listeners
  auto nl = AskKernel(req, true);
  if (!nl) return Fail(nl.error());
  alignas(nlmsghdr) std::array<char, 16384> buffer;
  for (;;) {
    ssize_t n = ::recv(nl->get(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("netlink receive", errno));
    }
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
          return Fail(ErrorKind::kInternal, "socket diagnostics: short error");
        }
        int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        if (err == 0) return {};
        return Fail(ErrnoError("socket diagnostics", err));
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (ntohs(found->id.idiag_sport) != port) continue;
      Endpoint local;
      if (found->idiag_family == AF_INET) {
        in_addr v4{};
        std::memcpy(&v4.s_addr, &found->id.idiag_src[0], 4);
        local.address = MappedV4(v4);
      } else {
        std::memcpy(&local.address, found->id.idiag_src, sizeof local.address);
      }
      if (ReachedFromLoopback(local)) reached(*found);
    }
  }
}

Status DumpListeners(int family, int port, std::vector<unsigned>& accounts) {
  return DumpListeners(family, port,
                       [&](const inet_diag_msg& m) { AddAccount(accounts, m.idiag_uid); });
}

// The same from the connection tables, for a kernel without the diagnostics.
Status SearchListenerTables(int port, std::vector<unsigned>& accounts) {
  return ScanTables([port, &accounts](const TableRow& fields) {
    Endpoint local;
    std::uint64_t uid = 0;
    if (fields[kState] == "0A" && ParseTableEndpoint(fields[kLocal], local) && local.port == port &&
        ParseDecimal(fields[kUid], uid) && ReachedFromLoopback(local)) {
      AddAccount(accounts, static_cast<unsigned>(uid));
    }
    return false;
  });
}

}  // namespace

unsigned OwnAccount() { return ::geteuid(); }

std::string AccountName(unsigned uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::array<char, 4096> buffer{};
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::to_string(uid);
}

Result<unsigned> LoopbackPeerAccountByDiagnostics(int connected_fd) {
  auto c = ConnectionOf(connected_fd);
  if (!c) return Fail(c.error());
  auto seen = AskDiagnostics(*c);
  if (!seen) return Fail(seen.error());
  return Conclude(*seen, *c);
}

Result<unsigned> LoopbackPeerAccountByTables(int connected_fd) {
  auto c = ConnectionOf(connected_fd);
  if (!c) return Fail(c.error());
  auto seen = SearchTables(*c);
  if (!seen) return Fail(seen.error());
  return Conclude(*seen, *c);
}

namespace {

Status CheckPort(int port) {
  if (port > 0 && port <= 0xffff) return {};
  return Fail(ErrorKind::kBadInput, "port " + std::to_string(port) + " is outside 1-65535");
}

}  // namespace

Result<std::vector<unsigned>> LoopbackListenerAccountsByTables(int port) {
  if (auto s = CheckPort(port); !s) return Fail(s.error());
  std::vector<unsigned> accounts;
  if (auto s = SearchListenerTables(port, accounts); !s) return Fail(s.error());
  std::sort(accounts.begin(), accounts.end());
  return accounts;
}

Result<std::vector<unsigned>> LoopbackListenerAccounts(int port) {
  if (auto s = CheckPort(port); !s) return Fail(s.error());
  std::vector<unsigned> accounts;
  Status asked = DumpListeners(AF_INET, port, accounts);
  if (asked) asked = DumpListeners(AF_INET6, port, accounts);
  if (!asked) {
    accounts.clear();
    if (auto s = SearchListenerTables(port, accounts); !s) {
      return Fail(s.error().kind(),
                  s.error().message() + " (socket diagnostics: " + asked.error().message() + ")");
    }
  }
  std::sort(accounts.begin(), accounts.end());
  return accounts;
}

Result<std::vector<std::uint64_t>> LoopbackListenerInodes(int port) {
  if (auto s = CheckPort(port); !s) return Fail(s.error());
  std::vector<std::uint64_t> inodes;
  auto add = [&](const inet_diag_msg& m) { inodes.push_back(m.idiag_inode); };
  Status asked = DumpListeners(AF_INET, port, add);
  if (asked) asked = DumpListeners(AF_INET6, port, add);
  if (!asked) return ListeningSocketInodes(port);
  std::ranges::sort(inodes);
  return inodes;
}

Result<unsigned> LoopbackPeerAccount(int connected_fd) {
  auto c = ConnectionOf(connected_fd);
  if (!c) return Fail(c.error());
  auto asked = AskDiagnostics(*c);
  if (asked && asked->seen != Seen::kAbsent) return Conclude(*asked, *c);
  // "Absent" from a kernel without the diagnostics module proves nothing.
  auto searched = SearchTables(*c);
  if (searched) return Conclude(*searched, *c);
  if (asked) return Fail(searched.error());
  return Fail(searched.error().kind(), searched.error().message() + " (socket diagnostics: " +
                                           asked.error().message() + ")");
}

}  // namespace zentrova::platform
