// Moving web server instances to another HTTP port through the API served in
// this process, with Debian's Apache, nginx and php-cgi.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "config/store.h"
#include "ports/ports.h"
#include "ports/probe.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"
#include "testing/webengine_api.h"
#include "webengine/internal.h"
#include "webfiles/file_patches.h"

namespace zentrova::webengine {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Http;
using testing::webengine_api::Api;
using testing::webengine_api::Current;
using testing::webengine_api::ReplyInt;

// Takes int64_t so that ports, pids and sums such as port + 1000 go in without a cast.
std::string Str(int64_t n) { return std::to_string(n); }

// Builds the JSON by hand: `id` goes in unescaped, so it must hold no quote or backslash.
// `restart` is sent when true and left out otherwise, so a call without it also shows what the
// route does by default.
testing::HttpResponse ChangePort(const std::string& id, int64_t port, bool restart = false) {
  return Api::Get().Post("/v1/webengine/port", "{\"webId\":\"" + id + "\",\"port\":" + Str(port) +
                                                   (restart ? ",\"restart\":true}" : "}"));
}

// A web port that is none of `used`.
int NewWebPort(const std::vector<int>& used) {
  // Nothing reserves a port handed out earlier, so FreeWebPort may return the same number again;
  // the loop draws anew until the number is not in `used`. A test that needs three ports passes
  // the earlier ones each time. The 100 tries keep a crowded port range from hanging the test.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = testing::FreeWebPort();
    if (std::find(used.begin(), used.end(), port) == used.end()) return port;
  }
  throw std::runtime_error("no web port apart from the others");
}

// Derived from the main file's folder: a config_path of /x/httpd.conf gives /x/sites-enabled. The
// files the tests plant there are found by the port change through the same instance record.
fs::path SitesEnabled(const config::WebServerInstance& web) {
  return fs::path(web.config_path).parent_path() / "sites-enabled";
}

// This is also the exact spelling a moved tag is expected to have afterwards, whatever its case
// and spacing were before.
std::string ApacheTag(int port) { return "<VirtualHost *:" + Str(port) + ">"; }

// A site on the instance's port in the vhost file, served from the kit's
// document root (nginx: PHP through the vhost's own fastcgi_pass, written as
// when php-cgi listened on the HTTP port + 1000).
std::string SiteBlock(bool nginx, int port) {
  Api& api = Api::Get();
  const std::string root = api.kit().DocRoot().string();
  // The Apache site names no PHP handler; the nginx one below has to carry its own location for
  // .php pages.
  if (!nginx) {
    return ApacheTag(port) + "\n    ServerName site.test\n    DocumentRoot \"" + root +
           "\"\n</VirtualHost>\n";
  }
  return "server {\n    listen 127.0.0.1:" + Str(port) +
         ";\n    server_name site.test;\n    root " + root +
         ";\n    location ~ \\.php$ {\n        fastcgi_pass 127.0.0.1:" + Str(port + 1000) +
         ";\n        include " + (api.kit().NginxRuntime() / "conf/fastcgi_params").string() +
         ";\n        fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n"
         "    }\n}\n";
}

// The kit writes the instance's files for `port` before the record is added to the store. Give
// each test its own id, since the Api and its store are shared between the tests.
config::WebServerInstance AddInstance(bool nginx, const std::string& id, int port) {
  Api& api = Api::Get();
  return api.Add(nginx ? api.kit().WriteNginxInstance(id, port)
                       : api.kit().WriteApacheInstance(id, port));
}

