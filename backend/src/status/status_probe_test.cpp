// The status document against real loopback sockets and the real entry.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/json.h"
#include "config/yaml_write.h"
#include "platform/fd.h"
#include "platform/kill.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "proc/job_object.h"
#include "serverctl/serverctl.h"
#include "status/status.h"
#include "testing/test_engines.h"
#include "testing/test_support.h"

namespace zentrova::status {
namespace {

using namespace std::chrono_literals;

// A listener on 127.0.0.1 whose accept queue is full and never drained: a
// further connect gets no answer, as from a server that hangs.
class SaturatedListener {
 public:
  // The address keeps port 0, so the kernel picks a free port at bind. A failed step throws, which
  // fails the test before it can measure a listener that is not really saturated.
  SaturatedListener() {
    listener_ = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The chain stops at the first failure and its order counts: a socket is bound before it
    // listens, and getsockname comes last to overwrite addr with the port the kernel chose.
    if (!listener_.valid() ||
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 0) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("saturated listener: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // A backlog of 0 queues one connection; it fills the queue.
    filler_ = testing::ConnectLoopback(port_);
    // Without this connection the queue would still have room, a later connect would succeed, and
    // the port would read open instead of hung.
    if (!filler_.valid()) throw std::runtime_error("saturated listener: cannot fill");
  }
  int port() const { return port_; }

 private:
  platform::UniqueFd listener_;
  platform::UniqueFd filler_;
  int port_ = 0;
};

TEST(PortOpenTest, ListeningAndClosedPorts) {
  auto listening = testing::LoopbackSocket::Listening();
  auto bound_only = testing::LoopbackSocket::BoundOnly(testing::FreePort());
  EXPECT_TRUE(PortOpen(listening.port()));
  EXPECT_FALSE(PortOpen(bound_only.port()));
  // Ports outside 1 to 65535 must read closed, not be cut to 16 bits. The last value shows why:
  // with a listener on 40000 it is 105536, whose low 16 bits are 40000 again, so a cut port would
  // find the listener and read open.
  for (int64_t port :
       {int64_t{0}, int64_t{-1}, int64_t{65536}, int64_t{65536} + listening.port()}) {
    EXPECT_FALSE(PortOpen(port)) << port;
  }
}

TEST(PortOpenTest, HungServerReadsClosedWithinTheBound) {
  SaturatedListener hung;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(PortOpen(hung.port()));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower limit shows that the connect really hung, since a refused one would return at once
  // and also read closed. The 50 ms leave room for timer rounding.
  EXPECT_GE(took, kProbeBound - 50ms);
  // Bounded by the probe, not by the system's connect time-out (minutes).
  EXPECT_LT(took, kProbeBound + 5s);
}

// Connects are real, but no LAN address is given, so the result does not depend on the machine's
// network. The registry goes in as a pointer and must outlive the inputs; members not set here
// keep their defaults.
Inputs RealInputs() {
  Inputs in;
  in.engines = &testing::AgentEngines();
  in.probe = [](int port) { return PortOpen(port); };
  in.detect_lan_ip = [] { return std::optional<std::string>(); };
  return in;
}

TEST(BuildFromRealProbeTest, ListeningServerRunsClosedOneDoesNot) {
  auto web = testing::LoopbackSocket::Listening();
  auto closed = testing::LoopbackSocket::BoundOnly(testing::FreePort());
  config::Config doc;
  config::WebServerInstance w;
  // The closed port comes first, so the server reads running only if the second port counts too:
  // one answering port is enough. The database below shares the closed port and must read stopped.
  w.ports = {closed.port(), web.port()};
  doc.web_servers = {w};
  config::DatabaseInstance d;
  d.port = closed.port();
  doc.databases = {d};
  auto out = BuildFrom(doc, RealInputs());
  EXPECT_TRUE(out.at("webServers").as_array().at(0).at("running").as_bool());
  EXPECT_FALSE(out.at("databases").as_array().at(0).at("running").as_bool());
}

TEST(BuildFromRealProbeTest, HungServersAreProbedAtOnce) {
  // In turn, as many probes as may run at once, each of the full bound,
  // would take 9.6 s; at once, one bound and the machine's delays.
  std::vector<std::unique_ptr<SaturatedListener>> hung;
  config::Config doc;
  for (std::size_t i = 0; i < kMaxProbesInFlight; ++i) {
    // Kept in the vector past the BuildFrom call, since a listener destroyed earlier would free
    // its port and no longer hang.
    hung.push_back(std::make_unique<SaturatedListener>());
    config::CacheServerInstance c;
    c.port = hung.back()->port();
    doc.cache_servers.push_back(c);
  }
  const auto start = std::chrono::steady_clock::now();
  auto out = BuildFrom(doc, RealInputs());
  // Half of the 9.6 s is 4.8 s: above one bound plus delays, yet out of reach for probes run in
  // turn.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kMaxProbesInFlight * kProbeBound / 2);
  for (const auto& c : out.at("cacheServers").as_array()) {
    EXPECT_FALSE(c.at("running").as_bool());
  }
}

// Answers with a fixed health, HTTP up and HTTPS failed without a known blocking process. The
// tests take nothing else from it, so the other overrides do nothing.
class FakeProxy final : public proxyctl::ProxyControl {
 public:
  void Reload(const config::Config&) override {}
  proxyctl::ProxyHealth Health() const override {
    proxyctl::ProxyHealth h;
    h.http.ok = true;
    h.https = {false, "", 0, "listen tcp :443: permission denied"};
    return h;
  }
  void ForgetIdleConnections() override {}
};

// On a failed encode the error text comes back instead, so the comparison fails and shows the
// cause. An encoded value ends in a line feed, which the expected texts include.
std::string RouterText(const boost::json::object& doc) {
  auto text = json::Encode(doc.at("router"));
  return text ? *text : text.error().message();
}

// A store that never loaded: the defaults' document.
const config::Store& UnloadedStore() {
  static const config::Store store(std::filesystem::path("/nonexistent"));
  return store;
}

// A null proxy is allowed and gives two plain false entries. With a proxy, an empty process name
// and a pid of 0 leave their keys out, while the error text is kept.
TEST(BuildTest, RouterHealthOfTheGivenProxy) {
  EXPECT_EQ(RouterText(Build(UnloadedStore(), testing::AgentEngines(), nullptr)),
            R"({"http":{"ok":false},"https":{"ok":false}})"
            "\n");
  FakeProxy proxy;
  EXPECT_EQ(
      RouterText(Build(UnloadedStore(), testing::AgentEngines(), &proxy)),
      R"({"http":{"ok":true},"https":{"ok":false,"error":"listen tcp :443: permission denied"}})"
      "\n");
}

TEST(BuildTest, DocumentHasTheNineKeys) {
  auto doc = Build(UnloadedStore(), testing::AgentEngines(), nullptr);
  std::vector<std::string> keys;
  for (const auto& kv : doc) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"build", "cacheServers", "daemon", "databases", "mailServers",
                                      "preferences", "router", "sites", "webServers"}));
  const auto& build = doc.at("build").as_object();
  const auto info = buildinfo::Get();
  EXPECT_EQ(build.at("version").as_string(), info.version);
  EXPECT_EQ(build.at("commit").as_string(), info.commit);
  EXPECT_EQ(build.at("buildDate").as_string(), info.build_date);
}

