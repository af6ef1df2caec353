// A web server the agent started ends with the agent, even when the agent is
// killed with SIGKILL.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/local_ca.h"
#include "base/log.h"
#include "base/mutex.h"
#include "config/records.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "platform/server_traits.h"
#include "ports/ports.h"
#include "testing/agent_process.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"
#include "webfiles/file_patches.h"

namespace zentrova::webengine {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(WebEngineE2ETest, ServersEndWhenTheAgentIsKilled) {
  testing::TempDir dir;
  testing::ServerKit kit(dir.path());
  int api_port = testing::FreePort();
  int web_port = testing::FreeWebPort();
  const auto web = kit.WriteNginxInstance("web-nginx", web_port);
  kit.WriteDocument(kit.Document({web}, api_port));
  testing::InstallAgent(dir.path(), ZENTROVA_AGENT_BINARY);
  testing::AgentProcess agent(dir.path());
  ASSERT_TRUE(testing::WaitForPort(api_port, 10s)) << agent.Stderr();

  auto start = testing::Http(api_port, "POST", "/v1/webengine/start?webId=web-nginx");
  ASSERT_EQ(start.status, 200) << start.body;
  int nginx = static_cast<int>(boost::json::parse(start.body).at("pid").as_int64());
  int php_cgi = testing::PhpCgiPid(web);
  ASSERT_GT(php_cgi, 0);
  // The sites' PHP runs as the servers' account, never as root.
  if (geteuid() == 0) {
    std::ifstream status("/proc/" + std::to_string(php_cgi) + "/status");
    std::string line;
    while (std::getline(status, line) && !line.starts_with("Uid:")) {
    }
    EXPECT_FALSE(line.starts_with("Uid:\t0\t")) << line;
    EXPECT_TRUE(line.starts_with("Uid:")) << "no Uid line for " << php_cgi;
  }
  EXPECT_EQ(testing::Http(web_port, "GET", testing::kInfoPage).status, 200);

  ::kill(agent.pid(), SIGKILL);
  EXPECT_EQ(agent.WaitExit(5s), -SIGKILL);
  EXPECT_TRUE(testing::WaitForProcessGone(nginx, 10s));
  EXPECT_TRUE(testing::WaitForProcessGone(php_cgi, 10s));
  EXPECT_TRUE(testing::WaitForPortClosed(web_port, 10s));
  EXPECT_TRUE(testing::WaitForPhpCgi(web, 10s, false));
}

// A pid file left behind by an Apache that was killed, naming a live
// process, does not keep the next start from working; the agent's exit
// stops Apache as Apache expects, which leaves no pid file.
TEST(WebEngineE2ETest, AStaleApachePidFileIsNoObstacleAndTheExitStopsApacheCleanly) {
  testing::TempDir dir;
  testing::ServerKit kit(dir.path());
  int api_port = testing::FreePort();
  int web_port = testing::FreeWebPort();
  const auto web = kit.WriteApacheInstance("web-apache", web_port);
  kit.WriteDocument(kit.Document({web}, api_port));
  testing::InstallAgent(dir.path(), ZENTROVA_AGENT_BINARY);
  const fs::path logs = fs::path(web.config_path).parent_path().parent_path() / "logs";
  fs::create_directories(logs);
  testing::WriteText(logs / "httpd.pid", std::to_string(::getpid()) + "\n");
  testing::AgentProcess agent(dir.path());
  ASSERT_TRUE(testing::WaitForPort(api_port, 10s)) << agent.Stderr();
  auto start = testing::Http(api_port, "POST", "/v1/webengine/start?webId=web-apache");
  ASSERT_EQ(start.status, 200) << start.body << agent.Stderr();
  EXPECT_EQ(testing::Http(web_port, "GET", testing::kInfoPage).status, 200);

  ASSERT_EQ(testing::Http(api_port, "POST", "/v1/agent/exit").status, 200);
  ASSERT_EQ(agent.WaitExit(30s), 0) << agent.Stderr();
  EXPECT_FALSE(fs::exists(logs / "httpd.pid")) << agent.Stderr();
  EXPECT_NE(testing::ReadText(logs / "error.log").find("caught SIGTERM, shutting down"),
            std::string::npos)
      << testing::ReadText(logs / "error.log");
}

// nginx's PHP as an application needs it: requests run side by side (each
// waits, bounded, until all have come), a page requests its own site, a
// php-cgi that died shows in the status and is started again by a start,
// and a php.ini the developer saves reaches php-cgi through the agent.
// Opens `n` connections to 127.0.0.1:port, then sends a request for
// `target` on each, one after the other without waiting, and counts the
// status codes of the answers ("none" for a connection that gave none).
std::map<std::string, int> Burst(int port, const std::string& target, int n) {
  std::vector<platform::UniqueFd> connections;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < n; ++i) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const timeval bound{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      fd.reset();
    }
    connections.push_back(std::move(fd));
  }
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  for (auto& fd : connections) {
    if (fd.valid() && ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0) {
      fd.reset();
    }
  }
  std::map<std::string, int> statuses;
  for (auto& fd : connections) {
    std::string head;
    char buf[512];
    ssize_t got = 0;
    while (fd.valid() && head.size() < 12 && (got = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) {
      head.append(buf, static_cast<size_t>(got));
    }
    ++statuses[head.size() >= 12 ? head.substr(9, 3) : "none"];
  }
  return statuses;
}