// The text and mode of the main file and of every regular file in
// sites-enabled and below.
std::map<fs::path, std::pair<std::string, unsigned>> InstanceFiles(
    const config::WebServerInstance& web) {
  // Two results compare equal when paths, texts and modes all match, so a file left behind or
  // missing shows up as well as a changed one.
  std::map<fs::path, std::pair<std::string, unsigned>> files;
  auto add = [&](const fs::path& path) {
    auto state = testing::StateOf(path);
    files[path] = {state.text, state.mode};
  };
  add(web.config_path);
  for (const auto& entry : fs::recursive_directory_iterator(SitesEnabled(web))) {
    // is_regular_file follows links, and the error_code overload returns false for a dangling one
    // instead of throwing. The case that plants a link to a missing file relies on this: the link
    // is skipped here.
    std::error_code ec;
    if (fs::is_regular_file(entry.path(), ec)) add(entry.path());
  }
  return files;
}

// Sends one bad or needless request after another and compares status and whole reply text.
// Neither the files nor the recorded ports may differ at the end, so the checks must come before
// anything is written.
TEST(PortChangeTest, RequestChecks) {
  Api& api = Api::Get();
  const int apache_port = NewWebPort({});
  const int nginx_port = NewWebPort({apache_port});
  auto apache = AddInstance(false, "port-checks-apache", apache_port);
  auto nginx = AddInstance(true, "port-checks-nginx", nginx_port);
  // A copy of the Apache record with an empty config_path, so the request gets past the lookup by
  // id and is refused by the `check` step of PortChangeSteps. It shares apache_port with the first
  // record; the case for another server's port uses nginx_port, which one record holds, so the
  // expected name is certain.
  auto no_conf = apache;
  no_conf.id = "port-checks-noconf";
  no_conf.config_path = "";
  api.Add(no_conf);

  // The database exists as a record and no server is started for it, so the refusal must come from
  // the configuration, not from a look at open ports. The blanks around its name are expected to
  // be trimmed: " Main DB " reads (Main DB) in the reply.
  const int db_port = testing::FreePort();
  ASSERT_TRUE(api.store().Mutate([&](config::Config& cfg) -> Status {
    config::DatabaseInstance db;
    db.id = "port-checks-db";
    db.name = " Main DB ";
    db.port = db_port;
    cfg.databases.push_back(db);
    return {};
  }));
  // This port is the reverse case: a socket really listens on it and no record names it. The
  // owner's pid and name are looked up because they differ from run to run; without a pid above 0
  // the expected text would be meaningless, hence the ASSERT.
  auto outside = testing::LoopbackSocket::Listening();
  const ports::PortUser owner = ports::WhoUsesPort(outside.port());
  ASSERT_GT(owner.pid, 0);
  const std::string by_us =
      " is already in use by PID " + Str(owner.pid) + " (" + owner.name + ")\n";

  const std::string kRequired = "webId and positive port required\n";
  // `port` is raw JSON text, not a number, so that the cases can send a quoted port or 8085.5.
  auto body = [](const std::string& id, const std::string& port) {
    return "{\"webId\":\"" + id + "\",\"port\":" + port + "}";
  };
  // `want` is the whole reply, trailing newline included. Malformed requests answer 409 like a
  // taken port, while 65536, a well-formed number one above the highest port, answers 400.
  const struct {
    std::string name, method, body;
    int status;
    std::string want;
  } cases[] = {
      {"another method", "GET", "", 405, "use POST"},
      {"empty body", "POST", "", 409, kRequired},
      {"no JSON object", "POST", "[1]", 409, kRequired},
      {"no webId", "POST", "{\"port\":8085}", 409, kRequired},
      {"port 0", "POST", body(apache.id, "0"), 409, kRequired},
      {"port as text", "POST", body(apache.id, "\"8085\""), 409, kRequired},
      {"port with a fraction", "POST", body(apache.id, "8085.5"), 409, kRequired},
      {"restart not a boolean", "POST", "{\"webId\":\"x\",\"port\":8085,\"restart\":1}", 409,
       kRequired},
      {"port above 65535", "POST", body(apache.id, "65536"), 400, "port must be at most 65535\n"},
      {"unknown instance", "POST", body("ghost", "8085"), 404, "web server \"ghost\" not found\n"},
      {"no configPath", "POST", body(no_conf.id, "8085"), 400, "instance has no configPath\n"},
      {"unchanged, also with restart; keys in any case", "POST",
       "{\"WEBID\":\"" + apache.id + "\",\"Port\":" + Str(apache_port) + ",\"restart\":true}", 200,
       "{\"ok\":true,\"port\":" + Str(apache_port) + ",\"restarted\":false,\"unchanged\":true}\n"},
      {"a database's port", "POST", body(apache.id, Str(db_port)), 409,
       "port " + Str(db_port) +
           " is already assigned to database server port-checks-db (Main DB)\n"},
      {"another web server's port", "POST", body(apache.id, Str(nginx_port)), 409,
       "port " + Str(nginx_port) +
           " is already assigned to web server port-checks-nginx (port-checks-nginx)\n"},
      {"an outside program's port", "POST", body(apache.id, Str(outside.port())), 409,
       "port " + Str(outside.port()) + by_us},
  };
  // Taken once before the loop and compared once after it: a change made by one case would be
  // seen, though not which case made it.
  const auto apache_files = InstanceFiles(apache);
  const auto nginx_files = InstanceFiles(nginx);
  for (const auto& c : cases) {
    // Uses Http directly because the method varies by case.
    auto res = Http(api.port(), c.method, "/v1/webengine/port", {}, c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.want) << c.name;
  }
  EXPECT_EQ(Current(apache.id).ports.http, apache_port);
  EXPECT_EQ(Current(nginx.id).ports.http, nginx_port);
  EXPECT_EQ(InstanceFiles(apache), apache_files);
  EXPECT_EQ(InstanceFiles(nginx), nginx_files);
  // The unchanged case asks for a restart of a stopped server; PortChangeSteps sets
  // same_port_restarts to false, so the request must not start Apache.
  EXPECT_FALSE(ports::PortOpen(apache_port)) << "an unchanged port starts nothing";
}

