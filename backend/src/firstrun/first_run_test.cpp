/*
 * Runs the first-run writer through a real config::Store in a temporary folder and checks what
 * ends up on disk against the store's snapshot, a golden file and the vhosts renderer. The
 * fixture's tests share nothing but the root folder's files, so loading twice through LoadFresh
 * stands for two starts of the agent. The port test uses real loopback listeners, and the last
 * test has a real httpd parse the written configuration.
 */
#include "firstrun/first_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/store.h"
#include "config/yaml_write.h"
#include "platform/net.h"
#include "platform/process.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"
#include "webfiles/vhosts.h"

namespace zentrova::firstrun {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadText;
using testing::WriteText;

// Replaces every occurrence. The search resumes after the inserted text, so a `to` that contains
// `from` is not expanded again: in "{ROOT}/a:{ROOT}" with "/t", the first match is at 0, the
// search goes on at 2, finds the next at 5 and yields "/t/a:/t". `from` must not be empty, since
// an empty string matches at every position.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

std::string Golden(const std::string& name) {
  return ReadText(fs::path(ZENTROVA_FIRSTRUN_TESTDATA) / name);
}

// A store whose executable lies in `exe_dir` and that writes the first-run
// setup as the agent's does.
std::unique_ptr<config::Store> AgentStore(const fs::path& exe_dir) {
  auto store = std::make_unique<config::Store>(exe_dir);
  // Must precede Load, which is the call that runs the writer when the configuration file is
  // missing.
  store->SetFirstRunWriter(WriteDefaultConfig);
  return store;
}

// GoogleTest builds a new fixture for each test, so each starts with its own empty root and no
// configuration file.
class FirstRunTest : public ::testing::Test {
 protected:
  fs::path Root() const { return dir_.path(); }
  fs::path ConfigPath() const { return Root() / "Zentrova.yaml"; }
  fs::path Instance() const { return Root() / "instances/web/web-default"; }

  // Writes the first-run setup through a store whose executable lies in Root.
  config::Config LoadFresh() {
    // A new store on every call: nothing carries over in memory, and a second call in one test
    // reads the file that the first one wrote.
    auto store = AgentStore(Root());
    ::testing::internal::CaptureStderr();
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and this function
    // returns a Config.
    EXPECT_TRUE(store->Load());
    ::testing::internal::GetCapturedStderr();
    return store->Snapshot();
  }

  testing::TempDir dir_;
};

TEST_F(FirstRunTest, NoFileWritesTheFirstRunFileBesideTheExecutable) {
  // Two levels below the temporary folder, so a writer that took a parent as the root would fail
  // the path checks below.
  fs::path exe = Root() / "a/b";
  fs::create_directories(exe);
  auto store = AgentStore(exe);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(store->Load());
  std::string log = ::testing::internal::GetCapturedStderr();

  fs::path file = exe / "Zentrova.yaml";
  EXPECT_NE(log.find("config: " + file.string() + " not found; creating defaults...\n"),
            std::string::npos)
      << log;
  // What the store holds in memory must be exactly what the file says, or the next start would
  // work with a different document.
  EXPECT_EQ(ReadText(file), config::EncodeYaml(store->Snapshot()));
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));
  EXPECT_EQ(store->Path(), file);
  EXPECT_EQ(store->AppRoot(), exe);
  config::Config doc = store->Snapshot();
  EXPECT_EQ(doc.preferences.theme, "light");
  EXPECT_EQ(doc.daemon.api_port, 39055);
}

