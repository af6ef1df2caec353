// The built zentrova-hosts program run as a process against a temporary
// hosts file, task store and trust store (never the machine's).

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>

#include "base/json.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/tasks.h"
#include "router/ca.h"
#include "testing/session_fakes.h"
#include "testing/test_support.h"

namespace zentrova {
namespace {
namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

// Both markers are spelled out here, so a helper that writes any other marker text fails the tests
// that compare the hosts file with Block.
const std::string kStart = "# --- Zentrova hosts START - don't edit inside this---";
const std::string kEnd = "# --- Zentrova hosts END ---";
// These lines end in a bare line feed while the helper's block uses carriage return and line feed.
// The mix is deliberate in the comparisons: a run has to leave the text outside its block byte for
// byte as it was.
const std::string kInitialHosts = "127.0.0.1 localhost\n::1 localhost\n";

std::string Block(const std::vector<std::string>& names) {
  std::string block = kStart + "\r\n";
  for (const auto& n : names) block += "127.0.0.1 " + n + " # Zentrova\r\n";
  return block + kEnd + "\r\n";
}

// Each test gets a fresh folder with its own copy of the program in agent/ and Zentrova.yaml one
// level above it. Several tests give files to other accounts or start the program as one, so the
// suite has to run as root.
class HelperProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "agent");
    // The program looks for its configuration from its own location, so the tests run a copy
    // inside the temporary folder rather than the built file where it lies.
    fs::copy_file(ZENTROVA_HOSTS_BINARY, helper());
    WriteText(hosts(), kInitialHosts);
    // Covers the cases of name selection at once: Alpha.test is kept and its later spelling
    // ALPHA.test dropped, "bad name" and localhost are skipped with a reason, and Alpha.test,
    // b.test and c.test are written. No site has ssl enabled, so tests of the trust step write a
    // configuration of their own.
    WriteConfig(
        "sites:\n"
        "  - id: s1\n    domains: [b.test, Alpha.test, \"bad name\", localhost]\n"
        "  - id: s2\n    domains: [ALPHA.test, c.test]\n");
    // Plays update-ca-certificates: rebuilds the bundle from the folder.
    WriteText(root() / "fake-update", "#!/bin/sh\necho run >>'" + (root() / "update.log").string() +
                                          "'\ncat '" + (root() / "trust").string() + "'/*.crt >'" +
                                          (root() / "bundle.crt").string() + "'\n");
    // The script is run as a program, so it needs its execute bits.
    fs::permissions(root() / "fake-update", fs::perms(0755));
    ::setenv("ZENTROVA_TASK_DIR", (root() / "tasks").c_str(), 1);
  }

  fs::path root() const { return dir_.path(); }
  fs::path helper() const { return root() / "agent" / "zentrova-hosts"; }
  fs::path hosts() const { return root() / "hosts"; }
  fs::path config() const { return root() / "Zentrova.yaml"; }
  // The agent folder both holds the program and lies under the configuration's folder, so this one
  // path serves either way of placing the status file. Tests that need to tell the two apart use
  // user_status().
  fs::path status_file() const { return root() / "agent" / "hosts_last_run.json"; }
  fs::path ca_file() const { return root() / "certs" / "ca" / "zentrova-root-ca.pem"; }

  void WriteConfig(const std::string& text) { WriteText(config(), text); }

  // Built anew for each run, so a test may change session_user_, session_home_ or extra_env_
  // between two runs and the next one sees it.
  std::vector<std::string> Env() const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                    "ZENTROVA_HOSTS_FILE=" + hosts().string(),
                                    "ZENTROVA_TASK_DIR=" + (root() / "tasks").string(),
                                    "ZENTROVA_TRUST_DIR=" + (root() / "trust").string(),
                                    "ZENTROVA_TRUST_BUNDLE=" + (root() / "bundle.crt").string(),
                                    "ZENTROVA_TRUST_UPDATE=" + (root() / "fake-update").string(),
                                    "ZENTROVA_SESSION_USER=" + session_user_,
                                    "ZENTROVA_SESSION_HOME=" + session_home_};
    // A test's own settings take the place of those above.
    for (const std::string& extra : extra_env_) {
      // The name keeps its "=": "SUDO_UID=65534" gives "SUDO_UID=", which cannot match a longer
      // variable name that merely begins alike. Each extra entry must contain "="; without one,
      // npos + 1 wraps to 0, the name is empty and every entry matches.
      const std::string name = extra.substr(0, extra.find('=') + 1);
      // Earlier extra entries are in the list too, so when a name is given twice in extra_env_ the
      // last one wins.
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
      env.push_back(extra);
    }
    return env;
  }

  // Runs the program to its end with the environment from Env() and hands back its exit status and
  // output. Without a program it runs the fixture's copy of the helper; another path serves for a
  // second copy or for a wrapper that starts the helper itself.
  platform::CommandResult Run(std::vector<std::string> args, fs::path program = {}) {
    platform::SpawnOptions options;
    options.program = program.empty() ? helper() : program;
    options.args = std::move(args);
    options.env = Env();
    auto run = platform::RunCommand(options, std::chrono::seconds(60));
    EXPECT_TRUE(run) << run.error().message();
    // A run that could not be started has already failed the test here. The code -1 equals none of
    // the exit codes the tests expect, and lets the caller go on without touching an empty result.
    return run ? *run : platform::CommandResult{.status = {.code = -1}};
  }

  boost::json::object Status() { return StatusAt(status_file()); }
  // Reads the file afresh on each call, so the answer is that of the latest run that wrote it. If
  // the text does not parse, the test is marked failed and an empty object comes back, on which a
  // later at() throws.
  boost::json::object StatusAt(const fs::path& file) {
    auto doc = json::ParseObject(ReadText(file));
    EXPECT_TRUE(doc) << ReadText(file);
    return doc ? *doc : boost::json::object{};
  }

  // A Boost.JSON object keeps its members in insertion order, so the result also shows the order
  // of the keys in the file.
  std::vector<std::string> Keys(const boost::json::object& doc) {
    std::vector<std::string> keys;
    for (const auto& m : doc) keys.emplace_back(m.key());
    return keys;
  }

  // Collects an array of strings from a status file, by default the one beside the program. A
  // missing key gives an empty list just as an empty array does, so a check for an empty list does
  // not tell whether the key was written.
  std::vector<std::string> List(const char* key, const fs::path& file = {}) {
    std::vector<std::string> out;
    auto doc = StatusAt(file.empty() ? status_file() : file);
    if (const auto* w = doc.if_contains(key)) {
      for (const auto& v : w->as_array()) out.emplace_back(v.as_string());
    }
    return out;
  }
  std::vector<std::string> Warnings() { return List("warnings"); }

  // Creates the local authority where the router keeps it.
  router::CertificateAuthority MakeCA(const fs::path& cert = {}) {
    const fs::path file = cert.empty() ? ca_file() : cert;
    fs::create_directories(file.parent_path());
    // The private key goes next to the certificate under a fixed name. The tests that mix key and
    // certificate read it back from there.
    auto ca = router::CreateCA(file, file.parent_path() / "zentrova-root-ca-key.pem",
                               std::chrono::system_clock::now());
    EXPECT_TRUE(ca) << ca.error().message();
    return std::move(*ca);
  }

  // A root folder that belongs to `uid` whole, as the session account's
  // does: its configuration (`config_text`), agent folder and authority.
  // The program, hosts file and trust store stay root's, under root().
  fs::path user_root() const { return root() / "user"; }
  fs::path user_config() const { return user_root() / "Zentrova.yaml"; }
  // With a configuration outside the program's parent folder, the status file belongs in the agent
  // folder next to that configuration, not beside the program.
  fs::path user_status() const { return user_root() / "agent" / "hosts_last_run.json"; }
  fs::path user_ca() const { return user_root() / "certs" / "ca" / "zentrova-root-ca.pem"; }
  void MakeUserRoot(uid_t uid, const std::string& config_text) {
    fs::create_directories(user_root() / "agent");
    WriteText(user_config(), config_text);
    MakeCA(user_ca());
    // The tree changes hands last, since whatever root creates in it afterwards would stay root's.
    // A test that adds files later has to call GiveTree again.
    GiveTree(user_root(), uid);
  }
  // Gives a file or a whole tree to an account, with the uid also used as the group id. It returns
  // nothing because the ASSERT macros can only be used in a void function.
  static void GiveTree(const fs::path& top, uid_t uid) {
    // lchown changes a link itself and not its target, so a link planted to one of root's files
    // does not give that file away.
    ASSERT_EQ(::lchown(top.c_str(), uid, uid), 0) << top;
    // is_directory follows links, so the separate test for a link is what keeps the walk below out
    // of a linked folder.
    if (fs::is_symlink(top) || !fs::is_directory(top)) return;
    // By default the iterator does not descend into linked folders, so files behind a link inside
    // the tree keep their owner as well.
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
    }
  }
  // Lists one level of a folder by name, to be compared before and after a run: a file left behind
  // shows up even when the known files are unchanged.
  static std::set<std::string> Names(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
  }
  // A file only root may read or write, in a folder only root may write.
  fs::path RootOnly(const std::string& name, const std::string& text) {
    fs::path file = root() / "root-only" / name;
    fs::create_directories(file.parent_path());
    WriteText(file, text);
    // A test may loosen this afterwards; the victim file, for one, is made readable so that only
    // writing is denied.
    fs::permissions(file, fs::perms(0600));
    return file;
  }

  // The session account the helper trusts the authority for (empty: the
  // root folder's owner, root here) and its home.
  std::string session_user_, session_home_;
  std::vector<std::string> extra_env_;  // as sudo would set them

 private:
  testing::TempDir dir_;
};

