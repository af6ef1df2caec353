// A site's whole road through the built programs: an installed root (the
// first-run Apache instance, and an nginx instance prepared from the
// installed runtimes), the agent with its router on ports 80 and 443, the
// hosts helper writing a private hosts file through a temporary task store
// and a stand-in for the elevation prompt. A site added through the API is
// served by name over HTTP and HTTPS, listed by the dashboard's data, keeps
// working when its web server moves to another port, and is gone after its
// removal. This program runs in a network and mount namespace of its own.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "config/yaml_read.h"
#include "config/yaml_write.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "platform/tasks.h"
#include "runtimes/registry.h"
#include "testing/agent_process.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"
#include "webfiles/instance_files.h"

namespace zentrova::sites {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kApi = 39055;

class SitesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ZENTROVA_PRIVATE_HOSTS") == nullptr) {
      GTEST_SKIP() << "needs a private /etc/hosts: run through scripts/in-private-hosts.sh";
    }
    if (std::string missing = testing::MissingServerPrograms(); !missing.empty()) FAIL() << missing;
    list_ = testing::RunInstaller(ZENTROVA_INSTALL_BINARY, root());
    testing::InstallAgent(root(), ZENTROVA_AGENT_BINARY);
    fs::copy_file(ZENTROVA_HOSTS_BINARY, root() / "agent/zentrova-hosts");
    AddNginxInstance();

    // Elevation is a pass-through (the agent is root); the helper trusts the
    // local authority in a folder of this test's, never the machine's.
    const fs::path elevate = dir_.path() / "elevate";
    testing::WriteText(elevate, "#!/bin/sh\nexec \"$@\"\n");
    fs::permissions(elevate, fs::perms(0755));
    fs::create_directories(dir_.path() / "trust");
    testing::WriteText(dir_.path() / "bundle.crt", "");
    agent_env_ = {"ZENTROVA_ELEVATE=" + elevate.string(),
                  "ZENTROVA_TRUST_DIR=" + (dir_.path() / "trust").string(),
                  "ZENTROVA_TRUST_UPDATE=/bin/true",
                  "ZENTROVA_TRUST_BUNDLE=" + (dir_.path() / "bundle.crt").string()};
    agent_env_.insert(agent_env_.end(), session_env_.begin(), session_env_.end());
    StartAgent();
  }

  void StartAgent() {
    agent_.emplace(root(), agent_env_);
    ASSERT_TRUE(testing::WaitForPort(kApi, testing::kAgentStart)) << agent_->Stderr();
    ASSERT_TRUE(testing::WaitForPort(80, 15s)) << agent_->Stderr();
  }

  fs::path root() const { return dir_.path() / "root"; }

  // Whether no run of the root's hosts helper is left, within 30 s.
  // Neither the helper in agent/ nor root's copy that the task runs.
  bool HelperIdle() {
    const fs::path helper = root() / "agent/zentrova-hosts";
    // The agent's task store is <root>/tasks (AgentProcess).
    const fs::path task_copy = root() / "tasks" / "programs" / platform::kHostsHelper;
    auto running = [&] {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::error_code link_ec;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
        if (exe == helper || exe == task_copy) return true;
      }
      return false;
    };
    return testing::WaitUntil(
        30s, [&] { return !running(); }, 20ms);
  }

  // An nginx instance with PHP over FastCGI, laid out from the installed
  // runtimes as instance creation does, recorded in Zentrova.yaml.
  void AddNginxInstance() {
    const runtimes::Binary nginx = testing::RuntimeOf(list_, "nginx");
    const runtimes::Binary php = testing::RuntimeOf(list_, "php");
    const fs::path dir = root() / "instances/web/web-nginx";
    config::WebServerInstance web;
    web.id = "web-nginx";
    web.name = "nginx";
    web.type = "nginx";
    web.doc_root = (root() / "sites").string();
    web.config_path = (dir / "conf/nginx.conf").string();
    web.vhosts_path = (dir / "conf/sites-enabled/vhosts.conf").string();
    web.logs_dir = (dir / "logs").string();
    web.bin_path = nginx.executable;
    web.ports.http = testing::FreeWebPort();
    web.php = {.enabled = true,
               .mode = "fastcgi",
               .bin_path = php.executable,
               .ini_path = php.ini_path,
               .version = php.version};
    auto prepared = webfiles::PrepareWebServerInstanceFilesystem(config::Config{}, root(), &web,
                                                                 Reach::kLoopback, nginx, php);
    ASSERT_TRUE(prepared) << prepared.error().message();

    config::Config doc;
    ASSERT_TRUE(config::DecodeYaml(testing::ReadText(root() / "Zentrova.yaml"), doc));
    doc.web_servers.push_back(web);
    testing::WriteText(root() / "Zentrova.yaml", config::EncodeYaml(doc));
  }

  testing::HttpResponse Api(const std::string& target, const std::string& body = "") {
    return testing::Http(kApi, "POST", target, {}, body);
  }

  // GET over HTTPS by name, trusting only the local authority.
  std::string HttpsBody(const std::string& host) {
    auto run = platform::RunCommand(
        {.program = "/usr/bin/curl",
         .args = {"-sS", "--max-time", "10", "--cacert",
                  (root() / "certs/ca/zentrova-root-ca.pem").string(), "https://" + host + "/"}},
        20s);
    EXPECT_TRUE(run) << run.error().message();
    if (!run) return "";
    EXPECT_EQ(run->status.code, 0) << run->err;
    return run->out;
  }

  // The whole road for one web server.
  void SiteRoad(const std::string& web_id, const std::string& domain) {
    const fs::path folder = root() / "sites" / domain;
    auto add = Api("/v1/sites/add-new", R"({"domain":")" + domain + R"(","siteRoot":")" +
                                            folder.string() + R"(","webServerID":")" + web_id +
                                            R"(","ssl":{"enabled":true}})");
    ASSERT_EQ(add.status, 200) << add.body << agent_->Stderr();
    const std::string site_id = std::string(boost::json::parse(add.body).at("siteId").as_string());
    EXPECT_TRUE(fs::exists(folder / "index.php"));
    EXPECT_EQ(testing::ResolveHost(domain), "127.0.0.1");

    auto page = testing::Http(80, "GET", "/", {{"Host", domain}});
    EXPECT_EQ(page.status, 200) << page.error;
    EXPECT_NE(page.body.find("site is running"), std::string::npos) << page.body.substr(0, 300);
    EXPECT_EQ(page.body.find("<?php"), std::string::npos) << "PHP ran";
    EXPECT_NE(HttpsBody(domain).find("site is running"), std::string::npos);

    auto index = testing::Http(80, "GET", "/__zentrova/index.json", {{"Host", "localhost"}});
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("\"primaryDomain\":\"" + domain + "\""), std::string::npos)
        << index.body;

    // The web server moves; the router follows.
    const int moved = testing::FreeWebPort();
    auto port = Api("/v1/webengine/port", R"({"webId":")" + web_id + R"(","port":)" +
                                              std::to_string(moved) + R"(,"restart":true})");
    ASSERT_EQ(port.status, 200) << port.body;
    page = testing::Http(80, "GET", "/", {{"Host", domain}});
    EXPECT_EQ(page.status, 200) << page.error;
    EXPECT_NE(page.body.find("site is running"), std::string::npos);

    // Its web server stopped, the site's page says so and where to start it.
    auto stopped = Api("/v1/webengine/stop?webId=" + web_id);
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    page = testing::Http(80, "GET", "/", {{"Host", domain}});
    EXPECT_EQ(page.status, 502) << page.error;
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    for (const std::string& want : {"<h1>" + domain + " is not running</h1>",
                                    std::string("is stopped."), std::string("Web Servers")}) {
      EXPECT_NE(page.body.find(want), std::string::npos) << want << "\n" << page.body;
    }
    // The developer's own server on the stopped server's port (of an
    // account the servers run as) gets none of the site's requests: the
    // site's page still says its server is stopped.
    {
      auto own = platform::Spawn(
          {.program = "/usr/bin/python3",
           .args = {"-m", "http.server", "--bind", "127.0.0.1", std::to_string(moved)},
           .work_dir = folder});
      ASSERT_TRUE(own) << own.error().message();
      ASSERT_TRUE(testing::WaitForPort(moved, 10s));
      EXPECT_EQ(testing::Http(moved, "GET", "/").status, 200);
      page = testing::Http(80, "GET", "/", {{"Host", domain}});
      EXPECT_EQ(page.status, 502) << page.error;
      EXPECT_NE(page.body.find("<h1>" + domain + " is not running</h1>"), std::string::npos)
          << page.body.substr(0, 300);
      ::kill(own->pid, SIGKILL);
      (void)platform::WaitChild(own->pid);
      ASSERT_TRUE(testing::WaitForPortClosed(moved, 10s));
    }
    auto started = Api("/v1/webengine/start?webId=" + web_id);
    ASSERT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(testing::Http(80, "GET", "/", {{"Host", domain}}).status, 200);

    auto removed = Api("/v1/sites/remove", R"({"siteId":")" + site_id + "\"}");
    ASSERT_EQ(removed.status, 200) << removed.body;
    EXPECT_EQ(testing::Http(80, "GET", "/", {{"Host", domain}}).status, 404);
    EXPECT_EQ(testing::ResolveHost(domain), "");
  }

  testing::TempDir dir_;
  runtimes::Binaries list_;
  std::vector<std::string> agent_env_;
  std::optional<testing::AgentProcess> agent_;
  std::vector<std::string> session_env_;  // for the agent, set before SetUp
};

