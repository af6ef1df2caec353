#pragma once

// A plain HTTP/1.1 server for the agent API, with keep-alive. Replies are sent
// whole.
//
// Threads: the thread that calls Serve accepts, reads requests and owns every
// connection's time-outs, and never blocks. Each request's handler runs on a
// thread of the server's pool (threads named "api-handler"), given the request
// once it has been read: an idle thread when there is one, else a new one, up
// to max_handlers threads, else one that waits for its connection's next
// request (which it gives back). The handler's thread writes the reply itself and,
// while the client sends its next request within next_request_wait, reads and
// handles it in place; a reply the socket does not take at once, a request not
// whole in what came, or a quiet connection goes back to the Serve thread.
// A request never waits for a busy thread, so a handler may call the API
// itself and wait for that reply (a restart does): the inner request gets a
// thread or a 503, never a deadlock. A thread idle for handler_idle_timeout
// ends. Serve returns only after every one of them has ended.
//
// Clients: every request carries the account that owns the client's socket
// (Request::client_account, platform::LoopbackPeerAccount), looked up once
// per connection and kept for the connection's later requests. With
// ServerOptions::admit_account set, it is looked up right after the accept,
// on the Serve thread (one question to the kernel), and a connection of an
// account it refuses, or whose account cannot be told, is closed there before
// anything of it is read: it never holds a place among max_connections, a
// buffer or a handler. A look-up that fails for want of descriptors or
// memory (kUnavailable) is no stranger: its first request is answered 503
// with Retry-After: 1 and the connection closed. Unset, the first request's
// handler thread looks it up; a failed lookup is logged once and leaves it
// unknown. Every 503 (no handler thread, no descriptor) carries Retry-After: 1.
//
// Bounds: at most max_connections connections are open. A connection over
// the bound closes one that has no whole request head: the one idle the
// longest after a reply (no byte of a next request read yet), else the one
// whose head began the earliest (a first head from the accept, a later one
// from its first byte); a connection whose body is being read, whose handler
// runs or whose reply is being written is never closed for another. When
// every connection has a whole head, the new one is closed at once, unless
// handler threads wait for a next request on some: those give theirs back
// at once and the new one takes the room shedding then makes. At most
// max_handlers handlers run at a time; a request over that bound, or one that
// finds no idle thread and whose new thread cannot be started, is answered 503
// and its connection closed (the second case is logged). A request head over 32 KiB is answered 431
// (a connection holds at most that much read and not yet parsed), a body
// over 16 MiB 413, a malformed head or body (a bad chunk) 400, a
// Transfer-Encoding other than exactly "chunked" 501 when it names codings
// in front of a final chunked, else 400; each closes the connection.
//
// Paths: Request::path is the target's path as sent, percent-escapes kept.
//
// Time-outs: a connection that misses one is closed without a reply.
// head_timeout bounds a new connection's first request head from the accept,
// and any later head from its first byte; idle_timeout bounds the wait for a
// next request; io_timeout bounds reading a body and writing a reply. A
// running handler has no bound.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "httpx/message.h"
#include "platform/fd.h"

namespace zentrova::httpx {

struct ServerOptions {
  std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds io_timeout{std::chrono::seconds(30)};
  int max_connections = 128;
  int max_handlers = 64;
  std::chrono::milliseconds handler_idle_timeout{std::chrono::seconds(10)};
  // How long a handler thread that has answered waits for the connection's
  // next request before it gives the connection back to the Serve thread. A
  // keep-alive client that sends its next request as soon as it has read the
  // reply sends it well within this; longer, the thread would only sit on an
  // idle connection.
  std::chrono::microseconds next_request_wait{1000};
  // The accounts whose connections are served (see Clients above); unset:
  // every account's.
  std::function<bool(unsigned account)> admit_account;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on address:port (port 0: the system picks one). The
  // listening socket and every accepted one are close-on-exec. Errors read
  // like "listen tcp 127.0.0.1:39055: bind: address already in use".
  Status Listen(const std::string& address, int port);

  // In place of Listen: serves on a listener handed on by the agent before
  // (platform::TakeHandedListener), when it is bound to address:port; else
  // it is closed and the error returned (the caller then listens anew).
  Status Adopt(platform::UniqueFd listener, const std::string& address, int port);

  // Stops accepting as Close does, but keeps the listening socket open in
  // the descriptor returned, for the next program (the restart's new agent):
  // connections that come meanwhile wait in its queue, and the port is never
  // free. An error once closed. Thread-safe, like Close.
  Result<platform::UniqueFd> HandOver();

  // The bound port, 0 before Listen succeeded.
  int port() const;

  // Accepts and serves connections until the listener is closed and the
  // connections still open have ended. Returns the listener's error when it
  // failed (connections without a whole request head are then closed and the
  // others end after their reply), success after Close. Call once, after
  // Listen.
  Status Serve();

  // Stops accepting and frees the port; connections already open are served
  // to their end. Thread-safe, may be called before or during Serve, and
  // from a handler.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zentrova::httpx