TEST_F(HelperProgram, RefreshWritesTheBlockAndTheStatusFile) {
  auto run = Run({"refresh", "--config", config().string(), "--runid", "r-1", "--no-flushdns"});
  EXPECT_EQ(run.status.code, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  // The helper puts one "\r\n" between the old text and its block. Alpha.test stands once, in its
  // first spelling, although the second site names it again as ALPHA.test.
  EXPECT_EQ(ReadText(hosts()), kInitialHosts + "\r\n" + Block({"Alpha.test", "b.test", "c.test"}));

  std::string text = ReadText(status_file());
  // The document ends at its closing brace, with no line end after it.
  EXPECT_EQ(text.back(), '}');
  EXPECT_TRUE(text.starts_with("{\n  \"runId\": \"r-1\",\n  \"mode\": \"refresh\",\n")) << text;
  // The exact mode is checked, so that accounts other than the writer can read the outcome but not
  // change it.
  EXPECT_EQ(fs::status(status_file()).permissions() & fs::perms::all, fs::perms(0644));
  auto doc = Status();
  // The list is complete and ordered. A good run with no site using ssl leaves out "error",
  // "warnings" and "browserTrust" instead of writing them empty.
  EXPECT_EQ(Keys(doc), (std::vector<std::string>{"runId", "mode", "configPath", "startedAt",
                                                 "finishedAt", "ok", "domains", "skipped",
                                                 "hostsPath", "exitCode", "environment"}));
  EXPECT_EQ(doc.at("configPath").as_string(), config().string());
  EXPECT_EQ(doc.at("ok").as_bool(), true);
  EXPECT_EQ(doc.at("exitCode").as_int64(), 0);
  EXPECT_EQ(doc.at("hostsPath").as_string(), hosts().string());
  EXPECT_EQ(boost::json::serialize(doc.at("domains")), R"(["Alpha.test","b.test","c.test"])");
  // Skipped names keep the order of the configuration. The repeated ALPHA.test is not among them,
  // since a duplicate is dropped without a report.
  EXPECT_EQ(
      boost::json::serialize(doc.at("skipped")),
      R"([{"domain":"bad name","reason":"only letters, digits, \".\", \"-\", \"_\" and \"*\" )"
      R"(are allowed"},{"domain":"localhost","reason":"a single label; two or more needed"}])");
  EXPECT_TRUE(std::string(doc.at("environment").as_string()).starts_with("linux/"));
  // Accepts whole seconds or up to nine decimals, and either Z or a numeric offset, so the check
  // does not depend on the machine's time zone. regex_match needs the entire string to fit.
  std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))");
  EXPECT_TRUE(std::regex_match(std::string(doc.at("startedAt").as_string()), rfc3339));
  EXPECT_TRUE(std::regex_match(std::string(doc.at("finishedAt").as_string()), rfc3339));
}

