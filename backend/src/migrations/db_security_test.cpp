// The database-security step on instances an older release left: one made
// the old way with Debian's MariaDB (root at 127.0.0.1 and over the socket
// file without a password, no secure_file_priv) is secured once; one whose
// runtime is gone is left for the next start; one never prepared has
// nothing to secure.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "config/records.h"
#include "dbengine/db_bootstrap.h"
#include "dbengine/db_secret.h"
#include "dbengine/dbengine.h"
#include "migrations/migrations.h"
#include "platform/files.h"
#include "platform/server_traits.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"

namespace zentrova::migrations {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The database-security step of the fixed list.
Step SecurityStep(const fs::path& root, const config::Config& doc) {
  for (Step& step : Steps(root, doc)) {
    if (step.name == "database-security") return step;
  }
  ADD_FAILURE() << "no database-security step";
  return {};
}

TEST(MigrationDatabaseSecurity, AnOldInstanceIsSecuredOnceAndABrokenOneTriedAgain) {
  ASSERT_EQ(testing::MissingServerPrograms(), "");
  testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path runtime = testing::ServerKit(root).MariaDbRuntime();
  const std::string password = dbengine::DatabaseAccountPassword(root).value_or("no password file");
  const std::string user = platform::ServiceUser(platform::ServiceAccount::kDatabase);
  const int port = testing::FreePort();

  auto record = [&](const std::string& id, const fs::path& program) {
    const fs::path folder = root / "instances/databases" / id;
    config::DatabaseInstance db;
    db.id = id;
    db.type = "mariadb";
    db.version = "10.11";
    db.port = port;
    db.instance_dir = folder.string();
    db.data_dir = (folder / "data").string();
    db.logs_dir = (folder / "logs").string();
    db.tmp_dir = (folder / "tmp").string();
    db.ini_path = (folder / "my.ini").string();
    db.bin_path = program.string();
    return db;
  };
  // As the older release made it: my.ini without secure_file_priv, no
  // imports folder, root at 127.0.0.1 given an empty password and the
  // install program's root at localhost left without one.
  const config::DatabaseInstance old = record("db-old", runtime / "bin/mysqld");
  const fs::path socket = fs::path(old.tmp_dir) / "mysqld.sock";
  const fs::path imports = fs::path(old.instance_dir) / "imports";
  std::string ini = dbengine::MyIniText(old, runtime).value_or("");
  const std::string confined = "secure_file_priv=" + imports.string() + "\n";
  ASSERT_NE(ini.find(confined), std::string::npos) << ini;
  ini.erase(ini.find(confined), confined.size());
  testing::WriteText(old.ini_path, ini);
  for (const std::string& folder : {old.logs_dir, old.tmp_dir}) {
    ASSERT_TRUE(platform::MakeDirs(folder));
    ASSERT_TRUE(platform::HandToUser(folder, user));
  }
  ASSERT_TRUE(dbengine::InitializeInstanceDataDir(runtime, old.data_dir, old.tmp_dir));
  const testing::MariaDbLogin zentrova = {.user = "zentrova", .password = password, .port = port};
  const testing::MariaDbLogin root_by_tcp = {.user = "root", .port = port, .as = "nobody"};
  const testing::MariaDbLogin root_by_socket = {.user = "root", .socket = socket, .as = "nobody"};
  {
    testing::ServerProcess server(dbengine::MysqldCommand(old, port).ToSpawnOptions());
    ASSERT_TRUE(testing::WaitForPort(port, 30s)) << server.Stderr();
    std::string sql =
        "CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '';"
        "GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;";
    for (const char* host : {"127.0.0.1", "localhost", "%"}) {
      const std::string who = std::string("'zentrova'@'") + host + "'";
      sql += "CREATE USER IF NOT EXISTS " + who + " IDENTIFIED BY '" + password + "';";
      sql += "GRANT ALL PRIVILEGES ON *.* TO " + who + " WITH GRANT OPTION;";
    }
    ASSERT_EQ(testing::MariaDbQuery(runtime, {.user = "root", .socket = socket}, sql), "");
    ASSERT_EQ(testing::MariaDbQuery(runtime, root_by_tcp, "SELECT 1"), "1\n");
    ASSERT_EQ(testing::MariaDbQuery(runtime, root_by_socket, "SELECT 1"), "1\n");
    ASSERT_EQ(testing::MariaDbQuery(runtime, zentrova, "SELECT LOAD_FILE('/etc/passwd') IS NULL"),
              "0\n");
    ASSERT_TRUE(server.Stop(30s));
  }
  // Its runtime gone since; and one that was never prepared.
  const config::DatabaseInstance gone = record("db-gone", root / "bin/mariadb-9.9/bin/mysqld");
  fs::create_directories(fs::path(gone.data_dir) / "mysql");
  testing::WriteText(gone.ini_path, "[mysqld]\r\n");
  const config::DatabaseInstance never = record("db-never", runtime / "bin/mysqld");

  config::Config doc;
  doc.databases = {gone, old, never};
  const Step step = SecurityStep(root, doc);
  auto marker_of = [&](const std::string& id) {
    return MarkerPath(root, "database-security-" + id, "1.8.4");
  };
  auto run = step.run();
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), "database instances not secured yet: db-gone");
  EXPECT_FALSE(fs::exists(marker_of("db-gone")));
  EXPECT_EQ(testing::ReadText(marker_of("db-old")), "done");
  EXPECT_EQ(testing::ReadText(marker_of("db-never")), "done");
  // Its files are confined all the same, from its server's next start on.
  EXPECT_EQ(testing::ReadText(gone.ini_path),
            "[mysqld]\nsecure_file_priv=" + gone.instance_dir + "/imports\n");
  EXPECT_FALSE(fs::exists(never.instance_dir));

  EXPECT_EQ(testing::ReadText(old.ini_path), ini + confined);
  // The server's account owns it, as it owns the temporary folder.
  struct stat st {
  }, tmp{};
  ASSERT_EQ(::stat(imports.c_str(), &st), 0);
  ASSERT_EQ(::stat(old.tmp_dir.c_str(), &tmp), 0);
  EXPECT_EQ(st.st_uid, tmp.st_uid);
  {
    testing::ServerProcess server(dbengine::MysqldCommand(old, port).ToSpawnOptions());
    ASSERT_TRUE(testing::WaitForPort(port, 30s)) << server.Stderr();
    for (const testing::MariaDbLogin& login : {root_by_tcp, root_by_socket}) {
      const std::string said = testing::MariaDbQuery(runtime, login, "SELECT 1");
      EXPECT_NE(said.find("ERROR 1045 (28000): Access denied"), std::string::npos) << said;
    }
    EXPECT_EQ(testing::MariaDbQuery(
                  runtime, {.user = "root", .password = password, .port = port, .as = "nobody"},
                  "SELECT 1"),
              "1\n");
    EXPECT_EQ(testing::MariaDbQuery(runtime, zentrova, "SELECT LOAD_FILE('/etc/passwd') IS NULL"),
              "1\n");
    ASSERT_TRUE(server.Stop(30s));
  }

  // The next start tries the broken one alone: the secured one's server is
  // not started again (its error log keeps its length).
  const auto log_size = fs::file_size(fs::path(old.logs_dir) / "mysql-error.log");
  run = step.run();
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().message(), "database instances not secured yet: db-gone");
  EXPECT_EQ(fs::file_size(fs::path(old.logs_dir) / "mysql-error.log"), log_size);

  // One marked as needing none (an installation's, built just now) is
  // never tried.
  ASSERT_TRUE(MarkDatabaseSecured(root, "db-gone"));
  EXPECT_TRUE(step.run());
  EXPECT_EQ(testing::ReadText(marker_of("db-gone")), "done");
}

}  // namespace
}  // namespace zentrova::migrations
