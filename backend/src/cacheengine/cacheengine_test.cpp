// The cache engine's routes served in process over a temporary root folder,
// with Debian's redis-server and memcached started through runtime folders
// laid out by the installation step.

#include "cacheengine/cacheengine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "cacheengine/internal.h"
#include "config/store.h"
#include "platform/process_table.h"
#include "platform/sockets.h"
#include "ports/ports.h"
#include "ports/probe.h"
#include "proc/job_object.h"
#include "serverctl/serverctl.h"
#include "testing/port_race.h"
#include "testing/route_fixture.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"

namespace zentrova::cacheengine {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using config::CacheServerInstance;

// Sends `request` and reads until `done` says the reply is whole (or 3 s have
// passed, or the server closed the connection).
std::string Say(int port, std::string_view request,
                const std::function<bool(const std::string&)>& done) {
  platform::UniqueFd fd = testing::ConnectLoopback(port);
  if (!fd.valid()) return "<no connection>";
  // This limit is what ends the wait for a silent server; the loop below keeps no clock of its
  // own.
  platform::SetBlockingTimeouts(fd.get(), 3000ms);
  if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    return "<write failed>";
  }
  std::string reply;
  char buf[4096];
  // Asked before each read, so a reply that is already whole is not followed by a read that would
  // wait for more.
  while (!done(reply)) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // The server closed the connection (0), or the read failed or timed out (below 0). What came
    // so far is returned, so the caller's failed comparison shows it.
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

// Redis's answer to an inline command whose reply is `want` long at most.
std::string Redis(int port, const std::string& command, size_t want_size) {
  // The size only tells when to stop reading. A shorter answer, such as an unexpected error, is
  // still returned, but after the read has run into its time limit or the connection has closed.
  return Say(port, command + "\r\n", [&](const std::string& r) { return r.size() >= want_size; });
}

// "+PONG\r\n" is 7 bytes. A longer error reply also satisfies that count, so a caller expecting
// one should compare its beginning only.
std::string Ping(int port) { return Redis(port, "PING", 7); }

std::string MemcachedStats(int port) {
  // The length of the statistics is not known beforehand, so the closing END line marks the end of
  // the reply.
  return Say(port, "stats\r\n", [](const std::string& r) { return r.ends_with("END\r\n"); });
}

// The pid a start or stop message names ("... (pid=42)").
int PidIn(const std::string& text) {
  std::smatch m;
  static const std::regex kPid(R"(pid=(\d+))");
  // 0 stands for "no pid in the text"; no process that a start makes can have it.
  return std::regex_search(text, m, kPid) ? std::stoi(m[1].str()) : 0;
}

// The kernel ends comm with a line feed, which is why callers compare with "redis-server\n".
std::string Image(int pid) { return testing::ReadText("/proc/" + std::to_string(pid) + "/comm"); }

// The real user id a process runs as (/proc/<pid>/status "Uid:").
uid_t UidOf(int pid) {
  const std::string status = testing::ReadText("/proc/" + std::to_string(pid) + "/status");
  // The leading line feed ties the match to the start of a line. The pattern is 6 characters long,
  // so at + 6 is the first digit; stoul stops at the tab behind the first of the four ids, which
  // is the real one.
  const size_t at = status.find("\nUid:\t");
  return at == std::string::npos ? static_cast<uid_t>(-1)
                                 : static_cast<uid_t>(std::stoul(status.substr(at + 6)));
}

uid_t OwnerOf(const fs::path& path) {
  struct stat st {};
  // lstat reports the owner of a link itself, not of its target. If it fails, the zeroed st would
  // read as root's, but the test has been marked failed by then.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

// Fixture for the route tests: the runtime folders are laid out once for the suite, while
// GoogleTest builds a new fixture object, and with it a new engine state, for each test. The
// static helpers build instances and record them in the store; Start, Stop and Port then go
// through the registered routes, which look the instance up by its id.
class CacheEngineTest : public testing::RouteFixture {
 protected:
  // The engine's state, as its registry entry holds it.
  serverctl::EngineState state_{cacheengine::kKind};
  CacheEngineTest() { Register(mux_, store(), state_); }

  static void SetUpTestSuite() {
    ASSERT_TRUE(proc::InitJobObject());
    // Without the server programs the suite is failed here, before the runtime folders are made; a
    // skip would hide that nothing was tested.
    if (std::string missing = testing::MissingServerPrograms(); !missing.empty()) {
      GTEST_FAIL() << missing;
    }
    runtimes_ = new testing::TempDir();
    testing::MakeRedisRuntime(runtimes_->path() / "redis-7.x");
    testing::MakeMemcachedRuntime(runtimes_->path() / "memcached-1.6.x");
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also holds when the set-up returned early.
    delete runtimes_;
    runtimes_ = nullptr;
  }

  static fs::path RedisBin() { return runtimes_->path() / "redis-7.x/redis-server"; }
  static fs::path MemcachedBin() { return runtimes_->path() / "memcached-1.6.x/memcached"; }

  // A Redis instance under the root with its redis.conf written as at
  // creation.
  static CacheServerInstance RedisInstance(const std::string& id, int64_t port,
                                           Reach reach = Reach::kLoopback) {
    CacheServerInstance inst{.id = id,
                             .name = "Redis " + id,
                             .engine = "redis",
                             .bin_path = RedisBin().string(),
                             .instance_dir = (root() / "instances/cache" / id).string(),
                             .logs_dir = (root() / "logs/cache" / id).string(),
                             .conf_path = (root() / "instances/cache" / id / "redis.conf").string(),
                             .port = port};
    // conf_path lies inside this folder, so the folder is made before redis.conf is written. The
    // logs folder is not made here.
    fs::create_directories(inst.instance_dir);
    EXPECT_TRUE(PrepareRedisConf(inst, reach));
    return inst;
  }

  static CacheServerInstance MemcachedInstance(const std::string& id, int64_t port) {
    // Neither a conf_path nor a folder on disk: Memcached takes its settings from the command
    // line, and the tests check what the start creates.
    return {.id = id,
            .name = "Memcached " + id,
            .engine = "memcached",
            .bin_path = MemcachedBin().string(),
            .instance_dir = (root() / "instances/cache" / id).string(),
            .logs_dir = (root() / "logs/cache" / id).string(),
            .port = port};
  }

  static void Add(const CacheServerInstance& inst) {
    // A fatal assertion leaves only this helper, not the test that called it; the test goes on,
    // marked as failed.
    ASSERT_TRUE(store().Mutate([&](config::Config& doc) -> Status {
      doc.cache_servers.push_back(inst);
      return {};
    }));
  }

  static CacheServerInstance Current(const std::string& id) {
    // Reads the store afresh on each call, so a test sees what a route has just recorded and not
    // its own older copy of the instance.
    for (const auto& cs : store().Snapshot().cache_servers) {
      if (cs.id == id) return cs;
    }
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // and an empty instance handed back.
    ADD_FAILURE() << "no cache server " << id;
    return {};
  }

  httpx::Response Start(const std::string& id) {
    // The id goes into the query as it is, so test ids keep to characters that need no escaping.
    return Call("/v1/cacheengine/start?cacheId=" + id);
  }
  httpx::Response Stop(const std::string& id) { return Call("/v1/cacheengine/stop?cacheId=" + id); }
  httpx::Response Port(const std::string& id, int64_t port, bool restart = false) {
    // Doubled braces are fmt's way to write single ones, and a bool prints as true or false, which
    // is valid JSON as it stands.
    return Call("/v1/cacheengine/port", "POST",
                fmt::format(R"({{"cacheId":"{}","port":{},"restart":{}}})", id, port, restart));
  }

  static testing::TempDir* runtimes_;
};

testing::TempDir* CacheEngineTest::runtimes_ = nullptr;

// Requests refused before any server is touched, and the instances a start
// refuses.
TEST_F(CacheEngineTest, RequestChecks) {
  // No server listens on this port. It is merely assigned to the mail server in the configuration,
  // so the 409 replies below come from the stored document and not from a probe.
  const int taken = testing::FreePort();
  const int free_port = testing::FreePort();
  ASSERT_TRUE(store().Mutate([&](config::Config& doc) -> Status {
    // The blanks around the name are deliberate: the refusal is expected to show it trimmed, as
    // "(Mail One)".
    doc.mail_servers.push_back({.id = "mail-1", .name = " Mail One ", .smtp_port = taken});
    return {};
  }));
  auto redis = RedisInstance("r-ok", free_port);
  Add(redis);
  // The variants below are copies of r-ok with one thing broken, so each refusal can be traced to
  // that one field.
  auto no_port = redis;
  no_port.id = "r-noport";
  no_port.port = 0;
  Add(no_port);
  auto big = redis;
  big.id = "r-big";
  big.port = 70000;
  Add(big);
  auto other = redis;
  other.id = "r-engine";
  // A port of its own, so that a clash with r-ok cannot be the reason for the refusal. The
  // variants without a usable redis.conf get one for the same reason.
  other.port = testing::FreePort();
  other.engine = "Valkey";
  Add(other);
  auto no_conf = redis;
  no_conf.id = "r-noconf";
  no_conf.port = testing::FreePort();
  no_conf.conf_path = "";
  Add(no_conf);
  auto lost_conf = redis;
  lost_conf.id = "r-lostconf";
  lost_conf.port = testing::FreePort();
  lost_conf.conf_path = (root() / "none/redis.conf").string();
  Add(lost_conf);
  auto no_bin = MemcachedInstance("m-nobin", testing::FreePort());
  // Blanks alone must count as no path at all.
  no_bin.bin_path = "  ";
  Add(no_bin);
  auto on_mail = redis;
  on_mail.id = "r-onmail";
  on_mail.port = taken;
  Add(on_mail);

  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  };
  const std::string assigned =
      fmt::format("port {} is already assigned to mail mail-1 (Mail One)\n", taken);
  // An unknown id gives 500 from start but 404 from stop and port. A cacheId of "%20" decodes to a
  // blank and counts as missing. The 405 replies are the ones without a closing line feed. The
  // last row shows what is accepted: keys in any case, a null restart read as false, and the
  // instance's own present port, which is no conflict with itself.
  const Case cases[] = {
      {"GET", "/v1/cacheengine/start?cacheId=r-ok", "", 405, "use POST"},
      {"GET", "/v1/cacheengine/stop?cacheId=r-ok", "", 405, "use POST"},
      {"PUT", "/v1/cacheengine/port", "", 405, "use POST"},
      {"POST", "/v1/cacheengine/start", "", 400, "missing cacheId\n"},
      {"POST", "/v1/cacheengine/start?cacheId=%20", "", 400, "missing cacheId\n"},
      {"POST", "/v1/cacheengine/stop?cacheId=", "", 400, "missing cacheId\n"},
      {"POST", "/v1/cacheengine/start?cacheId=nope", "", 500, "cache server \"nope\" not found\n"},
      {"POST", "/v1/cacheengine/stop?cacheId=nope", "", 404, "cache server \"nope\" not found\n"},
      {"POST", "/v1/cacheengine/start?cacheId=r-noport", "", 500,
       "cache server instance r-noport has no port configured\n"},
      {"POST", "/v1/cacheengine/start?cacheId=r-big", "", 400,
       "cache server instance r-big has invalid port 70000 (at most 65535)\n"},
      {"POST", "/v1/cacheengine/stop?cacheId=r-big", "", 400,
       "cache server instance r-big has invalid port 70000 (at most 65535)\n"},
      {"POST", "/v1/cacheengine/start?cacheId=r-engine", "", 500,
       "unknown cache engine \"Valkey\" for instance r-engine\n"},
      {"POST", "/v1/cacheengine/start?cacheId=r-noconf", "", 500,
       "cache server instance r-noconf has no redis.conf path configured\n"},
      {"POST", "/v1/cacheengine/start?cacheId=r-lostconf", "", 500,
       fmt::format("redis.conf not found at {0} (it should have been created when this instance "
                   "was added): stat {0}: no such file or directory\n",
                   lost_conf.conf_path)},
      {"POST", "/v1/cacheengine/start?cacheId=m-nobin", "", 500,
       "no BinPath configured for cache server instance m-nobin\n"},
      {"POST", "/v1/cacheengine/start?cacheId=r-onmail", "", 409, assigned},
      {"POST", "/v1/cacheengine/port", "[1]", 400, "invalid json body\n"},
      {"POST", "/v1/cacheengine/port", R"({"cacheId":"r-ok","port":"6380"})", 400,
       "invalid json body\n"},
      {"POST", "/v1/cacheengine/port", R"({"cacheId":"r-ok","port":6380.5})", 400,
       "invalid json body\n"},
      {"POST", "/v1/cacheengine/port", R"({"CACHEID":" ","port":6380})", 400,
       "cacheId and positive port required\n"},
      {"POST", "/v1/cacheengine/port", R"({"cacheId":"r-ok","port":0})", 400,
       "cacheId and positive port required\n"},
      {"POST", "/v1/cacheengine/port", R"({"cacheId":"r-ok","port":65536})", 400,
       "port must be at most 65535\n"},
      {"POST", "/v1/cacheengine/port", R"({"cacheId":"nope","port":6380})", 404,
       "cache server \"nope\" not found\n"},
      {"POST", "/v1/cacheengine/port", fmt::format(R"({{"cacheId":"r-ok","port":{}}})", taken), 409,
       assigned},
      {"POST", "/v1/cacheengine/port",
       fmt::format(R"({{"cacheid":"r-ok","PORT":{},"restart":null}})", free_port), 200,
       fmt::format("{{\"ok\":true,\"port\":{},\"restarted\":false}}\n", free_port)},
  };
  // The rows run in order against one store. Both checks are non-fatal, so one wrong row does not
  // hide the rows behind it.
  for (const auto& c : cases) {
    auto w = Call(c.target, c.method, c.body);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(w.body, c.reply) << c.method << " " << c.target << " " << c.body;
  }
  // The helper that built this instance made no folder either, so one found here could only come
  // from the start.
  EXPECT_FALSE(fs::exists(no_bin.instance_dir)) << "a refused start makes no folder";
}

// Stopping an instance whose port nobody holds succeeds and records it
// stopped; a stopped Memcached instance moves without a start.
TEST_F(CacheEngineTest, StoppedInstancesStopAndMove) {
  auto mc = MemcachedInstance("m-idle", testing::FreePort());
  // The record claims a running server although none was started, as after a server that ended by
  // itself; the stop has to clear the flag.
  mc.last_running = true;
  Add(mc);
  auto stop = Stop(mc.id);
  EXPECT_EQ(stop.status, 200);
  EXPECT_EQ(stop.body, "{\"ok\":true}\n");
  EXPECT_FALSE(Current(mc.id).last_running);

  const int port = testing::FreePort();
  auto moved = Port(mc.id, port);
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body, fmt::format("{{\"ok\":true,\"port\":{},\"restarted\":false}}\n", port));
  EXPECT_EQ(Current(mc.id).port, port);
  // Moving a stopped instance changes its record alone: nothing may listen on the new port.
  EXPECT_FALSE(ports::PortOpen(port));
}