TEST_F(HelperProgram, FlagsStandAnywhere) {
  // One expected text serves all the runs, which share a hosts file: from the second run on, the
  // block has to be replaced in place, with no second block and no further blank line.
  const std::string want = kInitialHosts + "\r\n" + Block({"Alpha.test", "b.test", "c.test"});
  // Between them the orders cover one and two dashes, a value after "=" or as the next argument,
  // flags before and after the command, no command at all (which means refresh), a command in
  // capitals or with blanks around it, and an extra word that is ignored.
  const std::vector<std::vector<std::string>> orders = {
      {"--config", config().string(), "refresh", "--no-flushdns"},
      {"-config=" + config().string(), "-no-flushdns"},
      {"--no-flushdns", "REFRESH", "-config", config().string()},
      {"--config=" + config().string(), " refresh ", "extra", "--runid=7"},
  };
  for (const auto& args : orders) {
    auto run = Run(args);
    EXPECT_EQ(run.status.code, 0) << args[0] << ": " << run.err;
    EXPECT_EQ(ReadText(hosts()), want) << args[0];
  }
  // Only the last order passes a run id, so this value shows that its run wrote the status file.
  // The id stays a string although it looks like a number.
  EXPECT_EQ(Status().at("runId").as_string(), "7");
}

TEST_F(HelperProgram, ExitCodes) {
  fs::path missing = root() / "none.yaml";
  struct Case {
    std::vector<std::string> args;
    std::string config_text;
    int code;
    std::string err_prefix;
  };
  // Code 1 stands for a run that began and failed, and must leave a status file. Code 2 stands for
  // a command line that was not understood and, like help, must leave none. The unknown command is
  // reported in lower case, whatever the user typed.
  const Case cases[] = {
      {{"--config", missing.string()}, "", 1, "config not found: " + missing.string() + "\n"},
      {{"--config", config().string()}, "sites: [\n", 1, "failed to load config: yaml"},
      {{"--config", config().string()},
       "sites: 7\n",
       1,
       "failed to load config: yaml: line 1: cannot decode sites as a list\n"},
      {{"Refresh-now"}, "", 2, "unknown command: refresh-now\n\n"},
      {{"--bogus"}, "", 2, "flag provided but not defined: -bogus\n"},
      {{"refresh", "--config"}, "", 2, "flag needs an argument: -config\n"},
      {{"help"}, "", 0, ""},
  };
  for (const auto& c : cases) {
    // An empty text leaves the configuration of the case before in place. That does no harm here,
    // as the cases without a text never get as far as reading it.
    if (!c.config_text.empty()) WriteConfig(c.config_text);
    // Without this, a file from an earlier case could pass for this run's and the check for its
    // absence would fail.
    fs::remove(status_file());
    auto run = Run(c.args);
    EXPECT_EQ(run.status.code, c.code) << c.args[0] << " " << run.err;
    EXPECT_TRUE(run.err.starts_with(c.err_prefix)) << run.err;
    EXPECT_EQ(ReadText(hosts()), kInitialHosts);
    if (c.code == 1) {
      auto doc = Status();
      EXPECT_EQ(doc.at("ok").as_bool(), false);
      EXPECT_EQ(doc.at("exitCode").as_int64(), 1);
      // The error in the status file has to be the first line of standard error. The substring
      // runs up to and including the first line end, hence the "\n" added on the other side.
      EXPECT_EQ(std::string(doc.at("error").as_string()) + "\n",
                run.err.substr(0, run.err.find('\n') + 1));
    } else {
      EXPECT_FALSE(fs::exists(status_file())) << c.args[0];
    }
  }
}

TEST_F(HelperProgram, ConfigFoundAboveTheProgram) {
  // No --config here: the search starts in agent/, finds nothing, and meets the file in the folder
  // above.
  auto run = Run({"--no-flushdns"});
  EXPECT_EQ(run.status.code, 0) << run.err;
  EXPECT_EQ(Status().at("configPath").as_string(), config().string());

  // Four folders searched, none holds it: the program lies deeper.
  fs::path deep = root() / "a" / "b" / "c" / "agent" / "zentrova-hosts";
  // From root/a/b/c/agent the search covers agent, c, b and a. The configuration lies in root, one
  // level beyond the last, so a search that went further up would find it and fail the test.
  fs::create_directories(deep.parent_path());
  fs::copy_file(helper(), deep);
  auto lost = Run({"--no-flushdns"}, deep);
  EXPECT_EQ(lost.status.code, 1);
  EXPECT_EQ(lost.err, "Zentrova.yaml not found (use --config to specify)\n");
}

