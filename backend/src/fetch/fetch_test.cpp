#include "fetch/fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "testing/http_peer.h"
#include "testing/test_support.h"

namespace zentrova::fetch {
namespace {

using namespace std::chrono_literals;
using testing::HttpPeer;

// googletest builds a new fixture object for each test, so paths and request counts do not carry
// over from one test to the next.
struct FetchTest : ::testing::Test {
  HttpPeer peer;
};

TEST_F(FetchTest, CollectsTheBody) {
  peer.Serve("/x.json", 200, R"([{"id":"php-8.3"}])", {{"Content-Type", "application/json"}});
  auto res = Get(peer.Url("/x.json"), {.timeout = 15s});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->status_text, "200 OK");
  EXPECT_EQ(res->body, R"([{"id":"php-8.3"}])");
  EXPECT_EQ(peer.Requests("/x.json"), 1);
}

TEST_F(FetchTest, StreamsALargeBodyToTheSinkWithProgress) {
  testing::TempDir dir;
  // 3145745 bytes: far above the 1024 of max_body below, and not a round size, so a lost tail
  // would show.
  std::string content(3 * 1024 * 1024 + 17, '\0');
  // The fixed seed gives the same bytes on each run. They include zero bytes, so the body has to
  // travel as binary data and not as a C string.
  std::mt19937 random(7);
  for (auto& c : content) c = static_cast<char>(random());
  testing::WriteText(dir.path() / "a.zip", content);
  peer.ServeFile("/a.zip", dir.path() / "a.zip");

  std::string sink;
  int64_t last_received = 0, last_total = 0;
  bool monotonic = true;
  auto res = Get(peer.Url("/a.zip"), {.on_body = [&](std::string_view piece) -> Status {
                                        sink.append(piece);
                                        return {};
                                      },
                                      .on_progress =
                                          [&](int64_t received, int64_t total) {
                                            // Strictly greater, starting from 0: a call that
                                            // repeats the previous count, or a first call that
                                            // reports no bytes, fails the test.
                                            monotonic = monotonic && received > last_received;
                                            last_received = received;
                                            last_total = total;
                                          },
                                      .max_body = 1024});  // bounds only a collected body
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body.empty());
  // Compared with == inside EXPECT_TRUE, because EXPECT_EQ would print both 3 MB strings on a
  // mismatch.
  EXPECT_TRUE(sink == content);
  EXPECT_TRUE(monotonic);
  EXPECT_EQ(last_received, static_cast<int64_t>(content.size()));
  EXPECT_EQ(last_total, static_cast<int64_t>(content.size()));
}

TEST_F(FetchTest, ProgressTotalUnknownWithoutLength) {
  // No length is passed here, unlike in CancelDuringASlowBody, so the peer announces none and the
  // total must be reported as -1.
  peer.ServeSlow("/slow", "abc", 1ms);
  std::stop_source stop;
  // Starts at 0, which is neither -1 nor a plausible total, so the final check also proves that
  // on_progress was called.
  int64_t total = 0;
  auto res =
      Get(peer.Url("/slow"), {.stop = stop.get_token(), .on_progress = [&](int64_t, int64_t t) {
                                total = t;
                                // The stop comes from inside the callback, so Get must also notice
                                // a request made while it is delivering a piece.
                                stop.request_stop();
                              }});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(total, -1);
}

