// The installation against Debian's installed servers: what detection and
// the registry find in the laid-out root, the servers' own configuration
// tests of the stock files, and a second run that changes nothing.

#include "install/install.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <map>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/process.h"
#include "runtimes/detect.h"
#include "runtimes/registry.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"

namespace zentrova::install {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs InstallRoot on a new temporary root before each fixture test, then reads the result back
// through detection and the registry, through the installed servers and PHP themselves, and by
// comparing whole file trees. Expected versions, link targets and copied bytes come from the
// platform descriptions and the machine's own programs at run time, so the tests follow whatever
// versions are installed. The last two tests stand outside the fixture and call InstallPrograms
// and EnsureServiceAccount directly, without an installation.
class InstallTest : public ::testing::Test {
 protected:
  // A missing server program fails the test instead of skipping it. FAIL and ASSERT_TRUE leave
  // SetUp with a fatal failure, after which GoogleTest does not run the test body, so the tests
  // can rely on a finished installation.
  void SetUp() override {
    if (std::string missing = testing::MissingServerPrograms(); !missing.empty()) FAIL() << missing;
    // Nothing in this fixture creates the programs folder, so the installation finds no shim or
    // agent programs to place and goes on without them.
    auto s = InstallRoot(Root(), dir_.path() / "programs");
    ASSERT_TRUE(s) << s.error().message();
  }
  // A folder below the temporary one, so that what a test puts beside it stays out of the tree
  // that Tree(Root()) compares.
  fs::path Root() const { return dir_.path() / "root"; }

  // GoogleTest builds a new fixture object for each test, so edits one test makes to its root are
  // not seen by another.
  testing::TempDir dir_;
};

// The version the system's own program reports, asked the way detection
// asks.
std::string SystemVersion(const platform::SystemRuntime& runtime) {
  return runtimes::DetectVersionByCommand(runtime.version_program, runtime.version_args, 10s);
}

TEST_F(InstallTest, DetectionFindsEachRuntimeWithItsKindAndRealVersion) {
  // One row per runtime that InstallRoot lays out. The table's length is also the expected number
  // of scanned and registered runtimes, so a runtime added to the installation needs a row here.
  struct Case {
    platform::RuntimeEngine engine;
    std::string kind;
    std::string engine_name;
    std::string executable;  // relative to the runtime folder
  };
  const Case cases[] = {
      {platform::RuntimeEngine::kApache, "webserver", "apache", "bin/httpd"},
      {platform::RuntimeEngine::kNginx, "webserver", "nginx", "sbin/nginx"},
      {platform::RuntimeEngine::kPhp, "php", "php", "php"},
      {platform::RuntimeEngine::kMariaDb, "database", "mariadb", "bin/mysqld"},
      {platform::RuntimeEngine::kRedis, "cacheServer", "redis", "redis-server"},
      {platform::RuntimeEngine::kMemcached, "cacheServer", "memcached", "memcached"},
      {platform::RuntimeEngine::kMail, "mailserver", "mailpit", "mailpit"},
      {platform::RuntimeEngine::kNode, "node", "node", "node"},
  };
  // The scan looks at the folders themselves and the registry is read from its file; both are held
  // against the same table, so a disagreement between the two shows up.
  auto scanned = runtimes::ScanBinDir(Root() / "bin", runtimes::PhpIniEdit::kNone);
  ASSERT_TRUE(scanned) << scanned.error().message();
  auto registered = runtimes::LoadBinariesFileAt(Root() / "binaries.yaml");
  ASSERT_TRUE(registered) << registered.error().message();
  // Equal counts together with the lookups below rule out extras and duplicates: eight entries
  // must cover eight different engines, and eight records eight different folders.
  EXPECT_EQ(scanned->size(), std::size(cases));
  ASSERT_EQ(registered->size(), std::size(cases));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine_name);
    const auto runtime = platform::SystemRuntimeOf(c.engine);
    const std::string version = SystemVersion(runtime);
    // With an empty version the expected folder name below would be the bare prefix, and the later
    // mismatches would hide the real cause.
    ASSERT_FALSE(version.empty());
    // For example, the prefix "apache-" and the reported version "2.4.62" give bin/apache-2.4.62.
    const fs::path folder = Root() / "bin" / (runtime.folder_prefix + version);
    auto found = std::find_if(scanned->begin(), scanned->end(),
                              [&](const auto& b) { return b.engine == c.engine_name; });
    ASSERT_NE(found, scanned->end());
    EXPECT_EQ(found->kind, c.kind);
    EXPECT_EQ(found->version, version);
    EXPECT_EQ(found->root_dir, folder.string());
    EXPECT_EQ(found->executable, (folder / c.executable).string());
    // npm is optional: a machine with node alone passes. fs::exists follows links, so a link to a
    // missing npm counts as absent too.
    if (c.engine == platform::RuntimeEngine::kNode && fs::exists(folder / "npm")) {
      EXPECT_FALSE(found->npm_version.empty());
    }
    // The registry records it as installed, as the search route would.
    auto record = std::find_if(registered->begin(), registered->end(),
                               [&](const auto& b) { return b.root_dir == folder.string(); });
    // The record is looked up by its folder path, not by its engine, so one with the right version
    // but another root_dir is not accepted.
    ASSERT_NE(record, registered->end());
    EXPECT_EQ(record->status, "installed");
    EXPECT_EQ(record->kind, c.kind);
    EXPECT_EQ(record->version, version);
    // Self-contained: no link of the folder leads to the system's /etc.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::end(it); ++it) {
      // The iterator does not descend into linked folders by default, so a linked module folder is
      // checked as one link and the system's files behind it are not walked.
      if (!it->is_symlink()) continue;
      EXPECT_FALSE(fs::read_symlink(it->path()).string().starts_with("/etc"))
          << it->path() << " -> " << fs::read_symlink(it->path());
    }
  }
}

