// Instances through the built agent on an installed root: a database, a web
// server, a Redis cache and a mail catcher created from the installed
// runtimes; the database logs its product account in with the stored secret,
// the web server serves PHP, the PHP switch and the mail assignment reach
// php.conf; a running database cannot be removed, a stopped one can and its
// folder goes; a record pointing outside instances/ deletes nothing; an agent
// killed during a database bootstrap leaves no server; through the router,
// sites on Apache and nginx see the visitor's address. This program runs in
// a network namespace of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "base/strings.h"
#include "config/yaml_read.h"
#include "config/yaml_write.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "runtimes/registry.h"
#include "testing/agent_process.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"

namespace zentrova {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kApi = 39055;

class InstancesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = testing::MissingServerPrograms(); !missing.empty()) FAIL() << missing;
    list_ = testing::RunInstaller(ZENTROVA_INSTALL_BINARY, root());
    testing::InstallAgent(root(), ZENTROVA_AGENT_BINARY);
    agent_.emplace(root());
    ASSERT_TRUE(testing::WaitForPort(kApi, testing::kAgentStart)) << agent_->Stderr();
  }

  fs::path root() const { return dir_.path() / "root"; }

  runtimes::Binary Runtime(std::string_view engine) const {
    return testing::RuntimeOf(list_, engine);
  }

  testing::HttpResponse Api(const std::string& target, const std::string& body = "") {
    return testing::Http(kApi, "POST", target, {}, body);
  }

  testing::HttpResponse AddNew(const std::string& fields) {
    return Api("/v1/instances/add-new", R"({"postData":{)" + fields + "}}");
  }

  config::Config Saved() const {
    config::Config doc;
    EXPECT_TRUE(config::DecodeYaml(testing::ReadText(root() / "Zentrova.yaml"), doc));
    return doc;
  }

  testing::TempDir dir_;
  runtimes::Binaries list_;
  std::optional<testing::AgentProcess> agent_;
};

