#include "router/proxy.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "platform/peer_account.h"
#include "router/head.h"
#include "testing/test_support.h"

namespace zentrova::router {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kBig = 20 * 1024 * 1024;

std::uint64_t Fnv(std::string_view data) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Bounds every blocking read of a test socket.
void SetReceiveTimeout(int fd) {
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A one-shot signal between threads, waited on with a bound.
class Gate {
 public:
  void Open() {
    MutexLock lock(mu_);
    open_ = true;
    cv_.SignalAll();
  }
  bool Wait(std::chrono::milliseconds bound) {
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!open_) {
      if (!cv_.WaitUntil(deadline)) return open_;
    }
    return true;
  }

 private:
  Mutex mu_;
  CondVar cv_{mu_};
  bool open_ GUARDED_BY(mu_) = false;
};

// The agent log's lines (without their time) while it lives.
class LogLines {
 public:
  LogLines() {
    log::SetFileWriter([this](std::string_view line) {
      MutexLock lock(mu_);
      line.remove_prefix(std::min<std::size_t>(line.size(), 20));  // "YYYY/MM/DD HH:MM:SS "
      if (line.ends_with('\n')) line.remove_suffix(1);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { log::CloseFile(); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Those that begin with `start`.
  std::vector<std::string> Starting(std::string_view start) {
    MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.starts_with(start)) out.push_back(line);
    }
    return out;
  }
  // The sum of N over the lines "<prefix><N><suffix>".
  std::uint64_t Counted(std::string_view prefix, std::string_view suffix) {
    std::uint64_t sum = 0;
    for (const auto& line : Starting(prefix)) {
      std::string_view rest = std::string_view(line).substr(prefix.size());
      std::uint64_t n = 0;
      auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
      if (ec == std::errc() && std::string_view(end, rest.data() + rest.size()) == suffix) sum += n;
    }
    return sum;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// The web server behind the proxy: a thread per connection, behaviour chosen
// by the request path.
//   /echo         200, body: the request line and header lines as received
//   /upload       200, body: "size=<n> hash=<fnv>" of the request body
//   /download/<n>/<cl|chunked>  n bytes of Pattern
//   /stream       chunked: "data: first", then waits for `release_stream`, "data: last"
//   /redirect     302 to the request's X-Test-Location
//   /ws           101 websocket, then echoes raw bytes
//   /drop-second  200, but closes without answering the 2nd request of a connection
//   /big-header   200 with a header field of 100 KiB
//   /until-close/<n>  200 with n bytes of Pattern that end where the connection does
//   /interim/<count>/<pad>/<gap>  <count> "103 Early Hints" heads, each with a
//                 field of <pad> bytes, <gap> ms apart, then 200 "ok"
class TestBackend {
 public:
  TestBackend() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~TestBackend() {
    ::shutdown(listener_, SHUT_RDWR);
    accept_thread_.join();
    {
      MutexLock lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : threads_) t.join();
    ::close(listener_);
  }

  int port() const { return port_; }
  int accepts() const { return accepts_; }
  Gate release_stream;
  Gate stream_first_written;

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      ++accepts_;
      MutexLock lock(mu_);
      open_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    tcp::socket s(io_, tcp::v4(), fd);
    beast::flat_buffer buf;
    beast::error_code ec;
    for (int n = 1;; ++n) {
      http::request_parser<http::string_body> p;
      p.body_limit(64 * 1024 * 1024);
      http::read(s, buf, p, ec);
      if (ec) break;
      auto& req = p.get();
      std::string target(req.target());
      if (target == "/drop-second" && n == 2) break;
      if (target == "/ws") {
        Upgrade(s, buf, req);
        break;
      }
      if (target == "/stream") {
        Stream(s);
        break;
      }
      if (target.starts_with("/until-close/")) {
        std::string raw =
            "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + Pattern(std::stoul(target.substr(13)));
        asio::write(s, asio::buffer(raw), ec);
        break;
      }
      if (target.starts_with("/interim/")) {
        unsigned count = 0, pad = 0, gap = 0;
        std::sscanf(target.c_str(), "/interim/%u/%u/%u", &count, &pad, &gap);
        const std::string early =
            "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\nX-Pad: " +
            std::string(pad, 'p') + "\r\n\r\n";
        for (unsigned i = 0; i < count && !ec; ++i) {
          asio::write(s, asio::buffer(early), ec);
          if (gap > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap));
        }
        if (ec) break;
        asio::write(
            s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")),
            ec);
        continue;
      }
      if (target == "/big-header") {
        std::string raw = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(100 * 1024, 'b') +
                          "\r\nContent-Length: 0\r\n\r\n";
        asio::write(s, asio::buffer(raw), ec);
        continue;
      }
      http::response<http::string_body> res{http::status::ok, 11};
      if (target == "/echo") {
        std::string head = std::string(req.method_string()) + " " + target + "\r\n";
        for (const auto& f : req) {
          head.append(f.name_string()).append(": ").append(f.value()).append("\r\n");
        }
        res.body() = head;
      } else if (target == "/upload") {
        res.body() = "size=" + std::to_string(req.body().size()) +
                     " hash=" + std::to_string(Fnv(req.body()));
      } else if (target.starts_with("/download/")) {
        std::size_t size = std::stoul(target.substr(10));
        res.body() = Pattern(size);
        if (target.ends_with("/chunked")) res.chunked(true);
      } else if (target == "/redirect") {
        res.result(http::status::found);
        res.set(http::field::location, req["X-Test-Location"]);
      }
      if (!res.chunked()) res.prepare_payload();
      res.keep_alive(req.keep_alive());
      http::write(s, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    beast::error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
  }

  void Stream(tcp::socket& s) {
    beast::error_code ec;
    asio::write(
        s,
        asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n"
                                      "c\r\ndata: first\n\r\n")),
        ec);
    stream_first_written.Open();
    if (!release_stream.Wait(10s)) return;
    asio::write(s, asio::buffer(std::string_view("b\r\ndata: last\n\r\n0\r\n\r\n")), ec);
  }

  void Upgrade(tcp::socket& s, beast::flat_buffer& buf,
               const http::request<http::string_body>& req) {
    beast::error_code ec;
    if (!beast::iequals(req[http::field::upgrade], "websocket")) {
      asio::write(s, asio::buffer(std::string_view("HTTP/1.1 400 Bad Request\r\n\r\n")), ec);
      return;
    }
    asio::write(s,
                asio::buffer(std::string_view("HTTP/1.1 101 Switching Protocols\r\n"
                                              "Upgrade: websocket\r\nConnection: Upgrade\r\n\r\n")),
                ec);
    if (buf.size() > 0) asio::write(s, buf.data(), ec);
    char data[4096];
    for (;;) {
      std::size_t n = s.read_some(asio::buffer(data), ec);
      if (ec) return;
      asio::write(s, asio::buffer(data, n), ec);
      if (ec) return;
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepts_{0};
  asio::io_context io_;
  std::thread accept_thread_;
  Mutex mu_;
  std::vector<int> open_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

template <class Stream>
Reply ReadReply(Stream& s, beast::flat_buffer& buf, bool head = false) {
  http::response_parser<http::string_body> p;
  p.body_limit(64 * 1024 * 1024);
  if (head) p.skip(true);
  beast::error_code ec;
  http::read(s, buf, p, ec);
  Reply r;
  if (ec) {
    r.error = ec.message();
    return r;
  }
  r.status = p.get().result_int();
  for (const auto& f : p.get()) r.headers.emplace(Lower(f.name_string()), f.value());
  r.body = std::move(p.get().body());
  return r;
}

// A plain client connection to the proxy that sends raw bytes.
class Client {
 public:
  explicit Client(int port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    SetReceiveTimeout(socket_.native_handle());
  }
  void Send(std::string_view raw) { asio::write(socket_, asio::buffer(raw)); }
  // Sends what the peer takes; false once it has closed or reset.
  bool TrySend(std::string_view raw) {
    beast::error_code ec;
    asio::write(socket_, asio::buffer(raw), ec);
    return !ec;
  }
  Reply Read(bool head = false) { return ReadReply(socket_, buf_, head); }
  Reply Do(std::string_view raw, bool head = false) {
    Send(raw);
    return Read(head);
  }
  // Reads raw bytes until `needle` has arrived; returns all read so far.
  std::string ReadUntil(std::string_view needle) {
    std::string got(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.clear();
    while (got.find(needle) == std::string::npos) {
      char data[4096];
      beast::error_code ec;
      std::size_t n = socket_.read_some(asio::buffer(data), ec);
      if (ec) break;
      got.append(data, n);
    }
    return got;
  }
  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buf_;
};

std::string Get(std::string_view target, std::string_view host, std::string_view extra = "") {
  return std::string("GET ") + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
         "\r\n" + std::string(extra) + "\r\n";
}

// The echoed head: header name (lower case) to every value, in order.
std::multimap<std::string, std::string> EchoedHeaders(const std::string& body) {
  std::multimap<std::string, std::string> out;
  std::size_t pos = body.find("\r\n") + 2;
  while (pos < body.size()) {
    auto end = body.find("\r\n", pos);
    auto line = body.substr(pos, end - pos);
    auto colon = line.find(": ");
    out.emplace(Lower(line.substr(0, colon)), line.substr(colon + 2));
    pos = end + 2;
  }
  return out;
}

std::vector<std::string> Values(const std::multimap<std::string, std::string>& h,
                                const std::string& name) {
  std::vector<std::string> out;
  auto [a, b] = h.equal_range(name);
  for (auto it = a; it != b; ++it) out.push_back(it->second);
  return out;
}

using Strings = std::vector<std::string>;

// One chunk of a chunked body.
std::string Chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// The library contexts a TLS context maker was called with, on the I/O
// threads.
struct MadeIn {
  std::vector<OSSL_LIB_CTX*> Get() {
    MutexLock lock(mu);
    return libctxs;
  }
  Mutex mu;
  std::vector<OSSL_LIB_CTX*> libctxs GUARDED_BY(mu);
};

// TLS contexts with one self-signed P-256 certificate for "localhost", in
// the library context each is made for; `made_in`, when given, collects
// those.
TlsContextMaker TestServerContexts(MadeIn* made_in = nullptr) {
  std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::shared_ptr<X509> cert(X509_new(), X509_free);
  X509* x = cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, key.get(), EVP_sha256());
  return [key, cert, made_in](OSSL_LIB_CTX* libctx) -> Result<std::shared_ptr<ssl::context>> {
    if (made_in) {
      MutexLock lock(made_in->mu);
      made_in->libctxs.push_back(libctx);
    }
    auto ctx = std::make_shared<ssl::context>(SSL_CTX_new_ex(libctx, nullptr, TLS_server_method()));
    SSL_CTX_use_certificate(ctx->native_handle(), cert.get());
    SSL_CTX_use_PrivateKey(ctx->native_handle(), key.get());
    return ctx;
  };
}

bool ClosedByPeer(tcp::socket& s, std::chrono::milliseconds bound) {
  return testing::WaitUntil(bound, [&] {
    char byte;
    ssize_t n = ::recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  });
}

// Connects a TLS client to the proxy on `port` (server name "localhost",
// resuming `session` when given) and completes the handshake.
void ConnectTls(ssl::stream<tcp::socket>& s, int port, SSL_SESSION* session = nullptr) {
  s.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  SetReceiveTimeout(s.next_layer().native_handle());
  SSL_set_tlsext_host_name(s.native_handle(), "localhost");
  if (session) SSL_set_session(s.native_handle(), session);
  s.handshake(ssl::stream_base::client);
}

class ProxyTest : public ::testing::Test {
 protected:
  void StartProxy(Dispatch dispatch, TlsContextMaker tls = nullptr,
                  ProxyOptions options_in = {.threads = 2}) {
    engine_ = std::make_unique<ProxyEngine>(options_in);
    auto socket = ListenSocket::Open("127.0.0.1", 0);
    ASSERT_TRUE(socket.has_value()) << socket.error().message();
    ServeOptions options;
    options.dispatch = std::move(dispatch);
    options.tls = std::move(tls);
    options.on_end = [this](const Status& s) {
      ended_ok_ = s.has_value();
      ++ended_;
    };
    server_ = std::make_unique<ProxyServer>(*engine_, std::move(*socket), std::move(options));
    port_ = server_->port();
  }

  // Everything goes to the backend, except "local.test" (answered here) and
  // "down.test" (a port nobody listens on).
  void StartDefault(ProxyOptions options = {.threads = 2}) {
    int down = testing::FreePort();
    int up = backend_.port();
    StartProxy(
        [up, down](const RequestHead& head) -> Decision {
          if (head.host() == "local.test") {
            return LocalResponse{200, {{"Content-Type", "text/plain"}}, "hello local"};
          }
          if (head.host() == "down.test") return Forward{.port = down};
          return Forward{.port = up};
        },
        nullptr, options);
  }

  // A TLS listener of the same engine whose requests get an empty local
  // answer; `port` is where it listens. Null when no socket opened.
  std::unique_ptr<ProxyServer> StartTlsServer(int& port) {
    auto socket = ListenSocket::Open("127.0.0.1", 0);
    if (!socket) return nullptr;
    port = socket->port();
    return std::make_unique<ProxyServer>(
        *engine_, std::move(*socket),
        ServeOptions{.dispatch = [](const RequestHead&) -> Decision { return LocalResponse{}; },
                     .tls = TestServerContexts()});
  }

  TestBackend backend_;
  std::unique_ptr<ProxyEngine> engine_;
  std::unique_ptr<ProxyServer> server_;
  int port_ = 0;
  std::atomic<int> ended_{0};
  std::atomic<bool> ended_ok_{false};
};

// The head rules themselves are head_test.cpp's table; here the head the
// backend gets carries the address of the real client connection, and the
// connection serves the next request.
TEST_F(ProxyTest, ForwardedHeadReachesTheBackendAndTheConnectionStaysOpen) {
  StartDefault();
  Client c(port_);
  Reply r = c.Do(Get("/echo", "App.Test:8080",
                     "Connection: keep-alive, X-Custom\r\n"
                     "X-Custom: secret\r\n"
                     "X-Forwarded-For: 10.0.0.1\r\n"
                     "X-Real-IP: 6.6.6.6\r\n"
                     "Forwarded: for=6.6.6.6\r\n"
                     "X-Forwarded-Proto: https\r\n"
                     "X-Kept: yes\r\n"));
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body,
            "GET /echo\r\n"
            "X-Kept: yes\r\n"
            "Host: App.Test:8080\r\n"
            "X-Forwarded-Host: App.Test:8080\r\n"
            "X-Forwarded-Proto: http\r\n"
            "X-Forwarded-Port: 80\r\n"
            "X-Forwarded-For: 127.0.0.1\r\n"
            "X-Real-IP: 127.0.0.1\r\n");
  Reply again = c.Do(Get("/echo", "app.test"));
  EXPECT_EQ(again.status, 200) << again.error;
}

TEST_F(ProxyTest, LargeHeadsAndSmallOnesAlternateOnOneConnection) {
  StartDefault();
  Client c(port_);
  for (int fields : {2, 80, 1, 80, 0}) {
    std::string extra;
    for (int i = 0; i < fields; ++i) {
      extra += "X-Field-" + std::to_string(i) + ": " + std::string(60, 'a' + i % 26) + "\r\n";
    }
    Reply r = c.Do(Get("/echo", "app.test", extra));
    ASSERT_EQ(r.status, 200) << r.error << " with " << fields << " fields";
    auto h = EchoedHeaders(r.body);
    for (int i = 0; i < fields; ++i) {
      EXPECT_EQ(Values(h, "x-field-" + std::to_string(i)), Strings{std::string(60, 'a' + i % 26)});
    }
    EXPECT_EQ(Values(h, "x-field-" + std::to_string(fields)), Strings{});
    EXPECT_EQ(Values(h, "host"), Strings{"app.test"});
  }
}

// A head may arrive in pieces, and a buffer may hold more than one request:
// each is read whole and answered in order.
TEST_F(ProxyTest, HeadsInPiecesAndPipelinedRequestsAreAnsweredInOrder) {
  StartDefault();
  Client c(port_);
  const std::string head = Get("/echo", "app.test", "X-Piece: one\r\n");
  for (std::size_t at : {std::size_t{0}, std::size_t{3}, std::size_t{21}, head.size() - 1}) {
    c.Send(head.substr(0, at));
    std::this_thread::sleep_for(20ms);  // each piece in a read of its own
    c.Send(head.substr(at));
    Reply r = c.Read();
    ASSERT_EQ(r.status, 200) << r.error << " split at " << at;
    EXPECT_EQ(Values(EchoedHeaders(r.body), "x-piece"), Strings{"one"});
  }
  c.Send(Get("/echo", "app.test", "X-Order: 1\r\n") + Get("/echo", "app.test", "X-Order: 2\r\n"));
  for (const char* order : {"1", "2"}) {
    Reply r = c.Read();
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(Values(EchoedHeaders(r.body), "x-order"), Strings{order});
  }
}

// A body whose framing fields a Connection header names must still reach the
// backend framed as it was read; otherwise it is taken for the next request
// on a pooled connection, and answers go to the wrong clients.
TEST_F(ProxyTest, ConnectionNamingTheFramingCannotSmuggleARequest) {
  StartDefault();
  const std::string smuggled = "GET /download/5/cl HTTP/1.1\r\nX-Ignore: ";
  struct Case {
    std::string connection, framing, body;
  };
  const Case cases[] = {
      {"keep-alive, Content-Length", "Content-Length: " + std::to_string(smuggled.size()),
       smuggled},
      {"Content-Length, Host", "Content-Length: " + std::to_string(smuggled.size()), smuggled},
      {"Transfer-Encoding", "Transfer-Encoding: chunked", Chunk(smuggled) + "0\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    Client c(port_);
    Reply r = c.Do("POST /echo HTTP/1.1\r\nHost: app.test\r\nConnection: " + tc.connection +
                   "\r\n" + tc.framing + "\r\n\r\n" + tc.body);
    ASSERT_EQ(r.status, 200) << r.error;
    // The body was taken as this request's: the backend answered it alone.
    EXPECT_TRUE(r.body.starts_with("POST /echo\r\n")) << r.body;
  }
  // Other clients get their own answers, whichever pooled connection serves them.
  for (int i = 0; i < 8; ++i) {
    Client other(port_);
    Reply r = other.Do(Get("/echo", "app.test", "Cookie: mine=" + std::to_string(i) + "\r\n"));
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_TRUE(r.body.starts_with("GET /echo\r\n")) << r.body;
  }
}

// Beast cannot hold a header field over 64 KiB: such heads are refused at
// once, both from clients (431) and from backends (502).
TEST_F(ProxyTest, OverlongHeaderFieldsAreRefusedAtOnce) {
  StartDefault();
  for (std::size_t size : {std::size_t{70} * 1024, std::size_t{900} * 1024}) {
    Client c(port_);
    auto started = std::chrono::steady_clock::now();
    Reply r = c.Do(Get("/echo", "app.test", "X-Big: " + std::string(size, 'x') + "\r\n"));
    EXPECT_EQ(r.status, 431) << size << " " << r.error;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << size;
  }
  Client c(port_);
  Reply r = c.Do(Get("/big-header", "app.test"));
  EXPECT_EQ(r.status, 502) << r.error;
  // The engine still serves.
  Client after(port_);
  EXPECT_EQ(after.Do(Get("/echo", "app.test")).status, 200);
}

TEST_F(ProxyTest, NearTheCapWaitingConnectionsAreShedIdleOnesFirst) {
  // Cap 32: shedding starts at 28 open connections and stops at 24. One
  // thread, so that which thread the kernel hands each connection to cannot
  // leave a thread with fresh connections only to shed.
  LogLines logged;
  // Connections of any age may be shed here.
  StartDefault({.threads = 1, .max_clients = 32, .shed_min_wait = 0ms});
  ASSERT_EQ(engine_->max_clients(), 32u);
  std::vector<std::unique_ptr<Client>> fresh, idle;
  for (int i = 0; i < 8; ++i) fresh.push_back(std::make_unique<Client>(port_));
  for (int i = 0; i < 19; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    ASSERT_EQ(idle.back()->Do(Get("/echo", "app.test")).status, 200);
  }
  // The 28th connection sheds four idle ones; it is served itself.
  Client next(port_);
  EXPECT_EQ(next.Do(Get("/echo", "app.test")).status, 200);
  // Four are shed: those over the target.
  auto count_shed = [&] {
    int n = 0;
    for (auto& c : idle) n += ClosedByPeer(c->socket(), 0ms);
    return n;
  };
  int shed = 0;
  testing::WaitUntil(5s, [&] { return (shed = count_shed()) >= 4; });
  EXPECT_EQ(shed, 4);
  for (auto& c : fresh) EXPECT_FALSE(ClosedByPeer(c->socket(), 0ms));
  // Logged once the pass has closed them.
  testing::WaitUntil(10s,
                     [&] { return !logged.Starting("router: near the connection cap").empty(); });
  EXPECT_EQ(logged.Starting("router: near the connection cap"),
            Strings{"router: near the connection cap (32): 4 waiting connections closed to make "
                    "room"});

  // A flood of connections that send nothing does not keep clients out.
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < 100; ++i) flood.push_back(std::make_unique<Client>(port_));
  // Each try is a whole request on a fresh connection: no pause between them.
  const bool served = testing::WaitUntil(
      10s, [&] { return Client(port_).Do(Get("/echo", "app.test")).status == 200; }, 0ms);
  EXPECT_TRUE(served);
}

// At the cap, a new request is served while connections wait idle after a
// request or have not sent a whole head: those are closed to make room, the
// idle ones first, the oldest first. Only when every connection is in an
// exchange is the new one answered 503.
TEST_F(ProxyTest, AtTheCapWaitingConnectionsMakeRoomForANewRequest) {
  enum class Held { kIdle, kSilent, kBegun, kUpgraded };
  using enum Held;
  struct Case {
    const char* name;
    std::vector<Held> held;  // the cap's eight, oldest first
    std::set<std::size_t> shed;
    int status;
  };
  const Case cases[] = {
      {"kept alive after a request, then silent",
       {kIdle, kIdle, kIdle, kIdle, kSilent, kSilent, kSilent, kSilent},
       {0, 1},
       200},
      {"silent and with a head begun",
       {kSilent, kBegun, kSilent, kBegun, kSilent, kBegun, kSilent, kBegun},
       {0, 1},
       200},
      {"every one in an exchange",
       {kUpgraded, kUpgraded, kUpgraded, kUpgraded, kUpgraded, kUpgraded, kUpgraded, kUpgraded},
       {},
       503},
  };
  constexpr auto kMinWait = 250ms;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    engine_.reset();
    // Cap 8; one thread, so that its pass sheds both (the share over the
    // target of 6).
    StartDefault(
        {.threads = 1, .header_timeout = 30s, .max_clients = 8, .shed_min_wait = kMinWait});
    std::vector<std::unique_ptr<Client>> held;
    for (Held kind : c.held) {
      held.push_back(std::make_unique<Client>(port_));
      Client& client = *held.back();
      if (kind == kIdle) {
        ASSERT_EQ(client.Do(Get("/echo", "app.test")).status, 200);
      } else if (kind == kBegun) {
        ASSERT_TRUE(client.TrySend("GET /echo HTTP/1.1\r\nHost: app"));
      } else if (kind == kUpgraded) {
        client.Send(
            "GET /ws HTTP/1.1\r\nHost: app.test\r\nConnection: Upgrade\r\nUpgrade: "
            "websocket\r\n\r\n");
        ASSERT_TRUE(client.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 101 "));
      }
    }
    // Older than shed_min_wait, which only their age tells: nothing outside
    // the engine shows it.
    std::this_thread::sleep_for(kMinWait + 100ms);
    Client probe(port_);
    Reply r = probe.Do(Get("/echo", "app.test"));
    EXPECT_EQ(r.status, c.status) << r.error;
    for (std::size_t i = 0; i < held.size(); ++i) {
      const bool shed = c.shed.contains(i);
      EXPECT_EQ(ClosedByPeer(held[i]->socket(), shed ? 5s : 0ms), shed) << i;
    }
  }
}

// Connections that began a head, stalled in their TLS handshake or merely
// connected to the TLS port count as waiting: a cap full of them is shed,
// the oldest first, and a new client is served.
TEST_F(ProxyTest, CapFullOfBegunHeadsAndStalledHandshakesStillServesNewClients) {
  // Long time-outs: only shedding can free these connections here.
  StartDefault({.threads = 2, .handshake_timeout = 30s, .header_timeout = 30s, .max_clients = 64});
  int tls_port = 0;
  const auto tls_server = StartTlsServer(tls_port);
  ASSERT_TRUE(tls_server);

  std::vector<std::unique_ptr<Client>> idle, heads, handshakes;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<Client>(port_));
    ASSERT_EQ(idle.back()->Do(Get("/echo", "app.test")).status, 200);
  }
  // Alternating, so that both kinds are among the oldest; together three
  // times the cap, so that without shedding them the cap would stay full.
  for (int i = 0; i < 100; ++i) {
    heads.push_back(std::make_unique<Client>(port_));
    heads.back()->TrySend("G");
    handshakes.push_back(std::make_unique<Client>(tls_port));
    // Half send the start of a TLS record, half nothing at all.
    if (i % 2 == 0) handshakes.back()->TrySend(std::string_view("\x16\x03\x01\x02\x00", 5));
  }
  const bool served = testing::WaitUntil(
      5s,
      [&] {
        Client c(port_);
        return c.TrySend(Get("/echo", "app.test")) && c.Read().status == 200;
      },
      0ms);
  EXPECT_TRUE(served);
  // Room was made among the unfinished ones, not only among the idle.
  auto count_closed = [](std::vector<std::unique_ptr<Client>>& clients) {
    int n = 0;
    for (auto& c : clients) n += ClosedByPeer(c->socket(), 0ms);
    return n;
  };
  int shed = 0;
  testing::WaitUntil(5s,
                     [&] { return (shed = count_closed(heads) + count_closed(handshakes)) != 0; });
  EXPECT_GT(shed, 0);
}

// The TLS handshake has its own, shorter bound than a request head.
TEST_F(ProxyTest, StalledTlsHandshakeIsClosedAtItsOwnBound) {
  StartProxy([](const RequestHead&) -> Decision { return LocalResponse{}; }, TestServerContexts(),
             {.threads = 2, .handshake_timeout = 300ms, .header_timeout = 30s});
  // From before the connect: the proxy's bound may begin before the client
  // returns from it.
  auto started = std::chrono::steady_clock::now();
  Client stalled(port_);
  EXPECT_TRUE(ClosedByPeer(stalled.socket(), 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
}

// A request head is bounded to 64 KiB on the wire and in the memory its
// parsed fields take, however its bytes come: over the bound it gets 431 and
// the connection is closed. The shapes of heads the parser refuses are
// head_test.cpp's; here, how their bytes arrive.
TEST_F(ProxyTest, HeadMemoryIsBoundedWhateverItsShape) {
  StartDefault();
  struct Case {
    const char* name;
    std::string head;
    std::size_t piece;  // sent in pieces of this size, 5 ms apart; 0: at once
    int want;
  };
  const Case cases[] = {
      // Over the connection's read buffer before the parser sees a whole line.
      {"one long line", Get("/" + std::string(70 * 1024, 'a'), "local.test"), 0, 431},
      {"trickled", Get("/", "local.test", "X-Big: " + std::string(70 * 1024, 'x') + "\r\n"), 2048,
       431},
      {"just under the bound",
       Get("/", "local.test", "X-Big: " + std::string(60 * 1024, 'x') + "\r\n"), 4096, 200},
  };
  for (const auto& tc : cases) {
    Client c(port_);
    if (tc.piece == 0) {
      c.TrySend(tc.head);
    } else {
      for (std::size_t at = 0;
           at < tc.head.size() && c.TrySend(std::string_view(tc.head).substr(at, tc.piece));
           at += tc.piece) {
        std::this_thread::sleep_for(5ms);
      }
    }
    Reply r = c.Read();
    EXPECT_EQ(r.status, tc.want) << tc.name << " " << r.error;
    if (tc.want != 200) {
      EXPECT_TRUE(ClosedByPeer(c.socket(), 5s)) << tc.name;
    }
  }
}

// Request bodies must keep a minimum rate: a trickle is cut off with 408
// within the window; a modest steady upload passes.
TEST_F(ProxyTest, SlowRequestBodyIsCutOffSteadyOnePasses) {
  // At least 1000 bytes (or the rest) every second: a window wide enough
  // that a pause of a loaded machine does not starve the steady upload.
  StartDefault({.threads = 2, .body_min_bytes = 1000, .body_window = 1s});
  {
    Client c(port_);
    ASSERT_TRUE(
        c.TrySend("POST /upload HTTP/1.1\r\nHost: app.test\r\nContent-Length: 100000\r\n\r\n"));
    std::atomic<bool> stop{false};
    // 10 bytes every 50 ms: 200 bytes a window.
    std::thread trickle([&] {
      while (!stop && c.TrySend("0123456789")) std::this_thread::sleep_for(50ms);
    });
    auto started = std::chrono::steady_clock::now();
    Reply r = c.Read();
    auto took = std::chrono::steady_clock::now() - started;
    stop = true;
    trickle.join();
    EXPECT_EQ(r.status, 408) << r.error;
    EXPECT_LT(took, 5s) << "cut off after a window or two, not at a longer time-out";
    EXPECT_TRUE(ClosedByPeer(c.socket(), 5s));
  }
  {
    // 2000 bytes every 100 ms for 2 s: two windows, each well over the rate.
    std::string body = Pattern(40000);
    Client c(port_);
    ASSERT_TRUE(
        c.TrySend("POST /upload HTTP/1.1\r\nHost: app.test\r\nContent-Length: 40000\r\n\r\n"));
    for (std::size_t at = 0; at < body.size(); at += 2000) {
      ASSERT_TRUE(c.TrySend(std::string_view(body).substr(at, 2000)));
      std::this_thread::sleep_for(100ms);
    }
    Reply r = c.Read();
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "size=40000 hash=" + std::to_string(Fnv(body)));
  }
}

// Bodies whose end cannot be found safely are refused with an answer, and
// the connection is closed; an endless chunk line or trailer cannot grow the
// connection's buffer.
TEST_F(ProxyTest, TransferCodingsAndMalformedChunksAreAnsweredAndClosed) {
  StartDefault();
  const std::string post = "POST /upload HTTP/1.1\r\nHost: app.test\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    int want;
  };
  const Case cases[] = {
      // Which codings are refused is head_test.cpp's table.
      {"unknown coding", post + "Transfer-Encoding: xchunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
      {"a coding before chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"bad chunk size", chunked + "zz\r\nhello\r\n0\r\n\r\n", 400},
      {"chunk without its line end", chunked + "5\r\nhelloXX0\r\n\r\n", 400},
      {"bad chunk extension", chunked + "5;=\r\nhello\r\n0\r\n\r\n", 400},
      {"endless chunk line", chunked + "5;" + std::string(70 * 1024, 'a'), 400},
      {"endless trailer", chunked + "0\r\nX-T: " + std::string(70 * 1024, 'a'), 400},
  };
  for (const auto& tc : cases) {
    Client c(port_);
    c.TrySend(tc.request);
    Reply r = c.Read();
    EXPECT_EQ(r.status, tc.want) << tc.name << " " << r.error;
    EXPECT_TRUE(ClosedByPeer(c.socket(), 5s)) << tc.name;
  }
  // A well-formed chunked body still passes.
  Client c(port_);
  Reply r = c.Do(chunked + Chunk("hello") + "0\r\n\r\n");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "size=5 hash=" + std::to_string(Fnv("hello")));
}

TEST_F(ProxyTest, UpstreamHostReplacesHostAndLocationIsRewritten) {
  int up = backend_.port();
  StartProxy([up](const RequestHead& head) -> Decision {
    bool rewrite = head.Header("X-No-Rewrite") == std::nullopt;
    return Forward{.port = up, .upstream_host = "localhost-zv", .rewrite_location = rewrite};
  });
  Client c(port_);
  Reply r = c.Do(Get("/echo", "localhost:8080"));
  ASSERT_EQ(r.status, 200) << r.error;
  auto h = EchoedHeaders(r.body);
  EXPECT_EQ(Values(h, "host"), Strings{"localhost-zv"});
  EXPECT_EQ(Values(h, "x-forwarded-host"), Strings{"localhost:8080"});

  // The dispatch's choice reaches the rewrite.
  for (auto [extra, want] : {std::pair{"", "http://localhost:8080/next?x=1#top"},
                             std::pair{"X-No-Rewrite: 1\r\n", "http://zv-local/next?x=1#top"}}) {
    Reply rr = c.Do(Get("/redirect", "localhost:8080",
                        std::string("X-Test-Location: http://zv-local/next?x=1#top\r\n") + extra));
    ASSERT_EQ(rr.status, 302) << rr.error;
    EXPECT_EQ(rr.header("location"), want) << extra;
  }
}

TEST_F(ProxyTest, StreamedResponseArrivesPieceByPiece) {
  StartDefault();
  Client c(port_);
  c.Send(Get("/stream", "app.test"));
  ASSERT_TRUE(backend_.stream_first_written.Wait(10s));
  std::string first = c.ReadUntil("data: first\n");
  // The backend writes the last piece only after the client has the first.
  EXPECT_NE(first.find("data: first\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("data: last"), std::string::npos);
  EXPECT_NE(first.find("Transfer-Encoding: chunked"), std::string::npos) << first;
  backend_.release_stream.Open();
  std::string rest = c.ReadUntil("0\r\n\r\n");
  EXPECT_NE(rest.find("data: last\n"), std::string::npos) << rest;
}

TEST_F(ProxyTest, LargeUploadsRelayedIntact) {
  StartDefault();
  std::string body = Pattern(kBig);
  std::string want = "size=" + std::to_string(kBig) + " hash=" + std::to_string(Fnv(body));
  {
    Client c(port_);
    c.Send("POST /upload HTTP/1.1\r\nHost: app.test\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n");
    c.Send(body);
    Reply r = c.Read();
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, want);
  }
  {
    Client c(port_);
    c.Send("POST /upload HTTP/1.1\r\nHost: app.test\r\nTransfer-Encoding: chunked\r\n\r\n");
    constexpr std::size_t kChunk = 1000 * 1000;
    for (std::size_t off = 0; off < body.size(); off += kChunk) {
      std::size_t n = std::min(kChunk, body.size() - off);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      c.Send(size);
      c.Send(std::string_view(body).substr(off, n));
      c.Send("\r\n");
    }
    c.Send("0\r\n\r\n");
    Reply r = c.Read();
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, want);
  }
}

// The process's resident memory.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Interim (1xx) heads go on to an HTTP/1.1 client, each one's memory given
// back once it is written. A backend that sends them without end is cut off
// by their number and bytes, or by the response time-out, which they do not
// renew: it gets a 502, the router's memory stays bounded, and other
// requests are served meanwhile.
TEST_F(ProxyTest, InterimHeadsAreRelayedAndBounded) {
  StartDefault({.threads = 2, .response_timeout = 800ms});
  {
    Client c(port_);
    c.Send(Get("/interim/3/100/0", "app.test"));
    for (int i = 0; i < 3; ++i) {
      Reply early = c.Read();
      EXPECT_EQ(early.status, 103) << early.error;
      EXPECT_EQ(early.header("link"), "</style.css>; rel=preload");
    }
    Reply r = c.Read();
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "ok");
    Client old(port_);
    r = old.Do("GET /interim/3/100/0 HTTP/1.0\r\nHost: app.test\r\n\r\n");
    EXPECT_EQ(r.status, 200) << "an HTTP/1.0 client gets no interim head";
  }
  const struct {
    const char* name;
    const char* target;
  } cases[] = {
      {"2,000 heads of 4 KiB", "/interim/2000/4096/0"},
      {"a small head every 50 ms without end", "/interim/1000000/10/50"},
  };
  const long resident_before = ResidentKiB();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::thread> clients;
    std::atomic<int> bad_gateways{0};
    std::atomic<int> most_interim{0};
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&] {
        Client c(port_);
        c.Send(Get(tc.target, "app.test"));
        int interim = 0;
        for (Reply r = c.Read();; r = c.Read(), ++interim) {
          if (r.status == 103) continue;
          if (r.status == 502) ++bad_gateways;
          break;
        }
        most_interim = std::max(most_interim.load(), interim);
      });
    }
    Client other(port_);
    EXPECT_EQ(other.Do(Get("/", "local.test")).status, 200);
    EXPECT_EQ(other.Do(Get("/echo", "app.test")).status, 200);
    for (auto& t : clients) t.join();
    EXPECT_EQ(bad_gateways, 4);
    EXPECT_LE(most_interim, kMaxInterimHeads);
  }
  // Unbounded, each of the 4 x 2,000 heads above would stay: 32 MiB.
  EXPECT_LT(ResidentKiB() - resident_before, 16 * 1024);
}

