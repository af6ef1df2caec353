// Instances prepared from the stock base files of the kit's runtime folders,
// as instance creation prepares them: the real servers accept the files,
// serve the document root on the instance's port and log into its logs
// folder, which stays root's (the root master opens its logs there) while
// nginx's temporary folders are the servers' account's; a second
// preparation writes the same bytes.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/server_traits.h"
#include "runtimes/detect.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"
#include "webengine/webengine.h"
#include "webfiles/instance_files.h"
#include "webfiles/stock_files.h"

namespace zentrova::webfiles {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kIndexHtml[] = "served from the instance's document root\n";

void ExpectConfigTestPasses(const platform::SpawnOptions& test) {
  auto result = platform::RunCommand(test, 20s, platform::Capture::kCombined);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->status.code, 0) << result->out;
}

struct Owned {
  uid_t uid;
  unsigned mode;
  bool operator==(const Owned&) const = default;
};

Owned OwnedOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_mode & 07777};
}

// The servers' account's uid; the agent's own when it runs as no one else.
uid_t ServerUid() {
  const std::string user = platform::ServerUser();
  if (user.empty()) return ::geteuid();
  const passwd* entry = ::getpwnam(user.c_str());
  return entry ? entry->pw_uid : static_cast<uid_t>(-1);
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class WebFilesServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string missing = testing::MissingServerPrograms(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    kit_.emplace(dir_.path());
    testing::WriteText(DocRoot() / "index.html", kIndexHtml);
  }

  fs::path DocRoot() const { return dir_.path() / "www"; }

  // The record instance creation makes, PHP off.
  config::WebServerInstance Record(const std::string& type, const std::string& main_file,
                                   const runtimes::Binary& runtime, const fs::path& program) {
    const fs::path inst = dir_.path() / "instances/web" / (type + "-1");
    config::WebServerInstance web;
    web.id = type + "-1";
    web.type = type;
    web.doc_root = DocRoot().string();
    web.config_path = (inst / "conf" / main_file).string();
    web.vhosts_path = (inst / "conf/sites-enabled/vhosts.conf").string();
    web.logs_dir = (inst / "logs").string();
    web.bin_path = (fs::path(runtime.root_dir) / program).string();
    web.ports.http = testing::FreeWebPort();
    return web;
  }

  // Prepares twice: the second run must leave the same bytes.
  void Prepare(const config::WebServerInstance& web, const runtimes::Binary& runtime,
               const runtimes::Binary& php = {}) {
    auto status = PrepareWebServerInstanceFilesystem(config::Config{}, fs::path(), &web,
                                                     Reach::kLoopback, runtime, php);
    ASSERT_TRUE(status) << status.error().message();
    const std::string once = testing::ReadText(web.config_path);
    status = PrepareWebServerInstanceFilesystem(config::Config{}, fs::path(), &web,
                                                Reach::kLoopback, runtime, php);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(testing::ReadText(web.config_path), once);

    EXPECT_EQ(OwnedOf(web.logs_dir), (Owned{::geteuid(), 0755}));
    const fs::path temp = fs::path(web.config_path).parent_path().parent_path() / "temp";
    if (web.type == "nginx") {
      EXPECT_EQ(OwnedOf(temp), (Owned{::geteuid(), 0755}));
      for (const char* sub : {"client_body_temp", "proxy_temp", "fastcgi_temp"}) {
        EXPECT_EQ(OwnedOf(temp / sub).uid, ServerUid()) << sub;
      }
    }
  }

  // The instance's server answers on its port with the document root's
  // index and writes its logs into the instance's logs folder.
  void ExpectServes(const config::WebServerInstance& web, const platform::SpawnOptions& start) {
    const int port = static_cast<int>(web.ports.http);
    testing::ServerProcess server(start);
    ASSERT_TRUE(testing::WaitForPort(port, 15s)) << server.Stderr();
    testing::HttpResponse reply = testing::Http(port, "GET", "/");
    EXPECT_EQ(reply.status, 200) << reply.error << reply.body;
    EXPECT_EQ(reply.body, kIndexHtml);
    server.Stop();
    EXPECT_TRUE(fs::exists(fs::path(web.logs_dir) / "error.log"));
    EXPECT_NE(testing::ReadText(fs::path(web.logs_dir) / "access.log").find("GET / "),
              std::string::npos);
    // Written by the root master in its own folder.
    EXPECT_EQ(OwnedOf(fs::path(web.logs_dir) / "access.log").uid, ::geteuid());
  }

  testing::TempDir dir_;
  std::optional<testing::ServerKit> kit_;
};

