// The patched main files of the kit's instances against the real servers:
// they pass the servers' configuration tests, and PHP behind them sees HTTPS
// exactly when the request carries X-Forwarded-Proto: https.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"
#include "webfiles/file_patches.h"

namespace zentrova::webfiles {
namespace {
using namespace std::chrono_literals;

void ExpectConfigTestPasses(const platform::SpawnOptions& test) {
  auto result = platform::RunCommand(test, 20s, platform::Capture::kCombined);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->status.code, 0) << result->out;
}

// The body of the info page, asked with or without the forwarded scheme
// ("http": the router's plain HTTP).
std::string Info(int port, bool forwarded_https, std::string_view forwarded = "") {
  std::map<std::string, std::string> headers;
  if (forwarded_https) headers["X-Forwarded-Proto"] = "https";
  if (!forwarded.empty()) headers["X-Forwarded-Proto"] = std::string(forwarded);
  testing::HttpResponse reply = testing::Http(port, "GET", testing::kInfoPage, headers);
  EXPECT_EQ(reply.status, 200) << reply.error << reply.body;
  return reply.body;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class FilePatchesServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(testing::MissingServerPrograms(), ""); }

  testing::TempDir dir_;
};

TEST_F(FilePatchesServerTest, ApacheSeesForwardedHttps) {
  testing::ServerKit kit(dir_.path());
  const int port = testing::FreeWebPort();
  const config::WebServerInstance web = kit.WriteApacheInstance("apache-patched", port);
  const std::string p = std::to_string(port);
  // A second Listen for the same port: were both rewritten to one line,
  // Apache would refuse the file ("Cannot define multiple Listeners").
  testing::WriteText(web.config_path, testing::ReadText(web.config_path) + "\nListen " + p + "\n");

  ASSERT_TRUE(ApplyApacheBindAddress(web.config_path, port, Reach::kLan));
  EXPECT_TRUE(Contains(testing::ReadText(web.config_path), "\nListen 0.0.0.0:" + p + "\n"));
  ExpectConfigTestPasses(testing::ApacheConfigTest(web));

  ASSERT_TRUE(ApplyApacheBindAddress(web.config_path, port, Reach::kLoopback));
  ASSERT_TRUE(EnsureApacheForwardedHTTPS(web.config_path));
  const std::string conf = testing::ReadText(web.config_path);
  EXPECT_TRUE(Contains(conf, "\nListen 127.0.0.1:" + p + "\n")) << conf;
  EXPECT_TRUE(Contains(conf, "\n# Listen " + p + "\n")) << conf;
  EXPECT_TRUE(Contains(conf, "\nServerName 127.0.0.1:" + p + "\n")) << conf;
  EXPECT_TRUE(Contains(conf, "\nSetEnvIf X-Forwarded-Proto \"^https$\" HTTPS=on\n")) << conf;
  ExpectConfigTestPasses(testing::ApacheConfigTest(web));

  testing::ServerProcess apache(testing::ApacheStart(web));
  ASSERT_TRUE(testing::WaitForPort(port, 15s)) << apache.Stderr();
  EXPECT_EQ(Info(port, true), "https=on port=" + p);
  // Apache sets no HTTPS variable for plain HTTP.
  EXPECT_EQ(Info(port, false), "https= port=" + p);
}

TEST_F(FilePatchesServerTest, NginxPassesForwardedHttpsToPhp) {
  testing::ServerKit kit(dir_.path());
  const int port = testing::FreeWebPort();
  const config::WebServerInstance web = kit.WriteNginxInstance("nginx-patched", port);
  const std::string p = std::to_string(port);
  // The kit's server block passes the map's variables to PHP, as the
  // generated vhost files do (after fastcgi_params, so they win).
  std::string conf = testing::ReadText(web.config_path);
  const std::string anchor = "fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n";
  const size_t at = conf.find(anchor);
  ASSERT_NE(at, std::string::npos) << conf;
  conf.insert(at + anchor.size(),
              "            fastcgi_param HTTPS $zentrova_https;\n"
              "            fastcgi_param SERVER_PORT $zentrova_server_port;\n");
  testing::WriteText(web.config_path, conf);

  ASSERT_TRUE(ApplyNginxBindAddress(web.config_path, port, Reach::kLoopback));
  ASSERT_TRUE(EnsureNginxForwardedHTTPSMap(web.config_path));
  conf = testing::ReadText(web.config_path);
  EXPECT_TRUE(Contains(conf, "\n    listen 127.0.0.1:" + p + ";\n")) << conf;
  EXPECT_TRUE(Contains(conf, "\n    server_names_hash_bucket_size 128;\n")) << conf;
  EXPECT_TRUE(Contains(conf, "\n    map $http_x_forwarded_proto $zentrova_server_port {\n"))
      << conf;
  ExpectConfigTestPasses(testing::NginxConfigTest(web));

  testing::ServerProcess php(testing::PhpCgiStart(web));
  ASSERT_TRUE(testing::WaitForPhpCgi(web, 15s)) << php.Stderr();
  testing::ServerProcess nginx(testing::NginxStart(web));
  ASSERT_TRUE(testing::WaitForPort(port, 15s)) << nginx.Stderr();
  EXPECT_EQ(Info(port, true), "https=on port=443");
  EXPECT_EQ(Info(port, false, "http"), "https=off port=80");
  // Sent to nginx's own port, not through the router: that port.
  EXPECT_EQ(Info(port, false), "https=off port=" + p);
}

}  // namespace
}  // namespace zentrova::webfiles
