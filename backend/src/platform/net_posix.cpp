#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <unordered_set>

#include "base/strings.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process_table.h"
#include "platform/sockets.h"

namespace zentrova::platform {
namespace {

constexpr unsigned kStateListen = 0x0A;
// /proc/net/unix: __SO_ACCEPTCON in the flags marks a listening socket;
// SOCK_STREAM and SS_UNCONNECTED are its type and state.
constexpr unsigned kUnixAcceptCon = 0x00010000;
constexpr unsigned kUnixStream = 1;
constexpr unsigned kUnixUnconnected = 1;

template <class T>
bool ParseNumber(std::string_view s, T& out, int base) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

// "socket:[12345]" → 12345; 0 for links to anything else.
std::uint64_t SocketInode(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with(']')) return 0;
  link.remove_prefix(kPrefix.size());
  link.remove_suffix(1);
  std::uint64_t inode = 0;
  return ParseNumber(link, inode, 10) ? inode : 0;
}

// Calls `socket` with the inode of each socket the process has a descriptor
// open on, until it returns true. Processes we may not inspect, and those
// that end meanwhile, hold none as far as we can tell.
template <class F>
void ForEachSocketHeld(int pid, F&& socket) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  char buf[64];
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // Socket links are short; a longer link is no socket, whatever its start.
    ssize_t n = ::readlinkat(::dirfd(dir), entry->d_name, buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) continue;
    const std::uint64_t inode = SocketInode(std::string_view(buf, static_cast<size_t>(n)));
    if (inode != 0 && socket(inode)) break;
  }
  ::closedir(dir);
}

// Whether the process has a descriptor open on one of the sockets.
bool HoldsSocket(int pid, const std::unordered_set<std::uint64_t>& inodes) {
  bool found = false;
  ForEachSocketHeld(pid, [&](std::uint64_t inode) { return found = inodes.contains(inode); });
  return found;
}

}  // namespace

std::vector<std::uint64_t> SocketsHeldBy(int pid, std::span<const std::uint64_t> among) {
  std::vector<std::uint64_t> held;
  if (among.empty()) return held;
  ForEachSocketHeld(pid, [&](std::uint64_t inode) {
    if (std::find(among.begin(), among.end(), inode) != among.end() &&
        std::find(held.begin(), held.end(), inode) == held.end()) {
      held.push_back(inode);
    }
    return held.size() == among.size();
  });
  std::sort(held.begin(), held.end());
  return held;
}

std::vector<TcpListener> ParseTcpListeners(std::string_view table) {
  // Columns: sl local_address rem_address st tx_queue:rx_queue tr:tm->when
  // retrnsmt uid timeout inode ...; addresses as hex "ADDR:PORT" (8 hex digits
  // for IPv4, 32 for IPv6).
  constexpr size_t kLocal = 1, kState = 3, kInode = 9;
  std::vector<TcpListener> out;
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    auto fields = Fields(table.substr(start, end - start));
    start = end + 1;
    if (fields.size() <= kInode || !fields[0].ends_with(':')) continue;
    std::string_view local = fields[kLocal];
    size_t colon = local.rfind(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    unsigned state = 0;
    TcpListener row;
    if (!ParseNumber(fields[kState], state, 16) || state != kStateListen ||
        !ParseNumber(local.substr(colon + 1), row.port, 16) || row.port <= 0 || row.port > 65535 ||
        !ParseNumber(fields[kInode], row.inode, 10) || row.inode == 0) {
      continue;
    }
    out.push_back(row);
  }
  return out;
}

std::vector<UnixListener> ParseUnixListeners(std::string_view table) {
  // Columns: Num RefCount Protocol Flags Type St Inode Path; numbers in hex
  // but the inode; the path is the rest of the line.
  constexpr size_t kFlags = 3, kType = 4, kState = 5, kInode = 6, kColumns = 7;
  std::vector<UnixListener> out;
  size_t start = 0;
  while (start < table.size()) {
    size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(start, end - start);
    start = end + 1;
    // The first seven fields, and where the path begins after them.
    std::vector<std::string_view> fields;
    size_t at = 0;
    while (fields.size() < kColumns && at < line.size()) {
      while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
      size_t field_end = at;
      while (field_end < line.size() && line[field_end] != ' ' && line[field_end] != '\t') {
        ++field_end;
      }
      if (field_end > at) fields.push_back(line.substr(at, field_end - at));
      at = field_end;
    }
    if (fields.size() < kColumns || !fields[0].ends_with(':')) continue;
    std::string_view path = TrimSpace(line.substr(at));
    unsigned flags = 0, type = 0, state = 0;
    UnixListener row;
    if (!ParseNumber(fields[kFlags], flags, 16) || (flags & kUnixAcceptCon) == 0 ||
        !ParseNumber(fields[kType], type, 16) || type != kUnixStream ||
        !ParseNumber(fields[kState], state, 16) || state != kUnixUnconnected ||
        !ParseNumber(fields[kInode], row.inode, 10) || row.inode == 0 || path.empty() ||
        path.front() == '@') {
      continue;
    }
    row.path = std::string(path);
    out.push_back(std::move(row));
  }
  return out;
}