TEST_F(WebFilesServerTest, ApacheFromStockHttpdConf) {
  auto runtime = runtimes::DetectBinaryFromDir("apache-2.4.x", kit_->ApacheRuntime(),
                                               runtimes::PhpIniEdit::kNone);
  ASSERT_TRUE(runtime);
  ASSERT_EQ(fs::path(runtime->config_path).filename(), "httpd.conf");
  const config::WebServerInstance web = Record("apache", "httpd.conf", *runtime, "bin/httpd");
  Prepare(web, *runtime);
  const std::string conf = testing::ReadText(web.config_path);
  EXPECT_EQ(Count(conf, "Include \"" + web.vhosts_path + "\""), 1u) << conf;

  ExpectConfigTestPasses(testing::ApacheConfigTest(web));
  ExpectServes(web, testing::ApacheStart(web));
}

TEST_F(WebFilesServerTest, NginxFromStockNginxConf) {
  auto runtime = runtimes::DetectBinaryFromDir("nginx-1.22.x", kit_->NginxRuntime(),
                                               runtimes::PhpIniEdit::kNone);
  ASSERT_TRUE(runtime);
  ASSERT_EQ(fs::path(runtime->config_path).filename(), "nginx.conf");
  const config::WebServerInstance web = Record("nginx", "nginx.conf", *runtime, "sbin/nginx");
  Prepare(web, *runtime);
  const std::string conf = testing::ReadText(web.config_path);
  EXPECT_EQ(Count(conf, "include sites-enabled/vhosts.conf;"), 1u) << conf;

  ExpectConfigTestPasses(testing::NginxConfigTest(web));
  ExpectServes(web, testing::NginxStart(web));
}

// With PHP on, the stock nginx.conf's server block (whose PHP example is
// commented out) gets a PHP location that passes to php-cgi on the
// instance's FastCGI socket.
TEST_F(WebFilesServerTest, NginxPhpLocationReachesPhpCgi) {
  auto runtime = runtimes::DetectBinaryFromDir("nginx-1.22.x", kit_->NginxRuntime(),
                                               runtimes::PhpIniEdit::kNone);
  ASSERT_TRUE(runtime);
  config::WebServerInstance web = Record("nginx", "nginx.conf", *runtime, "sbin/nginx");
  web.doc_root = kit_->DocRoot().string();
  const fs::path php = kit_->PhpRuntime();
  web.php = {.enabled = true,
             .mode = "fastcgi",
             .bin_path = (php / "php").string(),
             .ini_path = (php / "php.ini").string()};
  Prepare(web, *runtime);
  EXPECT_EQ(Count(testing::ReadText(web.config_path), "\n    location ~ \\.php$ {"), 1u);
  ExpectConfigTestPasses(testing::NginxConfigTest(web));

  const int port = static_cast<int>(web.ports.http);
  // As the web engine's start does: PHP, running as the servers' account,
  // logs its errors into a file of its own in root's logs folder.
  ASSERT_TRUE(webengine::PrepareLogsFolders(web, {.user = platform::ServerUser()}));
  testing::WriteText(kit_->DocRoot() / "warn.php",
                     "<?php trigger_error('zentrova-php-warning', E_USER_WARNING); echo 'ok';\n");

  ASSERT_TRUE(webengine::PrepareFastCgiSocketFolder(web, {.user = platform::ServerUser()}));
  testing::ServerProcess php_cgi(testing::PhpCgiStart(web));
  ASSERT_TRUE(testing::WaitForPhpCgi(web, 15s)) << php_cgi.Stderr();
  testing::ServerProcess nginx(testing::NginxStart(web));
  ASSERT_TRUE(testing::WaitForPort(port, 15s)) << nginx.Stderr();
  testing::HttpResponse reply = testing::Http(port, "GET", "/index.php");
  EXPECT_EQ(reply.status, 200) << reply.error << reply.body;
  EXPECT_EQ(reply.body, testing::kIndexBody);

  reply = testing::Http(port, "GET", "/warn.php");
  EXPECT_EQ(reply.status, 200) << reply.error << reply.body;
  const fs::path php_log = fs::path(web.logs_dir) / "php_error.log";
  EXPECT_NE(testing::ReadText(php_log).find("zentrova-php-warning"), std::string::npos);
  EXPECT_EQ(OwnedOf(php_log).uid, ServerUid());
  EXPECT_EQ(OwnedOf(web.logs_dir), (Owned{::geteuid(), 0755}));
}

}  // namespace
}  // namespace zentrova::webfiles
