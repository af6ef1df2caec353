#pragma once

// The account behind the other end of a TCP connection that a client on this
// machine opened to one of our servers: the owner of the client's socket, as
// the kernel recorded it when the socket was made. A loopback server uses it
// to tell the local accounts that may talk to it from those that may not.

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace zentrova::platform {

// The account id (uid) that owns the client's socket of the accepted TCP
// connection `connected_fd` (IPv4, or IPv6 with IPv4-mapped addresses as
// well). The connection's two addresses are read from the descriptor; the
// kernel's socket diagnostics are asked for the socket with exactly that
// address pair, and when they cannot answer, the connection tables
// /proc/net/tcp and /proc/net/tcp6.
//
// Only a socket a process still holds counts, in whatever state its
// connection is (established, or half-closed by either side): a client that
// has already closed its socket leaves an entry that names no account (the
// kernel reports such entries as root's), and is an error. So is a client on
// another machine. Errors: kNotFound "no open client socket for <client> ->
// <server>", kUnavailable when the process or the system is out of
// descriptors or memory for the look-up (a busy moment, not a stranger), or
// the error of reading the descriptor's addresses. Thread-safe; one round
// trip to the kernel, no other waiting.
Result<unsigned> LoopbackPeerAccount(int connected_fd);

// The accounts of the sockets listening on TCP port `port` that a
// connection to 127.0.0.1:<port> could reach: those bound to 127.0.0.1 or to
// every address, IPv4 or IPv6 (a listener bound to one other address is
// left out). Each account once, ascending; empty when nothing listens there.
// A client asks it before it trusts whoever answers on a loopback port: on an
// unprivileged port any local account may listen. Asked of the socket
// diagnostics (netlink: the listening sockets only), else of the connection
// tables under /proc. An error only when neither can be read. Thread-safe.
Result<std::vector<unsigned>> LoopbackListenerAccounts(int port);

// The inodes of the listening sockets LoopbackListenerAccounts finds,
// ascending: while they stay the same, the same sockets listen. Asked of the
// socket diagnostics, else of the connection tables (then every listener on
// the port). An error only when neither can be read. Thread-safe.
Result<std::vector<std::uint64_t>> LoopbackListenerInodes(int port);

// The user name of an account, or its number when it has none ("1001").
std::string AccountName(unsigned uid);

// The account this process acts as (its effective uid), to compare a peer's
// with.
unsigned OwnAccount();

// The two ways LoopbackPeerAccount asks, each alone, for tests of both: the
// socket diagnostics (netlink), and the connection tables under /proc.
Result<unsigned> LoopbackPeerAccountByDiagnostics(int connected_fd);
Result<unsigned> LoopbackPeerAccountByTables(int connected_fd);
Result<std::vector<unsigned>> LoopbackListenerAccountsByTables(int port);

}  // namespace zentrova::platform
