/*
 * Exercises the server kit in a fresh temporary folder for each test. The first two tests start no
 * server: they compare the runtime folders with the system files behind them, and a written
 * document with what is decoded from it. The next two write one web server instance for a free
 * port, run its configuration test, start the real program, wait for the port, request pages over
 * loopback and stop it again. The last drives ServerProcess with shell scripts to pin down its
 * exit status, captured stderr and stop results.
 */
#include "testing/server_kit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config/yaml_read.h"
#include "platform/process.h"
#include "platform/server_traits.h"
#include "testing/test_support.h"

namespace zentrova::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The kernel ends comm with a newline and ReadText keeps it, so callers compare with "httpd\n". A
// program started through a link gets the link's name here.
std::string Comm(int pid) { return ReadText("/proc/" + std::to_string(pid) + "/comm"); }
// Names the file really executed, with links on the way to it already resolved. Throws when the
// process is gone.
fs::path Exe(int pid) { return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"); }

// Runs a configuration test and returns its combined output; fails the test
// when it does not pass.
std::string ConfigTest(const platform::SpawnOptions& test) {
  auto result = platform::RunCommand(test, 20s, platform::Capture::kCombined);
  EXPECT_TRUE(result) << (result ? "" : result.error().message());
  // EXPECT_TRUE does not leave the function, and ASSERT_TRUE cannot be used where a value is
  // returned, so the missing result is handled here before its status is read.
  if (!result) return "";
  EXPECT_EQ(result->status.code, 0) << result->out;
  return result->out;
}

class ServerKitTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, and the comparison prints which
  // programs are missing.
  void SetUp() override { ASSERT_EQ(MissingServerPrograms(), ""); }

  // Outlives the locals of a test body, so servers held there are gone before their folder is
  // removed.
  TempDir dir_;
};

