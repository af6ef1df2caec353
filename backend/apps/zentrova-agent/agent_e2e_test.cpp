// The agent program as a process: start-up, the API frame over a real socket,
// the routes of the entry, and the ways it ends.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/fd.h"
#include "platform/peer_account.h"
#include "testing/agent_process.h"
#include "testing/test_support.h"

namespace zentrova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Http;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

std::string ConfigYaml(int64_t api_port, bool require_token = false,
                       const std::string& token = "") {
  return "preferences:\n    theme: light\n    approot: /elsewhere\ndaemon:\n    apiPort: " +
         std::to_string(api_port) + "\n    requireToken: " + (require_token ? "true" : "false") +
         "\n    token: \"" + token + "\"\n";
}

using Agent = testing::AgentProcess;

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::InstallAgent(root(), ZENTROVA_AGENT_BINARY);
    port_ = testing::FreePort();
  }
  const fs::path& root() const { return dir_.path(); }
  std::string Log() { return ReadText(root() / "logs" / "agent" / "agent.log"); }

  std::unique_ptr<Agent> StartWithConfig(const std::string& yaml) {
    WriteText(root() / "Zentrova.yaml", yaml);
    auto agent = std::make_unique<Agent>(root());
    EXPECT_TRUE(testing::WaitForPort(port_, 10s)) << agent->Stderr();
    return agent;
  }

  TempDir dir_;
  int port_ = 0;
};