TEST_F(FirstRunTest, WritesTheWholeLayoutAndTheDocument) {
  config::Config doc = LoadFresh();
  ASSERT_EQ(doc.web_servers.size(), 1u);
  ASSERT_EQ(doc.databases.size(), 1u);
  // The ports depend on what is free on the machine running the test, so they are read from the
  // document and put into the golden text rather than fixed.
  int64_t web_port = doc.web_servers[0].ports.http;
  int64_t db_port = doc.databases[0].port;

  std::string want = Replace(Golden("first_run.yaml"), "{ROOT}", Root().string());
  want = Replace(want, "{WEB_PORT}", std::to_string(web_port));
  want = Replace(want, "{DB_PORT}", std::to_string(db_port));
  EXPECT_EQ(ReadText(ConfigPath()), want);

  // The folder logs/sites/zentrova.test is not in WriteDefaultConfig's own list of folders to
  // make, so it has to come from another step of the load.
  for (const char* dir : {"instances/web/web-default/conf/sites-enabled",
                          "logs/sites/zentrova.test", "sites/default"}) {
    EXPECT_TRUE(fs::is_directory(Root() / dir)) << dir;
  }
  EXPECT_FALSE(fs::exists(Root() / "instances/databases"))
      << "the database is recorded, not created";
  EXPECT_EQ(ReadText(Root() / "sites/default/index.php"), "<?php phpinfo(); ?>");

  std::string httpd = ReadText(Instance() / "conf/httpd.conf");
  // The line feeds on both sides pin the whole line: for port 8080, neither "#Listen 8080" nor
  // "Listen 80801" would match.
  EXPECT_NE(httpd.find("\nListen " + std::to_string(web_port) + "\n"), std::string::npos);
  EXPECT_NE(httpd.find("\nServerName 127.0.0.1:" + std::to_string(web_port) + "\n"),
            std::string::npos);
  // The vhosts file is the one the agent renders for the document: its start
  // finds nothing to repair.
  const std::string vhosts = ReadText(Instance() / "conf/sites-enabled/vhosts.conf");
  auto rendered = webfiles::RenderVHosts(doc, doc.web_servers[0], {Root(), std::nullopt});
  ASSERT_TRUE(rendered) << rendered.error().message();
  EXPECT_EQ(vhosts, *rendered);
  const std::string site = (Root() / "sites/default").string();
  // The comparison above only shows that file and renderer agree; these lines check that the
  // directives themselves carry the right port, domain and folders.
  for (const std::string& line : std::vector<std::string>{
           "<VirtualHost *:" + std::to_string(web_port) + ">", "ServerName zentrova.test",
           "DocumentRoot \"" + site + "\"", "<Directory \"" + site + "\">", "AllowOverride All",
           "ErrorLog \"" + (Root() / "logs/sites/zentrova.test/error.log").string() + "\""}) {
    EXPECT_NE(vhosts.find("\t" + line + "\n"), std::string::npos) << line << "\n" << vhosts;
  }
}

TEST_F(FirstRunTest, SecondStartReadsTheFileAndWritesNothing) {
  LoadFresh();
  WriteText(Root() / "sites/default/index.php", "<?php echo 'mine';");
  std::string before = ReadText(ConfigPath());
  // The text alone would not reveal a rewrite with identical bytes; the modification time does.
  auto mtime = fs::last_write_time(ConfigPath());

  config::Config doc = LoadFresh();
  EXPECT_EQ(ReadText(ConfigPath()), before);
  EXPECT_EQ(fs::last_write_time(ConfigPath()), mtime);
  EXPECT_EQ(ReadText(Root() / "sites/default/index.php"), "<?php echo 'mine';");
  EXPECT_EQ(doc.sites.size(), 1u);
}

TEST_F(FirstRunTest, ExistingIndexPageIsKept) {
  // Here the configuration file is still missing, so the writer does run and its own check for
  // index.php keeps the page. In the second-start test the page survives because the writer is not
  // called at all.
  WriteText(Root() / "sites/default/index.php", "keep");
  LoadFresh();
  EXPECT_EQ(ReadText(Root() / "sites/default/index.php"), "keep");
}

