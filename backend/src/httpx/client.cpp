#include "httpx/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "httpx/error_text.h"
#include "platform/sockets.h"

namespace zentrova::httpx {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

Result<ClientResponse> Exchange(http::verb verb, int port, std::string_view target,
                                std::string_view bearer_token, std::chrono::milliseconds timeout) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string where = std::string(verb == http::verb::post ? "Post" : "Get") + " \"http://" +
                            host + std::string(target) + "\"";
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  // Opened explicitly rather than by connect, so that a handle exists to set the timeouts on
  // before the first blocking call.
  socket.open(tcp::v4(), ec);
  if (!ec) {
    platform::SetBlockingTimeouts(socket.native_handle(), timeout);
    socket.connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)),
        ec);
  }
  if (ec)
    return Fail(ErrorKind::kUnavailable,
                where + ": dial tcp " + host + ": connect: " + ErrorText(ec));

  // 11 is Beast's notation for HTTP/1.1.
  http::request<http::empty_body> req{verb, std::string(target), 11};
  req.set(http::field::host, host);
  req.set(http::field::connection, "close");
  // States outright that no body follows, so the server need not wait for one.
  if (verb == http::verb::post) req.content_length(0);
  if (!bearer_token.empty())
    req.set(http::field::authorization, "Bearer " + std::string(bearer_token));
  // Reads and writes resume where they stopped when a signal interrupts them
  // (a socket with a timeout is not restarted by the system).
  http::request_serializer<http::empty_body> serializer{req};
  do {
    ec = {};
    http::write(socket, serializer, ec);
  } while (ec == asio::error::interrupted);
  if (ec) return Fail(ErrorKind::kUnavailable, where + ": " + ErrorText(ec));

  // Buffer and parser live outside the loop because they hold the bytes and parse state already
  // received; a retry after a signal continues from them.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body over 16 MiB (16777216 bytes) makes the read fail, which is reported as kUnavailable.
  parser.body_limit(16 * 1024 * 1024);
  do {
    ec = {};
    http::read(socket, buffer, parser, ec);
  } while (ec == asio::error::interrupted);
  if (ec) {
    // Only a failed read can yield kTimeout; connect and write failures are kUnavailable whatever
    // their cause.
    auto kind = ec == beast::error::timeout || ec == asio::error::would_block ||
                        ec == asio::error::try_again
                    ? ErrorKind::kTimeout
                    : ErrorKind::kUnavailable;
    return Fail(kind, where + ": " + ErrorText(ec));
  }
  beast::error_code ignored;
  // The response is already complete, so an error here, such as the peer having closed first,
  // changes nothing.
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  // Location is empty when the header is absent; redirects are handed to the caller, not followed.
  return ClientResponse{static_cast<int>(parser.get().result_int()), std::move(parser.get().body()),
                        std::string(parser.get()[http::field::location])};
}

}  // namespace

Result<ClientResponse> PostLoopback(int port, std::string_view target,
                                    std::string_view bearer_token,
                                    std::chrono::milliseconds timeout) {
  return Exchange(http::verb::post, port, target, bearer_token, timeout);
}

Result<ClientResponse> GetLoopback(int port, std::string_view target,
                                   std::chrono::milliseconds timeout) {
  // The empty token makes Exchange leave out the Authorization header.
  return Exchange(http::verb::get, port, target, "", timeout);
}

}  // namespace zentrova::httpx
