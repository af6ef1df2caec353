// Debian's MariaDB from a runtime folder laid out by the installation step:
// a data folder initialised and given the product's accounts by the
// temporary server, then logged into as another account and as this one,
// over TCP and the socket file, and asked to read and write files; a reused
// data folder bootstrapped again, and refused with another password; a
// temporary server that dies at once.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "config/records.h"
#include "dbengine/db_bootstrap.h"
#include "dbengine/db_secret.h"
#include "dbengine/dbengine.h"
#include "platform/files.h"
#include "platform/kill.h"
#include "platform/process.h"
#include "platform/server_traits.h"
#include "ports/probe.h"
#include "proc/job_object.h"
#include "testing/route_fixture.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"

namespace zentrova::dbengine {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DbBootstrapTest : public testing::RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    ASSERT_TRUE(proc::InitJobObject());
  }

  static fs::path PasswordFile() { return root() / kDatabasePasswordFile; }

  // An executable shell script in <runtime>/bin.
  static void Fake(const fs::path& runtime, const std::string& name, const std::string& body) {
    testing::WriteText(runtime / "bin" / name, "#!/bin/sh\n" + body);
    fs::permissions(runtime / "bin" / name, fs::perms::owner_all);
  }

  // A server program that only holds the port, whatever it is told.
  static std::string HoldsPort(int port) {
    return "exec /usr/bin/python3 -c 'import socket, time\ns = socket.socket()\n"
           "s.bind((\"127.0.0.1\", " +
           std::to_string(port) + "))\ns.listen()\ntime.sleep(300)'\n";
  }
};

class MariaDbBootstrapTest : public DbBootstrapTest {
 protected:
  void SetUp() override {
    DbBootstrapTest::SetUp();
    ASSERT_EQ(testing::MissingServerPrograms(), "");
  }

  // The record of a database instance `id` in `dir`, run from `runtime`.
  static config::DatabaseInstance InstanceAt(const fs::path& dir, const std::string& id, int port,
                                             const fs::path& runtime) {
    config::DatabaseInstance db;
    db.id = id;
    db.port = port;
    db.instance_dir = dir.string();
    db.data_dir = (dir / "data").string();
    db.tmp_dir = (dir / "tmp").string();
    db.logs_dir = (dir / "logs").string();
    db.ini_path = (dir / "my.ini").string();
    db.bin_path = (runtime / "bin/mysqld").string();
    return db;
  }
};

