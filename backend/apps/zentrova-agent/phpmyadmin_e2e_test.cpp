// phpMyAdmin through the built agent on an installed root, against a
// database created and started through the API: it opens logged in as the
// product's account for the one browser the opening's address sent, and
// for nobody else (another account, a used, wrong or expired key, paths
// around its router); it follows the database to another port, answers while a
// long request runs, goes with a killed agent and comes back with the next
// one by itself, stays on its port through restarts; a server of another
// program on its port is left alone and one of ours left behind is ended.
// This program runs in a network namespace of its own.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "config/yaml_read.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "ports/ports.h"
#include "runtimes/registry.h"
#include "testing/agent_process.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"

namespace zentrova {
namespace {
namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr int kApi = 39055;
constexpr int kPhpMyAdmin = 41873;

bj::object JsonOf(const testing::HttpResponse& reply) {
  bj::value v = bj::parse(reply.body);
  return v.as_object();
}

std::string StatusLine(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::string(TrimSpace(line.substr(key.size() + 1)));
  }
  return "";
}

// Whether `account`, with its own group only, can read `file`.
bool ReadsAs(const std::string& account, const fs::path& file) {
  platform::SpawnOptions cat;
  cat.program = "/usr/bin/setpriv";
  cat.args = {"--reuid=" + account, "--regid=" + account, "--clear-groups", "cat", file.string()};
  auto ran = platform::RunCommand(cat, 10s);
  EXPECT_TRUE(ran) << ran.error().message();
  return ran && ran->status.code == 0 && !ran->status.signaled() && !ran->out.empty();
}

// phpMyAdmin's answer to another account's connection.
constexpr char kOtherAccount[] =
    "Forbidden: phpMyAdmin is open only to the account that runs Zentrova.";

// A GET of phpMyAdmin's `path` through curl as `account`, with the Cookie
// header `cookies` (none when empty): the answer's head and body.
std::string CurlAs(const std::string& account, const std::string& path,
                   const std::string& cookies) {
  std::vector<std::string> args = {"-s", "-i", "--max-time", "10"};
  if (!cookies.empty()) args.insert(args.end(), {"-H", "Cookie: " + cookies});
  args.push_back("http://127.0.0.1:" + std::to_string(kPhpMyAdmin) + path);
  auto run = platform::RunCommand(
      {.program = "/usr/bin/curl", .args = args, .user = account == "root" ? "" : account}, 20s);
  if (!run) return run.error().message();
  return run->out;
}

class PhpMyAdminE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = testing::MissingServerPrograms(); !missing.empty()) FAIL() << missing;
    list_ = testing::RunInstaller(ZENTROVA_INSTALL_BINARY, root());
    testing::InstallAgent(root(), ZENTROVA_AGENT_BINARY);
  }

  void StartAgent() {
    agent_.emplace(root());
    ASSERT_TRUE(testing::WaitForPort(kApi, testing::kAgentStart)) << agent_->Stderr();
  }

  fs::path root() const { return dir_.path() / "root"; }
  fs::path servers_file() const { return root() / "conf/phpmyadmin/phpmyadmin-servers.json"; }

  testing::HttpResponse Api(const std::string& method, const std::string& target,
                            const std::string& body = "") {
    return testing::Http(kApi, method, target, {}, body);
  }

  config::Config Saved() const {
    config::Config doc;
    EXPECT_TRUE(config::DecodeYaml(testing::ReadText(root() / "Zentrova.yaml"), doc));
    return doc;
  }

  // A MariaDB instance made and started through the API.
  config::DatabaseInstance NewDatabase() {
    auto made = Api("POST", "/v1/instances/add-new",
                    R"({"postData":{"kind":"database","name":"Main","selectedDatabase":")" +
                        testing::RuntimeOf(list_, "mariadb").id + "\"}}");
    EXPECT_EQ(made.status, 200) << made.body << agent_->Stderr();
    const config::DatabaseInstance db = Saved().databases.back();
    auto started = Api("POST", "/v1/dbengine/start?dbId=" + db.id);
    EXPECT_EQ(started.status, 200) << started.body << agent_->Stderr();
    return db;
  }

  testing::HttpResponse Open(const std::string& db_id) {
    return Api("POST", "/v1/databases/phpmyadmin-open", R"({"dbId":")" + db_id + "\"}");
  }

  // The address an opening answered, as a request target of phpMyAdmin's
  // server.
  static std::string TargetOf(const std::string& url) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(kPhpMyAdmin);
    EXPECT_TRUE(url.starts_with(origin + "/")) << url;
    return url.substr(origin.size());
  }
  std::string OpenTarget(const std::string& db_id) {
    auto opened = Open(db_id);
    EXPECT_EQ(opened.status, 200) << opened.body << agent_->Stderr();
    return opened.status == 200 ? TargetOf(std::string(JsonOf(opened).at("url").as_string())) : "";
  }

  // What a browser does with an opening's address: its first request takes
  // the key, gets the session cookie and is sent to the address without the
  // key. Returns the cookie as a Cookie header carries it.
  static std::string LogIn(const std::string& target) {
    auto first = testing::Http(kPhpMyAdmin, "GET", target);
    EXPECT_EQ(first.status, 303) << first.body;
    EXPECT_EQ(first.header("location"), target.substr(0, target.find("&zentrova_open=")));
    const std::string cookie = first.header("set-cookie");
    const std::string name = "zentrova_pma_" + std::to_string(kPhpMyAdmin) + "=";
    EXPECT_TRUE(cookie.starts_with(name)) << cookie;
    EXPECT_TRUE(cookie.ends_with("; Path=/; HttpOnly; SameSite=Strict")) << cookie;
    return cookie.substr(0, cookie.find(';'));
  }

  static constexpr char kClosed[] = "phpMyAdmin is open only to the browser Zentrova opened it in.";
  static constexpr char kRefused[] = "This phpMyAdmin address has expired or was already used.";

  // PHP's built-in server on 127.0.0.1:<port> serving `folder`, started by
  // this test and outliving nothing but itself.
  // A PHP server the test started outlives the agents by design: it is
  // ended when the test ends, however it ends, unless it has gone already.
  struct EndedWithTheTest {
    int pid;
    ~EndedWithTheTest() {
      const auto args = platform::ProcessArguments(pid);
      if (pid > 0 && args.size() > 1 && args[1] == "-n") ::kill(pid, SIGKILL);
    }
  };

  int StartPhpServer(int port, const fs::path& folder) {
    auto child = platform::Spawn(
        {.program = root() / "tools/phpmyadmin-runtime/php",
         .args = {"-n", "-S", "127.0.0.1:" + std::to_string(port), "-t", folder.string()},
         .lifetime = platform::Lifetime::kOutlivesAgent});
    EXPECT_TRUE(child) << child.error().message();
    EXPECT_TRUE(testing::WaitForPort(port, 10s));
    return child ? child->pid : 0;
  }

  testing::TempDir dir_;
  runtimes::Binaries list_;
  std::optional<testing::AgentProcess> agent_;
};