namespace {

// The inodes of the listening sockets bound to `path`.
Result<std::unordered_set<std::uint64_t>> UnixListenerInodes(const std::filesystem::path& path) {
  auto table = ReadFile("/proc/net/unix");
  if (!table) return Fail(table.error());
  std::unordered_set<std::uint64_t> inodes;
  for (const UnixListener& row : ParseUnixListeners(*table)) {
    if (row.path == path.native()) inodes.insert(row.inode);
  }
  return inodes;
}

// The processes holding one of the sockets, ascending.
Result<std::vector<int>> Holders(const std::unordered_set<std::uint64_t>& inodes) {
  if (inodes.empty()) return std::vector<int>{};
  auto pids = ListPids();
  if (!pids) return Fail(pids.error());
  std::vector<int> holders;
  for (int pid : *pids) {
    if (HoldsSocket(pid, inodes)) holders.push_back(pid);
  }
  return holders;
}

}  // namespace

Result<std::vector<int>> UnixListeningPids(const std::filesystem::path& path) {
  auto inodes = UnixListenerInodes(path);
  if (!inodes) return Fail(std::move(inodes.error()));
  return Holders(*inodes);
}

bool UnixSocketListening(const std::filesystem::path& path) {
  auto inodes = UnixListenerInodes(path);
  return inodes && !inodes->empty();
}

namespace {

// The inodes of the listening TCP sockets on the local port, IPv4 and IPv6.
Result<std::unordered_set<std::uint64_t>> TcpListenerInodes(int port) {
  std::unordered_set<std::uint64_t> inodes;
  struct Table {
    const char* path;
    bool may_be_missing;  // without IPv6 there is no tcp6 table: nothing listens there
  };
  for (const Table& t : {Table{"/proc/net/tcp", false}, Table{"/proc/net/tcp6", true}}) {
    auto table = ReadFile(t.path);
    if (!table) {
      if (t.may_be_missing && table.error().kind() == ErrorKind::kNotFound) continue;
      return Fail(table.error());
    }
    for (const TcpListener& row : ParseTcpListeners(*table)) {
      if (row.port == port) inodes.insert(row.inode);
    }
  }
  return inodes;
}

}  // namespace

Result<std::vector<int>> ListeningPids(int port) {
  auto inodes = TcpListenerInodes(port);
  if (!inodes) return Fail(std::move(inodes.error()));
  return Holders(*inodes);
}

Result<std::vector<std::uint64_t>> ListeningSocketInodes(int port) {
  auto inodes = TcpListenerInodes(port);
  if (!inodes) return Fail(std::move(inodes.error()));
  std::vector<std::uint64_t> sorted(inodes->begin(), inodes->end());
  std::ranges::sort(sorted);
  return sorted;
}

Result<bool> TcpPortListening(int port) {
  auto inodes = TcpListenerInodes(port);
  if (!inodes) return Fail(std::move(inodes.error()));
  return !inodes->empty();
}

Result<int> TryListenLoopback(int port) {
  if (port < 0 || port > 65535) {
    return Fail(ErrorKind::kBadInput,
                "listen tcp 127.0.0.1:" + std::to_string(port) + ": invalid port");
  }
  auto listener = ListenTcp4("127.0.0.1", port);  // closed again at once
  if (!listener) return Fail(std::move(listener.error()));
  return listener->port;
}

UniqueFd ConnectLoopbackWithin(int port, std::chrono::milliseconds timeout) {
  if (port <= 0 || port > 65535) return UniqueFd();
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return UniqueFd();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return UniqueFd();
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return UniqueFd();
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      return UniqueFd();
    }
  }
  // Blocking from here on: the caller bounds its exchange with
  // SetBlockingTimeouts.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool CanConnectLoopback(int port, std::chrono::milliseconds timeout) {
  return ConnectLoopbackWithin(port, timeout).valid();
}

}  // namespace zentrova::platform
