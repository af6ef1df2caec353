#include "sites/hosts_trigger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "base/text.h"
#include "platform/elevation.h"
#include "platform/files.h"
#include "platform/tasks.h"
#include "testing/test_support.h"

namespace zentrova::sites {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadText;
using testing::WriteText;

void WriteScript(const fs::path& path, const std::string& body) {
  WriteText(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms(0755));
}

// A root folder laid out like an installation, with its own task store; the
// elevation program and the helper are scripts the test writes.
class HostsTrigger : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "agent");
    WriteText(config(), "sites: []\n");
    ::setenv("ZENTROVA_TASK_DIR", (root() / "tasks").c_str(), 1);
    ::unsetenv("ZENTROVA_ELEVATE");
    // The machine's own hosts file and trust store, which an installation
    // on it has written to, are not the test's.
    WriteText(root() / "hosts", "127.0.0.1 localhost\n");
    hosts_file_.emplace("ZENTROVA_HOSTS_FILE", (root() / "hosts").string());
    trust_dir_.emplace("ZENTROVA_TRUST_DIR", (root() / "trust").string());
  }
  void TearDown() override { ::unsetenv("ZENTROVA_ELEVATE"); }

  fs::path root() const { return dir_.path(); }
  fs::path helper() const { return root() / "agent" / "zentrova-hosts"; }
  // Root's copy in the task store, which the task runs.
  fs::path task_program() const { return root() / "tasks" / "programs" / "zentrova-hosts"; }
  fs::path config() const { return root() / "Zentrova.yaml"; }
  fs::path status_file() const { return root() / "agent" / "hosts_last_run.json"; }

  void StoreTask(const fs::path& program, std::vector<std::string> args) {
    ASSERT_TRUE(
        platform::WriteTask(platform::kHostsTask, {.program = program, .args = std::move(args)}));
  }
  void StoreGoodTask() { StoreTask(task_program(), {"refresh", "--config", config().string()}); }

  // An elevation program: its body runs with the program and its arguments
  // as "$@".
  void FakeElevation(const std::string& body) {
    WriteScript(root() / "elevate", body);
    ::setenv("ZENTROVA_ELEVATE", (root() / "elevate").c_str(), 1);
  }

  // A helper whose refresh writes `status` as its status file.
  void FakeHelper(const std::string& status) {
    WriteText(root() / "status.json", status);
    fs::create_directories(task_program().parent_path());
    WriteScript(task_program(), "echo \"$*\" >>'" + (root() / "helper.log").string() +
                                    "'\n[ \"$1\" = refresh ] && cp '" +
                                    (root() / "status.json").string() + "' '" +
                                    status_file().string() + "'\nexit 0\n");
  }

  HostsTriggerTimes Short() {
    return {.wait_after_run = 5s, .wait_after_install = 5s, .poll = 10ms};
  }

 private:
  testing::TempDir dir_;
  std::optional<testing::ScopedEnv> hosts_file_, trust_dir_;
};

TEST_F(HostsTrigger, RootFromConfigPath) {
  EXPECT_EQ(ZentrovaRootFromConfigPath("").error().message(), "config.Path is empty");
  EXPECT_EQ(ZentrovaRootFromConfigPath(" \t").error().message(), "config.Path is empty");
  EXPECT_EQ(ZentrovaRootFromConfigPath(" /srv/z/Zentrova.yaml\n").value(), "/srv/z");
  EXPECT_EQ(RefreshHostsFor("").error().message(), "config.Path is empty");
}

TEST_F(HostsTrigger, ScheduledTaskCheck) {
  EXPECT_FALSE(ScheduledTaskOK(platform::kHostsTask, helper(), config())) << "no task";
  struct Case {
    const char* name;
    fs::path program;
    std::vector<std::string> args;
    bool ok;
  };
  const Case cases[] = {
      {"this installation", helper(), {"refresh", "--config", config().string()}, true},
      {"paths in another form",
       root() / "agent" / "." / "zentrova-hosts",
       {"refresh", "--config", root().string() + "/agent/../Zentrova.yaml"},
       true},
      {"another helper",
       "/other/agent/zentrova-hosts",
       {"refresh", "--config", config().string()},
       false},
      {"another configuration", helper(), {"refresh", "--config", "/other/Zentrova.yaml"}, false},
      {"path case differs",
       root() / "agent" / "Zentrova-Hosts",
       {"refresh", "--config", config().string()},
       false},
      {"no refresh", helper(), {"task-install", "--config", config().string()}, false},
  };
  for (const auto& c : cases) {
    StoreTask(c.program, c.args);
    EXPECT_EQ(ScheduledTaskOK(platform::kHostsTask, helper(), config()), c.ok) << c.name;
  }
  // A definition others could have written is not trusted.
  StoreGoodTask();
  fs::permissions(root() / "tasks" / "Zentrova" / "HostsUpdate.task", fs::perms(0666));
  EXPECT_FALSE(ScheduledTaskOK(platform::kHostsTask, helper(), config()));
}