TEST_F(InstancesE2E, EveryKindIsCreatedUsedAndRemoved) {
  // A database: its product account logs in with the stored secret.
  auto db_reply = AddNew(R"("kind":"database","name":"Main","selectedDatabase":")" +
                         Runtime("mariadb").id + "\"");
  ASSERT_EQ(db_reply.status, 200) << db_reply.body << agent_->Stderr();
  ASSERT_EQ(Saved().databases.size(), 2u) << "the first-run database and the new one";
  const config::DatabaseInstance db = Saved().databases.back();
  ASSERT_EQ(Api("/v1/dbengine/start?dbId=" + db.id).status, 200) << agent_->Stderr();
  const std::string secret =
      std::string(TrimSpace(testing::ReadText(root() / "conf/database-password")));
  auto login = platform::RunCommand(
      {.program = fs::path(Runtime("mariadb").root_dir) / "bin/mariadb",
       .args = {"--no-defaults", "--protocol=TCP", "-h127.0.0.1", "-P" + std::to_string(db.port),
                "-uzentrova", "-N", "-e", "SELECT CURRENT_USER()"},
       .env = std::vector<std::string>{"MYSQL_PWD=" + secret, "PATH=/usr/bin:/bin"}},
      10s, platform::Capture::kCombined);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->out.find("zentrova@"), 0u) << login->out;

  // A web server from the installed Apache and PHP serves PHP.
  auto web_reply =
      AddNew(R"("kind":"webServer","name":"Web","selectedWebServer":")" + Runtime("apache").id +
             R"(","selectedBackendLanguage":")" + Runtime("php").id + "\"");
  ASSERT_EQ(web_reply.status, 200) << web_reply.body;
  const config::WebServerInstance web = Saved().web_servers.back();
  testing::WriteText(root() / "sites/check.php", "<?php echo 'php ', PHP_MAJOR_VERSION;");
  ASSERT_EQ(Api("/v1/webengine/start?webId=" + web.id).status, 200) << agent_->Stderr();
  EXPECT_EQ(testing::Http(static_cast<int>(web.ports.http), "GET", "/check.php").body, "php 8");

  // A Redis cache is verified and saved; a mail catcher is recorded.
  auto cache_reply = AddNew(R"("kind":"cacheServer","name":"Cache","selectedCacheServer":")" +
                            Runtime("redis").id + "\"");
  EXPECT_EQ(cache_reply.status, 200) << cache_reply.body;
  ASSERT_EQ(Saved().cache_servers.size(), 1u);
  auto mail_reply = AddNew(R"("kind":"mailServer","name":"Mail","selectedMailServer":")" +
                           Runtime("mailpit").id + "\"");
  ASSERT_EQ(mail_reply.status, 200) << mail_reply.body;
  const config::MailServerInstance mail = Saved().mail_servers.back();

  // The first mail catcher is every web server's at once: php.conf names it
  // and the running server restarted with it.
  const fs::path php_conf = fs::path(web.config_path).parent_path() / "php.conf";
  for (const auto& each : Saved().web_servers) EXPECT_EQ(each.mail_server_id, mail.id) << each.id;
  EXPECT_NE(testing::ReadText(php_conf).find("php_admin_value smtp_port \"" +
                                             std::to_string(mail.smtp_port) + "\""),
            std::string::npos)
      << testing::ReadText(php_conf);
  EXPECT_EQ(testing::Http(static_cast<int>(web.ports.http), "GET", "/check.php").body, "php 8");

  // The PHP switch and the mail assignment reach php.conf; the server
  // restarts and still serves.
  auto switched =
      Api("/v1/instances/php/switch",
          R"({"webId":")" + web.id + R"(","phpBinaryId":")" + Runtime("php").id + "\"}");
  EXPECT_EQ(switched.status, 200) << switched.body;
  auto assigned = Api("/v1/instances/mail/assign",
                      R"({"webId":")" + web.id + R"(","mailServerId":")" + mail.id + "\"}");
  EXPECT_EQ(assigned.status, 200) << assigned.body;
  EXPECT_NE(testing::ReadText(php_conf).find("php_admin_value smtp_port \"" +
                                             std::to_string(mail.smtp_port) + "\""),
            std::string::npos)
      << testing::ReadText(php_conf);
  EXPECT_EQ(testing::Http(static_cast<int>(web.ports.http), "GET", "/check.php").body, "php 8");

  // A running database stays; a stopped one goes with its folder.
  const std::string remove_db = R"({"kind":"database","id":")" + db.id + "\"}";
  auto refused = Api("/v1/instances/remove-webserver", remove_db);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_TRUE(fs::exists(db.instance_dir));
  ASSERT_EQ(Api("/v1/dbengine/stop?dbId=" + db.id).status, 200);
  auto removed = Api("/v1/instances/remove-webserver", remove_db);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_FALSE(fs::exists(db.instance_dir));
  EXPECT_EQ(Saved().databases.size(), 1u);
  EXPECT_EQ(Api("/v1/webengine/stop?webId=" + web.id).status, 200);

  // A record whose folder points outside instances/ deletes nothing.
  config::Config doc = Saved();
  doc.cache_servers.back().instance_dir = (root() / "sites").string();
  testing::WriteText(root() / "Zentrova.yaml", config::EncodeYaml(doc));
  auto outside = Api("/v1/instances/remove-webserver",
                     R"({"kind":"cacheServer","id":")" + doc.cache_servers.back().id + "\"}");
  EXPECT_EQ(outside.status, 500) << outside.body;
  EXPECT_TRUE(fs::exists(root() / "sites/check.php"));
}