// A session account that is not root, with a home of the test's own (the
// account "nobody", its home a temporary folder).
class SessionUserE2E : public SitesE2E {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    ASSERT_EQ(::chown(home().c_str(), kNobody, kNobody), 0);
    session_env_ = {"ZENTROVA_SESSION_USER=nobody", "ZENTROVA_SESSION_HOME=" + home().string()};
    SitesE2E::SetUp();
  }

  fs::path home() const { return dir_.path() / "home"; }

  static constexpr unsigned kNobody = 65534;
};

// A PHP application as a developer runs one: its folder belongs to the
// user, and its page makes an upload folder, calls its own site over HTTP
// and HTTPS while it is being served, reads how the router reached it, and
// must not reach Zentrova's secrets.
class PhpProjectE2E : public SessionUserE2E {
 protected:
  // The site `domain` on `web_id` with HTTPS, its folder the user's with
  // the application in it; the page's answer over HTTPS.
  boost::json::object RunApplication(const std::string& web_id, const std::string& domain) {
    const fs::path folder = home() / "sites" / domain;
    fs::create_directories(folder);
    testing::WriteText(folder / "ping.php", "<?php echo 'pong';\n");
    testing::WriteText(folder / ".htaccess", "# the application's own rules\n");
    std::string secrets;
    for (const fs::path& secret :
         {root() / "conf/database-password", root() / "certs/ca/zentrova-root-ca-key.pem"}) {
      secrets += "'" + secret.string() + "', ";
    }
    testing::WriteText(folder / "app.php", "<?php $secrets = [" + secrets + "];\n" + R"(
header('Content-Type: application/json');
$dir = __DIR__ . '/uploads/' . date('Y/m');
$file = $dir . '/upload.txt';
$wrote = (is_dir($dir) || @mkdir($dir, 0755, true)) && @file_put_contents($file, 'x') === 1;
$self = function ($scheme) {
  $context = stream_context_create(['http' => ['timeout' => 10]]);
  $got = @file_get_contents("$scheme://{$_SERVER['HTTP_HOST']}/ping.php", false, $context);
  return $got === false ? (error_get_last()['message'] ?? 'failed') : $got;
};
$secret = false;
foreach ($secrets as $path) $secret = $secret || @file_get_contents($path) !== false;
echo json_encode(['wrote' => $wrote, 'owner' => $wrote ? fileowner($file) : -1,
  'http' => $self('http'), 'https' => $self('https'), 'scheme' => $_SERVER['HTTPS'] ?? '',
  'port' => $_SERVER['SERVER_PORT'] ?? '', 'request_scheme' => $_SERVER['REQUEST_SCHEME'] ?? '',
  'secret' => $secret]);
)");
    // A script with a path after it, as MediaWiki's rest.php/v1/...
    testing::WriteText(folder / "x.php", R"(<?php header('Content-Type: application/json');
echo json_encode(['path_info' => $_SERVER['PATH_INFO'] ?? '',
  'script_name' => $_SERVER['SCRIPT_NAME'] ?? '']);
)");
    // A count kept in PHP's session, with where PHP keeps it.
    testing::WriteText(folder / "session.php", R"(<?php session_start();
$_SESSION['n'] = ($_SESSION['n'] ?? 0) + 1;
echo $_SESSION['n'], ' ', session_save_path(), ' ', fileowner(session_save_path());
)");
    // "localhost" as an application's configuration names the database.
    const std::string password = testing::ReadText(root() / "conf/database-password");
    std::string quoted;
    for (char c : password) {
      if (c == '\n' || c == '\r') continue;
      if (c == '\\' || c == '\'') quoted += '\\';
      quoted += c;
    }
    testing::WriteText(folder / "db.php", "<?php $password = '" + quoted + "';\n" + R"(
$pdo = new PDO('mysql:host=localhost', 'zentrova', $password);
$mysqli = new mysqli('localhost', 'zentrova', $password);
echo $pdo->query('SELECT @@port')->fetchColumn(), ' ',
  $mysqli->query('SELECT @@port')->fetch_row()[0];
)");
    // What a server must not hand out: PHP's per-folder settings, and a
    // folder the application denies (through .htaccess on Apache, through
    // the site's own rules file on nginx).
    testing::WriteText(folder / ".user.ini", "memory_limit = 1G\n");
    testing::WriteText(folder / "data/pages.txt", "private\n");
    testing::WriteText(folder / "data/.htaccess", "Require all denied\n");
    for (const auto& entry : fs::recursive_directory_iterator(home() / "sites")) {
      EXPECT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0);
    }
    EXPECT_EQ(::chown((home() / "sites").c_str(), kNobody, kNobody), 0);