// Takes one instance through its whole life: start, second start, port change, stop. After each
// step the test compares what the port answers, which process holds it and what the store records,
// since a route could get one right and another wrong.
TEST_F(CacheEngineTest, RedisStartsMovesAndStops) {
  const int first = testing::FreePort();
  auto redis = RedisInstance("r-life", first);
  Add(redis);
  // The log an earlier start as root left.
  testing::WriteText(fs::path(redis.logs_dir) / "redis.log", "from a start as root\n");

  auto start = Start(redis.id);
  ASSERT_EQ(start.status, 200) << start.body;
  EXPECT_EQ(start.body, "{\"ok\":true}\n");
  EXPECT_EQ(Ping(first), "+PONG\r\n");
  EXPECT_TRUE(Current(redis.id).last_running);
  // Kept for two later checks: a second start must leave this process in place, and the port
  // change must end it.
  const int pid = ports::PidByPort(first);
  EXPECT_EQ(Image(pid), "redis-server\n");
  // Only root can start a server under another account, so a run as an ordinary user skips these
  // checks.
  if (::geteuid() == 0) {
    // Runs as its own account, which writes its log and, asked to, a
    // snapshot in its folder; its configuration stays root's.
    const passwd* account = ::getpwnam("redis");
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(UidOf(pid), account->pw_uid);
    // SAVE answers once the snapshot is written, so dump.rdb must exist by the time "+OK\r\n" (5
    // bytes) has arrived.
    EXPECT_EQ(Redis(first, "SAVE", 5), "+OK\r\n");
    EXPECT_EQ(OwnerOf(fs::path(redis.instance_dir) / "dump.rdb"), account->pw_uid);
    // The log was written by this test, as root, before the start, so the new owner shows that the
    // start handed an existing file over.
    EXPECT_EQ(OwnerOf(fs::path(redis.logs_dir) / "redis.log"), account->pw_uid);
    EXPECT_NE(testing::ReadText(fs::path(redis.logs_dir) / "redis.log").find("Ready to accept"),
              std::string::npos);
    EXPECT_EQ(OwnerOf(redis.conf_path), 0u);
  }

  // Running already: nothing new is started.
  EXPECT_EQ(Start(redis.id).status, 200);
  // The same pid as before proves that the server was not replaced by a new one.
  EXPECT_EQ(ports::PidByPort(first), pid);

  const int second = testing::FreePort();
  // The request leaves restart at false, yet the running server is restarted on its new port,
  // unlike the stopped instance in the test above.
  auto moved = Port(redis.id, second);
  ASSERT_EQ(moved.status, 200) << moved.body;
  // The pid is looked up after the reply, so the route must have named the process that really
  // holds the new port.
  EXPECT_EQ(moved.body, fmt::format("{{\"ok\":true,\"pid\":{},\"port\":{},\"restarted\":true}}\n",
                                    ports::PidByPort(second), second));
  EXPECT_EQ(Ping(second), "+PONG\r\n");
  // A closed port alone would not show that the old server ended, so its process is awaited as
  // well.
  EXPECT_TRUE(testing::WaitForProcessGone(pid, 5s));
  EXPECT_FALSE(ports::PortOpen(first));
  EXPECT_EQ(Current(redis.id).port, second);
  EXPECT_TRUE(Current(redis.id).last_running);
  // The line feeds on both sides demand a whole line: "port 63790" or a commented-out port would
  // not match 6379.
  EXPECT_NE(testing::ReadText(redis.conf_path).find(fmt::format("\nport {}\n", second)),
            std::string::npos);

  // Taken before the stop, because afterwards nobody holds the port and the pid could not be
  // looked up.
  const int moved_pid = ports::PidByPort(second);
  auto stop = Stop(redis.id);
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_FALSE(ports::PortOpen(second));
  EXPECT_TRUE(testing::WaitForProcessGone(moved_pid, 5s));
  EXPECT_FALSE(Current(redis.id).last_running);
}

