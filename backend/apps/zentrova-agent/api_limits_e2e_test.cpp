// The agent's API under load from a local user: the agent runs as an
// unprivileged user with a low process limit, so a thread per connection
// would run out long before the connections do.

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"
#include "platform/process.h"
#include "testing/agent_process.h"
#include "testing/test_support.h"

namespace zentrova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::UniqueFd;
using testing::Http;

constexpr int kIdleConnections = 300;

// Sets the agent's soft process limit from a process of the agent's own user:
// the tests' root may lack the capability to change another user's limits.
void SetSoftProcessLimit(int pid, int soft, int hard) {
  platform::SpawnOptions options;
  options.program = "/usr/bin/setpriv";
  options.args = {"--reuid=nobody",
                  "--regid=nogroup",
                  "--clear-groups",
                  "--",
                  "/usr/bin/prlimit",
                  "--pid=" + std::to_string(pid),
                  "--nproc=" + std::to_string(soft) + ":" + std::to_string(hard)};
  auto run = platform::RunCommand(options, 10s);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->status.code, 0) << run->err;
}

// Whether the agent's API handler threads have all ended within the bound.
bool WaitForNoApiThread(int pid, std::chrono::milliseconds bound) {
  return testing::WaitUntil(
      bound,
      [pid] {
        int handlers = 0;
        std::error_code ec;
        for (const auto& task :
             fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
          if (testing::ReadText(task.path() / "comm") == "api-handler\n") ++handlers;
        }
        return !ec && handlers == 0;
      },
      20ms);
}

TEST(ApiLimitsTest, IdleConnectionsAndNoThreadLeftDoNotEndTheAgent) {
  testing::TempDir dir;
  const fs::path& root = dir.path();
  testing::InstallAgent(root, ZENTROVA_AGENT_BINARY);
  int port = testing::FreePort();
  testing::WriteText(root / "Zentrova.yaml", "daemon:\n    apiPort: " + std::to_string(port) +
                                                 "\n    requireToken: false\n");
  const passwd* nobody = ::getpwnam("nobody");
  const group* nogroup = ::getgrnam("nogroup");
  ASSERT_TRUE(nobody && nogroup);
  ASSERT_EQ(::chown(root.c_str(), nobody->pw_uid, nogroup->gr_gid), 0);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), nobody->pw_uid, nogroup->gr_gid), 0) << entry.path();
  }

  // Room for the agent's own threads (the proxy runs one per core), far
  // below one per idle connection.
  int nproc = static_cast<int>(std::thread::hardware_concurrency()) + 32;
  ASSERT_LT(nproc, kIdleConnections);
  // Idle API threads end soon, so that a request later needs a new one.
  testing::AgentProcess agent(
      root, {"ZENTROVA_API_THREAD_IDLE_MS=100"},
      {"/usr/bin/prlimit", "--nproc=" + std::to_string(nproc), "--", "/usr/bin/setpriv",
       "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  ASSERT_TRUE(testing::WaitForPort(port, 10s)) << agent.Stderr();

  std::vector<UniqueFd> idle;
  for (int i = 0; i < kIdleConnections; ++i) idle.push_back(testing::ConnectLoopback(port));
  // Accepted after every idle one (the listen queue is served in order).
  auto health = Http(port, "GET", "/v1/health");
  ASSERT_EQ(health.status, 200) << health.error << agent.Stderr();
  EXPECT_EQ(health.body, "{\"ok\":true}\n");
  ASSERT_FALSE(agent.WaitExit(0ms)) << agent.Stderr();

  // The same connections, each now holding a begun head (those the bound
  // closed fail to send): new clients still get in, one after another.
  for (const auto& fd : idle) (void)::send(fd.get(), "G", 1, MSG_NOSIGNAL);
  for (int i = 0; i < 24; ++i) {
    auto probe = Http(port, "GET", "/v1/health");
    ASSERT_EQ(probe.status, 200) << "probe " << i << ": " << probe.error << agent.Stderr();
  }

  // No thread can be started at all: once the API's idle threads have
  // ended, the request is refused, the agent lives.
  SetSoftProcessLimit(agent.pid(), 1, nproc);
  ASSERT_TRUE(WaitForNoApiThread(agent.pid(), 10s)) << agent.Stderr();
  auto refused = Http(port, "GET", "/v1/health");
  EXPECT_EQ(refused.status, 503) << refused.error << agent.Stderr();
  EXPECT_EQ(refused.body, "Service Unavailable\n");
  EXPECT_EQ(refused.header("connection"), "close");
  SetSoftProcessLimit(agent.pid(), nproc, nproc);
  EXPECT_EQ(Http(port, "GET", "/v1/health").status, 200) << agent.Stderr();
  EXPECT_FALSE(agent.WaitExit(0ms)) << agent.Stderr();
  EXPECT_NE(testing::ReadText(root / "logs" / "agent" / "agent.log")
                .find("api: no thread for a request, answered 503: "),
            std::string::npos)
      << agent.Stderr();
}

}  // namespace
}  // namespace zentrova