// A runtime list that does not parse (garbled, cut short) fails a creation
// with an error naming the file; the search of bin and the installer each
// rebuild it from the runtime folders, keep the damaged file beside it, and
// the creation then works.
TEST_F(InstancesE2E, ADamagedRuntimeListIsRebuiltByTheSearchAndByTheInstaller) {
  const fs::path file = runtimes::BinariesPath(root());
  const std::string good = testing::ReadText(file);
  const size_t key = good.find("executable:", good.size() / 2);
  ASSERT_NE(key, std::string::npos) << good;
  const std::string garbled = "binaries:\n    - {id: [redis\n\t";
  const std::string cut = good.substr(0, key + 4);
  struct Case {
    const char* name;
    const std::string& text;
    bool installer;
  };
  const Case cases[] = {{"garbled, the search", garbled, false},
                        {"cut short, the search", cut, false},
                        {"garbled, the installer", garbled, true},
                        {"cut short, the installer", cut, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(root())) {
      if (e.path().filename().string().starts_with("binaries.yaml.")) fs::remove(e.path());
    }
    testing::WriteText(file, c.text);
    const std::string create = R"("kind":"cacheServer","name":"Cache)" + std::to_string(++n) +
                               R"(","selectedCacheServer":")" + Runtime("redis").id + "\"";
    auto refused = AddNew(create);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_TRUE(refused.body.starts_with("failed to load binaries: " + file.string() + ": "))
        << refused.body;

    if (c.installer) {
      testing::RunInstaller(ZENTROVA_INSTALL_BINARY, root());
    } else {
      auto searched = testing::Http(kApi, "GET", "/v1/runtimes/search-installed");
      ASSERT_EQ(searched.status, 200) << searched.body;
    }
    std::vector<fs::path> beside;
    for (const auto& e : fs::directory_iterator(root())) {
      if (e.path().filename().string().starts_with("binaries.yaml.damaged-")) {
        beside.push_back(e.path());
      }
    }
    ASSERT_EQ(beside.size(), 1u);
    EXPECT_EQ(testing::ReadText(beside[0]), c.text);
    if (!c.installer) EXPECT_NE(agent_->Stderr().find(beside[0].string()), std::string::npos);
    auto rebuilt = runtimes::LoadBinariesFileAt(file);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message();
    EXPECT_EQ(rebuilt->size(), list_.size());

    auto created = AddNew(create);
    EXPECT_EQ(created.status, 200) << created.body << agent_->Stderr();
  }
  EXPECT_EQ(Saved().cache_servers.size(), 4u);
}

// The pids of processes whose command line names `part`. Processes come and
// go while /proc is read: the error_code forms keep that from throwing.
// A file of /proc/<pid>; "" when the process has ended meanwhile (reading
// the file of a process that is going fails, which a stream would throw).
std::string ProcFile(int pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return "";
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  return text;
}

