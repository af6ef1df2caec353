// The database, cache and mail engines through the built agent, on an
// installed root: a MariaDB instance (its data folder initialised here, its
// root given the installation's password by the agent's start),
// Redis, Memcached and the mail catcher start through the API and answer,
// Redis moves to another port, each stops, and a killed agent leaves none of
// them running. This program runs in a network namespace of its own.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "cacheengine/cacheengine.h"
#include "config/yaml_read.h"
#include "config/yaml_write.h"
#include "platform/process.h"
#include "platform/server_traits.h"
#include "ports/ports.h"
#include "ports/probe.h"
#include "runtimes/registry.h"
#include "testing/agent_process.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"

namespace zentrova {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kApi = 39055;

// Sends `request` to 127.0.0.1:port and returns what the server answers
// first (up to 4 KiB, within 2 s).
std::string Exchange(int port, const std::string& request) {
  platform::UniqueFd fd = testing::ConnectLoopback(port);
  if (!fd.valid()) return "";
  timeval tv{2, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::write(fd.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    return "";
  }
  std::string reply(4096, '\0');
  ssize_t n = ::read(fd.get(), reply.data(), reply.size());
  reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return reply;
}

class EnginesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = testing::MissingServerPrograms(); !missing.empty()) FAIL() << missing;
    list_ = testing::RunInstaller(ZENTROVA_INSTALL_BINARY, root());
    testing::InstallAgent(root(), ZENTROVA_AGENT_BINARY);
    if (testing::RuntimeOf(list_, "mailpit").executable.empty()) GTEST_SKIP() << "no mail runtime";

    config::Config doc;
    ASSERT_TRUE(config::DecodeYaml(testing::ReadText(root() / "Zentrova.yaml"), doc));
    doc.databases.push_back(Database());
    doc.cache_servers.push_back(Cache("cache-redis", "redis"));
    doc.cache_servers.push_back(Cache("cache-memcached", "memcached"));
    doc.mail_servers.push_back(Mail());
    testing::WriteText(root() / "Zentrova.yaml", config::EncodeYaml(doc));
    agent_.emplace(root());
    ASSERT_TRUE(testing::WaitForPort(kApi, testing::kAgentStart)) << agent_->Stderr();
  }

  fs::path root() const { return dir_.path() / "root"; }

  int NewPort() {
    int port = testing::FreePort();
    // The kernel may hand out a port again once its probe closed: every
    // port given to this configuration is kept apart.
    while (port == 3306 || taken_.contains(port)) port = testing::FreePort();
    taken_.insert(port);
    return port;
  }

  config::DatabaseInstance Database() {
    const runtimes::Binary mariadb = testing::RuntimeOf(list_, "mariadb");
    const fs::path dir = root() / "instances/db/db-e2e";
    config::DatabaseInstance db;
    db.id = "db-e2e";
    db.name = "e2e";
    db.type = "mariadb";
    db.port = db_port_ = NewPort();
    db.instance_dir = dir.string();
    db.data_dir = (dir / "data").string();
    db.logs_dir = (dir / "logs").string();
    db.tmp_dir = (dir / "tmp").string();
    db.ini_path = (dir / "my.ini").string();
    db.bin_path = mariadb.executable;
    testing::InitMariaDbDataDir(mariadb.root_dir, db.data_dir, db.tmp_dir);

    testing::WriteText(
        db.ini_path,
        "[mysqld]\ndatadir=" + db.data_dir + "\nsocket=" + db.tmp_dir +
            "/mysqld.sock\npid-file=" + db.tmp_dir + "/mysqld.pid\nlog-error=" + db.logs_dir +
            "/mysql-error.log\nbind-address=127.0.0.1\nport=" + std::to_string(db.port) + "\n");
    return db;
  }

  config::CacheServerInstance Cache(const std::string& id, const std::string& engine) {
    const fs::path dir = root() / "instances/cache" / id;
    config::CacheServerInstance cache;
    cache.id = id;
    cache.name = id;
    cache.engine = engine;
    cache.bin_path = testing::RuntimeOf(list_, engine).executable;
    cache.instance_dir = dir.string();
    cache.logs_dir = (dir / "logs").string();
    cache.port = NewPort();
    if (engine == "redis") {
      cache.conf_path = (dir / "redis.conf").string();
      fs::create_directories(cache.logs_dir);
      EXPECT_TRUE(cacheengine::PrepareRedisConf(cache, Reach::kLoopback));
      redis_port_ = cache.port;
    } else {
      memcached_port_ = cache.port;
    }
    return cache;
  }

  config::MailServerInstance Mail() {
    const fs::path dir = root() / "instances/mail/mail-e2e";
    config::MailServerInstance mail;
    mail.id = "mail-e2e";
    mail.name = "e2e";
    mail.bin_path = testing::RuntimeOf(list_, "mailpit").executable;
    mail.instance_dir = dir.string();
    mail.logs_dir = (dir / "logs").string();
    mail.smtp_port = smtp_port_ = NewPort();
    mail.http_port = http_port_ = NewPort();
    return mail;
  }

  testing::HttpResponse Api(const std::string& target, const std::string& body = "") {
    return testing::Http(kApi, "POST", target, {}, body);
  }

  void StartAll() {
    for (const char* target :
         {"/v1/dbengine/start?dbId=db-e2e", "/v1/cacheengine/start?cacheId=cache-redis",
          "/v1/cacheengine/start?cacheId=cache-memcached",
          "/v1/mailengine/start?mailId=mail-e2e"}) {
      auto started = Api(target);
      ASSERT_EQ(started.status, 200) << target << ": " << started.body << agent_->Stderr();
    }
  }

  // As root with the installation's database password, which the agent's
  // start gave the instance's root (it had none).
  std::string SelectOne() {
    std::string password = testing::ReadText(root() / "conf/database-password");
    while (!password.empty() && std::isspace(static_cast<unsigned char>(password.back()))) {
      password.pop_back();
    }
    return testing::MariaDbQuery(testing::RuntimeOf(list_, "mariadb").root_dir,
                                 {.user = "root", .password = password, .port = db_port_},
                                 "SELECT 1");
  }

  config::Config Saved() const {
    config::Config doc;
    EXPECT_TRUE(config::DecodeYaml(testing::ReadText(root() / "Zentrova.yaml"), doc));
    return doc;
  }

  testing::TempDir dir_;
  runtimes::Binaries list_;
  std::optional<testing::AgentProcess> agent_;
  std::set<int> taken_;
  int db_port_ = 0;
  int redis_port_ = 0;
  int memcached_port_ = 0;
  int smtp_port_ = 0;
  int http_port_ = 0;
};