// Moves a stopped server without asking for a restart, and pins down which files are touched:
// .conf files directly in sites-enabled, in any letter case, plus the main file. The rest must
// stay as they are.
TEST(PortChangeTest, StoppedApacheMovesEveryFileWithoutARestart) {
  Api& api = Api::Get();
  const int old_port = NewWebPort({});
  const int new_port = NewWebPort({old_port});
  auto web = AddInstance(false, "port-apache-stopped", old_port);
  const fs::path sites = SitesEnabled(web);
  const std::string body = "\n    ServerName a.test\n</VirtualHost>\n";
  // The second tag is in lower case with two blanks, which Apache accepts too. It must be found
  // and is written back in the usual spelling, as the comparison after the change shows.
  testing::WriteText(sites / "vhosts.conf",
                     ApacheTag(old_port) + body + "<virtualhost  *:" + Str(old_port) + ">\n");
  // The extension in capitals still counts as .conf. The narrow mode set next must survive the
  // replacement of the file.
  testing::WriteText(sites / "X.CONF", ApacheTag(old_port) + body);
  fs::permissions(sites / "X.CONF", fs::perms(0600));
  fs::create_directories(sites / "sub");
  // A folder whose name ends in .conf must be passed over; trying to open it as a file would fail
  // the whole change.
  fs::create_directories(sites / "folder.conf");
  testing::WriteText(sites / "sub/conf.conf", ApacheTag(old_port) + body);
  testing::WriteText(sites / "notes.txt", ApacheTag(old_port) + body);
  // Counted beforehand so that the check at the end sees just the reload this change causes.
  const size_t reloads = api.proxy().ReloadedPorts(web.id).size();
  // Taken after the text and mode are set, so the inode is that of the file the change will
  // replace.
  const auto upper_before = testing::StateOf(sites / "X.CONF");

  auto res = ChangePort(web.id, new_port);
  ASSERT_EQ(res.status, 200) << res.body;
  // No pid in the reply, because no server was started.
  EXPECT_EQ(res.body, "{\"ok\":true,\"port\":" + Str(new_port) + ",\"restarted\":false}\n");

  EXPECT_EQ(testing::ReadText(sites / "vhosts.conf"),
            ApacheTag(new_port) + body + ApacheTag(new_port) + "\n");
  const auto upper = testing::StateOf(sites / "X.CONF");
  EXPECT_EQ(upper.text, ApacheTag(new_port) + body);
  EXPECT_EQ(upper.mode, 0600u) << "the file keeps its mode";
  EXPECT_NE(upper.inode, upper_before.inode) << "replaced whole, not written in place";
  EXPECT_EQ(testing::ReadText(sites / "sub/conf.conf"), ApacheTag(old_port) + body);
  EXPECT_EQ(testing::ReadText(sites / "notes.txt"), ApacheTag(old_port) + body);

  // The leading newline ties each match to the start of a line, so a commented-out directive does
  // not satisfy it. The last search makes sure no address with the old port remains anywhere in
  // the file.
  const std::string httpd = testing::ReadText(web.config_path);
  EXPECT_NE(httpd.find("\nListen 127.0.0.1:" + Str(new_port) + "\n"), std::string::npos) << httpd;
  EXPECT_NE(httpd.find("\nServerName 127.0.0.1:" + Str(new_port)), std::string::npos) << httpd;
  EXPECT_EQ(httpd.find(":" + Str(old_port)), std::string::npos) << httpd;

  EXPECT_EQ(Current(web.id).ports.http, new_port);
  auto reloaded = api.proxy().ReloadedPorts(web.id);
  // Exactly one reload: the `settled` step runs once the change is done, and the router must then
  // know the new port.
  ASSERT_EQ(reloaded.size(), reloads + 1);
  EXPECT_EQ(reloaded.back(), new_port);
  EXPECT_FALSE(ports::PortOpen(new_port));
}

