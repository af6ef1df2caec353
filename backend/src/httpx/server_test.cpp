#include "httpx/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "httpx/frame.h"
#include "platform/fd.h"
#include "testing/test_support.h"

namespace zentrova::httpx {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;
using zentrova::testing::Http;
using Clock = std::chrono::steady_clock;

// A server serving on a thread of its own until the object ends.
class Running {
 public:
  explicit Running(Handler handler, ServerOptions options = {})
      : server_(std::move(handler), options) {
    EXPECT_TRUE(server_.Listen("127.0.0.1", 0));
    serving_ = std::thread([this] {
      serve_tid_ = ::gettid();
      EXPECT_TRUE(server_.Serve());
    });
  }
  ~Running() {
    server_.Close();
    serving_.join();
  }
  Server& server() { return server_; }
  int port() const { return server_.port(); }
  // How often the Serve thread has slept and woken again so far.
  long ServeWakeUps() const {
    while (serve_tid_ == 0) std::this_thread::yield();
    std::string status =
        zentrova::testing::ReadText("/proc/self/task/" + std::to_string(serve_tid_) + "/status");
    auto at = status.find("voluntary_ctxt_switches:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 24));
  }

 private:
  Server server_;
  std::atomic<pid_t> serve_tid_{0};
  std::thread serving_;
};

UniqueFd Connect(int port) {
  UniqueFd fd = zentrova::testing::ConnectLoopback(port);
  EXPECT_TRUE(fd.valid());
  return fd;
}

void Send(const UniqueFd& fd, std::string_view bytes) {
  ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

struct Received {
  std::string bytes;
  bool closed = false;  // the server closed the connection
};

// Reads until `want` bytes came, the server closed the connection, or the
// bound passed.
Received Receive(const UniqueFd& fd, std::chrono::milliseconds bound, size_t want = SIZE_MAX) {
  Received r;
  auto deadline = Clock::now() + bound;
  while (r.bytes.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd.get(), POLLIN, 0};
    if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(fd.get(), buf, std::min(sizeof buf, want - r.bytes.size()), 0);
    if (n <= 0) {
      r.closed = true;
      break;
    }
    r.bytes.append(buf, static_cast<size_t>(n));
  }
  return r;
}

// Whether the server has closed the connection by now, without waiting.
bool ClosedNow(const UniqueFd& fd) {
  pollfd p{fd.get(), POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1;
}

// The server's handler threads now in this process.
int HandlerThreads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (zentrova::testing::ReadText(task.path() / "comm") == "api-handler\n") ++count;
  }
  return count;
}

bool WaitForHandlerThreads(int want, std::chrono::milliseconds bound) {
  return testing::WaitUntil(bound, [want] { return HandlerThreads() == want; });
}

std::string SimpleReply(const std::string& status_line, const std::string& text) {
  // A busy server asks the client to come back.
  const std::string retry = status_line.starts_with("503") ? "Retry-After: 1\r\n" : "";
  return "HTTP/1.1 " + status_line +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n" + retry +
         "Content-Length: " + std::to_string(text.size() + 1) + "\r\n\r\n" + text + "\n";
}

// Handlers that wait until released (at most 10 s, so a failed test ends).
class Gate {
 public:
  void Pass() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++waiting_;
    cv_.SignalAll();
    const auto deadline = Clock::now() + 10s;
    while (!open_) {
      if (!cv_.WaitUntil(deadline)) return;
    }
  }
  bool WaitForWaiting(int n) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    const auto deadline = Clock::now() + 10s;
    while (waiting_ < n) {
      if (!cv_.WaitUntil(deadline)) return waiting_ >= n;
    }
    return true;
  }
  void Open() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    open_ = true;
    cv_.SignalAll();
  }

 private:
  Mutex mu_;
  CondVar cv_{mu_};
  int waiting_ GUARDED_BY(mu_) = 0;
  bool open_ GUARDED_BY(mu_) = false;
};

