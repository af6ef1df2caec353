// Zentrova as it runs on a desktop: installed as root for a session account
// (here nobody), then the agent and everything it starts run as that
// account. What the account controls (Zentrova.yaml, the programs in agent/)
// never makes root run anything of its choosing: a server program named in
// the configuration, a hosts helper or an agent planted in agent/ run as the
// account or not at all, while the sites' domains still reach the hosts file
// through root's copy of the helper, which the account may run through sudo.
// With every engine running, no process of the agent's is root's.
//
// This program runs in private network and mount namespaces: its loopback,
// hosts file and sudo rules are its own, and an unprivileged process may
// bind ports 80 and 443 there (as the installed agent's file capability
// allows on the machine).

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "base/strings.h"
#include "config/yaml_read.h"
#include "platform/peer_account.h"
#include "platform/process.h"
#include "ports/probe.h"
#include "runtimes/registry.h"
#include "testing/agent_process.h"
#include "testing/server_kit.h"
#include "testing/session_fakes.h"
#include "testing/test_support.h"

namespace zentrova {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kApi = 39055;

// The effective user id of a process; -1 when it is gone.
int UidOf(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Uid:")) {
      auto fields = Fields(std::string_view(line).substr(4));
      if (fields.size() >= 2) return std::stoi(std::string(fields[1]));
    }
  }
  return -1;
}

// Every process below `pid`, with its command name.
std::map<int, std::string> Descendants(int pid) {
  std::map<int, int> parent;
  std::map<int, std::string> name;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string file = entry.path().filename();
    if (file.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    auto fields = Fields(std::string_view(text).substr(close + 2));
    if (fields.size() < 2) continue;
    const int id = std::stoi(file);
    parent[id] = std::stoi(std::string(fields[1]));
    name[id] = text.substr(text.find('(') + 1, close - text.find('(') - 1);
  }
  std::map<int, std::string> below;
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& [id, up] : parent) {
      if (!below.contains(id) && (up == pid || below.contains(up))) {
        below[id] = name[id];
        grew = true;
      }
    }
  }
  return below;
}

class SessionAccountE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installs as root for another account";
    if (!std::getenv("ZENTROVA_PRIVATE_HOSTS")) {
      GTEST_SKIP() << "needs private hosts and sudo rules: run through scripts/in-private-hosts.sh";
    }
    if (std::string missing = testing::MissingServerPrograms(); !missing.empty()) FAIL() << missing;
    const passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    // In this network namespace only: any account may bind ports 80 and 443.
    testing::WriteText("/proc/sys/net/ipv4/ip_unprivileged_port_start", "0\n");
    task_dir_.emplace("ZENTROVA_TASK_DIR", (store_.path() / "tasks").string());
    list_ = testing::RunInstaller(
        ZENTROVA_INSTALL_BINARY, root(),
        {ZENTROVA_AGENT_BINARY, ZENTROVA_HOSTS_BINARY, ZENTROVA_SENDMAIL_BINARY},
        {"--user", "nobody"});
    StartAgent();
  }

  void StartAgent() {
    agent_.emplace(
        root(), std::vector<std::string>{"ZENTROVA_TASK_DIR=" + (store_.path() / "tasks").string()},
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                 "--clear-groups", "--"});
    ASSERT_TRUE(testing::WaitForPort(kApi, testing::kAgentStart)) << agent_->Stderr();
  }

  fs::path root() const { return dir_.path() / "root"; }
  // A folder only root may write: a program that writes here ran as root.
  fs::path marker() const { return store_.path() / "marker"; }
  fs::path ran_as() const { return root() / "ran-as"; }

  // A program of the account's choosing: it records who ran it.
  void PlantProgram(const fs::path& path) {
    testing::WriteText(path, "#!/bin/sh\nid -u >'" + marker().string() +
                                 "' 2>/dev/null\nid -u >>'" + ran_as().string() + "'\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    ASSERT_EQ(::chown(path.c_str(), uid_, static_cast<gid_t>(-1)), 0);
  }

  testing::HttpResponse Api(const std::string& target, const std::string& body = "") {
    return testing::Http(kApi, "POST", target, {}, body);
  }

  config::Config Saved() const {
    config::Config doc;
    EXPECT_TRUE(config::DecodeYaml(testing::ReadText(root() / "Zentrova.yaml"), doc));
    return doc;
  }

  testing::TempDir dir_;
  testing::ProgramDir store_;
  std::optional<testing::ScopedEnv> task_dir_;
  runtimes::Binaries list_;
  std::optional<testing::AgentProcess> agent_;
  unsigned uid_ = 0;
};