TEST_F(PhpMyAdminE2E, OpensLoggedInFollowsTheDatabaseAndComesBackWithTheAgent) {
  StartAgent();
  const config::DatabaseInstance db = NewDatabase();

  // Opened for the second database (db-default comes first) on its port,
  // with a key the browser trades for a session.
  auto opened = Open(db.id);
  ASSERT_EQ(opened.status, 200) << opened.body << agent_->Stderr();
  const std::string url(JsonOf(opened).at("url").as_string());
  EXPECT_TRUE(std::regex_match(
      url,
      std::regex(
          R"(http://127\.0\.0\.1:41873/index\.php\?route=/&server=2&zentrova_open=[0-9a-f]{64})")))
      << url;
  const std::string cookie = LogIn(TargetOf(url));
  auto page =
      testing::Http(kPhpMyAdmin, "GET", "/index.php?route=/&server=2", {{"Cookie", cookie}});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("information_schema"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("zentrova@127.0.0.1"), std::string::npos);

  // The status, with its keys in order.
  auto status = JsonOf(Api("GET", "/v1/databases/phpmyadmin-status"));
  std::string keys;
  for (const auto& member : status) keys += std::string(member.key()) + " ";
  EXPECT_EQ(keys,
            "running port phpVersion startedAt needsRestart phpIniPath configIncPath "
            "runtimeLogPath errorLogPath uploadsDir ");
  EXPECT_TRUE(status.at("running").as_bool());
  EXPECT_EQ(status.at("port").as_int64(), kPhpMyAdmin);
  EXPECT_TRUE(status.at("phpVersion").as_string().starts_with("8."));
  EXPECT_FALSE(status.at("needsRestart").as_bool());

  // Only a loopback name with phpMyAdmin's port reaches it: a page that
  // makes another name resolve to 127.0.0.1 (DNS rebinding) gets a short
  // refusal, for PHP pages and static files alike.
  const std::string port = std::to_string(kPhpMyAdmin);
  struct HostCase {
    std::string host;
    bool served;
  };
  const std::vector<HostCase> hosts = {
      {"127.0.0.1:" + port, true},
      {"localhost:" + port, true},
      {"LocalHost:" + port, true},
      {"[::1]:" + port, true},
      {"rebind.test:" + port, false},
      {"evil.localhost:" + port, false},
      {"localhost.:" + port, false},
      {"127.0.0.1", false},
      {"localhost", false},
      {"127.0.0.1:" + std::to_string(kApi), false},
      {"", false},
  };
  for (const auto& c : hosts) {
    SCOPED_TRACE(c.host);
    auto index = testing::Http(kPhpMyAdmin, "GET", "/index.php?route=/&server=2",
                               {{"Host", c.host}, {"Cookie", cookie}});
    auto icon =
        testing::Http(kPhpMyAdmin, "GET", "/favicon.ico", {{"Host", c.host}, {"Cookie", cookie}});
    if (c.served) {
      EXPECT_EQ(index.status, 200);
      EXPECT_NE(index.body.find("information_schema"), std::string::npos) << index.body;
      EXPECT_EQ(icon.status, 200);
      continue;
    }
    for (const auto& reply : {index, icon}) {
      EXPECT_EQ(reply.status, 403);
      EXPECT_EQ(reply.body,
                "Forbidden: phpMyAdmin answers only at 127.0.0.1, localhost or [::1] with its "
                "port.\n");
      EXPECT_EQ(reply.header("set-cookie"), "") << "no phpMyAdmin session began";
    }
  }

  // The database password and the cookie secret are phpMyAdmin's only: its
  // server runs as its own account, which alone may read them; the servers'
  // account every site's PHP runs as can read neither them nor the
  // database password file.
  EXPECT_EQ(fs::status(servers_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(root() / "conf/phpmyadmin").permissions() & fs::perms::all,
            fs::perms::owner_all);
  const int php = ports::PidByPort(kPhpMyAdmin);
  ASSERT_GT(php, 0);
  if (geteuid() == 0) {
    const passwd* pma = getpwnam("zentrova-pma");
    ASSERT_NE(pma, nullptr);
    EXPECT_TRUE(StatusLine(php, "Uid").starts_with(std::to_string(pma->pw_uid) + "\t"))
        << StatusLine(php, "Uid");
    const fs::path secrets[] = {servers_file(), root() / "conf/phpmyadmin/config.inc.php",
                                root() / "conf/database-password"};
    for (const auto& file : secrets) {
      EXPECT_FALSE(ReadsAs("www-data", file)) << file;
    }
    EXPECT_TRUE(ReadsAs("zentrova-pma", servers_file()));
    EXPECT_TRUE(ReadsAs("zentrova-pma", root() / "conf/phpmyadmin/config.inc.php"));
    EXPECT_FALSE(ReadsAs("zentrova-pma", root() / "conf/database-password"));
  }

  // A request longer than the health probe's 4 s leaves the server
  // answering: the next open keeps it.
  testing::WriteText(root() / "tools/phpmyadmin5/zz-slow.php", "<?php sleep(5); echo 'slow';");
  std::thread slow([&cookie] {
    auto reply = testing::Http(kPhpMyAdmin, "GET", "/zz-slow.php", {{"Cookie", cookie}});
    EXPECT_EQ(reply.body, "slow");
  });
  std::this_thread::sleep_for(200ms);  // the slow request is in PHP by then
  auto again = Open(db.id);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(ports::PidByPort(kPhpMyAdmin), php) << "a busy phpMyAdmin is not replaced";
  slow.join();

  // A changed php.ini asks for a restart.
  const fs::path ini = root() / "conf/phpmyadmin/php.ini";
  fs::last_write_time(ini, fs::file_time_type::clock::now() + 10s);
  EXPECT_TRUE(JsonOf(Api("GET", "/v1/databases/phpmyadmin-status")).at("needsRestart").as_bool());

  // The database moves: its server entry follows.
  const int new_port = testing::FreePort();
  auto moved = Api("POST", "/v1/dbengine/port",
                   R"({"dbId":")" + db.id + R"(","port":)" + std::to_string(new_port) + "}");
  ASSERT_EQ(moved.status, 200) << moved.body;
  bool followed = false;
  const bj::value saved = bj::parse(testing::ReadText(servers_file()));
  for (const auto& entry : saved.at("servers").as_array()) {
    if (entry.at("zentrovaDbId").as_string() == db.id) {
      followed = entry.at("port").as_int64() == new_port;
    }
  }
  EXPECT_TRUE(followed) << testing::ReadText(servers_file());

  // A killed agent takes phpMyAdmin with it; the next agent starts it again.
  ::kill(agent_->pid(), SIGKILL);
  agent_->WaitExit(10s);
  EXPECT_TRUE(testing::WaitForPortClosed(kPhpMyAdmin, 10s));
  StartAgent();
  ASSERT_TRUE(testing::WaitForPort(kPhpMyAdmin, 20s)) << agent_->Stderr();
  EXPECT_TRUE(JsonOf(Api("GET", "/v1/databases/phpmyadmin-status")).at("running").as_bool())
      << agent_->Stderr();

  // A server killed on its own leaves its workers on the port; the stop
  // ends them too.
  ::kill(ports::PidByPort(kPhpMyAdmin), SIGKILL);
  // Stopped through the route, it reports nothing running.
  auto stopped = Api("POST", "/v1/databases/phpmyadmin-stop");
  EXPECT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_TRUE(testing::WaitForPortClosed(kPhpMyAdmin, 10s));
  auto down = JsonOf(Api("GET", "/v1/databases/phpmyadmin-status"));
  EXPECT_FALSE(down.at("running").as_bool());
  EXPECT_FALSE(down.contains("port"));
  EXPECT_EQ(down.at("startedAt").as_string(), "0001-01-01T00:00:00Z");
}

// phpMyAdmin is logged in as the product's account with every right on
// every database: only the browser that an opening's address sent gets it.
// Another account's plain request, a request past the router by any path,
// a wrong, used or expired key get a short page and run no phpMyAdmin;
// of requests racing with one key, one alone gets a session, and a restart
// of the server ends the sessions.
// The browser is sent by a page only the user reads, which posts the key:
// no address with the key lies on a command line. The post takes the key and
// starts the session; phpMyAdmin's own page then goes on to the address, so
// that the SameSite cookie goes with it. A used key's page goes at the next
// opening.
TEST_F(PhpMyAdminE2E, OpensThroughAPageThatPostsTheKey) {
  StartAgent();
  auto opened = Open("db-default");
  ASSERT_EQ(opened.status, 200) << opened.body << agent_->Stderr();
  const fs::path page(std::string(JsonOf(opened).at("page").as_string()));
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0) << page;
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string text = testing::ReadText(page);
  const std::string action = "/index.php?route=/&amp;server=1";
  EXPECT_NE(text.find("<form method=\"post\" action=\"http://127.0.0.1:" +
                      std::to_string(kPhpMyAdmin) + action + "\">"),
            std::string::npos)
      << text;
  const std::string marker = "name=\"zentrova_open\" value=\"";
  const size_t at = text.find(marker);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string key = text.substr(at + marker.size(), 64);

  auto posted = testing::Http(kPhpMyAdmin, "POST", "/index.php?route=/&server=1",
                              {{"Content-Type", "application/x-www-form-urlencoded"}},
                              "zentrova_open=" + key);
  EXPECT_EQ(posted.status, 200) << posted.body;
  EXPECT_NE(posted.body.find("<meta http-equiv=\"refresh\" content=\"0;url=" + action + "\">"),
            std::string::npos)
      << posted.body;
  const std::string cookie = posted.header("set-cookie");
  ASSERT_TRUE(cookie.ends_with("; Path=/; HttpOnly; SameSite=Strict")) << cookie;
  auto served = testing::Http(kPhpMyAdmin, "GET", "/index.php?route=/&server=1",
                              {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body.find(kClosed), std::string::npos) << "the session was not taken";
  EXPECT_NE(served.body.find("<meta name=\"robots\" content=\"noindex,nofollow"), std::string::npos)
      << "phpMyAdmin's own page";

  auto again = testing::Http(kPhpMyAdmin, "POST", "/index.php?route=/&server=1",
                             {{"Content-Type", "application/x-www-form-urlencoded"}},
                             "zentrova_open=" + key);
  EXPECT_EQ(again.status, 403) << "a key lets in one browser";
  auto next = Open("db-default");
  ASSERT_EQ(next.status, 200);
  EXPECT_FALSE(fs::exists(page)) << "the used key's page is gone";

  // A real browser given the next page ends logged in at phpMyAdmin.
  const fs::path browser_home = dir_.path() / "browser";
  fs::create_directories(browser_home);
  auto run = platform::RunCommand(
      {.program = "/usr/bin/chromium",
       .args = {"--headless", "--no-sandbox", "--no-first-run", "--disable-background-networking",
                "--user-data-dir=" + (browser_home / "profile").string(),
                "--virtual-time-budget=10000", "--dump-dom",
                "file://" + std::string(JsonOf(next).at("page").as_string())},
       .env = std::vector<std::string>{"HOME=" + browser_home.string(), "PATH=/usr/bin:/bin"}},
      90s);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->out.find(kClosed), std::string::npos) << run->out.substr(0, 2000) << run->err;
  EXPECT_NE(run->out.find("noindex,nofollow"), std::string::npos)
      << run->out.substr(0, 2000) << run->err;
}

