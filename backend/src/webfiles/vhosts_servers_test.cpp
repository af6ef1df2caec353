// The generated vhost files with Debian's Apache, nginx and php-cgi: the
// servers accept them, and PHP behind them sees HTTPS when the proxy says the
// request came in over HTTPS.

#include <gtest/gtest.h>

#include <filesystem>

#include "config/store.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"
#include "webfiles/file_patches.h"
#include "webfiles/vhosts.h"

namespace zentrova::webfiles {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Servers : ::testing::Test {
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    kit_ = new testing::ServerKit(dir_->path());
    kit_->WriteDocument(kit_->Document({}, 39055));
    store_ = new config::Store(dir_->path());
    ASSERT_TRUE(store_->Load());
  }

  // A document with one site on the server, the vhost file generated and the
  // forwarded-HTTPS settings in the server's main file.
  config::WebServerInstance Prepare(config::WebServerInstance web, const std::string& domain) {
    config::Config doc = store_->Snapshot();
    config::Site site;
    site.id = "site-" + web.id;
    site.domains = {domain};
    site.path = kit_->DocRoot().string();
    site.web_server_id = web.id;
    doc.sites = {site};
    doc.web_servers = {web};
    EXPECT_TRUE(RefreshWebServerVHosts(store_->AppRoot(), doc, web));
    EXPECT_NE(testing::ReadText(web.vhosts_path).find("# --- Zentrova site: " + domain),
              std::string::npos);
    return web;
  }

  static std::string Page(int port, const std::string& host, bool https) {
    std::map<std::string, std::string> headers = {{"Host", host}};
    if (https) headers["X-Forwarded-Proto"] = "https";
    auto res = testing::Http(port, "GET", testing::kInfoPage, headers);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.body;
  }

  static testing::TempDir* dir_;
  static testing::ServerKit* kit_;
  static config::Store* store_;
};
testing::TempDir* Servers::dir_ = nullptr;
config::Store* Servers::store_ = nullptr;
testing::ServerKit* Servers::kit_ = nullptr;

TEST_F(Servers, ApacheWithModPhp) {
  int port = testing::FreeWebPort();
  auto web = Prepare(kit_->WriteApacheInstance("web-apache-vh", port), "apache-site.test");
  ASSERT_TRUE(webfiles::EnsureApacheForwardedHTTPS(web.config_path));
  auto test =
      platform::RunCommand(testing::ApacheConfigTest(web), 20s, platform::Capture::kCombined);
  ASSERT_TRUE(test);
  ASSERT_EQ(test->status.code, 0) << test->out;

  testing::ServerProcess apache(testing::ApacheStart(web));
  ASSERT_TRUE(testing::WaitForPort(port, 10s)) << apache.Stderr();
  // The proxy forwards the browser's Host ("apache-site.test", no port):
  // Apache takes the port from it. Only HTTPS follows the forwarded scheme.
  EXPECT_EQ(Page(port, "apache-site.test", true), "https=on port=80");
  EXPECT_EQ(Page(port, "apache-site.test", false), "https= port=80");
  EXPECT_TRUE(fs::exists(dir_->path() / "logs/sites/apache-site.test/access.log"));
}

TEST_F(Servers, NginxWithPhpCgi) {
  int port = testing::FreeWebPort();
  auto web = Prepare(kit_->WriteNginxInstance("web-nginx-vh", port), "nginx-site.test");
  ASSERT_TRUE(webfiles::EnsureNginxForwardedHTTPSMap(web.config_path));
  // The vhost blocks include fastcgi.conf from the instance's conf folder,
  // where instance creation puts the runtime's copy.
  fs::path conf = fs::path(web.config_path).parent_path();
  if (!fs::exists(conf / "fastcgi.conf")) {
    fs::create_symlink(kit_->NginxRuntime() / "conf/fastcgi.conf", conf / "fastcgi.conf");
  }
  auto test =
      platform::RunCommand(testing::NginxConfigTest(web), 20s, platform::Capture::kCombined);
  ASSERT_TRUE(test);
  ASSERT_EQ(test->status.code, 0) << test->out;

  testing::ServerProcess php(testing::PhpCgiStart(web));
  ASSERT_TRUE(testing::WaitForPhpCgi(web, 10s)) << php.Stderr();
  testing::ServerProcess nginx(testing::NginxStart(web));
  ASSERT_TRUE(testing::WaitForPort(port, 10s)) << nginx.Stderr();
  EXPECT_EQ(Page(port, "nginx-site.test", true), "https=on port=443");
  // Sent to nginx's own port, not through the router: that port.
  EXPECT_EQ(Page(port, "nginx-site.test", false), "https=off port=" + std::to_string(port));
}

}  // namespace
}  // namespace zentrova::webfiles
