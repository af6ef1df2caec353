// The agent API's route table: every path with the method it takes and what
// another method gets. The registration the entry uses must give exactly this
// table, and the built agent must serve every row of it, so a route cannot
// vanish or change its method unnoticed. A package that adds routes adds its
// rows here.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/app_root.h"
#include "config/store.h"
#include "httpx/frame.h"
#include "platform/process.h"
#include "proxyctl/proxy_control.h"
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
    {"/v1/webengine/start", "POST", kUsePost},
    {"/v1/webengine/stop", "POST", kUsePost},
    {"/v1/webengine/port", "POST", kUsePost},
    {"/v1/dbengine/start", "POST", kUsePost},
    {"/v1/dbengine/stop", "POST", kUsePost},
    {"/v1/dbengine/port", "POST", kUsePost},
    {"/v1/mailengine/start", "POST", kUsePost},
    {"/v1/mailengine/stop", "POST", kUsePost},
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
    {"/v1/instances/database-account", "GET", kNotAllowed},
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
};

TEST(AgentRoutes, TheEntrysRegistrationIsTheTable) {
  httpx::Mux mux;
  config::Store store(config::ExecutableDir());
  phpmyadmin::Service phpmyadmin(store);
  jobs::Table jobs;
  RegisterAgentRoutes(mux, {.proxy = std::make_shared<UnusedProxy>(),
                            .release_api_port = [] {},
                            .phpmyadmin = phpmyadmin,
                            .jobs = jobs,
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
  if (run->status.code != 0) return "curl failed: " + run->err + run->out;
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
  std::string refused;
  for (size_t i = 0; i < transfers.size(); ++i) refused += "Forbidden: another account\n\n403\n";
  EXPECT_EQ(CurlAs("nobody", transfers), refused);

  EXPECT_FALSE(agent.WaitExit(0ms).has_value()) << "another account must not end the agent";
  EXPECT_EQ(testing::StateOf(config_file), before);

  const std::string session = CurlAs("daemon", {{base + "/v1/health"}, {base + "/v1/status"}});
  EXPECT_TRUE(session.starts_with("{\"ok\":true}\n\n200\n")) << session;
  EXPECT_TRUE(session.ends_with("\n200\n")) << session;
  EXPECT_EQ(testing::Http(port, "GET", "/v1/health").status, 200);
}

}  // namespace
}  // namespace zentrova
