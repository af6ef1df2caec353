#include "router/tls_socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/system/errc.hpp>
#include <cstring>

#include "platform/sockets.h"
#include "router/socket_read.h"

namespace zentrova::router {

// A BIO over the TlsSocket in its data: writes go to its socket, whose
// descriptor is looked up at each call (a closed socket, -1, fails instead
// of reaching a number the system has given to another connection); reads
// come from its buffer.
struct TlsSocket::Io {
  static TlsSocket& Of(BIO* bio) { return *static_cast<TlsSocket*>(BIO_get_data(bio)); }

  static int Write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    BIO_clear_retry_flags(bio);
    TlsSocket& s = Of(bio);
    const std::ptrdiff_t n = platform::SendSome(s.socket_.native_handle(), data, size, s.io_error_);
    if (n >= 0) {
      *written = static_cast<std::size_t>(n);
      return 1;
    }
    if (platform::WouldBlock(s.io_error_)) BIO_set_retry_write(bio);
    return 0;
  }

  // Reads what the socket's last read left in the connection's buffer;
  // when it is empty, "retry" (the operation then waits for the socket's
  // next read), or the end when the peer closed.
  static int Read(BIO* bio, char* data, std::size_t size, std::size_t* read) {
    BIO_clear_retry_flags(bio);
    TlsSocket& s = Of(bio);
    if (s.in_begin_ < s.in_end_) {
      const std::size_t n = std::min(size, s.in_end_ - s.in_begin_);
      std::memcpy(data, s.in_.get() + s.in_begin_, n);
      s.in_begin_ += n;
      *read = n;
      return 1;
    }
    if (!s.peer_eof_) BIO_set_retry_read(bio);
    return 0;
  }

  static long Control(BIO*, int cmd, long, void*) {
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;  // nothing is held back
      default:
        return 0;
    }
  }

  static int Create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  static const BIO_METHOD* Method() {
    static const BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "router socket");
      if (m) {
        BIO_meth_set_write_ex(m, Write);
        BIO_meth_set_read_ex(m, Read);
        BIO_meth_set_ctrl(m, Control);
        BIO_meth_set_create(m, Create);
      }
      return m;
    }();
    return method;
  }
};

TlsSocket::TlsSocket(tcp::socket socket, SSL_CTX* ctx) : socket_(std::move(socket)) {
  const BIO_METHOD* method = Io::Method();
  BIO* bio = method ? BIO_new(method) : nullptr;
  SSL* ssl = bio ? SSL_new(ctx) : nullptr;
  if (!ssl) {
    BIO_free(bio);
    error_code ignored;
    socket_.close(ignored);
    ERR_clear_error();
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl, bio, bio);  // the SSL owns the BIO
  SSL_set_accept_state(ssl);
  // OpenSSL takes what the buffer holds, not a record's header and then
  // its rest; records left over are parsed from its own buffer.
  SSL_set_read_ahead(ssl, 1);
  SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Only reads read: a write never has to wait for the peer's bytes.
  SSL_set_options(ssl, SSL_OP_NO_RENEGOTIATION);
  ssl_ = ssl;
}

TlsSocket::~TlsSocket() { SSL_free(ssl_); }

void TlsSocket::ClearStaleErrors() {
  io_error_ = 0;
  if (ERR_peek_error() != 0) ERR_clear_error();
}

TlsSocket::Next TlsSocket::After(int ret, error_code& ec) {
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      return Next::kWaitRead;
    case SSL_ERROR_WANT_WRITE:
      return Next::kWaitWrite;
    case SSL_ERROR_ZERO_RETURN:
      ec = asio::error::eof;  // the peer's closing alert
      break;
    case SSL_ERROR_SYSCALL:
      if (peer_eof_) {
        ec = asio::ssl::error::stream_truncated;
      } else if (io_error_ != 0) {
        ec = error_code(io_error_, boost::system::system_category());
      } else {
        ec = make_error_code(boost::system::errc::io_error);
      }
      break;
    default: {
      const unsigned long e = ERR_get_error();
      if (e == 0) {
        ec = make_error_code(boost::system::errc::protocol_error);
      } else {
        ec = error_code(static_cast<int>(e), asio::error::get_ssl_category());
      }
      break;
    }
  }
  ERR_clear_error();
  return Next::kDone;
}

awaitable<error_code> TlsSocket::Wait(Next next) {
  if (next == Next::kWaitWrite) {
    auto [ec] = co_await socket_.async_wait(tcp::socket::wait_write, kNoThrow);
    co_return ec;
  }
  // The buffer is read by one operation at a time: the reads (renegotiation
  // is off, so a write never wants to read).
  if (filling_) co_return asio::error::in_progress;
  if (!in_) in_ = std::make_unique<char[]>(kInBuffer);
  filling_ = true;
  auto [ec, n] = co_await ReadSocket(socket_, asio::buffer(in_.get(), kInBuffer));
  filling_ = false;
  in_begin_ = 0;
  in_end_ = n;
  if (ec == asio::error::eof) {
    peer_eof_ = true;  // OpenSSL meets the end at its next read
    co_return error_code();
  }
  co_return ec;
}

template <class Call>
awaitable<std::tuple<error_code, std::size_t>> TlsSocket::Drive(Call call) {
  for (;;) {
    if (!socket_.is_open()) co_return std::tuple{error_code(asio::error::bad_descriptor), 0};
    ClearStaleErrors();
    std::size_t n = 0;
    const int ret = call(n);
    if (ret == 1) co_return std::tuple{error_code(), n};
    error_code ec;
    const Next next = After(ret, ec);
    if (next == Next::kDone) co_return std::tuple{ec, 0};
    if ((ec = co_await Wait(next))) co_return std::tuple{ec, 0};
  }
}

awaitable<error_code> TlsSocket::Handshake() {
  auto [ec, n] = co_await Drive([ssl = ssl_](std::size_t&) { return SSL_do_handshake(ssl); });
  co_return ec;
}

awaitable<std::tuple<error_code, std::size_t>> TlsSocket::ReadSome(asio::mutable_buffer buffer) {
  return Drive([ssl = ssl_, buffer](std::size_t& n) {
    return buffer.size() == 0 ? 1 : SSL_read_ex(ssl, buffer.data(), buffer.size(), &n);
  });
}

awaitable<std::tuple<error_code, std::size_t>> TlsSocket::Write(asio::const_buffer buffer) {
  // Without partial writes, a call that had to wait is repeated with the
  // same bytes and goes on where it stopped.
  return Drive([ssl = ssl_, buffer](std::size_t& n) {
    return buffer.size() == 0 ? 1 : SSL_write_ex(ssl, buffer.data(), buffer.size(), &n);
  });
}

awaitable<error_code> TlsSocket::Shutdown() {
  // 0: sent, the peer's has not come (done here as well).
  auto [ec, n] = co_await Drive([ssl = ssl_](std::size_t&) {
    const int ret = SSL_shutdown(ssl);
    return ret >= 0 ? 1 : ret;
  });
  co_return ec;
}

}  // namespace zentrova::router