TEST_F(InstallTest, TheServersAcceptTheStockConfigurationFiles) {
  // Derives the folder name again from the program's reported version instead of searching bin/,
  // so a wrongly named folder fails here as well.
  auto folder = [&](platform::RuntimeEngine engine) {
    const auto runtime = platform::SystemRuntimeOf(engine);
    return Root() / "bin" / (runtime.folder_prefix + SystemVersion(runtime));
  };
  const fs::path apache = folder(platform::RuntimeEngine::kApache);
  const fs::path nginx = folder(platform::RuntimeEngine::kNginx);
  const std::string httpd_conf = testing::ReadText(apache / "conf/httpd.conf");
  // The leading newlines tie a directive to the start of its line, so a commented-out one does not
  // match, and the newline after "Listen 80" keeps "Listen 8080" from matching. ${SRVROOT} is
  // expected literally, because Apache expands it when it reads the file.
  for (const char* line : {"Define SRVROOT \"", "\nLoadModule rewrite_module ", "\nListen 80\n",
                           "<Directory \"${SRVROOT}/htdocs\">", "\nDirectoryIndex "}) {
    EXPECT_NE(httpd_conf.find(line), std::string::npos) << line;
  }
  struct Case {
    std::string name;
    platform::SpawnOptions test;
  };
  // With -t both servers check their configuration and exit instead of serving. Apache gets the
  // full path of its file, while nginx resolves conf/nginx.conf against the folder given with -p.
  const Case cases[] = {
      {"apache",
       {.program = apache / "bin/httpd",
        .args = {"-t", "-d", apache.string(), "-f", (apache / "conf/httpd.conf").string()},
        .work_dir = apache,
        .env = std::vector<std::string>{"PATH=/usr/bin:/bin"}}},
      {"nginx",
       {.program = nginx / "sbin/nginx",
        .args = {"-t", "-p", nginx.string() + "/", "-c", "conf/nginx.conf"},
        .work_dir = nginx}},
  };
  for (const auto& c : cases) {
    // Both servers write the verdict of -t to stderr, so the combined output is what explains a
    // failed check.
    auto ran = platform::RunCommand(c.test, 20s, platform::Capture::kCombined);
    ASSERT_TRUE(ran) << c.name << ": " << ran.error().message();
    EXPECT_EQ(ran->status.code, 0) << c.name << ": " << ran->out;
  }
}