    auto add = Api("/v1/sites/add-new", R"({"domain":")" + domain + R"(","siteRoot":")" +
                                            folder.string() + R"(","webServerID":")" + web_id +
                                            R"(","ssl":{"enabled":true}})");
    EXPECT_EQ(add.status, 200) << add.body << agent_->Stderr();
    for (const fs::path& secret :
         {root() / "conf/database-password", root() / "certs/ca/zentrova-root-ca-key.pem"}) {
      EXPECT_TRUE(fs::exists(secret)) << secret;
    }
    const std::string page = "/app.php";
    // Over HTTP too: the router reaches the server for both.
    auto plain = testing::Http(80, "GET", page, {{"Host", domain}});
    EXPECT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(plain.body.find(R"("scheme":"on")"), std::string::npos) << plain.body;
    auto run = platform::RunCommand(
        {.program = "/usr/bin/curl",
         .args = {"-sS", "--max-time", "60", "--cacert",
                  (root() / "certs/ca/zentrova-root-ca.pem").string(), "https://" + domain + page}},
        90s);
    if (!run || run->status.code != 0) {
      ADD_FAILURE() << (run ? run->err : run.error().message());
      return {};
    }
    auto parsed = boost::json::parse(run->out);
    return parsed.is_object() ? parsed.as_object() : boost::json::object{};
  }

  void ExpectRunsAsOnTheUsersMachine(const std::string& web_id, const std::string& domain) {
    const boost::json::object got = RunApplication(web_id, domain);
    SCOPED_TRACE(web_id + ": " + boost::json::serialize(got));
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(got.at("wrote").as_bool());
    EXPECT_EQ(got.at("owner").as_int64(), kNobody) << "what PHP makes is the user's";
    EXPECT_EQ(got.at("http"), "pong");
    EXPECT_EQ(got.at("https"), "pong") << "PHP trusts the local authority";
    EXPECT_EQ(got.at("scheme"), "on");
    EXPECT_EQ(got.at("port"), "443");
    EXPECT_EQ(got.at("request_scheme"), "https");
    EXPECT_FALSE(got.at("secret").as_bool()) << "the site's PHP reads no secret";
    // Neither server hands out the files that configure it.
    EXPECT_EQ(testing::Http(80, "GET", "/.htaccess", {{"Host", domain}}).status, 403);
    EXPECT_EQ(testing::Http(80, "GET", "/.user.ini", {{"Host", domain}}).status, 403);

    // The path after a script is PATH_INFO, the script SCRIPT_NAME.
    auto path_info = boost::json::parse(HttpsGet(domain, "/x.php/a/b"));
    EXPECT_EQ(boost::json::serialize(path_info), R"({"path_info":"/a/b","script_name":"/x.php"})");

    // A session is written and read again, in the web server's own folder
    // that PHP's account owns.
    const fs::path jar = dir_.path() / (domain + ".cookies");
    const std::vector<std::string> cookies = {"-c", jar.string(), "-b", jar.string()};
    const fs::path sessions = root() / "instances/web" / web_id / "sessions";
    const std::string expected = " " + sessions.string() + " " + std::to_string(kNobody);
    EXPECT_EQ(HttpsGet(domain, "/session.php", cookies), "1" + expected);
    EXPECT_EQ(HttpsGet(domain, "/session.php", cookies), "2" + expected);
    EXPECT_EQ(fs::status(sessions).permissions(), fs::perms::owner_all);

    // "localhost" is the default database server, for PDO and mysqli.
    const std::string db_port = std::to_string(DefaultDatabasePort());
    EXPECT_EQ(HttpsGet(domain, "/db.php"), db_port + " " + db_port);
    // A server's own redirect (a folder without its slash) stays on HTTPS
    // and on the name the client used.
    auto redirect = platform::RunCommand(
        {.program = "/usr/bin/curl",
         .args = {"-sS", "-o", "/dev/null", "-w", "%{redirect_url}", "--max-time", "30", "--cacert",
                  (root() / "certs/ca/zentrova-root-ca.pem").string(),
                  "https://" + domain + "/uploads"}},
        60s);
    ASSERT_TRUE(redirect && redirect->status.code == 0);
    EXPECT_EQ(redirect->out, "https://" + domain + "/uploads/");
  }

  // GET over HTTPS by name (curl with `args`): the body.
  std::string HttpsGet(const std::string& domain, const std::string& target,
                       const std::vector<std::string>& args = {}) {
    std::vector<std::string> all = {"-sS", "--max-time", "30", "--cacert",
                                    (root() / "certs/ca/zentrova-root-ca.pem").string()};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("https://" + domain + target);
    auto run = platform::RunCommand({.program = "/usr/bin/curl", .args = all}, 60s);
    if (!run || run->status.code != 0) {
      ADD_FAILURE() << target << ": " << (run ? run->err : run.error().message());
      return "";
    }
    return run->out;
  }

  int64_t DefaultDatabasePort() {
    config::Config doc;
    EXPECT_TRUE(config::DecodeYaml(testing::ReadText(root() / "Zentrova.yaml"), doc));
    const config::DatabaseInstance* db = config::DefaultDatabase(doc);
    return db ? db->port : 0;
  }

  // The status of GET `target` of the site through the router over HTTP.
  int Status(const std::string& domain, const std::string& target) {
    return testing::Http(80, "GET", target, {{"Host", domain}}).status;
  }
};