TEST_F(FetchTest, StatusOutside2xxIsAResult) {
  peer.Serve("/gone", 500, "broken\n");
  // Nothing is served at /missing, so the peer answers it with its own 404 page; /moved reaches
  // the same page through one redirect.
  peer.Redirect("/moved", "/missing");
  struct Case {
    const char* path;
    int status;
    std::string status_text, body;
  } cases[] = {
      {"/missing", 404, "404 Not Found", "404 page not found\n"},
      {"/gone", 500, "500 Internal Server Error", "broken\n"},
      {"/moved", 404, "404 Not Found", "404 page not found\n"},  // the final response's
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    bool sink_called = false;
    // A sink is given, yet the body must land in the result: on_body is reserved for 2xx, and the
    // text of an error reply stays readable for the caller.
    auto streamed = Get(peer.Url(c.path), {.on_body = [&](std::string_view) -> Status {
                          sink_called = true;
                          return {};
                        }});
    ASSERT_TRUE(streamed) << streamed.error().message();
    EXPECT_EQ(streamed->status, c.status);
    EXPECT_EQ(streamed->status_text, c.status_text);
    EXPECT_EQ(streamed->body, c.body);
    EXPECT_FALSE(sink_called);
  }
}

TEST_F(FetchTest, FollowsRedirectsUpToTheLimit) {
  // /r0 -> /r1 -> /r2 -> /r3 (absolute address) -> /end
  peer.Redirect("/r0", "/r1");
  // The hops use different status codes (301, 307, 308 and the peer's default), so each of them
  // has to be followed for /end to be reached.
  peer.Redirect("/r1", "/r2", 301);
  peer.Redirect("/r2", peer.Url("/r3"), 307);
  peer.Redirect("/r3", "/end", 308);
  peer.Serve("/end", 200, "arrived");
  peer.Redirect("/loop", "/loop");

  auto res = Get(peer.Url("/r0"));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status_text, "200 OK");
  EXPECT_EQ(res->body, "arrived");
  for (const char* path : {"/r0", "/r1", "/r2", "/r3", "/end"}) EXPECT_EQ(peer.Requests(path), 1);

  // /r0 to /r1, /r1 to /r2 and /r2 to /r3 use up the three redirects; the one from /r3 to /end
  // would be the fourth and fails the fetch.
  res = Get(peer.Url("/r0"), {.max_redirects = 3});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(res.error().message(), "Get \"" + peer.Url("/r0") + "\": stopped after 3 redirects");
  // Still the single request of the first fetch: the limit applies before the next address is
  // requested.
  EXPECT_EQ(peer.Requests("/end"), 1);

  res = Get(peer.Url("/loop"));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Get \"" + peer.Url("/loop") + "\": stopped after 10 redirects");
  // One original request plus the ten redirects followed by default makes 11; the eleventh
  // redirect reply is the one that fails.
  EXPECT_EQ(peer.Requests("/loop"), 11);
}