TEST_F(InstallTest, ToolsHoldPhpMyAdminItsRuntimeAndTheCaBundle) {
  const auto pma = platform::PhpMyAdminOfSystem();
  const auto php = platform::SystemRuntimeOf(platform::RuntimeEngine::kPhp);
  const fs::path tools = Root() / "tools";
  // How an entry must stand in tools/: a link with exactly the given target, a regular file with
  // the same bytes as its source, a real folder, or a regular file that no longer holds the
  // system's paths.
  enum class Shape { kLink, kCopy, kFolder, kOwn };
  struct Case {
    std::string path;  // relative to tools/
    Shape shape;
    fs::path source;  // the link's target, the copy's original
  };
  // A folder is real where something in it must not be a link: js/ because of messages.php,
  // libraries/ because of vendor_config.php, while templates/ stays one link. The runtime rows
  // depend on the order of php.files: entry 0 must be the program and entry 2 the ext folder.
  const Case cases[] = {
      {"phpmyadmin5", Shape::kFolder, {}},
      {"phpmyadmin5/index.php", Shape::kCopy, pma.folder / "index.php"},
      {"phpmyadmin5/url.php", Shape::kCopy, pma.folder / "url.php"},
      {"phpmyadmin5/js", Shape::kFolder, {}},
      {"phpmyadmin5/js/messages.php", Shape::kCopy, pma.folder / "js/messages.php"},
      {"phpmyadmin5/autoload.php", Shape::kLink, pma.folder / "autoload.php"},
      {"phpmyadmin5/templates", Shape::kLink, pma.folder / "templates"},
      {"phpmyadmin5/libraries", Shape::kFolder, {}},
      {"phpmyadmin5/libraries/classes", Shape::kLink, pma.folder / "libraries/classes"},
      {"phpmyadmin5/libraries/vendor_config.php", Shape::kOwn, {}},
      {"phpmyadmin-runtime", Shape::kFolder, {}},
      {"phpmyadmin-runtime/php", Shape::kLink, php.files[0].source},
      {"phpmyadmin-runtime/ext", Shape::kLink, php.files[2].source},
      {"cacert.pem", Shape::kCopy, pma.ca_bundle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path path = tools / c.path;
    switch (c.shape) {
      case Shape::kLink:
        // ASSERT, because read_symlink throws on anything that is not a link.
        ASSERT_TRUE(fs::is_symlink(path));
        EXPECT_EQ(fs::read_symlink(path), c.source);
        break;
      case Shape::kCopy:
        // symlink_status looks at the entry itself; a plain is_regular_file(path) would follow a
        // link and accept it as a copy.
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_EQ(testing::ReadText(path), testing::ReadText(c.source));
        break;
      case Shape::kFolder:
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(path)));
        break;
      case Shape::kOwn: {
        ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        const std::string text = testing::ReadText(path);
        // Only the absence of the system's two paths is checked here; the values that replace them
        // are checked by running phpMyAdmin's script below.
        EXPECT_EQ(text.find(pma.vendor_config_file), std::string::npos) << text;
        EXPECT_EQ(text.find(pma.vendor_temp_dir), std::string::npos) << text;
        break;
      }
    }
  }
  // The bridge is written when phpMyAdmin is prepared, not here, and
  // phpMyAdmin's php.ini lives in conf/phpmyadmin (one here would be taken
  // for an older layout's and moved there).
  EXPECT_FALSE(fs::exists(fs::symlink_status(tools / "phpmyadmin5/config.inc.php")));
  // symlink_status makes even a dangling link count as present, which a plain exists(path) would
  // miss.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tools / "phpmyadmin-runtime/php.ini")));
  for (auto it = fs::recursive_directory_iterator(tools); it != fs::end(it); ++it) {
    if (!it->is_symlink()) continue;
    EXPECT_FALSE(fs::read_symlink(it->path()).string().starts_with("/etc"))
        << it->path() << " -> " << fs::read_symlink(it->path());
  }

  // phpMyAdmin run from tools takes its folder from there: its entry script
  // reads the folder's own vendor configuration, which names the bridge
  // beside it and the root's conf/phpmyadmin/tmp.
  ASSERT_TRUE(platform::WriteFileAtomic(tools / "phpmyadmin5/config.inc.php",
                                        "<?php echo 'bridge|', CONFIG_FILE, '|', TEMP_DIR;\n",
                                        0644));
  // -n keeps PHP from reading any php.ini, and the script's relative path is resolved against
  // tools/. The config.inc.php just written prints the two constants, so the output shows which
  // paths the script really got.
  auto ran = platform::RunCommand({.program = tools / "phpmyadmin-runtime/php",
                                   .args = {"-n", "phpmyadmin5/show_config_errors.php"},
                                   .work_dir = tools},
                                  20s, platform::Capture::kCombined);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->status.code, 0) << ran->out;
  // PHP reports resolved paths, so the expected text must start from the canonical folder in case
  // the temporary folder is reached through a link.
  const fs::path root_path = fs::canonical(tools / "phpmyadmin5");
  // The paths are compared as text, so the ".." parts have to appear as written:
  // <root>/tools/phpmyadmin5/../../conf/phpmyadmin/tmp/ is <root>/conf/phpmyadmin/tmp/, two levels
  // up from phpmyadmin5.
  EXPECT_NE(ran->out.find("bridge|" + (root_path / "config.inc.php").string() + "|" +
                          (root_path / "../../conf/phpmyadmin/tmp/").string()),
            std::string::npos)
      << ran->out;
}

