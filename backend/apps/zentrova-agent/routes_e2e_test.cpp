// The agent API's route table: every path with the method it takes and what
// another method gets. The registration the entry uses must give exactly this
// table, and the built agent must serve every row of it, so a route cannot
// vanish or change its method unnoticed. A package that adds routes adds its
// rows here.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "config/app_root.h"
#include "config/store.h"
#include "engines/engines.h"
#include "httpx/frame.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "proxyctl/proxy_control.h"
#include "serverctl/registry.h"
#include "serverctl/started.h"
#include "testing/agent_process.h"
#include "testing/test_support.h"
#include "zentrova-agent/routes.h"

namespace zentrova {
namespace {

using namespace std::chrono_literals;

constexpr char kUsePost[] = "use POST";
constexpr char kNotAllowed[] = "method not allowed\n";

struct RouteRow {
  std::string path;
  std::string method;   // "any", "GET" or "POST"
  std::string refused;  // the 405 body another method gets; "" for "any"
};

// In registration order.
const std::vector<RouteRow> kAgentRoutes = {
    {"/v1/agent/exit", "POST", kUsePost},
    {"/v1/agent/restart", "POST", kUsePost},
    {"/v1/dbengine/start", "POST", kUsePost},
    {"/v1/dbengine/stop", "POST", kUsePost},
    {"/v1/dbengine/port", "POST", kUsePost},
    {"/v1/instances/database-account", "GET", kNotAllowed},
    {"/v1/webengine/start", "POST", kUsePost},
    {"/v1/webengine/stop", "POST", kUsePost},
    {"/v1/webengine/port", "POST", kUsePost},
    {"/v1/mailengine/start", "POST", kUsePost},
    {"/v1/mailengine/stop", "POST", kUsePost},
    {"/v1/mailengine/inbox-open", "POST", kUsePost},
    {"/v1/cacheengine/start", "POST", kUsePost},
    {"/v1/cacheengine/stop", "POST", kUsePost},
    {"/v1/cacheengine/port", "POST", kUsePost},
    {"/v1/sites/add-new", "POST", kNotAllowed},
    {"/v1/sites/edit", "POST", kNotAllowed},
    {"/v1/sites/remove", "POST", kNotAllowed},
    {"/v1/sites/node/switch", "POST", kNotAllowed},
    {"/v1/instances/edit-metadata", "POST", kNotAllowed},
    {"/v1/instances/add-new", "POST", kNotAllowed},
    {"/v1/instances/remove-webserver", "POST", kNotAllowed},
    {"/v1/instances/php/switch", "POST", kUsePost},
    {"/v1/instances/mail/assign", "POST", kUsePost},
    {"/v1/databases/phpmyadmin-open", "POST", kUsePost},
    {"/v1/databases/phpmyadmin-status", "GET", kNotAllowed},
    {"/v1/databases/phpmyadmin-stop", "POST", kUsePost},
    {"/v1/databases/phpmyadmin-restart", "POST", kUsePost},
    {"/v1/jobs/list", "any", ""},
    {"/v1/jobs/remove", "any", ""},
    {"/v1/jobs/cancel", "any", ""},
    {"/v1/runtimes/search-installed", "any", ""},
    {"/v1/runtimes/get-binaries-config", "any", ""},
    {"/v1/runtimes/remove-binary", "POST", kNotAllowed},
    {"/v1/runtimes/list-with-remote", "any", ""},
    {"/v1/runtimes/install-binary", "POST", kNotAllowed},
    {"/v1/runtimes/custom-catalog", "any", ""},
    {"/v1/runtimes/custom-catalog/init", "POST", kNotAllowed},
    {"/v1/runtimes/catalog-config", "any", ""},
    {"/v1/runtimes/catalog-config/set", "POST", kNotAllowed},
    {"/v1/runtimes/catalog-config/disable", "POST", kNotAllowed},
    {"/v1/runtimes/catalog-fetch", "any", ""},
    {"/v1/theme/change-theme", "POST", kUsePost},
    {"/v1/preferences/localhost/update", "POST", kUsePost},
    {"/v1/preferences/startup/update", "POST", kUsePost},
    {"/v1/preferences/startup-restore/status", "GET", kNotAllowed},
    {"/v1/preferences/close/update", "POST", kUsePost},
    {"/v1/preferences/lan/update", "POST", kUsePost},
    {"/v1/apps/terminals", "GET", kNotAllowed},
    {"/v1/apps/logs-editors", "GET", kNotAllowed},
    {"/v1/apps/code-editors", "GET", kNotAllowed},
    {"/v1/preferences/preferred-apps/update", "POST", kUsePost},
    {"/v1/terminals", "GET", kNotAllowed},
    {"/v1/terminals/open", "POST", kUsePost},
    {"/v1/terminals/cli/install-path", "POST", kUsePost},
    {"/v1/updates/check", "GET", kNotAllowed},
    {"/v1/updates/download", "POST", kNotAllowed},
    {"/v1/updates/install", "POST", kNotAllowed},
    {"/v1/analytics/settings", "any", ""},
    {"/v1/analytics/preview", "GET", kNotAllowed},
    {"/v1/analytics/notice-seen", "POST", kUsePost},
    {"/v1/health", "any", ""},
    {"/v1/status", "any", ""},
    {"/v1/openfile", "POST", kNotAllowed},
    {"/v1/openproject", "POST", kNotAllowed},
    {"/v1/config/reload", "any", ""},
};

// One line per route, so a difference names the route that differs.
std::string Line(const RouteRow& row) {
  if (row.refused.empty()) return row.path + " " + row.method;
  std::string body = row.refused;
  if (body.ends_with('\n')) body.replace(body.size() - 1, 1, "\\n");
  return row.path + " " + row.method + ", else 405 \"" + body + "\"";
}

std::string RefusedBody(httpx::WrongMethod answer) {
  switch (answer) {
    case httpx::WrongMethod::kNone:
      return "";
    case httpx::WrongMethod::kNotAllowed:
      return kNotAllowed;
    case httpx::WrongMethod::kUsePost:
      return kUsePost;
  }
  return "?";
}

// Registration needs a proxy; listing the routes never calls it.
class UnusedProxy final : public proxyctl::ProxyControl {
 public:
  void Reload(const config::Config&) override {}
  proxyctl::ProxyHealth Health() const override { return {}; }
  void ForgetIdleConnections() override {}
};

TEST(AgentRoutes, TheEntrysRegistrationIsTheTable) {
  httpx::Mux mux;
  config::Store store(config::ExecutableDir());
  phpmyadmin::Service phpmyadmin(store);
  jobs::Table jobs;
  preferences::RestoreStatus restore;
  instances::CreationReservations reservations;
  fetch::OwnApiPort own_api;
  const serverctl::Registry registry = engines::All(store, nullptr);
  RegisterAgentRoutes(mux, {.proxy = std::make_shared<UnusedProxy>(),
                            .hand_over_api_listener =
                                [] { return Result<platform::UniqueFd>(platform::UniqueFd()); },
                            .phpmyadmin = phpmyadmin,
                            .jobs = jobs,
                            .restore = restore,
                            .reservations = reservations,
                            .own_api = own_api,
                            .engines = registry,
                            .config = store});
  std::vector<std::string> registered;
  for (const auto& route : mux.Routes()) {
    registered.push_back(Line({route.path, std::string(httpx::MethodName(route.method)),
                               RefusedBody(route.wrong_method)}));
  }
  std::vector<std::string> want;
  for (const auto& row : kAgentRoutes) want.push_back(Line(row));
  EXPECT_THAT(registered, ::testing::ElementsAreArray(want));
}

// Each registry holds its engines' own state: two registries (two agents in
// one program) share no instance lock, no start failure and no record of the
// servers started (one record, shared by a registry's engines), and ids are
// per engine.
TEST(AgentRoutes, TwoRegistriesKeepTheirEnginesStateApart) {
  config::Store store(config::ExecutableDir());
  const serverctl::Registry first = engines::All(store, nullptr);
  const serverctl::Registry second = engines::All(store, nullptr);
  std::set<const Mutex*> locks;
  for (const serverctl::EngineEntry& entry : first.All()) {
    SCOPED_TRACE(std::string(entry.kind.word()));
    ASSERT_NE(entry.state, nullptr);
    EXPECT_EQ(entry.state->kind(), entry.kind);
    Mutex& lock = entry.state->InstanceLock("same-id");
    EXPECT_EQ(&lock, &entry.state->InstanceLock("same-id"));
    EXPECT_NE(&lock, &second.Of(entry.kind).state->InstanceLock("same-id"));
    locks.insert(&lock);
    EXPECT_EQ(&entry.state->started(), &first.Started());
  }
  EXPECT_EQ(locks.size(), first.All().size());
  // A server the first registry's engines started (this test program stands
  // in for one) is theirs, never the second's.
  first.Started().Remember(serverctl::Kind{"db"}, "db-1", ::getpid());
  EXPECT_TRUE(first.Of(serverctl::Kind{"web"}).state->started().StartedForAny(::getpid()));
  EXPECT_TRUE(first.Started().StartedFor(serverctl::Kind{"db"}, "db-1", ::getpid()));
  EXPECT_FALSE(second.Started().StartedFor(serverctl::Kind{"db"}, "db-1", ::getpid()));
  EXPECT_FALSE(second.Started().StartedForAny(::getpid()));

  engines::WebState(first).RecordStartOutcome("web-1",
                                              Fail(ErrorKind::kInternal, "apache start: failed"));
  EXPECT_EQ(first.Of(serverctl::Kind{"web"}).last_start_failure("web-1"), "apache start: failed");
  EXPECT_EQ(second.Of(serverctl::Kind{"web"}).last_start_failure("web-1"), "");
}

// The built agent answers every route of the table: a route that takes one
// method refuses another exactly as listed (before its handler runs, so the
// probe changes nothing), and a route of any method reaches its handler with
// a method no route names.
TEST(AgentRoutes, TheAgentServesEveryRouteWithItsMethod) {
  testing::TempDir dir;
  testing::InstallAgent(dir.path(), ZENTROVA_AGENT_BINARY);
  const int port = testing::FreePort();
  testing::WriteText(dir.path() / "Zentrova.yaml", "daemon:\n    apiPort: " + std::to_string(port) +
                                                       "\n    requireToken: false\n");
  // The official catalogue (list-with-remote) is asked of a closed local port.
  testing::AgentProcess agent(
      dir.path(), {"ZENTROVA_SITE_URL=http://127.0.0.1:" + std::to_string(testing::FreePort())});
  ASSERT_TRUE(testing::WaitForPort(port, 10s)) << agent.Stderr();

  for (const auto& row : kAgentRoutes) {
    SCOPED_TRACE(Line(row));
    if (row.method == "any") {
      // The analytics settings route takes GET and POST and answers the
      // others itself; every other route of any method takes them all.
      const bool handler_picks = row.path == "/v1/analytics/settings";
      auto reply = testing::Http(port, handler_picks ? "GET" : "DELETE", row.path);
      EXPECT_NE(reply.status, 0) << reply.error;
      EXPECT_NE(reply.body, "404 page not found\n");
      EXPECT_NE(reply.body, kUsePost);
      EXPECT_NE(reply.body, kNotAllowed);
      continue;
    }
    auto reply = testing::Http(port, row.method == "POST" ? "GET" : "POST", row.path);
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.body, row.refused);
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
    // Only the error form carries nosniff; "use POST" never did.
    EXPECT_EQ(reply.has_header("x-content-type-options"), row.refused == kNotAllowed);
  }
  EXPECT_FALSE(agent.WaitExit(0ms).has_value()) << "the probes must not end the agent";
}

// curl run as `account` (setpriv, no other groups), with the transfers
// `transfers` (each a URL and its options, joined by --next): each prints
// its body, a line feed and its status line "<code>".
std::string CurlAs(const std::string& account,
                   const std::vector<std::vector<std::string>>& transfers) {
  platform::SpawnOptions options;
  options.program = "/usr/bin/setpriv";
  const std::string group = account == "nobody" ? "nogroup" : account;
  options.args = {"--reuid=" + account, "--regid=" + group, "--clear-groups", "--",
                  "/usr/bin/curl"};
  for (size_t i = 0; i < transfers.size(); ++i) {
    if (i > 0) options.args.push_back("--next");
    for (const char* arg : {"-sS", "--max-time", "10", "-w", "\n%{http_code}\n"}) {
      options.args.push_back(arg);
    }
    options.args.insert(options.args.end(), transfers[i].begin(), transfers[i].end());
  }
  auto run = platform::RunCommand(options, 60s);
  if (!run) return "curl: " + run.error().message();
  if (run->status.code != 0) return "curl failed: " + run->out + run->err;
  return run->out;
}

// Only root, the agent's own account and the session account reach the API.
// Another local account is refused on every route with a request the route
// would act on (the exit and restart routes included) and on a preflight,
// and nothing changes; the session account is answered.
TEST(AgentRoutes, AnotherAccountIsRefusedOnEveryRoute) {
  testing::TempDir dir;
  testing::InstallAgent(dir.path(), ZENTROVA_AGENT_BINARY);
  const int port = testing::FreePort();
  const auto config_file = dir.path() / "Zentrova.yaml";
  testing::WriteText(
      config_file, "daemon:\n    apiPort: " + std::to_string(port) + "\n    requireToken: false\n");
  testing::AgentProcess agent(
      dir.path(), {"ZENTROVA_SITE_URL=http://127.0.0.1:" + std::to_string(testing::FreePort()),
                   "ZENTROVA_SESSION_USER=daemon"});
  ASSERT_TRUE(testing::WaitForPort(port, 10s)) << agent.Stderr();
  const auto before = testing::StateOf(config_file);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);

