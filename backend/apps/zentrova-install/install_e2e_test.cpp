// A root folder laid out by zentrova-install, then the agent's first start
// from <root>/agent: the default web server starts through the API as the
// first run laid it out, and the default site answers through the proxy on
// port 80 under its name; the first-run database starts as the installation
// prepared it and takes the product account's login; both first-run
// instances are removed when stopped, also where an earlier installation
// keeps their folders (this program runs in a network namespace of its own,
// with a private copy of the hosts file).

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "config/yaml_read.h"
#include "config/yaml_write.h"
#include "platform/process.h"
#include "platform/session.h"
#include "platform/system.h"
#include "platform/tasks.h"
#include "testing/agent_process.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"

namespace zentrova {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kFirstRunApiPort = 39055;

TEST(InstallE2ETest, FirstRunOfTheInstalledRootServesTheDefaultSite) {
  if (std::string missing = testing::MissingServerPrograms(); !missing.empty()) FAIL() << missing;
  testing::TempDir dir;
  const auto root = dir.path() / "root";
  auto installed = platform::RunCommand({.program = ZENTROVA_INSTALL_BINARY,
                                         .args = {root.string()},
                                         .env = testing::EnvironmentNotInvoked()},
                                        60s, platform::Capture::kCombined);
  ASSERT_TRUE(installed) << installed.error().message();
  ASSERT_EQ(installed->status.code, 0) << installed->out;

  // Run as run.sh runs it, the installer placed the programs the build
  // links beside it.
  for (const char* built : {ZENTROVA_AGENT_BINARY, ZENTROVA_HOSTS_BINARY}) {
    const auto placed = root / "agent" / std::filesystem::path(built).filename();
    ASSERT_TRUE(std::filesystem::is_regular_file(placed)) << placed;
    EXPECT_EQ(testing::ReadText(placed), testing::ReadText(built)) << placed;
    EXPECT_EQ(std::filesystem::status(placed).permissions(), std::filesystem::perms(0755))
        << placed;
  }

  // As run.sh does after the installation: the hosts helper puts the sites'
  // domains into the (private) hosts file; the trust store it may write is
  // a folder of this test's.
  auto hosts = platform::RunCommand(
      {.program = root / "agent/zentrova-hosts",
       .args = {"refresh", "--config", (root / "Zentrova.yaml").string()},
       .env =
           std::vector<std::string>{"PATH=/usr/bin:/bin",
                                    "ZENTROVA_TRUST_DIR=" + (dir.path() / "trust").string(),
                                    "ZENTROVA_TRUST_BUNDLE=" + (dir.path() / "bundle.crt").string(),
                                    "ZENTROVA_TRUST_UPDATE=/bin/true"}},
      30s, platform::Capture::kCombined);
  ASSERT_TRUE(hosts) << hosts.error().message();
  ASSERT_EQ(hosts->status.code, 0) << hosts->out;
  EXPECT_EQ(testing::ResolveHost("zentrova.test"), "127.0.0.1");
  // The database the installation just built is not started again for the
  // start-up securing an earlier release's database gets (its error log
  // keeps its length).
  const fs::path db_log = root / "instances/databases/db-default/logs/mysql-error.log";
  ASSERT_TRUE(fs::exists(db_log));
  const auto db_log_size = fs::file_size(db_log);
  testing::AgentProcess agent(root);
  ASSERT_TRUE(testing::WaitForPort(kFirstRunApiPort, testing::kAgentStart)) << agent.Stderr();
  EXPECT_EQ(fs::file_size(db_log), db_log_size) << agent.Stderr();
  // The agent took the installed root's file, not one beside itself.
  EXPECT_FALSE(std::filesystem::exists(root / "agent/Zentrova.yaml"));

  auto start = testing::Http(kFirstRunApiPort, "POST", "/v1/webengine/start?webId=web-default");
  ASSERT_EQ(start.status, 200) << start.body << agent.Stderr();

  auto page = testing::Http(80, "GET", "/", {{"Host", "zentrova.test"}});
  EXPECT_EQ(page.status, 200) << page.body << page.error;
  // phpinfo() ran: PHP as the instance's module, not the file as text.
  EXPECT_NE(page.body.find("PHP Version"), std::string::npos) << page.body.substr(0, 400);
  EXPECT_EQ(page.body.find("<?php"), std::string::npos);
}

// The name of the first runtime folder in <root>/bin with that prefix.
std::string RuntimeFolder(const fs::path& root, const std::string& prefix) {
  for (const auto& entry : fs::directory_iterator(root / "bin")) {
    if (entry.path().filename().string().starts_with(prefix)) return entry.path().filename();
  }
  return "none";
}

// The owner of a path (not followed), as "uid:gid".
std::string OwnerOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
}