// An absolute-form target names the site: its host wins over the Host field
// (which the backend then gets), or the request is refused.
TEST_F(ProxyTest, AnAbsoluteFormTargetIsServedByItsOwnHost) {
  StartDefault();
  Client c(port_);
  Reply r = c.Do("GET http://local.test/x HTTP/1.1\r\nHost: app.test\r\n\r\n");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "hello local");
  r = c.Do("GET HTTP://App.Test:80/echo HTTP/1.1\r\nHost: local.test\r\n\r\n");
  ASSERT_EQ(r.status, 200) << r.error;
  ASSERT_TRUE(r.body.starts_with("GET /echo\r\n")) << r.body;
  auto echoed = EchoedHeaders(r.body);
  ASSERT_EQ(echoed.count("host"), 1u);
  EXPECT_EQ(echoed.find("host")->second, "App.Test:80");
  ASSERT_EQ(echoed.count("x-forwarded-host"), 1u);
  EXPECT_EQ(echoed.find("x-forwarded-host")->second, "App.Test:80");
  for (const char* target :
       {"ftp://app.test/echo", "http:///echo", "http://user@app.test/echo", "http://?x"}) {
    SCOPED_TRACE(target);
    Client refused(port_);
    r = refused.Do("GET " + std::string(target) + " HTTP/1.1\r\nHost: app.test\r\n\r\n");
    EXPECT_EQ(r.status, 400) << r.error;
  }
}