// Redis listens on loopback, protected, whatever its file says: one written
// while LAN access was on binds every address with protected mode off.
TEST_F(CacheEngineTest, RedisServesOnLoopbackWhateverItsFileSays) {
  struct Case {
    Reach reach;
    std::string bind, protected_mode;
  };
  // The two files differ in reach, but both rows expect the same answers, which is the point of
  // the test.
  for (const Case& c :
       {Case{Reach::kLan, "127.0.0.1", "yes"}, Case{Reach::kLoopback, "127.0.0.1", "yes"}}) {
    const int port = testing::FreePort();
    auto redis = RedisInstance(c.reach == Reach::kLan ? "r-lan" : "r-local", port, c.reach);
    Add(redis);
    auto start = Start(redis.id);
    ASSERT_EQ(start.status, 200) << start.body;
    const std::string bind =
        fmt::format("*2\r\n$4\r\nbind\r\n${}\r\n{}\r\n", c.bind.size(), c.bind);
    const std::string prot = fmt::format("*2\r\n$14\r\nprotected-mode\r\n${}\r\n{}\r\n",
                                         c.protected_mode.size(), c.protected_mode);
    // A bind list with a further address would carry another length than $9, so it cannot pass as
    // a match.
    EXPECT_EQ(Redis(port, "CONFIG GET bind", bind.size()), bind);
    EXPECT_EQ(Redis(port, "CONFIG GET protected-mode", prot.size()), prot);
    EXPECT_EQ(Stop(redis.id).status, 200);
  }
}

