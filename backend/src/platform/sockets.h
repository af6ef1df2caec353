#pragma once

// TCP sockets for our own servers and their backend connections, made the
// way every descriptor of ours is: close-on-exec (servers we start must not
// inherit ports 80 and 443 or a client's connection) and non-blocking (they
// are driven by event loops).

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fd.h"

namespace zentrova::platform {

struct TcpListenSocket {
  UniqueFd fd;
  int port = 0;  // the bound port (the system's pick for port 0)
};

// Binds and listens on ipv4:port with SO_REUSEADDR (never SO_REUSEPORT).
// Errors read like "listen tcp 127.0.0.1:80: bind: address already in use"
// (kind kConflict for a port in use; kBadInput for an address that is not
// IPv4 or a port outside 0-65535).
Result<TcpListenSocket> ListenTcp4(std::string_view ipv4, int port);

// A listener handed on from one program to the next, so that its port is
// never free in between (the agent's restart: another account could take an
// unprivileged port the moment it is free). The giver starts the next
// program with the socket as its descriptor 3 and this variable set to "3"
// (SpawnOptions::pass_fd of process.h).
inline constexpr char kHandedListenerVariable[] = "ZENTROVA_HANDED_LISTENER";

// The listener this program was handed, taken once, as early as possible:
// made close-on-exec at once, and the variable removed, so that no program
// started later inherits either. Invalid when none was handed, or when
// descriptor 3 is not a listening TCP socket (then left alone).
UniqueFd TakeHandedListener();

// A handed listener put to use for ipv4:port: kept (non-blocking) when it is
// bound to exactly that address and port, else closed and an error ("handed
// listener is bound to 127.0.0.1:41000, not 127.0.0.1:39055").
Result<TcpListenSocket> AdoptListener(UniqueFd fd, std::string_view ipv4, int port);

// A new, unconnected IPv4 TCP socket for an asynchronous connect.
Result<UniqueFd> NewTcp4Socket();

// Makes a socket opened elsewhere (by a library) close-on-exec.
void SetCloseOnExec(int fd);

// Bounds every blocking read and every blocking write on a socket opened
// elsewhere (by a library) by `timeout`: a call that runs out fails with the
// system's "would block" error instead of waiting on. Best effort: a socket
// that refuses keeps waiting without a bound.
void SetBlockingTimeouts(int fd, std::chrono::milliseconds timeout);

// What one accept gave.
enum class AcceptOutcome {
  kAccepted,
  kNoneWaiting,       // the queue is empty: wait for the listener to be readable
  kPassing,           // a connection gone before it was taken: accept again
  kOutOfDescriptors,  // the process or the system has no descriptor left now
  kOutOfResources,    // no memory left now: accept again a little later
  kFailed,            // the listener itself is broken
};

struct Accepted {
  AcceptOutcome outcome = AcceptOutcome::kFailed;
  UniqueFd fd;        // kAccepted: the connection, close-on-exec and non-blocking
  std::string peer;   // kAccepted: "ip:port" of an IPv4 peer, "" otherwise
  std::string error;  // kFailed: the system's text ("bad file descriptor")
};

// Takes one connection from a non-blocking listener.
Accepted AcceptTcp(int listen_fd);

// A descriptor (/dev/null) held in reserve for ShedWithReserve; invalid when
// none could be opened.
UniqueFd OpenReserveDescriptor();

// Out of descriptors, takes one waiting connection from the non-blocking
// listener and closes it unanswered: `reserve` is closed for the accept and
// opened again after. True when a connection was taken. When another thread
// took the freed descriptor first, nothing is taken, and `reserve` stays
// closed until a later call can open it again.
bool ShedWithReserve(int listen_fd, UniqueFd& reserve);

// Sends `answer` on a new connection without waiting (what the socket does
// not take at once is lost), reads and drops what the peer has sent so far,
// so that the close does not reset the connection, and closes it.
void AnswerAndClose(UniqueFd fd, std::string_view answer);

// True when the connected socket's peer has neither closed it nor sent
// anything yet: an idle pooled connection that may carry a request.
bool IdleAndOpen(int fd);

// One send on a connected non-blocking socket, for a library that writes
// to the socket itself (TLS); it never raises SIGPIPE. The count of bytes
// sent, or -1 with `error` set to the system's error number, for which
// WouldBlock tells "no room now".
std::ptrdiff_t SendSome(int fd, const void* data, std::size_t size, int& error);
bool WouldBlock(int error);

// Asks the system to say, with each ReceiveSome of the socket, whether
// anything is left to read after it. A listener's connections inherit it.
// False where the system cannot (the receives then never say so).
bool ReportUnread(int fd);

// Turns off Nagle's delay (TCP_NODELAY) on a listener for the connections
// it accepts. True where they are accepted with it (Linux copies it from
// the listener): they need no call of their own. False where each must
// set it itself.
bool NoDelayForAccepted(int listen_fd);

// A second descriptor of the same socket, close-on-exec.
Result<UniqueFd> DuplicateSocket(int fd);

// Watches a listening socket in a readiness poller (an epoll instance)
// level-triggered, with `key` as the data of its events, in place of the
// watch the poller had for that descriptor. Several pollers may watch one
// listener this way (each through its own descriptor of it): a new
// connection wakes only one of those waiting, where the system can; a poller
// busy elsewhere still sees it when it next looks, for as long as the
// connection waits. False, with errno's text in `error`, when the poller
// cannot watch it.
bool WatchListener(int poller, int listen_fd, void* key, std::string& error);

// Stops the poller's watch of the descriptor; nothing when it had none.
void UnwatchListener(int poller, int listen_fd);

// One receive on a connected non-blocking socket: the count of bytes read
// (0 at the peer's end), or -1 with `error` set (WouldBlock: nothing yet).
// `drained` is true when the system said that nothing is left after it,
// neither bytes nor the peer's end: the socket is empty until its next
// readiness event.
std::ptrdiff_t ReceiveSome(int fd, void* data, std::size_t size, int& error, bool& drained);

}  // namespace zentrova::platform