TEST_F(ProxyTest, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  StartDefault();
  Client c(port_);
  c.Send(
      "POST /upload HTTP/1.1\r\nHost: app.test\r\nContent-Length: 5\r\nExpect: "
      "100-continue\r\n\r\n");
  std::string interim = c.ReadUntil("\r\n\r\n");
  EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << interim;
  c.Send("hello");
  Reply r = c.Read();
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "size=5 hash=" + std::to_string(Fnv("hello")));
}

TEST_F(ProxyTest, LargeDownloadsRelayedIntact) {
  StartDefault();
  const std::uint64_t want = Fnv(Pattern(kBig));
  for (const char* framing : {"cl", "chunked"}) {
    Client c(port_);
    Reply r = c.Do(Get("/download/" + std::to_string(kBig) + "/" + framing, "app.test"));
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body.size(), kBig) << framing;
    EXPECT_EQ(Fnv(r.body), want) << framing;
  }
}

// A backend body that ends with its connection (no length, not chunked)
// reaches an HTTP/1.1 client whole as chunks, and the client's connection
// stays open: small (it comes with the head) and large (read in pieces).
TEST_F(ProxyTest, BodyEndingWithTheBackendConnectionGoesAsChunks) {
  StartDefault();
  Client c(port_);
  for (std::size_t size : {std::size_t{100}, std::size_t{300} * 1024}) {
    Reply r = c.Do(Get("/until-close/" + std::to_string(size), "app.test"));
    ASSERT_EQ(r.status, 200) << r.error << " " << size;
    EXPECT_EQ(r.header("transfer-encoding"), "chunked") << size;
    EXPECT_TRUE(r.body == Pattern(size)) << size << ": " << r.body.size() << " bytes";
  }
  EXPECT_EQ(c.Do(Get("/echo", "app.test")).status, 200);
}

