// The one-time restore through the built agent on an installed root: an
// nginx web server and a database are created and started through the API,
// the agent is stopped (its clean-up ends both servers; lastRunning stays
// set) and started again: with the preference on, the restore reports
// running and then finished, and both servers accept connections again; with
// it off, the agent logs that the restore was skipped and both stay down.
// This program runs in a network namespace of its own.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "config/yaml_read.h"
#include "runtimes/registry.h"
#include "testing/agent_process.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"

namespace zentrova {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kApi = 39055;
constexpr char kStatus[] = "/v1/preferences/startup-restore/status";

// Drives a real agent process on a root of its own. SetUp installs the agent but does not start
// it, so a test calls StartAgent itself and can stop and start the agent again on the same files.
class RestoreE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // FAIL is a fatal failure, so googletest does not run the test body when a server program is
    // missing.
    if (std::string missing = testing::MissingServerPrograms(); !missing.empty()) FAIL() << missing;
    list_ = testing::RunInstaller(ZENTROVA_INSTALL_BINARY, root());
    testing::InstallAgent(root(), ZENTROVA_AGENT_BINARY);
  }

  fs::path root() const { return dir_.path() / "root"; }

  void StartAgent() {
    // emplace destroys the AgentProcess of the previous run before it makes the new one, so
    // Stderr() from here on asks the new process.
    agent_.emplace(root());
    ASSERT_TRUE(testing::WaitForPort(kApi, testing::kAgentStart)) << agent_->Stderr();
  }

  // SIGTERM: the agent's clean-up ends every server it started.
  void StopAgent() {
    ASSERT_EQ(::kill(agent_->pid(), SIGTERM), 0);
    ASSERT_EQ(agent_->WaitExit(30s), 0) << agent_->Stderr();
    // Waiting for the port as well as the exit keeps the next StartAgent from taking a leftover
    // listener for the new agent.
    ASSERT_TRUE(testing::WaitForPortClosed(kApi, 10s));
  }

  testing::HttpResponse Post(const std::string& target, const std::string& body = "") {
    return testing::Http(kApi, "POST", target, {}, body);
  }

  config::Config Saved() const {
    config::Config doc;
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function with a
    // result cannot do. After an error the test counts as failed but doc is still returned.
    EXPECT_TRUE(config::DecodeYaml(testing::ReadText(root() / "Zentrova.yaml"), doc));
    return doc;
  }

  boost::json::object RestoreStatus() {
    auto reply = testing::Http(kApi, "GET", kStatus);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return boost::json::parse(reply.body).as_object();
  }

  // Waits until the agent's standard error holds `text`.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds bound) {
    // Searches the whole output again at each try, so a line written before the call counts too.
    return testing::WaitUntil(
        bound, [&] { return agent_->Stderr().find(text) != std::string::npos; }, 20ms);
  }

  // Declared before agent_ and so destroyed after it: the directory outlives the object for the
  // process that works in it.
  testing::TempDir dir_;
  runtimes::Binaries list_;
  std::optional<testing::AgentProcess> agent_;
};