TEST_F(EnginesE2E, EachServerKindStartsAnswersMovesAndStops) {
  StartAll();
  EXPECT_EQ(SelectOne(), "1\n");
  EXPECT_TRUE(Exchange(redis_port_, "PING\r\n").starts_with("+PONG"));
  EXPECT_TRUE(Exchange(memcached_port_, "stats\r\n").starts_with("STAT pid "));
  if (::geteuid() == 0) {
    // Neither drops root itself, so neither is started as root: Redis runs
    // as its account, the catcher as the servers' account.
    for (const auto& [port, user] : {std::pair{redis_port_, std::string("redis")},
                                     std::pair{smtp_port_, platform::ServerUser()}}) {
      const passwd* account = ::getpwnam(user.c_str());
      ASSERT_NE(account, nullptr) << user;
      const int pid = ports::PidByPort(port);
      ASSERT_GT(pid, 0) << port;
      const std::string status = testing::ReadText("/proc/" + std::to_string(pid) + "/status");
      EXPECT_NE(status.find("\nUid:\t" + std::to_string(account->pw_uid) + "\t"), std::string::npos)
          << user << ": " << status;
    }
  }

  // A message to the catcher's SMTP port shows in its HTTP API.
  auto sent = platform::RunCommand(
      {.program = "/bin/sh",
       .args = {"-c",
                "printf 'From: a@example.test\\r\\nTo: b@example.test\\r\\nSubject: e2e 51c9\\r\\n"
                "\\r\\nHello.\\r\\n' | /usr/bin/msmtp -C /dev/null --host=127.0.0.1 --port=" +
                    std::to_string(smtp_port_) +
                    " --auth=off --tls=off -f a@example.test b@example.test"}},
      15s, platform::Capture::kCombined);
  ASSERT_TRUE(sent && sent->status.code == 0) << (sent ? sent->out : sent.error().message());
  // The inbox opens as the UI opens it: the agent's one-time key, taken at
  // the inbox's address, starts a session.
  auto opened = Api("/v1/mailengine/inbox-open?mailId=mail-e2e");
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string key_at = "?zentrova_open=";
  const size_t at = opened.body.find(key_at);
  ASSERT_NE(at, std::string::npos) << opened.body;
  auto taken = testing::Http(http_port_, "GET", "/" + opened.body.substr(at, key_at.size() + 64));
  ASSERT_EQ(taken.status, 303) << taken.body;
  const std::string cookie =
      taken.header("set-cookie").substr(0, taken.header("set-cookie").find(';'));
  EXPECT_EQ(testing::Http(http_port_, "GET", "/email").status, 403) << "no session";
  testing::HttpResponse inbox;
  testing::WaitUntil(
      10s,
      [&] {
        inbox = testing::Http(http_port_, "GET", "/email", {{"Cookie", cookie}});
        return inbox.body.find("e2e 51c9") != std::string::npos;
      },
      20ms);
  EXPECT_NE(inbox.body.find("e2e 51c9"), std::string::npos) << inbox.body;

  // Redis moves and answers on its new port.
  const int moved = NewPort();
  auto port = Api("/v1/cacheengine/port", R"({"cacheId":"cache-redis","port":)" +
                                              std::to_string(moved) + R"(,"restart":true})");
  ASSERT_EQ(port.status, 200) << port.body;
  EXPECT_TRUE(Exchange(moved, "PING\r\n").starts_with("+PONG"));
  EXPECT_FALSE(ports::PortOpen(redis_port_));
  redis_port_ = moved;

  for (const char* target :
       {"/v1/dbengine/stop?dbId=db-e2e", "/v1/cacheengine/stop?cacheId=cache-redis",
        "/v1/cacheengine/stop?cacheId=cache-memcached", "/v1/mailengine/stop?mailId=mail-e2e"}) {
    auto stopped = Api(target);
    EXPECT_EQ(stopped.status, 200) << target << ": " << stopped.body;
  }
  for (int p : {db_port_, redis_port_, memcached_port_, smtp_port_, http_port_}) {
    EXPECT_FALSE(ports::PortOpen(p)) << p;
  }
  const config::Config doc = Saved();
  EXPECT_FALSE(doc.databases.back().last_running);
  for (const auto& cache : doc.cache_servers) EXPECT_FALSE(cache.last_running) << cache.id;
  EXPECT_FALSE(doc.mail_servers.back().last_running);
  EXPECT_NE(testing::ReadText(root() / "instances/db/db-e2e/logs/mysql-error.log")
                .find("Shutdown complete"),
            std::string::npos)
      << "the database was shut down, not killed";
}