TEST_F(SessionAccountE2E, WhatTheAccountControlsNeverRunsAsRoot) {
  EXPECT_EQ(UidOf(agent_->pid()), static_cast<int>(uid_));

  // A server program named in the account's Zentrova.yaml runs as the
  // account: the start fails, nothing runs as root.
  const fs::path config_file = root() / "Zentrova.yaml";
  const std::string saved = testing::ReadText(config_file);
  const std::string httpd = Saved().web_servers.at(0).bin_path;
  PlantProgram(root() / "evil-httpd");
  std::string changed = saved;
  ASSERT_NE(changed.find(httpd), std::string::npos);
  changed.replace(changed.find(httpd), httpd.size(), (root() / "evil-httpd").string());
  testing::WriteText(config_file, changed);
  ASSERT_EQ(Api("/v1/config/reload").status, 200);
  EXPECT_NE(Api("/v1/webengine/start?webId=web-default").status, 200);
  EXPECT_FALSE(fs::exists(marker())) << "the configured program ran as root";
  testing::WriteText(config_file, saved);
  ASSERT_EQ(Api("/v1/config/reload").status, 200);

  // A hosts helper planted in agent/: the site's domain still reaches the
  // hosts file, through root's copy; the planted one never runs as root.
  PlantProgram(root() / "agent/zentrova-hosts");
  auto added = Api("/v1/sites/add-new", R"({"domain":"blog.test","siteRoot":")" +
                                            (root() / "sites/blog").string() +
                                            R"(","webServerID":"web-default"})");
  EXPECT_EQ(added.status, 200) << added.body << agent_->Stderr();
  EXPECT_NE(testing::ReadText("/etc/hosts").find("blog.test"), std::string::npos);
  EXPECT_FALSE(fs::exists(marker())) << "the planted helper ran as root";
  EXPECT_EQ(testing::ResolveHost("blog.test"), "127.0.0.1");

  // An agent planted in a renamed agent/ folder: the restart runs the
  // running agent's own program, as the account, and never the planted one
  // (whose file the account could change, and which would inherit the API
  // socket).
  fs::rename(root() / "agent", root() / "agent.old");
  fs::create_directories(root() / "agent");
  ASSERT_EQ(::chown((root() / "agent").c_str(), uid_, static_cast<gid_t>(-1)), 0);
  fs::remove(ran_as());
  PlantProgram(root() / "agent/zentrova-agent");
  EXPECT_EQ(Api("/v1/agent/restart").status, 200);
  EXPECT_EQ(agent_->WaitExit(15s), 0) << agent_->Stderr();
  ASSERT_TRUE(testing::WaitUntil(testing::kAgentStart, [&] {
    return testing::Http(kApi, "GET", "/v1/health").status == 200;
  })) << "the restarted agent serves the API again";
  auto holders = platform::LoopbackListenerAccounts(kApi);
  ASSERT_TRUE(holders.has_value());
  EXPECT_EQ(*holders, std::vector<unsigned>{uid_});
  EXPECT_FALSE(fs::exists(ran_as())) << "the restart ran the planted program";
  EXPECT_FALSE(fs::exists(marker())) << "the planted agent ran as root";
  // The new agent is not our child: end it through its own route.
  EXPECT_EQ(Api("/v1/agent/exit").status, 200);
  EXPECT_TRUE(testing::WaitForPortClosed(kApi, 10s));
}