// Run through sudo or pkexec (simulated by their variables), the installer
// makes the root folder the invoking user's, whole: that user is the session
// account and runs Zentrova. Root keeps only the agent's program, which may
// bind the low ports, and the hosts helper's task and its sudo rule; other
// accounts see nothing of the folder. A root folder that exists keeps its
// owner.
class InstallForTheInvoker : public ::testing::TestWithParam<const char*> {};

// One installation each (its database's first start is the slow part).
INSTANTIATE_TEST_SUITE_P(InstallE2ETest, InstallForTheInvoker, ::testing::Values("sudo", "pkexec"));

TEST_P(InstallForTheInvoker, ARootMadeThroughSudoOrPkexecIsTheInvokingUsersWhole) {
  struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
  };
  auto account = [](const char* name) {
    const passwd* pw = ::getpwnam(name);  // copied: the next look-up reuses its buffer
    return pw == nullptr ? Account{} : Account{pw->pw_name, pw->pw_uid, pw->pw_gid};
  };
  const Account nobody = account("nobody");
  const Account daemon = account("daemon");
  ASSERT_NE(nobody.uid, 0U);
  ASSERT_NE(daemon.uid, 0U);
  struct Case {
    const char* name;
    std::vector<std::string> variables;
    const Account* account;
  };
  const Case cases[] = {
      {"sudo", {"SUDO_UID=" + std::to_string(nobody.uid), "SUDO_USER=nobody"}, &nobody},
      {"pkexec", {"PKEXEC_UID=" + std::to_string(daemon.uid)}, &daemon},
  };
  testing::TempDir dir;
  auto install = [](const fs::path& root, const std::vector<std::string>& variables) {
    std::vector<std::string> env = testing::EnvironmentNotInvoked();
    env.insert(env.end(), variables.begin(), variables.end());
    return platform::RunCommand(
        {.program = ZENTROVA_INSTALL_BINARY, .args = {root.string()}, .env = env}, 120s,
        platform::Capture::kCombined);
  };
  for (const Case& c : cases) {
    if (std::string_view(c.name) != GetParam()) continue;
    const fs::path root = dir.path() / c.name;
    auto installed = install(root, c.variables);
    ASSERT_TRUE(installed) << installed.error().message();
    ASSERT_EQ(installed->status.code, 0) << installed->out;
    const std::string user = std::to_string(c.account->uid) + ":" + std::to_string(c.account->gid);
    for (const fs::path& path :
         {root, root / "Zentrova.yaml", root / "sites", root / "sites/default/index.php",
          root / "agent", root / "agent/zentrova-hosts", root / "conf",
          root / "conf/database-password",
          root / "conf/migration-database-security-db-default-1.8.4.done", root / "bin",
          root / "bin" / RuntimeFolder(root, "php-"), root / "logs", root / "instances",
          root / "instances/databases/db-default/data"}) {
      EXPECT_EQ(OwnerOf(path), user) << path;
    }
    EXPECT_EQ(fs::status(root).permissions(), fs::perms::owner_all);
    EXPECT_EQ(OwnerOf(root / "agent/zentrova-agent"), "0:0");
    char cap[64];
    EXPECT_GT(
        ::getxattr((root / "agent/zentrova-agent").c_str(), "security.capability", cap, sizeof cap),
        0)
        << "the agent's program may bind ports 80 and 443";
    // The hosts helper's task runs root's copy, which the account may run
    // through sudo and nothing else.
    auto task = platform::ReadTask(platform::kHostsTask);
    ASSERT_TRUE(task) << task.error().message();
    EXPECT_EQ(task->program, platform::TaskProgramPath("zentrova-hosts"));
    EXPECT_EQ(OwnerOf(task->program), "0:0");
    auto rule = platform::SudoRule(c.account->name, *task);
    ASSERT_TRUE(rule) << rule.error().message();
    EXPECT_NE(testing::ReadText(platform::SudoersDir() / "zentrova-hostsupdate").find(*rule),
              std::string::npos);
    auto session = platform::SessionAccountFor(root);
    ASSERT_TRUE(session) << session.error().message();
    EXPECT_EQ(session->user, c.account->name);
  }

  if (std::string_view(GetParam()) == "pkexec") {
    // An earlier installation left wholly root's, as earlier releases did,
    // at exactly this path: it is handed over again.
    const fs::path root = dir.path() / "pkexec";
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), 0, 0), 0) << entry.path();
    }
    ASSERT_EQ(::lchown(root.c_str(), 0, 0), 0);
    auto again = install(root, {"PKEXEC_UID=" + std::to_string(daemon.uid)});
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_EQ(again->status.code, 0) << again->out;
    const std::string user = std::to_string(daemon.uid) + ":" + std::to_string(daemon.gid);
    for (const fs::path& path : {root, root / "Zentrova.yaml", root / "conf/database-password"}) {
      EXPECT_EQ(OwnerOf(path), user) << path;
    }
    return;
  }
  // Again, through sudo by another user: the installation keeps its owner.
  // (The earlier root-owned layout is covered by the hand-over's own test.)
  const fs::path root = dir.path() / "sudo";
  auto again = install(root, {"SUDO_UID=" + std::to_string(daemon.uid), "SUDO_USER=daemon"});
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->status.code, 0) << again->out;
  EXPECT_EQ(OwnerOf(root), std::to_string(nobody.uid) + ":" + std::to_string(nobody.gid));

  // A SUDO_USER that is not SUDO_UID's account is refused before anything is made.
  const fs::path odd = dir.path() / "odd";
  auto refused = install(odd, {"SUDO_UID=" + std::to_string(nobody.uid), "SUDO_USER=daemon"});
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->status.code, 1);
  EXPECT_NE(refused->out.find("SUDO_USER daemon is not the account of SUDO_UID"), std::string::npos)
      << refused->out;
  EXPECT_FALSE(fs::exists(odd));
}