// Runs the same move for Apache and nginx while the server is up, then asks the server itself for
// pages to prove that it works on the new port.
TEST(PortChangeTest, RunningServerComesBackOnTheNewPort) {
  for (bool nginx : {false, true}) {
    SCOPED_TRACE(nginx ? "nginx" : "apache");
    Api& api = Api::Get();
    const int old_port = NewWebPort({});
    const int new_port = NewWebPort({old_port});
    const std::string id = nginx ? "port-nginx-running" : "port-apache-running";
    auto web = AddInstance(nginx, id, old_port);
    const fs::path vhosts = SitesEnabled(web) / "vhosts.conf";
    testing::WriteText(vhosts, SiteBlock(nginx, old_port));
    // The server must run before the change, since that is what makes the change restart it:
    // ChangePort below does not ask for a restart.
    auto start = api.Post("/v1/webengine/start?webId=" + id);
    ASSERT_EQ(start.status, 200) << start.body;
    const int old_pid = ReplyInt(start, "pid");

    auto res = ChangePort(id, new_port);
    ASSERT_EQ(res.status, 200) << res.body;
    const int pid = ReplyInt(res, "pid");
    EXPECT_EQ(res.body, "{\"ok\":true,\"pid\":" + Str(pid) + ",\"port\":" + Str(new_port) +
                            ",\"restarted\":true}\n");
    // The pid in the reply must be the process that holds the new port, not a helper or the former
    // server.
    EXPECT_EQ(ports::PidByPort(new_port), pid);
    // The old process may need a moment to end after the reply, hence the wait instead of a single
    // look.
    EXPECT_TRUE(testing::WaitForProcessGone(old_pid, 5s));
    EXPECT_FALSE(ports::PortOpen(old_port));

    auto page = Http(new_port, "GET", testing::kInfoPage);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "https= port=" + Str(new_port));
    // Asks by host name to reach the planted site rather than the main one. Just the start of the
    // text is compared; the port printed after it is left open.
    auto site = Http(new_port, "GET", testing::kInfoPage, {{"Host", "site.test"}});
    EXPECT_EQ(site.status, 200) << site.body;
    EXPECT_TRUE(site.body.starts_with("https= port=")) << site.body;
    if (nginx) {
      // php-cgi's socket stays where it was; the main file's pass points at
      // it, and the vhosts file, written again from the document at the
      // start, passes nothing to the former TCP port.
      EXPECT_GT(testing::PhpCgiPid(web), 0);
      // Built with the same helpers the engine uses for the socket's address, so the expected line
      // follows the instance and no path is repeated here.
      const std::string pass =
          "fastcgi_pass " + webfiles::NginxFastCgiAddress(config::FastCgiSocket(web)) + ";";
      EXPECT_EQ(testing::ReadText(vhosts).find("127.0.0.1:" + Str(old_port + 1000)),
                std::string::npos)
          << testing::ReadText(vhosts);
      EXPECT_NE(testing::ReadText(web.config_path).find(pass), std::string::npos);
    }
    EXPECT_EQ(Current(id).ports.http, new_port);
    // The stop in the middle of the change must not leave the server recorded as stopped.
    EXPECT_TRUE(Current(id).last_running);
    EXPECT_EQ(api.proxy().ReloadedPorts(id).back(), new_port);
    // Stops the server so that it does not outlive its turn of the loop.
    EXPECT_EQ(api.Post("/v1/webengine/stop?webId=" + id).status, 200);
  }
}