// Every file (its bytes) and link (its target) under a folder.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::end(it); ++it) {
    const std::string rel = it->path().lexically_relative(dir).string();
    // Links are tested first because is_regular_file follows them; otherwise a link to a file
    // would be recorded by its content, and replacing it with a copy would go unnoticed.
    if (it->is_symlink()) {
      tree[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      tree[rel] = testing::ReadText(it->path());
    } else {
      // Folders get a fixed marker, so an empty folder that appears or vanishes still changes the
      // map.
      tree[rel] = "/";
    }
  }
  return tree;
}

TEST_F(InstallTest, ASecondRunChangesNothingAndKeepsTheUsersFiles) {
  // The user's own changes to the configuration, the instance and PHP.
  for (const char* rel :
       {"Zentrova.yaml", "instances/web/web-default/conf/httpd.conf", "sites/default/index.php"}) {
    ASSERT_TRUE(platform::WriteFileAtomic(Root() / rel,
                                          testing::ReadText(Root() / rel) + "\n# mine\n", 0644));
  }
  // Taken after the edits, so the second run has to keep the user's lines as well as its own
  // files.
  const auto before = Tree(Root());
  // These entries must be in the snapshot, or the comparison below would pass without having
  // covered them.
  ASSERT_TRUE(before.contains("binaries.yaml"));
  ASSERT_TRUE(before.contains("tools/phpmyadmin5/libraries/vendor_config.php"));
  ASSERT_TRUE(before.contains("tools/cacert.pem"));
  ASSERT_TRUE(before.contains("instances/web/web-default/conf/php.conf"));

  auto s = InstallRoot(Root(), dir_.path() / "programs");
  ASSERT_TRUE(s) << s.error().message();
  const auto after = Tree(Root());
  // The same size, with each earlier path found again below, means that the second run added
  // nothing and removed nothing.
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [path, content] : before) {
    auto it = after.find(path);
    ASSERT_NE(it, after.end()) << path;
    EXPECT_EQ(it->second, content) << path;
  }
}