TEST_F(EnginesE2E, AKilledAgentLeavesNoServerRunning) {
  StartAll();
  std::vector<int> pids;
  for (int p : {db_port_, redis_port_, memcached_port_, http_port_}) {
    const int pid = ports::PidByPort(p);
    ASSERT_GT(pid, 0) << p;
    pids.push_back(pid);
  }
  ::kill(agent_->pid(), SIGKILL);
  ASSERT_TRUE(agent_->WaitExit(5s));
  for (int pid : pids) EXPECT_TRUE(testing::WaitForProcessGone(pid, 10s)) << pid;
  for (int p : {db_port_, redis_port_, memcached_port_, smtp_port_, http_port_}) {
    EXPECT_TRUE(testing::WaitForPortClosed(p, 5s)) << p;
  }
}

// Restarts with servers running, one after another as a user clicks: each
// time an agent answers after it, a new one, and what ran at the restart
// runs again; what had stopped before it (though an earlier exit left it
// marked) stays stopped. A second restart asked while one is under way
// starts no second agent.
TEST_F(EnginesE2E, RepeatedRestartsLeaveAnAgentAndWhatRan) {
  for (const char* target :
       {"/v1/dbengine/start?dbId=db-e2e", "/v1/cacheengine/start?cacheId=cache-redis"}) {
    auto started = Api(target);
    ASSERT_EQ(started.status, 200) << target << ": " << started.body << agent_->Stderr();
  }
  // Marked as an earlier exit leaves a server, though nothing runs it now.
  std::string text = testing::ReadText(root() / "Zentrova.yaml");
  const std::string memcached = "id: cache-memcached";
  const size_t at =
      text.find("\n", text.find("port: " + std::to_string(memcached_port_), text.find(memcached)));
  ASSERT_NE(at, std::string::npos) << text;
  text.insert(at + 1, "      lastRunning: true\n");
  testing::WriteText(root() / "Zentrova.yaml", text);
  ASSERT_EQ(Saved().cache_servers[1].id, "cache-memcached");
  ASSERT_TRUE(Saved().cache_servers[1].last_running) << text;

  int agent_pid = agent_->pid();
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(Api("/v1/agent/restart").status, 200);
    // Asked again at once, as an impatient click does: the agent on its way
    // out answers it and starts nothing more.
    const auto again = Api("/v1/agent/restart");
    EXPECT_EQ(again.status, 200) << again.body;
    int new_pid = 0;
    ASSERT_TRUE(testing::WaitUntil(
        60s,
        [&] {
          new_pid = ports::PidByPort(kApi);
          return new_pid > 0 && new_pid != agent_pid &&
                 testing::Http(kApi, "GET", "/v1/health", {}, "", 5s).status == 200;
        }))
        << "no agent answers after the restart\n"
        << testing::ReadText(root() / "logs/agent/agent.log");
    agent_pid = new_pid;
    EXPECT_TRUE(testing::WaitUntil(60s, [&] { return SelectOne() == "1\n"; }));
    EXPECT_TRUE(testing::WaitUntil(
        30s, [&] { return Exchange(redis_port_, "PING\r\n").starts_with("+PONG"); }));
    EXPECT_TRUE(testing::WaitUntil(30s, [&] {
      const auto restore =
          testing::Http(kApi, "GET", "/v1/preferences/startup-restore/status", {}, "", 5s).body;
      return restore.find("\"hasRun\":true") != std::string::npos &&
             restore.find("\"running\":false") != std::string::npos;
    }));
    EXPECT_EQ(ports::PidByPort(memcached_port_), 0) << "a server stopped before the restart ran";
    // The restarted agent is this program, whatever is at the installation's
    // path, and bears its name.
    EXPECT_EQ(testing::ReadText("/proc/" + std::to_string(agent_pid) + "/comm"),
              "zentrova-agent\n");
  }
  const config::Config saved = Saved();
  auto marked = [&](const auto& list, const std::string& id) {
    const auto it = std::ranges::find_if(list, [&](const auto& inst) { return inst.id == id; });
    return it != list.end() && it->last_running;
  };
  EXPECT_TRUE(marked(saved.databases, "db-e2e"));
  EXPECT_TRUE(marked(saved.cache_servers, "cache-redis"));
  EXPECT_FALSE(marked(saved.cache_servers, "cache-memcached"));
  const std::string log = testing::ReadText(root() / "logs/agent/agent.log");
  EXPECT_EQ(log.find("not handed on"), std::string::npos) << log;
  EXPECT_EQ(log.find("agent http server failed"), std::string::npos) << log;
  // The last agent is not our child: ended through its own route.
  EXPECT_EQ(Api("/v1/agent/exit").status, 200);
  EXPECT_TRUE(testing::WaitForPortClosed(kApi, 30s));
}