TEST_F(AgentTest, FrameOverARealSocket) {
  auto agent = StartWithConfig(ConfigYaml(port_));

  auto health = Http(port_, "GET", "/v1/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"ok\":true}\n");
  EXPECT_EQ(health.header("content-type"), "application/json");
  EXPECT_EQ(health.header("access-control-allow-origin"), "zentrova://app");
  EXPECT_EQ(health.header("access-control-allow-methods"), "GET, POST, OPTIONS");
  EXPECT_EQ(health.header("access-control-allow-headers"), "Content-Type, Authorization");
  EXPECT_EQ(health.header("access-control-max-age"), "86400");

  auto missing = Http(port_, "GET", "/v1/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(missing.header("access-control-allow-origin"), "zentrova://app");

  auto preflight = Http(port_, "OPTIONS", "/v1/not-registered", {{"Origin", "zentrova://app"}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.header("access-control-max-age"), "86400");

  auto get_exit = Http(port_, "GET", "/v1/agent/exit");
  EXPECT_EQ(get_exit.status, 405);
  EXPECT_EQ(get_exit.body, "use POST");

  EXPECT_EQ(Http(port_, "GET", "/v1/health", {{"Origin", "http://evil.test"}}).status, 403);
  EXPECT_EQ(
      Http(port_, "GET", "/v1/health", {{"Host", "evil.test:" + std::to_string(port_)}}).status,
      403);
  EXPECT_EQ(Http(port_, "POST", "/v1/agent/exit", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);

  auto reload = Http(port_, "GET", "/v1/config/reload");
  EXPECT_EQ(reload.status, 200);
  EXPECT_EQ(reload.body, "{\"ok\":true}\n");
  EXPECT_EQ(reload.header("content-type"), "text/plain; charset=utf-8");

  auto status = Http(port_, "GET", "/v1/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("\"apiPort\":" + std::to_string(port_)), std::string::npos)
      << status.body;
  EXPECT_NE(status.body.find("\"approot\":\"" + root().string() + "\""), std::string::npos)
      << status.body;

  // The runtime registry and the job table are served.
  auto binaries = Http(port_, "GET", "/v1/runtimes/get-binaries-config");
  EXPECT_EQ(binaries.status, 200);
  EXPECT_EQ(binaries.body, "{\"binaries\":[],\"ok\":true}\n");
  auto jobs = Http(port_, "GET", "/v1/jobs/list");
  EXPECT_EQ(jobs.status, 200);
  EXPECT_EQ(jobs.body, "{\"jobs\":[]}\n");

  EXPECT_FALSE(agent->WaitExit(0ms)) << "the refused and GET exits must not end the agent";
}

// The entry hands its API's port to the packages that fetch: a catalogue
// address on the agent's own port is refused before anything is sent.
TEST_F(AgentTest, ACatalogueAddressOnTheAgentsOwnApiIsRefused) {
  auto agent = StartWithConfig(ConfigYaml(port_));
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/v1/config/reload";
  auto set =
      Http(port_, "POST", "/v1/runtimes/catalog-config/set", {}, "{\"url\":\"" + url + "\"}");
  EXPECT_EQ(set.status, 400);
  EXPECT_EQ(set.body, "invalid catalog URL: Get \"" + url + "\": refused: 127.0.0.1 port " +
                          std::to_string(port_) + " is the agent's own API\n");
}

TEST_F(AgentTest, TokenRequired) {
  auto agent = StartWithConfig(ConfigYaml(port_, true, "s3cret"));
  EXPECT_EQ(Http(port_, "GET", "/v1/health", {{"Authorization", "Bearer s3cret"}}).status, 200);
  auto refused = Http(port_, "GET", "/v1/health");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "Unauthorized\n");
  EXPECT_EQ(Http(port_, "GET", "/v1/health", {{"Authorization", "Bearer other"}}).status, 401);
  EXPECT_EQ(Http(port_, "OPTIONS", "/v1/health").status, 204);
}

// A token changed in the file counts from the request after the change is
// committed: by the reload route, or by any route that changes the
// configuration (it reads the file afresh).
TEST_F(AgentTest, ChangedTokenCountsFromTheNextRequest) {
  auto agent = StartWithConfig(ConfigYaml(port_, true, "first"));
  auto bearer = [](const std::string& token) {
    return std::map<std::string, std::string>{{"Authorization", "Bearer " + token}};
  };
  struct Step {
    std::string token;
    std::string method, target, body;  // the route that commits it
  };
  const Step steps[] = {
      {"second", "GET", "/v1/config/reload", ""},
      {"third", "POST", "/v1/theme/change-theme", R"({"theme":"dark"})"},
  };
  std::string current = "first";
  for (const auto& step : steps) {
    SCOPED_TRACE(step.target);
    WriteText(root() / "Zentrova.yaml", ConfigYaml(port_, true, step.token));
    EXPECT_EQ(Http(port_, "GET", "/v1/health", bearer(step.token)).status, 401)
        << "an edit of the file alone changes nothing";
    EXPECT_EQ(Http(port_, step.method, step.target, bearer(current), step.body).status, 200);
    EXPECT_EQ(Http(port_, "GET", "/v1/health", bearer(step.token)).status, 200);
    EXPECT_EQ(Http(port_, "GET", "/v1/health", bearer(current)).status, 401);
    current = step.token;
  }
}

TEST_F(AgentTest, ExitRouteRunsCleanUpAndEndsWithZero) {
  auto agent = StartWithConfig(ConfigYaml(port_));
  auto res = Http(port_, "POST", "/v1/agent/exit");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  EXPECT_EQ(agent->WaitExit(10s), 0);
  std::string log = Log();
  EXPECT_NE(log.find("Zentrova Agent listening at http://127.0.0.1:" + std::to_string(port_)),
            std::string::npos);
  auto start = log.find("Zentrova Agent cleanup starting...");
  ASSERT_NE(start, std::string::npos) << log;
  EXPECT_NE(log.find("Zentrova Agent cleanup complete", start), std::string::npos) << log;
  // Log lines carry the date and time prefix: "2026/12/14 13:05:09 ".
  EXPECT_TRUE(log.size() > 20 && log[4] == '/' && log[7] == '/' && log[10] == ' ' && log[13] == ':')
      << log;
}

TEST_F(AgentTest, TerminateRequestRunsCleanUpAndEndsWithZero) {
  auto agent = StartWithConfig(ConfigYaml(port_));
  ::kill(agent->pid(), SIGTERM);
  EXPECT_EQ(agent->WaitExit(10s), 0);
  std::string log = Log();
  EXPECT_NE(log.find("Zentrova Agent shutting down..."), std::string::npos) << log;
  EXPECT_NE(log.find("Zentrova Agent cleanup complete"), std::string::npos) << log;
}

TEST_F(AgentTest, SecondAgentOnTheSameRootLeavesBeforeItTouchesAnything) {
  auto first = StartWithConfig(ConfigYaml(port_));
  Agent second(root());
  EXPECT_EQ(second.WaitExit(10s), 1);
  const std::string err = second.Stderr();
  EXPECT_NE(err.find("another Zentrova agent is already running for " + root().string() +
                     " (it holds " + (root() / "conf/agent.lock").string() + ")"),
            std::string::npos)
      << err;
  // Nothing after the configuration ran: no migration, no proxy, no API.
  for (const char* later : {"migration", "router", "listening", "phpMyAdmin"}) {
    EXPECT_EQ(err.find(later), std::string::npos) << later << " in " << err;
  }
  EXPECT_EQ(Http(port_, "GET", "/v1/health").status, 200) << "the first agent keeps serving";
}

// An agent killed while it wrote the configuration leaves a temporary file
// beside it: the next start removes it, never a link named like one nor
// what that link names.
TEST_F(AgentTest, StartRemovesTemporaryFilesOfUnfinishedWrites) {
  WriteText(root() / ".Zentrova.yaml.tmp-abc123", "half a document");
  WriteText(root() / ".binaries.yaml.tmp-0123456789ab", "half a list");
  TempDir elsewhere;
  const fs::path target = elsewhere.path() / "precious.txt";
  WriteText(target, "precious\n");
  fs::create_symlink(target, root() / ".Zentrova.yaml.tmp-def456");

  auto agent = StartWithConfig(ConfigYaml(port_));
  EXPECT_FALSE(fs::exists(root() / ".Zentrova.yaml.tmp-abc123"));
  EXPECT_FALSE(fs::exists(root() / ".binaries.yaml.tmp-0123456789ab"));
  EXPECT_TRUE(fs::is_symlink(root() / ".Zentrova.yaml.tmp-def456"));
  EXPECT_EQ(ReadText(target), "precious\n");
  EXPECT_NE(Log().find("removed " + (root() / ".Zentrova.yaml.tmp-abc123").string() +
                       ", left by an unfinished write"),
            std::string::npos)
      << Log();
}

TEST_F(AgentTest, SecondAgentEndsWithOneWhenTheApiPortIsTaken) {
  auto first = StartWithConfig(ConfigYaml(port_));
  // Another root folder, the same API port.
  TempDir other;
  testing::InstallAgent(other.path(), ZENTROVA_AGENT_BINARY);
  WriteText(other.path() / "Zentrova.yaml", ConfigYaml(port_));
  Agent second(other.path());
  EXPECT_EQ(second.WaitExit(10s), 1);
  std::string want = "agent http server failed: listen tcp 127.0.0.1:" + std::to_string(port_) +
                     ": bind: address already in use";
  EXPECT_NE(second.Stderr().find(want), std::string::npos) << second.Stderr();
  EXPECT_EQ(Http(port_, "GET", "/v1/health").status, 200) << "the first agent keeps serving";
}

// A document like the one an agent runs on: a web server, a database and
// two sites (their programs need not exist for these steps).
std::string RunningYaml(int api_port, const fs::path& root) {
  std::string text = R"(preferences:
    theme: light
daemon:
    apiPort: {PORT}
    requireToken: false
    token: ""
sites:
    - id: site-a
      name: A
      path: {ROOT}/sites/a
      domains: [a.test]
      webServerId: web-default
    - id: site-b
      name: B
      path: {ROOT}/sites/b
      domains: [b.test]
      webServerId: web-default
webServers:
    - id: web-default
      name: Apache
      type: apache
      version: "2.4"
      configPath: {ROOT}/instances/web/conf/httpd.conf
      binPath: {ROOT}/bin/apache/bin/httpd
      ports:
          http: 18080
      php:
          enabled: false
          mode: module
          binPath: ""
          iniPath: ""
          version: ""
databases:
    - id: db-default
      name: MariaDB
      type: mariadb
      version: "10.11"
      port: 13306
      binPath: {ROOT}/bin/mariadb/bin/mariadbd
)";
  for (size_t at; (at = text.find("{ROOT}")) != std::string::npos;) {
    text.replace(at, 6, root.string());
  }
  text.replace(text.find("{PORT}"), 6, std::to_string(api_port));
  return text;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A file the agent cannot run on: the start refuses it (the agent ends with
// one, naming the problem and its line), a reload answers 400 with the same
// and keeps what runs, the next change answers an error, and the file stays
// byte for byte as it was. An empty or shortened file is never taken for a
// missing one.
TEST_F(AgentTest, DamagedConfigurationsAreRefusedAndNeverWrittenOver) {
  const fs::path file = root() / "Zentrova.yaml";
  const std::string sound = RunningYaml(port_, root());
  const std::string api = "apiPort: " + std::to_string(port_) + "\n";
  struct Case {
    std::string name;
    std::string text;
    std::string problem;  // after "config: <file> is refused: "; empty: any refusal
  } cases[] = {
      {"empty", "", "line 1: the document is empty"},
      {"cut in half", sound.substr(0, sound.size() / 2), ""},
      {"no daemon section", "sites: []\n",
       "line 1: no daemon section (daemon: apiPort: 1024-65535)"},
      {"apiPort 0", "daemon:\n    apiPort: 0\n", "line 2: daemon: apiPort 0 is outside 1024-65535"},
      {"web server without configPath",
       Replaced(sound, "      configPath: " + root().string() + "/instances/web/conf/httpd.conf\n",
                ""),
       "line 19: web server web-default has no configPath"},
      {"two sites with one id", Replaced(sound, "- id: site-b", "- id: site-a"),
       "line 13: a second site with the id site-a (the first at line 8)"},
      {"a site on a missing web server",
       Replaced(sound, "[b.test]\n      webServerId: web-default",
                "[b.test]\n      webServerId: web-gone"),
       "line 13: site site-b names the web server web-gone, which the document does not have"},
      {"apiPort 25", Replaced(sound, api, "apiPort: 25\n"),
       "line 4: daemon: apiPort 25 is outside 1024-65535"},
      {"apiPort 70000", Replaced(sound, api, "apiPort: 70000\n"),
       "line 4: daemon: apiPort 70000 is outside 1024-65535"},
      {"apiPort -1", Replaced(sound, api, "apiPort: -1\n"),
       "line 4: daemon: apiPort -1 is outside 1024-65535"},
      {"over the size limit", sound + "#" + std::string(std::size_t{16} << 20, 'x') + "\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(file, c.text);
    Agent agent(root());
    EXPECT_EQ(agent.WaitExit(20s), 1);
    const std::string err = agent.Stderr();
    const std::string refused = "config: " + file.string() + " is refused: " + c.problem;
    if (!c.problem.empty()) {
      EXPECT_NE(err.find(refused + "\n"), std::string::npos) << err;
    } else if (c.name == "over the size limit") {
      EXPECT_NE(err.find("config: " + file.string() + " is " + std::to_string(c.text.size()) +
                         " bytes, more than the 16777216 a configuration file may have"),
                std::string::npos)
          << err;
    } else {  // cut short: refused, or not even YAML
      EXPECT_TRUE(err.find("config: " + file.string() + " is refused: line ") !=
                      std::string::npos ||
                  err.find("config: bad YAML in " + file.string()) != std::string::npos)
          << err;
    }
    EXPECT_EQ(err.find("listening"), std::string::npos) << err;
    EXPECT_TRUE(ReadText(file) == c.text) << "the file was written";
  }

  auto agent = StartWithConfig(sound);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(file, c.text);
    auto reload = Http(port_, "POST", "/v1/config/reload");
    EXPECT_EQ(reload.status, 400);
    if (!c.problem.empty()) {
      EXPECT_EQ(reload.body, "config: " + file.string() + " is refused: " + c.problem +
                                 " (the configuration in use is kept)\n");
    }
    auto add = Http(port_, "POST", "/v1/sites/add-new", {},
                    R"({"domain":"new.test","siteRoot":")" + (root() / "sites/new").string() +
                        R"(","webServerID":"web-default"})");
    EXPECT_GE(add.status, 400) << add.body;
    if (!c.problem.empty()) {
      EXPECT_NE(add.body.find(c.problem), std::string::npos) << add.body;
    }
    EXPECT_TRUE(ReadText(file) == c.text) << "the file was written";
    auto status = Http(port_, "GET", "/v1/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_NE(status.body.find("\"id\":\"site-b\""), std::string::npos)
        << "the configuration in use was dropped";
  }
  WriteText(file, sound);
  EXPECT_EQ(Http(port_, "POST", "/v1/config/reload").status, 200);
  // A restart while the file is refused would start an agent that refuses
  // it: the restart is refused and this agent goes on.
  WriteText(file, cases[0].text);
  auto restart = Http(port_, "POST", "/v1/agent/restart");
  EXPECT_EQ(restart.status, 400);
  EXPECT_EQ(restart.body, "restart refused: config: " + file.string() +
                              " is refused: line 1: the document is empty\n");
  EXPECT_FALSE(agent->WaitExit(500ms).has_value());
  EXPECT_EQ(Http(port_, "GET", "/v1/health").status, 200);
}