// A password the user put into redis.conf: the server is up once it asks
// for it.
TEST_F(CacheEngineTest, RedisWithAPasswordCountsAsReady) {
  const int port = testing::FreePort();
  auto redis = RedisInstance("r-auth", port);
  // The password is added before the start, since Redis reads the file when it comes up.
  testing::WriteText(redis.conf_path, testing::ReadText(redis.conf_path) + "requirepass s3cret\n");
  Add(redis);
  auto start = Start(redis.id);
  ASSERT_EQ(start.status, 200) << start.body;
  // "-NOAUTH" is exactly the 7 bytes that Ping waits for; the text behind it may or may not have
  // arrived, so only the beginning is compared.
  EXPECT_TRUE(Ping(port).starts_with("-NOAUTH"));
  EXPECT_EQ(Stop(redis.id).status, 200);
}

TEST_F(CacheEngineTest, MemcachedStartsMovesAndStops) {
  const int first = testing::FreePort();
  auto mc = MemcachedInstance("m-life", first);
  Add(mc);

  auto start = Start(mc.id);
  ASSERT_EQ(start.status, 200) << start.body;
  const int pid = ports::PidByPort(first);
  EXPECT_EQ(Image(pid), "memcached\n");
  // Memcached reports its own pid, which ties the process that answers to the one found holding
  // the port.
  EXPECT_NE(MemcachedStats(first).find(fmt::format("STAT pid {}\r\n", pid)), std::string::npos);
  // Compared before the port change, as every start records its command line anew and the next one
  // would name the second port.
  EXPECT_EQ(testing::ReadText(fs::path(mc.instance_dir) / "launch-command.txt"),
            MemcachedLaunchRecord(mc, MemcachedCommand(mc, Reach::kLoopback)));
  EXPECT_TRUE(fs::is_directory(mc.logs_dir));
  // Started by an ordinary user, Memcached has no account to change to, so there is nothing to
  // check.
  if (::geteuid() == 0) {
    // Dropped root for its own account.
    EXPECT_EQ(testing::ReadText("/proc/" + std::to_string(pid) + "/status").find("\nUid:\t0\t"),
              std::string::npos);
  }

  const int second = testing::FreePort();
  auto moved = Port(mc.id, second);
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(moved.body, fmt::format("{{\"ok\":true,\"pid\":{},\"port\":{},\"restarted\":true}}\n",
                                    ports::PidByPort(second), second));
  // A complete statistics reply shows that the server on the new port serves requests and does not
  // merely accept connections.
  EXPECT_TRUE(MemcachedStats(second).ends_with("END\r\n"));
  EXPECT_FALSE(ports::PortOpen(first));

  auto stop = Stop(mc.id);
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_FALSE(ports::PortOpen(second));
  EXPECT_FALSE(Current(mc.id).last_running);
}