TEST_F(HelperProgram, HostsFileThatCannotBeReadFails) {
  fs::remove(hosts());
  // A folder in place of the file fails to read even for root, whom file permissions would not
  // stop.
  fs::create_directories(hosts());
  auto run = Run({"--config", config().string(), "--no-flushdns"});
  EXPECT_EQ(run.status.code, 1);
  EXPECT_EQ(run.err,
            "failed to update hosts file: read " + hosts().string() + ": is a directory\n");
  // The names were worked out before the hosts file was read, so the status of the failed run
  // still lists all three.
  EXPECT_EQ(Status().at("domains").as_array().size(), 3u);
}

// A failed run leaves its own outcome, not the last good run's, wherever the
// status file can be written.
TEST_F(HelperProgram, AccessDeniedExitsWith5) {
  const std::string denied = "access denied writing hosts file (admin required)";
  struct Case {
    const char* name;
    std::function<void()> arrange;  // after a good run as root
    std::string err;
    bool written;  // else the last good run's file stays
  };
  // In the second case the user owns the file but may not create anything in the folder, so the
  // status can only be saved by writing into the existing file, not by putting a new one in its
  // place.
  const Case cases[] = {
      {"the folder is open to the user",
       [&] { fs::permissions(root() / "agent", fs::perms(0777)); }, denied + "\n", true},
      {"only the status file is the user's",
       [&] { ASSERT_EQ(::chown(status_file().c_str(), 65534, 65534), 0); }, denied + "\n", true},
      {"nothing is the user's", [] {},
       denied + "\ncannot write status file: write " + status_file().string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the case before arranged. Removing the file matters after the second case, which
    // gave it away: the run below then makes a new one that belongs to root.
    fs::permissions(root() / "agent", fs::perms(0755));
    fs::remove(status_file());
    // Leaves a good outcome behind and the block in the hosts file, so that an old status can be
    // told from a new one.
    ASSERT_EQ(Run({"--config", config().string(), "--no-flushdns"}).status.code, 0);
    ASSERT_EQ(Status().at("ok").as_bool(), true);
    const std::string hosts_before = ReadText(hosts());
    c.arrange();

    // An unprivileged user may run the program, not write the hosts file.
    auto run = Run({"--reuid=65534", "--regid=65534", "--clear-groups", helper().string(),
                    "--config", config().string(), "--no-flushdns"},
                   "/usr/bin/setpriv");
    // The exit code is the same in all three cases: failing to save the status as well does not
    // hide the reason the run failed.
    EXPECT_EQ(run.status.code, 5) << run.err;
    EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
    EXPECT_EQ(ReadText(hosts()), hosts_before);
    auto doc = Status();
    // The earlier run left ok as true, so true here means its file is still there and false means
    // the denied run replaced it.
    EXPECT_EQ(doc.at("ok").as_bool(), !c.written);
    if (c.written) {
      EXPECT_EQ(doc.at("exitCode").as_int64(), 5);
      EXPECT_EQ(doc.at("error").as_string(), denied);
    }
  }
}

TEST_F(HelperProgram, TaskInstallStoresTheTaskAndRunsIt) {
  // The "/./" in the path has to be gone from the stored arguments below, which shows that the
  // task keeps the cleaned path.
  auto run = Run({"task-install", "--config", root().string() + "/./Zentrova.yaml"});
  EXPECT_EQ(run.status.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Read in the test's own process, which finds the store through the ZENTROVA_TASK_DIR set in
  // SetUp.
  auto task = platform::ReadTask("\\Zentrova\\HostsUpdate");
  ASSERT_TRUE(task) << task.error().message();
  // It runs root's copy of the helper from the task store, never the file in
  // agent/, with the installer's settings of where the stores are.
  EXPECT_EQ(task->program, root() / "tasks" / "programs" / "zentrova-hosts");
  EXPECT_EQ(ReadText(task->program), ReadText(helper()));
  EXPECT_EQ(task->args, (std::vector<std::string>{"refresh", "--config", config().string()}));
  // The comparison is exact: the task store's own location and the session settings, which Env()
  // also passes, are not carried into the task.
  EXPECT_EQ(task->env, (std::vector<std::string>{
                           "ZENTROVA_HOSTS_FILE=" + hosts().string(),
                           "ZENTROVA_TRUST_DIR=" + (root() / "trust").string(),
                           "ZENTROVA_TRUST_BUNDLE=" + (root() / "bundle.crt").string(),
                           "ZENTROVA_TRUST_UPDATE=" + (root() / "fake-update").string()}));

  // The task's own run leaves its status file.
  testing::WaitUntil(
      std::chrono::seconds(30), [&] { return fs::exists(status_file()); },
      std::chrono::milliseconds(20));
  // The wait above may end by running out of time, so the file is checked again before it is read.
  ASSERT_TRUE(fs::exists(status_file()));
  EXPECT_EQ(Status().at("ok").as_bool(), true);
  // No separate wait for the hosts file: this relies on the run writing its block before its
  // status file.
  EXPECT_EQ(ReadText(hosts()), kInitialHosts + "\r\n" + Block({"Alpha.test", "b.test", "c.test"}));

  // Installing again replaces the definition in place.
  EXPECT_EQ(Run({"task-install", "--config", config().string()}).status.code, 0);

  auto lost = Run({"task-install", "--config", (root() / "none.yaml").string()});
  EXPECT_EQ(lost.status.code, 1);
  EXPECT_EQ(lost.err, "task-install: config not found: " + (root() / "none.yaml").string() + "\n");
}

// An installation that fails once it has copied the helper (here: for a
// configuration whose path no sudo rule can name) fails closed: the earlier
// task, its sudo rule and root's copy of the helper are gone with it.
TEST_F(HelperProgram, AFailedTaskInstallLeavesNoRule) {
  // A rule names only a program in folders root alone may change.
  testing::ProgramDir store;
  const fs::path rules = store.path() / "sudoers.d";
  // These settings serve the test's own process, which calls the platform functions directly. The
  // helper runs with the environment from Env(), so the same two values go into extra_env_ below;
  // the first replaces the fixture's task folder there.
  testing::ScopedEnv tasks_here("ZENTROVA_TASK_DIR", (store.path() / "tasks").string());
  testing::ScopedEnv rules_here("ZENTROVA_SUDOERS_DIR", rules.string());
  extra_env_.push_back("ZENTROVA_TASK_DIR=" + (store.path() / "tasks").string());
  extra_env_.push_back("ZENTROVA_SUDOERS_DIR=" + rules.string());
  const passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  auto folder_of_nobody = [&](const fs::path& folder) {
    fs::create_directories(folder);
    WriteText(folder / "Zentrova.yaml", "sites: []\n");
    // Only the folder changes hands; the Zentrova.yaml in it stays root's.
    ASSERT_EQ(::chown(folder.c_str(), pw->pw_uid, pw->pw_gid), 0);
  };
  // The account's earlier installation, granted.
  folder_of_nobody(root() / "earlier");
  auto task = platform::InstallHostsTask(helper(), root() / "earlier/Zentrova.yaml");
  ASSERT_TRUE(task) << task.error().message();
  const fs::path rule = rules / "zentrova-hostsupdate";
  const fs::path copy = platform::TaskProgramPath(platform::kHostsHelper);
  // The rule and the copy must be there first, or their absence at the end would prove nothing.
  ASSERT_TRUE(fs::exists(rule));
  ASSERT_TRUE(fs::exists(copy));

  // The blank in the folder's name is the point: the folder is prepared just like the earlier one,
  // whose path went into a rule.
  folder_of_nobody(root() / "My Projects");
  auto run = Run({"task-install", "--config", (root() / "My Projects/Zentrova.yaml").string()});
  EXPECT_EQ(run.status.code, 1) << run.err;
  EXPECT_NE(run.err.find("cannot go in a sudo rule"), std::string::npos) << run.err;
  EXPECT_TRUE(run.err.ends_with(" (the hosts task and its sudo rule are removed)\n")) << run.err;
  EXPECT_FALSE(fs::exists(rule));
  EXPECT_FALSE(fs::exists(copy));
  // ReadTask gives an error for a task that does not exist, so a false result means the definition
  // is gone as well.
  EXPECT_FALSE(platform::ReadTask(platform::kHostsTask));
}

TEST_F(HelperProgram, LocalCAIsTrustedOnce) {
  WriteConfig("sites:\n  - domains: [secure.test]\n    ssl:\n      enabled: true\n");
  auto ca = MakeCA();
  // The first run installs the authority; the second has to find it in the bundle that fake-update
  // rebuilt and leave the store alone.
  for (int i = 0; i < 2; ++i) {
    auto run = Run({"--config", config().string(), "--no-flushdns"});
    EXPECT_EQ(run.status.code, 0) << run.err;
    // The message is only evaluated when the check fails, so an empty list is never indexed.
    EXPECT_TRUE(Warnings().empty()) << Warnings()[0];
  }
  // fake-update adds one line per call, so a single "run" after two runs means the second did not
  // start it.
  EXPECT_EQ(ReadText(root() / "update.log"), "run\n");
  EXPECT_EQ(ReadText(root() / "trust" / "zentrova-root-ca.crt"), ReadText(ca_file()));
  // With session_user_ empty, the root folder's owner counts as the session account. That is root
  // here, for whom no browser database is touched.
  EXPECT_EQ(List("browserTrust"),
            std::vector<std::string>{"browsers left alone: no session account with a home "
                                     "folder: the session account is root"});
}

// Two runs close together (the task installation's and the agent's): the
// second writes its hosts block while the first one is still in its slow
// trust step, then waits for that step and finds the authority trusted.
TEST_F(HelperProgram, ASecondRunWritesItsBlockWithoutWaitingForTheTrustStep) {
  const std::string https = "    ssl:\n      enabled: true\n";
  WriteConfig("sites:\n  - domains: [secure.test]\n" + https);
  MakeCA();
  // The machine's trust update takes its time, as on a fresh machine.
  WriteText(root() / "fake-update", "#!/bin/sh\necho run >>'" + (root() / "update.log").string() +
                                        "'\ncat '" + (root() / "trust").string() + "'/*.crt >'" +
                                        (root() / "bundle.crt").string() + "'\nsleep 4\n");
  fs::permissions(root() / "fake-update", fs::perms(0755));
  const platform::SpawnOptions run{
      .program = helper(), .args = {"--config", config().string(), "--no-flushdns"}, .env = Env()};
  // Spawn returns while the program is still running, which lets the two runs overlap.
  auto first = platform::Spawn(run);
  ASSERT_TRUE(first) << first.error().message();
  // The script writes its log line before it sleeps, so once the file exists the first run has
  // read its configuration and is inside the slow step.
  ASSERT_TRUE(testing::WaitUntil(std::chrono::seconds(10),
                                 [&] { return fs::exists(root() / "update.log"); }));
  // A change saved meanwhile: the second run's block has it at once.
  WriteConfig("sites:\n  - domains: [secure.test, late.test]\n" + https);
  auto second = platform::Spawn(run);
  ASSERT_TRUE(second) << second.error().message();
  // The limit of 3 seconds lies below the script's sleep of 4, so a second run that waited for the
  // first one's trust step would be too late.
  EXPECT_TRUE(testing::WaitUntil(std::chrono::seconds(3), [&] {
    return ReadText(hosts()).find("late.test") != std::string::npos;
  })) << "the block waited for the other run's trust step";
  // Both processes are waited for before the status and the log are read, so neither can still
  // change them.
  for (int pid : {first->pid, second->pid}) {
    auto status = platform::WaitChild(pid);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 0);
  }
  EXPECT_EQ(Status().at("ok").as_bool(), true);
  EXPECT_TRUE(Warnings().empty()) << Warnings()[0];
  // A second run that did not wait, or did not look again after waiting, would have added another
  // line.
  EXPECT_EQ(ReadText(root() / "update.log"), "run\n") << "trusted once";
}

// Another account holds every lock it can take on what lies beside the
// program (the program, its folder, the status file): root's run neither
// waits for it nor fails. Only root can open the files root's runs lock.
TEST_F(HelperProgram, AnotherAccountsLocksHoldNoRunUp) {
  const passwd* other = ::getpwnam("cloudsdk");
  ASSERT_NE(other, nullptr) << "the test's other account";
  WriteConfig("sites:\n  - domains: [secure.test]\n    ssl:\n      enabled: true\n");
  MakeCA();
  // A first run creates the status file and whatever else root's runs leave beside the program, so
  // the other account has all of it to try its locks on.
  ASSERT_EQ(Run({"--config", config().string(), "--no-flushdns"}).status.code, 0);
  const fs::path held = root() / "held";
  fs::create_directories(held);
  // The other account cannot write in the agent folder, so it gets one of its own to report in.
  ASSERT_EQ(::chown(held.c_str(), other->pw_uid, other->pw_gid), 0);
  // Each lock taken without waiting, on its own descriptor, kept while the
  // process sleeps; the names it holds are written out.
  const std::string script =
      "cd \"$1\" || exit 1; names=''\n"
      "for f in . * .[!.]*; do\n"
      "  { exec {fd}<\"$f\"; } 2>/dev/null || continue\n"
      "  flock -n -x \"$fd\" && names=\"$names $f\"\n"
      "done\n"
      "echo \"$names\" >\"$2/names.tmp\" && mv \"$2/names.tmp\" \"$2/names\"\n"
      "exec sleep 70\n";
  // The word "bash" fills $0 of the script; the program's folder becomes $1 and the report folder
  // $2.
  auto holder = platform::Spawn(
      {.program = "/bin/bash",
       .args = {"-c", script, "bash", helper().parent_path().string(), held.string()},
       .env = std::vector<std::string>{"PATH=/usr/bin:/bin"},
       .user = "cloudsdk"});
  ASSERT_TRUE(holder) << holder.error().message();
  // The script writes names.tmp and then renames it, so once "names" exists its list is complete.
  ASSERT_TRUE(
      testing::WaitUntil(std::chrono::seconds(10), [&] { return fs::exists(held / "names"); }));
  // The list is exact. A lock file of root's that the account could open would appear as a further
  // name, and with it a way to hold root's run up. The leading blank comes from the way the script
  // joins the names.
  EXPECT_EQ(ReadText(held / "names"), " . hosts_last_run.json zentrova-hosts\n")
      << "the account holds the program and its folder, and no file of root's runs";

  // Puts the hosts file back to its start, so that the block found below is the work of this run
  // and not of the one before.
  WriteText(hosts(), kInitialHosts);
  const auto started = std::chrono::steady_clock::now();
  auto run = Run({"--config", config().string(), "--no-flushdns"});
  const auto took = std::chrono::steady_clock::now() - started;
  ::kill(holder->pid, SIGKILL);
  (void)platform::WaitChild(holder->pid);
  EXPECT_EQ(run.status.code, 0) << run.err;
  // The holder keeps its locks for 70 seconds, so a run that waited for them would go far beyond
  // this limit.
  EXPECT_LT(took, std::chrono::seconds(15)) << "the run waited for the other account";
  EXPECT_EQ(ReadText(hosts()), kInitialHosts + "\r\n" + Block({"secure.test"}));
  EXPECT_TRUE(Warnings().empty()) << Warnings()[0];
}

// Browsers on Linux read the user's own databases: the session account's
// Chromium database is made and takes the authority once, as that account.
TEST_F(HelperProgram, LocalCAReachesTheSessionAccountsBrowsers) {
  WriteConfig("sites:\n  - domains: [secure.test]\n    ssl:\n      enabled: true\n");
  MakeCA();
  const fs::path home = root() / "home";
  fs::create_directories(home);
  // The database is made with the account's rights, so the account has to be able to write in its
  // home.
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  // The name and the uid 65534 used for the files must mean the same account on the test machine.
  session_user_ = "nobody";
  session_home_ = home.string();
  // The account's files are handled with its rights: they are its own.
  for (const fs::path& mine : {config(), root() / "agent", root() / "certs"}) GiveTree(mine, 65534);
  const std::string nssdb = (home / ".pki/nssdb").string();
  // The first pass has to create the database and add the authority, the second only to recognise
  // it. Each leaves one line, such as "<home>/.pki/nssdb: added".
  for (const char* want : {": added", ": already trusted"}) {
    auto run = Run({"--config", config().string(), "--no-flushdns"});
    EXPECT_EQ(run.status.code, 0) << run.err;
    EXPECT_TRUE(Warnings().empty()) << Warnings()[0];
    EXPECT_EQ(List("browserTrust"), std::vector<std::string>{nssdb + want});
  }
  struct stat st {};
  ASSERT_EQ(::stat((home / ".pki/nssdb/cert9.db").c_str(), &st), 0);
  // Had root made the database, its owner would be 0 and the account could not update it later.
  EXPECT_EQ(st.st_uid, 65534u);

  // An account without a home is told, and the run goes on.
  session_home_ = (root() / "gone").string();
  auto run = Run({"--config", config().string(), "--no-flushdns"});
  EXPECT_EQ(run.status.code, 0) << run.err;
  EXPECT_TRUE(Warnings().empty());
  EXPECT_EQ(List("browserTrust"),
            std::vector<std::string>{"browsers left alone: no session account with a home "
                                     "folder: nobody has no home folder (" +
                                     session_home_ + ")"});
}

TEST_F(HelperProgram, NothingButTheLocalCAIsTrusted) {
  WriteConfig("sites:\n  - domains: [secure.test]\n    ssl:\n      enabled: true\n");
  std::string path = ca_file().string();
  const std::string not_single = "refusing to trust " + path + ": not a single CERTIFICATE block";
  // The local authority's own certificate, with `more` around it.
  auto ca_with =
      [&](const std::function<std::string(const std::string& cert, const std::string& key)>& more) {
        MakeCA();
        // Both files are read as arguments before WriteText starts, so the certificate can be
        // replaced by a text made from itself.
        WriteText(ca_file(), more(ReadText(ca_file()),
                                  ReadText(ca_file().parent_path() / "zentrova-root-ca-key.pem")));
      };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string warning;
  };
  // The mixtures hold the genuine certificate, so it is the extra content that must get them
  // refused. The last two cases hold one well-formed certificate each and have to fail on its
  // subject.
  const Case cases[] = {
      {"two certificates",
       [&] { ca_with([](const std::string& cert, const std::string&) { return cert + cert; }); },
       not_single},
      {"a key, then the certificate",
       [&] { ca_with([](const std::string& cert, const std::string& key) { return key + cert; }); },
       not_single},
      {"the certificate, then a key",
       [&] { ca_with([](const std::string& cert, const std::string& key) { return cert + key; }); },
       not_single},
      {"the key alone",
       [&] { ca_with([](const std::string&, const std::string& key) { return key; }); },
       not_single},
      {"text before the certificate",
       [&] { ca_with([](const std::string& cert, const std::string&) { return "x\n" + cert; }); },
       not_single},
      {"missing", [] {}, "CA file not found at " + path},
      {"not PEM", [&] { WriteText(ca_file(), "not a certificate\n"); },
       "invalid PEM certificate: " + path},
      {"a host certificate of the local CA",
       [&] {
         auto ca = MakeCA();
         fs::path key = root() / "host-key.pem";
         // The host certificate is written over the authority's own file, while the authority in
         // memory still signs it. The result is a valid certificate from the right issuer in the
         // place where the authority is expected.
         ASSERT_TRUE(router::IssueDomainCert(ca, "secure.test", ca_file(), key,
                                             std::chrono::system_clock::now()));
       },
       "refusing to trust " + path + ": subject is not CN=Zentrova Local Root CA, O=Zentrova"},
      {"a foreign authority",
       [&] {
         // The loop has removed the certs folder, and openssl does not create the folder of its
         // output file.
         fs::create_directories(ca_file().parent_path());
         platform::SpawnOptions openssl;
         openssl.program = "/usr/bin/openssl";
         openssl.args = {"req",
                         "-x509",
                         "-newkey",
                         "ec",
                         "-pkeyopt",
                         "ec_paramgen_curve:P-256",
                         "-nodes",
                         "-subj",
                         "/CN=Other Root CA/O=Other",
                         "-days",
                         "2",
                         "-keyout",
                         (root() / "other-key.pem").string(),
                         "-out",
                         path};
         auto made = platform::RunCommand(openssl, std::chrono::seconds(30));
         ASSERT_TRUE(made && made->status.code == 0) << (made ? made->err : made.error().message());
       },
       "refusing to trust " + path + ": subject is not CN=Zentrova Local Root CA, O=Zentrova"},
  };
  for (const auto& c : cases) {
    // Clears what the case before left; for "missing", whose own step does nothing, this is the
    // whole arrangement.
    fs::remove_all(root() / "certs");
    c.make();
    auto run = Run({"--config", config().string(), "--no-flushdns"});
    // A refused authority is only a warning: the run still succeeds and its hosts block is still
    // written.
    EXPECT_EQ(run.status.code, 0) << c.name << ": " << run.err;
    EXPECT_EQ(Status().at("ok").as_bool(), true);
    EXPECT_EQ(Warnings(), std::vector<std::string>{"failed to trust Zentrova CA: " + c.warning})
        << c.name;
    // Nothing here creates the trust folder beforehand, so its absence shows that the file was
    // refused before anything was copied, in this case and those before it.
    EXPECT_FALSE(fs::exists(root() / "trust")) << c.name;
    EXPECT_FALSE(fs::exists(root() / "update.log")) << c.name;
  }
}