TEST_F(PhpProjectE2E, AnApplicationRunsAsTheUserOnApacheAndOnNginx) {
  ASSERT_EQ(Api("/v1/dbengine/start?dbId=db-default").status, 200) << agent_->Stderr();
  ASSERT_EQ(Api("/v1/webengine/start?webId=web-default").status, 200) << agent_->Stderr();
  ExpectRunsAsOnTheUsersMachine("web-default", "wp.test");
  EXPECT_EQ(Status("wp.test", "/data/pages.txt"), 403) << "the application's .htaccess";
  ExpectRunsAsOnTheUsersMachine("web-nginx", "laravel.test");

  // nginx reads no .htaccess: the site's own rules file, which its server
  // block includes, denies the folder once the server has read it again.
  EXPECT_EQ(Status("laravel.test", "/data/pages.txt"), 200);
  const fs::path rules = root() / "instances/web/web-nginx/conf/site-rules/laravel.test.conf";
  ASSERT_TRUE(fs::exists(rules));
  testing::WriteText(rules, testing::ReadText(rules) + "location ^~ /data/ {\n    deny all;\n}\n");
  ASSERT_EQ(Api("/v1/webengine/stop?webId=web-nginx").status, 200) << agent_->Stderr();
  ASSERT_EQ(Api("/v1/webengine/start?webId=web-nginx").status, 200) << agent_->Stderr();
  EXPECT_EQ(Status("laravel.test", "/data/pages.txt"), 403);
  EXPECT_EQ(Status("laravel.test", "/ping.php"), 200);
}