std::vector<int> ProcessesNaming(const std::string& part) {
  std::vector<int> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (ProcFile(std::stoi(name), "cmdline").find(part) != std::string::npos) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

// The start after a killed agent: a saved site whose vhost block was never
// written gets it, the files an unfinished creation made and the temporary
// files of unfinished writes go; a finished instance, a user's files and a
// vhost file already in line stay as they are.
TEST_F(InstancesE2E, AStartBringsBackInLineWhatAKilledAgentLeft) {
  agent_.reset();  // SIGKILL
  config::Config doc = Saved();
  ASSERT_FALSE(doc.web_servers.empty());
  const config::WebServerInstance web = doc.web_servers.front();
  config::Site site;
  site.id = "site-late";
  site.name = "late";
  site.path = (root() / "sites" / "late").string();
  site.domains = {"late.test"};
  site.web_server_id = web.id;
  doc.sites.push_back(site);
  testing::WriteText(root() / "Zentrova.yaml", config::EncodeYaml(doc));
  fs::create_directories(site.path);

  const fs::path conf = fs::path(web.vhosts_path).parent_path();
  const fs::path cache = root() / "instances" / "cache";
  const fs::path databases = root() / "instances" / "databases";
  struct Leftover {
    fs::path path;
    bool removed;
  };
  const Leftover leftovers[] = {
      {conf / ".vhosts.conf.tmp-abc123", true},
      {cache / "cache-redis-7-i9" / ".redis.conf.tmp-0123456789ab", true},
      {cache / "cache-redis-7-i9" / "logs" / "redis.log", true},  // unfinished creation
      {cache / ".creating-cache-redis-7-i9", true},
      {databases / ".creating-db-default", true},  // finished: its record is saved
      {databases / "db-default" / "my.ini", false},
      {cache / ".creating-..", true},           // names no instance: only the mark goes
      {conf / ".vhosts.conf.tmp-kept", false},  // not a writer's name
      {root() / "sites" / "late" / ".index.php.tmp-abc123", false},  // the user's
  };
  for (const Leftover& l : leftovers) {
    fs::create_directories(l.path.parent_path());
    if (!fs::exists(l.path)) testing::WriteText(l.path, "x");
  }

  agent_.emplace(root());
  ASSERT_TRUE(testing::WaitForPort(kApi, testing::kAgentStart)) << agent_->Stderr();
  EXPECT_NE(testing::ReadText(web.vhosts_path).find("late.test"), std::string::npos)
      << testing::ReadText(web.vhosts_path);
  for (const Leftover& l : leftovers) EXPECT_EQ(!fs::exists(l.path), l.removed) << l.path;
  EXPECT_FALSE(fs::exists(cache / "cache-redis-7-i9"));

  // A file in line is not written again.
  const auto inode = [&] {
    struct stat st {};
    ::stat(web.vhosts_path.c_str(), &st);
    return st.st_ino;
  };
  const auto before = inode();
  agent_.reset();
  agent_.emplace(root());
  ASSERT_TRUE(testing::WaitForPort(kApi, testing::kAgentStart)) << agent_->Stderr();
  EXPECT_EQ(inode(), before);
}

// Through the router a site's PHP sees the visitor's address as
// REMOTE_ADDR, on Apache and on nginx: a visitor from another address than
// this machine's 127.0.0.1 (here 127.0.0.2, as a LAN neighbour is one) is
// never taken for this machine, and what a client claims in X-Forwarded-For
// or X-Real-IP never reaches the site (Apache takes X-Real-IP off once read).
TEST_F(InstancesE2E, SitesSeeTheVisitorsAddressThroughTheRouter) {
  auto nginx =
      AddNew(R"("kind":"webServer","name":"Nginx","selectedWebServer":")" + Runtime("nginx").id +
             R"(","selectedBackendLanguage":")" + Runtime("php").id + "\"");
  ASSERT_EQ(nginx.status, 200) << nginx.body << agent_->Stderr();
  agent_.reset();
  config::Config doc = Saved();
  ASSERT_EQ(doc.web_servers.size(), 2u);
  for (const auto& web : doc.web_servers) {
    config::Site site;
    site.id = "site-" + web.id;
    site.name = ToLower(web.type);
    site.path = (root() / "sites" / site.name).string();
    site.domains = {site.name + "-addr.test"};
    site.web_server_id = web.id;
    doc.sites.push_back(site);
    testing::WriteText(fs::path(site.path) / "addr.php",
                       "<?php echo $_SERVER['REMOTE_ADDR'], ' ', "
                       "$_SERVER['HTTP_X_FORWARDED_FOR'] ?? '-';");
  }
  testing::WriteText(root() / "Zentrova.yaml", config::EncodeYaml(doc));
  agent_.emplace(root());
  ASSERT_TRUE(testing::WaitForPort(kApi, testing::kAgentStart)) << agent_->Stderr();
  for (const auto& web : doc.web_servers) {
    ASSERT_EQ(Api("/v1/webengine/start?webId=" + web.id).status, 200) << agent_->Stderr();
  }
  ASSERT_TRUE(testing::WaitForPort(80, 10s)) << agent_->Stderr();

  for (const auto& web : doc.web_servers) {
    SCOPED_TRACE(web.type);
    const std::string host = ToLower(web.type) + "-addr.test";
    for (const std::string from : {"127.0.0.2", "127.0.0.1"}) {
      auto ran =
          platform::RunCommand({.program = "/usr/bin/curl",
                                .args = {"-s", "-m", "10", "--interface", from, "-H",
                                         "Host: " + host, "-H", "X-Forwarded-For: 6.6.6.6", "-H",
                                         "X-Real-IP: 6.6.6.6", "http://127.0.0.1/addr.php"}},
                               20s, platform::Capture::kCombined);
      ASSERT_TRUE(ran);
      EXPECT_EQ(ran->out, from + " " + from) << "from " << from;
    }
  }
}

TEST_F(InstancesE2E, AnAgentKilledDuringADatabaseBootstrapLeavesNoServer) {
  // A jthread: whatever ends the test early, the request's thread is joined.
  std::jthread add([&] {
    (void)AddNew(R"("kind":"database","name":"Doomed","selectedDatabase":")" +
                 Runtime("mariadb").id + "\"");
  });
  // The bootstrap's temporary server runs on the new instance's my.ini.
  const std::string marker = (root() / "instances/databases").string();
  std::vector<int> servers;
  testing::WaitUntil(
      30s,
      [&] {
        for (int pid : ProcessesNaming(marker)) {
          const std::string image = ProcFile(pid, "comm");
          if (image.find("mysqld") != std::string::npos ||
              image.find("mariadbd") != std::string::npos) {
            servers.push_back(pid);
          }
        }
        return !servers.empty();
      },
      5ms);
  ::kill(agent_->pid(), SIGKILL);
  add.join();
  ASSERT_FALSE(servers.empty()) << "no temporary server seen";
  for (int pid : servers) EXPECT_TRUE(testing::WaitForProcessGone(pid, 10s)) << pid;
}