TEST_F(ProxyTest, Http10ClientGetsAnUnchunkedBodyAndAClose) {
  StartDefault();
  Client c(port_);
  c.Send("GET /download/5000/chunked HTTP/1.0\r\nHost: app.test\r\n\r\n");
  Reply r = c.Read();
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, Pattern(5000));
  EXPECT_EQ(r.header("transfer-encoding"), "");
}

TEST_F(ProxyTest, UpgradeRelaysRawBytesBothWays) {
  StartDefault();
  Client c(port_);
  c.Send("GET /ws HTTP/1.1\r\nHost: app.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  std::string head = c.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(head.starts_with("HTTP/1.1 101 ")) << head;
  EXPECT_NE(head.find("Upgrade: websocket\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: Upgrade\r\n"), std::string::npos) << head;
  for (const std::string& msg :
       Strings{"\x81\x05hello", "second frame", std::string(100000, 'x')}) {
    c.Send(msg);
    std::string back(msg.size(), '\0');
    beast::error_code ec;
    asio::read(c.socket(), asio::buffer(back), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(back, msg);
  }
}

TEST_F(ProxyTest, BackendConnectionsAreReused) {
  StartDefault();
  int before = backend_.accepts();
  {
    Client c(port_);
    for (int i = 0; i < 5; ++i) {
      Reply r = c.Do(Get("/echo", "app.test"));
      ASSERT_EQ(r.status, 200) << r.error;
    }
  }
  EXPECT_EQ(backend_.accepts() - before, 1);
  // Fresh client connections share the pool of their I/O thread.
  for (int i = 0; i < 6; ++i) {
    Client c(port_);
    Reply r = c.Do(Get("/echo", "app.test", "Connection: close\r\n"));
    ASSERT_EQ(r.status, 200) << r.error;
  }
  EXPECT_LE(backend_.accepts() - before, engine_->threads());
}

TEST_F(ProxyTest, PooledConnectionThatFailsIsRetriedOnlyForIdempotentRequests) {
  StartDefault();
  // The backend drops a connection at its second request. Each step leaves
  // no backend connection in the pool of the thread that served it,
  // whichever thread serves the next client.
  std::string post = "POST /drop-second HTTP/1.1\r\nHost: app.test\r\nContent-Length: 2\r\n\r\nhi";
  Client d(port_);
  EXPECT_EQ(d.Do(post).status, 200);
  Reply r = d.Do(post);
  EXPECT_EQ(r.status, 502) << r.error;
  EXPECT_EQ(r.body, "");

  Client c(port_);
  EXPECT_EQ(c.Do(Get("/drop-second", "app.test")).status, 200);
  int before = backend_.accepts();
  // The GET goes again on a new connection.
  EXPECT_EQ(c.Do(Get("/drop-second", "app.test")).status, 200);
  EXPECT_EQ(backend_.accepts() - before, 1);
}

TEST_F(ProxyTest, BackendDownGives502WithEmptyBody) {
  StartDefault();
  Client c(port_);
  Reply r = c.Do(Get("/echo", "down.test"));
  EXPECT_EQ(r.status, 502) << r.error;
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.header("content-length"), "0");
  // The connection stays usable.
  EXPECT_EQ(c.Do(Get("/echo", "app.test")).status, 200);
}

// Every request to a server that is down fails alike: the first is logged
// in full, the rest counted once per interval.
TEST_F(ProxyTest, RepeatedProxyErrorsAreLoggedOncePerInterval) {
  LogLines logged;
  StartDefault({.threads = 2, .log_interval = 200ms});
  Client c(port_);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(c.Do(Get("/echo", "down.test")).status, 502);
  const auto first = logged.Starting("router: proxy error for down.test: ");
  ASSERT_EQ(first.size(), 1u);
  const std::string failure = first[0].substr(first[0].rfind(": dial tcp") + 2);
  EXPECT_TRUE(failure.ends_with(": connection refused")) << failure;
  const std::string counted = " requests to down.test failed: " + failure;
  EXPECT_TRUE(testing::WaitUntil(10s, [&] { return logged.Counted("router: ", counted) == 19; }))
      << logged.Counted("router: ", counted);
}

// A web server's port another account took while the server was down:
// nothing of the user's request (its cookies) goes there, the request is
// answered 502, on a new connection and on the next request, which a won
// connection kept in the pool would serve; also when the other account
// accepts one connection and closes its listener before the router can ask
// who listens. A listener of an account among the backends' own is served,
// and its connection is kept.
TEST_F(ProxyTest, ABackendPortOfAnotherAccountGetsNothing) {
  ASSERT_EQ(::geteuid(), 0U) << "the tests run as root";
  using Serving = testing::OtherAccountsListener::Serving;
  testing::OtherAccountsListener squatter;
  testing::OtherAccountsListener once(0, "", Serving::kOneConnectionThenClose);
  ASSERT_NE(squatter.port(), 0);
  ASSERT_NE(once.port(), 0);
  const int up = backend_.port();
  const std::map<std::string, int> backends = {
      {"squatted.test", squatter.port()}, {"once.test", once.port()}, {"app.test", up}};
  StartProxy(
      [backends](const RequestHead& head) -> Decision {
        auto it = backends.find(std::string(head.host()));
        return Forward{.port = it == backends.end() ? 1 : it->second};
      },
      nullptr, {.threads = 1, .backend_accounts = {0}});
  const struct {
    std::string host;
    int status;
  } cases[] = {{"squatted.test", 502}, {"once.test", 502}, {"app.test", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Client client(port_);
    const int accepted = backend_.accepts();
    for (const char* column : {"new connection", "pooled connection"}) {
      SCOPED_TRACE(column);
      Reply r = client.Do(Get("/echo", c.host, "Cookie: session=secret\r\n"));
      EXPECT_EQ(r.status, c.status) << r.error;
      EXPECT_NE(r.body, "squatter");
    }
    if (c.status == 200) {
      EXPECT_EQ(backend_.accepts() - accepted, 1) << "the connection is kept";
    }
  }
}

// A web server's port where something other than the server Zentrova runs
// listens (the developer's own server on a stopped server's port): the
// request gets the stopped server's page and nothing reaches that listener.
// Routes without such a page are not asked about, and the server itself is
// served. The question is about the sockets listening on the port, asked
// off the I/O thread (by a request, or at once when the engine is told a
// server started); a yes is kept for them, a no asked again.
TEST_F(ProxyTest, AWebServersPortHeldByAnotherProgramGetsTheStoppedPage) {
  const int up = backend_.port();
  const auto page = std::make_shared<const std::string>("<h1>stopped</h1>");
  std::atomic<bool> ours{false};
  std::atomic<int> asked{0};
  std::atomic<std::thread::id> io_thread;
  std::atomic<bool> asked_on_io_thread{false};
  std::vector<std::uint64_t> listeners_asked;
  StartProxy(
      [&, up, page](const RequestHead& head) -> Decision {
        io_thread = std::this_thread::get_id();
        if (head.host() == "plain.test") return Forward{.port = up};
        return Forward{.port = up, .refused_page = page};
      },
      nullptr,
      {.threads = 1,
       .web_server_holds = [&](int port, const std::vector<std::uint64_t>& listeners) {
         ++asked;
         asked_on_io_thread = asked_on_io_thread || std::this_thread::get_id() == io_thread.load();
         listeners_asked = listeners;
         return port == up && ours.load();
       }});
  auto request = [&](const char* host) {
    engine_->ForgetIdleConnections();  // each request on a new backend connection
    Client client(port_);
    return client.Do(Get("/echo", host, "Cookie: session=secret\r\n"));
  };
  for (int i = 1; i <= 2; ++i) {
    Reply r = request("site.test");
    EXPECT_EQ(r.status, 502) << r.error;
    EXPECT_EQ(r.body, *page);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(asked, i) << "a no is asked again";
  }
  EXPECT_EQ(request("plain.test").status, 200);
  EXPECT_EQ(asked, 2) << "a route without a stopped page is not asked about";
  // The server started: the engine is told, asks at once, and the next
  // requests find the answer.
  ours = true;
  engine_->CheckWebServers({up});
  for (int waited = 0; asked < 3 && waited < 500; ++waited) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(asked, 3);
  for (int i = 0; i < 2; ++i) {
    Reply r = request("site.test");
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(asked, 3) << "a yes holds while the same sockets listen";
  }
  EXPECT_FALSE(asked_on_io_thread);
  EXPECT_EQ(listeners_asked.size(), 1u);
  auto inodes = platform::LoopbackListenerInodes(up);
  ASSERT_TRUE(inodes.has_value());
  EXPECT_EQ(listeners_asked, *inodes);
}

TEST_F(ProxyTest, LocalResponses) {
  StartDefault();
  Client c(port_);
  Reply r = c.Do(Get("/", "local.test"));
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "hello local");
  EXPECT_EQ(r.header("content-type"), "text/plain");
  Reply head = c.Do("HEAD / HTTP/1.1\r\nHost: local.test\r\n\r\n", /*head=*/true);
  ASSERT_EQ(head.status, 200) << head.error;
  EXPECT_EQ(head.header("content-length"), "11");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(c.Do("GET / HTTP/1.1\r\nHost: x\r\nBad header\r\n\r\n").status, 400);
}

TEST_F(ProxyTest, CloseEndsServingAndFreesThePort) {
  StartDefault();
  Client idle(port_);
  server_->Close();
  EXPECT_TRUE(server_->Wait().has_value());
  EXPECT_EQ(ended_, 1);
  EXPECT_TRUE(ended_ok_);
  EXPECT_TRUE(testing::WaitForPortClosed(port_, 5s));
  // The open client connection was ended too.
  char byte;
  beast::error_code ec;
  idle.socket().read_some(asio::buffer(&byte, 1), ec);
  EXPECT_TRUE(ec);
  // The port can be bound again at once.
  auto again = ListenSocket::Open("127.0.0.1", port_);
  EXPECT_TRUE(again.has_value()) << again.error().message();
}

TEST_F(ProxyTest, ConnectionsHeldOpenSpreadOverTheThreads) {
  StartDefault({.threads = 4});
  int before = backend_.accepts();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 48; ++i) {
    clients.push_back(std::make_unique<Client>(port_));
    Reply r = clients.back()->Do(Get("/echo", "app.test"));
    ASSERT_EQ(r.status, 200) << r.error;
  }
  // One request at a time: each thread that served opened one backend
  // connection and then reused it.
  EXPECT_EQ(backend_.accepts() - before, engine_->threads());
}

