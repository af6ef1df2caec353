#pragma once

// Which processes listen on a TCP port, from the kernel's socket tables
// (/proc/net/tcp and /proc/net/tcp6 of our network namespace) and the open
// descriptors of every process we may inspect (/proc/<pid>/fd). Without
// root, other users' processes cannot be inspected and are not reported.

#include <chrono>
#include <cstdint>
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