// A second run through sudo for an account whose code placed links: root
// finds the root folder only at exactly the path given, and a path that
// leads anywhere else (through a linked parent, a linked root folder), to
// the task store, to a folder of root's that holds no installation, or a
// path the hosts task's sudo rule cannot name is refused, before anything
// is made. The refusal fails closed: the earlier installation's sudo rule
// and root's copy of the helper are gone, and the store is still root's.
TEST(InstallE2ETest, ARootFolderReachedThroughLinksIsRefusedAndLeavesNoRule) {
  ASSERT_NE(std::getenv("ZENTROVA_TASK_DIR"), nullptr) << "the task store must be the test's own";
  ASSERT_NE(std::getenv("ZENTROVA_SUDOERS_DIR"), nullptr)
      << "the sudo rules must be the test's own";
  const passwd* pw = ::getpwnam("cloudsdk");
  ASSERT_NE(pw, nullptr) << "the session account of this test";
  const platform::SessionAccount user{.user = pw->pw_name, .uid = pw->pw_uid, .gid = pw->pw_gid};
  const fs::path store = fs::absolute(platform::TaskStoreDir()).lexically_normal();
  // The store's folder (as /var/lib/zentrova holds /var/lib/zentrova/tasks)
  // and the one above it (as /var/lib).
  const fs::path state = store.parent_path();
  const fs::path above = state.parent_path();
  testing::TempDir dir;
  // The account's own folders, and an earlier installation of its in one.
  const fs::path home = dir.path() / "home";
  const fs::path earlier = home / "dev.real" / "zentrova";
  fs::create_directories(earlier / "agent");
  testing::WriteText(earlier / "Zentrova.yaml", "sites: []\n");
  fs::create_directories(dir.path() / "roots");
  testing::WriteText(dir.path() / "roots/file", "root's\n");
  auto give = [&](const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), user.uid, user.gid), 0) << path;
  };
  for (const fs::path& path :
       {home, home / "dev.real", earlier, earlier / "agent", earlier / "Zentrova.yaml"}) {
    give(path);
  }
  // A link the account places in its own folder.
  auto link = [&](const fs::path& target, const fs::path& at) {
    fs::remove(at);
    fs::create_symlink(target, at);
    give(at);
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    fs::path root;
    std::string refusal;
  };
  const Case cases[] = {
      {"a linked parent leads to the folder that holds the store",
       [&] { link(above, home / "dev"); }, home / "dev" / state.filename(),
       (home / "dev").string() + " is a link"},
      {"a linked parent leads into a folder of root's, the root folder not made yet",
       [&] { link(state, home / "dev"); }, home / "dev" / "zentrova",
       (home / "dev").string() + " is a link"},
      {"the root folder is a link to a folder of root's", [&] { link(state, home / "zentrova"); },
       home / "zentrova", (home / "zentrova").string() + " is a link"},
      {"the folder that holds the store", [] {}, state, " holds the task store " + store.string()},
      {"a folder in the store", [] {}, store / "zentrova",
       " lies in the task store " + store.string()},
      {"a folder of root's that holds no installation", [] {}, dir.path() / "roots",
       " belongs to root and holds no earlier installation"},
      {"a path the sudo rule cannot name", [] {}, home / "My Projects" / "zentrova",
       "cannot go in a sudo rule"},
  };
  auto owner_mode = [](const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0
               ? std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                     std::to_string(st.st_mode & 07777)
               : "missing";
  };
  const fs::path rule = platform::SudoersDir() / "zentrova-hostsupdate";
  const fs::path program = platform::TaskProgramPath("zentrova-hosts");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier installation's task, granted to the account.
    auto task = platform::InstallHostsTask(ZENTROVA_HOSTS_BINARY, earlier / "Zentrova.yaml");
    ASSERT_TRUE(task) << task.error().message();
    ASSERT_TRUE(fs::exists(rule));
    ASSERT_TRUE(fs::exists(program));
    c.arrange();
    const std::string store_before = owner_mode(store);
    const std::string state_before = owner_mode(state);
    const std::string roots_before = owner_mode(dir.path() / "roots");

    std::vector<std::string> env = testing::EnvironmentNotInvoked();
    env.insert(env.end(), {"SUDO_UID=" + std::to_string(user.uid), "SUDO_USER=" + user.user});
    auto ran = platform::RunCommand(
        {.program = ZENTROVA_INSTALL_BINARY, .args = {c.root.string()}, .env = env}, 120s,
        platform::Capture::kCombined);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->status.code, 1) << ran->out;
    EXPECT_TRUE(ran->out.starts_with("zentrova-install: refused: ")) << ran->out;
    EXPECT_NE(ran->out.find(c.refusal), std::string::npos) << ran->out;
    EXPECT_NE(ran->out.find("the hosts task and its sudo rule are removed"), std::string::npos)
        << ran->out;

    EXPECT_FALSE(fs::exists(rule)) << "the earlier rule is gone";
    EXPECT_FALSE(fs::exists(program)) << "root's copy of the helper is gone";
    EXPECT_FALSE(platform::ReadTask(platform::kHostsTask));
    EXPECT_EQ(owner_mode(store), store_before);
    EXPECT_EQ(owner_mode(state), state_before);
    EXPECT_EQ(owner_mode(dir.path() / "roots"), roots_before);
    EXPECT_EQ(owner_mode(store).substr(0, 4), "0:0 ");
    for (const fs::path& made : {state / "zentrova", store / "zentrova", dir.path() / "roots/agent",
                                 home / "My Projects"}) {
      EXPECT_FALSE(fs::exists(made)) << made;
    }
  }

  // A path that passes, whose layout as the account then fails (its bin/
  // is a file): that failure fails closed as a refusal does.
  SCOPED_TRACE("the layout as the account fails");
  auto task = platform::InstallHostsTask(ZENTROVA_HOSTS_BINARY, earlier / "Zentrova.yaml");
  ASSERT_TRUE(task) << task.error().message();
  ASSERT_TRUE(fs::exists(rule));
  testing::WriteText(earlier / "bin", "not a folder\n");
  give(earlier / "bin");
  std::vector<std::string> env = testing::EnvironmentNotInvoked();
  env.insert(env.end(), {"SUDO_UID=" + std::to_string(user.uid), "SUDO_USER=" + user.user});
  auto ran = platform::RunCommand(
      {.program = ZENTROVA_INSTALL_BINARY, .args = {earlier.string()}, .env = env}, 120s,
      platform::Capture::kCombined);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->status.code, 1) << ran->out;
  EXPECT_NE(ran->out.find("zentrova-install: lay out as " + user.user + " failed"),
            std::string::npos)
      << ran->out;
  EXPECT_NE(ran->out.find("the hosts task and its sudo rule are removed"), std::string::npos)
      << ran->out;
  EXPECT_FALSE(fs::exists(rule)) << "the earlier rule is gone";
  EXPECT_FALSE(fs::exists(program)) << "root's copy of the helper is gone";
  EXPECT_FALSE(platform::ReadTask(platform::kHostsTask));
}

