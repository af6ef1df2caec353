// A web server the agent started ends with the agent, even when the agent is
// killed with SIGKILL.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>

#include "ports/ports.h"
#include "testing/agent_process.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"

namespace zentrova::webengine {
namespace {
using namespace std::chrono_literals;

TEST(WebEngineE2ETest, ServersEndWhenTheAgentIsKilled) {
  testing::TempDir dir;
  testing::ServerKit kit(dir.path());
  int api_port = testing::FreePort();
  int web_port = testing::FreeWebPort();
  kit.WriteDocument(kit.Document({kit.WriteNginxInstance("web-nginx", web_port)}, api_port));
  testing::InstallAgent(dir.path(), ZENTROVA_AGENT_BINARY);
  testing::AgentProcess agent(dir.path());
  ASSERT_TRUE(testing::WaitForPort(api_port, 10s)) << agent.Stderr();

  auto start = testing::Http(api_port, "POST", "/v1/webengine/start?webId=web-nginx");
  ASSERT_EQ(start.status, 200) << start.body;
  int nginx = static_cast<int>(boost::json::parse(start.body).at("pid").as_int64());
  int php_cgi = ports::PidByPort(web_port + 1000);
  ASSERT_GT(php_cgi, 0);
  EXPECT_EQ(testing::Http(web_port, "GET", testing::kInfoPage).status, 200);

  ::kill(agent.pid(), SIGKILL);
  EXPECT_EQ(agent.WaitExit(5s), -SIGKILL);
  EXPECT_TRUE(testing::WaitForProcessGone(nginx, 10s));
  EXPECT_TRUE(testing::WaitForProcessGone(php_cgi, 10s));
  EXPECT_TRUE(testing::WaitForPortClosed(web_port, 10s));
  EXPECT_TRUE(testing::WaitForPortClosed(web_port + 1000, 10s));
}

}  // namespace
}  // namespace zentrova::webengine