// Another program on an instance's port is never ended: the start, the stop
// and a port change each refuse with 409 and name it.
TEST_F(CacheEngineTest, ForeignListenerIsRefusedAndLeftRunning) {
  const int port = testing::FreePort();
  auto foreign_mc = MemcachedInstance("m-foreign", port);
  // Started directly and never recorded as an instance, so to the engine this Memcached is
  // somebody else's program.
  testing::ServerProcess foreign(MemcachedCommand(foreign_mc, Reach::kLoopback).ToSpawnOptions());
  // The foreign server must be listening before its pid can be looked up by port and before the
  // routes can run into it.
  ASSERT_TRUE(testing::WaitForPort(port, 5s));
  const int pid = ports::PidByPort(port);
  ASSERT_GT(pid, 0);

  auto other = RedisInstance("r-other", testing::FreePort());
  Add(other);
  // First way to collide: a stopped instance is moved onto the held port. The port is not assigned
  // to anything in the configuration, so it is the live listener that causes the refusal.
  auto onto = Port(other.id, port);
  EXPECT_EQ(onto.status, 409);
  EXPECT_EQ(onto.body, fmt::format("port {} is already in use by PID {} (memcached)\n", port, pid));

  // Recorded with the held port itself, for the other three collisions: starting there, stopping
  // there and moving away.
  auto redis = RedisInstance("r-blocked", port);
  Add(redis);
  auto start = Start(redis.id);
  EXPECT_EQ(start.status, 409);
  EXPECT_EQ(start.body,
            fmt::format("port {} is already in use by PID {} (memcached)\n", port, pid));

  const std::string held =
      fmt::format("port {} is held by memcached (PID {}), not by this cache server\n", port, pid);
  auto stop = Stop(redis.id);
  EXPECT_EQ(stop.status, 409);
  EXPECT_EQ(stop.body, held);

  // Moving away would mean ending the server on the old port first. The holder is not this
  // instance's server, so the change is refused and the recorded port stays.
  auto away = Port(redis.id, testing::FreePort());
  EXPECT_EQ(away.status, 409);
  EXPECT_EQ(away.body, held);
  EXPECT_EQ(Current(redis.id).port, port);

  // Both are checked: the process is still alive, and it is still the one that holds the port.
  EXPECT_FALSE(foreign.Ended());
  EXPECT_EQ(ports::PidByPort(port), pid);
}