// The user's own browser: a session account whose Chromium reads the
// certificates it trusts from ~/.pki/nssdb, as on a Linux desktop.
class SessionBrowserE2E : public SessionUserE2E {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium))
      FAIL() << kChromium << " missing: run scripts/setup-deps.sh --desktop";
    SessionUserE2E::SetUp();
  }

  // The page at https://<host>/ in headless Chromium run as the account,
  // the name mapped to loopback: its DOM on standard output, the load's
  // failure (net::ERR_...) on standard error.
  platform::CommandResult OpenInChromium(const std::string& host) {
    std::vector<std::string> args = {"--headless",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--user-data-dir=" + (home() / "chromium").string(),
                                     "--host-resolver-rules=MAP " + host + " 127.0.0.1",
                                     "--dump-dom",
                                     "https://" + host + "/"};
    auto run = Chromium(args);
    // Where the system gives an unprivileged Chromium no sandbox of its own.
    if (run.err.find("No usable sandbox") != std::string::npos) {
      args.insert(args.begin(), "--no-sandbox");
      run = Chromium(args);
    }
    return run;
  }

  platform::CommandResult Chromium(const std::vector<std::string>& args) {
    auto run = platform::RunCommand(
        {.program = kChromium,
         .args = args,
         .env = std::vector<std::string>{"HOME=" + home().string(), "PATH=/usr/bin:/bin"},
         .user = "nobody"},
        90s);
    EXPECT_TRUE(run) << run.error().message();
    return run ? *run : platform::CommandResult{};
  }

  static std::string Tail(const std::string& text) {
    return text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
  }

  static constexpr char kChromium[] = "/usr/bin/chromium";
};

TEST_F(SitesE2E, ASiteOnApacheIsServedByNameAndGoneAfterRemoval) {
  ASSERT_EQ(Api("/v1/webengine/start?webId=web-default").status, 200) << agent_->Stderr();
  SiteRoad("web-default", "blog.test");
}

TEST_F(SitesE2E, ASiteOnNginxIsServedByNameAndGoneAfterRemoval) {
  SiteRoad("web-nginx", "shop.test");
}

// An agent killed while a site change waits for the hosts helper owes the
// hosts file that change, though it wrote down no debt: its next start finds
// the hosts block unlike the sites and refreshes it.
TEST_F(SitesE2E, AChangeCutShortByAKillIsInTheHostsFileAfterTheNextStart) {
  auto add = [&](const std::string& domain) {
    return Api("/v1/sites/add-new", R"({"domain":")" + domain + R"(","siteRoot":")" +
                                        (root() / "sites" / domain).string() +
                                        R"(","webServerID":"web-nginx"})");
  };
  ASSERT_EQ(add("first.test").status, 200);
  ASSERT_EQ(testing::ResolveHost("first.test"), "127.0.0.1");

  // The task's program now sleeps until it is ended.
  const fs::path task_program = root() / "tasks" / "programs" / platform::kHostsHelper;
  const fs::path real = dir_.path() / "real-hosts";
  ASSERT_TRUE(testing::WaitUntil(30s, [&] {
    std::error_code ec;
    fs::rename(task_program, real, ec);
    return !ec;
  }));
  const fs::path started = dir_.path() / "helper-started";
  testing::WriteText(task_program,
                     "#!/bin/sh\necho $$ >'" + started.string() + "'\nexec sleep 120\n");
  fs::permissions(task_program, fs::perms(0755));

  auto cut = std::async(std::launch::async, [&] { return add("second.test"); });
  ASSERT_TRUE(testing::WaitUntil(30s, [&] { return fs::exists(started); })) << agent_->Stderr();
  EXPECT_NE(testing::ReadText(root() / "Zentrova.yaml").find("second.test"), std::string::npos);
  agent_.reset();  // SIGKILL
  EXPECT_NE(cut.get().status, 200);
  ::kill(std::stoi(testing::ReadText(started)), SIGKILL);
  EXPECT_EQ(testing::ResolveHost("second.test"), "");
  EXPECT_FALSE(fs::exists(root() / "agent" / "hosts_pending")) << "no debt was written down";

  fs::remove(task_program);
  fs::rename(real, task_program);
  StartAgent();
  EXPECT_TRUE(testing::WaitUntil(30s, [] { return testing::ResolveHost("second.test") != ""; }))
      << agent_->Stderr();
  EXPECT_EQ(testing::ResolveHost("first.test"), "127.0.0.1");
}

