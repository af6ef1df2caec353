// Time from a start request to a ready server, for each server kind, against
// the same server started by hand: its command line (the engine's own
// builder) spawned and probed every millisecond until ready. The difference
// is what the agent adds to the server's own start.
//
//   engine_start_bench [rounds, default 7]
//
// Runs as root on a temporary root folder (mail only when maildev is
// installed). Prints the median of each, in milliseconds.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cacheengine/cacheengine.h"
#include "config/store.h"
#include "dbengine/dbengine.h"
#include "engines/engines.h"
#include "httpx/frame.h"
#include "install/install.h"
#include "mailengine/mailengine.h"
#include "platform/kill.h"
#include "platform/process.h"
#include "platform/system_runtimes.h"
#include "ports/probe.h"
#include "proc/job_object.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"
#include "webengine/webengine.h"

namespace fs = std::filesystem;
using namespace zentrova;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy, so sorting leaves the caller's samples in round order. Seven samples give index 3,
// the fourth smallest; an even count gives the upper of the two middle values. The vector must not
// be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The answer a server gives first to `request` on 127.0.0.1:port ("" when
// none).
std::string Exchange(int port, const std::string& request) {
  platform::UniqueFd fd = testing::ConnectLoopback(port);
  if (!fd.valid()) return "";
  // 200000 microseconds, so a server that accepts but stays silent costs a probe at most 0.2 s in
  // the read and counts as not ready yet.
  timeval tv{0, 200000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (!request.empty() && ::write(fd.get(), request.data(), request.size()) < 0) return "";
  char buf[64];
  // A single read of up to 64 bytes will do, since callers compare only the start of the reply.
  ssize_t n = ::read(fd.get(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// One server, described for both ways of starting it. `command` and `start` must mean the same
// instance on the same `port`, or the two times cannot be compared. `ready` ends the wait of the
// start by hand and also confirms the route's answer.
struct Kind {
  std::string name;
  serverctl::ServerCommand command;  // by hand
  std::function<bool()> ready;
  std::string start;  // the route target
  std::string stop;
  int port = 0;
};

// Filled by main before the first measurement. Call hands requests straight to it, so the route's
// time holds no HTTP connection to the agent.
httpx::Mux g_mux;

// Runs a route's handler on the calling thread and returns its status. The target is split at the
// first '?': "/v1/dbengine/stop?dbId=db-bench" becomes the path "/v1/dbengine/stop" and the query
// "dbId=db-bench". Without a '?' the whole target is the path.
int Call(const std::string& target) {
  httpx::Request r;
  r.method = "POST";
  r.target = target;
  auto q = target.find('?');
  r.path = target.substr(0, q);
  r.query = q == std::string::npos ? "" : target.substr(q + 1);
  httpx::Response w;
  g_mux.Serve(r, w);
  return w.status;
}

// Prints one table row for a kind. Each round starts the server by hand, ends it, then starts and
// stops it through the route, waiting in between for the port to close, as both starts need the
// same one. Alternating them lets a slow spell of the machine touch both series. A start that
// fails ends the whole program, since its times would mean nothing.
void Measure(const Kind& k, int rounds) {
  // One start and stop through the route first: it prepares what the server
  // needs beside its command line (folders handed to a service account).
  if (Call(k.start) == 200) {
    (void)Call(k.stop);
    (void)testing::WaitForPortClosed(k.port, 15s);
  }
  std::vector<double> by_hand, through_route, after_ready;
  for (int i = 0; i < rounds; ++i) {
    {
      // Taken before the spawn options are built, so the process's creation is counted as it is on
      // the route's side.
      const auto begin = Clock::now();
      testing::ServerProcess server(k.command.ToSpawnOptions());
      while (!k.ready()) {
        if (Clock::now() - begin > 30s) {
          std::fprintf(stderr, "%s by hand: not ready: %s\n", k.name.c_str(),
                       server.Stderr().c_str());
          std::exit(1);
        }
        std::this_thread::sleep_for(1ms);
      }
      by_hand.push_back(Ms(Clock::now() - begin));
      // Ended the way the engines end a server (SIGTERM, wait for the whole
      // tree), so both starts follow the same kind of shutdown.
      (void)platform::KillProcessTree(server.pid(), 15s);
      server.Stop(15s);
      (void)testing::WaitForPortClosed(k.port, 15s);
    }
    {
      const auto begin = Clock::now();
      // When the server's port opened, seen from outside the agent.
      double open_at = 0;
      // Call blocks this thread until the route replies, so a second thread watches the port
      // meanwhile, looking about once a millisecond.
      std::jthread watch([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
          if (ports::PortOpen(k.port)) {
            open_at = Ms(Clock::now() - begin);
            return;
          }
          std::this_thread::sleep_for(1ms);
        }
      });
      const int status = Call(k.start);
      through_route.push_back(Ms(Clock::now() - begin));
      watch.request_stop();
      // The watcher writes open_at without a lock, so it may be read only after the join.
      watch.join();
      // A reply at 120 ms with the port seen open at 100 ms adds 20 ms. open_at is still 0 when
      // the watcher never saw the port open, and such a round adds no sample.
      if (open_at > 0) after_ready.push_back(through_route.back() - open_at);
      if (status != 200 || !k.ready()) {
        std::fprintf(stderr, "%s through the route: status %d\n", k.name.c_str(), status);
        std::exit(1);
      }
      Call(k.stop);
      (void)testing::WaitForPortClosed(k.port, 15s);
    }
  }
  // The difference printed is that of the two medians, not the median of each round's difference:
  // 100.0 by hand and 110.0 through the route print +10.0.
  const double hand = Median(by_hand), route = Median(through_route);
  std::printf("| %s | %.1f | %.1f | %+.1f | %.1f |\n", k.name.c_str(), hand, route, route - hand,
              after_ready.empty() ? 0.0 : Median(after_ready));
}

}  // namespace

// Returns the exit status instead of exiting, so that main's return still destroys the temporary
// folder.
int Fail(const char* what, const std::string& why) {
  std::fprintf(stderr, "engine_start_bench: %s: %s\n", what, why.c_str());
  return 1;
}

// Describes one instance of each kind in a single document, saves it, loads it into the store
// behind the routes, then pairs each instance's own command line with its route targets. The ids
// in those targets must match the ids set here.
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 7;
  if (!proc::InitJobObject()) return 1;
  testing::TempDir dir;
  const fs::path root = dir.path();
  testing::ServerKit kit(root);

  // The routes are served in process; the API port is only written down.
  config::Config doc = kit.Document({}, testing::FreePort());
  const int apache_port = testing::FreeWebPort();
  doc.web_servers.push_back(kit.WriteApacheInstance("web-bench", apache_port));

  config::DatabaseInstance db;
  db.id = "db-bench";
  db.port = testing::FreePort();
  db.instance_dir = (root / "instances/db/db-bench").string();
  db.data_dir = db.instance_dir + "/data";
  db.logs_dir = db.instance_dir + "/logs";
  db.tmp_dir = db.instance_dir + "/tmp";
  db.ini_path = db.instance_dir + "/my.ini";
  db.bin_path = (kit.MariaDbRuntime() / "bin/mysqld").string();
  // Done once, outside the timed rounds, so neither start pays for creating the database files.
  testing::InitMariaDbDataDir(kit.MariaDbRuntime(), db.data_dir, db.tmp_dir);
  testing::WriteText(db.ini_path, "[mysqld]\ndatadir=" + db.data_dir + "\nsocket=" + db.tmp_dir +
                                      "/mysqld.sock\npid-file=" + db.tmp_dir +
                                      "/mysqld.pid\nlog-error=" + db.logs_dir +
                                      "/mysql-error.log\nbind-address=127.0.0.1\n");
  doc.databases.push_back(db);

  config::CacheServerInstance redis;
  redis.id = "cache-redis";
  redis.engine = "redis";
  redis.port = testing::FreePort();
  redis.instance_dir = (root / "instances/cache/redis").string();
  redis.logs_dir = redis.instance_dir + "/logs";
  redis.conf_path = redis.instance_dir + "/redis.conf";
  redis.bin_path = (kit.RedisRuntime() / "redis-server").string();
  fs::create_directories(redis.logs_dir);
  if (auto s = cacheengine::PrepareRedisConf(redis, Reach::kLoopback); !s) {
    return Fail("redis.conf", s.error().message());
  }
  doc.cache_servers.push_back(redis);

  // Starts as a copy of the redis entry, so each field that must differ is replaced below; a field
  // left out would keep redis's value. No configuration file is prepared for memcached, hence the
  // cleared path.
  config::CacheServerInstance memcached = redis;
  memcached.id = "cache-memcached";
  memcached.engine = "memcached";
  memcached.port = testing::FreePort();
  memcached.conf_path.clear();
  memcached.instance_dir = (root / "instances/cache/memcached").string();
  memcached.logs_dir = memcached.instance_dir + "/logs";
  memcached.bin_path = (kit.MemcachedRuntime() / "memcached").string();
  doc.cache_servers.push_back(memcached);

  // Stays empty when maildev's folder is absent; then neither the document nor the table gets a
  // mail server.
  std::optional<config::MailServerInstance> mail;
  if (fs::exists(platform::MaildevFolder())) {
    const fs::path folder = root / "bin/mailpit";
    if (auto s = install::LayOutRuntime(platform::SystemRuntimeOf(platform::RuntimeEngine::kMail),
                                        folder);
        !s) {
      return Fail("mail runtime", s.error().message());
    }
    mail.emplace();
    mail->id = "mail-bench";
    mail->bin_path = (folder / "mailpit").string();
    mail->instance_dir = (root / "instances/mail/bench").string();
    mail->logs_dir = mail->instance_dir + "/logs";
    mail->smtp_port = testing::FreePort();
    mail->http_port = testing::FreePort();
    doc.mail_servers.push_back(*mail);
  }

  // The document must be complete by now: the store loads what is written here, and later changes
  // to `doc` would not reach the routes.
  kit.WriteDocument(doc);
  // Never destroyed: the API's handler threads may still use it at exit.
  auto& store = *new config::Store(std::filesystem::path(root / "agent"));
  if (auto s = store.Load(); !s) return Fail("Zentrova.yaml", s.error().message());
  // The engines' routes as the agent registers them, through the registry.
  const auto& engines = *new serverctl::Registry(engines::All(store, nullptr));
  for (const serverctl::EngineEntry& engine : engines.All()) engine.register_routes(g_mux, {});

  std::vector<Kind> kinds;
  // The program lies two levels below its runtime folder, so the command gets <runtime> from
  // <runtime>/bin/<program>.
  const auto& web = doc.web_servers.back();
  kinds.push_back({"apache (PHP module)",
                   webengine::ApacheCommand(web, fs::path(web.bin_path).parent_path().parent_path(),
                                            platform::SitesPhpAccount(root)),
                   [apache_port] { return ports::PortOpen(apache_port); },
                   "/v1/webengine/start?webId=web-bench", "/v1/webengine/stop?webId=web-bench",
                   apache_port});
  const int db_port = static_cast<int>(db.port);
  kinds.push_back({"mariadb", dbengine::MysqldCommand(db, db.port),
                   [db_port] { return ports::PortOpen(db_port); },
                   "/v1/dbengine/start?dbId=db-bench", "/v1/dbengine/stop?dbId=db-bench", db_port});
  const int redis_port = static_cast<int>(redis.port);
  // An open port is not enough here: redis accepts connections while it still loads its data and
  // answers PING with an error until it is done.
  kinds.push_back({"redis", cacheengine::RedisCommand(redis),
                   [redis_port] { return Exchange(redis_port, "PING\r\n").starts_with("+PONG"); },
                   "/v1/cacheengine/start?cacheId=cache-redis",
                   "/v1/cacheengine/stop?cacheId=cache-redis", redis_port});
  const int memcached_port = static_cast<int>(memcached.port);
  kinds.push_back({"memcached", cacheengine::MemcachedCommand(memcached, Reach::kLoopback),
                   [memcached_port] { return ports::PortOpen(memcached_port); },
                   "/v1/cacheengine/start?cacheId=cache-memcached",
                   "/v1/cacheengine/stop?cacheId=cache-memcached", memcached_port});
  if (mail) {
    const int http = static_cast<int>(mail->http_port);
    kinds.push_back(
        {"mail catcher", mailengine::MailpitCommand(*mail, Reach::kLoopback),
         [http] { return Exchange(http, "GET / HTTP/1.0\r\n\r\n").starts_with("HTTP/"); },
         "/v1/mailengine/start?mailId=mail-bench", "/v1/mailengine/stop?mailId=mail-bench", http});
  }

  std::printf(
      "| server | by hand (ms) | through the route (ms) | difference (ms) | reply after the port "
      "opened (ms) |\n|---|---|---|---|---|\n");
  // One kind after another, so the measured servers do not compete with each other for the
  // machine.
  for (const auto& k : kinds) Measure(k, rounds);
  return 0;
}