// A server that never becomes ready is ended before the start fails; one that
// exits at once is reported with what it said.
TEST_F(CacheEngineTest, FailedStartsLeaveNothingRunning) {
  // A "redis-server" that listens but speaks another protocol.
  const fs::path fake = root() / "fake/redis-server";
  fs::create_directories(fake.parent_path());
  // Memcached refuses to run as root without an account to change to, so the fake must name one
  // when the tests run as root.
  const std::string user = ::geteuid() == 0 ? " -u memcache" : "";
  // The script gets the path of redis.conf as its first argument and reads the port from the
  // "port" line there. exec keeps the pid, so the process the engine started is also the one that
  // listens.
  testing::WriteText(fake, "#!/bin/sh\nport=$(sed -n 's/^port //p' \"$1\")\nexec " +
                               MemcachedBin().string() + user + " -p \"$port\" -l 127.0.0.1\n");
  fs::permissions(fake, fs::perms(0755));
  const int port = testing::FreePort();
  auto mute = RedisInstance("r-mute", port);
  mute.bin_path = fake.string();
  // Called below the routes, with 1.5 s of readiness time, so that the test need not sit out the
  // usual wait. The instance is passed in directly and never recorded.
  auto s = StartInstanceNoLastRunning(store(), state_, mute, 1500ms);
  ASSERT_FALSE(s);
  // The pid is known only from the message, and it is needed to check that the process has ended.
  const int pid = PidIn(s.error().message());
  EXPECT_EQ(s.error().message(),
            fmt::format("redis did not come up on port {0} (pid={1}): port {0} not healthy after "
                        "1.5s",
                        port, pid));
  EXPECT_TRUE(testing::WaitForProcessGone(pid, 1s));
  // Once free, the port may be taken by another test's server at once: what
  // counts is that the fake no longer holds it.
  EXPECT_NE(serverctl::HolderOf(port).pid, pid);

  // Redis says what is wrong with its file on standard error, and most of
  // the rest in its log.
  struct Broken {
    // line is appended to redis.conf, report is the heading expected in the reply, and said is a
    // piece of Redis's own message that must come with it.
    std::string id, line, report, said;
  };
  // The unknown directive stops Redis while it reads its file, so the complaint goes to standard
  // error. The socket path is valid syntax and fails only later, when Redis opens it and already
  // writes to its log.
  for (const Broken& c :
       {Broken{"r-directive", "no-such-directive yes\n",
               "\n--- redis stderr ---\n*** FATAL CONFIG FILE ERROR", "no-such-directive"},
        Broken{"r-socket", "unixsocket /nonexistent/redis.sock\n", "\n--- redis.log ---\n",
               "Unix socket"}}) {
    auto broken = RedisInstance(c.id, testing::FreePort());
    testing::WriteText(broken.conf_path, testing::ReadText(broken.conf_path) + c.line);
    Add(broken);
    auto start = Start(broken.id);
    EXPECT_EQ(start.status, 500);
    // The pid in the expected text comes from the reply itself, so this checks the wording and the
    // exit code; the wait below checks the process.
    EXPECT_TRUE(start.body.starts_with(
        fmt::format("redis (pid={}) exited during startup: exit code 1", PidIn(start.body))))
        << start.body;
    EXPECT_NE(start.body.find(c.report), std::string::npos) << start.body;
    EXPECT_NE(start.body.find(c.said), std::string::npos) << start.body;
    EXPECT_TRUE(testing::WaitForProcessGone(PidIn(start.body), 1s));
    EXPECT_FALSE(Current(broken.id).last_running);
  }
}