// A machine on the LAN, as a network namespace of its own joined to ours by
// a veth pair (10.213.0.2 there, 10.213.0.1 here), ended with the object.
class LanNeighbour {
 public:
  LanNeighbour() {
    auto child =
        platform::Spawn({.program = "/usr/bin/unshare", .args = {"--net", "sleep", "600"}});
    if (!child) throw std::runtime_error(child.error().message());
    pid_ = child->pid;
    // unshare runs sleep in the new namespace once it made it.
    const fs::path ours = fs::read_symlink("/proc/self/ns/net");
    if (!testing::WaitUntil(5s, [&] {
          std::error_code ec;
          return fs::read_symlink(NetNs(), ec) != ours && !ec;
        })) {
      throw std::runtime_error("no network namespace of its own");
    }
    Ip({"link", "add", "zvlan0", "type", "veth", "peer", "name", "zvlan1", "netns",
        std::to_string(pid_)});
    Ip({"addr", "add", "10.213.0.1/24", "dev", "zvlan0"});
    Ip({"link", "set", "zvlan0", "up"});
    Ip({"link", "set", "lo", "up"}, There);
    Ip({"addr", "add", "10.213.0.2/24", "dev", "zvlan1"}, There);
    Ip({"link", "set", "zvlan1", "up"}, There);
  }
  ~LanNeighbour() {
    ::kill(pid_, SIGKILL);
    (void)platform::WaitChild(pid_);
  }