TEST_F(PhpMyAdminE2E, OnlyTheBrowserAnOpeningSentGetsPhpMyAdmin) {
  StartAgent();
  const config::DatabaseInstance db = NewDatabase();
  const std::string target = OpenTarget(db.id);
  ASSERT_FALSE(target.empty());
  const std::string port = std::to_string(kPhpMyAdmin);

  // Another account on this machine asks for the database page and a query,
  // and tries the key: its connection is refused before anything is read.
  for (const std::string& path :
       std::vector<std::string>{"/index.php?route=/&server=2",
                                "/index.php?route=/sql&server=2&sql_query=SELECT+1", target}) {
    const std::string out = CurlAs("nobody", path, "");
    EXPECT_TRUE(out.starts_with("HTTP/1.1 403")) << out.substr(0, 300);
    EXPECT_NE(out.find(kOtherAccount), std::string::npos) << out.substr(0, 600);
    EXPECT_EQ(out.find("zentrova@"), std::string::npos);
    EXPECT_EQ(ToLower(out).find("set-cookie"), std::string::npos);
  }

  // Every way past the router without a session: phpMyAdmin's pages, its
  // other scripts, its static files, odd and encoded paths.
  const fs::path app = root() / "tools/phpmyadmin5";
  ASSERT_TRUE(fs::exists(app / "js/dist/ajax.js"));
  ASSERT_TRUE(fs::exists(app / "url.php"));
  const std::vector<std::string> paths = {
      "/",
      "/index.php",
      "/index.php?route=/server/databases&server=2",
      "/index.php/route/sql?server=2&sql_query=SELECT+1",
      "//index.php?route=/&server=2",
      "/./index.php?route=/&server=2",
      "/js/../index.php?route=/&server=2",
      "/index.php/../index.php?route=/&server=2",
      "/%69ndex.php?route=/&server=2",
      "/index%2ephp?route=/&server=2",
      "/js/dist/ajax.js",
      "//js/dist/ajax.js",
      "/js/dist/",
      "/url.php?url=https://www.phpmyadmin.net/",
      "/show_config_errors.php",
      "/favicon.ico",
      "/zentrova-missing.php",
      "/index.php?route=/&server=2&zentrova_open",
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    for (const auto& method : {"GET", "POST"}) {
      auto reply = testing::Http(kPhpMyAdmin, method, path, {{"Content-Length", "0"}});
      EXPECT_EQ(reply.status, 200);
      EXPECT_NE(reply.body.find("Open phpMyAdmin from Zentrova"), std::string::npos)
          << reply.body.substr(0, 300);
      EXPECT_EQ(reply.header("set-cookie"), "") << "no phpMyAdmin session began";
    }
  }

  // Keys that were never issued, and a forged session cookie.
  const std::string made_up(64, 'a');
  auto refused = [](const std::string& bad) {
    SCOPED_TRACE(bad);
    auto reply =
        testing::Http(kPhpMyAdmin, "GET", "/index.php?route=/&server=2&zentrova_open=" + bad);
    EXPECT_EQ(reply.status, 403);
    EXPECT_NE(reply.body.find(kRefused), std::string::npos) << reply.body.substr(0, 300);
    EXPECT_EQ(reply.header("set-cookie"), "");
  };
  for (const std::string& bad : {made_up, std::string(), std::string("../../conf/phpmyadmin/x")}) {
    refused(bad);
  }
  auto forged = testing::Http(kPhpMyAdmin, "GET", "/index.php?route=/&server=2",
                              {{"Cookie", "zentrova_pma_" + port + "=" + made_up}});
  EXPECT_NE(forged.body.find(kClosed), std::string::npos) << forged.body.substr(0, 300);

  // The issued key only as it was issued: not another case, not a part.
  const size_t key_at = target.find("&zentrova_open=");
  ASSERT_NE(key_at, std::string::npos) << target;
  const std::string key = target.substr(key_at + 15);
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& bad : {upper, key.substr(0, 63), key + "0"}) refused(bad);

  // Eight clients race with the issued key: one gets a session.
  std::vector<testing::HttpResponse> replies(8);
  {
    std::vector<std::thread> clients;
    for (auto& reply : replies) {
      clients.emplace_back(
          [&reply, &target] { reply = testing::Http(kPhpMyAdmin, "GET", target); });
    }
    for (auto& client : clients) client.join();
  }
  std::string cookie;
  for (const auto& reply : replies) {
    if (reply.status == 303) {
      EXPECT_EQ(cookie, "") << "a second client got a session";
      cookie = reply.header("set-cookie").substr(0, reply.header("set-cookie").find(';'));
      continue;
    }
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.header("set-cookie"), "");
  }
  ASSERT_FALSE(cookie.empty()) << "the issued key let no client in";
  auto page =
      testing::Http(kPhpMyAdmin, "GET", "/index.php?route=/&server=2", {{"Cookie", cookie}});
  EXPECT_NE(page.body.find("zentrova@127.0.0.1"), std::string::npos) << page.body.substr(0, 300);
  // Browsers keep cookies apart by host, not by port: a page another
  // account serves on this machine gets the session's cookies. Replayed
  // from that account, they open nothing; only the session account's (here
  // root's) own connections get a page.
  const std::string all_cookies = cookie + "; phpMyAdmin=" + std::string(32, 'a');
  const struct {
    const char* account;
    std::string cookies;
    std::string status;
    std::string text;
  } accounts[] = {
      {"root", all_cookies, "HTTP/1.1 200", "zentrova@127.0.0.1"},
      {"root", "", "HTTP/1.1 200", kClosed},
      {"nobody", all_cookies, "HTTP/1.1 403", kOtherAccount},
      {"nobody", cookie, "HTTP/1.1 403", kOtherAccount},
      {"nobody", "", "HTTP/1.1 403", kOtherAccount},
  };
  for (const auto& a : accounts) {
    SCOPED_TRACE(std::string(a.account) + (a.cookies.empty() ? ", no cookie" : ", the cookies"));
    for (const char* path : {"/index.php?route=/&server=2", "/js/dist/ajax.js"}) {
      const std::string out = CurlAs(a.account, path, a.cookies);
      EXPECT_TRUE(out.starts_with(a.status)) << out.substr(0, 300);
      if (std::string_view(path).starts_with("/index.php")) {
        EXPECT_NE(out.find(a.text), std::string::npos) << out.substr(0, 600);
      }
    }
  }
  // Used, the key lets no later client in either.
  EXPECT_EQ(testing::Http(kPhpMyAdmin, "GET", target).status, 403);

  // A key used after its two minutes is refused (its expiry moved back).
  const std::string late = OpenTarget(db.id);
  const fs::path access = root() / "conf/phpmyadmin/access";
  int keys = 0;
  for (const auto& entry : fs::directory_iterator(access)) {
    if (!entry.path().filename().string().starts_with("open-")) continue;
    ++keys;
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const long expiry = std::stol(testing::ReadText(entry.path()));
    testing::WriteText(entry.path(), std::to_string(expiry - 121) + "\n");
  }
  EXPECT_EQ(keys, 1) << "the used key is gone";
  auto expired = testing::Http(kPhpMyAdmin, "GET", late);
  EXPECT_EQ(expired.status, 403);
  EXPECT_EQ(expired.header("set-cookie"), "");

  // The keys are in no log of the agent's or phpMyAdmin's.
  EXPECT_EQ(agent_->Stderr().find(key), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(root() / "logs")) {
    if (!entry.is_regular_file()) continue;
    const std::string text = testing::ReadText(entry.path());
    EXPECT_EQ(text.find(key), std::string::npos) << entry.path();
    EXPECT_EQ(text.find(late.substr(late.find("zentrova_open=") + 14)), std::string::npos)
        << entry.path();
  }

  // A restart of phpMyAdmin's server ends its sessions.
  ASSERT_EQ(Api("POST", "/v1/databases/phpmyadmin-restart").status, 200) << agent_->Stderr();
  auto after =
      testing::Http(kPhpMyAdmin, "GET", "/index.php?route=/&server=2", {{"Cookie", cookie}});
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.body.find(kClosed), std::string::npos) << after.body.substr(0, 300);
}