// Takes every descriptor the process may still open, under a limit lowered
// to just above those open now; gives them and the limit back when
// destroyed.
class DescriptorsTaken {
 public:
  DescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(d)) highest = std::max(highest, std::atoi(e->d_name));
      ::closedir(d);
    }
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(highest) + 16);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
  }
  // Gives one back, for the next descriptor the process opens.
  void GiveOneBack() {
    if (taken_.empty()) return;
    ::close(taken_.back());
    taken_.pop_back();
  }
  ~DescriptorsTaken() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// Whether this process still holds an accepted connection on local `port`
// (established, or closed by the client and not yet by us), from
// /proc/net/tcp. A client's close reaches the proxy later: until then, the
// proxy's descriptor for it is one it will give back.
bool HoldsAcceptedConnection(int port) {
  std::istringstream table(testing::ReadText("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state;
    row >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    const int local_port = std::stoi(local.substr(colon + 1), nullptr, 16);
    if (local_port == port && (state == "01" || state == "08")) return true;
  }
  return false;
}

// Starts the proxy's threads with one request answered by the proxy itself
// and waits until the proxy has closed that connection, so that no
// descriptor comes back to it once the test took them.
void WarmUp(int port) {
  ASSERT_EQ(Client(port).Do(Get("/", "local.test")).status, 200);
  ASSERT_TRUE(testing::WaitUntil(30s, [&] { return !HoldsAcceptedConnection(port); }));
}

double CpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

TEST_F(ProxyTest, OutOfDescriptorsAConnectionWaitsAndIsServedOnceSomeAreFree) {
  StartDefault();
  WarmUp(port_);
  platform::UniqueFd waiting;
  bool sent = false;
  double cpu = 0;
  {
    DescriptorsTaken taken;
    taken.GiveOneBack();  // the client's own
    waiting = testing::ConnectLoopback(port_);
    std::string_view get = "GET /echo HTTP/1.1\r\nHost: app.test\r\nConnection: close\r\n\r\n";
    sent = waiting.valid() &&
           ::send(waiting.get(), get.data(), get.size(), 0) == static_cast<ssize_t>(get.size());
    const double before = CpuSeconds();
    std::this_thread::sleep_for(300ms);
    cpu = CpuSeconds() - before;
  }
  // Checked with the descriptors back: reporting a failure takes some.
  ASSERT_TRUE(sent);
  // The threads waited for descriptors instead of trying the listener again
  // and again.
  EXPECT_LT(cpu, 0.1);
  SetReceiveTimeout(waiting.get());
  std::string answer;
  char data[4096];
  for (ssize_t n; (n = ::recv(waiting.get(), data, sizeof data, 0)) > 0;) answer.append(data, n);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer;
}

// Out of descriptors for longer than the grace, a waiting connection is
// closed unanswered instead of left waiting, and that is logged.
TEST_F(ProxyTest, OutOfDescriptorsPastTheGraceAConnectionIsClosedAndCounted) {
  LogLines logged;
  StartDefault({.threads = 1, .descriptor_grace = 100ms});
  WarmUp(port_);
  platform::UniqueFd shed;
  bool closed = false;
  {
    DescriptorsTaken taken;
    taken.GiveOneBack();  // the client's own
    shed = testing::ConnectLoopback(port_);
    closed = shed.valid() && testing::WaitUntil(10s, [&] {
               char byte;
               ssize_t n = ::recv(shed.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
               return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
             });
  }
  // Checked with the descriptors back: reporting a failure takes some.
  ASSERT_TRUE(shed.valid()) << "the client's connect found no descriptor";
  EXPECT_TRUE(closed);
  // Logged just after the close.
  testing::WaitUntil(10s, [&] { return !logged.Starting("router: out of descriptors").empty(); });
  EXPECT_EQ(logged.Starting("router: out of descriptors"),
            Strings{fmt::format("router: out of descriptors for 127.0.0.1:{}: a new connection "
                                "closed unanswered",
                                port_)});
  // Descriptors back, the next connection is served.
  EXPECT_EQ(Client(port_).Do(Get("/echo", "app.test")).status, 200);
}

// At the cap, new connections are answered 503 with Retry-After (a few at a
// time, each once its request has arrived); beyond those, at once.
// Both are logged, the first of each in full.
TEST_F(ProxyTest, AtTheCapNewConnectionsAreAnswered503AndCounted) {
  LogLines logged;
  // Cap 8: four may be answered 503 at once. Shedding starts at the 7th
  // connection, but each newcomer is too young to be shed: every one of
  // the eight is upgraded, and upgraded connections are never shed.
  StartDefault({.threads = 1, .max_clients = 8, .log_interval = 200ms});
  int tls_port = 0;
  const auto tls_server = StartTlsServer(tls_port);
  ASSERT_TRUE(tls_server);
  std::vector<std::unique_ptr<Client>> upgraded;
  for (int i = 0; i < 8; ++i) {
    upgraded.push_back(std::make_unique<Client>(port_));
    upgraded.back()->Send(
        "GET /ws HTTP/1.1\r\nHost: app.test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
    ASSERT_TRUE(upgraded.back()->ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 101 "));
  }
  // Four take the places of those answered 503; they have not sent their
  // request yet.
  std::vector<std::unique_ptr<Client>> refused;
  for (int i = 0; i < 4; ++i) refused.push_back(std::make_unique<Client>(port_));
  ASSERT_TRUE(testing::WaitUntil(10s, [&] {
    return !logged.Starting("router: 8 client connections open, the cap: ").empty();
  }));
  // The next one is answered at once, before its request, and closed.
  Client at_once(port_);
  Reply early = at_once.Read();
  EXPECT_EQ(early.status, 503) << early.error;
  EXPECT_EQ(early.header("retry-after"), "2");
  EXPECT_EQ(early.body, "503 Service Unavailable");
  EXPECT_TRUE(ClosedByPeer(at_once.socket(), 10s));
  // Over TLS there is no answer without a handshake: closed at once.
  Client tls_client(tls_port);
  EXPECT_TRUE(ClosedByPeer(tls_client.socket(), 10s));
  char byte;
  EXPECT_EQ(::recv(tls_client.socket().native_handle(), &byte, 1, MSG_DONTWAIT), 0);
  for (auto& c : refused) {
    Reply r = c->Do(Get("/echo", "app.test"));
    EXPECT_EQ(r.status, 503) << r.error;
    EXPECT_EQ(r.header("retry-after"), "2");
    EXPECT_EQ(r.header("connection"), "close");
    EXPECT_EQ(r.body, "503 Service Unavailable");
    EXPECT_TRUE(ClosedByPeer(c->socket(), 10s));
  }
  // Those upgraded were not touched.
  for (auto& c : upgraded) EXPECT_FALSE(ClosedByPeer(c->socket(), 0ms));
  EXPECT_EQ(logged.Starting("router: near the connection cap"), Strings{});

  EXPECT_EQ(logged.Starting("router: 8 client connections open, the cap"),
            (Strings{"router: 8 client connections open, the cap: new connections are answered "
                     "503 Service Unavailable",
                     "router: 8 client connections open, the cap, and 4 being answered 503: a "
                     "new connection answered 503 before its request",
                     "router: 8 client connections open, the cap, and 4 being answered 503: a "
                     "new connection closed unanswered"}));
  EXPECT_TRUE(testing::WaitUntil(10s, [&] {
    return logged.Counted("router: ", " new connections answered 503 at the connection cap (8)") ==
           3;
  }));
  EXPECT_EQ(logged.Counted("router: ",
                           " new connections answered 503 before their request at the connection "
                           "cap (8)"),
            0u);
}

TEST(ListenSocketTest, PortInUseIsAConflict) {
  auto first = ListenSocket::Open("127.0.0.1", 0);
  ASSERT_TRUE(first.has_value());
  auto second = ListenSocket::Open("127.0.0.1", first->port());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), ErrorKind::kConflict);
  EXPECT_EQ(second.error().message(), "listen tcp 127.0.0.1:" + std::to_string(first->port()) +
                                          ": bind: address already in use");
}

TEST_F(ProxyTest, TlsWithAlpnHttp11) {
  int up = backend_.port();
  StartProxy(
      [up](const RequestHead& head) -> Decision {
        if (!head.tls()) return LocalResponse{500, {}, "not tls"};
        return Forward{.port = up, .upstream_host = "localhost-zv", .rewrite_location = true};
      },
      TestServerContexts());

  ssl::context client_ctx(ssl::context::tls_client);
  client_ctx.set_verify_mode(ssl::verify_none);
  static const unsigned char kProtos[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(client_ctx.native_handle(), kProtos, sizeof kProtos - 1);
  asio::io_context io;
  ssl::stream<tcp::socket> s(io, client_ctx);
  ConnectTls(s, port_);
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(s.native_handle(), &alpn, &alpn_len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(alpn), alpn_len), "http/1.1");

  beast::flat_buffer buf;
  http::write(s, http::request<http::empty_body>{http::verb::get, "/echo", 11});
  // (no Host: the backend gets the upstream Host; X-Forwarded-Host stays empty)
  Reply r = ReadReply(s, buf);
  ASSERT_EQ(r.status, 200) << r.error;
  auto h = EchoedHeaders(r.body);
  EXPECT_EQ(Values(h, "x-forwarded-proto"), Strings{"https"});
  EXPECT_EQ(Values(h, "x-forwarded-port"), Strings{"443"});
  EXPECT_EQ(Values(h, "host"), Strings{"localhost-zv"});

  std::string raw = Get("/redirect", "localhost", "X-Test-Location: http://zv-local/x?y=1\r\n");
  asio::write(s, asio::buffer(raw));
  Reply redirect = ReadReply(s, buf);
  ASSERT_EQ(redirect.status, 302) << redirect.error;
  EXPECT_EQ(redirect.header("location"), "https://localhost/x?y=1");
}

// Over TLS, bodies larger than the sockets' buffers pass intact both ways,
// a download to a client that reads only after a pause too (the proxy's
// writes wait for room), and an upgraded connection relays both ways at
// once, all on one connection.
TEST_F(ProxyTest, TlsBodiesBothWaysAndAnUpgradedConnectionArriveIntact) {
  int up = backend_.port();
  StartProxy([up](const RequestHead&) -> Decision { return Forward{.port = up}; },
             TestServerContexts());
  ssl::context client_ctx(ssl::context::tls_client);
  client_ctx.set_verify_mode(ssl::verify_none);
  asio::io_context io;
  ssl::stream<tcp::socket> s(io, client_ctx);
  ConnectTls(s, port_);
  beast::flat_buffer buf;

  const std::string body = Pattern(kBig);
  asio::write(s, asio::buffer("POST /upload HTTP/1.1\r\nHost: app.test\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n"));
  asio::write(s, asio::buffer(body));
  Reply r = ReadReply(s, buf);
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "size=" + std::to_string(kBig) + " hash=" + std::to_string(Fnv(body)));

  for (const char* framing : {"cl", "chunked"}) {
    asio::write(s,
                asio::buffer(Get("/download/" + std::to_string(kBig) + "/" + framing, "app.test")));
    std::this_thread::sleep_for(300ms);  // the proxy fills the socket's buffers meanwhile
    r = ReadReply(s, buf);
    ASSERT_EQ(r.status, 200) << r.error << " " << framing;
    EXPECT_EQ(r.body.size(), kBig) << framing;
    EXPECT_TRUE(r.body == body) << framing;
  }

  asio::write(s, asio::buffer(std::string_view(
                     "GET /ws HTTP/1.1\r\nHost: app.test\r\nConnection: Upgrade\r\n"
                     "Upgrade: websocket\r\n\r\n")));
  http::response_parser<http::empty_body> head;
  http::read_header(s, buf, head);
  ASSERT_EQ(head.get().result_int(), 101);
  ASSERT_EQ(buf.size(), 0u);
  // Pieces that fit in the sockets' buffers: the proxy reads the client's
  // records while it writes the echo's back.
  for (int piece = 0; piece < 12; ++piece) {
    const std::string msg = Pattern(256 * 1024 + piece);
    asio::write(s, asio::buffer(msg));
    std::string back(msg.size(), '\0');
    beast::error_code ec;
    asio::read(s, asio::buffer(back), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(back == msg) << "piece " << piece;
  }
}

// The last answer of a TLS connection (Connection: close) ends with a
// close_notify alert: a client that reads to the end sees a clean end, not a
// cut, and keeps its session, which the next connection resumes on whichever
// I/O thread it lands: each thread has a context of its own, in a library
// context of its own, and all seal tickets with the same keys. Local and
// forwarded answers, TLS 1.3 and 1.2.
TEST_F(ProxyTest, TlsConnectionEndsWithCloseNotifyAndItsSessionResumes) {
  constexpr int kThreads = 4;
  int up = backend_.port();
  MadeIn made_in;
  StartProxy(
      [up](const RequestHead& head) -> Decision {
        if (head.host() == "local.test") return LocalResponse{200, {}, "hello local"};
        return Forward{.port = up};
      },
      TestServerContexts(&made_in), {.threads = kThreads});

  struct Case {
    std::string host;
    int version;
  };
  const Case cases[] = {
      {"local.test", TLS1_3_VERSION},
      {"localhost", TLS1_3_VERSION},
      {"localhost", TLS1_2_VERSION},
  };
  for (const auto& c : cases) {
    const std::string name = c.host + " " + (c.version == TLS1_3_VERSION ? "TLS 1.3" : "TLS 1.2");
    ssl::context client_ctx(ssl::context::tls_client);
    client_ctx.set_verify_mode(ssl::verify_none);
    SSL_CTX_set_max_proto_version(client_ctx.native_handle(), c.version);
    SSL_SESSION* session = nullptr;
    // Connections go to the threads in turn: every thread resumes sessions
    // that another issued.
    for (int round = 0; round < 2 * kThreads; ++round) {
      asio::io_context io;
      ssl::stream<tcp::socket> s(io, client_ctx);
      ConnectTls(s, port_, session);
      EXPECT_EQ(SSL_version(s.native_handle()), c.version) << name;
      EXPECT_EQ(SSL_session_reused(s.native_handle()), round > 0 ? 1 : 0)
          << name << " round " << round;
      asio::write(s, asio::buffer(Get("/echo", c.host, "Connection: close\r\n")));
      std::string got;
      boost::system::error_code ec;
      std::array<char, 4096> chunk;
      while (!ec) got.append(chunk.data(), s.read_some(asio::buffer(chunk), ec));
      EXPECT_EQ(ec, asio::error::eof) << name << ": " << ec.message();  // not stream_truncated
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << name << ": " << got;
      s.shutdown(ec);  // ours in turn: a session whose connection ends without it is dropped
      if (session) SSL_SESSION_free(session);
      session = SSL_get1_session(s.native_handle());
      ASSERT_NE(session, nullptr);
    }
    SSL_SESSION_free(session);
  }
  // One context for each thread, each in a library context of its own.
  const auto libctxs = made_in.Get();
  EXPECT_EQ(libctxs.size(), kThreads);
  EXPECT_EQ(std::set<OSSL_LIB_CTX*>(libctxs.begin(), libctxs.end()).size(), kThreads);
  EXPECT_EQ(std::count(libctxs.begin(), libctxs.end(), nullptr), 0);  // not the default one
}

// A TLS connection left idle after an answer is ended at the idle time-out
// with the alert too, and so is one whose request is refused: not cut.
TEST_F(ProxyTest, IdleOrRefusedTlsConnectionEndsWithCloseNotify) {
  StartProxy(
      [](const RequestHead&) -> Decision {
        return LocalResponse{200, {}, "hello"};
      },
      TestServerContexts(), {.threads = 2, .idle_timeout = 300ms});
  ssl::context client_ctx(ssl::context::tls_client);
  client_ctx.set_verify_mode(ssl::verify_none);
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"idle", Get("/", "localhost"), 200},
      {"refused", Get("/", "localhost", "Transfer-Encoding: gzip, chunked\r\n"), 501},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    ssl::stream<tcp::socket> s(io, client_ctx);
    ConnectTls(s, port_);
    beast::flat_buffer buf;
    asio::write(s, asio::buffer(c.request));
    Reply r = ReadReply(s, buf);
    ASSERT_EQ(r.status, c.status) << c.name << " " << r.error;
    boost::system::error_code ec;
    std::array<char, 64> byte;
    while (!ec) s.read_some(asio::buffer(byte), ec);
    EXPECT_EQ(ec, asio::error::eof) << c.name << ": " << ec.message();  // not stream_truncated
  }
}

}  // namespace
}  // namespace zentrova::router