// Root runs the program for a root folder that belongs to the session
// account: the account's files are read and written with its rights, so what
// the run leaves there is the account's; root's own files stay root's.
TEST_F(HelperProgram, TheRootFoldersOwnerKeepsItsFiles) {
  MakeUserRoot(65534, "sites:\n  - domains: [secure.test]\n    ssl:\n      enabled: true\n");
  fs::remove_all(user_root() / "agent");  // made by the run
  auto run = Run({"refresh", "--config", user_config().string(), "--no-flushdns"});
  EXPECT_EQ(run.status.code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  // Both the folder and the file are checked, as the run had to create the two of them. lstat
  // looks at the entry itself and would not be misled by a link.
  for (const fs::path& made : {user_root() / "agent", user_status()}) {
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, 65534u) << made;
  }
  auto doc = StatusAt(user_status());
  EXPECT_EQ(doc.at("ok").as_bool(), true);
  EXPECT_FALSE(doc.contains("warnings")) << boost::json::serialize(doc);
  EXPECT_EQ(ReadText(hosts()), kInitialHosts + "\r\n" + Block({"secure.test"}));
  struct stat st {};
  ASSERT_EQ(::stat((root() / "trust" / "zentrova-root-ca.crt").c_str(), &st), 0);
  // The copy in the machine's trust store is root's, although it was read from a file of the
  // account.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(ReadText(root() / "trust" / "zentrova-root-ca.crt"), ReadText(user_ca()));
  EXPECT_FALSE(fs::exists(status_file())) << "nothing left beside the program";
}