  std::vector<std::vector<std::string>> transfers;
  for (const auto& row : kAgentRoutes) {
    if (row.method == "GET" || row.path == "/v1/analytics/settings") {
      transfers.push_back({base + row.path});
    } else {
      transfers.push_back(
          {"-X", "POST", "-H", "Content-Type: application/json", "-d", "{}", base + row.path});
    }
  }
  transfers.push_back({"-X", "OPTIONS", "-H", "Origin: zentrova://app", base + "/v1/health"});
  // Closed at the accept: no reply at all, not even a refusal.
  std::string closed;
  for (size_t i = 0; i < transfers.size(); ++i) closed += "\n000\n";
  const std::string other = CurlAs("nobody", transfers);
  EXPECT_TRUE(other.starts_with("curl failed: " + closed)) << other;

  EXPECT_FALSE(agent.WaitExit(0ms).has_value()) << "another account must not end the agent";
  EXPECT_EQ(testing::StateOf(config_file), before);

  const std::string session = CurlAs("daemon", {{base + "/v1/health"}, {base + "/v1/status"}});
  EXPECT_TRUE(session.starts_with("{\"ok\":true}\n\n200\n")) << session;
  EXPECT_TRUE(session.ends_with("\n200\n")) << session;
  EXPECT_EQ(testing::Http(port, "GET", "/v1/health").status, 200);
}