TEST(ServerTest, ServesRepliesAndFreesThePortOnClose) {
  Server server([](const Request& r, Response& w) {
    w.headers.Set("X-Path", r.path);
    w.body = r.method + " " + r.QueryParam("q") + " " + r.body;
  });
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  int port = server.port();
  ASSERT_GT(port, 0);
  std::thread serving([&] { EXPECT_TRUE(server.Serve()); });

  auto res = Http(port, "POST", "/a%20b?q=x%2By&z=1", {}, "payload");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("x-path"), "/a%20b");
  EXPECT_EQ(res.body, "POST x+y payload");
  EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");

  server.Close();
  serving.join();
  EXPECT_TRUE(zentrova::testing::WaitForPortClosed(port, std::chrono::seconds(2)));
}

TEST(ServerTest, SecondListenerOnSamePortFailsWithBindError) {
  Server first([](const Request&, Response&) {});
  ASSERT_TRUE(first.Listen("127.0.0.1", 0));
  Server second([](const Request&, Response&) {});
  auto s = second.Listen("127.0.0.1", first.port());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "listen tcp 127.0.0.1:" + std::to_string(first.port()) +
                                     ": bind: address already in use");
  EXPECT_EQ(s.error().kind(), ErrorKind::kConflict);
}

// One keep-alive connection: 100-continue, a HEAD without its body, and a
// request that closes; each request knows the client's account.
TEST(ServerTest, KeepAliveExchange) {
  Mutex mu;
  std::vector<std::optional<unsigned>> accounts;
  Running api([&](const Request& r, Response& w) {
    {
      MutexLock lock(mu);
      accounts.push_back(r.client_account);
    }
    w.body = r.method + " " + r.body;
  });
  auto fd = Connect(api.port());
  struct Step {
    std::string send;
    std::string reply;
  };
  const Step steps[] = {
      {"POST /a HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 100 Continue\r\n\r\n"},
      {"hi",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
       "7\r\n\r\nPOST hi"},
      {"POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "Chunked\r\n\r\n1\r\nh\r\n1;x=y\r\ni\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
       "7\r\n\r\nPOST hi"},
      {"HEAD /a HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
       "5\r\n\r\n"},
      {"GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
       "close\r\nContent-Length: 4\r\n\r\nGET "},
  };
  for (const auto& step : steps) {
    Send(fd, step.send);
    EXPECT_EQ(Receive(fd, 5s, step.reply.size()).bytes, step.reply) << step.send;
  }
  auto rest = Receive(fd, 5s);
  EXPECT_EQ(rest.bytes, "");
  EXPECT_TRUE(rest.closed);
  MutexLock lock(mu);
  EXPECT_EQ(accounts, std::vector<std::optional<unsigned>>(4, ::geteuid()));
}