  // Whether a TCP connection from the neighbour to 10.213.0.1:port is taken.
  bool Reaches(int port) const {
    auto ran =
        InNeighbour({"/bin/bash", "-c", "exec 3<>/dev/tcp/10.213.0.1/" + std::to_string(port)});
    return ran && ran->status.code == 0;
  }

  // The body of GET `path` on 10.213.0.1:80 with `host`, from the neighbour.
  std::string Get(const std::string& host, const std::string& path) const {
    auto ran = InNeighbour(
        {"/usr/bin/curl", "-s", "-m", "10", "-H", "Host: " + host, "http://10.213.0.1" + path});
    return ran ? ran->out : ran.error().message();
  }

 private:
  static constexpr bool There = true;

  std::string NetNs() const { return "/proc/" + std::to_string(pid_) + "/ns/net"; }

  Result<platform::CommandResult> InNeighbour(std::vector<std::string> command) const {
    command.insert(command.begin(), "--net=" + NetNs());
    return platform::RunCommand({.program = "/usr/bin/nsenter", .args = std::move(command)}, 20s,
                                platform::Capture::kCombined);
  }

  void Ip(std::vector<std::string> args, bool there = false) const {
    args.insert(args.begin(), "/usr/sbin/ip");
    auto ran = there ? InNeighbour(args)
                     : platform::RunCommand(
                           {.program = args.front(), .args = {args.begin() + 1, args.end()}}, 10s,
                           platform::Capture::kCombined);
    if (!ran || ran->status.code != 0) {
      throw std::runtime_error("network set-up: " + (ran ? ran->out : ran.error().message()));
    }
  }

  int pid_ = 0;
};

// With LAN access on, a machine on the LAN reaches the sites through the
// router and nothing else: not the servers' own ports, not the API.
TEST_F(EnginesE2E, ANeighbourOnTheLanReachesTheSitesAndNothingElse) {
  const fs::path folder = root() / "sites/lan.test";
  fs::create_directories(folder);
  testing::WriteText(folder / "index.html", "lan page");
  config::Config doc = Saved();
  ASSERT_FALSE(doc.web_servers.empty());
  const config::WebServerInstance web = doc.web_servers.front();
  doc.sites.push_back({.id = "site-lan",
                       .name = "lan",
                       .path = folder.string(),
                       .domains = {"lan.test"},
                       .web_server_id = web.id});
  agent_.reset();
  testing::WriteText(root() / "Zentrova.yaml", config::EncodeYaml(doc));
  agent_.emplace(root());
  ASSERT_TRUE(testing::WaitForPort(kApi, testing::kAgentStart)) << agent_->Stderr();
  StartAll();
  auto started = Api("/v1/webengine/start?webId=" + web.id);
  ASSERT_EQ(started.status, 200) << started.body << agent_->Stderr();
  auto lan = Api("/v1/preferences/lan/update", R"({"enabled":true})");
  ASSERT_EQ(lan.status, 200) << lan.body << agent_->Stderr();

  LanNeighbour neighbour;
  std::string page;
  EXPECT_TRUE(testing::WaitUntil(10s, [&] {
    page = neighbour.Get("lan.test", "/");
    return page == "lan page";
  })) << page;
  EXPECT_TRUE(neighbour.Reaches(80));
  for (const auto& [what, port] :
       std::vector<std::pair<std::string, int64_t>>{{"web server", web.ports.http},
                                                    {"database", db_port_},
                                                    {"redis", redis_port_},
                                                    {"memcached", memcached_port_},
                                                    {"mail smtp", smtp_port_},
                                                    {"mail page", http_port_},
                                                    {"api", kApi}}) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(ports::PortOpen(static_cast<int>(port))) << "it runs here";
    EXPECT_FALSE(neighbour.Reaches(static_cast<int>(port))) << port;
  }
}

}  // namespace
}  // namespace zentrova