TEST_F(FetchTest, RefusesOtherSchemes) {
  peer.Redirect("/to-file", "file:///etc/passwd");
  // Aims at the peer's own port, so that the count of /x at the end covers this target.
  peer.Redirect("/to-ftp", "ftp://127.0.0.1:" + std::to_string(peer.port()) + "/x");
  peer.Redirect("/to-gopher", "gopher://127.0.0.1/");
  const std::string only_http = " refused: only http and https are followed";
  struct Case {
    std::string url;
    std::string message;  // after `Get "<url>": `
  } cases[] = {
      {"ftp://127.0.0.1/x", R"(unsupported protocol scheme "ftp")"},
      {"file:///etc/passwd", R"(unsupported protocol scheme "file")"},
      {"FILE:///etc/passwd", R"(unsupported protocol scheme "file")"},
      {"no address", "invalid address: "},
      {"", "invalid address: "},
      {peer.Url("/to-file"), R"(redirect to "file:///etc/passwd")" + only_http},
      {peer.Url("/to-ftp"),
       "redirect to \"ftp://127.0.0.1:" + std::to_string(peer.port()) + "/x\"" + only_http},
      {peer.Url("/to-gopher"), R"(redirect to "gopher://127.0.0.1/")" + only_http},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto res = Get(c.url);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), ErrorKind::kBadInput);
    // Only the start is compared, because "invalid address: " is followed by a reason that the
    // table does not fix. An upper-case scheme is expected in lower case in the reason, while the
    // quoted address keeps its spelling.
    EXPECT_TRUE(res.error().message().starts_with("Get \"" + c.url + "\": " + c.message))
        << res.error().message();
  }
  EXPECT_EQ(peer.Requests("/x"), 0);
}

TEST(AddressScopeTest, Table) {
  using enum AddressScope;
  struct Case {
    const char* address;
    AddressScope want;
  } cases[] = {
      {"127.0.0.1", kLoopback},
      {"127.255.3.4", kLoopback},
      {"0.0.0.0", kLoopback},
      {"::1", kLoopback},
      {"[::1]", kLoopback},
      {"::", kLoopback},
      {"::ffff:127.0.0.1", kLoopback},
      {"::ffff:7f00:2", kLoopback},
      {"169.254.169.254", kLinkLocal},
      {"fe80::1", kLinkLocal},
      {"fe80::1%eth0", kLinkLocal},
      {"febf:ffff::1", kLinkLocal},
      {"::ffff:169.254.0.1", kLinkLocal},
      {"128.0.0.1", kOther},
      {"169.255.0.1", kOther},
      {"10.1.2.3", kOther},
      {"fec0::1", kOther},
      {"2001:db8::1", kOther},
      {"::127.0.0.1", kOther},  // IPv4-compatible: not routed to this machine
      {"localhost", kOther},    // names are resolved first
      {"", kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(ScopeOf(c.address), c.want) << c.address;
}

// Plays the agent's API on a loopback port of its own.
struct OwnApiTest : FetchTest {
  // A second peer, so the forbidden port differs from that of `peer` and a redirect from one to
  // the other crosses ports on the same address.
  HttpPeer api;
  OwnApiPort api_port;
  // The port is known only once `api` has been constructed, which member order guarantees before
  // this body runs. Fetches get a pointer to api_port, so it has to outlive them; as a fixture
  // member it does.
  OwnApiTest() { api_port.Set(api.port()); }
};

TEST_F(OwnApiTest, NeverReachesTheAgentsOwnApi) {
  const std::string reload = api.Url("/v1/config/reload");
  const std::string own_api =
      "127.0.0.1 port " + std::to_string(api.port()) + " is the agent's own API";
  api.Serve("/v1/config/reload", 200, "reloaded");
  peer.Redirect("/to-api", reload);
  const std::string by_name =
      "http://localhost:" + std::to_string(api.port()) + "/v1/config/reload";
  peer.Redirect("/to-api-by-name", by_name);
  struct Case {
    std::string url;
    std::string message;  // after `Get "<url>": `
  } cases[] = {
      {reload, "refused: " + own_api},
      {peer.Url("/to-api"), "redirect to \"" + reload + "\" refused: " + own_api},
      {peer.Url("/to-api-by-name"), "redirect to \"" + by_name + "\" refused: " + own_api},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto res = Get(c.url, {.timeout = 15s, .own_api = &api_port});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), ErrorKind::kBadInput);
    EXPECT_EQ(res.error().message(), "Get \"" + c.url + "\": " + c.message);
  }
  // The path is served and would answer "reloaded", so zero requests show that the refusal comes
  // before anything is sent, not after the reply.
  EXPECT_EQ(api.Requests("/v1/config/reload"), 0);

  // Other loopback ports stay reachable.
  peer.Redirect("/next", "/end");
  peer.Serve("/end", 200, "arrived");
  // The same own_api is set, and both hops stay on the port of `peer`, so only the address and
  // port together may trigger the refusal.
  auto res = Get(peer.Url("/next"), {.timeout = 15s, .own_api = &api_port});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "arrived");
}

// `peer` plays a remote download host, downloads.example; `service` a
// loopback service that only this machine should reach, also under the name
// evil.example, which resolves to 127.0.0.1.
TEST_F(FetchTest, NoRedirectFromARemoteHostOntoLoopback) {
  HttpPeer service;
  const std::string remote = "http://downloads.example:" + std::to_string(peer.port());
  const std::string local = "http://127.0.0.1:" + std::to_string(service.port());
  const std::string evil = "http://evil.example:" + std::to_string(service.port());
  const FetchOptions options{
      .timeout = 15s,
      .resolve = {"downloads.example:" + std::to_string(peer.port()) + ":127.0.0.1",
                  "evil.example:" + std::to_string(service.port()) + ":127.0.0.1"},
      .scope_of = [&](std::string_view address, int port) {
        // The port decides: a connection to `peer` counts as remote, and other connections keep
        // their real scope, which makes `service` loopback.
        return port == peer.port() ? AddressScope::kOther : ScopeOf(address);
      }};
  service.Serve("/secret", 200, "secret");
  // Together with /back this forms a round trip: loopback to remote is allowed, remote to loopback
  // is refused at the last hop.
  service.Redirect("/out", remote + "/back");
  peer.Redirect("/to-address", local + "/secret");
  peer.Redirect("/to-name", evil + "/secret");
  peer.Redirect("/back", local + "/secret");
  const std::string why =
      " refused: it leads from a remote address to the loopback address 127.0.0.1";
  struct Case {
    std::string url;
    std::string message;  // after `Get "<url>": `
  } cases[] = {
      {remote + "/to-address", "redirect to \"" + local + "/secret\"" + why},
      {remote + "/to-name", "redirect to \"" + evil + "/secret\"" + why},
      // Started on loopback, left it: no way back.
      {local + "/out", "redirect to \"" + local + "/secret\"" + why},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto res = Get(c.url, options);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), ErrorKind::kBadInput);
    // The error begins with the address the fetch was given, while the quoted redirect target is
    // the hop that was refused; for /out these are two different addresses.
    EXPECT_EQ(res.error().message(), "Get \"" + c.url + "\": " + c.message);
  }
  EXPECT_EQ(service.Requests("/secret"), 0);
  // /back was requested once, by the case that started at /out. Leaving loopback was therefore
  // followed, and only the way back was refused.
  EXPECT_EQ(peer.Requests("/back"), 1);

  // From the remote host to itself is followed.
  peer.Redirect("/a", remote + "/b");
  peer.Serve("/b", 200, "b");
  auto res = Get(remote + "/a", options);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "b");
}