// Another program takes the port after the start's checks, before the
// server binds it: what answers there is not the server, so the start fails
// (never "ok"), the server is gone and the other program keeps its port.
TEST_F(CacheEngineTest, APortTakenWhileTheServerStartsIsNoStart) {
  struct Case {
    std::string name;
    // A function and not a finished instance, because the port is chosen inside the loop.
    std::function<CacheServerInstance(int)> instance;
    fs::path server;
    std::string said;  // in the reply: why it did not start
  };
  const Case cases[] = {
      {"redis-server", [](int port) { return RedisInstance("r-race", port); }, RedisBin(),
       "Address already in use"},
      {"memcached", [](int port) { return MemcachedInstance("m-race", port); }, MemcachedBin(),
       "Address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = testing::FreePort();
    CacheServerInstance inst = c.instance(port);
    const fs::path wrapper = root() / "race" / c.name;
    fs::create_directories(wrapper.parent_path());
    // The instance now starts the wrapper in place of the real program, which gives the test its
    // moment between the engine's checks and the server's bind.
    inst.bin_path = wrapper.string();
    Add(inst);
    testing::PortTakenAtSpawn race(wrapper, c.server, port);

    auto start = Start(inst.id);
    // Without this a start that failed for some other reason would pass, although the race never
    // took place.
    EXPECT_TRUE(race.Taken());
    EXPECT_NE(start.status, 200) << start.body;
    EXPECT_NE(start.body.find(c.said), std::string::npos) << start.body;
    EXPECT_TRUE(race.NothingLeft()) << race.ServerPid();
    // The test process itself plays the other program, so it must still be the holder of the port.
    EXPECT_EQ(ports::PidByPort(port), ::getpid());
    EXPECT_FALSE(Current(inst.id).last_running);
  }
}

// The trial start of a new instance leaves nothing running and lastRunning
// as it was; the restore starts without recording lastRunning either.
TEST_F(CacheEngineTest, TrialStartAndRestoreLeaveLastRunningAlone) {
  for (const auto& inst : {RedisInstance("r-new", testing::FreePort()),
                           MemcachedInstance("m-new", testing::FreePort())}) {
    // The trial start takes the instance as an argument; it is recorded for the sake of Current,
    // the restore and the stop, which find it by its id.
    Add(inst);
    auto s = VerifyAndPrepare(store(), state_, inst);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_FALSE(ports::PortOpen(static_cast<int>(inst.port))) << inst.id;
    // A leftover server need not listen on the port, so all processes are searched for one that
    // runs in a folder of this instance.
    auto processes = platform::ListProcesses();
    ASSERT_TRUE(processes);
    for (const auto& p : *processes) {
      // A zombie has already ended and merely waits to be collected by its parent.
      if (p.state == 'Z') continue;
      std::error_code ec;
      // A process may end between the listing and this read, or not let its folder be read. The
      // error code then leaves cwd empty, which matches neither folder, and nothing is thrown.
      const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(p.pid) + "/cwd", ec);
      // Redis runs in its instance folder, Memcached in the folder of its program, so both are
      // compared.
      const bool ours = cwd == inst.instance_dir || cwd == fs::path(inst.bin_path).parent_path();
      EXPECT_FALSE(ours && p.pid != ::getpid()) << inst.id << " left pid " << p.pid;
    }
    EXPECT_FALSE(Current(inst.id).last_running);

    // The blanks around the id check that the restore trims it before the lookup.
    auto restored = StartForRestore(store(), state_, " " + inst.id + " ");
    ASSERT_TRUE(restored) << restored.error().message();
    EXPECT_TRUE(ports::PortOpen(static_cast<int>(inst.port))) << inst.id;
    EXPECT_FALSE(Current(inst.id).last_running);
    // The restore leaves its server running, so it is stopped here.
    EXPECT_EQ(Stop(inst.id).status, 200);
  }
  auto missing = StartForRestore(store(), state_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cache server \"nope\" not found");
}