TEST(WebEngineE2ETest, NginxRunsPhpRequestsSideBySideAndRestartsADeadPhpCgi) {
  testing::TempDir dir;
  testing::ServerKit kit(dir.path());
  int api_port = testing::FreePort();
  int web_port = testing::FreeWebPort();
  const auto web = kit.WriteNginxInstance("web-nginx", web_port);
  kit.WriteDocument(kit.Document({web}, api_port));
  const auto docs = kit.DocRoot();
  fs::create_directories(docs / "arrived");
  ::chmod((docs / "arrived").c_str(), 0777);
  testing::WriteText(docs / "together.php", R"(<?php
$dir = __DIR__ . '/arrived';
touch($dir . '/' . getmypid() . '-' . uniqid());
$want = (int)$_GET['n'];
$deadline = microtime(true) + 20;
while (count(glob($dir . '/*')) < $want && microtime(true) < $deadline) usleep(10000);
echo count(glob($dir . '/*')) >= $want ? 'together' : 'alone';
)");
  testing::WriteText(docs / "hello.php", "<?php echo 'hello';");
  testing::WriteText(docs / "nap.php", "<?php usleep(50000); echo 'rested';");
  testing::WriteText(docs / "self.php", R"(<?php
$context = stream_context_create(['http' => ['timeout' => 20]]);
echo 'self:', @file_get_contents('http://127.0.0.1:' . $_SERVER['SERVER_PORT'] . '/hello.php',
                                 false, $context);
)");
  testing::InstallAgent(dir.path(), ZENTROVA_AGENT_BINARY);
  testing::AgentProcess agent(dir.path());
  ASSERT_TRUE(testing::WaitForPort(api_port, 10s)) << agent.Stderr();
  auto start = testing::Http(api_port, "POST", "/v1/webengine/start?webId=web-nginx");
  ASSERT_EQ(start.status, 200) << start.body << agent.Stderr();

  constexpr int kSideBySide = 4;
  std::vector<std::future<testing::HttpResponse>> pages;
  for (int i = 0; i < kSideBySide; ++i) {
    pages.push_back(std::async(std::launch::async, [&] {
      return testing::Http(web_port, "GET", "/together.php?n=" + std::to_string(kSideBySide));
    }));
  }
  for (auto& page : pages) EXPECT_EQ(page.get().body, "together");
  EXPECT_EQ(testing::Http(web_port, "GET", "/self.php").body, "self:hello");

  // Far more requests at once than php-cgi has workers (and than the 128
  // connections php-cgi's own socket would queue): they wait their turn,
  // none is answered with a 502.
  constexpr int kBurst = 400;
  EXPECT_EQ(Burst(web_port, "/nap.php", kBurst), (std::map<std::string, int>{{"200", kBurst}}));

  // php-cgi and its workers end; nginx alone does not make the server run.
  const int holder = testing::PhpCgiPid(web);
  ASSERT_GT(holder, 0);
  ::kill(-::getpgid(holder), SIGKILL);
  ASSERT_TRUE(testing::WaitForPhpCgi(web, 10s, false));
  auto status = boost::json::parse(testing::Http(api_port, "GET", "/v1/status").body);
  EXPECT_EQ(status.at("webServers").at(0).at("running"), false);
  auto again = testing::Http(api_port, "POST", "/v1/webengine/start?webId=web-nginx");
  ASSERT_EQ(again.status, 200) << again.body << agent.Stderr();
  EXPECT_FALSE(boost::json::parse(again.body).as_object().contains("already")) << again.body;
  EXPECT_EQ(testing::Http(web_port, "GET", "/hello.php").body, "hello");
  status = boost::json::parse(testing::Http(api_port, "GET", "/v1/status").body);
  EXPECT_EQ(status.at("webServers").at(0).at("running"), true);

  // The developer saves php.ini with memory_limit changed at its usual line:
  // the agent's watch has php-cgi read it.
  testing::WriteText(docs / "memory.php", "<?php echo ini_get('memory_limit');");
  EXPECT_EQ(testing::Http(web_port, "GET", "/memory.php").body, "512M");
  std::string ini = testing::ReadText(web.php.ini_path);
  const size_t at = ini.find("\nmemory_limit=512M\n");
  ASSERT_NE(at, std::string::npos) << ini;
  ini.replace(at + 1, 17, "memory_limit=768M");
  testing::WriteText(web.php.ini_path, ini);
  std::string seen;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    seen = testing::Http(web_port, "GET", "/memory.php").body;
    if (seen == "768M") break;
  }
  EXPECT_EQ(seen, "768M") << agent.Stderr();
}

