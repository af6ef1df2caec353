// The router with its listeners, a real backend on loopback and real TLS
// clients. Ports are picked per test; the agent itself uses 80 and 443.

#include "router/router.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "httpx/server.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/process.h"
#include "testing/test_support.h"

namespace zentrova::router {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A backend that answers with the request head it received.
class EchoBackend {
 public:
  // The handler is installed first, then the port is bound, and only then does the thread start,
  // so port() is usable as soon as the constructor returns.
  EchoBackend()
      : server_([](const httpx::Request& r, httpx::Response& w) {
          // Gives one "METHOD target" line and then one "Name: value" line per header. Tests
          // search for these with the closing newline, so a longer value does not match by
          // accident.
          std::string body = r.method + " " + r.target + "\n";
          for (const auto& [k, v] : r.headers.fields()) body += k + ": " + v + "\n";
          w.body = body;
        }) {
    // Port 0 lets the kernel pick a free port, which port() then reports. Listening here rather
    // than in the thread means an early connection waits in the queue instead of being refused.
    EXPECT_TRUE(server_.Listen("127.0.0.1", 0));
    thread_ = std::thread([this] { EXPECT_TRUE(server_.Serve()); });
  }
  // Close() has to come before join(): it ends Serve(), on which the thread is blocked. Without
  // the join, destroying a running std::thread would terminate the test program.
  ~EchoBackend() {
    server_.Close();
    thread_.join();
  }
  int port() const { return server_.port(); }

 private:
  // Declared before the thread that uses it, so it is built first and destroyed last.
  httpx::Server server_;
  std::thread thread_;
};

// Two sites share one web server: sites[0], secure.test, has HTTPS and forces it, while sites[1],
// plain.test, has none. Tests change entries by these positions, so the order matters.
config::Config Document(int backend_port) {
  config::Config doc;
  config::WebServerInstance web;
  web.id = "web-a";
  web.ports.http = backend_port;
  doc.web_servers = {web};
  config::Site secure, plain;
  secure.id = "s1";
  secure.domains = {"secure.test"};
  secure.web_server_id = "web-a";
  secure.ssl = {true, true};
  plain.id = "s2";
  plain.domains = {"plain.test"};
  plain.web_server_id = "web-a";
  doc.sites = {secure, plain};
  return doc;
}

// The status and Location of the answer to one raw request, sent plain or
// over TLS with the given server name ("" sends none).
struct RawAnswer {
  // Stays 0 when no usable answer came, including after a failed TLS handshake, so it cannot be
  // mistaken for a real HTTP status.
  int status = 0;
  std::string location;
};

// Works on a bare socket and on a TLS stream alike, since both offer the same blocking read and
// write. Only the head is examined, and any body bytes read along with it are ignored.
template <class Stream>
RawAnswer Exchange(Stream& s, const std::string& request) {
  namespace asio = boost::asio;
  // Errors are collected but not tested. A connection that fails or closes early leaves a short
  // head, which the length check below turns into status 0.
  boost::system::error_code ec;
  asio::write(s, asio::buffer(request), ec);
  std::string head;
  asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
  RawAnswer answer;
  // "HTTP/1.1 301" is 12 characters: the version and a space fill positions 0 to 8, and the code
  // is the three digits from position 9. Anything shorter has no status to parse.
  if (head.size() < 12) return answer;
  answer.status = std::stoi(head.substr(9, 3));
  auto at = head.find("\r\nLocation: ");
  if (at != std::string::npos) {
    // Skips the 12 characters of the search text, line break included, so `at` points at the
    // value, which runs to the next line break. The match is case-sensitive.
    at += 12;
    answer.location = head.substr(at, head.find("\r\n", at) - at);
  }
  return answer;
}

// Sends the request text byte for byte, so a test can use targets that an ordinary HTTP client
// would reject or rewrite.
RawAnswer RawRequest(int port, bool tls, const std::string& server_name,
                     const std::string& request) {
  namespace asio = boost::asio;
  namespace ssl = asio::ssl;
  using tcp = asio::ip::tcp;
  // All calls on it are blocking ones, so the context is never run.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)));
  timeval tv{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!tls) return Exchange(socket, request);
  ssl::context ctx(ssl::context::tls_client);
  // The certificate comes from the test's own local authority, which this client does not know.
  // Verification is off because callers look at the HTTP answer, not at trust.
  ctx.set_verify_mode(ssl::verify_none);
  ssl::stream<tcp::socket> stream(std::move(socket), ctx);
  // The name travels in the client's first handshake message, so it must be set before
  // handshake(). An empty name leaves the extension out, which is how the "no name" cases are
  // made.
  if (!server_name.empty()) SSL_set_tlsext_host_name(stream.native_handle(), server_name.c_str());
  boost::system::error_code ec;
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) return {};
  return Exchange(stream, request);
}