// The proxy's client connections and the API share the agent's descriptors.
// Far more idle connections to port 80 than the limit allows must leave the
// API answering, and the proxy serving again once idle ones are shed.
TEST_F(AgentTest, IdleProxyConnectionsLeaveTheApiAndTheProxyServing) {
  WriteText(root() / "Zentrova.yaml", ConfigYaml(port_));
  Agent agent(root(), {}, {"/usr/bin/prlimit", "--nofile=256", "--"});
  ASSERT_TRUE(testing::WaitForPort(port_, 10s)) << agent.Stderr();
  ASSERT_TRUE(testing::WaitForPort(80, 10s)) << agent.Stderr();

  // The proxy closes a connection that sends nothing after 10 s; answers must
  // come well before that.
  std::vector<platform::UniqueFd> idle;
  for (int i = 0; i < 400; ++i) idle.push_back(testing::ConnectLoopback(80));
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Http(port_, "GET", "/v1/health").status, 200) << agent.Stderr();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(testing::WaitUntil(5s, [] {
    return Http(80, "GET", "/", {{"Host", "nosuch.test"}}).status != 0;
  }));
  EXPECT_FALSE(agent.WaitExit(0ms).has_value()) << agent.Stderr();
}

TEST_F(AgentTest, TheOpenFileLimitIsRaisedToTheHardLimit) {
  WriteText(root() / "Zentrova.yaml", ConfigYaml(port_));
  Agent agent(root(), {}, {"/usr/bin/prlimit", "--nofile=256:4096", "--"});
  ASSERT_TRUE(testing::WaitForPort(port_, 10s)) << agent.Stderr();
  std::string limits = ReadText("/proc/" + std::to_string(agent.pid()) + "/limits");
  EXPECT_NE(limits.find("Max open files            4096                 4096"), std::string::npos)
      << limits;
}