TEST_F(HostsTrigger, WaitForStatusTable) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string message;
  };
  const Case cases[] = {
      {"success", R"({"ok":true,"exitCode":0})", true, ""},
      {"failure text",
       R"j({"ok":false,"error":"access denied writing hosts file (admin required)","exitCode":5})j",
       false, "access denied writing hosts file (admin required)"},
      {"no failure text", R"({"ok":false,"error":"","exitCode":5})", false, "exit code 5"},
      {"keys in any case", R"({"OK":false,"Error":"boom","EXITCODE":1,"mode":"refresh"})", false,
       "boom"},
  };
  for (const auto& c : cases) {
    auto before = FileModTime(status_file());
    EXPECT_EQ(before, fs::file_time_type::min());  // no file yet: any file is newer
    std::jthread writer([&] {
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(platform::WriteFileAtomic(status_file(), c.text));
    });
    auto got = WaitForHostsStatus(status_file(), before, 5s, 10ms);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->ok, c.ok) << c.name;
    EXPECT_EQ(got->message, c.message) << c.name;
    writer.join();
    fs::remove(status_file());
  }
}

TEST_F(HostsTrigger, WaitForStatusOnlyTakesANewerFile) {
  WriteText(status_file(), R"({"ok":true})");
  auto before = FileModTime(status_file());
  auto got = WaitForHostsStatus(status_file(), before, 200ms, 10ms);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ok);
  EXPECT_EQ(got->message, "timed out waiting for hosts update");
}

// A run started before the refresh asked for one (the task installation's
// own run, say) may have read the configuration before the change: its report
// is not this refresh's outcome.
TEST_F(HostsTrigger, WaitForStatusPassesOverARunStartedBeforeTheRequest) {
  auto requested = std::chrono::system_clock::now();
  auto at = [](std::chrono::system_clock::time_point t) {
    return text::FormatRFC3339(t, text::Zone::kLocal, text::Precision::kNanos);
  };
  WriteText(status_file(),
            R"({"startedAt":")" + at(requested - 1s) + R"(","ok":false,"error":"earlier run"})");
  std::jthread writer([&] {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(platform::WriteFileAtomic(status_file(), R"({"startedAt":")" + at(requested + 1ms) +
                                                             R"(","ok":false,"error":"ours"})"));
  });
  auto got = WaitForHostsStatus(status_file(), fs::file_time_type::min(), 5s, 10ms, requested);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->message, "ours");
}

TEST_F(HostsTrigger, WaitForStatusRereadsAHalfWrittenFile) {
  WriteText(status_file(), R"({"ok":tr)");
  auto before = fs::file_time_type::min();
  std::jthread writer([&] {
    std::this_thread::sleep_for(100ms);
    WriteText(status_file(), R"({"ok":true})");
  });
  auto got = WaitForHostsStatus(status_file(), before, 5s, 10ms);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->ok);
  writer.join();

  // Never whole: its decoding error once the time is up.
  WriteText(status_file(), R"({"ok":tr)");
  auto broken = WaitForHostsStatus(status_file(), before, 100ms, 10ms);
  ASSERT_FALSE(broken);
  WriteText(status_file(), R"({"ok":"yes"})");
  EXPECT_EQ(WaitForHostsStatus(status_file(), before, 100ms, 10ms).error().message(),
            "status file: ok is not a boolean");
}

