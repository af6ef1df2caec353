#pragma once

// A server-side TLS connection without Asio's SSL stream and its memory BIO
// pair. OpenSSL writes its records to the non-blocking socket itself (a
// write waits for room only when the socket has none) and reads them from
// one buffer that a read of the socket (ReadSocket) fills when OpenSSL wants
// more: one copy instead of three, and a read that must wait costs what a
// plain socket's read costs (a wait through async_wait would re-arm the
// descriptor each time).
// Renegotiation is off, so only reads ever wait to read.
//
// One operation of each direction at a time (a read and a write may run
// together, as a tunnel's two pumps do). Closing or cancelling the socket
// (next_layer()) ends a waiting operation with operation_aborted; after a
// close every operation fails at once without touching the descriptor
// number, which may already be another connection's.
//
// Errors are those of Asio's SSL stream: eof after the peer's closing
// alert, ssl::error::stream_truncated for a connection cut without it,
// the system's error of a failed send or receive, and OpenSSL's errors in
// Asio's SSL category.

#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <memory>
#include <tuple>

#include "router/engine.h"

namespace zentrova::router {

class TlsSocket {
 public:
  // Takes a connected, non-blocking socket. On failure (no memory) valid()
  // is false and the socket is closed.
  TlsSocket(tcp::socket socket, SSL_CTX* ctx);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  bool valid() const { return ssl_ != nullptr; }
  tcp::socket& next_layer() { return socket_; }
  SSL* native_handle() { return ssl_; }

  awaitable<error_code> Handshake();
  // Reads what is there, at least one byte (up to one record's plaintext).
  awaitable<std::tuple<error_code, std::size_t>> ReadSome(asio::mutable_buffer buffer);
  // Writes all of `buffer`; the count is its size on success.
  awaitable<std::tuple<error_code, std::size_t>> Write(asio::const_buffer buffer);
  // Sends the closing alert; done once it is sent when SSL_RECEIVED_SHUTDOWN
  // was set, else once the peer's has come too.
  awaitable<error_code> Shutdown();

 private:
  enum class Next { kDone, kWaitRead, kWaitWrite };
  struct Io;  // the BIO's methods

  // Before an operation: a stale entry on the thread's error queue would
  // turn its "want to read" into a failure, a stale error number of the
  // socket would name a failure that was not its own.
  void ClearStaleErrors();
  // What an OpenSSL call that returned `ret` (<= 0) needs next; `ec` set
  // when it is done with an error.
  Next After(int ret, error_code& ec);
  awaitable<error_code> Wait(Next next);
  // Runs `call` (an OpenSSL operation: 1 when done, its count in the
  // argument) until it is done or fails, waiting for the socket between.
  template <class Call>
  awaitable<std::tuple<error_code, std::size_t>> Drive(Call call);

  // One read of the socket: a TLS record and then some.
  static constexpr std::size_t kInBuffer = 17 * 1024;

  tcp::socket socket_;
  SSL* ssl_ = nullptr;
  std::unique_ptr<char[]> in_;  // the socket's bytes OpenSSL has not taken yet
  std::size_t in_begin_ = 0, in_end_ = 0;
  bool filling_ = false;   // a read of the socket into in_ is under way
  int io_error_ = 0;       // the last failed send's error number
  bool peer_eof_ = false;  // a read of the socket found the peer's side closed
};

}  // namespace zentrova::router