// A local authority that cannot be used is made anew at the agent's start
// and every HTTPS site's certificate issued again from it; the hosts helper
// runs at that start and puts the new authority in the trust store, so the
// site verifies against the trust store without waiting for a site change.
TEST_F(SitesE2E, ANewLocalAuthorityIsTrustedAtTheStartThatMadeIt) {
  const std::string domain = "secure.test";
  auto add = Api("/v1/sites/add-new", R"({"domain":")" + domain + R"(","siteRoot":")" +
                                          (root() / "sites" / domain).string() +
                                          R"(","webServerID":"web-nginx","ssl":{"enabled":true}})");
  ASSERT_EQ(add.status, 200) << add.body << agent_->Stderr();
  const fs::path ca = root() / "certs/ca/zentrova-root-ca.pem";
  const fs::path key = root() / "certs/ca/zentrova-root-ca-key.pem";
  const fs::path trusted = dir_.path() / "trust/zentrova-root-ca.crt";
  auto text = [](const fs::path& file) { return std::string(TrimSpace(testing::ReadText(file))); };
  ASSERT_EQ(text(trusted), text(ca));
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  const Case cases[] = {
      {"key garbled", [&] { testing::WriteText(key, "not a key\n"); }},
      {"certificate cut short",
       [&] {
         const std::string pem = testing::ReadText(ca);
         testing::WriteText(ca, pem.substr(0, pem.size() / 2));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No run of the helper from before the damage is left to trust the
    // new authority in the agent's place.
    ASSERT_TRUE(HelperIdle());
    agent_.reset();
    const std::string before = text(ca);
    c.damage();
    StartAgent();
    EXPECT_TRUE(testing::WaitUntil(30s, [&] {
      const std::string now = text(ca);
      return now != before && !now.empty() && text(trusted) == now;
    })) << agent_->Stderr();
    EXPECT_TRUE(testing::WaitUntil(30s, [&] {
      return !fs::exists(root() / "agent/hosts_pending");
    })) << testing::ReadText(root() / "agent/hosts_pending");
    auto run =
        platform::RunCommand({.program = "/usr/bin/curl",
                              .args = {"-sS", "-o", "/dev/null", "--max-time", "10", "--cacert",
                                       trusted.string(), "https://" + domain + "/"}},
                             20s);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->status.code, 0) << run->err;
  }
}

// Forty site adds at once on one web server: each change restarts the server
// and runs the hosts helper. Every add is answered 200 (it was saved and its
// server and hosts steps succeeded), every site is saved, and /v1/status
// answers all along.
TEST_F(SitesE2E, FortyConcurrentAddsAreAllAnsweredWhileStatusAnswers) {
  ASSERT_EQ(Api("/v1/webengine/start?webId=web-default").status, 200) << agent_->Stderr();
  constexpr int kAdds = 40;
  std::atomic<bool> adding{true};
  auto poll_status = std::async(std::launch::async, [&] {
    std::vector<std::pair<int, double>> polls;  // status, milliseconds
    while (adding) {
      const auto begin = std::chrono::steady_clock::now();
      const int status = testing::Http(kApi, "GET", "/v1/status").status;
      polls.emplace_back(status, std::chrono::duration<double, std::milli>(
                                     std::chrono::steady_clock::now() - begin)
                                     .count());
    }
    return polls;
  });
  std::vector<std::future<testing::HttpResponse>> adds;
  std::vector<double> add_ms(kAdds);
  for (int i = 0; i < kAdds; ++i) {
    adds.push_back(std::async(std::launch::async, [this, i, &add_ms] {
      const std::string domain = "load" + std::to_string(i) + ".test";
      const auto begin = std::chrono::steady_clock::now();
      // Forty at once take their turns under the configuration lock and
      // share web server restarts: on a machine busy with other tests the
      // last answer may come after more than the usual minute.
      testing::HttpResponse reply = testing::Http(kApi, "POST", "/v1/sites/add-new", {},
                                                  R"({"domain":")" + domain + R"(","siteRoot":")" +
                                                      (root() / "sites" / domain).string() +
                                                      R"(","webServerID":"web-default"})",
                                                  std::chrono::seconds(300));
      add_ms[i] =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
              .count();
      return reply;
    }));
  }
  int ok = 0;
  for (auto& add : adds) {
    const testing::HttpResponse reply = add.get();
    EXPECT_EQ(reply.status, 200) << reply.body << reply.error;
    ok += reply.status == 200 ? 1 : 0;
  }
  adding = false;
  std::vector<std::pair<int, double>> polls = poll_status.get();

  if (ok != kAdds) {
    const std::string log = agent_->Stderr();
    ADD_FAILURE() << ok << " of " << kAdds << " adds answered 200; the agent's log ends:\n"
                  << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  }
  config::Config doc;
  ASSERT_TRUE(config::DecodeYaml(testing::ReadText(root() / "Zentrova.yaml"), doc));
  EXPECT_EQ(
      std::ranges::count_if(
          doc.sites, [](const config::Site& s) { return s.domains.at(0).starts_with("load"); }),
      kAdds);
  // Each change writes the web server's vhosts file after its save: the
  // file that stays names every site, whichever change wrote last.
  const auto web =
      std::ranges::find(doc.web_servers, "web-default", &config::WebServerInstance::id);
  ASSERT_NE(web, doc.web_servers.end());
  const std::string vhosts = testing::ReadText(web->vhosts_path);
  for (int i = 0; i < kAdds; ++i) {
    EXPECT_NE(vhosts.find("load" + std::to_string(i) + ".test"), std::string::npos)
        << "load" << i << ".test";
  }
  ASSERT_FALSE(polls.empty());
  std::vector<double> times;
  for (const auto& [status, ms] : polls) {
    EXPECT_EQ(status, 200);
    times.push_back(ms);
  }
  // How fast it answers is the changes soak's measure (bench/); that it
  // never waits for a change in progress is the store's test.
  std::ranges::sort(times);
  const double p95 = times[times.size() * 95 / 100];
  std::printf("status polls: %zu, p95 %.1f ms, max %.1f ms; slowest add %.1f ms\n", times.size(),
              p95, times.back(), *std::ranges::max_element(add_ms));
  EXPECT_EQ(testing::Http(80, "GET", "/", {{"Host", "load7.test"}}).status, 200);
}