// A raw FastCGI request, as any local program can send one: connect to
// `target` ("tcp://..." or "unix://...") and have php-cgi run the PHP file
// `script`. Run by PHP's command line as `account`; its output is the
// reply's bytes, or "connect failed: <reason>".
std::string RawFastCgiRequest(const fs::path& php, const std::string& account,
                              const std::string& target, const std::string& script) {
  static constexpr char kClient[] = R"(
$s = @stream_socket_client($argv[1], $errno, $errstr, 5);
if (!$s) { echo "connect failed: $errstr"; exit(0); }
function record($type, $content) {
  return pack('CCnnCC', 1, $type, 1, strlen($content), 0, 0) . $content;
}
function pair($name, $value) { return chr(strlen($name)) . chr(strlen($value)) . $name . $value; }
$params = pair('SCRIPT_FILENAME', $argv[2]) . pair('REQUEST_METHOD', 'GET')
        . pair('GATEWAY_INTERFACE', 'CGI/1.1') . pair('SERVER_PROTOCOL', 'HTTP/1.1');
fwrite($s, record(1, pack('nCxxxxx', 1, 0)) . record(4, $params) . record(4, '') . record(5, ''));
stream_set_timeout($s, 10);
$reply = '';
while (!feof($s)) {
  $chunk = fread($s, 8192);
  if ($chunk === false || ($chunk === '' && stream_get_meta_data($s)['timed_out'])) break;
  $reply .= $chunk;
}
echo $reply;
)";
  auto run = platform::RunCommand(
      {.program = php, .args = {"-n", "-r", kClient, target, script}, .user = account}, 30s,
      platform::Capture::kCombined);
  if (!run) return "run failed: " + run.error().message();
  return run->out;
}