TEST_F(PhpMyAdminE2E, AnotherProgramsServerIsLeftAndOursLeftBehindIsEnded) {
  // A PHP server of another program on phpMyAdmin's port stays; phpMyAdmin
  // takes the next port and saves it.
  testing::TempDir other;
  const int foreign = StartPhpServer(kPhpMyAdmin, other.path());
  const EndedWithTheTest foreign_ends{foreign};
  StartAgent();
  auto opened = Open("db-default");
  ASSERT_EQ(opened.status, 200) << opened.body << agent_->Stderr();
  EXPECT_TRUE(JsonOf(opened).at("url").as_string().starts_with(
      "http://127.0.0.1:41874/index.php?route=/&server=1&zentrova_open="));
  EXPECT_EQ(ports::PidByPort(kPhpMyAdmin), foreign);
  EXPECT_EQ(bj::parse(testing::ReadText(servers_file())).at("runtime").at("port").as_int64(),
            41874);

  // The agent dies and a server that looks like ours holds the saved port
  // (as one left by a crash would): the next agent ends it, not the
  // foreign one, and starts phpMyAdmin there itself.
  ::kill(agent_->pid(), SIGKILL);
  agent_->WaitExit(10s);
  ASSERT_TRUE(testing::WaitForPortClosed(41874, 10s));
  const int orphan = StartPhpServer(41874, root() / "tools/phpmyadmin5");
  const EndedWithTheTest orphan_ends{orphan};
  StartAgent();
  EXPECT_TRUE(testing::WaitForProcessGone(orphan, 10s)) << agent_->Stderr();
  EXPECT_NE(agent_->Stderr().find("stopping orphaned phpMyAdmin runtime on port 41874: PID " +
                                  std::to_string(orphan)),
            std::string::npos)
      << agent_->Stderr();
  ASSERT_TRUE(testing::WaitForPort(41874, 20s));
  // The port's holder once it is a running program: one just ending (a
  // server the agent replaced) has no arguments left.
  int restarted = 0;
  std::vector<std::string> args;
  EXPECT_TRUE(testing::WaitUntil(10s,
                                 [&] {
                                   restarted = ports::PidByPort(41874);
                                   args = platform::ProcessArguments(restarted);
                                   return restarted > 0 && args.size() > 1;
                                 }))
      << "holder " << restarted << "\n"
      << agent_->Stderr();
  EXPECT_NE(restarted, orphan);
  EXPECT_TRUE(args.size() > 1 && args[1] != "-n") << "the agent's own server";
  EXPECT_EQ(ports::PidByPort(kPhpMyAdmin), foreign);
}