TEST(ServerTest, HeadsAndBodiesOverTheLimitsOrMalformed) {
  std::atomic<int> calls = 0;
  Running api([&](const Request&, Response&) { ++calls; });
  struct Case {
    std::string head;
    std::string reply;
  };
  const Case cases[] = {
      {"PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 16777217\r\n\r\n",
       SimpleReply("413 Payload Too Large", "Payload Too Large")},
      {"PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999\r\n\r\n",
       SimpleReply("413 Payload Too Large", "Payload Too Large")},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(40 * 1024, 'x') + "\r\n\r\n",
       SimpleReply("431 Request Header Fields Too Large", "Request Header Fields Too Large")},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(70 * 1024, 'x') + "\r\n\r\n",
       SimpleReply("431 Request Header Fields Too Large", "Request Header Fields Too Large")},
      {"GET / HTTP/1.1\r\nBad Field: x\r\n\r\n", SimpleReply("400 Bad Request", "Bad Request")},
      {"PUT / HTTP/1.1\r\nHost: h\r\nContent-Length: ten\r\n\r\n",
       SimpleReply("400 Bad Request", "Bad Request")},
      // Malformed chunks: a size that is not hex, data longer than its size.
      {"PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n",
       SimpleReply("400 Bad Request", "Bad Request")},
      {"PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n",
       SimpleReply("400 Bad Request", "Bad Request")},
      // Transfer codings other than exactly chunked: the body's end is
      // unknown (400) or it needs a coding not implemented (501). Either way
      // the bytes after the head never pass for a next request.
      {"PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n"
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       SimpleReply("400 Bad Request", "Bad Request")},
      {"PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       SimpleReply("400 Bad Request", "Bad Request")},
      {"PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
       SimpleReply("400 Bad Request", "Bad Request")},
      {"PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       SimpleReply("400 Bad Request", "Bad Request")},
      {"PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "5\r\n\r\n0\r\n\r\n",
       SimpleReply("400 Bad Request", "Bad Request")},
      {"PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       SimpleReply("501 Not Implemented", "Not Implemented")},
      {"PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       SimpleReply("501 Not Implemented", "Not Implemented")},
  };
  for (const auto& c : cases) {
    auto fd = Connect(api.port());
    Send(fd, c.head);
    auto got = Receive(fd, 5s);
    EXPECT_EQ(got.bytes, c.reply) << c.head.substr(0, 60);
    EXPECT_TRUE(got.closed);
  }
  EXPECT_EQ(Http(api.port(), "GET", "/").status, 200);
  EXPECT_EQ(calls, 1);
}

TEST(ServerTest, IdleConnectionsOverTheBoundAreShedOldestFirst) {
  Running api([](const Request&, Response& w) { w.body = "ok"; });
  const int bound = ServerOptions{}.max_connections;
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 300; ++i) idle.push_back(Connect(api.port()));

  auto start = Clock::now();
  auto res = Http(api.port(), "GET", "/");
  EXPECT_EQ(res.status, 200) << res.error;
  EXPECT_LT(Clock::now() - start, 10s) << "answered without waiting for an idle time-out (30 s)";

  // Each connection over the bound, the fresh one too, closed the one idle
  // the longest: the first ones, in order.
  int shed = 300 - bound + 1;
  EXPECT_TRUE(Receive(idle[shed - 1], 5s).closed);
  int first_open = 0;
  while (first_open < 300 && ClosedNow(idle[first_open])) ++first_open;
  EXPECT_EQ(first_open, shed);
  for (int i = first_open; i < 300; ++i) EXPECT_FALSE(ClosedNow(idle[i])) << "connection " << i;
}

// At the bound, a connection with no whole request head makes room for a new
// one: the one idle the longest after a reply, else the one whose head began
// the earliest. A request in its handler or being answered keeps its
// connection.
TEST(ServerTest, StalledHeadsAreShedOldestFirstAtTheBound) {
  Gate gate;
  const std::string big(32 * 1024 * 1024, 'b');  // more than loopback buffers hold
  Running api(
      [&](const Request& r, Response& w) {
        if (r.path == "/wait") gate.Pass();
        w.body = r.path == "/big" ? big : r.path;
      },
      // A handler thread ends right after it gave its connection back, so
      // the test sees when a connection turned idle.
      {.max_connections = 8, .handler_idle_timeout = 1ms});
  auto reply = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };

  auto handled = Connect(api.port());
  Send(handled, "GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(gate.WaitForWaiting(1));
  auto answered = Connect(api.port());  // its client reads nothing for now
  Send(answered, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string answered_bytes = Receive(answered, 5s, 1).bytes;
  ASSERT_EQ(answered_bytes.size(), 1u) << "the reply has begun";

  std::vector<UniqueFd> stalled;
  for (int i = 0; i < 6; ++i) {
    stalled.push_back(Connect(api.port()));
    Send(stalled.back(), i % 2 == 0 ? "G" : "GET /x HTTP/1.1\r\nHost: h\r\n");
  }
  // Three new clients connect before any sends: each closes the oldest
  // stalled head (a new connection's head counts from its accept), and all
  // three are served.
  std::vector<UniqueFd> fresh;
  for (int i = 0; i < 3; ++i) fresh.push_back(Connect(api.port()));
  for (auto& fd : fresh) {  // one after another, so they turn idle in order
    Send(fd, "GET /new HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(Receive(fd, 5s, reply("/new").size()).bytes, reply("/new"));
    // A connection turns idle once its handler thread has waited
    // next_request_wait for a next request and given it back; with the next
    // client's request under way before that, the two threads' give-backs
    // could come in either order. The next client starts once the thread has
    // ended, which it does only after its give-back (the one left holds
    // /wait).
    ASSERT_TRUE(WaitForHandlerThreads(1, 10s));
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Receive(stalled[i], 5s).closed) << "stalled " << i;
  for (int i = 3; i < 6; ++i) EXPECT_FALSE(ClosedNow(stalled[i])) << "stalled " << i;
  EXPECT_FALSE(ClosedNow(handled));

  // The three are idle now; the one idle the longest goes before an older
  // stalled head.
  auto last = Connect(api.port());
  Send(last, "GET /last HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_EQ(Receive(last, 5s, reply("/last").size()).bytes, reply("/last"));
  EXPECT_TRUE(Receive(fresh[0], 5s).closed);
  for (int i = 3; i < 6; ++i) EXPECT_FALSE(ClosedNow(stalled[i])) << "stalled " << i;
  EXPECT_FALSE(ClosedNow(fresh[1]));

  gate.Open();
  EXPECT_EQ(Receive(handled, 5s, reply("/wait").size()).bytes, reply("/wait"));
  const std::string whole = reply(big);
  answered_bytes += Receive(answered, 20s, whole.size() - 1).bytes;
  EXPECT_EQ(answered_bytes.size(), whole.size());
  EXPECT_TRUE(answered_bytes == whole);
}

// Routes match the path as sent: an escaped character is not the character.
TEST(ServerTest, RoutesMatchThePathAsSent) {
  Mux mux;
  mux.Handle({"/v1/health", Method::kAny},
             [](const Request& r, Response& w) { w.body = "health " + r.QueryParam("q"); });
  Running api([&mux](const Request& r, Response& w) { mux.Serve(r, w); });
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/v1/health", 200, "health "},
      {"/v1/health?q=a%2Fb+c", 200, "health a/b c"},  // query values decoded as before
      {"/v1%2Fhealth", 404, "404 page not found\n"},
      {"/v1%2fhealth", 404, "404 page not found\n"},
      {"/v1/h%65alth", 404, "404 page not found\n"},
      {"/v1/health%3Fq=x", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto res = Http(api.port(), "GET", c.target);
    EXPECT_EQ(res.status, c.status) << c.target << " " << res.error;
    EXPECT_EQ(res.body, c.body) << c.target;
  }
}

TEST(ServerTest, SlowOrIdleConnectionsAreClosedAfterTheirTimeOut) {
  // Long enough that a client sends its request before its head time-out
  // even on a loaded machine.
  Running api([](const Request& r, Response& w) { w.body = r.path; },
              {.head_timeout = 500ms, .idle_timeout = 500ms, .io_timeout = 500ms});
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\n/a";
  struct Case {
    std::string name;
    std::vector<std::string> sends;  // 100 ms apart
    std::string reply;               // before the close
  };
  const Case cases[] = {
      {"nothing sent", {}, ""},
      {"head begun", {"GET /a HTTP/1.1\r\n"}, ""},
      {"head dribbled", {"G", "E", "T", " ", "/", "a", " ", "H", "T", "T", "P", "/", "1"}, ""},
      {"body short", {"PUT /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"}, ""},
      {"idle after a reply", {"GET /a HTTP/1.1\r\nHost: h\r\n\r\n"}, reply},
      {"next head begun", {"GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\n"}, reply},
  };
  for (const auto& c : cases) {
    auto fd = Connect(api.port());
    for (const auto& bytes : c.sends) {
      if (&bytes != &c.sends.front()) std::this_thread::sleep_for(100ms);
      // Fails once the server has closed the connection.
      (void)::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // A dribbled head does not stretch the time-out: the connection closed
    // long before its last byte, which a time-out counted from each byte
    // would have kept open for another 500 ms.
    if (c.sends.size() > 1) {
      EXPECT_TRUE(ClosedNow(fd)) << c.name;
    }
    auto got = Receive(fd, 5s);
    EXPECT_TRUE(got.closed) << c.name;
    EXPECT_EQ(got.bytes, c.reply) << c.name;
  }
  EXPECT_EQ(Http(api.port(), "GET", "/a").body, "/a");
}

TEST(ServerTest, HandlerCallsTheSameServer) {
  int port = 0;
  Running api([&port](const Request& r, Response& w) {
    if (r.path == "/inner") {
      w.body = "inner";
      return;
    }
    auto inner = Http(port, "GET", "/inner");
    w.status = inner.status;
    w.body = "outer+" + inner.body;
  });
  port = api.port();
  auto res = Http(port, "GET", "/outer");
  EXPECT_EQ(res.status, 200) << res.error;
  EXPECT_EQ(res.body, "outer+inner");
}

// Handler threads are the server's: every one has ended (its thread-local
// objects destroyed) by the time Serve returns.
TEST(ServerTest, ServeReturnsAfterEveryHandlerThreadEnded) {
  static std::atomic<int> ended{0};
  struct EndMark {
    ~EndMark() { ended.fetch_add(1); }
  };
  ended = 0;
  constexpr int kRequests = 6;
  Mutex mu;
  std::set<std::thread::id> handler_threads;
  {
    Running api([&](const Request&, Response& w) {
      thread_local EndMark mark;
      (void)mark;
      {
        MutexLock lock(mu);
        handler_threads.insert(std::this_thread::get_id());
      }
      w.body = "ok";
    });
    std::vector<std::thread> clients;
    for (int i = 0; i < kRequests; ++i) {
      clients.emplace_back([&] { EXPECT_EQ(Http(api.port(), "GET", "/").body, "ok"); });
    }
    for (auto& c : clients) c.join();
  }
  EXPECT_GE(handler_threads.size(), 1u);
  EXPECT_EQ(ended.load(), static_cast<int>(handler_threads.size()));
}

// A request that comes after the last reply runs on the thread that served
// it, whether on the same connection or a new one; a thread left idle ends,
// and the next request starts one again.
TEST(ServerTest, HandlerThreadsAreReusedAndEndWhenIdle) {
  Mutex mu;
  std::set<pid_t> threads;
  Running api(
      [&](const Request&, Response& w) {
        MutexLock lock(mu);
        threads.insert(::gettid());
        w.body = "ok";
      },
      // Long enough that no pause of a loaded machine between two requests
      // ends the thread.
      {.handler_idle_timeout = 3s});
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nok";
  // One-request connections first: a thread that waits for a keep-alive
  // connection's next request is not taken for another connection's below
  // the bound.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Http(api.port(), "GET", "/").body, "ok");
  auto fd = Connect(api.port());
  for (int i = 0; i < 5; ++i) {
    Send(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(Receive(fd, 5s, reply.size()).bytes, reply);
  }
  fd.reset();
  {
    MutexLock lock(mu);
    EXPECT_EQ(threads.size(), 1u);
  }
  EXPECT_EQ(HandlerThreads(), 1);

  EXPECT_TRUE(WaitForHandlerThreads(0, 15s));
  EXPECT_EQ(Http(api.port(), "GET", "/").body, "ok");
  EXPECT_EQ(HandlerThreads(), 1);
  MutexLock lock(mu);
  EXPECT_EQ(threads.size(), 2u);
}

// A handler that calls the server while other handlers hold threads gets its
// answer from a thread of its own, or a 503 when none is left: it never
// waits for a thread it holds itself.
TEST(ServerTest, HandlerCallingTheServerGetsAThreadOrA503) {
  struct Case {
    int held;  // handlers waiting, out of 4
    int status;
    std::string body;
  };
  const Case cases[] = {
      {0, 200, "outer+inner"},
      {2, 200, "outer+inner"},  // the inner call takes the last thread
      {3, 503, "outer+Service Unavailable\n"},
  };
  for (const auto& c : cases) {
    Gate gate;
    int port = 0;
    Running api(
        [&](const Request& r, Response& w) {
          if (r.path == "/wait") return gate.Pass();
          if (r.path == "/inner") {
            w.body = "inner";
            return;
          }
          auto inner = Http(port, "GET", "/inner");
          w.status = inner.status;
          w.body = "outer+" + inner.body;
        },
        {.max_handlers = 4});
    port = api.port();
    // Idle threads from earlier requests change nothing.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Http(port, "GET", "/inner").body, "inner");
    std::vector<std::thread> held;
    for (int i = 0; i < c.held; ++i) held.emplace_back([&] { Http(port, "GET", "/wait"); });
    ASSERT_TRUE(gate.WaitForWaiting(c.held));
    auto start = Clock::now();
    auto res = Http(port, "GET", "/outer");
    EXPECT_EQ(res.status, c.status) << c.held << " " << res.error;
    EXPECT_EQ(res.body, c.body) << c.held;
    EXPECT_LT(Clock::now() - start, 5s) << c.held;
    gate.Open();
    for (auto& t : held) t.join();
  }
}

TEST(ServerTest, HandlersOverTheBoundAreAnswered503) {
  Gate gate;
  Running api(
      [&](const Request& r, Response& w) {
        if (r.path == "/wait") gate.Pass();
        w.body = r.path;
      },
      {.max_handlers = 1});
  testing::HttpResponse waited;
  std::thread waiting([&] { waited = Http(api.port(), "GET", "/wait"); });
  ASSERT_TRUE(gate.WaitForWaiting(1));

  auto fd = Connect(api.port());
  Send(fd, "GET /other HTTP/1.1\r\nHost: h\r\n\r\n");
  auto refused = Receive(fd, 5s);
  EXPECT_EQ(refused.bytes, SimpleReply("503 Service Unavailable", "Service Unavailable"));
  EXPECT_TRUE(refused.closed);

  gate.Open();
  waiting.join();
  EXPECT_EQ(waited.body, "/wait");
  EXPECT_EQ(Http(api.port(), "GET", "/other").body, "/other");
}

// Out of descriptors, the client's account cannot be looked up: the
// request is answered 503 with Retry-After, never closed as a stranger's;
// once descriptors are free again, the next is served.
TEST(ServerTest, AnAccountLookUpOutOfDescriptorsIsAnsweredBusy) {
  Running api([](const Request& r, Response& w) { w.body = r.path; },
              {.admit_account = [](unsigned account) { return account == ::geteuid(); }});
  ASSERT_EQ(Http(api.port(), "GET", "/first").body, "/first");
  std::atomic<bool> lookups_failed{false};
  log::SetFileWriter([&](std::string_view line) {
    if (line.find("api: answered 503: the client's account could not be looked up") !=
        std::string_view::npos) {
      lookups_failed = true;
    }
  });

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<UniqueFd> held;
  for (;;) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) break;
    held.push_back(std::move(fd));
  }
  ASSERT_EQ(errno, EMFILE);
  // One for the client's socket, one for the accept: none for the look-up.
  held.pop_back();
  held.pop_back();
  UniqueFd client = Connect(api.port());
  // Descriptors come back once the accept has looked the account up (the
  // sanitizers' own checks need some while the reply is written).
  const bool looked_up = testing::WaitUntil(5s, [&] { return lookups_failed.load(); });
  held.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  log::CloseFile();
  ASSERT_TRUE(looked_up);
  Send(client, "GET /busy HTTP/1.1\r\nHost: h\r\n\r\n");
  auto busy = Receive(client, 5s);
  EXPECT_EQ(busy.bytes, SimpleReply("503 Service Unavailable", "Service Unavailable"));
  EXPECT_TRUE(busy.closed);

  EXPECT_EQ(Http(api.port(), "GET", "/again").body, "/again");
}

TEST(ServerTest, NewConnectionIsClosedWhenNoneIsIdleAtTheBound) {
  Gate gate;
  Running api(
      [&](const Request&, Response& w) {
        gate.Pass();
        w.body = "ok";
      },
      {.max_connections = 2});
  std::vector<std::thread> busy;
  std::vector<testing::HttpResponse> replies(2);
  for (auto& reply : replies) busy.emplace_back([&] { reply = Http(api.port(), "GET", "/"); });
  ASSERT_TRUE(gate.WaitForWaiting(2));

  auto fd = Connect(api.port());
  auto refused = Receive(fd, 5s);
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.bytes, "");

  gate.Open();
  for (auto& t : busy) t.join();
  for (const auto& reply : replies) EXPECT_EQ(reply.body, "ok");
}

std::string OkReply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A client that keeps sending is served by one handler thread, which reads
// its requests itself: the Serve thread sleeps through them.
TEST(ServerTest, BusyConnectionStaysOnItsHandlerThread) {
  Mutex mu;
  std::set<pid_t> threads;
  Running api(
      [&](const Request& r, Response& w) {
        MutexLock lock(mu);
        threads.insert(::gettid());
        w.body = r.path;
      },
      {.next_request_wait = 2s});
  auto fd = Connect(api.port());
  Send(fd, "GET /0 HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(Receive(fd, 5s, OkReply("/0").size()).bytes, OkReply("/0"));
  long wake_ups = api.ServeWakeUps();
  ASSERT_GE(wake_ups, 0);
  constexpr int kRequests = 200;
  for (int i = 1; i <= kRequests; ++i) {
    std::string path = "/" + std::to_string(i);
    Send(fd, "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(Receive(fd, 5s, OkReply(path).size()).bytes, OkReply(path));
  }
  EXPECT_LT(api.ServeWakeUps() - wake_ups, kRequests / 10);
  MutexLock lock(mu);
  EXPECT_EQ(threads.size(), 1u);
}

// Requests sent together are answered in order, whether the handler thread
// or the Serve thread reads them; one that is not plain (a malformed head)
// is left to the Serve thread's answer.
TEST(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Running api([](const Request& r, Response& w) { w.body = r.method + " " + r.path + r.body; },
              {.next_request_wait = 2s});
  auto fd = Connect(api.port());
  Send(fd,
       "GET /1 HTTP/1.1\r\nHost: h\r\n\r\n"
       "POST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
       "HEAD /3 HTTP/1.1\r\nHost: h\r\n\r\n"
       "PUT /4 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n"
       "GET /5 HTTP/1.1\r\nBad Field: x\r\n\r\n");
  const std::string want = OkReply("GET /1") + OkReply("POST /2abc") +
                           "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                           "Content-Length: 7\r\n\r\n" +
                           OkReply("PUT /4xy") + SimpleReply("400 Bad Request", "Bad Request");
  auto got = Receive(fd, 5s);
  EXPECT_EQ(got.bytes, want);
  EXPECT_TRUE(got.closed);
}

// A handler thread lets go of a connection that goes quiet (and ends once
// idle); a connection it waits on is given up for another connection's
// request when no other thread is left. Either way the connection still
// works after.
TEST(ServerTest, QuietOrWantedConnectionIsGivenBack) {
  struct Case {
    std::string name;
    std::chrono::microseconds wait;
    bool other;  // another connection's request comes while the thread waits
  };
  const Case cases[] = {{"quiet", 50ms, false}, {"wanted", 30s, true}};
  for (const auto& c : cases) {
    Running api([](const Request& r, Response& w) { w.body = r.path; },
                {.max_handlers = 1, .handler_idle_timeout = 200ms, .next_request_wait = c.wait});
    auto fd = Connect(api.port());
    Send(fd, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(Receive(fd, 5s, OkReply("/a").size()).bytes, OkReply("/a")) << c.name;
    if (c.other) {
      auto start = Clock::now();
      auto res = Http(api.port(), "GET", "/other");
      EXPECT_EQ(res.status, 200) << c.name << " " << res.error;
      EXPECT_LT(Clock::now() - start, 10s) << c.name << ": not after the 30 s wait";
    }
    EXPECT_TRUE(WaitForHandlerThreads(0, 5s)) << c.name;
    Send(fd, "GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(Receive(fd, 5s, OkReply("/b").size()).bytes, OkReply("/b")) << c.name;
  }
}

// A client that dribbles its next head after a quick request holds no
// handler thread while it does, and its head time-out holds.
TEST(ServerTest, SlowHeadAfterAQuickRequestIsTimedOutWithoutAThread) {
  Running api([](const Request& r, Response& w) { w.body = r.path; },
              {.head_timeout = 1500ms, .handler_idle_timeout = 200ms, .next_request_wait = 30s});
  auto fd = Connect(api.port());
  Send(fd, "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(Receive(fd, 5s, OkReply("/a").size()).bytes, OkReply("/a"));
  std::atomic<bool> closed = false;
  auto start = Clock::now();
  std::thread dribble([&] {
    const std::string head = "GET /b HTTP/1.1\r\nHost: h\r\nX-Slow: ";
    for (size_t i = 0; !closed && Clock::now() - start < 5s; ++i) {
      char byte = i < head.size() ? head[i] : 'x';
      if (::send(fd.get(), &byte, 1, MSG_NOSIGNAL) != 1) break;
      if (Receive(fd, 50ms).closed) closed = true;
    }
  });
  EXPECT_TRUE(WaitForHandlerThreads(0, 5s));
  dribble.join();
  // Closed before the dribble's own 5 s limit, and not before the head
  // time-out.
  EXPECT_TRUE(closed);
  EXPECT_GE(Clock::now() - start, 1400ms);
}

// Connections whose handler threads wait for a next request make room at
// the bound: a new one is served, and one of them is closed.
TEST(ServerTest, BusyConnectionsAreShedAtTheBound) {
  Running api([](const Request& r, Response& w) { w.body = r.path; },
              {.max_connections = 3, .next_request_wait = 30s});
  std::vector<UniqueFd> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(Connect(api.port()));
    Send(busy.back(), "GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_EQ(Receive(busy.back(), 5s, OkReply("/a").size()).bytes, OkReply("/a"));
  }
  auto start = Clock::now();
  auto res = Http(api.port(), "GET", "/new");
  EXPECT_EQ(res.status, 200) << res.error;
  EXPECT_EQ(res.body, "/new");
  EXPECT_LT(Clock::now() - start, 10s) << "not after the 30 s wait";
  int closed = 0;
  for (auto& fd : busy) closed += Receive(fd, 200ms).closed ? 1 : 0;
  EXPECT_EQ(closed, 1);
  for (int i = 0; i < 3; ++i) {
    if (ClosedNow(busy[i])) continue;
    Send(busy[i], "GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(Receive(busy[i], 5s, OkReply("/b").size()).bytes, OkReply("/b")) << i;
  }
}

}  // namespace
}  // namespace zentrova::httpx
