// A root folder laid out by zentrova-install, then the agent's first start
// from <root>/agent: the default web server starts through the API as the
// first run laid it out, and the default site answers through the proxy on
// port 80 under its name (this program runs in a network namespace of its
// own, with a private copy of the hosts file).

#include <gtest/gtest.h>

#include "platform/process.h"
#include "testing/agent_process.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"

namespace zentrova {
namespace {
using namespace std::chrono_literals;

constexpr int kFirstRunApiPort = 39055;

TEST(InstallE2ETest, FirstRunOfTheInstalledRootServesTheDefaultSite) {
  if (std::string missing = testing::MissingServerPrograms(); !missing.empty()) FAIL() << missing;
  testing::TempDir dir;
  const auto root = dir.path() / "root";
  auto installed =
      platform::RunCommand({.program = ZENTROVA_INSTALL_BINARY, .args = {root.string()}}, 60s,
                           platform::Capture::kCombined);
  ASSERT_TRUE(installed) << installed.error().message();
  ASSERT_EQ(installed->status.code, 0) << installed->out;

  testing::InstallAgent(root, ZENTROVA_AGENT_BINARY);

  // As run.sh does after the installation: the hosts helper puts the sites'
  // domains into the (private) hosts file.
  std::filesystem::copy_file(ZENTROVA_HOSTS_BINARY, root / "agent/zentrova-hosts");
  auto hosts =
      platform::RunCommand({.program = root / "agent/zentrova-hosts",
                            .args = {"refresh", "--config", (root / "Zentrova.yaml").string()}},
                           30s, platform::Capture::kCombined);
  ASSERT_TRUE(hosts) << hosts.error().message();
  ASSERT_EQ(hosts->status.code, 0) << hosts->out;
  EXPECT_EQ(testing::ResolveHost("zentrova.test"), "127.0.0.1");
  testing::AgentProcess agent(root);
  ASSERT_TRUE(testing::WaitForPort(kFirstRunApiPort, 10s)) << agent.Stderr();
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

}  // namespace
}  // namespace zentrova