// Each restart ends the server and its workers and starts phpMyAdmin again
// on its own port, where the pages opened it, also when a worker leaves the
// port only after the server has ended.
TEST_F(PhpMyAdminE2E, RestartsKeepThePort) {
  StartAgent();
  ASSERT_EQ(Open("db-default").status, 200) << agent_->Stderr();
  const int first = ports::PidByPort(kPhpMyAdmin);
  for (int i = 0; i < 3; ++i) {
    // A worker slow to go (stopped: it leaves only when killed) still holds
    // the port when the server itself has ended.
    const int server = ports::PidByPort(kPhpMyAdmin);
    for (const auto& p : platform::ListProcesses().value_or(std::vector<platform::ProcessInfo>{})) {
      if (p.ppid == server) {
        ::kill(p.pid, SIGSTOP);
        break;
      }
    }
    auto restarted = Api("POST", "/v1/databases/phpmyadmin-restart");
    ASSERT_EQ(restarted.status, 200) << restarted.body << agent_->Stderr();
    EXPECT_EQ(JsonOf(restarted).at("port").as_int64(), kPhpMyAdmin);
  }
  EXPECT_NE(ports::PidByPort(kPhpMyAdmin), first) << "a new server";
  EXPECT_EQ(bj::parse(testing::ReadText(servers_file())).at("runtime").at("port").as_int64(),
            kPhpMyAdmin);
  auto status = JsonOf(Api("GET", "/v1/databases/phpmyadmin-status"));
  EXPECT_TRUE(status.at("running").as_bool());
  EXPECT_EQ(status.at("port").as_int64(), kPhpMyAdmin);
}