// The configuration file holds no document while the guard lives.
std::shared_ptr<void> BreakConfigFile() {
  // Path and text are copied into the deleter, so the file can be put back after this function has
  // returned. The pointer itself is null, yet a shared_ptr made with a deleter still calls it when
  // the last owner goes. Testing the guard for null would therefore wrongly suggest that there is
  // nothing to undo.
  const fs::path path = Api::Get().store().Path();
  const std::string text = testing::ReadText(path);
  testing::WriteText(path, "web_servers: [\n");
  return std::shared_ptr<void>(nullptr, [path, text](void*) { testing::WriteText(path, text); });
}

// Makes the change fail at different steps: writing a file, opening one, saving the configuration,
// starting the server. After each, files, modes, recorded port and router must be as before the
// request.
TEST(PortChangeTest, FailedChangeLeavesFilesAndConfigurationOnTheOldPort) {
  // 250 letters and the 5 of ".conf" make 255 bytes, the longest file name Linux file systems
  // commonly allow. The file itself can be created, but a longer name beside it cannot.
  const std::string long_name = std::string(250, 'z') + ".conf";
  const struct {
    std::string name;
    bool nginx;
    bool restart;
    // Makes the change fail; what it returns is held during the request.
    std::function<std::shared_ptr<void>(const fs::path& sites, int new_port)> arrange;
    // The reply's text is want_begin ... want_end; "{sites}" and "{old}" name
    // the folder and the old port.
    std::string want_begin, want_end;
  } cases[] = {
      {"a sites-enabled file that cannot be written", false, false,
       [&](const fs::path& sites, int) {
         // The temporary file beside it would need a name over 255 bytes.
         testing::WriteText(sites / long_name, ApacheTag(1) + "\n");
         // Nothing to hold: the planted file stays in place and does its work without a guard.
         return nullptr;
       },
       "patch vhosts: write {sites}/" + long_name + ": file name too long\n", ""},
      {"a sites-enabled link to a missing file", false, false,
       [](const fs::path& sites, int) {
         // The name ends in .conf, so the change tries to open it and fails. It sorts behind
         // a.conf and vhosts.conf.
         fs::create_symlink(sites / "missing/x.conf", sites / "zz.conf");
         return nullptr;
       },
       "patch vhosts: open {sites}/zz.conf: no such file or directory\n", ""},
      {"a configuration that cannot be saved", false, false,
       [](const fs::path&, int) { return BreakConfigFile(); },
       "save port: ", "; files restored to port {old}\n"},
      {"Apache cannot bind the new port", false, true,
       [](const fs::path&, int new_port) {
         // The socket occupies the port without listening, so the check for a port in use passes
         // and Apache's own bind fails. It has to stay open during the request, which is why it is
         // returned.
         return std::make_shared<testing::LoopbackSocket>(
             testing::LoopbackSocket::BoundOnly(new_port));
       },
       "apache (pid=", "; files and configuration restored to port {old}\n"},
      {"nginx cannot bind the new port", true, true,
       [](const fs::path&, int new_port) {
         // With nginx more has to be undone: StartMovedNginx starts php-cgi first, so the failed
         // start must also stop it again.
         return std::make_shared<testing::LoopbackSocket>(
             testing::LoopbackSocket::BoundOnly(new_port));
       },
       "nginx (pid=", "; files and configuration restored to port {old}\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Api& api = Api::Get();
    const int old_port = NewWebPort({});
    const int new_port = NewWebPort({old_port});
    // Each case gets an id of its own, port-failed-1 and so on, so that no case sees the files of
    // the one before.
    auto web = AddInstance(c.nginx, "port-failed-" + Str(++n), old_port);
    const fs::path sites = SitesEnabled(web);
    // Files before the failing one are changed and must come back, mode
    // included.
    testing::WriteText(sites / "a.conf", ApacheTag(old_port) + "\n");
    testing::WriteText(sites / "vhosts.conf", SiteBlock(c.nginx, old_port));
    fs::permissions(sites / "vhosts.conf", fs::perms(0600));
    const size_t reloads = api.proxy().ReloadedPorts(web.id).size();

    testing::HttpResponse res;
    std::map<fs::path, std::pair<std::string, unsigned>> before;
    {
      // The order matters: `arrange` runs before the snapshot, so files it plants belong to
      // `before`. `held` ends with this block, so the configuration file is whole again and the
      // bound socket closed when the checks below read them.
      auto held = c.arrange(sites, new_port);
      before = InstanceFiles(web);
      res = ChangePort(web.id, new_port, c.restart);
    }
    // Replaces the first occurrence of each key, which is enough because no expected text holds
    // the same key twice.
    auto fill = [&](std::string text) {
      for (auto [key, value] : {std::pair<std::string, std::string>{"{sites}", sites.string()},
                                {"{old}", Str(old_port)}}) {
        if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
      }
      return text;
    };
    EXPECT_EQ(res.status, 500);
    // Start and end are compared apart, because the text between them can hold a pid and the
    // server's own message, which vary.
    EXPECT_TRUE(res.body.starts_with(fill(c.want_begin))) << res.body;
    EXPECT_TRUE(res.body.ends_with(fill(c.want_end))) << res.body;
    // The maps also compare the set of paths, so a temporary file left in sites-enabled would fail
    // here.
    EXPECT_EQ(InstanceFiles(web), before);
    EXPECT_EQ(Current(web.id).ports.http, old_port);
    // A failed change must not reload the router: its sites are still served from the old port.
    EXPECT_EQ(api.proxy().ReloadedPorts(web.id).size(), reloads);
    EXPECT_FALSE(ports::PortOpen(new_port));
    EXPECT_EQ(testing::PhpCgiPid(web), 0) << "php-cgi ended with nginx";
  }
}

// A running server whose start on the new port fails runs again on its old
// port, with its files and configuration, and the answer says so.
TEST(PortChangeTest, ARunningServerThatCannotMoveRunsAgainOnItsOldPort) {
  // Differs from the cases above in that the server runs when the change begins. Putting files and
  // configuration back is then not enough; the server that was stopped has to be started again.
  for (bool nginx : {false, true}) {
    SCOPED_TRACE(nginx ? "nginx" : "apache");
    Api& api = Api::Get();
    const int old_port = NewWebPort({});
    const int new_port = NewWebPort({old_port});
    const std::string id = nginx ? "port-nginx-back" : "port-apache-back";
    auto web = AddInstance(nginx, id, old_port);
    testing::WriteText(SitesEnabled(web) / "vhosts.conf", SiteBlock(nginx, old_port));
    auto start = api.Post("/v1/webengine/start?webId=" + id);
    ASSERT_EQ(start.status, 200) << start.body;
    testing::HttpResponse res;
    {
      // Bound, not listening: it passes the check and fails the start.
      auto taken = testing::LoopbackSocket::BoundOnly(new_port);
      // No restart is asked for; the running server alone makes the change try a start. The port
      // is released after the reply, so it is taken for the whole attempt.
      res = ChangePort(id, new_port);
    }
    EXPECT_EQ(res.status, 500);
    // The text before this names the failed start and varies; the end must tell the caller both
    // what was restored and that the server is up.
    EXPECT_TRUE(res.body.ends_with("; files and configuration restored to port " + Str(old_port) +
                                   "; the server runs again on port " + Str(old_port) + "\n"))
        << res.body;
    EXPECT_EQ(Current(id).ports.http, old_port);
    // A real request on the old port proves the claim made in the reply.
    auto page = Http(old_port, "GET", testing::kInfoPage);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "https= port=" + Str(old_port));
    EXPECT_EQ(api.Post("/v1/webengine/stop?webId=" + id).status, 200);
  }
}

