// Runtime detection: folder-name rules on stub folders, version probes of the
// real server programs of the test kit, and probes that misbehave.

#include "runtimes/detect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "testing/server_kit.h"
#include "testing/test_support.h"

namespace zentrova::runtimes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// A shell script that prints `out` (and does whatever `extra` says).
void Script(const fs::path& path, const std::string& body) {
  // Callers pass paths in folders they have not created, and rely on WriteText to make them.
  WriteText(path, "#!/bin/sh\n" + body + "\n");
  // Version probes start these files directly, so they need the execute bits.
  fs::permissions(path, fs::perms(0755));
}

// Each stub answers 0.0.1, so that version in a record proves the program was run, and any other
// shows that the folder name decided. Configuration files get the same content, since only their
// presence counts.
void Files(const fs::path& dir, std::initializer_list<const char*> rels) {
  for (const char* rel : rels) Script(dir / rel, "echo 'stub 0.0.1'");
}

TEST(DetectNames, FolderNameRules) {
  TempDir tmp;
  struct Case {
    std::string folder;
    std::vector<const char*> files;
    // Expected: empty engine = not recognised.
    std::string engine, kind, version, id, root_suffix;
    // Zero stands for a runtime without a default port, such as PHP or Node.
    int64_t port = 0;
  };
  // Several rows pin down how the name is read. "MariaDB 10.11" gives the id mariadb-10.11, in
  // lower case with a hyphen for the space. "mariadb-mysql" is taken as mysql. "my-php-8.3" is
  // refused although it holds a php program. "Apache24" has no version in its name, so the stub's
  // 0.0.1 is recorded. memcached stays "unknown" although its stub would answer, because it is
  // never asked.
  const std::vector<Case> cases = {
      {"mysql-8.0.36-winx64",
       {"bin/mysqld"},
       "mysql",
       "database",
       "8.0.36",
       "mysql-8.0.36-winx64",
       "",
       3306},
      {"MariaDB 10.11", {"bin/mysqld"}, "mariadb", "database", "10.11", "mariadb-10.11", "", 3306},
      {"mariadb-mysql", {"bin/mysqld"}, "mysql", "database", "0.0.1", "mariadb-mysql", "", 3306},
      {"httpd-2.4.62",
       {"bin/httpd", "conf/httpd.conf"},
       "apache",
       "webserver",
       "2.4.62",
       "httpd-2.4.62",
       "",
       80},
      {"Apache24", {"bin/httpd"}, "", "", "", "", ""},       // no conf/httpd.conf
      {"nginx-1.27.3", {"sbin/nginx"}, "", "", "", "", ""},  // no conf/nginx.conf
      {"nginx-1.27.3",
       {"sbin/nginx", "conf/nginx.conf"},
       "nginx",
       "webserver",
       "1.27.3",
       "nginx-1.27.3",
       "",
       80},
      {"php-nginx-bundle", {"php"}, "", "", "", "", ""},  // the nginx rule decides
      {"php8.3", {"php"}, "php", "php", "8.3", "php8.3", ""},
      {"php-8.3.14-nts", {"bin/php"}, "php", "php", "8.3.14", "php-8.3.14-nts", ""},
      {"PHP 8.2", {"php"}, "php", "php", "8.2", "php-8.2", ""},
      {"my-php-8.3", {"php"}, "", "", "", "", ""},
      {"php-8.3", {"php-8.3.14-Win32/php"}, "php", "php", "8.3", "php-8.3", "/php-8.3.14-Win32"},
      {"php-deep", {"a/b/php"}, "", "", "", "", ""},  // markers two levels down
      {"mailpit-1.20", {"mailpit"}, "mailpit", "mailserver", "1.20", "mailpit-1.20", "", 8025},
      {"redis", {"redis-server"}, "redis", "cacheServer", "0.0.1", "redis", "", 6379},
      {"memcached", {"memcached"}, "memcached", "cacheServer", "unknown", "memcached", "", 11211},
      {"node-20.11.1", {"bin/node"}, "node", "node", "20.11.1", "node-20.11.1", ""},
      {"Apache24",
       {"bin/httpd", "conf/httpd.conf"},
       "apache",
       "webserver",
       "0.0.1",
       "apache24",
       "",
       80},
      {"other-8.1", {"php"}, "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    fs::path dir = tmp.path() / c.folder;
    // nginx-1.27.3 and Apache24 occur twice with different files, so each case must start without
    // what an earlier one left.
    fs::remove_all(dir);
    // Files takes an initializer_list, which cannot be made from a vector, hence one call for each
    // file.
    for (const char* f : c.files) Files(dir, {f});
    // With kNone no php.ini is edited, so no root folder for the fallback log is needed.
    auto b = DetectBinaryFromDir(c.folder, dir, PhpIniEdit::kNone);
    if (c.engine.empty()) {
      EXPECT_FALSE(b) << c.folder;
      continue;
    }
    ASSERT_TRUE(b) << c.folder;
    EXPECT_EQ(b->engine, c.engine) << c.folder;
    EXPECT_EQ(b->kind, c.kind) << c.folder;
    EXPECT_EQ(b->version, c.version) << c.folder;
    EXPECT_EQ(b->id, c.id) << c.folder;
    // The suffix is empty unless the runtime lies one folder down, as in the php-8.3 row with
    // php-8.3.14-Win32.
    EXPECT_EQ(b->root_dir, dir.string() + c.root_suffix) << c.folder;
    EXPECT_EQ(b->default_port, c.port) << c.folder;
    EXPECT_EQ(b->status, "installed");
    EXPECT_EQ(b->platform, "linux");
    EXPECT_TRUE(fs::exists(b->executable)) << c.folder;
  }
}

TEST(DetectNames, RecordsTheEngineFilesThatExist) {
  TempDir tmp;
  fs::path db = tmp.path() / "mariadb-10.11";
  Files(db, {"bin/mysqld"});
  for (const char* d : {"data", "logs", "tmp"}) fs::create_directories(db / d);
  // An empty file is enough, as detection looks only at whether it exists.
  WriteText(db / "my.ini", "");
  auto b = DetectBinaryFromDir("mariadb-10.11", db, PhpIniEdit::kNone);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->data_dir, (db / "data").string());
  EXPECT_EQ(b->logs_dir, (db / "logs").string());
  EXPECT_EQ(b->tmp_dir, (db / "tmp").string());
  EXPECT_EQ(b->ini_path, (db / "my.ini").string());
  EXPECT_EQ(b->default_port, 3306);

  fs::path php = tmp.path() / "php-8.2-official";
  Files(php, {"php"});
  // With no php.ini in the root itself, the candidate under conf is the one recorded.
  WriteText(php / "conf/php.ini", "");
  fs::create_directories(php / "ext");
  b = DetectBinaryFromDir("php-8.2-official", php, PhpIniEdit::kNone);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ini_path, (php / "conf/php.ini").string());
  EXPECT_EQ(b->extensions_dir, (php / "ext").string());
  // No catalogue takes part here; the flag follows from the folder name ending in "-official".
  EXPECT_TRUE(b->managed_by_zentrova);

  fs::path node = tmp.path() / "node-20.11.1-linux-x64";
  Files(node, {"bin/node"});
  Script(node / "npm", "echo 10.2.4");
  b = DetectBinaryFromDir("node-20.11.1-linux-x64", node, PhpIniEdit::kNone);
  ASSERT_TRUE(b);
  // The folder name wins over the program, whose stub would have answered 0.0.1. The npm version
  // has no such source and comes from running the script.
  EXPECT_EQ(b->version, "20.11.1");
  EXPECT_EQ(b->npm_version, "10.2.4");
}