// One keep-alive connection to the router, as a browser keeps one: a new
// one only after the router closed it.
class KeptConnection {
 public:
  // GET `target` on `host` over the connection: "" when the answer was 200
  // with `want`, else what came (another status or body, a connection that
  // ended or stalled before the answer was whole).
  std::string Get(const std::string& host, const std::string& target, const std::string& want) {
    if (!fd_.valid()) {
      fd_ = testing::ConnectLoopback(80);
      timeval tv{30, 0};
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    std::string failure = Exchange("GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    if (failure.empty()) {
      return body_ == want ? "" : got_;
    }
    fd_ = platform::UniqueFd();
    return failure;
  }

 private:
  // One exchange; the answer's body in body_ (a chunked one decoded).
  std::string Exchange(const std::string& request) {
    if (!fd_.valid()) return "connect failed";
    if (::send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return "send failed";
    }
    got_.clear();
    std::size_t head_end = std::string::npos;
    std::optional<std::size_t> length;  // none: chunked
    char buf[4096];
    for (;;) {
      if (head_end != std::string::npos) {
        const std::string_view rest = std::string_view(got_).substr(head_end + 4);
        if (length ? rest.size() >= *length
                   : rest.ends_with("\r\n0\r\n\r\n") || rest == "0\r\n\r\n") {
          break;
        }
      }
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return "connection ended after " + std::to_string(got_.size()) + " bytes";
      got_.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos &&
          (head_end = got_.find("\r\n\r\n")) != std::string::npos) {
        const std::size_t field = got_.find("\r\nContent-Length: ");
        if (field < head_end) length = std::stoul(got_.substr(field + 18));
      }
    }
    body_.clear();
    if (length) {
      body_ = got_.substr(head_end + 4);
    } else {
      for (std::size_t at = head_end + 4;;) {
        const std::size_t size_end = got_.find("\r\n", at);
        const std::size_t size = std::stoul(got_.substr(at, size_end - at), nullptr, 16);
        if (size == 0) break;
        body_ += got_.substr(size_end + 2, size);
        at = size_end + 2 + size + 2;
      }
    }
    return got_.starts_with("HTTP/1.1 200 ") ? "" : got_;
  }

  platform::UniqueFd fd_;
  std::string got_;   // the last answer as it came
  std::string body_;  // its body
};

