#pragma once

// Which processes listen on a TCP port or on a unix socket's path, from the
// kernel's socket tables (/proc/net/tcp, /proc/net/tcp6 and /proc/net/unix
// of our network namespace) and the open descriptors of every process we may
// inspect (/proc/<pid>/fd). Without root, other users' processes cannot be
// inspected and are not reported. Nothing here connects to a socket.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/fd.h"

namespace zentrova::platform {

struct TcpListener {
  int port = 0;             // local port
  std::uint64_t inode = 0;  // the socket's inode, as "socket:[inode]" links show it
  friend bool operator==(const TcpListener&, const TcpListener&) = default;
};

// The listening sockets (state 0A) in the text of /proc/net/tcp or
// /proc/net/tcp6, in the order of the table, whatever their local address.
// The header line and rows that are not in the table's form are skipped.
std::vector<TcpListener> ParseTcpListeners(std::string_view table);

// The pids of the processes that hold a listening TCP socket on the local
// port, on any local address, IPv4 or IPv6; ascending, each once. Several
// processes share one socket when a server forks workers after opening it.
// Empty when nobody listens. An error only when the socket tables or /proc
// cannot be read.
Result<std::vector<int>> ListeningPids(int port);

// Which of the sockets `among` (inodes, as LoopbackListenerInodes gives
// them) the process `pid` has a descriptor open on, ascending: its own
// descriptors are read (/proc/<pid>/fd), no other process's. Empty when it
// holds none of them, has ended or may not be inspected.
std::vector<std::uint64_t> SocketsHeldBy(int pid, std::span<const std::uint64_t> among);

// The inodes of the listening TCP sockets on the local port (any local
// address, IPv4 or IPv6), ascending: while they stay the same, the same
// sockets listen. Empty when nobody listens. An error only when the tables
// cannot be read.
Result<std::vector<std::uint64_t>> ListeningSocketInodes(int port);

// Whether a listening TCP socket on the local port is in the tables (any
// local address, IPv4 or IPv6), whoever holds it, also when we may not
// inspect its holder. A listener whose queue is full, which a connection
// cannot reach in time, is listening all the same. An error only when the
// tables cannot be read.
Result<bool> TcpPortListening(int port);

// The longest path a unix socket can be bound to here (sun_path holds 108
// bytes with the closing NUL).
inline constexpr size_t kMaxUnixSocketPath = 107;

struct UnixListener {
  std::string path;         // the path it was bound to, as the table shows it
  std::uint64_t inode = 0;  // the socket's inode, as "socket:[inode]" links show it
  friend bool operator==(const UnixListener&, const UnixListener&) = default;
};

// The listening stream sockets bound to a path in the text of
// /proc/net/unix, in the order of the table. Unbound and abstract sockets
// ("@..."), connected ones, the header line and rows not in the table's form
// are skipped.
std::vector<UnixListener> ParseUnixListeners(std::string_view table);

// The pids of the processes that hold a listening unix socket bound to
// `path` (compared as given: the path the server bound); ascending, each
// once. Empty when nobody listens there: a socket file left by a server that
// ended is no listener. An error only when the table or /proc cannot be
// read.
Result<std::vector<int>> UnixListeningPids(const std::filesystem::path& path);

// Whether a listening unix socket bound to `path` is in the table (whoever
// holds it, also when we may not inspect its holder).
bool UnixSocketListening(const std::filesystem::path& path);

// Opens a TCP listener on 127.0.0.1:port the way a server does (with
// SO_REUSEADDR, so a port left in TIME_WAIT counts as free) and closes it at
// once, returning the port it listened on (port 0 lets the system pick one).
// The error tells why the port cannot be listened on: ErrorKind::kConflict
// when it is in use, on 127.0.0.1 or on every address; kBadInput outside
// 0-65535.
Result<int> TryListenLoopback(int port);

// True when a TCP connection to 127.0.0.1:port succeeds within `timeout`;
// the connection is closed at once.
bool CanConnectLoopback(int port, std::chrono::milliseconds timeout);

// A blocking TCP connection to 127.0.0.1:port made within `timeout`
// (close-on-exec); an invalid descriptor when it fails.
UniqueFd ConnectLoopbackWithin(int port, std::chrono::milliseconds timeout);

}  // namespace zentrova::platform
