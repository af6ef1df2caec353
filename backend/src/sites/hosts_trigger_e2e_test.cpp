// The agent's trigger with the built helper, as root (no prompt), in a
// private mount namespace whose /etc/hosts is a private copy
// (scripts/in-private-hosts.sh): the helper writes the real path, which is a
// mount point there as in a container, and the system's resolver reads it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "base/strings.h"
#include "platform/process.h"
#include "platform/tasks.h"
#include "sites/hosts_trigger.h"
#include "testing/test_support.h"

namespace zentrova::sites {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadText;
using testing::WriteText;

std::string Resolve(const std::string& name) { return testing::ResolveHost(name); }

// Whether a process runs the program at `exe`.
bool Running(const fs::path& exe) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    auto target = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && target == exe) return true;
  }
  return false;
}

class HostsTriggerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ZENTROVA_PRIVATE_HOSTS") == nullptr) {
      GTEST_SKIP() << "needs a private /etc/hosts: run through scripts/in-private-hosts.sh";
    }
    fs::create_directories(root() / "agent");
    fs::copy_file(ZENTROVA_HOSTS_BINARY, helper());
    WriteText(root() / "Zentrova.yaml",
              "sites:\n"
              "  - id: one\n    domains: [Alpha-Site.test, beta.test, \"not valid\", localhost]\n"
              "  - id: two\n    domains: [www.beta.test]\n");
    ::setenv("ZENTROVA_TASK_DIR", (root() / "tasks").c_str(), 1);
    for (const char* name : {"ZENTROVA_HOSTS_FILE", "ZENTROVA_ELEVATE"}) ::unsetenv(name);
  }

  void TearDown() override {
    // The task's own run after installation may still be finishing.
    testing::WaitUntil(
        30s,
        [&] {
          return !Running(helper()) && !Running(root() / "tasks" / "programs" / "zentrova-hosts");
        },
        20ms);
  }

  fs::path root() const { return dir_.path(); }
  fs::path helper() const { return root() / "agent" / "zentrova-hosts"; }

 private:
  testing::TempDir dir_;
};

TEST_F(HostsTriggerE2E, SiteDomainsReachTheHostsFile) {
  std::string before = ReadText("/etc/hosts");
  ASSERT_EQ(Resolve("beta.test"), "");
  ASSERT_FALSE(platform::ReadTask(platform::kHostsTask));

  // First change: the task is installed, run, and its status awaited.
  ASSERT_TRUE(RefreshHostsFor(root() / "Zentrova.yaml"));
  EXPECT_TRUE(ScheduledTaskOK(platform::kHostsTask,
                              root() / "tasks" / "programs" / "zentrova-hosts",
                              root() / "Zentrova.yaml"));
  for (const char* name : {"alpha-site.test", "beta.test", "www.beta.test"}) {
    EXPECT_EQ(Resolve(name), "127.0.0.1") << name;
  }
  std::string after = ReadText("/etc/hosts");
  EXPECT_TRUE(after.starts_with(before));
  EXPECT_NE(after.find("127.0.0.1 Alpha-Site.test # Zentrova\r\n"), std::string::npos);
  EXPECT_EQ(after.find("not valid"), std::string::npos);

  // A later change runs the stored task and replaces the block.
  WriteText(root() / "Zentrova.yaml", "sites:\n  - id: two\n    domains: [gamma.test]\n");
  ASSERT_TRUE(RefreshHostsFor(root() / "Zentrova.yaml"));
  EXPECT_EQ(Resolve("gamma.test"), "127.0.0.1");
  EXPECT_EQ(Resolve("beta.test"), "");
  EXPECT_EQ(ReadText("/etc/hosts"),
            before +
                "\r\n# --- Zentrova hosts START - don't edit inside this---\r\n"
                "127.0.0.1 gamma.test # Zentrova\r\n# --- Zentrova hosts END ---\r\n");
}

}  // namespace
}  // namespace zentrova::sites