// An agent that ends about when its delayed auto-start runs (which may then
// come during the clean-up) leaves no phpMyAdmin behind.
TEST_F(PhpMyAdminE2E, AnAgentEndingBeforeItsAutoStartLeavesNoServer) {
  StartAgent();
  ASSERT_EQ(Open("db-default").status, 200) << agent_->Stderr();
  ASSERT_EQ(Api("POST", "/v1/agent/exit").status, 200);
  ASSERT_EQ(agent_->WaitExit(20s), 0) << agent_->Stderr();
  ASSERT_TRUE(testing::WaitForPortClosed(kPhpMyAdmin, 10s));

  // The next agent ends about when its auto-start (2 s after start) runs.
  const auto started = std::chrono::steady_clock::now();
  StartAgent();
  std::this_thread::sleep_until(started + 1900ms);
  ASSERT_EQ(Api("POST", "/v1/agent/exit").status, 200);
  ASSERT_EQ(agent_->WaitExit(20s), 0) << agent_->Stderr();
  std::this_thread::sleep_for(1s);  // a start still under way would be listening by now
  EXPECT_TRUE(testing::WaitForPortClosed(kPhpMyAdmin, 5s)) << agent_->Stderr();
  const std::string folder = (root() / "tools/phpmyadmin5").string();
  const auto table = platform::ListProcesses();
  ASSERT_TRUE(table.has_value());
  for (const auto& p : *table) {
    const auto args = platform::ProcessArguments(p.pid);
    EXPECT_EQ(std::find(args.begin(), args.end(), folder), args.end())
        << "phpMyAdmin left running: PID " << p.pid;
  }
}

}  // namespace
}  // namespace zentrova