// A wrong command line changes nothing: the usage on standard error, exit 2.
TEST(InstallE2ETest, AWrongCommandLineGetsTheUsage) {
  testing::TempDir dir;
  const std::string root = (dir.path() / "root").string();
  const std::string folder = dir.path().string();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {""},
      {"--help"},
      {root, root},
      {"--programs", root},
      {root, "--programs"},
      {"--programs", "--programs", root},
      {"--programs", folder, "--programs", folder, root},
      {root, "--user"},
  };
  for (const auto& args : cases) {
    auto ran = platform::RunCommand({.program = ZENTROVA_INSTALL_BINARY, .args = args}, 10s,
                                    platform::Capture::kCombined);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->status.code, 2) << ran->out;
    EXPECT_TRUE(
        ran->out.starts_with("usage: zentrova-install [--programs <folder>] [--user <account>] "
                             "[--refresh-hosts]\n"))
        << ran->out;
  }
  auto missing =
      platform::RunCommand({.program = ZENTROVA_INSTALL_BINARY,
                            .args = {"--programs", (dir.path() / "none").string(), root}},
                           10s, platform::Capture::kCombined);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_EQ(missing->status.code, 2);
  EXPECT_EQ(missing->out,
            "zentrova-install: --programs " + (dir.path() / "none").string() + ": not a folder\n");
  EXPECT_FALSE(fs::exists(root));
}