TEST_F(SessionAccountE2E, EveryEngineRunsAsTheAccount) {
  auto runtime = [&](std::string_view engine) { return testing::RuntimeOf(list_, engine).id; };
  auto add = [&](const std::string& fields) {
    auto reply = Api("/v1/instances/add-new", R"({"postData":{)" + fields + "}}");
    EXPECT_EQ(reply.status, 200) << reply.body << agent_->Stderr();
  };
  add(R"("kind":"webServer","name":"Nginx","selectedWebServer":")" + runtime("nginx") +
      R"(","selectedBackendLanguage":")" + runtime("php") + "\"");
  add(R"("kind":"cacheServer","name":"Redis","selectedCacheServer":")" + runtime("redis") + "\"");
  add(R"("kind":"cacheServer","name":"Memcached","selectedCacheServer":")" + runtime("memcached") +
      "\"");
  add(R"("kind":"mailServer","name":"Mail","selectedMailServer":")" + runtime("mailpit") + "\"");
  const config::Config doc = Saved();
  for (const auto& web : doc.web_servers) {
    auto started = Api("/v1/webengine/start?webId=" + web.id);
    EXPECT_EQ(started.status, 200) << web.id << ": " << started.body << agent_->Stderr();
  }
  for (const auto& db : doc.databases) {
    auto started = Api("/v1/dbengine/start?dbId=" + db.id);
    EXPECT_EQ(started.status, 200) << db.id << ": " << started.body << agent_->Stderr();
  }
  for (const auto& cache : doc.cache_servers) {
    auto started = Api("/v1/cacheengine/start?cacheId=" + cache.id);
    EXPECT_EQ(started.status, 200) << cache.id << ": " << started.body << agent_->Stderr();
  }
  for (const auto& mail : doc.mail_servers) {
    auto started = Api("/v1/mailengine/start?mailId=" + mail.id);
    EXPECT_EQ(started.status, 200) << mail.id << ": " << started.body << agent_->Stderr();
  }
  auto pma = Api("/v1/databases/phpmyadmin-open", R"({"dbId":"db-default"})");
  EXPECT_EQ(pma.status, 200) << pma.body << agent_->Stderr();

  // The sites' PHP serves, as the account, on both web servers.
  const config::WebServerInstance& ngx = doc.web_servers.back();
  auto site = Api("/v1/sites/add-new", R"({"domain":"ngx.test","siteRoot":")" +
                                           (root() / "sites/ngx").string() +
                                           R"(","webServerID":")" + ngx.id + R"("})");
  EXPECT_EQ(site.status, 200) << site.body << agent_->Stderr();
  struct Page {
    const char* host;
    fs::path folder;
    int port;
  };
  for (const Page& p : {Page{"zentrova.test", root() / "sites/default",
                             static_cast<int>(doc.web_servers.front().ports.http)},
                        Page{"ngx.test", root() / "sites/ngx", static_cast<int>(ngx.ports.http)}}) {
    testing::WriteText(p.folder / "who.php",
                       "<?php preg_match('/^Uid:\\s+\\d+\\s+(\\d+)/m', "
                       "file_get_contents('/proc/self/status'), $m); echo $m[1];");
    auto page = testing::Http(p.port, "GET", "/who.php", {{"Host", p.host}});
    EXPECT_EQ(page.body, std::to_string(uid_)) << p.host << ": " << page.status;
  }

  // Every process of the agent's: none is root's.
  auto below = Descendants(agent_->pid());
  std::set<std::string> names;
  for (const auto& [pid, name] : below) {
    names.insert(name);
    const int uid = UidOf(pid);
    if (uid >= 0) {
      EXPECT_EQ(uid, static_cast<int>(uid_)) << name << " (" << pid << ") as " << uid;
    }
  }
  for (const char* server :
       {"httpd", "nginx", "php-cgi", "mysqld", "redis-server", "memcached", "php"}) {
    EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                            [&](const std::string& n) { return n.starts_with(server); }))
        << server << " not running; running: "
        << Join(std::vector<std::string>(names.begin(), names.end()), " ");
  }
}

// A GET through curl as `account` ("" for the test's own, root), with the
// Cookie header `cookies` (none when empty): the answer's head and body.
std::string CurlAs(const std::string& account, const std::string& url, const std::string& cookies) {
  std::vector<std::string> args = {"-s", "-i", "--max-time", "10"};
  if (!cookies.empty()) args.insert(args.end(), {"-H", "Cookie: " + cookies});
  args.push_back(url);
  auto run = platform::RunCommand({.program = "/usr/bin/curl", .args = args, .user = account}, 20s);
  return run ? run->out : run.error().message();
}