TEST_F(HostsTrigger, Elevation) {
  WriteScript(root() / "program", "touch '" + (root() / "ran").string() + "'\nexit 3\n");

  FakeElevation("exec \"$@\"\n");
  EXPECT_TRUE(RunElevated(root() / "program", {}, 10s));  // its own exit code is not examined
  EXPECT_TRUE(fs::exists(root() / "ran"));

  FakeElevation("echo dismissed\nexit 126\n");
  auto declined = RunElevated(root() / "program", {}, 10s);
  ASSERT_FALSE(declined);
  EXPECT_TRUE(platform::IsDeclinedElevation(declined.error()));
  EXPECT_EQ(declined.error().message(), "elevation declined");

  FakeElevation("echo not authorized\nexit 127\n");
  auto failed = RunElevated(root() / "program", {}, 10s);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(platform::IsDeclinedElevation(failed.error()));
  EXPECT_EQ(failed.error().message(), "elevated run failed: exit status 127 (not authorized\n)");
}

TEST_F(HostsTrigger, DeclinedInstallation) {
  FakeElevation("exit 126\n");
  auto s = RefreshHostsFor(config(), Short());
  ASSERT_FALSE(s);
  EXPECT_TRUE(platform::IsDeclinedElevation(s.error()));
  EXPECT_EQ(s.error().message(), platform::DeclinedElevation().message());
}

TEST_F(HostsTrigger, FailedInstallation) {
  FakeElevation("echo no agent\nexit 127\n");
  EXPECT_EQ(RefreshHostsFor(config(), Short()).error().message(),
            "hosts task install failed: elevated run failed: exit status 127 (no agent\n)");
}

TEST_F(HostsTrigger, StoredTaskRunsWithoutElevation) {
  FakeElevation("echo must not be asked\nexit 127\n");
  FakeHelper(R"({"ok":true,"exitCode":0})");
  StoreGoodTask();
  EXPECT_TRUE(RefreshHostsFor(config(), Short()));
  EXPECT_EQ(ReadText(root() / "helper.log"), "refresh --config " + config().string() + "\n");
}

TEST_F(HostsTrigger, HelperFailureIsReported) {
  FakeHelper(R"({"ok":false,"error":"","exitCode":5})");
  StoreGoodTask();
  EXPECT_EQ(RefreshHostsFor(config(), Short()).error().message(),
            "hosts update failed: exit code 5");
}

TEST_F(HostsTrigger, TaskThatCannotRunIsRepaired) {
  // The stored task names this helper, but the helper cannot be started
  // until the elevated installation has put it right.
  FakeHelper(R"({"ok":true})");
  fs::permissions(task_program(), fs::perms(0644));
  StoreGoodTask();
  // The installation runs the task it stored, and only that run is waited
  // for.
  FakeElevation("echo \"$*\" >>'" + (root() / "elevate.log").string() + "'\nchmod 0755 '" +
                task_program().string() + "'\n'" + task_program().string() + "' refresh\n");
  EXPECT_TRUE(RefreshHostsFor(config(), Short()));
  EXPECT_EQ(ReadText(root() / "elevate.log"),
            helper().string() + " task-install --config " + config().string() + "\n");
  EXPECT_EQ(ReadText(root() / "helper.log"), "refresh\n");

  // A repair that is declined.
  fs::permissions(task_program(), fs::perms(0644));
  FakeElevation("exit 126\n");
  EXPECT_EQ(RefreshHostsFor(config(), Short()).error().message(),
            platform::DeclinedElevation().message());

  // A repair that does not help: no run reports.
  FakeElevation("exit 0\n");
  EXPECT_EQ(RefreshHostsFor(config(), Short()).error().message(),
            "hosts update failed: timed out waiting for hosts update");
}

// A task that is missing is stored by the elevated installation, whose own
// run is the only one.
TEST_F(HostsTrigger, AMissingTaskIsInstalledAndItsRunIsTheOnlyOne) {
  FakeHelper(R"({"ok":true})");
  FakeElevation("'" + task_program().string() + "' refresh --config '" + config().string() + "'\n");
  EXPECT_TRUE(RefreshHostsFor(config(), Short()));
  EXPECT_EQ(ReadText(root() / "helper.log"), "refresh --config " + config().string() + "\n");
}