// php-cgi answers only its web server. Another local account can neither
// reach a TCP port nor php-cgi's socket to have it run a PHP file it names
// (the attack: any file, as the sites' PHP account); nginx's workers (the
// servers' account) can, also when PHP runs as the session account.
TEST(WebEngineE2ETest, PhpCgiAnswersOnlyTheWebServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the other accounts";
  testing::TempDir dir;
  testing::ServerKit kit(dir.path());
  int api_port = testing::FreePort();
  int web_port = testing::FreeWebPort();
  const auto web = kit.WriteNginxInstance("web-nginx", web_port);
  kit.WriteDocument(kit.Document({web}, api_port));
  const fs::path script = kit.DocRoot() / "named.php";
  testing::WriteText(script, "<?php echo 'ran:' . 'named';\n");
  testing::InstallAgent(dir.path(), ZENTROVA_AGENT_BINARY);
  // The sites' PHP as a session account other than the servers' one.
  testing::AgentProcess agent(dir.path(), {"ZENTROVA_SESSION_USER=daemon"});
  ASSERT_TRUE(testing::WaitForPort(api_port, 10s)) << agent.Stderr();
  auto start = testing::Http(api_port, "POST", "/v1/webengine/start?webId=web-nginx");
  ASSERT_EQ(start.status, 200) << start.body << agent.Stderr();
  EXPECT_EQ(testing::Http(web_port, "GET", "/named.php").body, "ran:named");

  const std::string socket = config::FastCgiSocket(web);
  const fs::path php = kit.PhpRuntime() / "php";
  const std::string tcp = "tcp://127.0.0.1:" + std::to_string(web_port + 1000);
  const struct {
    std::string account, target, want;
  } cases[] = {
      {"nobody", tcp, "connect failed: Connection refused"},
      {"nobody", "unix://" + socket, "connect failed: Permission denied"},
      {platform::ServerUser(), "unix://" + socket, "ran:named"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account + " to " + c.target);
    const std::string out = RawFastCgiRequest(php, c.account, c.target, script.string());
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
    if (c.account == "nobody") {
      EXPECT_EQ(out.find("ran:"), std::string::npos) << out;
    }
  }
  struct ::stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// The kit's document root as the site "kit-site.test" on `web_id`.
config::Site KitSite(testing::ServerKit& kit, const std::string& web_id, bool https) {
  config::Site site;
  site.id = "site-kit";
  site.name = "kit";
  site.path = kit.DocRoot().string();
  site.domains = {"kit-site.test"};
  site.web_server_id = web_id;
  site.ssl = {https, false};
  return site;
}

// A site on a real web server, reached by its name through the agent's proxy
// on ports 80 and 443 (this program runs in a network namespace of its own),
// the certificate verified against the local authority.
void ExpectSiteReachedThroughTheProxy(bool apache) {
  testing::TempDir dir;
  testing::ServerKit kit(dir.path());
  int api_port = testing::FreePort();
  int web_port = testing::FreeWebPort();
  auto web = apache ? kit.WriteApacheInstance("web-1", web_port)
                    : kit.WriteNginxInstance("web-1", web_port);
  if (apache) {
    ASSERT_TRUE(webfiles::EnsureApacheForwardedHTTPS(web.config_path));
  }
  auto doc = kit.Document({web}, api_port);
  doc.sites = {KitSite(kit, web.id, /*https=*/true)};
  kit.WriteDocument(doc);
  testing::InstallAgent(dir.path(), ZENTROVA_AGENT_BINARY);
  testing::AgentProcess agent(dir.path());
  ASSERT_TRUE(testing::WaitForPort(api_port, 10s)) << agent.Stderr();
  auto started = testing::Http(api_port, "POST", "/v1/webengine/start?webId=web-1");
  ASSERT_EQ(started.status, 200) << started.body << agent.Stderr();

  auto plain = testing::Http(80, "GET", testing::kInfoPage, {{"Host", "kit-site.test"}});
  EXPECT_EQ(plain.status, 200) << plain.body;
  EXPECT_TRUE(plain.body.starts_with("https=")) << plain.body;
  EXPECT_EQ(testing::Http(80, "GET", "/", {{"Host", "other.test"}}).status, 404);

  platform::SpawnOptions curl;
  curl.program = "/usr/bin/curl";
  curl.args = {"-sS",
               "--cacert",
               (dir.path() / local_ca::kCAFolder / local_ca::kCACertFile).string(),
               "--resolve",
               "kit-site.test:443:127.0.0.1",
               std::string("https://kit-site.test") + testing::kInfoPage};
  auto secure = platform::RunCommand(curl, 20s, platform::Capture::kCombined);
  ASSERT_TRUE(secure);
  EXPECT_EQ(secure->status.code, 0) << secure->out;
  // Apache has the forwarded-HTTPS setting in its main file here.
  EXPECT_TRUE(secure->out.starts_with(apache ? "https=on " : "https=")) << secure->out;

  auto status = testing::Http(api_port, "GET", "/v1/status");
  EXPECT_NE(status.body.find("\"router\":{\"http\":{\"ok\":true},\"https\":{\"ok\":true}}"),
            std::string::npos)
      << status.body;
}

TEST(WebEngineE2ETest, ApacheSiteIsReachedByNameThroughPorts80And443) {
  ExpectSiteReachedThroughTheProxy(true);
}

TEST(WebEngineE2ETest, NginxSiteIsReachedByNameThroughPorts80And443) {
  ExpectSiteReachedThroughTheProxy(false);
}

// Port changes of a running server under steady requests through the
// agent's proxy: requests that arrive while the server moves wait for it on
// its new port, so none fails.
void ExpectPortChangesLoseNoRequest(bool apache) {
  testing::TempDir dir;
  testing::ServerKit kit(dir.path());
  const int api_port = testing::FreePort();
  auto web = apache ? kit.WriteApacheInstance("web-1", testing::FreeWebPort())
                    : kit.WriteNginxInstance("web-1", testing::FreeWebPort());
  auto doc = kit.Document({web}, api_port);
  doc.sites = {KitSite(kit, web.id, /*https=*/false)};
  kit.WriteDocument(doc);
  testing::InstallAgent(dir.path(), ZENTROVA_AGENT_BINARY);
  testing::AgentProcess agent(dir.path());
  ASSERT_TRUE(testing::WaitForPort(api_port, 10s)) << agent.Stderr();
  auto started = testing::Http(api_port, "POST", "/v1/webengine/start?webId=web-1");
  ASSERT_EQ(started.status, 200) << started.body << agent.Stderr();
  ASSERT_EQ(testing::Http(80, "GET", testing::kInfoPage, {{"Host", "kit-site.test"}}).status, 200);

  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  Mutex mu;
  std::vector<std::string> failures;  // guarded by mu
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      while (!done) {
        auto res = testing::Http(80, "GET", testing::kInfoPage, {{"Host", "kit-site.test"}});
        if (res.status == 200) {
          ++answered;
          continue;
        }
        MutexLock lock(mu);
        failures.push_back(log::LinePrefix(std::chrono::system_clock::now()) +
                           std::to_string(res.status) + " " + res.error + " " + res.body);
      }
    });
  }
  ASSERT_TRUE(testing::WaitUntil(10s, [&] { return answered > 50; }));
  int port = static_cast<int>(web.ports.http);
  for (int change = 0; change < 3; ++change) {
    int next = testing::FreeWebPort();
    while (next == port) next = testing::FreeWebPort();
    auto moved = testing::Http(api_port, "POST", "/v1/webengine/port", {},
                               "{\"webId\":\"web-1\",\"port\":" + std::to_string(next) + "}");
    EXPECT_EQ(moved.status, 200) << moved.body << agent.Stderr();
    port = next;
    const int after = answered;
    EXPECT_TRUE(testing::WaitUntil(10s, [&] { return answered > after + 20; }));
  }
  done = true;
  for (auto& t : clients) t.join();
  MutexLock lock(mu);
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << answered + failures.size()
                                << " failed, the first: " << failures.front() << "\n"
                                << agent.Stderr();
}

TEST(WebEngineE2ETest, ApachePortChangesLoseNoRequest) { ExpectPortChangesLoseNoRequest(true); }

TEST(WebEngineE2ETest, NginxPortChangesLoseNoRequest) { ExpectPortChangesLoseNoRequest(false); }

}  // namespace
}  // namespace zentrova::webengine