// A fresh data folder, bootstrapped, and the instance's server started on
// the product's my.ini: only a login with the database account password gets
// in, whoever asks, over TCP or the socket file, and the server reads and
// writes files only in the imports folder. The folder bootstrapped again
// keeps working; with another password it is refused.
TEST_F(MariaDbBootstrapTest, OnlyThePasswordGetsInAndFilesStayInTheImportsFolder) {
  const fs::path runtime = testing::ServerKit(root()).MariaDbRuntime();
  const fs::path dir = root() / "instances/databases/db-boot";
  const int port = testing::FreePort();
  const config::DatabaseInstance db = InstanceAt(dir, "db-boot", port, runtime);
  const fs::path socket = dir / "tmp/mysqld.sock";
  const fs::path imports = dir / "imports";
  auto ini = MyIniText(db, runtime);
  ASSERT_TRUE(ini.has_value()) << ini.error().message();
  ASSERT_NE(ini->find("\nsecure_file_priv=" + imports.string() + "\n"), std::string::npos);
  testing::WriteText(db.ini_path, *ini);
  const std::string user = platform::ServiceUser(platform::ServiceAccount::kDatabase);
  for (const std::string& folder : {db.logs_dir, imports.string()}) {
    ASSERT_TRUE(platform::MakeDirs(folder));
    ASSERT_TRUE(platform::HandToUser(folder, user));
  }

  auto init = InitializeInstanceDataDir(runtime, db.data_dir, db.tmp_dir);
  ASSERT_TRUE(init.has_value()) << init.error().message();
  ASSERT_TRUE(LooksInitialized(db.data_dir));

  // Runs the bootstrap, then the instance's server as the engine starts it;
  // `check` runs while it serves, then it is stopped gracefully. Returns the
  // stored password.
  auto bootstrap_and_serve = [&](const std::function<void(const std::string&)>& check) {
    auto booted = BootstrapInstanceUsers("mariadb", "10.11", runtime, db.ini_path, db.data_dir,
                                         port, socket, PasswordFile());
    EXPECT_TRUE(booted.has_value()) << booted.error().message() << "\n"
                                    << testing::ReadText(db.logs_dir + "/mysql-error.log");
    EXPECT_FALSE(ports::PortOpen(port));  // the temporary server is gone
    const std::string password = DatabaseAccountPasswordAt(PasswordFile()).value_or("");
    testing::ServerProcess server(MysqldCommand(db, port).ToSpawnOptions());
    EXPECT_TRUE(testing::WaitForPort(port, 30s)) << server.Stderr();
    check(password);
    EXPECT_TRUE(server.Stop(30s));
    return password;
  };
  // Who gets in: `password` is the database account password, `wrong` one
  // that is not.
  auto logins = [&](const std::string& password, const std::string& wrong) {
    struct Case {
      testing::MariaDbLogin login;
      bool gets_in;
    };
    const Case cases[] = {
        {{.user = "root", .port = port, .as = "nobody"}, false},
        {{.user = "root", .socket = socket, .as = "nobody"}, false},
        {{.user = "root", .port = port}, false},
        {{.user = "root", .socket = socket}, false},
        {{.user = "root", .password = wrong, .port = port}, false},
        {{.user = "zentrova", .password = wrong, .socket = socket}, false},
        {{.user = "root", .password = password, .port = port, .as = "nobody"}, true},
        {{.user = "root", .password = password, .socket = socket, .as = "nobody"}, true},
        {{.user = "zentrova", .password = password, .port = port}, true},
        {{.user = "zentrova", .password = password, .socket = socket}, true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.login.user + " " + c.login.password + " " + std::to_string(c.login.port) +
                   c.login.socket.string() + " as " + c.login.as);
      const std::string said = testing::MariaDbQuery(runtime, c.login, "SELECT 1");
      if (c.gets_in) {
        EXPECT_EQ(said, "1\n");
      } else {
        EXPECT_NE(said.find("ERROR 1045 (28000): Access denied"), std::string::npos) << said;
      }
    }
  };

  ASSERT_FALSE(fs::exists(PasswordFile()));
  const std::string first = bootstrap_and_serve([&](const std::string& password) {
    logins(password, "wrong");
    const testing::MariaDbLogin zentrova = {.user = "zentrova", .password = password, .port = port};
    auto query = [&](const std::string& sql) {
      return testing::MariaDbQuery(runtime, zentrova, sql);
    };
    // Every root account the install program made (at 127.0.0.1, localhost,
    // ::1 and the machine's name) has a password.
    EXPECT_EQ(query("SELECT COUNT(*) >= 3, SUM(authentication_string = '') FROM mysql.user "
                    "WHERE User = 'root'"),
              "1\t0\n");
    // No account without a name, and no rights for everyone on the test
    // databases.
    EXPECT_EQ(query("SELECT COUNT(*) FROM mysql.user WHERE User = ''"), "0\n");
    EXPECT_EQ(query("SELECT COUNT(*) FROM mysql.db WHERE Db LIKE 'test%'"), "0\n");
    EXPECT_EQ(query("SELECT LOAD_FILE('/etc/passwd') IS NULL"), "1\n");
    const fs::path outside = dir / "outside.txt";
    EXPECT_NE(query("SELECT 'x' INTO OUTFILE '" + outside.string() + "'").find("ERROR 1290"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_EQ(query("SELECT 'exported' INTO OUTFILE '" + (imports / "out.txt").string() + "'"), "");
    EXPECT_EQ(testing::ReadText(imports / "out.txt"), "exported\n");
    EXPECT_EQ(query("SELECT LOAD_FILE('" + (imports / "out.txt").string() + "')"), "exported\\n\n");
  });
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(testing::ReadText(db.logs_dir + "/mysql-error.log").find(first), std::string::npos);

  // The reused data folder, whose root has the password now, is
  // bootstrapped again.
  ASSERT_TRUE(InitializeInstanceDataDir(runtime, db.data_dir, db.tmp_dir));  // reused as it is
  EXPECT_EQ(bootstrap_and_serve([&](const std::string& password) { logins(password, "wrong"); }),
            first);

  // Another password (with a quote and a backslash) does not open it: the
  // run fails as the client was refused, telling neither password.
  const std::string changed = R"(New'Pass\word7)";
  testing::WriteText(PasswordFile(), changed + "\n");
  auto refused = BootstrapInstanceUsers("mariadb", "10.11", runtime, db.ini_path, db.data_dir, port,
                                        socket, PasswordFile());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "bootstrap sql failed: exit status 1\nERROR 1045 (28000): Access denied for user "
            "'root'@'localhost' (using password: NO)\n");
  EXPECT_FALSE(ports::PortOpen(port));
}

// A root folder named with a space (a home folder's "My Projects"): the
// data folder is made, bootstrapped and served there too.
TEST_F(MariaDbBootstrapTest, ARootFolderWithASpaceInItsPath) {
  const fs::path spaced = root() / "My Projects [dev]";
  const fs::path runtime = testing::ServerKit(spaced).MariaDbRuntime();
  const fs::path dir = spaced / "instances/databases/db-spaced";
  const int port = testing::FreePort();
  const config::DatabaseInstance db = InstanceAt(dir, "db-spaced", port, runtime);
  auto ini = MyIniText(db, runtime);
  ASSERT_TRUE(ini.has_value()) << ini.error().message();
  testing::WriteText(db.ini_path, *ini);
  const std::string user = platform::ServiceUser(platform::ServiceAccount::kDatabase);
  for (const std::string& folder : {db.logs_dir, (dir / "imports").string()}) {
    ASSERT_TRUE(platform::MakeDirs(folder));
    ASSERT_TRUE(platform::HandToUser(folder, user));
  }

  auto init = InitializeInstanceDataDir(runtime, db.data_dir, db.tmp_dir);
  ASSERT_TRUE(init.has_value()) << init.error().message();
  ASSERT_TRUE(LooksInitialized(db.data_dir));
  EXPECT_FALSE(fs::exists(runtime / "data")) << "the data folder is the instance's own";
  auto booted = BootstrapInstanceUsers("mariadb", "10.11", runtime, db.ini_path, db.data_dir, port,
                                       dir / "tmp/mysqld.sock", PasswordFile());
  ASSERT_TRUE(booted.has_value()) << booted.error().message();
  const std::string password = DatabaseAccountPasswordAt(PasswordFile()).value_or("");
  testing::ServerProcess server(MysqldCommand(db, port).ToSpawnOptions());
  ASSERT_TRUE(testing::WaitForPort(port, 30s)) << server.Stderr();
  EXPECT_EQ(testing::MariaDbQuery(
                runtime, {.user = "root", .password = password, .socket = dir / "tmp/mysqld.sock"},
                "SELECT 1"),
            "1\n");
  EXPECT_TRUE(server.Stop(30s));
}

TEST_F(DbBootstrapTest, AServerThatDiesAtOnceFailsWithItsOutput) {
  testing::TempDir dir;
  const fs::path r = dir.path() / "mariadb-fake";
  fs::create_directories(r / "bin");
  Fake(r, "mariadbd", "echo \"[ERROR] Aborting: $*\" >&2\nexit 3\n");
  Fake(r, "mariadb", "echo ran >> '" + (r / "client.log").string() + "'\n");

  auto booted =
      BootstrapInstanceUsers("mariadb", "10.11", r, dir.path() / "my.ini", dir.path() / "data",
                             testing::FreePort(), dir.path() / "mysqld.sock", PasswordFile());
  ASSERT_FALSE(booted.has_value());
  const std::string message = booted.error().message();
  EXPECT_TRUE(message.starts_with("start server: mariadbd (pid=")) << message;
  EXPECT_NE(message.find("exited during startup: exit code 3"), std::string::npos) << message;
  EXPECT_NE(message.find("[ERROR] Aborting: --defaults-file=" + (dir.path() / "my.ini").string() +
                         " --console"),
            std::string::npos)
      << message;
  EXPECT_FALSE(fs::exists(r / "client.log"));  // no statement was sent
  const int pid = std::stoi(message.substr(message.find("pid=") + 4));
  EXPECT_TRUE(testing::WaitForProcessGone(pid, 1s));
}

// A server that holds the port but ignores SHUTDOWN: the client got the
// statements on its standard input over the socket, the server is killed
// after the wait (here 1 s instead of 30), and the run fails.
TEST_F(DbBootstrapTest, AServerThatDoesNotShutDownIsKilledAndFailsTheRun) {
  testing::TempDir dir;
  const fs::path r = dir.path() / "mariadb-fake";
  const int port = testing::FreePort();
  fs::create_directories(r / "bin");
  Fake(r, "mariadbd", HoldsPort(port));
  Fake(r, "mariadb",
       "{ printf mariadb; printf ' %s' \"$@\"; echo; } >> '" + (r / "client.log").string() +
           "'\ncat >> '" + (r / "client.stdin").string() + "'\n");
  const fs::path socket = dir.path() / "mysqld.sock";

  auto booted =
      BootstrapInstanceUsers("mariadb", "10.11", r, dir.path() / "my.ini", dir.path() / "data",
                             port, socket, PasswordFile(), std::chrono::seconds(1));
  ASSERT_FALSE(booted.has_value());
  EXPECT_EQ(booted.error().message(),
            "server did not shut down cleanly within 1s and was killed; the data folder may be "
            "damaged");
  EXPECT_FALSE(ports::PortOpen(port));
  const std::string client = "mariadb --no-defaults --protocol=SOCKET --socket=" + socket.string() +
                             " -u root --binary-mode --default-character-set=utf8mb4";
  EXPECT_EQ(testing::ReadText(r / "client.log"), client + "\n" + client + " -e SHUTDOWN;\n");
  const std::string password = DatabaseAccountPasswordAt(PasswordFile()).value_or("");
  EXPECT_EQ(testing::ReadText(r / "client.stdin"),
            BuildBootstrapUsersSQL("mariadb", "10.11", password));
}

// A client that fails quoting its input: the run fails with its output, the
// password replaced, and the server is ended.
TEST_F(DbBootstrapTest, AFailingClientEndsTheServerAndNeverShowsThePassword) {
  testing::TempDir dir;
  const fs::path r = dir.path() / "mariadb-fake";
  const int port = testing::FreePort();
  fs::create_directories(r / "bin");
  Fake(r, "mariadbd", HoldsPort(port));
  Fake(r, "mariadb", "grep -m1 IDENTIFIED; exit 1\n");
  const std::string password = DatabaseAccountPasswordAt(PasswordFile()).value_or("");
  ASSERT_FALSE(password.empty());

  auto booted =
      BootstrapInstanceUsers("mariadb", "10.11", r, dir.path() / "my.ini", dir.path() / "data",
                             port, dir.path() / "mysqld.sock", PasswordFile());
  ASSERT_FALSE(booted.has_value());
  EXPECT_EQ(booted.error().message(),
            "bootstrap sql failed: exit status 1\nCREATE USER IF NOT EXISTS "
            "'root'@'127.0.0.1' IDENTIFIED BY '<password>';\n");
  EXPECT_FALSE(ports::PortOpen(port));
}

}  // namespace
}  // namespace zentrova::dbengine