// Each runtime records the first of its candidate paths that exists, and
// only its own.
TEST(DetectNames, RecordsTheFirstPathThatExistsOfItsOwnPaths) {
  TempDir tmp;
  struct Case {
    std::string folder;
    std::vector<const char*> programs;
    std::vector<const char*> present;         // plain files and folders ("logs/")
    std::map<std::string, std::string> want;  // field -> path relative to the root
  };
  // Each row mixes paths the runtime should record with some it should ignore. MariaDB gets ext/
  // and conf/ as extras, Node and Redis get nothing but extras. PHP has both php.ini and
  // conf/php.ini, and the one in the root must win.
  const std::vector<Case> cases = {
      {"mariadb-10.11",
       {"bin/mysqld"},
       {"data/", "logs/", "tmp/", "ext/", "conf/"},
       {{"data", "data"}, {"logs", "logs"}, {"tmp", "tmp"}}},
      {"httpd-2.4",
       {"bin/httpd"},
       {"conf/httpd.conf", "logs/", "data/", "my.ini"},
       {{"logs", "logs"}, {"config", "conf/httpd.conf"}}},
      {"nginx-1.27",
       {"sbin/nginx"},
       {"conf/nginx.conf", "logs/", "tmp/", "php.ini"},
       {{"logs", "logs"}, {"config", "conf/nginx.conf"}}},
      {"php-8.3",
       {"php"},
       {"php.ini", "conf/php.ini", "ext/", "logs/"},
       {{"ini", "php.ini"}, {"ext", "ext"}}},
      {"node-20", {"node"}, {"logs/", "ext/"}, {}},
      {"redis-7.2", {"redis-server"}, {"logs/", "data/", "conf/redis.conf"}, {}},
  };
  for (const auto& c : cases) {
    fs::path dir = tmp.path() / c.folder;
    for (const char* f : c.programs) Files(dir, {f});
    for (std::string rel : c.present) {
      // The trailing slash is how a row tells a folder from a file.
      if (rel.ends_with('/')) {
        fs::create_directories(dir / rel);
      } else {
        WriteText(dir / rel, "");
      }
    }
    auto b = DetectBinaryFromDir(c.folder, dir, PhpIniEdit::kNone);
    ASSERT_TRUE(b) << c.folder;
    const std::map<std::string, std::string> got_fields{
        {"data", b->data_dir}, {"logs", b->logs_dir},      {"tmp", b->tmp_dir},
        {"ini", b->ini_path},  {"ext", b->extensions_dir}, {"config", b->config_path}};
    // All six fields are compared in every case, and one missing from `want` must be empty. A path
    // recorded in the wrong field therefore fails as well.
    for (const auto& [field, value] : got_fields) {
      auto it = c.want.find(field);
      EXPECT_EQ(value, it == c.want.end() ? "" : (dir / it->second).string())
          << c.folder << " " << field;
    }
  }
}