ino_t InodeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class FirstRunInstancesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = testing::MissingServerPrograms(); !missing.empty()) FAIL() << missing;
    list_ = testing::RunInstaller(ZENTROVA_INSTALL_BINARY, root());
    testing::InstallAgent(root(), ZENTROVA_AGENT_BINARY);
  }

  fs::path root() const { return dir_.path() / "root"; }

  void StartAgent() {
    agent_.emplace(root());
    ASSERT_TRUE(testing::WaitForPort(kFirstRunApiPort, testing::kAgentStart)) << agent_->Stderr();
  }

  testing::HttpResponse Api(const std::string& target, const std::string& body = "") {
    return testing::Http(kFirstRunApiPort, "POST", target, {}, body);
  }

  config::Config Saved() const {
    config::Config doc;
    EXPECT_TRUE(config::DecodeYaml(testing::ReadText(root() / "Zentrova.yaml"), doc));
    return doc;
  }

  // Stops nothing: both must be stopped already. Each goes with its folder.
  void RemoveBoth(const fs::path& web_folder, const fs::path& db_folder) {
    ASSERT_TRUE(fs::is_directory(web_folder));
    ASSERT_TRUE(fs::is_directory(db_folder));
    auto db = Api("/v1/instances/remove-webserver", R"({"kind":"database","id":"db-default"})");
    EXPECT_EQ(db.status, 200) << db.body;
    EXPECT_FALSE(fs::exists(db_folder));
    auto web = Api("/v1/instances/remove-webserver", R"({"kind":"webServer","id":"web-default"})");
    EXPECT_EQ(web.status, 200) << web.body;
    EXPECT_FALSE(fs::exists(web_folder));
    const config::Config doc = Saved();
    EXPECT_TRUE(doc.databases.empty());
    EXPECT_TRUE(doc.web_servers.empty());
    ASSERT_EQ(doc.sites.size(), 1u);
    EXPECT_EQ(doc.sites[0].web_server_id, "") << "the default site keeps no web server";
  }

  testing::TempDir dir_;
  runtimes::Binaries list_;
  std::optional<testing::AgentProcess> agent_;
};