TEST_F(FetchTest, CancelDuringASlowBody) {
  // Pieces of 1024 bytes every 10 ms against an announced 1 GiB: the fourth piece reaches the 4096
  // bytes the canceller waits for, while the whole body would take hours.
  peer.ServeSlow("/slow.zip", std::string(1024, 'x'), 10ms, int64_t{1} << 30);
  std::stop_source stop;
  // Atomic because the progress callback writes it while the canceller thread reads it.
  std::atomic<int64_t> received = 0;
  std::thread canceller([&] {
    testing::WaitUntil(
        10s, [&] { return received.load() >= 4096; }, 1ms);
    stop.request_stop();
  });
  auto res = Get(peer.Url("/slow.zip"), {.stop = stop.get_token(),
                                         .on_body = [](std::string_view) -> Status { return {}; },
                                         .on_progress =
                                             [&](int64_t r, int64_t total) {
                                               EXPECT_EQ(total, int64_t{1} << 30);
                                               received = r;
                                             }});
  // Joined before the first ASSERT, which returns from the test on failure; destroying a
  // std::thread that is still joinable would terminate the whole test program.
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_GE(received.load(), 4096);  // stopped in the middle of the body
  EXPECT_EQ(res.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(res.error().message(), "Get \"" + peer.Url("/slow.zip") + "\": cancelled");
  EXPECT_TRUE(peer.WaitForIdle(10s));  // the connection was closed
}

// No byte arrives after the request: only a prompt wake-up of the transfer
// lets Get return before the test's own time limit.
TEST_F(FetchTest, CancelWhileAwaitingTheReply) {
  peer.Stall("/stall");
  std::stop_source stop;
  std::thread canceller([&] {
    // EXPECT and not ASSERT: if the request is not seen in time, the lambda must still go on to
    // request the stop, or Get, which has no timeout here, would keep waiting.
    EXPECT_TRUE(peer.WaitForRequests("/stall", 1, 10s));
    stop.request_stop();
  });
  auto res = Get(peer.Url("/stall"), {.stop = stop.get_token()});
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), ErrorKind::kCancelled);
}

