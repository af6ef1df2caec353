/*
 * Checks the status document that BuildFrom makes from a configuration and a set of inputs,
 * without opening a socket: the tests supply the functions that answer for ports, sockets, the LAN
 * address and failures. A test fills a config::Config, passes it with the result of FakeInputs,
 * partly replaced where needed, and compares single JSON fields or the whole encoded text.
 * FakeProbe also records the ports it was asked about, so the probing itself is checked beside the
 * running flags. Probes are called from several threads, so the state they share is atomic or
 * behind a mutex.
 */
#include "status/status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "config/instance_lists.h"
#include "lan/lan.h"
#include "serverctl/registry.h"
#include "testing/test_engines.h"
#include "testing/test_support.h"

namespace zentrova::status {
namespace {

using namespace std::chrono_literals;

std::string Encoded(const boost::json::object& o) {
  auto text = json::Encode(o);
  return text ? *text : "encode failed: " + text.error().message();
}

// A probe that answers from a set of open ports and records every call.
class FakeProbe {
 public:
  explicit FakeProbe(std::set<int> open) : open_(std::move(open)) {}
  // The function keeps a pointer to this object, so the FakeProbe must outlive every copy of it.
  // The lock is needed because BuildFrom calls the probe from several threads at once.
  std::function<bool(int)> Function() {
    return [this](int port) {
      MutexLock lock(mu_);
      calls_.push_back(port);
      return open_.count(port) > 0;
    };
  }
  // Sorted because concurrent probes arrive in no fixed order. Duplicates stay, so a port probed
  // twice shows up as a mismatch.
  std::vector<int> Calls() const {
    MutexLock lock(mu_);
    std::vector<int> sorted = calls_;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

 private:
  const std::set<int> open_;
  mutable Mutex mu_;
  std::vector<int> calls_ GUARDED_BY(mu_);
};

// Address and build data are fixed so that whole documents can be compared as text. An empty probe
// may be passed; inputs not set here keep their defaults until a test replaces them.
Inputs FakeInputs(std::function<bool(int)> probe) {
  Inputs in;
  in.engines = &testing::AgentEngines();
  in.probe = std::move(probe);
  in.detect_lan_ip = [] { return std::optional<std::string>("192.168.1.20"); };
  in.build = {"1.8.2", "abc1234", "2024-05-01T10:00:00Z"};
  return in;
}

config::Config GoldenConfig() {
  config::Config c;
  auto& p = c.preferences;
  p.theme = "dark";
  p.approot = "/srv/z";
  p.localhost = {true, "/srv/z/www", "web-apache"};
  p.startup.restore_previous_services = true;
  p.close_action = "tray";
  p.preferred_apps.terminal = {"kitty", "Kitty", ""};
  p.preferred_apps.code_editor = {"code", "VS Code", "/usr/bin/code"};
  // Of these three values the expected document shows the port alone; a token that got into it
  // would break the text comparison.
  c.daemon = {39055, true, "secret-token"};

  config::Site shop;
  shop.id = "site-1";
  shop.name = "shop.test";
  shop.path = "/srv/www/shop";
  shop.domains = {"shop.test", "www.shop.test"};
  shop.web_server_id = "web-apache";
  shop.ssl = {true, true};
  shop.allow_directory_listing = true;
  shop.node = {true, "/srv/node/bin/node", "/srv/www/shop/app", "20.1.0", "node-20"};
  // This site sets no domains, which the document shows as null and not as an empty list.
  config::Site blog;
  blog.id = "site-2";
  blog.name = "blog";
  blog.path = "/srv/www/blog";
  // Differs from the web server's id in case alone. Ids are matched exactly, so this site is
  // missing from the web server's own list, though the id is still printed as written.
  blog.web_server_id = "Web-Apache";
  config::Site docs;
  docs.id = "site-3";
  docs.name = "docs";
  docs.path = "/srv/www/docs";
  docs.domains = {"docs.test"};
  // The trailing space has the same effect: the id is not trimmed before it is compared.
  docs.web_server_id = "web-apache ";
  c.sites = {shop, blog, docs};

  config::WebServerInstance w;
  w.id = "web-apache";
  w.name = "Apache";
  w.type = "apache";
  w.version = "2.4.62";
  w.doc_root = "/srv/z/www";
  w.config_path = "/srv/z/web/conf/httpd.conf";
  w.vhosts_path = "/srv/z/web/conf/vhosts.conf";
  w.bin_path = "/srv/z/bin/apache/bin/httpd";
  w.logs_dir = "/srv/z/web/logs";
  w.color = "#d22128";
  w.last_running = true;
  w.mail_server_id = "mail-i1";
  // Both ports are probed, but the document lists the HTTP one alone.
  w.ports = {8080, 8443};
  w.php = {true, "module", "/srv/z/bin/php", "/srv/z/web/php.ini", "8.2.7", "php-8.2"};
  c.web_servers = {w};

  config::DatabaseInstance d;
  d.id = "db-i1";
  d.name = "MariaDB";
  d.color = "#0077aa";
  d.type = "mariadb";
  d.version = "10.11.6";
  d.port = 3306;
  d.data_dir = "/srv/z/db/data";
  d.ini_path = "/srv/z/db/my.ini";
  d.instance_dir = "/srv/z/db";
  d.logs_dir = "/srv/z/db/logs";
  d.tmp_dir = "/srv/z/db/tmp";
  d.bin_path = "/srv/z/bin/mariadb/bin/mysqld";
  c.databases = {d};

  config::MailServerInstance m;
  m.id = "mail-i1";
  m.name = "Mail";
  m.color = "#aa00aa";
  m.version = "1.0.0";
  m.bin_path = "/srv/z/bin/mail/mailpit";
  m.instance_dir = "/srv/z/mail";
  m.logs_dir = "/srv/z/mail/logs";
  m.smtp_port = 1025;
  m.http_port = 8025;
  c.mail_servers = {m};

  config::CacheServerInstance r;
  r.id = "cache-i1";
  r.name = "Redis";
  r.color = "#dc382d";
  r.engine = "redis";
  r.version = "7.0.15";
  r.bin_path = "/srv/z/bin/redis/redis-server";
  r.instance_dir = "/srv/z/cache";
  r.logs_dir = "/srv/z/cache/logs";
  r.conf_path = "/srv/z/cache/redis.conf";
  r.port = 6379;
  // Port 6379 stays closed in the golden test, so lastRunning true next to running false shows
  // that the stored flag is not the probed one.
  r.last_running = true;
  c.cache_servers = {r};
  return c;
}

TEST(BuildFromTest, GoldenDocument) {
  // One of the web server's two ports and one of the mail server's two are open, so both run on a
  // single answer. The cache server's port is left out, so that server reads stopped.
  FakeProbe probe({8443, 3306, 8025});
  Inputs in = FakeInputs(probe.Function());
  in.router.http.ok = true;
  in.router.https = {false, "nginx", 4242, "port 443 in use"};

  // Compared byte for byte, key order included. Server and site objects have sorted keys, capitals
  // first (WebServerID before allowDirectoryListing), while preferences and router keep an order
  // of their own. Empty optional values are dropped in preferences: the terminal has no path, and
  // the logs editor has its empty id alone.
  const std::string want =
      R"({"build":{"buildDate":"2024-05-01T10:00:00Z","commit":"abc1234","version":"1.8.2"},)"
      R"("cacheServers":[{"binPath":"/srv/z/bin/redis/redis-server","color":"#dc382d",)"
      R"("confPath":"/srv/z/cache/redis.conf","engine":"redis","id":"cache-i1",)"
      R"("instanceDir":"/srv/z/cache","lastRunning":true,"logsDir":"/srv/z/cache/logs",)"
      R"("name":"Redis","port":6379,"running":false,"version":"7.0.15"}],)"
      R"("daemon":{"apiPort":39055},)"
      R"("databases":[{"binPath":"/srv/z/bin/mariadb/bin/mysqld","color":"#0077aa",)"
      R"("dataDir":"/srv/z/db/data","id":"db-i1","instanceDir":"/srv/z/db","lastRunning":false,)"
      R"("logsDir":"/srv/z/db/logs","myIniPath":"/srv/z/db/my.ini","name":"MariaDB","pid":0,)"
      R"("port":3306,"running":true,"tmpDir":"/srv/z/db/tmp","type":"mariadb",)"
      R"("version":"10.11.6"}],)"
      R"("mailServers":[{"binPath":"/srv/z/bin/mail/mailpit","color":"#aa00aa",)"
      R"("httpPort":8025,"id":"mail-i1","instanceDir":"/srv/z/mail","lastRunning":false,)"
      R"("logsDir":"/srv/z/mail/logs","name":"Mail","running":true,"smtpPort":1025,)"
      R"("version":"1.0.0"}],)"
      R"("preferences":{"theme":"dark","approot":"/srv/z",)"
      R"("localhost":{"enabled":true,"path":"/srv/z/www","webServerID":"web-apache"},)"
      R"("startup":{"restorePreviousServices":true},"lan":{"enabled":false},)"
      R"("closeAction":"tray","preferredApps":{"terminal":{"id":"kitty","name":"Kitty"},)"
      R"("logsEditor":{"id":""},"codeEditor":{"id":"code","name":"VS Code",)"
      R"("path":"/usr/bin/code"}}},)"
      R"("router":{"http":{"ok":true},"https":{"ok":false,"blockedProcess":"nginx",)"
      R"("blockedPid":4242,"error":"port 443 in use"}},)"
      R"("sites":[{"WebServerID":"web-apache","allowDirectoryListing":true,)"
      R"("domains":["shop.test","www.shop.test"],"id":"site-1","lanURL":"","name":"shop.test",)"
      R"("node":{"binPath":"/srv/node/bin/node","binaryId":"node-20","enabled":true,)"
      R"("rootDir":"/srv/www/shop/app","version":"20.1.0"},"path":"/srv/www/shop",)"
      R"("ssl":{"enabled":true,"forceHttps":true}},)"
      R"({"WebServerID":"Web-Apache","allowDirectoryListing":false,"domains":null,)"
      R"("id":"site-2","lanURL":"","name":"blog",)"
      R"("node":{"binPath":"","binaryId":"","enabled":false,"rootDir":"","version":""},)"
      R"("path":"/srv/www/blog","ssl":{"enabled":false,"forceHttps":false}},)"
      R"({"WebServerID":"web-apache ","allowDirectoryListing":false,"domains":["docs.test"],)"
      R"("id":"site-3","lanURL":"","name":"docs",)"
      R"("node":{"binPath":"","binaryId":"","enabled":false,"rootDir":"","version":""},)"
      R"("path":"/srv/www/docs","ssl":{"enabled":false,"forceHttps":false}}],)"
      R"("webServers":[{"color":"#d22128","configPath":"/srv/z/web/conf/httpd.conf",)"
      R"("docRoot":"/srv/z/www","id":"web-apache","lastRunning":true,"lastStartError":"",)"
      R"("logsDir":"/srv/z/web/logs","mailServerId":"mail-i1","name":"Apache",)"
      R"("php":{"binPath":"/srv/z/bin/php","binaryId":"php-8.2","enabled":true,)"
      R"("iniPath":"/srv/z/web/php.ini","mode":"module","version":"8.2.7"},"pid":0,)"
      R"("ports":{"http":8080},"running":true,"siteRulesErrors":[],)"
      R"("sites":[{"domains":["shop.test","www.shop.test"],"id":"site-1","name":"shop.test",)"
      R"("path":"/srv/www/shop"}],)"
      R"("type":"apache","version":"2.4.62","vhostsPath":"/srv/z/web/conf/vhosts.conf"}]})"
      "\n";
  EXPECT_EQ(Encoded(BuildFrom(GoldenConfig(), in)), want);
  // Six ports, each asked once: an answer on one port of a server does not spare the other its
  // probe.
  EXPECT_EQ(probe.Calls(), (std::vector<int>{1025, 3306, 6379, 8025, 8080, 8443}));
}

// Server and site lists come out as [] rather than null, so a reader can walk them without a
// check, and a configuration without ports causes no probe call.
TEST(BuildFromTest, EmptyConfigurationHasEmptyListsAndAllFalseRouter) {
  FakeProbe probe({});
  EXPECT_EQ(Encoded(BuildFrom(config::Config{}, FakeInputs(probe.Function()))),
            R"({"build":{"buildDate":"2024-05-01T10:00:00Z","commit":"abc1234","version":"1.8.2"},)"
            R"("cacheServers":[],"daemon":{"apiPort":0},"databases":[],"mailServers":[],)"
            R"("preferences":{"theme":"","approot":"",)"
            R"("localhost":{"enabled":false,"path":"","webServerID":""},)"
            R"("startup":{"restorePreviousServices":false},"lan":{"enabled":false},)"
            R"("closeAction":"","preferredApps":{"terminal":{"id":""},"logsEditor":{"id":""},)"
            R"("codeEditor":{"id":""}}},)"
            R"("router":{"http":{"ok":false},"https":{"ok":false}},"sites":[],"webServers":[]})"
            "\n");
  EXPECT_TRUE(probe.Calls().empty());
}

TEST(BuildFromTest, MissingProbeReadsEveryServerStopped) {
  config::Config c = GoldenConfig();
  // Calling an empty std::function throws std::bad_function_call, so BuildFrom has to test for a
  // missing probe before it calls one.
  Inputs in = FakeInputs(nullptr);
  auto doc = BuildFrom(c, in);
  EXPECT_FALSE(doc.at("webServers").as_array().at(0).at("running").as_bool());
  EXPECT_FALSE(doc.at("databases").as_array().at(0).at("running").as_bool());
}

TEST(BuildFromTest, WebServerCarriesItsLastStartFailure) {
  config::Config c = GoldenConfig();
  config::WebServerInstance other = c.web_servers.at(0);
  other.id = "web-other";
  c.web_servers.push_back(other);
  Inputs in = FakeInputs(nullptr);
  in.start_failure = [](const std::string& id) {
    return id == "web-apache" ? std::string("apache start: apache config test failed:\nboom")
                              : std::string();
  };
  auto doc = BuildFrom(c, in);
  const auto& web = doc.at("webServers").as_array();
  EXPECT_EQ(web.at(0).at("lastStartError").as_string(),
            "apache start: apache config test failed:\nboom");
  EXPECT_FALSE(web.at(0).at("running").as_bool());
  EXPECT_EQ(web.at(1).at("lastStartError").as_string(), "");
}

// A server runs when one of its ports answers, and a port that is 0, negative or above 65535 is
// not probed. Each case checks the calls as well as the flag, since a wrong probe can still leave
// the flag right.
TEST(BuildFromTest, RunningFlags) {
  struct Case {
    const char* name;
    std::function<void(config::Config&)> fill;
    std::set<int> open;
    const char* list;
    bool want_running;
    std::vector<int> want_calls;
  };
  auto web = [](int64_t http, int64_t https) {
    return [=](config::Config& c) {
      config::WebServerInstance w;
      w.ports = {http, https};
      c.web_servers.push_back(w);
    };
  };
  auto mail = [](int64_t smtp, int64_t http) {
    return [=](config::Config& c) {
      config::MailServerInstance m;
      m.smtp_port = smtp;
      m.http_port = http;
      c.mail_servers.push_back(m);
    };
  };
  auto db = [](int64_t port) {
    return [=](config::Config& c) {
      config::DatabaseInstance d;
      d.port = port;
      c.databases.push_back(d);
    };
  };
  auto cache = [](int64_t port) {
    return [=](config::Config& c) {
      config::CacheServerInstance r;
      r.port = port;
      c.cache_servers.push_back(r);
    };
  };
  // Port 0 is marked open in the cases without a port, so probing it would turn the flag true and
  // fail. 65536 + 3306 is 68842, which cut to 16 bits is 3306; that port is open, so a cut would
  // show too. The expected calls are in rising order, as Calls returns them.
  const Case cases[] = {
      {"web: only https open", web(8080, 8443), {8443}, "webServers", true, {8080, 8443}},
      {"web: only http open", web(8080, 8443), {8080}, "webServers", true, {8080, 8443}},
      {"web: both closed", web(8080, 8443), {}, "webServers", false, {8080, 8443}},
      {"web: no ports, no probe", web(0, 0), {0}, "webServers", false, {}},
      {"web: https only configured", web(0, 8443), {8443}, "webServers", true, {8443}},
      {"web: one port twice, probed once", web(8080, 8080), {8080}, "webServers", true, {8080}},
      {"mail: only http open", mail(1025, 8025), {8025}, "mailServers", true, {1025, 8025}},
      {"mail: only smtp open", mail(1025, 8025), {1025}, "mailServers", true, {1025, 8025}},
      {"mail: both closed", mail(1025, 8025), {}, "mailServers", false, {1025, 8025}},
      {"mail: no ports, no probe", mail(0, 0), {0}, "mailServers", false, {}},
      {"database open", db(3306), {3306}, "databases", true, {3306}},
      {"database closed", db(3306), {}, "databases", false, {3306}},
      {"database port 0", db(0), {0}, "databases", false, {}},
      {"database negative port", db(-3306), {}, "databases", false, {}},
      {"database port above 65535", db(65536 + 3306), {3306}, "databases", false, {}},
      {"cache open", cache(6379), {6379}, "cacheServers", true, {6379}},
      {"cache port 0", cache(0), {0}, "cacheServers", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config doc;
    c.fill(doc);
    FakeProbe probe(c.open);
    auto out = BuildFrom(doc, FakeInputs(probe.Function()));
    EXPECT_EQ(out.at(c.list).as_array().at(0).at("running"), boost::json::value(c.want_running));
    EXPECT_EQ(probe.Calls(), c.want_calls);
  }
}

// nginx with its PHP in php-cgi runs only while php-cgi listens on its
// socket, which is looked up in the socket table, never probed as a port.
TEST(BuildFromTest, NginxRunsOnlyWithItsPhpCgi) {
  const struct {
    const char* name;
    std::set<int> open;
    bool listening;
    bool want_running;
  } cases[] = {
      {"nginx and php-cgi", {8080}, true, true},
      {"nginx without php-cgi", {8080}, false, false},
      {"php-cgi without nginx", {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config doc;
    config::WebServerInstance w;
    // The socket path follows from this one: the parent of the conf directory,
    // /srv/z/instances/web/n, plus run/php-cgi.sock.
    w.config_path = "/srv/z/instances/web/n/conf/nginx.conf";
    // The HTTPS port is 0 and so left out, which is why 8080 is the one call expected below.
    w.ports = {8080, 0};
    w.php = {.enabled = true, .mode = "fastcgi"};
    doc.web_servers.push_back(w);
    FakeProbe probe(c.open);
    Inputs in = FakeInputs(probe.Function());
    std::vector<std::string> asked;
    in.socket_listening = [&](const std::string& socket) {
      asked.push_back(socket);
      return c.listening;
    };
    auto out = BuildFrom(doc, in);
    EXPECT_EQ(out.at("webServers").as_array().at(0).at("running"),
              boost::json::value(c.want_running));
    EXPECT_EQ(probe.Calls(), std::vector<int>{8080});
    // When nginx itself is down the answer is settled without php-cgi, so the lookup may be
    // skipped. If it happens, it must be a single one for the derived path.
    if (!asked.empty()) {
      EXPECT_EQ(asked, std::vector<std::string>{"/srv/z/instances/web/n/run/php-cgi.sock"});
    }
  }
}

TEST(BuildFromTest, LanLinks) {
  const std::string address = "192.168.1.20";
  struct Case {
    const char* name;
    bool lan_on;
    std::optional<std::string> detected;
    std::vector<std::string> domains;
    bool https;
    std::string want_url;
    int want_detections;
  };
  const std::string shop_url = "http://" + lan::WildcardDNSHost("Shop.Test", address) + "/";
  // A link needs LAN on, a detected address and a non-empty first domain. An empty first domain
  // gives no link even when a second one exists; there is no falling back to b.test.
  const Case cases[] = {
      {"LAN off: no detection, no link", false, address, {"Shop.Test"}, false, "", 0},
      {"LAN on, no address", true, std::nullopt, {"Shop.Test"}, false, "", 1},
      {"LAN on with address: first domain",
       true,
       address,
       {"Shop.Test", "b.test"},
       false,
       shop_url,
       1},
      {"HTTPS site still links plain HTTP", true, address, {"Shop.Test"}, true, shop_url, 1},
      {"no domains", true, address, {}, false, "", 1},
      {"empty first domain", true, address, {"", "b.test"}, false, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config doc;
    doc.preferences.lan.enabled = c.lan_on;
    config::Site s;
    s.domains = c.domains;
    s.ssl.enabled = c.https;
    // Two sites, yet at most one detection expected: the address is looked up once per document,
    // not per site.
    doc.sites = {s, s};
    std::atomic<int> detections{0};
    Inputs in = FakeInputs([](int) { return false; });
    in.detect_lan_ip = [&] {
      ++detections;
      return c.detected;
    };
    auto out = BuildFrom(doc, in);
    for (const auto& site : out.at("sites").as_array()) {
      EXPECT_EQ(site.at("lanURL").as_string(), c.want_url);
    }
    EXPECT_EQ(detections.load(), c.want_detections);
    const auto& lan = out.at("preferences").at("lan").as_object();
    EXPECT_EQ(lan.at("enabled").as_bool(), c.lan_on);
    if (c.lan_on && c.detected) {
      EXPECT_EQ(lan.at("detectedIP").as_string(), *c.detected);
    } else {
      EXPECT_FALSE(lan.contains("detectedIP"));
    }
  }
}

TEST(BuildFromTest, LanLinkLiteralWithDefaultDomain) {
  if (lan::WildcardDNSDomain() != lan::kDefaultWildcardDNSDomain) GTEST_SKIP();
  config::Config doc;
  doc.preferences.lan.enabled = true;
  config::Site s;
  s.domains = {"Shop.Test"};
  doc.sites = {s};
  auto out = BuildFrom(doc, FakeInputs(nullptr));
  EXPECT_EQ(out.at("sites").as_array().at(0).at("lanURL").as_string(),
            "http://shop-test.192-168-1-20.nip.io/");
}

// Ports rise by one from the first, so no two databases share one; a shared port would be probed
// once and spoil the counts.
config::Config DatabasesOnPorts(int first, int count) {
  config::Config doc;
  for (int i = 0; i < count; ++i) {
    config::DatabaseInstance d;
    d.port = first + i;
    doc.databases.push_back(d);
  }
  return doc;
}

// Each probe waits until all twelve are under way: in turn, the first would
// wait alone until its bound.
TEST(BuildFromTest, ProbesRunAtOnce) {
  // Must not exceed kMaxProbesInFlight: with fewer slots than servers, the twelve could not all be
  // inside at once.
  constexpr int kServers = 12;
  Mutex mu;
  CondVar cv(mu);
  int entered = 0;
  int met = 0;
  auto together = [&](int) {
    MutexLock lock(mu);
    ++entered;
    // Wakes the probes already waiting so that they look at the new count. The last to enter finds
    // it at twelve and does not wait.
    cv.SignalAll();
    // Bounded so that probes run in turn fail the test in a minute.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The wait gives up the mutex, which lets the other probes enter. The count is tested again
    // after each wake, because a wake can come before all have entered.
    while (entered < kServers && cv.WaitUntil(deadline)) {
    }
    // In turn, eleven probes would time out and the last alone would see twelve, leaving met at 1.
    if (entered == kServers) ++met;
    return false;
  };
  auto out = BuildFrom(DatabasesOnPorts(20000, kServers), FakeInputs(together));
  EXPECT_EQ(met, kServers);
  ASSERT_EQ(out.at("databases").as_array().size(), 12u);
  for (const auto& d : out.at("databases").as_array()) EXPECT_FALSE(d.at("running").as_bool());
}

TEST(BuildFromTest, ProbesInFlightAreBounded) {
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  FakeProbe record({});
  auto counting = [&, inner = record.Function()](int port) {
    const int now = ++in_flight;
    int seen = most.load();
    // Raises the maximum without a lock. A failed exchange loads the current value into seen, so
    // the loop tries again, or stops once another thread has stored one at least as high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // The first probe waits (bounded) for a second one to begin.
    if (port == 20000)
      testing::WaitUntil(
          30s, [&] { return most.load() > 1; }, 1ms);
    // Keeps the probe in flight long enough to overlap others; an instant return could hide a
    // breach of the limit.
    std::this_thread::sleep_for(20ms);
    --in_flight;
    // The recording probe has no open ports, so inner logs the call and answers false. Even ports
    // then read open: 20000 runs, 20001 does not.
    return inner(port) || port % 2 == 0;
  };
  auto out = BuildFrom(DatabasesOnPorts(20000, 100), FakeInputs(counting));
  EXPECT_LE(most.load(), static_cast<int>(kMaxProbesInFlight));
  // Rules out that the limit holds just because the probes ran in turn.
  EXPECT_GT(most.load(), 1);
  EXPECT_EQ(record.Calls().size(), 100u);
  // Each answer lands on its own server, as probing in turn would give.
  const auto& dbs = out.at("databases").as_array();
  for (std::size_t i = 0; i < dbs.size(); ++i) {
    EXPECT_EQ(dbs[i].at("running").as_bool(), (20000 + i) % 2 == 0) << i;
  }
}

// A fifth engine is listed from its registry entry alone: its rows under its
// key, with "running", "heldBy" and "endedByItself" added as for every kind
// ("endedByItself" only for a stopped server, asked by kind and id).
TEST(BuildFromTest, AnEngineAddedToTheRegistryListsItsInstances) {
  // Static because the registry entry holds its address and the rows lambda names it without a
  // capture. f-open and f-socket share port 7001, and f-held has a 0 to be skipped before 7002.
  static const config::InstanceList kFakeList{
      .word = "fake", .noun = "fake server", .refs = [](const config::Config&) {
        return std::vector<config::InstanceRef>{{.id = "f-open", .listen_ports = {7001}},
                                                {.id = "f-socket", .listen_ports = {7001}},
                                                {.id = "f-held", .listen_ports = {0, 7002}}};
      }};
  // The fake engine joins a copy of the agent's entries, so the golden servers are still listed
  // beside it.
  std::vector<serverctl::EngineEntry> entries = testing::AgentEngines().All();
  entries.push_back(
      {.kind = serverctl::Kind{"fake"},
       .records = &kFakeList,
       .status = {.key = "fakeServers",
                  .rows = [](const config::Config& doc, const serverctl::StartFailureLookup&) {
                    std::vector<serverctl::StatusRow> rows;
                    for (const auto& ref : kFakeList.refs(doc)) {
                      // Just f-socket needs its socket besides the port. The lookup below denies
                      // it, so this server is stopped although 7001 answers.
                      rows.push_back({.fields = {{"id", ref.id}, {"zone", 1}},
                                      .needs_socket = ref.id == "f-socket",
                                      .socket = "/run/fake.sock"});
                    }
                    return rows;
                  }}});
  const serverctl::Registry engines(std::move(entries));
  FakeProbe probe({7001});
  Inputs in = FakeInputs(probe.Function());
  in.engines = &engines;
  in.socket_listening = [](const std::string&) { return false; };
  // Gives a text for 7002 alone. An empty answer leaves the heldBy key out, as for the stopped
  // f-socket.
  in.held_by = [](int port) {
    return port == 7002 ? std::string("port 7002 held by node (PID 42)") : std::string();
  };
  // Says yes for f-open too, which runs: the key must still be left out of its entry.
  in.ended_by_itself = [](serverctl::Kind kind, const std::string& id) {
    return kind == serverctl::Kind{"fake"} && (id == "f-open" || id == "f-socket");
  };
  auto out = BuildFrom(GoldenConfig(), in);
  // The row's own fields and the added ones come out merged in key order. One piece uses the
  // delimiter j because its text holds a closing parenthesis followed by a quote, which would end
  // a plain raw string.
  EXPECT_EQ(json::Encode(out.at("fakeServers")).value(),
            R"([{"id":"f-open","running":true,"zone":1},)"
            R"({"endedByItself":true,"id":"f-socket","running":false,"zone":1},)"
            R"j({"heldBy":"port 7002 held by node (PID 42)","id":"f-held","running":false,)j"
            R"("zone":1}])"
            "\n");
  // 7001 appears once although two servers list it: a shared port is probed once per document. The
  // 0 of f-held is missing.
  EXPECT_EQ(probe.Calls(), (std::vector<int>{1025, 3306, 6379, 7001, 7002, 8025, 8080, 8443}));
  EXPECT_EQ(out.at("webServers").as_array().size(), 1u);
}

}  // namespace
}  // namespace zentrova::status
