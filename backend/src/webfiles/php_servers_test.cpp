// Web server instances prepared from the installed runtimes, started through
// the web engine's route: Apache with PHP as a module and nginx with php-cgi
// both serve PHP with the product's extensions (Debian's common ones, posix
// among them) and its php.ini settings, and a php.ini the developer edits
// reaches both running servers, nginx's limit of request bodies included.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <thread>

#include "config/store.h"
#include "proc/job_object.h"
#include "runtimes/detect.h"
#include "testing/route_fixture.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"
#include "webengine/php_ini_watch.h"
#include "webengine/webengine.h"
#include "webfiles/instance_files.h"
#include "webfiles/php_config.h"
#include "webfiles/vhosts.h"

namespace zentrova::webfiles {
namespace {
namespace fs = std::filesystem;

// Runs one long scenario against real Apache, nginx and PHP programs. The fixture registers the
// web engine's routes over a shared store; the test builds two instance records around one
// php.ini, stores them, writes their files and starts them through the start route. It then judges
// the servers by what they answer over HTTP, with this page reporting the extensions and the
// memory limit. The php.ini edit comes only once both servers run and the watch thread has
// started, and that thread ends before the servers are stopped.
constexpr char kCheckPage[] =
    "<?php echo 'mysqli=', extension_loaded('mysqli') ? 1 : 0, "
    "' pdo_mysql=', extension_loaded('pdo_mysql') ? 1 : 0, "
    "' posix=', posix_getpid() > 1 ? 1 : 0, "
    "' memory=', ini_get('memory_limit');\n";

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
int CountOf(std::string_view text, std::string_view part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class PhpServersTest : public testing::RouteFixture {
 protected:
  // The routes get the same `web_` that the test later hands to the php.ini watch, so both work on
  // one engine state.
  PhpServersTest() { webengine::Register(mux_, store(), web_, nullptr); }

  void SetUp() override {
    RouteFixture::SetUp();
    if (std::string missing = testing::MissingServerPrograms(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    // Whatever this program starts ends with it.
    ASSERT_TRUE(proc::InitJobObject());
    // Built only after the skip check, which is why the kit is optional: on a machine without the
    // server programs it stays empty and the test body does not run.
    kit_.emplace(root());
  }

  // A fatal ASSERT cannot be used in a function that returns a value, so a failed detection is
  // recorded and an empty Binary returned. The caller's checks of `engine` and `ini_path` then end
  // the test.
  runtimes::Binary Detect(const fs::path& dir) const {
    auto found =
        runtimes::DetectBinaryFromDir(dir.filename().string(), dir, runtimes::PhpIniEdit::kNone);
    EXPECT_TRUE(found) << dir;
    return found.value_or(runtimes::Binary{});
  }

  // The record instance creation makes for a web server on these runtimes.
  config::WebServerInstance Record(const std::string& id, const runtimes::Binary& server,
                                   const runtimes::Binary& php, std::string_view mode) const {
    const fs::path dir = root() / "instances/web" / id;
    config::WebServerInstance web;
    web.id = id;
    web.type = server.engine;
    web.doc_root = (root() / "sites").string();
    web.config_path =
        (dir / "conf" / (server.engine == "nginx" ? "nginx.conf" : "httpd.conf")).string();
    web.vhosts_path = (dir / "conf/sites-enabled/vhosts.conf").string();
    web.logs_dir = (dir / "logs").string();
    web.bin_path = server.executable;
    web.ports.http = testing::FreeWebPort();
    // Both records take their ini path from the same PHP runtime, so a single edit of that file
    // concerns both servers.
    web.php = {.enabled = true,
               .mode = std::string(mode),
               .bin_path = php.executable,
               .ini_path = php.ini_path,
               .version = php.version};
    return web;
  }

  static void Add(const config::WebServerInstance& web) {
    ASSERT_TRUE(store().Mutate([&](config::Config& doc) -> Status {
      doc.web_servers.push_back(web);
      return {};
    }));
  }

  webengine::State web_;
  std::optional<testing::ServerKit> kit_;
};

TEST_F(PhpServersTest, PreparedApacheAndNginxServePhpWithTheProductsExtensions) {
  const runtimes::Binary apache = Detect(kit_->ApacheRuntime());
  const runtimes::Binary nginx = Detect(kit_->NginxRuntime());
  const runtimes::Binary php = Detect(kit_->PhpRuntime());
  ASSERT_EQ(apache.engine, "apache");
  ASSERT_EQ(nginx.engine, "nginx");
  ASSERT_FALSE(php.ini_path.empty());
  testing::WriteText(root() / "sites/check.php", kCheckPage);

  const auto a = Record("web-apache", apache, php, "module");
  const auto n = Record("web-nginx", nginx, php, "fastcgi");
  for (const auto& [web, server] : {std::pair{a, apache}, std::pair{n, nginx}}) {
    // Stored before the preparation, so that the snapshot passed to it already holds this
    // instance.
    Add(web);
    auto prepared = PrepareWebServerInstanceFilesystem(store().Snapshot(), root(), &web,
                                                       Reach::kLoopback, server, php);
    ASSERT_TRUE(prepared) << web.id << ": " << prepared.error().message();
  }

  // Preparing again and writing the PHP configuration again change nothing.
  const fs::path php_conf = fs::path(a.config_path).parent_path() / "php.conf";
  // Texts as the first preparation left them. The repeated calls below must reproduce them byte
  // for byte, php.ini included.
  const std::map<fs::path, std::string> files = {{a.config_path, testing::ReadText(a.config_path)},
                                                 {n.config_path, testing::ReadText(n.config_path)},
                                                 {php_conf, testing::ReadText(php_conf)},
                                                 {php.ini_path, testing::ReadText(php.ini_path)}};
  ASSERT_TRUE(PrepareWebServerInstanceFilesystem(store().Snapshot(), root(), &a, Reach::kLoopback,
                                                 apache, php));
  ASSERT_TRUE(PrepareWebServerInstanceFilesystem(store().Snapshot(), root(), &n, Reach::kLoopback,
                                                 nginx, php));
  ASSERT_TRUE(WriteInstancePHPConfigFromYAML(store().Snapshot(), root(), &a));
  for (const auto& [path, text] : files) EXPECT_EQ(testing::ReadText(path), text) << path;
  const std::string httpd = files.at(a.config_path);
  // The leading newline counts only directives that start a line, not commented or indented ones.
  // Exactly 1 rules out both a missing Include and a second one appended by the repeated
  // preparation.
  EXPECT_EQ(CountOf(httpd, "\nInclude \"" + php_conf.string() + "\""), 1) << httpd;
  EXPECT_EQ(CountOf(httpd, "\nInclude \"" + a.vhosts_path + "\""), 1) << httpd;
  EXPECT_EQ(CountOf(files.at(n.config_path), "include sites-enabled/vhosts.conf;"), 1);

  // A site on nginx, whose server block limits request bodies as PHP does.
  ASSERT_TRUE(store().Mutate([&](config::Config& doc) -> Status {
    doc.sites.push_back({.id = "site-upload",
                         .name = "upload",
                         .path = (root() / "sites").string(),
                         .domains = {"upload.test"},
                         .web_server_id = n.id});
    return {};
  }));
  // The site was added after the files were prepared, so the vhosts are written again here, before
  // nginx starts and reads them.
  ASSERT_TRUE(RefreshWebServerVHosts(root(), store().Snapshot(), n));
  // 100 MiB lies between the two limits the test uses, 60M and 210M, so the same request must be
  // refused before the edit and accepted after it. The Host header below directs it to the site's
  // server block.
  const std::string body(100 * 1024 * 1024, 'x');
  auto upload = [&] {
    return testing::Http(static_cast<int>(n.ports.http), "POST", "/check.php",
                         {{"Host", "upload.test"}, {"Content-Type", "application/octet-stream"}},
                         body)
        .status;
  };

  auto check = [](const config::WebServerInstance& web) {
    return testing::Http(static_cast<int>(web.ports.http), "GET", "/check.php");
  };
  for (const auto& web : {a, n}) {
    auto start = Call("/v1/webengine/start?webId=" + web.id);
    ASSERT_EQ(start.status, 200) << web.id << ": " << start.body;
    auto page = check(web);
    EXPECT_EQ(page.status, 200) << web.id;
    EXPECT_EQ(page.body, "mysqli=1 pdo_mysql=1 posix=1 memory=512M") << web.id;
  }

  EXPECT_EQ(upload(), 413) << "over php.ini's post_max_size of 60M";

  // The developer edits memory_limit and post_max_size where PHP's sample
  // has them, as the agent's watch runs: both running servers apply them,
  // nginx's limit of request bodies too.
  std::jthread watch([this](std::stop_token stop) {
    // Polls every 200 ms until its stop token is set. If an ASSERT below returns early, the
    // jthread's destructor requests the stop and joins, so the thread never outlives the fixture
    // members it uses.
    webengine::RunPhpIniWatch(store(), web_, nullptr, stop, std::chrono::milliseconds(200));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the watch's first look
  std::string ini = testing::ReadText(php.ini_path);
  // `at` is the newline before the setting, so the text to replace starts at `at + 1` and is 17
  // characters long, the length of "memory_limit=512M". Searching on from `at + 2` passes over
  // this line and finds only later ones.
  const size_t at = ini.find("\nmemory_limit=512M\n");
  ASSERT_NE(at, std::string::npos) << ini;
  ASSERT_EQ(ini.find("memory_limit=", at + 2), std::string::npos) << "a later line overrides it";
  ini.replace(at + 1, 17, "memory_limit=768M");
  const size_t post = ini.find("\npost_max_size");
  ASSERT_NE(post, std::string::npos) << ini;
  // Replaces the whole line whatever its value: with the newlines at 100 and 120, it takes the 19
  // characters from 101 to 119. On a last line without a newline the count is huge and replace()
  // stops at the end of the text.
  ini.replace(post + 1, ini.find('\n', post + 1) - post - 1, "post_max_size = 210M");
  testing::WriteText(php.ini_path, ini);
  for (const auto& web : {a, n}) {
    std::string seen;
    // The servers take up the edit in their own time, so the page is asked again for up to 20
    // seconds. The last answer is kept, so a timeout shows what the server really said, and the
    // full comparison shows the extensions are still loaded.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      seen = check(web).body;
      if (seen.ends_with("memory=768M")) break;
    }
    EXPECT_EQ(seen, "mysqli=1 pdo_mysql=1 posix=1 memory=768M") << web.id;
  }
  // Checked apart from the upload, so a failure tells whether the vhosts file was not rewritten or
  // the running nginx did not take it up.
  EXPECT_TRUE(testing::WaitUntil(std::chrono::seconds(20), [&] {
    return testing::ReadText(n.vhosts_path).find("client_max_body_size 210M;") != std::string::npos;
  })) << testing::ReadText(n.vhosts_path);
  int uploaded = 0;
  // nginx reloads once php-cgi runs again: a minute for a machine under load.
  EXPECT_TRUE(testing::WaitUntil(std::chrono::seconds(60), [&] {
    return (uploaded = upload()) == 200;
  })) << uploaded;
  // Assigning an empty jthread requests the stop and joins, so the watch no longer runs while the
  // servers are being stopped.
  watch = {};
  for (const auto& web : {a, n}) {
    EXPECT_EQ(Call("/v1/webengine/stop?webId=" + web.id).status, 200) << web.id;
  }
}

}  // namespace
}  // namespace zentrova::webfiles