// phpMyAdmin opened by the session account's browser: its cookies, replayed
// by another local account (a page that account serves on this machine gets
// them from the browser, which keeps cookies apart by host alone), open
// nothing; the session account's own connections and root's get the page.
TEST_F(SessionAccountE2E, PhpMyAdminAnswersOnlyTheSessionAccountsConnections) {
  const passwd* other = ::getpwnam("cloudsdk");
  ASSERT_NE(other, nullptr) << "the other local account of the tests";
  auto opened = Api("/v1/databases/phpmyadmin-open", R"({"dbId":"db-default"})");
  ASSERT_EQ(opened.status, 200) << opened.body << agent_->Stderr();
  std::smatch url;
  ASSERT_TRUE(std::regex_search(opened.body, url, std::regex(R"re("url":"(http://[^"]+)")re")))
      << opened.body;
  // The JSON writer escapes '&'.
  const std::string address = std::regex_replace(url[1].str(), std::regex(R"(\\u0026)"), "&");
  const std::string base = address.substr(0, address.find('/', 7));

  // The key, tried by the other account first, is not used up by it.
  const std::string tried = CurlAs("cloudsdk", address, "");
  EXPECT_TRUE(tried.starts_with("HTTP/1.1 403")) << tried.substr(0, 300);
  const std::string taken = CurlAs("nobody", address, "");
  ASSERT_TRUE(taken.starts_with("HTTP/1.1 303")) << taken.substr(0, 600);
  std::smatch set;
  ASSERT_TRUE(std::regex_search(taken, set, std::regex("[Ss]et-[Cc]ookie: ([^;\r\n]+)"))) << taken;
  const std::string cookies = set[1].str() + "; phpMyAdmin=" + std::string(32, 'a');

  const std::string page = base + "/index.php?route=/&server=1";
  const struct {
    const char* account;
    bool cookies;
    std::string status, text;
  } cases[] = {
      // phpMyAdmin's own page (its database is not started here).
      {"nobody", true, "HTTP/1.1 200", "<meta name=\"robots\" content=\"noindex,nofollow"},
      {"", true, "HTTP/1.1 200", "<meta name=\"robots\" content=\"noindex,nofollow"},
      {"nobody", false, "HTTP/1.1 200", "open only to the browser Zentrova opened it in"},
      {"cloudsdk", true, "HTTP/1.1 403", "open only to the account that runs Zentrova"},
      {"cloudsdk", false, "HTTP/1.1 403", "open only to the account that runs Zentrova"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(*c.account ? c.account : "root") +
                 (c.cookies ? ", the session's cookies" : ", no cookie"));
    const std::string out = CurlAs(c.account, page, c.cookies ? cookies : "");
    EXPECT_TRUE(out.starts_with(c.status)) << out.substr(0, 300);
    EXPECT_NE(out.find(c.text), std::string::npos) << out.substr(0, 600);
  }
}

// A developer's nginx as the account runs it: a web server made after the
// catcher gets it, a site's rules file applies at a restart or, when it
// cannot, fails only its own site (and a `listen` of its own is never
// taken), and PHP that starts PHP, from a page or through zova, reads the
// same php.ini.
TEST_F(SessionAccountE2E, SitesOnTheAccountsNginx) {
  auto runtime = [&](std::string_view engine) { return testing::RuntimeOf(list_, engine).id; };
  auto add = [&](const std::string& fields) {
    auto reply = Api("/v1/instances/add-new", R"({"postData":{)" + fields + "}}");
    EXPECT_EQ(reply.status, 200) << reply.body << agent_->Stderr();
  };
  add(R"("kind":"mailServer","name":"Mail","selectedMailServer":")" + runtime("mailpit") + "\"");
  add(R"("kind":"webServer","name":"Nginx","selectedWebServer":")" + runtime("nginx") +
      R"(","selectedBackendLanguage":")" + runtime("php") + "\"");
  const config::Config doc = Saved();
  ASSERT_FALSE(doc.mail_servers.empty());
  const config::MailServerInstance mail = doc.mail_servers.front();
  const config::WebServerInstance ngx = doc.web_servers.back();
  ASSERT_EQ(ngx.type, "nginx");
  EXPECT_EQ(ngx.mail_server_id, mail.id) << "a web server made after the catcher gets it";
  ASSERT_EQ(Api("/v1/mailengine/start?mailId=" + mail.id).status, 200) << agent_->Stderr();

  const int port = static_cast<int>(ngx.ports.http);
  for (const std::string name : {"front", "plain", "broken", "opener"}) {
    auto site = Api("/v1/sites/add-new", R"({"domain":")" + name + R"(.test","siteRoot":")" +
                                             (root() / "sites" / name).string() +
                                             R"(","webServerID":")" + ngx.id + R"("})");
    ASSERT_EQ(site.status, 200) << site.body << agent_->Stderr();
    testing::WriteText(root() / "sites" / name / "index.php", "<?php echo 'page of " + name + "';");
  }
  const fs::path rules = fs::path(ngx.config_path).parent_path() / "site-rules";
  auto restart = [&] {
    ASSERT_EQ(Api("/v1/webengine/stop?webId=" + ngx.id).status, 200) << agent_->Stderr();
    auto started = Api("/v1/webengine/start?webId=" + ngx.id);
    ASSERT_EQ(started.status, 200) << started.body << agent_->Stderr();
  };
  auto page = [&](const std::string& name) {
    return testing::Http(port, "GET", "/", {{"Host", name + ".test"}}).body;
  };
  // The rules files nginx reads at the next restart: one that owns
  // `location /`, one nginx refuses, one that opens a port of its own.
  const int lan_port = testing::FreeWebPort();
  testing::WriteText(rules / "front.test.conf",
                     "location / {\n    return 200 \"rules of front\";\n}\n");
  testing::WriteText(rules / "broken.test.conf", "location /x {\n    no_such_directive on;\n}\n");
  testing::WriteText(rules / "opener.test.conf", "# a port around the router\nlisten 0.0.0.0:" +
                                                     std::to_string(lan_port) + ";\n");
  restart();
  EXPECT_EQ(page("front"), "rules of front");
  EXPECT_EQ(page("plain"), "page of plain");
  EXPECT_EQ(page("broken"), "page of broken");
  EXPECT_EQ(page("opener"), "page of opener");
  EXPECT_FALSE(ports::PortListening(lan_port)) << "the rules file's own listen was taken";

  // The status names each file left out, with why.
  auto status = testing::Http(kApi, "GET", "/v1/status");
  ASSERT_EQ(status.status, 200);
  std::map<std::string, std::string> left_out;
  const boost::json::value parsed = boost::json::parse(status.body);
  for (const auto& row : parsed.at("webServers").as_array()) {
    if (row.at("id").as_string() != ngx.id) continue;
    for (const auto& error : row.at("siteRulesErrors").as_array()) {
      left_out[std::string(error.at("file").as_string())] = error.at("message").as_string();
    }
  }
  ASSERT_EQ(left_out.size(), 2u) << status.body;
  EXPECT_NE(left_out[(rules / "broken.test.conf").string()].find("no_such_directive"),
            std::string::npos);
  EXPECT_NE(left_out[(rules / "opener.test.conf").string()].find("\"listen\" is not allowed"),
            std::string::npos);

  // PHP that starts PHP reads the same php.ini, with the same extensions.
  const std::string probe =
      "echo php_ini_loaded_file(), ' ', extension_loaded('pdo_mysql') ? 'pdo_mysql' : '-';";
  testing::WriteText(
      root() / "sites/plain/child.php",
      "<?php " + probe + " echo '|', shell_exec('php -r ' . escapeshellarg(\"" + probe + "\"));");
  const std::string own = testing::Http(port, "GET", "/child.php", {{"Host", "plain.test"}}).body;
  ASSERT_NE(own.find('|'), std::string::npos) << own;
  EXPECT_EQ(own.substr(0, own.find('|')), own.substr(own.find('|') + 1)) << own;
  EXPECT_NE(own.find("pdo_mysql"), std::string::npos) << own;
  auto zova = platform::RunCommand(
      {.program = "/usr/bin/setpriv",
       .args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                (root() / "cli/zova").string(), "php", "-r",
                probe + " echo '|', shell_exec('php -r ' . escapeshellarg(\"" + probe + "\"));"},
       .work_dir = root() / "sites/plain"},
      30s);
  ASSERT_TRUE(zova) << zova.error().message();
  EXPECT_EQ(zova->out, own) << zova->err;

  // mail() from the new server's site reaches the catcher.
  testing::WriteText(root() / "sites/plain/mail.php",
                     "<?php var_dump(mail('dev@example.test', 'Zentrova new server 7f3a', 'hi'));");
  auto sent = testing::Http(port, "GET", "/mail.php", {{"Host", "plain.test"}});
  EXPECT_EQ(sent.body, "bool(true)\n")
      << sent.status << " " << sent.error << "\n"
      << testing::ReadText(fs::path(ngx.config_path).parent_path().parent_path() /
                           "logs/php_error.log");
  // Caught: the inbox, opened as the UI opens it, lists it.
  auto open = Api("/v1/mailengine/inbox-open?mailId=" + mail.id);
  ASSERT_EQ(open.status, 200) << open.body;
  const std::string url(boost::json::parse(open.body).at("url").as_string());
  const std::string prefix = "http://127.0.0.1:" + std::to_string(mail.http_port);
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  auto taken = testing::Http(static_cast<int>(mail.http_port), "GET", url.substr(prefix.size()));
  const std::string cookie =
      taken.header("set-cookie").substr(0, taken.header("set-cookie").find(';'));
  ASSERT_FALSE(cookie.empty()) << taken.status << " " << taken.body;
  std::string inbox;
  EXPECT_TRUE(testing::WaitUntil(10s, [&] {
    inbox =
        testing::Http(static_cast<int>(mail.http_port), "GET", "/email", {{"Cookie", cookie}}).body;
    return inbox.find("Zentrova new server 7f3a") != std::string::npos;
  })) << inbox;
}