// Programs and module folders are links (a started server is the real
// program); data files from /etc are copies, so no server reads Debian's /etc.
TEST_F(ServerKitTest, RuntimeFoldersLinkToDebiansProgramsAndCopyTheirData) {
  ServerKit kit(dir_.path());
  enum Placement { kLink, kCopy };
  struct Case {
    fs::path path;
    fs::path source;
    Placement placement;
  } cases[] = {
      {kit.ApacheRuntime() / "bin/httpd", "/usr/sbin/apache2", kLink},
      {kit.ApacheRuntime() / "modules", "/usr/lib/apache2/modules", kLink},
      {kit.ApacheRuntime() / "conf/mime.types", "/etc/mime.types", kCopy},
      {kit.NginxRuntime() / "sbin/nginx", "/usr/sbin/nginx", kLink},
      {kit.NginxRuntime() / "conf/fastcgi_params", "/etc/nginx/fastcgi_params", kCopy},
      {kit.NginxRuntime() / "conf/mime.types", "/etc/nginx/mime.types", kCopy},
      {kit.PhpRuntime() / "php", "/usr/bin/php8.2", kLink},
      {kit.PhpRuntime() / "php-cgi", "/usr/bin/php-cgi8.2", kLink},
      {kit.PhpRuntime() / "libphp8.2.so", "/usr/lib/apache2/modules/libphp8.2.so", kLink},
      {kit.PhpRuntime() / "php.ini-development", "/usr/lib/php/8.2/php.ini-development", kCopy},
      {kit.MariaDbRuntime() / "bin/mysqld", "/usr/sbin/mariadbd", kLink},
      {kit.MariaDbRuntime() / "share/mysql", "/usr/share/mysql", kLink},
  };
  for (const auto& c : cases) {
    if (c.placement == kLink) {
      // An ASSERT, since read_symlink below throws on anything but a link.
      ASSERT_TRUE(fs::is_symlink(c.path)) << c.path;
      // Compares the link's own text, one step only: a target that is itself a link is not
      // followed.
      EXPECT_EQ(fs::read_symlink(c.path), c.source) << c.path;
    } else {
      // A path that does not exist passes this too; the comparison of contents then fails, as
      // ReadText gives "" for it and the source has text.
      ASSERT_FALSE(fs::is_symlink(c.path)) << c.path;
      EXPECT_EQ(ReadText(c.path), ReadText(c.source)) << c.path;
    }
  }
  EXPECT_TRUE(fs::is_directory(kit.ApacheRuntime() / "conf/extra"));
  // fs::exists follows links, so a link that leads nowhere fails here.
  EXPECT_TRUE(fs::exists(kit.PhpRuntime() / "ext/opcache.so"));
  fs::path ini = kit.PhpRuntime() / "php.ini";
  EXPECT_FALSE(fs::is_symlink(ini));
  // php.ini-development with the product's section and extensions.
  const std::string text = ReadText(ini);
  // Only the first 100 bytes are compared, which leaves the rest of php.ini free to differ from
  // its template.
  EXPECT_TRUE(text.starts_with(ReadText(kit.PhpRuntime() / "php.ini-development").substr(0, 100)))
      << text;
  // The newlines on both sides demand a whole line, so a commented ";extension=mysqli" does not
  // count for the check below.
  EXPECT_NE(text.find("\n[Zentrova]\n"), std::string::npos);
  EXPECT_NE(text.find("\nextension=mysqli\n"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(dir_.path().c_str(), &st), 0);
  // The mask drops the file type bits. With 0755, accounts other than the owner can pass through
  // the folder to the programs and data below it.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir_.path() / "bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(ServerKitTest, DocumentListsTheInstances) {
  ServerKit kit(dir_.path());
  // The order given here is the order of web_servers, on which the indexes 0 and 1 below rely.
  config::Config doc = kit.Document(
      {kit.WriteApacheInstance("web-a", 8080), kit.WriteNginxInstance("web-n", 8090)}, 39055);
  fs::path path = kit.WriteDocument(doc);
  EXPECT_EQ(path, dir_.path() / "Zentrova.yaml");

  config::Config read;
  ASSERT_TRUE(config::DecodeYaml(ReadText(path), read));
  // Equality shows that writing and decoding lose nothing; the checks that follow pin the values
  // themselves, which a round trip alone would not.
  EXPECT_EQ(read, doc);
  // Must stop the test on failure, because the elements are indexed next.
  ASSERT_EQ(read.web_servers.size(), 2u);
  EXPECT_EQ(read.daemon.api_port, 39055);
  EXPECT_EQ(read.preferences.approot, dir_.path().string());

  const auto& apache = read.web_servers[0];
  const fs::path a = dir_.path() / "instances/web/web-a";
  EXPECT_EQ(apache.type, "apache");
  EXPECT_EQ(apache.config_path, (a / "conf/httpd.conf").string());
  EXPECT_EQ(apache.vhosts_path, (a / "conf/sites-enabled/vhosts.conf").string());
  EXPECT_EQ(apache.logs_dir, (a / "logs").string());
  EXPECT_EQ(apache.bin_path, (dir_.path() / "bin/apache-2.4.x/bin/httpd").string());
  EXPECT_EQ(apache.doc_root, (dir_.path() / "sites").string());
  EXPECT_EQ(apache.ports.http, 8080);
  EXPECT_EQ(apache.php.mode, "module");
  EXPECT_TRUE(apache.php.enabled);
  EXPECT_EQ(apache.php.bin_path, (dir_.path() / "bin/php-8.2.x/php").string());
  EXPECT_EQ(apache.php.ini_path, (dir_.path() / "bin/php-8.2.x/php.ini").string());

  const auto& nginx = read.web_servers[1];
  const fs::path n = dir_.path() / "instances/web/web-n";
  EXPECT_EQ(nginx.type, "nginx");
  EXPECT_EQ(nginx.config_path, (n / "conf/nginx.conf").string());
  EXPECT_EQ(nginx.bin_path, (dir_.path() / "bin/nginx-1.22.x/sbin/nginx").string());
  EXPECT_EQ(nginx.php.mode, "fastcgi");
  for (const char* temp :
       {"client_body_temp", "proxy_temp", "fastcgi_temp", "uwsgi_temp", "scgi_temp"}) {
    EXPECT_TRUE(fs::is_directory(n / "temp" / temp)) << temp;
  }
  EXPECT_EQ(ReadText(n / "conf/sites-enabled/vhosts.conf"), "# Zentrova nginx vhosts\n");
  EXPECT_EQ(ReadText(a / "conf/sites-enabled/vhosts.conf"), "# Zentrova vhosts\n");
}

TEST_F(ServerKitTest, ApacheServesPhpAsAModule) {
  ServerKit kit(dir_.path());
  const int port = FreeWebPort();
  config::WebServerInstance web = kit.WriteApacheInstance("web-apache", port);

  // Apache reports this on stderr, which ConfigTest sees because it captures both streams.
  EXPECT_NE(ConfigTest(ApacheConfigTest(web)).find("Syntax OK"), std::string::npos);

  ServerProcess apache(ApacheStart(web));
  ASSERT_TRUE(WaitForPort(port, 10s))
      << apache.Stderr() << ReadText(fs::path(web.logs_dir) / "error.log");

  HttpResponse info = Http(port, "GET", kInfoPage);
  EXPECT_EQ(info.status, 200) << info.error;
  // Only executed PHP gives this text: for port 8080 the body is "https= port=8080", with nothing
  // after "https=" on a plain HTTP request.
  EXPECT_EQ(info.body, "https= port=" + std::to_string(port));
  HttpResponse index = Http(port, "GET", "/");
  EXPECT_EQ(index.status, 200) << index.error;
  EXPECT_EQ(index.body, kIndexBody);

  // The real program under the runtime's name.
  EXPECT_EQ(Comm(apache.pid()), "httpd\n");
  EXPECT_EQ(Exe(apache.pid()), "/usr/sbin/apache2");
  if (!platform::ServerUser().empty()) {
    // The root master opens its logs there: only root may change the folder.
    // PHP, as the server account, writes its own file in it.
    struct stat st {};
    ASSERT_EQ(::stat(web.logs_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // 022 picks the write bits of group and others: 0755 leaves 0, while 0775 would leave 020.
    EXPECT_EQ(st.st_mode & 022, 0u);
    // An ASSERT, as a failed stat would leave the folder's data in st for the next check.
    ASSERT_EQ(::stat((fs::path(web.logs_dir) / "php_error.log").c_str(), &st), 0);
    EXPECT_NE(st.st_uid, 0u) << "PHP's error log must be writable by the server account";
  }

  // True means that the process ended within the grace, without SIGKILL.
  EXPECT_TRUE(apache.Stop(5s)) << apache.Stderr();
  EXPECT_TRUE(WaitForPortClosed(port, 2s));
  EXPECT_NE(ReadText(fs::path(web.logs_dir) / "access.log").find("GET /info.php"),
            std::string::npos);
}

TEST_F(ServerKitTest, NginxServesPhpThroughPhpCgi) {
  ServerKit kit(dir_.path());
  const int port = FreeWebPort();
  config::WebServerInstance web = kit.WriteNginxInstance("web-nginx", port);

  // PHP comes first: nginx hands PHP requests on to php-cgi, which must accept connections before
  // the info page is asked for.
  ServerProcess php(PhpCgiStart(web));
  ASSERT_TRUE(WaitForPhpCgi(web, 10s)) << php.Stderr();
  EXPECT_EQ(Comm(php.pid()), "php-cgi\n");
  EXPECT_EQ(Exe(php.pid()), "/usr/bin/php-cgi8.2");

  EXPECT_NE(ConfigTest(NginxConfigTest(web)).find("test is successful"), std::string::npos);

  ServerProcess nginx(NginxStart(web));
  ASSERT_TRUE(WaitForPort(port, 10s))
      << nginx.Stderr() << ReadText(fs::path(web.logs_dir) / "error.log");

  HttpResponse info = Http(port, "GET", kInfoPage);
  EXPECT_EQ(info.status, 200) << info.error;
  EXPECT_EQ(info.body, "https= port=" + std::to_string(port));
  HttpResponse index = Http(port, "GET", "/");
  EXPECT_EQ(index.status, 200) << index.error;
  EXPECT_EQ(index.body, kIndexBody);

  EXPECT_EQ(Comm(nginx.pid()), "nginx\n");
  EXPECT_EQ(Exe(nginx.pid()), "/usr/sbin/nginx");
  // Checked while nginx runs, since it removes its pid file when it ends.
  EXPECT_TRUE(fs::exists(fs::path(web.logs_dir) / "nginx.pid"));

  // nginx stops before php-cgi, so the front never runs without the process it forwards to.
  EXPECT_TRUE(nginx.Stop(5s)) << nginx.Stderr();
  // php-cgi's master ends its workers one after another (tens of ms each,
  // many more on a loaded machine) before it ends itself.
  EXPECT_TRUE(php.Stop(30s)) << php.Stderr();
  EXPECT_TRUE(WaitForPortClosed(port, 2s));
  // The false turns the wait round: it succeeds once php-cgi can no longer be reached.
  EXPECT_TRUE(WaitForPhpCgi(web, 2s, false));
}

// A process that ends on its own is seen as ended, and a stop of a process
// that ignores SIGTERM ends it with SIGKILL after the grace.
TEST_F(ServerKitTest, ServerProcessEndsWhatItStarted) {
  {
    ServerProcess done({.program = "/bin/sh", .args = {"-c", "echo bye >&2; exit 3"}});
    ASSERT_TRUE(done.WaitEnded(5s));
    // Stopping a process that has already ended counts as a success and leaves its exit code
    // readable.
    EXPECT_TRUE(done.Stop(5s));
    ASSERT_TRUE(done.Ended());
    EXPECT_EQ(done.Ended()->code, 3);
    EXPECT_EQ(done.Stderr(), "bye\n");
  }
  // The ignored TERM is inherited by sleep, and wait keeps the shell itself alive as the process
  // to stop.
  ServerProcess stubborn(
      {.program = "/bin/sh", .args = {"-c", "trap '' TERM; echo ready >&2; sleep 30 & wait"}});
  const int pid = stubborn.pid();
  // "ready" is written after the trap is set. A SIGTERM sent before that line would end the shell
  // at once, and Stop would return true.
  WaitUntil(
      5s, [&] { return !stubborn.Stderr().empty(); }, 20ms);
  ASSERT_EQ(stubborn.Stderr(), "ready\n");
  EXPECT_FALSE(stubborn.Stop(300ms));
  EXPECT_FALSE(ProcessAlive(pid));
  // A program that cannot be started is reported by the constructor, not by a later exit status.
  EXPECT_THROW(ServerProcess({.program = dir_.path() / "missing"}), std::runtime_error);
}

}  // namespace
}  // namespace zentrova::testing