// The version comes from the real programs when the folder name has none.
TEST(DetectPrograms, RealServerProgramsAnswerTheVersionProbe) {
  // A missing program fails the test instead of skipping it, so a machine without the kit cannot
  // pass unnoticed.
  if (std::string missing = testing::MissingServerPrograms(); !missing.empty()) FAIL() << missing;
  TempDir tmp;
  fs::path bin = tmp.path() / "bin";
  // The folder names carry no version, so every version found below has to come from running the
  // program.
  testing::MakePhpRuntime(bin / "php");
  testing::MakeNginxRuntime(bin / "nginx");
  // nginx and Apache are recognised only with their configuration file in place; without it the
  // scan would leave them out.
  WriteText(bin / "nginx/conf/nginx.conf", "events {}\n");
  testing::MakeApacheRuntime(bin / "apache");
  WriteText(bin / "apache/conf/httpd.conf", "");
  testing::MakeMariaDbRuntime(bin / "mariadb");
  testing::MakeRedisRuntime(bin / "redis");
  testing::MakeMemcachedRuntime(bin / "memcached");

  auto list = ScanBinDir(bin, PhpIniEdit::kNone);
  ASSERT_TRUE(list) << list.error().message();
  std::map<std::string, std::string> versions;
  for (const auto& b : *list) versions[b.id] = b.version;
  // The map is keyed by id, so six entries mean that all six runtimes were found under different
  // ids.
  EXPECT_EQ(versions.size(), 6u);
  // Only the leading numbers are compared, which lets patch releases change. A test kit with
  // another PHP, nginx, Apache or MariaDB series needs new prefixes here.
  EXPECT_TRUE(versions["php"].starts_with("8.2.")) << versions["php"];
  EXPECT_TRUE(versions["nginx"].starts_with("1.22.")) << versions["nginx"];
  EXPECT_TRUE(versions["apache"].starts_with("2.4.")) << versions["apache"];
  EXPECT_TRUE(versions["mariadb"].starts_with("10.11.")) << versions["mariadb"];
  EXPECT_TRUE(versions["redis"].starts_with("7.")) << versions["redis"];
  EXPECT_EQ(versions["memcached"], "unknown");  // memcached is never asked
}

