#include "httpx/server.h"

#include <fcntl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "httpx/error_text.h"

namespace zentrova::httpx {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint64_t kBodyLimit = 16 * 1024 * 1024;

void SetCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Request ToRequest(http::request<http::string_body>&& req) {
  Request r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  std::string_view target = r.target;
  auto q = target.find('?');
  r.path = PathUnescape(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  for (const auto& field : req) r.headers.Add(field.name_string(), field.value());
  r.body = std::move(req.body());
  return r;
}

bool WriteSimple(tcp::socket& socket, http::status status, unsigned version) {
  http::response<http::string_body> res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(http::obsolete_reason(status)) + "\n";
  res.prepare_payload();
  beast::error_code ec;
  http::write(socket, res, ec);
  return !ec;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  explicit Impl(Handler h) : handler(std::move(h)), acceptor(io) {}

  void Accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
      self->OnAccept(ec, std::move(socket));
    });
  }

  void OnAccept(beast::error_code ec, tcp::socket socket) {
    if (closed) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Running out of descriptors or a connection reset before accept are
      // passing conditions: back off briefly and keep accepting.
      if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
          ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Accept();
        return;
      }
      failure = "accept tcp: " + ErrorText(ec);
      return;
    }
    SetCloseOnExec(socket.native_handle());
    std::thread([self = shared_from_this(), s = std::move(socket)]() mutable {
      self->ServeConnection(std::move(s));
    }).detach();
    Accept();
  }

  void ServeConnection(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      beast::error_code ec;
      http::read_header(socket, buffer, parser, ec);
      if (ec) {
        if (ec != http::error::end_of_stream && ec != asio::error::eof &&
            ec != asio::error::connection_reset) {
          WriteSimple(socket, http::status::bad_request, 11);
        }
        break;
      }
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> cont{http::status::continue_, parser.get().version()};
        http::write(socket, cont, ec);
        if (ec) break;
      }
      http::read(socket, buffer, parser, ec);
      if (ec) {
        WriteSimple(socket,
                    ec == http::error::body_limit ? http::status::payload_too_large
                                                  : http::status::bad_request,
                    parser.get().version());
        break;
      }
      auto req = parser.release();
      unsigned version = req.version();
      bool keep_alive = req.keep_alive();
      bool head = req.method() == http::verb::head;

      Request r = ToRequest(std::move(req));
      Response w;
      handler(r, w);

      http::response<http::string_body> res{static_cast<http::status>(w.status), version};
      for (const auto& [name, value] : w.headers.fields()) res.insert(name, value);
      if (!w.body.empty() && !w.headers.Has("Content-Type")) {
        res.set(http::field::content_type, "text/plain; charset=utf-8");
      }
      bool no_body = w.status == 204 || w.status == 304 || (w.status >= 100 && w.status < 200);
      if (!no_body) res.body() = std::move(w.body);
      res.keep_alive(keep_alive);
      res.prepare_payload();
      if (head) {
        http::response_serializer<http::string_body> sr{res};
        sr.split(true);
        http::write_header(socket, sr, ec);
      } else {
        http::write(socket, res, ec);
      }
      if (ec || !keep_alive) break;
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }

  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::atomic<bool> closed{false};
  std::atomic<bool> serving{false};
  std::string failure;  // written and read on the Serve thread only
  int port = 0;
};

Server::Server(Handler handler) : impl_(std::make_shared<Impl>(std::move(handler))) {}

Server::~Server() { Close(); }

Status Server::Listen(const std::string& address, int port) {
  std::string where = "listen tcp " + address + ":" + std::to_string(port);
  beast::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return Fail(ErrorKind::kBadInput, where + ": " + ErrorText(ec));
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return Fail(ErrorKind::kInternal, where + ": socket: " + ErrorText(ec));
  SetCloseOnExec(acceptor.native_handle());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) {
    acceptor.close();
    auto kind = ec == asio::error::address_in_use ? ErrorKind::kConflict : ErrorKind::kInternal;
    return Fail(kind, where + ": bind: " + ErrorText(ec));
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acceptor.close();
    return Fail(ErrorKind::kInternal, where + ": listen: " + ErrorText(ec));
  }
  impl_->port = acceptor.local_endpoint().port();
  return {};
}

int Server::port() const { return impl_->port; }

Status Server::Serve() {
  if (impl_->closed) return {};
  if (!impl_->acceptor.is_open()) return Fail(ErrorKind::kInternal, "serve: not listening");
  impl_->serving = true;
  impl_->Accept();
  impl_->io.run();
  impl_->serving = false;
  beast::error_code ignored;
  impl_->acceptor.close(ignored);
  if (!impl_->failure.empty()) return Fail(ErrorKind::kInternal, impl_->failure);
  return {};
}

void Server::Close() {
  if (impl_->closed.exchange(true)) return;
  if (impl_->serving) {
    // The acceptor belongs to the Serve thread: close it there.
    asio::post(impl_->io, [impl = impl_] {
      beast::error_code ignored;
      impl->acceptor.close(ignored);
    });
  } else {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  }
}

}  // namespace zentrova::httpx