// The programs found in the programs folder are placed, each replaced by
// rename only when it changed (a running copy keeps its file); one the
// folder lacks leaves the root's own in place.
TEST(InstallPrograms, PlacesWhatTheFolderHoldsAndReplacesOnlyWhatChanged) {
  testing::TempDir dir;
  const fs::path programs = dir.path() / "programs";
  const fs::path root = dir.path() / "root";
  // Zentrova is left out of the programs folder, so the copy written into the root next has no
  // source and must survive both runs.
  for (const char* name : {"zova", "zentrova-agent", "zentrova-hosts"}) {
    testing::WriteText(programs / name, std::string("built ") + name);
  }
  testing::WriteText(root / "agent/Zentrova", "the root's own");
  ASSERT_TRUE(InstallPrograms(root, programs));

  struct Case {
    fs::path placed;
    std::string text;
  };
  const Case cases[] = {
      {root / "cli/zova", "built zova"},
      {root / "agent/zentrova-agent", "built zentrova-agent"},
      {root / "agent/zentrova-hosts", "built zentrova-hosts"},
  };
  std::map<fs::path, testing::FileState> first;
  for (const auto& c : cases) {
    first[c.placed] = testing::StateOf(c.placed);
    EXPECT_EQ(first[c.placed].text, c.text) << c.placed;
    EXPECT_EQ(first[c.placed].mode, 0755u) << c.placed;
  }
  EXPECT_EQ(testing::ReadText(root / "agent/Zentrova"), "the root's own");

  // A second run with the agent rebuilt: only the agent is replaced.
  const platform::UniqueFd running(::open((root / "agent/zentrova-agent").c_str(), O_RDONLY));
  testing::WriteText(programs / "zentrova-agent", "rebuilt zentrova-agent");
  ASSERT_TRUE(InstallPrograms(root, programs));
  for (const auto& c : cases) {
    const auto now = testing::StateOf(c.placed);
    if (c.placed.filename() == "zentrova-agent") {
      EXPECT_EQ(now.text, "rebuilt zentrova-agent");
      EXPECT_EQ(now.mode, 0755u);
      EXPECT_NE(now.inode, first[c.placed].inode) << "replaced by rename";
    } else {
      EXPECT_EQ(now, first[c.placed]) << c.placed << " left as it was";
    }
  }
  // Zero-filled and read one byte short of its size, so the text always ends in a NUL for
  // EXPECT_STREQ.
  char old[64] = {};
  ASSERT_GT(::pread(running.get(), old, sizeof old - 1, 0), 0);
  EXPECT_STREQ(old, "built zentrova-agent") << "the running copy keeps its file";

  // An agent folder that cannot be made names the step.
  const fs::path blocked = dir.path() / "blocked";
  // A regular file holds the name of the agent folder, so that folder cannot be made. Nothing
  // blocks cli/, so the error has to carry the prefix of the agent step and not that of the shim.
  testing::WriteText(blocked / "agent", "a file, not a folder");
  auto s = InstallPrograms(blocked, programs);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("agent: ")) << s.error().message();
}

// phpMyAdmin's own account is added as Debian's packages add theirs: a
// system account with its own group, no home and no login; once there, it
// is kept.
TEST(ServiceAccount, AddedOnceAsASystemAccountWithoutLogin) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root adds accounts";
  // The remainder keeps the name within 15 characters, well below the length limit for account
  // names: process 1234567 gives zentrova-t34567.
  const std::string name = "zentrova-t" + std::to_string(::getpid() % 100000);
  // Gives the phpMyAdmin account a name of this test's own, so that the machine's real account is
  // neither used nor deleted.
  const testing::ScopedEnv user("ZENTROVA_PHPMYADMIN_USER", name);
  // With an account already there, EnsureServiceAccount would do nothing, and the clean-up at the
  // end would delete an account this test did not add.
  ASSERT_EQ(::getpwnam(name.c_str()), nullptr) << name << " exists already";
  ASSERT_TRUE(EnsureServiceAccount(platform::ServiceAccount::kPhpMyAdmin));
  const passwd* pw = ::getpwnam(name.c_str());
  ASSERT_NE(pw, nullptr);
  const group* gr = ::getgrgid(pw->pw_gid);
  ASSERT_NE(gr, nullptr);
  EXPECT_EQ(std::string(gr->gr_name), name);
  // Debian numbers ordinary users from 1000 up and keeps system accounts below that.
  EXPECT_LT(pw->pw_uid, 1000u) << "a system account";
  EXPECT_EQ(std::string(pw->pw_dir), "/nonexistent");
  EXPECT_EQ(std::string(pw->pw_shell), "/usr/sbin/nologin");
  // Copied because getpwnam returns static storage that the next call may overwrite.
  const uid_t uid = pw->pw_uid;
  ASSERT_TRUE(EnsureServiceAccount(platform::ServiceAccount::kPhpMyAdmin));
  // The same uid shows that the account was kept, not deleted and added again.
  EXPECT_EQ(::getpwnam(name.c_str())->pw_uid, uid);

  platform::SpawnOptions del{.program = "/usr/sbin/userdel", .args = {name}};
  auto removed = platform::RunCommand(del, 30s);
  // Checked because the account lives in the machine's own account database, outside the temporary
  // folders, and would otherwise stay behind unnoticed.
  ASSERT_TRUE(removed && removed->status.code == 0) << "userdel " << name;
}

}  // namespace
}  // namespace zentrova::install