// A port change holds the instance's lock to its end: a second change of the
// same instance waits for it, finds the server the first one started and
// moves it on.
TEST(PortChangeTest, ChangesOfOneInstanceTakeTurns) {
  Api& api = Api::Get();
  const int old_port = NewWebPort({});
  const int first = NewWebPort({old_port});
  // The three ports must differ, or one of the moves would count as unchanged and restart nothing.
  const int second = NewWebPort({old_port, first});
  auto web = AddInstance(false, "port-apache-turns", old_port);

  testing::HttpResponse a;
  // The server is stopped, so restart is set to have the first change start it. `a` is declared
  // before the thread: should an ASSERT leave the test early, the jthread joins in its destructor
  // while `a` still exists. Until the join, `a` belongs to the thread.
  std::jthread first_change([&] { a = ChangePort(web.id, first, true); });
  // The first change records its port just before it starts Apache.
  testing::WaitUntil(
      10s, [&] { return Current(web.id).ports.http == first; }, 1ms);
  // If the wait ran out, the second request would not overlap the first and the test would prove
  // nothing.
  ASSERT_EQ(Current(web.id).ports.http, first);
  // Sent without restart on purpose. Had it not waited for the lock, it could have found no
  // running server and answered "restarted":false; the true expected below shows that it saw the
  // server the first change started.
  auto b = ChangePort(web.id, second);
  first_change.join();

  ASSERT_EQ(a.status, 200) << a.body;
  // The first reply keeps naming the first port, although the server has moved on by the time it
  // is checked.
  EXPECT_EQ(a.body, "{\"ok\":true,\"pid\":" + Str(ReplyInt(a, "pid")) + ",\"port\":" + Str(first) +
                        ",\"restarted\":true}\n");
  ASSERT_EQ(b.status, 200) << b.body;
  EXPECT_EQ(b.body, "{\"ok\":true,\"pid\":" + Str(ReplyInt(b, "pid")) + ",\"port\":" + Str(second) +
                        ",\"restarted\":true}\n");
  EXPECT_EQ(Current(web.id).ports.http, second);
  // An unreadable file gives 0, which is no valid port, so it fails the comparison instead of
  // throwing.
  EXPECT_EQ(ParseListenPort(web.config_path).value_or(0), second);
  EXPECT_FALSE(ports::PortOpen(first));
  EXPECT_EQ(Http(second, "GET", testing::kInfoPage).status, 200);
  EXPECT_EQ(api.Post("/v1/webengine/stop?webId=" + web.id).status, 200);
}

}  // namespace
}  // namespace zentrova::webengine