TEST_F(FetchTest, CancelledBeforeItStarts) {
  peer.Serve("/x", 200, "x");
  std::stop_source stop;
  stop.request_stop();
  auto res = Get(peer.Url("/x"), {.stop = stop.get_token()});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), ErrorKind::kCancelled);
  // A stop requested beforehand must prevent the request itself, not merely discard its reply.
  EXPECT_EQ(peer.Requests("/x"), 0);
}

// TCP connections to 127.0.0.1:port in SYN-SENT.
int Connecting(int port) {
  int count = 0;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  char remote[32];
  std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string sl, local, rem, state;
    fields >> sl >> local >> rem >> state;
    // The table's heading line passes through here too, but its third word is no address, so it is
    // not counted.
    if (rem == remote && state == "02") ++count;
  }
  return count;
}

// A port on 127.0.0.1 where a connect stays pending: a listener that never
// accepts and whose queue is full drops further connection requests.
class PendingPort {
 public:
  PendingPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0, so the kernel picks a free port at bind; getsockname writes it back
    // into addr, which the fillers then connect to.
    socklen_t len = sizeof addr;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(listener_, 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Linux still queues a connection with a backlog of 0, so one filler would not be enough; the
    // surplus ones stay pending.
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, since a connect that finds the queue full would otherwise hang the
      // constructor.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
      // Kept open until the destructor: closing a pending filler would remove it from the SYN-SENT
      // count and make the baseline too high.
      fillers_.push_back(fd);
    }
    // Fillers that did not fit are in SYN-SENT already (loopback answers
    // within connect).
    fillers_connecting_ = Connecting(port_);
  }
  ~PendingPort() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // Waits until a connection other than the fillers is pending.
  bool WaitForClient(std::chrono::milliseconds bound) const {
    // Compares with the baseline: with 3 fillers pending, the wait ends when the count reaches 4.
    // Another connection to the same port would count as well, so each test uses its own
    // PendingPort.
    return testing::WaitUntil(
        bound, [this] { return Connecting(port_) > fillers_connecting_; }, 5ms);
  }

 private:
  // Created by the member initialiser, so the socket exists before the constructor body binds it.
  int listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port_ = 0;
  std::vector<int> fillers_;
  int fillers_connecting_ = 0;
};

TEST_F(FetchTest, CancelWhileConnecting) {
  PendingPort pending;
  std::stop_source stop;
  std::thread canceller([&] {
    EXPECT_TRUE(pending.WaitForClient(10s));
    stop.request_stop();
  });
  // The connection bound is far longer than the canceller's 10s wait, so it cannot end the fetch
  // first and turn the expected kCancelled into kTimeout.
  auto res = Get(pending.Url(), {.connect_timeout = 100s, .stop = stop.get_token()});
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), ErrorKind::kCancelled) << res.error().message();
}

TEST_F(FetchTest, ConnectTimeOut) {
  PendingPort pending;
  // Both bounds are set, and the shorter connection bound must win; the message names its 200ms
  // and not the 15s of the whole exchange.
  auto res = Get(pending.Url(), {.timeout = 15s, .connect_timeout = 200ms});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(res.error().message(),
            "Get \"" + pending.Url() + "\": connection timed out after 200ms");
}