// A failed refresh is owed until one succeeds: at the next change's refresh
// or at the agent's start. A declined prompt owes nothing.
TEST_F(HostsTrigger, AFailedRefreshIsOwedUntilOneSucceeds) {
  const fs::path owed = root() / "agent" / "hosts_pending";
  StoreGoodTask();
  EXPECT_TRUE(RetryOwedHostsRefresh(config(), {}, Short())) << "nothing owed";
  EXPECT_FALSE(fs::exists(root() / "helper.log")) << "and nothing run";

  FakeHelper(R"({"ok":false,"error":"timed out","exitCode":1})");
  EXPECT_EQ(RefreshHostsOwing(config(), Short()).error().message(),
            "hosts update failed: timed out");
  EXPECT_EQ(ReadText(owed), "hosts update failed: timed out\n");
  EXPECT_FALSE(RetryOwedHostsRefresh(config(), {}, Short())) << "still failing";
  EXPECT_TRUE(fs::exists(owed));

  FakeHelper(R"({"ok":true,"exitCode":0})");
  EXPECT_TRUE(RetryOwedHostsRefresh(config(), {}, Short()));
  EXPECT_FALSE(fs::exists(owed));

  StoreTask(root() / "another-helper", {"refresh"});
  FakeElevation("exit 126\n");
  EXPECT_EQ(RefreshHostsOwing(config(), Short()).error().message(),
            platform::DeclinedElevation().message());
  EXPECT_FALSE(fs::exists(owed));
}

// An agent that ended between a saved change and the helper's run left no
// marker: at the next start the hosts file is compared with the sites, and
// the trust store with the authority when a site uses HTTPS.
TEST_F(HostsTrigger, AHostsFileThatDiffersFromTheSitesIsRefreshedAtTheStart) {
  const fs::path hosts = root() / "hosts";
  testing::ScopedEnv hosts_file("ZENTROVA_HOSTS_FILE", hosts.string());
  testing::ScopedEnv trust_dir("ZENTROVA_TRUST_DIR", (root() / "trust").string());
  config::Config doc;
  doc.sites.resize(2);
  doc.sites[0].domains = {"Blog.test", "www.blog.test", "bad name"};
  doc.sites[1].domains = {"shop.test"};
  const std::string block =
      "# --- Zentrova hosts START - don't edit inside this---\r\n"
      "127.0.0.1 blog.test # Zentrova\r\n"
      "127.0.0.1 shop.test # Zentrova\r\n"
      "127.0.0.1 www.blog.test # Zentrova\r\n"
      "# --- Zentrova hosts END ---\r\n";
  FakeHelper(R"({"ok":true,"exitCode":0})");
  StoreGoodTask();
  auto runs = [&] {
    std::error_code ec;
    return fs::exists(root() / "helper.log", ec)
               ? Split(ReadText(root() / "helper.log"), '\n').size() - 1
               : 0;
  };
  struct Case {
    const char* name;
    std::string hosts;
    bool https;
    bool runs;
  };
  const Case cases[] = {
      {"the block maps every site", "127.0.0.1 localhost\n" + block, false, false},
      {"a site is missing",
       "127.0.0.1 localhost\n" + block.substr(0, block.find("127.0.0.1 shop")) +
           "# --- Zentrova hosts END ---\r\n",
       false, true},
      {"no block", "127.0.0.1 localhost\n", false, true},
      {"HTTPS, the authority not trusted", block, true, true},
  };
  for (const Case& c : cases) {
    WriteText(hosts, c.hosts);
    doc.sites[0].ssl.enabled = c.https;
    const size_t before = runs();
    EXPECT_TRUE(RetryOwedHostsRefresh(config(), doc, Short())) << c.name;
    EXPECT_EQ(runs() > before, c.runs) << c.name;
  }
  // A removed site is still in the block.
  WriteText(hosts, block);
  doc.sites.pop_back();
  size_t before = runs();
  EXPECT_TRUE(RetryOwedHostsRefresh(config(), doc, Short()));
  EXPECT_EQ(runs(), before + 1) << "a removed site";

  // Without the task nothing is run (no consent prompt at a start).
  FakeElevation("echo must not be asked\nexit 127\n");
  fs::remove(root() / "tasks" / "Zentrova" / "HostsUpdate.task");
  before = runs();
  EXPECT_TRUE(RetryOwedHostsRefresh(config(), doc, Short()));
  EXPECT_EQ(runs(), before);
}

}  // namespace
}  // namespace zentrova::sites