// Killed while mariadb-install-db runs: its own server, no child of the
// agent's, ends with the agent at once rather than finishing into the folder,
// and the next start removes the unfinished instance's folder.
TEST_F(InstancesE2E, AnAgentKilledDuringADatabaseInitialisationLeavesNothing) {
  std::jthread add([&] {
    (void)AddNew(R"("kind":"database","name":"Doomed","selectedDatabase":")" +
                 Runtime("mariadb").id + "\"");
  });
  const fs::path databases = root() / "instances" / "databases";
  // Killed while the script's pipeline still feeds the system tables to its
  // server (a `cat` of the SQL files): left alone, both go on for seconds.
  // Only this installation's: other tests' installations may be feeding
  // the same SQL files meanwhile (told apart by the process group).
  std::vector<int> setup, feeding;
  auto group = [](int pid) { return ::getpgid(pid); };
  testing::WaitUntil(
      30s,
      [&] {
        setup.clear();
        feeding.clear();
        std::set<pid_t> groups;
        for (int pid : ProcessesNaming(databases.string())) {
          if (ProcFile(pid, "cmdline").find("--bootstrap") == std::string::npos) continue;
          setup.push_back(pid);
          groups.insert(group(pid));
        }
        for (int pid : ProcessesNaming("mysql_system_tables.sql")) {
          if (groups.contains(group(pid))) feeding.push_back(pid);
        }
        return !setup.empty() && !feeding.empty();
      },
      2ms);
  ::kill(agent_->pid(), SIGKILL);
  add.join();
  ASSERT_FALSE(setup.empty()) << "no initialisation seen";
  // The job ends its groups within about a second (SIGKILL after a second's
  // grace); room is left for a busy machine.
  for (int pid : setup) EXPECT_TRUE(testing::WaitForProcessGone(pid, 3s)) << pid;
  for (int pid : feeding) EXPECT_TRUE(testing::WaitForProcessGone(pid, 3s)) << pid;
  EXPECT_TRUE(testing::WaitUntil(10s, [&] { return ProcessesNaming(databases.string()).empty(); }));

  agent_.emplace(root());
  ASSERT_TRUE(testing::WaitForPort(kApi, testing::kAgentStart)) << agent_->Stderr();
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(databases)) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"db-default"});
}

// The same with an initialisation program whose own child writes nothing
// (as the real script's server does while it is fed): only the job, not the
// end of its parent, can end that child.
TEST_F(InstancesE2E, AnInitialisationProgramsChildrenEndWithAKilledAgent) {
  const fs::path program = fs::path(Runtime("mariadb").root_dir) / "bin" / "mariadb-install-db";
  fs::remove(program);
  testing::WriteText(program, "#!/bin/sh\nsh -c 'sleep 300; :' stand-in \"$@\" &\nwait\n");
  fs::permissions(program, fs::perms(0755));
  std::jthread add([&] {
    (void)AddNew(R"("kind":"database","name":"Doomed","selectedDatabase":")" +
                 Runtime("mariadb").id + "\"");
  });
  const std::string databases = (root() / "instances" / "databases").string();
  std::vector<int> children;
  testing::WaitUntil(30s, [&] {
    children.clear();
    for (int pid : ProcessesNaming(databases)) {
      if (ProcFile(pid, "cmdline").starts_with(std::string("sh\0-c\0", 6))) {
        children.push_back(pid);
      }
    }
    return !children.empty();
  });
  ::kill(agent_->pid(), SIGKILL);
  add.join();
  ASSERT_FALSE(children.empty()) << "the initialisation's child never ran";
  for (int pid : children) EXPECT_TRUE(testing::WaitForProcessGone(pid, 5s)) << pid;
}

}  // namespace
}  // namespace zentrova