// Another account's connections are closed at the accept, before anything of
// them is read: a flood of them, each with a whole head announcing a large
// body, holds none of the API's places, and the session's requests are
// answered throughout.
TEST(AgentRoutes, AnotherAccountsConnectionsHoldNoPlace) {
  testing::TempDir dir;
  testing::InstallAgent(dir.path(), ZENTROVA_AGENT_BINARY);
  const int port = testing::FreePort();
  testing::WriteText(dir.path() / "Zentrova.yaml", "daemon:\n    apiPort: " + std::to_string(port) +
                                                       "\n    requireToken: false\n");
  testing::AgentProcess agent(dir.path(), {"ZENTROVA_SESSION_USER=daemon"});
  ASSERT_TRUE(testing::WaitForPort(port, 10s)) << agent.Stderr();
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);

  // The flood, from a child process of the other account: it opens the
  // connections, sends each a head, says how many it opened, waits for the
  // go, then counts those the agent has closed (within 5 s in all).
  constexpr int kFlood = 200;
  int opened_pipe[2], go_pipe[2], closed_pipe[2];
  ASSERT_EQ(::pipe2(opened_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(closed_pipe, O_CLOEXEC), 0);
  const std::string head =
      "POST /v1/sites/add-new HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nContent-Type: application/json\r\nContent-Length: 16000000\r\n\r\n{";
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(port));
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
        ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0) {
      ::_exit(2);
    }
    int fds[kFlood];
    int opened = 0;
    for (int& fd : fds) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) break;
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      ++opened;
    }
    (void)!::write(opened_pipe[1], &opened, sizeof opened);
    char go = 0;
    (void)!::read(go_pipe[0], &go, 1);
    int closed = 0;
    timespec start{}, now{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (int i = 0; i < opened; ++i) {
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      const long left =
          5000 - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
      pollfd p{.fd = fds[i], .events = POLLIN, .revents = 0};
      char byte = 0;
      if (::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0) == 1 &&
          ::recv(fds[i], &byte, 1, MSG_DONTWAIT) <= 0) {
        ++closed;
      }
    }
    (void)!::write(closed_pipe[1], &closed, sizeof closed);
    ::_exit(0);
  }
  ::close(opened_pipe[1]);
  ::close(go_pipe[0]);
  ::close(closed_pipe[1]);
  platform::UniqueFd opened_end(opened_pipe[0]), go_end(go_pipe[1]), closed_end(closed_pipe[0]);
  int opened = 0;
  ASSERT_EQ(::read(opened_end.get(), &opened, sizeof opened), static_cast<ssize_t>(sizeof opened));
  EXPECT_EQ(opened, kFlood);

  // While the flood's sockets are open, the session's requests are answered.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(testing::Http(port, "GET", "/v1/health").status, 200) << "request " << i;
  }
  const std::string session =
      CurlAs("daemon", {{"http://127.0.0.1:" + std::to_string(port) + "/v1/health"}});
  EXPECT_EQ(session, "{\"ok\":true}\n\n200\n");

  ASSERT_EQ(::write(go_end.get(), "g", 1), 1);
  int closed = 0;
  ASSERT_EQ(::read(closed_end.get(), &closed, sizeof closed), static_cast<ssize_t>(sizeof closed));
  EXPECT_EQ(closed, opened) << "every connection of the other account is closed at once";
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(agent.WaitExit(0ms).has_value()) << agent.Stderr();
}

}  // namespace
}  // namespace zentrova