// Apache behind the router's HTTPS: PHP sees the scheme and the port
// whatever the site sets (its own prepend file), whether the site forces
// HTTPS or is reached over both schemes, and no PHP of Zentrova's runs
// before the site's own (a debugger's first line is the site's).
TEST_F(SessionAccountE2E, ApacheSeesTheForwardedSchemeWhateverTheSiteSets) {
  const config::WebServerInstance apache = Saved().web_servers.front();
  ASSERT_EQ(apache.type, "apache");
  const std::string page = R"(<?php header('Content-Type: text/plain');
echo $_SERVER['REQUEST_SCHEME'], ' ', $_SERVER['HTTPS'] ?? '-', ' ', $_SERVER['SERVER_PORT'], ' ',
  defined('OWN_PREPEND') ? 'own' : '-', ' ', basename(get_included_files()[0]);
)";
  for (const auto& [name, force] : {std::pair{"forced", true}, std::pair{"both", false}}) {
    const fs::path folder = root() / "sites" / name;
    auto added =
        Api("/v1/sites/add-new", R"({"domain":")" + std::string(name) + R"(.test","siteRoot":")" +
                                     folder.string() + R"(","webServerID":")" + apache.id +
                                     R"(","ssl":{"enabled":true,"forceHttps":)" +
                                     (force ? "true" : "false") + "}}");
    ASSERT_EQ(added.status, 200) << added.body << agent_->Stderr();
    testing::WriteText(folder / "scheme.php", page);
    // A prepend file of the site's own.
    testing::WriteText(folder / "own-prepend.php", "<?php define('OWN_PREPEND', 1);");
    testing::WriteText(folder / ".htaccess", "php_value auto_prepend_file \"" +
                                                 (folder / "own-prepend.php").string() + "\"\n");
  }
  ASSERT_EQ(Api("/v1/webengine/start?webId=" + apache.id).status, 200) << agent_->Stderr();
  auto https = [&](const std::string& name) {
    auto run = platform::RunCommand({.program = "/usr/bin/curl",
                                     .args = {"-sS", "--max-time", "10", "--cacert",
                                              (root() / "certs/ca/zentrova-root-ca.pem").string(),
                                              "https://" + name + ".test/scheme.php"}},
                                    20s);
    return run ? run->out + run->err : run.error().message();
  };
  EXPECT_EQ(https("forced"), "https on 443 own own-prepend.php");
  EXPECT_EQ(https("both"), "https on 443 own own-prepend.php")
      << testing::ReadText(apache.vhosts_path);
  EXPECT_EQ(testing::Http(80, "GET", "/scheme.php", {{"Host", "both.test"}}).body,
            "http - 80 own own-prepend.php");
}

}  // namespace
}  // namespace zentrova