// The DER form of the certificate a TLS server on `port` presents for the
// server name; "" when the handshake fails.
std::string ServedCertificate(int port, const std::string& server_name) {
  namespace asio = boost::asio;
  namespace ssl = asio::ssl;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);
  ssl::stream<tcp::socket> stream(io, ctx);
  stream.next_layer().connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<uint16_t>(port)));
  // Must precede the handshake, because the server chooses its certificate by this name.
  SSL_set_tlsext_host_name(stream.native_handle(), server_name.c_str());
  boost::system::error_code ec;
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) return "";
  // The get1 form returns a reference of its own, which X509_free below gives back.
  X509* cert = SSL_get1_peer_certificate(stream.native_handle());
  // With a null pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free. It reports
  // failure with a negative length, which is clamped to 0 to give an empty string.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(std::max(len, 0)));
  OPENSSL_free(der);
  X509_free(cert);
  // The result is already copied, so an error in the TLS goodbye does not matter.
  stream.shutdown(ec);
  return out;
}

// The DER form of the first certificate in a PEM file.
std::string CertificateFile(const fs::path& file) {
  std::string text = testing::ReadText(file);
  // The BIO reads straight from `text` without copying it, so the string must stay alive and
  // unchanged until the BIO is freed.
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // Encoded the same way as in ServedCertificate, so a file and a served certificate can be
  // compared as plain strings.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(std::max(len, 0)));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// A new fixture is made for each test, so each has its own root folder and backend. A router held
// in the test body is destroyed before either of them.
struct RouterFixture : ::testing::Test {
  // Each call picks new ports, so a test keeps the returned options to know where to connect. The
  // short intervals let tests that wait for a later success finish quickly.
  RouterOptions Options() {
    RouterOptions o;
    o.http_port = testing::FreePort();
    o.https_port = testing::FreePort();
    o.retry_interval = 100ms;
    o.bind_interval = 20ms;
    // More than one thread, so that per-thread state can show up; the certificate renewal test
    // derives its number of connections from this value.
    o.proxy.threads = 2;
    o.tls.default_root = dir.path();
    o.tls.retry_interval = 100ms;
    return o;
  }
  testing::TempDir dir;
  EchoBackend backend;
};

// Checks what the backend receives on a proxied request, then the answers for an unknown host and
// for a site that forces HTTPS.
TEST_F(RouterFixture, RoutesByHostWithForwardedHeaders) {
  auto options = Options();
  auto router = Router::NewRouter(Document(backend.port()), options);
  router->StartListeners(Document(backend.port()));
  ASSERT_TRUE(router->Health().http.ok);

  // The client forges its address in two headers and also lists X-Real-IP in Connection, which
  // marks it as a header to drop on the way. The backend must still get the router's own values.
  auto res = testing::Http(options.http_port, "GET", "/page?q=1",
                           {{"Host", "Plain.test"},
                            {"X-Forwarded-For", "10.1.1.1"},
                            {"X-Real-IP", "6.6.6.6"},
                            {"Connection", "close, X-Real-IP"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("GET /page?q=1\n"), std::string::npos) << res.body;
  for (const char* want :
       {"Host: Plain.test\n", "X-Forwarded-Host: Plain.test\n", "X-Forwarded-Proto: http\n",
        "X-Forwarded-Port: 80\n", "X-Forwarded-For: 127.0.0.1\n", "X-Real-IP: 127.0.0.1\n"}) {
    EXPECT_NE(res.body.find(want), std::string::npos) << want << "\n" << res.body;
  }

  auto unknown = testing::Http(options.http_port, "GET", "/", {{"Host", "nope.test"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Zentrova router: unknown host nope.test\n");

  // The client's port 8080 is dropped from the redirect, while the path and query are kept.
  auto forced = testing::Http(options.http_port, "GET", "/a?b=1", {{"Host", "secure.test:8080"}});
  EXPECT_EQ(forced.status, 301);
  EXPECT_EQ(forced.header("location"), "https://secure.test/a?b=1");
}

TEST_F(RouterFixture, HttpsWithCertificatesFromTheLocalAuthority) {
  auto options = Options();
  auto router = Router::NewRouter(Document(backend.port()), options);
  router->StartListeners(Document(backend.port()));
  ASSERT_TRUE(router->Health().https.ok) << router->Health().https.error;
  // The authority is made on the certificates' thread, beside the binds.
  const fs::path ca = dir.path() / kCAFolder / kCACertFile;
  ASSERT_TRUE(testing::WaitUntil(10s, [&] { return fs::exists(ca); }));

  // Unlike the raw helpers, curl verifies the chain and the host name, trusting the authority file
  // given here. --resolve sends the name to loopback without DNS, and the combined capture puts
  // curl's errors in the failure text.
  auto curl = [&](const std::string& host) {
    platform::SpawnOptions cmd;
    cmd.program = "/usr/bin/curl";
    cmd.args = {"-sS",
                "--cacert",
                ca.string(),
                "--resolve",
                host + ":" + std::to_string(options.https_port) + ":127.0.0.1",
                "https://" + host + ":" + std::to_string(options.https_port) + "/x"};
    return platform::RunCommand(cmd, 20s, platform::Capture::kCombined);
  };
  auto ok = curl("secure.test");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status.code, 0) << ok->out;
  EXPECT_NE(ok->out.find("X-Forwarded-Proto: https\n"), std::string::npos) << ok->out;
  // The backend is told the public port 443, not the port this test listens on.
  EXPECT_NE(ok->out.find("X-Forwarded-Port: 443\n"), std::string::npos) << ok->out;

  auto refused = curl("plain.test");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->status.code, 0)
      << "a host without HTTPS gets no certificate: " << refused->out;
}

// Without the local authority (its folder cannot be made: the root folder
// is a file) HTTPS serves nothing and the status says why; once the folder
// can be made, HTTPS serves, with no reload. HTTP serves throughout.
TEST_F(RouterFixture, HttpsWithoutTheAuthorityServesOnceItIsMade) {
  auto options = Options();
  // A regular file stands where the root folder should be, so no folder can be created under it,
  // not even by root.
  options.tls.default_root = dir.path() / "file";
  ASSERT_TRUE(platform::WriteFileAtomic(options.tls.default_root, "", 0644));
  auto router = Router::NewRouter(Document(backend.port()), options);
  router->StartListeners(Document(backend.port()));

  // Only the start of the message is compared, as the rest depends on the cause. The wait is
  // needed because the certificates are prepared on another thread.
  ASSERT_TRUE(testing::WaitUntil(10s, [&] {
    return router->Health().https.error.starts_with(
        "TLS config unavailable: certificate "
        "authority: ");
  })) << router->Health().https.error;
  EXPECT_FALSE(router->Health().https.ok);
  EXPECT_EQ(ServedCertificate(options.https_port, "secure.test"), "");
  EXPECT_EQ(testing::Http(options.http_port, "GET", "/", {{"Host", "plain.test"}}).status, 200);

  // With the file gone the folder can be created. Reload is not called, so the router has to
  // recover by its own retries.
  fs::remove(options.tls.default_root);
  ASSERT_TRUE(testing::WaitUntil(
      10s, [&] { return !ServedCertificate(options.https_port, "secure.test").empty(); }));
  EXPECT_TRUE(router->Health().https.ok);
  EXPECT_EQ(router->Health().https.error, "");
}

// Run by the test below in a process of its own (a fresh one: it must be
// alone to take a mount namespace), with ZENTROVA_FULL_DISK_ROOT naming the
// root folder: its certs folder is a small file system, full when the
// router starts, with the certificates of two of the three HTTPS sites on
// it.
TEST(RouterFullDisk, DISABLED_OnAFullFileSystem) {
  // GoogleTest skips tests with the DISABLED_ prefix in a normal run. The parent test names this
  // one explicitly and supplies the variable.
  const char* root_env = std::getenv("ZENTROVA_FULL_DISK_ROOT");
  ASSERT_NE(root_env, nullptr);
  const fs::path root(root_env);
  fs::create_directories(root / "certs");
  // This must run before any thread is started: a mount namespace belongs to the calling thread,
  // and later threads inherit it. The backend and the router are therefore created afterwards and
  // see the small file system.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  // Makes every mount private, so the tmpfs mounted next does not spread back to the parent
  // namespace.
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount("tmpfs", (root / "certs").c_str(), "tmpfs", 0, "size=256k"), 0);

  EchoBackend backend;
  auto doc = Document(backend.port());
  // These come on top of the two sites from Document. c.test is added last so that pop_back below
  // removes exactly that one.
  for (const char* name : {"a.test", "b.test", "c.test"}) {
    config::Site site;
    site.id = name;
    site.domains = {name};
    site.web_server_id = "web-a";
    site.ssl = {true, false};
    doc.sites.push_back(site);
  }
  {
    auto before = doc;
    before.sites.pop_back();
    // Called for what it leaves on disk: certificates for all HTTPS sites except c.test. The
    // manager itself is dropped at once, and the router later starts from those files.
    ASSERT_TRUE(NewTLSManager(before, {.default_root = root}));
  }
  const fs::path filler = root / "certs/filler";
  {
    // The descriptor is closed at the end of this block. That matters later: removing a file frees
    // its space only when nobody still has it open.
    platform::UniqueFd fd(::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    const std::string block(4096, 'x');
    // A short write still counts as progress, so the loop goes on until a write stores nothing at
    // all.
    while (::write(fd.get(), block.data(), block.size()) > 0) {
    }
    // Shows that the loop ended because the disk is full and not through some other error. It is
    // read before the descriptor closes, since closing could change errno.
    ASSERT_EQ(errno, ENOSPC);
  }

  RouterOptions options;
  options.http_port = testing::FreePort();
  options.https_port = testing::FreePort();
  options.proxy.threads = 2;
  options.tls.default_root = root;
  options.tls.retry_interval = 100ms;
  auto router = Router::NewRouter(doc, options);
  router->StartListeners(doc);
  ASSERT_TRUE(testing::WaitUntil(
      10s, [&] { return !ServedCertificate(options.https_port, "a.test").empty(); }));
  EXPECT_NE(ServedCertificate(options.https_port, "b.test"), "");
  EXPECT_EQ(ServedCertificate(options.https_port, "c.test"), "");
  const ProxyHealth health = router->Health();
  // HTTPS can be up and report an error at the same time: ok speaks for the listener, while the
  // error names the one site that has no certificate.
  EXPECT_TRUE(health.https.ok);
  EXPECT_TRUE(health.https.error.starts_with("certificate for c.test: ")) << health.https.error;
  // Matches the system's text for ENOSPC, "No space left on device", so the cause must reach the
  // status.
  EXPECT_NE(health.https.error.find("space"), std::string::npos) << health.https.error;

  // Frees the space while the router runs. Neither a restart nor a reload follows, so c.test has
  // to come from a retry.
  fs::remove(filler);
  EXPECT_TRUE(testing::WaitUntil(
      10s, [&] { return !ServedCertificate(options.https_port, "c.test").empty(); }));
  EXPECT_EQ(router->Health().https.error, "");
}

// A full disk at start costs only the site whose certificate cannot be
// written; it is served once there is room again, with no restart.
TEST(RouterFullDisk, OnlyTheSiteWithoutACertificateWaitsForRoom) {
  // Taking a mount namespace and mounting a tmpfs need root, so this fails early with a clear
  // message.
  ASSERT_EQ(::geteuid(), 0u) << "mounts a file system: run as root";
  testing::TempDir dir;
  EXPECT_EQ(testing::RunTestInOwnProcess("RouterFullDisk.DISABLED_OnAFullFileSystem",
                                         {{"ZENTROVA_FULL_DISK_ROOT", dir.path().string()}}),
            "");
}

// The HTTPS redirect names only the site's own host, whatever the target;
// over TLS only the host the certificate was chosen for is served. An
// absolute-form target names the host, whatever the Host field says.
TEST_F(RouterFixture, RedirectTargetsAndTlsHostsTable) {
  auto options = Options();
  auto router = Router::NewRouter(Document(backend.port()), options);
  router->StartListeners(Document(backend.port()));
  ASSERT_TRUE(router->Health().http.ok);
  ASSERT_TRUE(router->Health().https.ok) << router->Health().https.error;
  // An empty server_name sends no TLS server name, and an empty location means the answer must
  // carry no Location header.
  struct Case {
    const char* name;
    bool tls;
    std::string server_name, request_line, host;
    int want;
    std::string location;
  };
  const Case cases[] = {
      {"origin form", false, "", "GET /a?b=1", "secure.test:8080", 301,
       "https://secure.test/a?b=1"},
      {"user info trick", false, "", "GET @evil.test/", "secure.test", 400, ""},
      {"absolute form", false, "", "GET http://secure.test/x?y=1", "evil.test", 301,
       "https://secure.test/x?y=1"},
      {"absolute form without path", false, "", "GET http://secure.test", "evil.test", 301,
       "https://secure.test/"},
      {"absolute form with query only", false, "", "GET https://SECURE.test:80?q=1", "evil.test",
       301, "https://secure.test/?q=1"},
      {"absolute form of another host", false, "", "GET http://evil.test/x", "secure.test", 404,
       ""},
      {"absolute form with user info", false, "", "GET http://secure.test@evil.test/",
       "secure.test", 400, ""},
      {"absolute form of another site over TLS", true, "secure.test", "GET https://plain.test/",
       "secure.test", 421, ""},
      {"two slashes stay a path", false, "", "GET //evil.test/", "secure.test", 301,
       "https://secure.test//evil.test/"},
      {"asterisk", false, "", "OPTIONS *", "secure.test", 400, ""},
      {"site over its own name", true, "secure.test", "GET /x", "Secure.Test:443", 200, ""},
      {"localhost without a name", true, "", "GET /", "localhost", 200, ""},
      {"127.0.0.1 with the localhost name", true, "localhost", "GET /", "127.0.0.1", 200, ""},
      {"site without https, no name", true, "", "GET /", "plain.test", 421, ""},
      {"site without https, localhost name", true, "localhost", "GET /", "plain.test", 421, ""},
      {"https site under the localhost name", true, "localhost", "GET /", "secure.test", 421, ""},
      {"another site under a site's name", true, "secure.test", "GET /", "plain.test", 421, ""},
      {"local name under a site's name", true, "secure.test", "GET /", "localhost", 421, ""},
  };
  for (const auto& tc : cases) {
    // A failed handshake would give status 0, so the 421 rows also show that TLS itself succeeded
    // and the refusal came as an HTTP answer.
    RawAnswer got =
        RawRequest(tc.tls ? options.https_port : options.http_port, tc.tls, tc.server_name,
                   tc.request_line + " HTTP/1.1\r\nHost: " + tc.host + "\r\n\r\n");
    EXPECT_EQ(got.status, tc.want) << tc.name;
    EXPECT_EQ(got.location, tc.location) << tc.name;
  }
}

// Every I/O thread keeps copies of the certificates it served: a
// certificate renewed by a reload is the one every thread serves next.
TEST_F(RouterFixture, RenewedCertificateIsServedOnEveryThread) {
  auto options = Options();
  // Atomic because the router's threads may read the clock while the test moves it. It is declared
  // before the router, so it outlives the lambda's reference to it.
  std::atomic<TimePoint> now{std::chrono::system_clock::now()};
  options.tls.now = [&now] { return now.load(); };
  const auto doc = Document(backend.port());
  auto router = Router::NewRouter(doc, options);
  router->StartListeners(doc);
  // 443 serves once the certificates are loaded.
  ASSERT_TRUE(testing::WaitUntil(
      10s, [&] { return !ServedCertificate(options.https_port, "secure.test").empty(); }));
  const fs::path cert_file = dir.path() / kDomainsFolder / "secure.test" / "cert.pem";
  const std::string issued = CertificateFile(cert_file);
  ASSERT_FALSE(issued.empty());
  // Connections go to the threads in turn: each serves it at least once.
  for (int i = 0; i < 2 * options.proxy.threads; ++i) {
    // With 2 threads this makes 4 connections, two for each thread.
    EXPECT_EQ(ServedCertificate(options.https_port, "secure.test"), issued) << i;
  }

  now = now.load() + std::chrono::days(340);  // within the renewal margin
  // The new certificate file is read right after this call, so the renewal must be on disk by the
  // time Reload returns.
  router->Reload(doc);
  const std::string renewed = CertificateFile(cert_file);
  // Without this check the loop below would also pass if nothing had been renewed.
  ASSERT_NE(renewed, issued);
  for (int i = 0; i < 2 * options.proxy.threads; ++i) {
    EXPECT_EQ(ServedCertificate(options.https_port, "secure.test"), renewed) << i;
  }
}

TEST_F(RouterFixture, BusyPortIsReportedAndBoundOnceFreed) {
  auto options = Options();
  // The test process itself holds the port, which is why the blocking process reported below must
  // be this one.
  auto holder = testing::LoopbackSocket::Listening(options.http_port);

  auto router = Router::NewRouter(Document(backend.port()), options);
  router->StartListeners(Document(backend.port()));
  ProxyHealth health = router->Health();
  EXPECT_FALSE(health.http.ok);
  EXPECT_EQ(health.http.blocked_pid, ::getpid());
  EXPECT_FALSE(health.http.blocked_process.empty());
  EXPECT_NE(health.http.error.find("address already in use"), std::string::npos)
      << health.http.error;
  auto json = ToJson(health);
  EXPECT_EQ(json.at("http").as_object().at("blockedPid").as_int64(), ::getpid());

  // From here on the router has to bind the port by itself; StartListeners is not called again.
  holder.Release();
  // The result is not used: the check after it reports a timeout.
  testing::WaitUntil(
      10s, [&] { return router->Health().http.ok; }, 20ms);
  EXPECT_TRUE(router->Health().http.ok);
  EXPECT_EQ(testing::Http(options.http_port, "GET", "/", {{"Host", "plain.test"}}).status, 200);
}

TEST_F(RouterFixture, LocalNamesGetTheDashboardAndItsData) {
  auto options = Options();
  auto router = Router::NewRouter(Document(backend.port()), options);
  router->StartListeners(Document(backend.port()));
  ASSERT_TRUE(router->Health().http.ok);
  auto request = [&](const char* method, const char* target, const char* host) {
    return testing::Http(options.http_port, method, target, {{"Host", host}});
  };

  auto data = request("GET", "/__zentrova/index.json", "localhost");
  EXPECT_EQ(data.status, 200);
  EXPECT_EQ(data.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(data.header("x-zentrova-endpoint"), "localhost-data");
  EXPECT_NE(data.body.find(R"("primaryDomain":"plain.test")"), std::string::npos) << data.body;
  EXPECT_EQ(data.body.back(), '\n');
  // Both paths and both local names give the same document, and the ":80" in the Host value does
  // not stop it from counting as local.
  EXPECT_EQ(request("GET", "/__zentrova/status.json", "127.0.0.1:80").body, data.body);

  auto head = request("HEAD", "/__zentrova/status.json", "localhost");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("cache-control"), "no-store");
  EXPECT_EQ(head.body, "");

  auto post = request("POST", "/__zentrova/index.json", "localhost");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "method not allowed\n");

  // Unlike the data endpoints, which refuse POST with 405, the dashboard page answers it.
  for (const char* method : {"GET", "POST"}) {
    auto page = request(method, "/", "localhost");
    EXPECT_EQ(page.status, 200) << method;
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8") << method;
    EXPECT_NE(page.body.find("href=\"http://plain.test/\""), std::string::npos) << page.body;
  }

  // The data path is special on local names only; under another host it is an unknown host like
  // any other target.
  auto unknown = request("GET", "/__zentrova/index.json", "nope.test");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "Zentrova router: unknown host nope.test\n");
}

// Another machine (the LAN, when it is open) gets the dashboard and its data
// without this machine's folders; this machine gets them whole.
TEST_F(RouterFixture, AnotherMachineSeesNoLocalFolders) {
  config::Config doc = Document(backend.port());
  const std::string folder = "/home/dev/sites/plain.test";
  // sites[1] is plain.test, the name the loop below looks for.
  doc.sites[1].path = folder;
  // No listeners are started. Route is called directly, so the client address can be one that a
  // loopback connection could never have.
  auto router = Router::NewRouter(doc, Options());
  struct Case {
    const char* client;
    bool folders;
  };
  for (const Case& c : {Case{"127.0.0.1:40000", true}, Case{"127.0.1.1:40000", true},
                        Case{"192.168.1.7:40000", false}, Case{"10.0.0.2:40000", false}}) {
    SCOPED_TRACE(c.client);
    for (const char* target : {"/__zentrova/index.json", "/"}) {
      const Decision d = router->Route(RequestHead("GET", target, "localhost", c.client, false));
      ASSERT_TRUE(std::holds_alternative<LocalResponse>(d)) << target;
      const std::string& body = std::get<LocalResponse>(d).body;
      // The site must be listed for every client, so a missing folder below cannot be explained by
      // an empty or different page.
      EXPECT_NE(body.find("plain.test"), std::string::npos) << target;
      EXPECT_EQ(body.find(folder) != std::string::npos, c.folders) << target << "\n" << body;
    }
  }
}

// A site whose server is stopped: nothing listens on its port, and the
// router answers a page that names the site and its server.
TEST_F(RouterFixture, StoppedServerGivesItsPage) {
  auto options = Options();
  // A free port that nobody listens on stands for the stopped server; the fixture's own backend is
  // not used.
  config::Config doc = Document(testing::FreePort());
  // The names contain markup characters, so the page must escape them.
  doc.web_servers[0].name = "Apache <main>";
  doc.sites[1].name = "Shop & <Co>";
  auto router = Router::NewRouter(doc, options);
  router->StartListeners(doc);
  auto res = testing::Http(options.http_port, "GET", "/page", {{"Host", "plain.test"}});
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(res.header("content-type"), "text/html; charset=utf-8");
  // This only shows that the router sends the page built from these two names. The literal strings
  // below check the escaping, which this comparison could not reveal.
  EXPECT_EQ(res.body, StoppedServerPage("Shop & <Co>", "Apache <main>"));
  for (const char* want : {"<h1>Shop &amp; &lt;Co&gt; is not running</h1>",
                           "Its web server, <strong>Apache &lt;main&gt;</strong>, is stopped.",
                           "<strong>Web Servers</strong> page of Zentrova"}) {
    EXPECT_NE(res.body.find(want), std::string::npos) << want << "\n" << res.body;
  }
  // HEAD keeps the 502 status but must come without the page.
  auto head = testing::Http(options.http_port, "HEAD", "/", {{"Host", "plain.test"}});
  EXPECT_EQ(head.status, 502);
  EXPECT_EQ(head.body, "");
  // A name no site has is not found.
  EXPECT_EQ(testing::Http(options.http_port, "GET", "/", {{"Host", "nope.test"}}).status, 404);
}

}  // namespace
}  // namespace zentrova::router