TEST_F(FetchTest, WholeExchangeTimeOut) {
  peer.ServeSlow("/slow", "x", 5ms);
  peer.Stall("/stall");
  // /slow keeps delivering bytes and /stall sends none. The bound must end both, so arriving data
  // may not extend it.
  for (const char* path : {"/slow", "/stall"}) {
    SCOPED_TRACE(path);
    auto res = Get(peer.Url(path), {.timeout = 300ms});
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), ErrorKind::kTimeout);
    EXPECT_EQ(res.error().message(), "Get \"" + peer.Url(path) + "\": timed out after 300ms");
  }
}

TEST_F(FetchTest, RefusedConnection) {
  // The socket holds its port until the test ends, so no other server can take the port and answer
  // in place of the refusal.
  auto closed = testing::LoopbackSocket::BoundOnly(0);
  std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/x.json";
  auto res = Get(url);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(res.error().message(), "Get \"" + url + "\": connect to 127.0.0.1 port " +
                                       std::to_string(closed.port()) + ": connection refused");
}

TEST_F(FetchTest, SinkErrorsAndTheBodyBound) {
  peer.Serve("/big", 200, std::string(4096, 'b'));
  auto res = Get(peer.Url("/big"), {.on_body = [](std::string_view) -> Status {
                   return Fail(ErrorKind::kInternal, "write tmp.zip: no space");
                 }});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "write tmp.zip: no space");  // as the sink said it

  // The bound is inclusive: the 4096-byte body fails at 4095 and passes at 4096 below.
  res = Get(peer.Url("/big"), {.max_body = 4095});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), ErrorKind::kInternal);
  EXPECT_EQ(res.error().message(),
            "Get \"" + peer.Url("/big") + "\": response body larger than 4095 bytes");

  res = Get(peer.Url("/big"), {.max_body = 4096});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.size(), 4096u);
}

TEST_F(FetchTest, PostSendsTheBodyAndItsHeaders) {
  peer.Serve("/events", 202, "accepted");
  auto res = Post(peer.Url("/events"), R"({"n":1})",
                  {.direct = true, .headers = {"Content-Type: application/json", "X-Key: k1"}});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 202);
  EXPECT_EQ(res->body, "accepted");
  auto got = peer.ReceivedFor("/events");
  // ASSERT, because got[0] below would be out of range if no request had arrived.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].body, R"({"n":1})");
  // The peer's record is looked up by lower-case names, although the headers were sent as
  // "Content-Type" and "X-Key".
  EXPECT_EQ(got[0].headers["content-type"], "application/json");
  EXPECT_EQ(got[0].headers["x-key"], "k1");

  // The scheme rule holds for Post too, and its errors begin with "Post" instead of "Get".
  auto refused = Post("ftp://127.0.0.1/x", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            R"(Post "ftp://127.0.0.1/x": unsupported protocol scheme "ftp")");
}

TEST_F(FetchTest, AStalledBodyAndAnOversizedStreamFail) {
  // One byte, then nothing: the stall bound ends it long before the
  // whole-exchange bound would.
  peer.ServeSlow("/stall", "x", 10s);
  const auto started = std::chrono::steady_clock::now();
  // The peer pauses 10s between pieces, so the 300ms without data run out first.
  auto res = Get(peer.Url("/stall"), {.timeout = 60s,
                                      .on_body = [](std::string_view) { return Status{}; },
                                      .stall_timeout = 300ms});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(res.error().message(),
            "Get \"" + peer.Url("/stall") + "\": stalled: nothing received for 300ms");
  // 5s lies below both the peer's 10s pause and the 60s timeout, so finishing sooner proves that
  // the stall bound ended the fetch.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  peer.Serve("/big", 200, std::string(4096, 'b'));
  size_t seen = 0;
  res = Get(peer.Url("/big"), {.on_body =
                                   [&](std::string_view piece) {
                                     seen += piece.size();
                                     return Status{};
                                   },
                               .max_streamed = 4000});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "Get \"" + peer.Url("/big") + "\": response body larger than 4000 bytes");
  // Not an exact count: the piece that would pass 4000 is withheld, and how the body is split into
  // pieces is not fixed. If all 4096 bytes came as one piece, the sink would see 0.
  EXPECT_LE(seen, 4000u);
}