// Sites added on a web server whose clients keep their connections to the
// router (busy on another site, then quiet while the site is added): the
// first request after the add's answer gets the new site's page, on a new
// connection and on each kept one (the server serves its new files by then,
// and the router no longer uses its connections to workers that have the
// old ones), and no request is lost to the restarts. Apache keeps idle
// connections longer than the add takes, as nginx does by default.
TEST_F(SitesE2E, TheFirstRequestAfterAnAddGetsTheNewSiteOnKeptConnections) {
  const struct {
    std::string web_id, name;
  } cases[] = {{"web-default", "apache"}, {"web-nginx", "nginx"}};
  config::Config doc;
  ASSERT_TRUE(config::DecodeYaml(testing::ReadText(root() / "Zentrova.yaml"), doc));
  for (const auto& web : doc.web_servers) {
    if (web.id == "web-default") {
      testing::WriteText(web.config_path,
                         testing::ReadText(web.config_path) + "KeepAliveTimeout 60\n");
    }
  }
  auto add = [&](const std::string& web_id, const std::string& domain, const std::string& file,
                 const std::string& text) {
    const fs::path folder = root() / "sites" / domain;
    fs::create_directories(folder);
    testing::WriteText(folder / file, text);
    return Api("/v1/sites/add-new", R"({"domain":")" + domain + R"(","siteRoot":")" +
                                        folder.string() + R"(","webServerID":")" + web_id +
                                        R"("})");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Api("/v1/webengine/start?webId=" + c.web_id).status, 200) << agent_->Stderr();
    const std::string busy = "busy-" + c.name + ".test";
    ASSERT_EQ(add(c.web_id, busy, "busy.html", "busy").status, 200) << agent_->Stderr();
    std::vector<KeptConnection> kept(8);
    std::atomic<int> answered{0};
    Mutex mu;
    std::vector<std::string> lost;
    for (int round = 0; round < 2; ++round) {
      {
        std::vector<std::jthread> load;
        for (auto& connection : kept) {
          load.emplace_back([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
              std::string failure = connection.Get(busy, "/busy.html", "busy");
              if (failure.empty()) {
                ++answered;
                continue;
              }
              MutexLock lock(mu);
              lost.push_back(failure);
            }
          });
        }
        const int before = answered;
        ASSERT_TRUE(testing::WaitUntil(20s, [&] { return answered > before + 100; }));
      }
      const std::string domain = "new" + std::to_string(round) + "-" + c.name + ".test";
      const std::string page = "page of " + domain;
      auto added = add(c.web_id, domain, "index.php", "<?php echo 'page of ' . '" + domain + "';");
      auto fresh = testing::Http(80, "GET", "/", {{"Host", domain}});
      ASSERT_EQ(added.status, 200) << added.body << agent_->Stderr();
      EXPECT_EQ(fresh.status, 200) << domain << ": " << fresh.error;
      EXPECT_EQ(fresh.body, page);
      for (auto& connection : kept) EXPECT_EQ(connection.Get(domain, "/", page), "");
    }
    MutexLock lock(mu);
    EXPECT_TRUE(lost.empty()) << lost.size() << " lost, the first: " << lost.front();
  }
}

// The local authority is trusted where the user's browser looks. Without
// the trust step's entry in ~/.pki/nssdb Chromium refuses the router's
// certificate; the step that runs after a site change puts it back, and the
// page opens.
TEST_F(SessionBrowserE2E, AnHttpsSiteOpensInTheUsersChromium) {
  const fs::path folder = home() / "sites/blog.test";
  const fs::path nssdb = home() / ".pki/nssdb";
  const std::string site = R"("domain":"blog.test","siteRoot":")" + folder.string() +
                           R"(","webServerID":"web-nginx","ssl":{"enabled":true})";
  auto add = Api("/v1/sites/add-new", "{" + site + "}");
  ASSERT_EQ(add.status, 200) << add.body << agent_->Stderr();
  const std::string site_id = std::string(boost::json::parse(add.body).at("siteId").as_string());
  auto status = [&] { return testing::ReadText(root() / "agent/hosts_last_run.json"); };
  // The task's own first run, started when the task was stored, may come
  // before or after the one the agent waited for: whichever ran last finds
  // the entry the first one added.
  ASSERT_TRUE(HelperIdle()) << "the hosts helper still runs after 30 s";
  const std::string first = status();
  EXPECT_TRUE(first.find(nssdb.string() + ": added") != std::string::npos ||
              first.find(nssdb.string() + ": already trusted") != std::string::npos)
      << first;
  // The user takes the authority out of the database.
  auto removed = platform::RunCommand(
      {.program = "/usr/bin/certutil",
       .args = {"-D", "-d", "sql:" + nssdb.string(), "-n", "Zentrova Local Root CA"},
       .env = std::vector<std::string>{"HOME=" + home().string()},
       .user = "nobody"},
      30s);
  ASSERT_TRUE(removed && removed->status.code == 0) << (removed ? removed->err : "");
  auto before = OpenInChromium("blog.test");
  EXPECT_NE(before.err.find("net::ERR_CERT_AUTHORITY_INVALID"), std::string::npos)
      << Tail(before.err);
  EXPECT_EQ(before.out.find("site is running"), std::string::npos);

  auto edit = Api("/v1/sites/edit", R"({"siteId":")" + site_id + "\"," + site + "}");
  ASSERT_EQ(edit.status, 200) << edit.body << agent_->Stderr();
  EXPECT_NE(status().find(nssdb.string() + ": added"), std::string::npos) << status();

  auto after = OpenInChromium("blog.test");
  EXPECT_NE(after.out.find("site is running"), std::string::npos)
      << after.out.substr(0, 300) << Tail(after.err);
  EXPECT_EQ(after.err.find("net::ERR_"), std::string::npos) << Tail(after.err);
}

}  // namespace
}  // namespace zentrova::sites