TEST_F(RestoreE2E, ServersRunningAtTheLastStopComeBackOnlyWhenAskedFor) {
  StartAgent();
  const std::string nginx = testing::RuntimeOf(list_, "nginx").id;
  const std::string php = testing::RuntimeOf(list_, "php").id;
  const std::string mariadb = testing::RuntimeOf(list_, "mariadb").id;
  auto web_reply = Post("/v1/instances/add-new",
                        R"({"postData":{"kind":"webServer","name":"Web","selectedWebServer":")" +
                            nginx + R"(","selectedBackendLanguage":")" + php + "\"}}");
  ASSERT_EQ(web_reply.status, 200) << web_reply.body << agent_->Stderr();
  auto db_reply =
      Post("/v1/instances/add-new",
           R"({"postData":{"kind":"database","name":"Db","selectedDatabase":")" + mariadb + "\"}}");
  ASSERT_EQ(db_reply.status, 200) << db_reply.body << agent_->Stderr();
  // The new instance is taken to be the last entry of its list in the saved file. The requests
  // named no id or port, so this is where the test learns them.
  const config::WebServerInstance web = Saved().web_servers.back();
  const config::DatabaseInstance db = Saved().databases.back();
  ASSERT_EQ(web.type, "nginx");

  auto web_started = Post("/v1/webengine/start?webId=" + web.id);
  ASSERT_EQ(web_started.status, 200) << web_started.body << agent_->Stderr();
  auto db_started = Post("/v1/dbengine/start?dbId=" + db.id);
  ASSERT_EQ(db_started.status, 200) << db_started.body << agent_->Stderr();
  auto on = Post("/v1/preferences/startup/update", R"({"restorePreviousServices":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  // Compared as text, so the exact form of the body counts, the newline at its end included.
  EXPECT_EQ(on.body, "{\"startup\":{\"restorePreviousServices\":true}}\n");

  StopAgent();
  const int web_port = static_cast<int>(web.ports.http);
  const int db_port = static_cast<int>(db.port);
  ASSERT_TRUE(testing::WaitForPortClosed(web_port, 10s));
  ASSERT_TRUE(testing::WaitForPortClosed(db_port, 10s));
  // The precondition for the restore: stopping the agent must have ended the servers yet left
  // their marks set.
  ASSERT_TRUE(Saved().web_servers.back().last_running);
  ASSERT_TRUE(Saved().databases.back().last_running);

  // Preference on: running, then finished, and both servers back.
  StartAgent();
  // Remembers whether a poll caught the running state. The restore holds that state for at least
  // 700 ms after the last start, so polls 50 ms apart have several chances to see it.
  bool seen_running = false;
  boost::json::object status;
  testing::WaitUntil(
      60s,
      [&] {
        status = RestoreStatus();
        if (status.at("running").as_bool()) seen_running = true;
        // finishedAt is missing until the restore is marked finished, so its presence ends the
        // wait, and status then holds that last reply.
        return status.contains("finishedAt");
      },
      50ms);
  EXPECT_TRUE(seen_running) << agent_->Stderr();
  EXPECT_EQ(status.at("running"), false);
  EXPECT_EQ(status.at("hasRun"), true);
  ASSERT_TRUE(status.contains("finishedAt")) << agent_->Stderr();
  EXPECT_TRUE(testing::WaitForPort(web_port, 5s)) << agent_->Stderr();
  EXPECT_TRUE(testing::WaitForPort(db_port, 5s)) << agent_->Stderr();
  // The status document shows both running, each entry with its keys.
  {
    auto reply = testing::Http(kApi, "GET", "/v1/status");
    ASSERT_EQ(reply.status, 200);
    const boost::json::object doc = boost::json::parse(reply.body).as_object();
    auto keys = [](const boost::json::object& o) {
      std::string out;
      // Joins the keys in the order the reply gives them, with a space after each, so the
      // comparisons below check order as well as names.
      for (const auto& member : o) out += std::string(member.key()) + " ";
      return out;
    };
    const boost::json::object* web_entry = nullptr;
    for (const auto& w : doc.at("webServers").as_array()) {
      if (w.at("id").as_string() == web.id) web_entry = &w.as_object();
    }
    const boost::json::object* db_entry = nullptr;
    for (const auto& d : doc.at("databases").as_array()) {
      if (d.at("id").as_string() == db.id) db_entry = &d.as_object();
    }
    ASSERT_NE(web_entry, nullptr) << reply.body;
    ASSERT_NE(db_entry, nullptr) << reply.body;
    EXPECT_EQ(web_entry->at("running"), true);
    EXPECT_EQ(db_entry->at("running"), true);
    EXPECT_EQ(keys(*web_entry),
              "color configPath docRoot id lastRunning lastStartError logsDir mailServerId name "
              "php pid ports running siteRulesErrors sites type version vhostsPath ");
    EXPECT_EQ(keys(*db_entry),
              "binPath color dataDir id instanceDir lastRunning logsDir myIniPath name pid port "
              "running tmpDir type version ");
  }
  const std::string log = agent_->Stderr();
  // The database must come first although the test created and started the web server first: the
  // restore follows the registry's order, not the order of creation.
  EXPECT_LT(log.find("startup restore: database " + db.id + " started"),
            log.find("startup restore: web server " + web.id + " started"))
      << log;

  // Preference off: skipped, and both stay down.
  auto off = Post("/v1/preferences/startup/update", R"({"restorePreviousServices":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  StopAgent();
  ASSERT_TRUE(testing::WaitForPortClosed(web_port, 10s));
  ASSERT_TRUE(testing::WaitForPortClosed(db_port, 10s));
  StartAgent();
  // Waits for the log line before reading the status, since a status read before the restore has
  // decided would look the same.
  EXPECT_TRUE(WaitForLog("startup restore skipped: restorePreviousServices disabled", 10s))
      << agent_->Stderr();
  // A skipped restore never reaches MarkRunning, so hasRun stays false and there is no finishedAt
  // key.
  EXPECT_EQ(RestoreStatus(), (boost::json::object{{"running", false}, {"hasRun", false}}));
  EXPECT_FALSE(testing::WaitForPort(web_port, 0ms));
  EXPECT_FALSE(testing::WaitForPort(db_port, 0ms));
  EXPECT_TRUE(Saved().web_servers.back().last_running) << "the restore leaves the flag alone";
  StopAgent();
}

}  // namespace
}  // namespace zentrova