// A server runs when Zentrova started what listens on its port. Another
// program there, of our account or another, leaves it stopped and is named.
TEST(BuildTest, AServerRunsOnlyWhenZentrovaStartedItsListener) {
  ASSERT_TRUE(proc::InitJobObject());
  constexpr char kPhp[] = "/usr/bin/php8.2";
  if (!std::filesystem::exists(kPhp)) GTEST_SKIP() << "PHP is missing";
  testing::TempDir dir;
  // These arguments start PHP's built-in web server on loopback: -n skips php.ini, so local
  // settings cannot interfere, and -t makes the temporary directory the document root.
  auto serve = [&](int port) {
    return std::vector<std::string>{"-n", "-S", "127.0.0.1:" + std::to_string(port), "-t",
                                    dir.path().string()};
  };
  const int ours = testing::FreePort();
  // Remembered where the agent's engines keep theirs.
  auto launched = serverctl::Launch(testing::AgentEngines().Started(),
                                    {.kind = serverctl::Kind{"cache"},
                                     .id = "cache-ours",
                                     .name = "php",
                                     .command = {.program = kPhp, .args = serve(ours)},
                                     .ready = serverctl::AnswersHttp(ours, 10s)});
  ASSERT_TRUE(launched) << launched.error().error.message();
  const int by_hand = testing::FreePort();
  // The same program, but started past serverctl, so no start is remembered for it. Apart from the
  // port, that record is what sets the first two servers apart.
  auto hand = platform::Spawn({.program = kPhp, .args = serve(by_hand)});
  ASSERT_TRUE(hand) << hand.error().message();
  ASSERT_TRUE(testing::WaitForPort(by_hand, 10s));
  testing::OtherAccountsListener other;
  ASSERT_NE(other.port(), 0);
  const int nobody = testing::FreePort();

  config::Config doc;
  for (const auto& [id, port] :
       std::vector<std::pair<std::string, int>>{{"cache-ours", ours},
                                                {"cache-hand", by_hand},
                                                {"cache-other", other.port()},
                                                {"cache-free", nobody}}) {
    doc.cache_servers.push_back({.id = id, .name = id, .engine = "redis", .port = port});
  }
  doc.daemon.api_port = 39055;
  std::filesystem::create_directories(dir.path() / "agent");
  // The configuration lies one level above the directory the store is given, and must be written
  // before Load reads it.
  testing::WriteText(dir.path() / "Zentrova.yaml", config::EncodeYaml(doc));
  config::Store store(dir.path() / "agent");
  ASSERT_TRUE(store.Load());

  const auto built = Build(store, testing::AgentEngines(), nullptr);
  // The expected texts are put together at run time because ports, pids and image names vary, as
  // in "port 40001 held by php8.2 (PID 1234)".
  const struct {
    std::string id;
    bool running;
    std::string held_by;
  } cases[] = {
      {"cache-ours", true, ""},
      {"cache-hand", false,
       "port " + std::to_string(by_hand) + " held by " + platform::ProcessImageName(hand->pid) +
           " (PID " + std::to_string(hand->pid) + ")"},
      {"cache-other", false,
       "port " + std::to_string(other.port()) + " held by " +
           platform::ProcessImageName(other.pid()) + " (PID " + std::to_string(other.pid()) + ")"},
      {"cache-free", false, ""},
  };
  const auto& entries = built.at("cacheServers").as_array();
  ASSERT_EQ(entries.size(), 4u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(cases[i].id);
    const auto& entry = entries[i].as_object();
    EXPECT_EQ(entry.at("id").as_string(), cases[i].id);
    EXPECT_EQ(entry.at("running").as_bool(), cases[i].running);
    const auto* held = entry.if_contains("heldBy");
    // A missing heldBy counts as empty, which is what the cases cache-ours and cache-free expect.
    EXPECT_EQ(held != nullptr ? std::string(held->as_string()) : "", cases[i].held_by);
  }
  EXPECT_TRUE(platform::KillProcessTree(launched->pid, 5s));
  EXPECT_TRUE(platform::KillProcessTree(hand->pid, 5s));
  (void)platform::WaitChild(hand->pid);
}

}  // namespace
}  // namespace zentrova::status