// A TLS peer on 127.0.0.1 with a throwaway self-signed certificate for the
// address 127.0.0.1.
class TlsPeer {
 public:
  // Creates key and certificate first, then starts the server with them. A failure at any step
  // leaves pid_ or port_ at 0, which ok() reports, so a test has to check ok() before using Url().
  explicit TlsPeer(const std::filesystem::path& dir) : cert_(dir / "cert.pem") {
    auto made = platform::RunCommand(
        {.program = "/usr/bin/openssl",
         .args = {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                  "subjectAltName=IP:127.0.0.1", "-keyout", (dir / "key.pem").string(), "-out",
                  cert_.string()}},
        30s);
    if (!made || made->status.code != 0) return;
    port_ = testing::FreePort();
    // With -www, s_server answers a GET with a status page, which gives the trusted fetch its 200.
    auto child = platform::Spawn(
        {.program = "/usr/bin/openssl",
         .args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port_), "-cert",
                  cert_.string(), "-key", (dir / "key.pem").string(), "-www", "-quiet"}});
    if (!child) return;
    pid_ = child->pid;
    // Clears only the port: ok() turns false, but pid_ stays set so that the destructor still ends
    // the child.
    if (!testing::WaitForPort(port_, 10s)) port_ = 0;
  }
  ~TlsPeer() {
    // pid_ is 0 when no server was started, and then there is nothing to end. Otherwise the kill
    // comes before the wait, because the server does not exit by itself and has to be reaped
    // afterwards.
    if (pid_ > 0) {
      // Clean-up of our own child: nothing to report.
      (void)platform::KillProcessGroup(pid_, platform::Signal::kKill);
      (void)platform::WaitChild(pid_);
    }
  }
  bool ok() const { return pid_ > 0 && port_ > 0; }
  const std::filesystem::path& cert() const { return cert_; }
  std::string Url(std::string_view host) const {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + "/";
  }

 private:
  std::filesystem::path cert_;
  int port_ = 0;
  int pid_ = 0;
};

TEST(FetchTlsTest, VerifiesTheCertificateAndTheHostName) {
  if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
  testing::TempDir dir;
  // Declared after `dir`, so it is destroyed first: the server has ended before the directory with
  // its certificate and key goes away.
  TlsPeer tls(dir.path());
  ASSERT_TRUE(tls.ok());

  // Without ca_file the system's authorities apply, and a self-signed certificate is not among
  // them.
  auto untrusted = Get(tls.Url("127.0.0.1"), {.timeout = 15s});
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind(), ErrorKind::kUnavailable);
  EXPECT_NE(untrusted.error().message().find("certificate"), std::string::npos)
      << untrusted.error().message();

  // The only change from the fetch above is ca_file, so the earlier failure came from missing
  // trust and not from the server.
  auto trusted = Get(tls.Url("127.0.0.1"), {.timeout = 15s, .ca_file = tls.cert()});
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(trusted->status, 200);

  // The same trusted certificate does not name "localhost".
  auto other_name = Get(tls.Url("localhost"), {.timeout = 15s, .ca_file = tls.cert()});
  ASSERT_FALSE(other_name);
  EXPECT_EQ(other_name.error().kind(), ErrorKind::kUnavailable);
  std::string prefix = "Get \"" + tls.Url("localhost") + "\": ";
  ASSERT_TRUE(other_name.error().message().starts_with(prefix)) << other_name.error().message();
  // The search starts after the prefix, so the word has to appear in the reason and not in the
  // quoted address.
  EXPECT_NE(other_name.error().message().find("certificate", prefix.size()), std::string::npos)
      << other_name.error().message();
}

}  // namespace
}  // namespace zentrova::fetch