// Two starts of one instance at once take turns: the second finds the first
// one's server and starts none of its own.
TEST_F(CacheEngineTest, ConcurrentStartsStartOneServer) {
  auto redis = RedisInstance("r-twice", testing::FreePort());
  Add(redis);
  // Each thread writes a response of its own, and both are read after the joins, so they need no
  // lock.
  httpx::Response a, b;
  std::thread first([&] { a = Start(redis.id); });
  std::thread second([&] { b = Start(redis.id); });
  first.join();
  second.join();
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(b.status, 200) << b.body;
  // Stopped before the log is read, so that the server is no longer writing to it.
  EXPECT_EQ(Stop(redis.id).status, 200);
  // A second server would have found the port taken (and the first one's
  // PING would have answered for it).
  const std::string log = testing::ReadText(fs::path(redis.logs_dir) / "redis.log");
  EXPECT_EQ(log.find("Address already in use"), std::string::npos) << log;
}

// A port change whose configuration save fails puts redis.conf back.
TEST_F(CacheEngineTest, FailedSaveRestoresRedisConf) {
  const int port = testing::FreePort();
  auto redis = RedisInstance("r-unsaved", port);
  Add(redis);
  // Taken after the file was created and before the change, to compare the whole text and not just
  // the port line.
  const std::string before = testing::ReadText(redis.conf_path);
  // The change reads the file afresh; the document in memory still has the
  // instance.
  testing::WriteText(store().Path(), "cacheServers: [unclosed\n");
  auto moved = Port(redis.id, testing::FreePort());
  EXPECT_EQ(moved.status, 500);
  // The reason in the middle is worded by the failed save, so only the beginning and the end of
  // the reply are fixed here.
  EXPECT_TRUE(moved.body.starts_with("save port: ")) << moved.body;
  EXPECT_TRUE(moved.body.ends_with(fmt::format("; redis.conf restored to port {}\n", port)))
      << moved.body;
  // The same text byte for byte: the port line is back, and nothing else was altered on the way.
  EXPECT_EQ(testing::ReadText(redis.conf_path), before);
}

}  // namespace
}  // namespace zentrova::cacheengine