// A reload of a file with a typo is refused with the parser's reason; the
// agent goes on with what it had, and takes the mended file.
TEST_F(AgentTest, ReloadOfABrokenFileIsRefusedAndTheAgentGoesOn) {
  auto agent = StartWithConfig(ConfigYaml(port_));
  const std::string good = ReadText(root() / "Zentrova.yaml");
  WriteText(root() / "Zentrova.yaml", "daemon: [unclosed\n");
  auto refused = Http(port_, "POST", "/v1/config/reload");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("config: bad YAML in " + (root() / "Zentrova.yaml").string()),
            std::string::npos)
      << refused.body;
  EXPECT_EQ(Http(port_, "GET", "/v1/status").status, 200);

  WriteText(root() / "Zentrova.yaml", good);
  EXPECT_EQ(Http(port_, "POST", "/v1/config/reload").status, 200);
}

TEST_F(AgentTest, FirstStartWritesTheConfigurationBesideItself) {
  // A code editor on the search path becomes the preferred one.
  fs::path stub_bin = root() / "stub-bin";
  WriteText(stub_bin / "code", "#!/bin/sh\n");
  fs::permissions(stub_bin / "code", fs::perms(0755));
  Agent agent(root(), {"PATH=" + stub_bin.string() + ":/usr/bin:/bin"});
  fs::path written = root() / "agent" / "Zentrova.yaml";
  testing::WaitUntil(10s, [&] { return fs::exists(written); });
  ASSERT_TRUE(fs::exists(written));
  ::kill(agent.pid(), SIGTERM);  // it may also have ended already if 39055 is taken
  agent.WaitExit(10s);
  EXPECT_NE(agent.Stderr().find("config: " + written.string() + " not found; creating defaults..."),
            std::string::npos)
      << agent.Stderr();
  std::string yaml = ReadText(written);
  EXPECT_NE(yaml.find("apiPort: 39055"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("approot: " + (root() / "agent").string()), std::string::npos) << yaml;
  EXPECT_TRUE(fs::exists(root() / "agent" / "logs" / "agent" / "agent.log"));
  EXPECT_TRUE(fs::exists(root() / "agent" / "instances/web/web-default/conf/httpd.conf"));
  EXPECT_NE(yaml.find("        codeEditor:\n            id: vscode\n            name: VS Code\n"
                      "            path: " +
                      (stub_bin / "code").string() + "\n"),
            std::string::npos)
      << yaml;
}

TEST_F(AgentTest, FirstStartInAFolderServerFilesCannotQuoteEndsWithOne) {
  fs::path install = root() / "my \"sites\"";
  testing::InstallAgent(install, ZENTROVA_AGENT_BINARY);
  Agent agent(install);
  EXPECT_EQ(agent.WaitExit(10s), 1);
  std::string want = "config: failed to create default config: root folder: path \"" +
                     root().string() +
                     "/my \\\"sites\\\"/agent\" cannot be used: it holds a double quote, "
                     "\"$\" or a control character";
  EXPECT_NE(agent.Stderr().find(want), std::string::npos) << agent.Stderr();
  EXPECT_FALSE(fs::exists(install / "agent" / "Zentrova.yaml"));
  EXPECT_FALSE(fs::exists(install / "agent" / "instances"));
}

// Another account trying to bind 127.0.0.1:<port> every millisecond, from a
// child process of its own, until the object goes; says whether it ever got
// the port.
class PortSquatter {
 public:
  explicit PortSquatter(int port) {
    const passwd* nobody = ::getpwnam("nobody");
    int result[2];
    if (nobody == nullptr || ::pipe2(result, O_CLOEXEC) != 0) return;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(result[0]);
      if (::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(2);
      char took = 0;
      for (int i = 0; i < 30000 && ::getppid() != 1; ++i) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(s, 4) == 0) {
          took = 1;
          break;
        }
        ::close(s);
        ::usleep(1000);
      }
      (void)!::write(result[1], &took, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(result[1]);
    result_.reset(result[0]);
  }
  ~PortSquatter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Whether it has taken the port so far (without waiting).
  bool Took() {
    if (took_) return true;
    pollfd p{.fd = result_.get(), .events = POLLIN, .revents = 0};
    char byte = 0;
    if (::poll(&p, 1, 0) == 1 && ::read(result_.get(), &byte, 1) == 1) took_ = byte == 1;
    return took_;
  }

 private:
  pid_t pid_ = -1;
  platform::UniqueFd result_;
  bool took_ = false;
};

// The restart starts the installation's agent program again and hands it the
// API's listening socket: the port is never free in between, so another account trying all along
// never gets it, and the new agent serves on the same socket.
TEST_F(AgentTest, RestartHandsTheApiPortToTheNewAgent) {
  auto agent = StartWithConfig(ConfigYaml(port_));

  auto squatter = std::make_unique<PortSquatter>(port_);
  EXPECT_EQ(Http(port_, "POST", "/v1/agent/restart").status, 200);
  EXPECT_EQ(agent->WaitExit(10s), 0);
  ASSERT_TRUE(testing::WaitUntil(10s, [this] {
    return Http(port_, "GET", "/v1/health").status == 200;
  })) << "the restarted agent serves the API again";
  EXPECT_FALSE(squatter->Took()) << "another account took the API port during the restart";
  squatter.reset();  // before the port is free again
  auto holders = platform::LoopbackListenerAccounts(port_);
  ASSERT_TRUE(holders.has_value());
  EXPECT_EQ(*holders, std::vector<unsigned>{platform::OwnAccount()});
  // The new agent is not our child: end it through its own route.
  EXPECT_EQ(Http(port_, "POST", "/v1/agent/exit").status, 200);
  EXPECT_TRUE(testing::WaitForPortClosed(port_, 10s));
}

}  // namespace
}  // namespace zentrova