TEST_F(FirstRunInstancesE2E, TheFirstRunDatabaseStartsTakesTheLoginAndBothGo) {
  const config::DatabaseInstance db = Saved().databases.at(0);
  ASSERT_EQ(db.id, "db-default");
  EXPECT_EQ(db.instance_dir, (root() / "instances/databases/db-default").string());
  // A second installation run keeps the prepared database as it is.
  const ino_t data = InodeOf(fs::path(db.data_dir) / "mysql");
  const auto ini = testing::StateOf(db.ini_path);
  ASSERT_NE(data, 0u);
  (void)testing::RunInstaller(ZENTROVA_INSTALL_BINARY, root());
  EXPECT_EQ(InodeOf(fs::path(db.data_dir) / "mysql"), data) << "not initialised again";
  EXPECT_EQ(testing::StateOf(db.ini_path), ini);

  StartAgent();
  auto started = Api("/v1/dbengine/start?dbId=db-default");
  ASSERT_EQ(started.status, 200) << started.body << agent_->Stderr();
  const std::string secret =
      std::string(TrimSpace(testing::ReadText(root() / "conf/database-password")));
  auto login = platform::RunCommand(
      {.program = fs::path(testing::RuntimeOf(list_, "mariadb").root_dir) / "bin/mariadb",
       .args = {"--no-defaults", "--protocol=TCP", "-h127.0.0.1", "-P" + std::to_string(db.port),
                "-uzentrova", "-N", "-e", "SELECT CURRENT_USER()"},
       .env = std::vector<std::string>{"MYSQL_PWD=" + secret, "PATH=/usr/bin:/bin"}},
      10s, platform::Capture::kCombined);
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(login->out.find("zentrova@"), 0u) << login->out;

  ASSERT_EQ(Api("/v1/dbengine/stop?dbId=db-default").status, 200) << agent_->Stderr();
  RemoveBoth(root() / "instances/web/web-default", db.instance_dir);
}

// An installation whose first run put web-default's files one folder deeper
// and db-default outside instances/, recorded only: the next installation
// run prepares the database where its record says, and both go from there.
TEST_F(FirstRunInstancesE2E, AnEarlierInstallationsFirstRunInstancesWorkWhereTheyAre) {
  const fs::path web_dir = root() / "instances/web/web-default";
  const fs::path earlier_web = web_dir / "apache";
  const fs::path earlier_db = root() / "databases/db-default";
  fs::rename(web_dir, root() / "web-default");
  fs::create_directories(web_dir);
  fs::rename(root() / "web-default", earlier_web);
  fs::remove_all(root() / "instances/databases");
  config::Config doc = Saved();
  auto& web = doc.web_servers.at(0);
  web.config_path = (earlier_web / "conf/httpd.conf").string();
  web.vhosts_path = (earlier_web / "conf/sites-enabled/vhosts.conf").string();
  web.logs_dir = (earlier_web / "logs").string();
  auto& db = doc.databases.at(0);
  db.instance_dir = earlier_db.string();
  db.data_dir = (earlier_db / "data").string();
  db.ini_path = (earlier_db / "my.ini").string();
  db.logs_dir = (earlier_db / "logs").string();
  db.tmp_dir = (earlier_db / "tmp").string();
  testing::WriteText(root() / "Zentrova.yaml", config::EncodeYaml(doc));

  (void)testing::RunInstaller(ZENTROVA_INSTALL_BINARY, root());
  EXPECT_TRUE(fs::is_regular_file(earlier_db / "my.ini"));
  EXPECT_FALSE(fs::exists(root() / "instances/databases")) << "prepared where its record says";

  StartAgent();
  ASSERT_EQ(Api("/v1/dbengine/start?dbId=db-default").status, 200) << agent_->Stderr();
  ASSERT_EQ(Api("/v1/dbengine/stop?dbId=db-default").status, 200) << agent_->Stderr();
  RemoveBoth(web_dir, earlier_db);
}

}  // namespace
}  // namespace zentrova