TEST(DetectPrograms, ProbesThatFailHangOrLeaveChildrenBehind) {
  TempDir tmp;
  fs::path pids = tmp.path() / "pids";
  // The output holds a proper version, so the empty answer expected below can come only from the
  // exit code 3.
  Script(tmp.path() / "fails", "echo 'v 1.2.3'; exit 3");
  Script(tmp.path() / "silent", "echo no version here");
  // Hangs: its whole group must be ended at the bound.
  Script(tmp.path() / "hangs", "echo $$ > " + (pids / "hangs").string() + "; exec sleep 60");
  // Answers and exits, but a child it left keeps the output open.
  Script(tmp.path() / "lingers",
         "sleep 60 & echo $! > " + (pids / "lingers").string() + "; echo 'v 4.5.6'; exit 0");
  // The shell does not create folders for a redirection, so this one must exist before the first
  // script runs.
  fs::create_directories(pids);

  EXPECT_EQ(DetectVersionByCommand(tmp.path() / "fails", {}), "");
  EXPECT_EQ(DetectVersionByCommand(tmp.path() / "silent", {}), "");
  EXPECT_EQ(DetectVersionByCommand(tmp.path() / "missing", {}), "");
  // Bounds that leave a loaded machine time to start the scripts: each call
  // ends at its bound, the one by a group that never ends, the other by a
  // child that holds the output open.
  EXPECT_EQ(DetectVersionByCommand(tmp.path() / "hangs", {}, 3s), "");
  // The script itself ended with 0, so what it printed counts even though the call had to wait for
  // its bound.
  EXPECT_EQ(DetectVersionByCommand(tmp.path() / "lingers", {}, 3s), "4.5.6");
  // Both files name the sleep process: exec keeps the shell's own pid, and $! is the child in the
  // background. The sleeps last 60 s, so being gone within the 5 s wait means they were ended, not
  // that they ran out.
  for (const char* name : {"hangs", "lingers"}) {
    int pid = std::stoi(ReadText(pids / name));
    EXPECT_TRUE(testing::WaitForProcessGone(pid, 5s)) << name;
  }

  // In a folder without a version in its name, a hanging program leaves the
  // version unknown.
  fs::path redis = tmp.path() / "redis";
  // With exec the sleep takes the place of the shell, so the started program itself is what hangs.
  Script(redis / "redis-server", "exec sleep 60");
  // No bound can be passed here, so the probe runs into the default one and this call takes about
  // 3 s.
  auto b = DetectBinaryFromDir("redis", redis, PhpIniEdit::kNone);
  ASSERT_TRUE(b);
  // A probe without an answer costs only the version; the runtime is still detected.
  EXPECT_EQ(b->version, "unknown");
}

}  // namespace
}  // namespace zentrova::runtimes