TEST_F(FirstRunTest, IniFileIsTheFirstThatExists) {
  struct Case {
    std::vector<std::string> present;
    std::string want;
  } cases[] = {
      {{}, "php.ini"},
      {{"php.ini-production"}, "php.ini-production"},
      {{"php.ini-development", "php.ini-production"}, "php.ini-development"},
      {{"php.ini", "php.ini-development"}, "php.ini"},
  };
  for (const auto& c : cases) {
    // Each case needs its own root: a configuration file left by the previous case would be read
    // back, and the ini file would not be chosen again.
    testing::TempDir root;
    for (const auto& name : c.present) WriteText(root.path() / "bin/php/php7.4" / name, "");
    auto store = AgentStore(root.path());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(store->Load());
    ::testing::internal::GetCapturedStderr();
    // The case with no files still expects a php.ini path, as ChooseIniFile falls back to that
    // name without the file existing. With only the development and production samples present,
    // php.ini is passed over and the development one wins.
    EXPECT_EQ(store->Snapshot().web_servers.at(0).php.ini_path,
              (root.path() / "bin/php/php7.4" / c.want).string());
  }
}

// httpd.conf and vhosts.conf quote paths under the root folder: a root whose
// path could end those quotes, or be expanded, is refused before anything is
// written, and the agent ends with that message.
TEST_F(FirstRunTest, RootThatServerFilesCannotQuoteIsRefused) {
  struct Case {
    const char* folder;
    // Quote and line feed appear escaped in the message, while "$" stays as it is.
    const char* quoted;  // as the message shows it
  } cases[] = {{"a\"b", "a\\\"b"}, {"a$b", "a$b"}, {"line\nbreak", "line\\nbreak"}};
  for (const auto& c : cases) {
    fs::path root = Root() / c.folder;
    fs::create_directory(root);
    auto store = AgentStore(root);
    ::testing::internal::CaptureStderr();
    auto st = store->Load();
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(st) << c.folder;
    EXPECT_EQ(st.error().kind(), ErrorKind::kBadInput);
    EXPECT_EQ(st.error().message(),
              "config: failed to create default config: root folder: path \"" + Root().string() +
                  "/" + c.quoted +
                  "\" cannot be used: it holds a double quote, \"$\" or a control character");
    // The folder made above must stay empty, which holds only while the root check comes before
    // the first MkdirAll.
    EXPECT_TRUE(fs::is_empty(root)) << c.folder << ": nothing may be written";
  }
}

TEST(PickFreePortTest, SkipsPortsHeldByARealListener) {
  auto held1 = testing::LoopbackSocket::Listening();
  auto held2 = testing::LoopbackSocket::Listening();
  int64_t free_port = *platform::TryListenLoopback(0);
  // The free port stands between two held ones, so the result shows that the first candidate was
  // tried and skipped.
  const int64_t candidates[] = {held1.port(), free_port, held2.port()};
  EXPECT_EQ(PickFreePort(candidates), free_port);

  const int64_t all_taken[] = {held1.port(), held2.port()};
  int64_t assigned = PickFreePort(all_taken);
  EXPECT_GT(assigned, 0);
  // PickFreePort's last resort is the first candidate, here held1's port. A different, positive
  // number shows that the port came from the system instead.
  EXPECT_NE(assigned, held1.port());
  EXPECT_NE(assigned, held2.port());
}

// Debian's Apache accepts the first-run configuration when the server root
// is a runtime folder made of its files.
TEST_F(FirstRunTest, RealApacheAcceptsTheFirstRunConfiguration) {
  // A machine without the needed server programs fails the test here instead of skipping it.
  ASSERT_EQ(testing::MissingServerPrograms(), "");
  // The same folder WriteDefaultConfig falls back to when its scan finds no Apache, so the server
  // root is the expected one in either case.
  const fs::path runtime = Root() / "bin/apache";
  testing::MakeApacheRuntime(runtime);
  LoadFresh();

  platform::SpawnOptions test;
  test.program = runtime / "bin/httpd";
  // With -t httpd parses the configuration and exits without serving, so the chosen port is not
  // taken.
  test.args = {"-t", "-f", (Instance() / "conf/httpd.conf").string()};
  // httpd prints "Syntax OK" on standard error, hence the combined capture.
  auto result = platform::RunCommand(test, 20s, platform::Capture::kCombined);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->status.code, 0) << result->out;
  EXPECT_NE(result->out.find("Syntax OK"), std::string::npos) << result->out;
}

}  // namespace
}  // namespace zentrova::firstrun