// Links the account planted in its root folder lead only where the account
// may go itself: root's files behind them are neither written nor read, and
// nothing of them shows in the status file.
TEST_F(HelperProgram, LinksInTheRootFolderLeadOnlyWhereItsOwnerMayGo) {
  // The word "secret" is what the checks below search for in the program's output and in the
  // status file.
  const std::string secret = "root:$y$secret-hash:19000:0:99999:7:::\n";
  const std::string https = "sites:\n  - domains: [secure.test]\n    ssl:\n      enabled: true\n";
  struct Case {
    const char* name;
    std::function<void()> plant;  // as the account would, in its own folder
    int code;
    std::string err;     // the start of standard error
    std::string report;  // in the status file: the error, or the warning
  };
  const fs::path victim = root() / "root-only" / "victim";
  const Case cases[] = {
      {"status file linked to a root-only file", [&] { fs::create_symlink(victim, user_status()); },
       0, "cannot write status file: write " + user_status().string(), ""},
      {"agent folder linked to a root-only folder",
       [&] {
         // The target is a folder, so a run that followed the link with root's rights would create
         // a new file there. The comparison of folder listings below is what would catch it.
         fs::remove_all(user_root() / "agent");
         fs::create_symlink(victim.parent_path(), user_root() / "agent");
       },
       0, "cannot write status file: write " + user_status().string(), ""},
      {"configuration linked to a root-only one",
       [&] {
         fs::path file = RootOnly("Zentrova.yaml", "sites:\n  - domains: [root-only.test]\n");
         fs::remove(user_config());
         fs::create_symlink(file, user_config());
       },
       1, "failed to load config: open " + user_config().string() + ": permission denied",
       "failed to load config: open " + user_config().string() + ": permission denied"},
      {"authority linked to a root-only file",
       [&] {
         fs::remove(user_ca());
         fs::create_symlink(RootOnly("shadow", secret), user_ca());
       },
       0, "", "failed to trust Zentrova CA: open " + user_ca().string() + ": permission denied"},
      {"authority linked to a root-only authority",
       [&] {
         fs::path file = root() / "root-only" / "ca.pem";
         // A genuine authority this time: its content would pass the checks, so only reading it
         // with the account's rights keeps it out.
         MakeCA(file);
         fs::permissions(file, fs::perms(0600));
         fs::remove(user_ca());
         fs::create_symlink(file, user_ca());
       },
       0, "", "failed to trust Zentrova CA: open " + user_ca().string() + ": permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing. The trust folder has to go too, since its existence is tested
    // at the end of every case.
    fs::remove_all(user_root());
    fs::remove_all(root() / "root-only");
    fs::remove_all(root() / "trust");
    WriteText(hosts(), kInitialHosts);
    RootOnly("victim", secret);
    fs::permissions(victim, fs::perms(0644));  // readable, not writable, by the account
    MakeUserRoot(65534, https);
    c.plant();
    // A second time, because planting created links that belong to root. Only the links change
    // hands, not the files behind them.
    GiveTree(user_root(), 65534);
    // Taken after all the arranging, so that any difference found later comes from the run.
    const testing::FileState before = testing::StateOf(victim);
    const auto root_files = Names(root() / "root-only");

    auto run = Run({"refresh", "--config", user_config().string(), "--no-flushdns"});
    EXPECT_EQ(run.status.code, c.code) << run.err;
    EXPECT_TRUE(run.err.starts_with(c.err)) << run.err;
    EXPECT_EQ(run.err.find("secret"), std::string::npos) << run.err;
    EXPECT_EQ(testing::StateOf(victim), before);
    EXPECT_EQ(Names(root() / "root-only"), root_files);
    EXPECT_EQ(ReadText(hosts()).find("root-only.test"), std::string::npos);
    // The account's own authority is trusted; nothing of root's is.
    EXPECT_EQ(fs::exists(root() / "trust"), c.report.empty());
    // In those first two cases the status path leads to root's folder, so there is no status of
    // this run to read.
    if (c.report.empty()) continue;
    const std::string text = ReadText(user_status());
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    auto doc = StatusAt(user_status());
    // A configuration that cannot be read ends the run and is its error; an authority that cannot
    // be read leaves the run good and is a warning.
    if (c.code != 0) {
      EXPECT_EQ(doc.at("error").as_string(), c.report);
    } else {
      EXPECT_EQ(List("warnings", user_status()), std::vector<std::string>{c.report});
    }
  }
}

// One user's run never acts on another user's root folder.
TEST_F(HelperProgram, TheAccountThatStartedTheRunMustOwnTheRootFolder) {
  MakeUserRoot(1, "sites:\n  - domains: [daemon.test]\n");  // daemon's
  // Stands for nobody having started the run through sudo: the program itself still runs as root,
  // and these variables tell it who asked.
  extra_env_ = {"SUDO_UID=65534", "SUDO_USER=nobody"};
  auto run = Run({"refresh", "--config", user_config().string(), "--no-flushdns"});
  EXPECT_EQ(run.status.code, 1);
  const std::string want = "failed to load config: " + user_root().string() +
                           " belongs to daemon, not to nobody, who started this run";
  EXPECT_EQ(run.err, want + "\n");
  EXPECT_EQ(ReadText(hosts()), kInitialHosts);
  // The refusal must not write into daemon's folder either, not even to report itself, so the
  // status goes beside the program.
  EXPECT_FALSE(fs::exists(user_status()));
  EXPECT_EQ(Status().at("error").as_string(), want) << "told beside the program";

  // The list is replaced, not extended. With the owner as the one who started it, the same command
  // now succeeds, which shows that the refusal came from the account alone.
  extra_env_ = {"SUDO_UID=1", "SUDO_USER=daemon"};
  run = Run({"refresh", "--config", user_config().string(), "--no-flushdns"});
  EXPECT_EQ(run.status.code, 0) << run.err;
  EXPECT_EQ(ReadText(hosts()), kInitialHosts + "\r\n" + Block({"daemon.test"}));
}

}  // namespace
}  // namespace zentrova
