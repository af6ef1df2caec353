// Debian's MariaDB from a runtime folder laid out by the installation step:
// a data folder initialised and given the product's accounts by the
// temporary server, then logged into over TCP as "zentrova"; a reused data
// folder takes a changed password; a temporary server that dies at once.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "config/records.h"
#include "dbengine/db_secret.h"
#include "dbengine/dbengine.h"
#include "instances/db_bootstrap.h"
#include "platform/files.h"
#include "platform/kill.h"
#include "platform/process.h"
#include "platform/server_traits.h"
#include "ports/probe.h"
#include "proc/job_object.h"
#include "testing/route_fixture.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"

namespace zentrova::instances {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DbBootstrapTest : public testing::RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    ASSERT_TRUE(proc::InitJobObject());
  }

  static fs::path PasswordFile() { return root() / dbengine::kDatabasePasswordFile; }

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

  // "1\n" when `user` logs in over TCP with `password` (none when empty)
  // and SELECT 1 answers; else what the client said.
  static std::string SelectOne(int64_t port, const std::string& user, const std::string& password) {
    std::vector<std::string> args = {"--no-defaults",
                                     "--protocol=TCP",
                                     "-h127.0.0.1",
                                     "-P" + std::to_string(port),
                                     "-u" + user,
                                     "-N",
                                     "-e",
                                     "SELECT 1"};
    if (!password.empty()) args.push_back("-p" + password);
    auto ran =
        platform::RunCommand({.program = root() / "bin/mariadb-10.11.x/bin/mariadb", .args = args},
                             10s, platform::Capture::kCombined);
    if (!ran) return ran.error().message();
    return ran->out;
  }
};

TEST_F(MariaDbBootstrapTest, AccountsWorkAndAReusedFolderTakesTheCurrentPassword) {
  const fs::path runtime = testing::ServerKit(root()).MariaDbRuntime();
  const fs::path dir = root() / "instances/db/db-boot";
  const int port = testing::FreePort();
  config::DatabaseInstance db;
  db.id = "db-boot";
  db.port = port;
  db.data_dir = (dir / "data").string();
  db.tmp_dir = (dir / "tmp").string();
  db.logs_dir = (dir / "logs").string();
  db.ini_path = (dir / "my.ini").string();
  db.bin_path = (runtime / "bin/mysqld").string();
  const fs::path socket = dir / "tmp/mysqld.sock";
  testing::WriteText(db.ini_path,
                     "[mysqld]\ndatadir=" + db.data_dir + "\nsocket=" + socket.string() +
                         "\npid-file=" + db.tmp_dir + "/mysqld.pid\nlog-error=" + db.logs_dir +
                         "/error.log\nport=" + std::to_string(port) + "\nbind-address=127.0.0.1\n");
  const std::string user = platform::ServiceUser(platform::ServiceAccount::kDatabase);
  ASSERT_TRUE(platform::MakeDirs(db.logs_dir));
  ASSERT_TRUE(platform::HandToUser(db.logs_dir, user));

  auto init = InitializeInstanceDataDir(runtime, db.data_dir, db.tmp_dir);
  ASSERT_TRUE(init.has_value()) << init.error().message();
  ASSERT_TRUE(LooksInitialized(db.data_dir));

  // Runs the bootstrap, then the instance's server as the engine starts it,
  // and logs in as "zentrova" with the stored password (and not with
  // `wrong`) and as root at 127.0.0.1 without one; the server is stopped
  // gracefully again. Returns the stored password.
  auto bootstrap_and_login = [&](const std::string& wrong) -> std::string {
    auto booted = BootstrapInstanceUsers("mariadb", "10.11", runtime, db.ini_path, port, socket,
                                         PasswordFile());
    EXPECT_TRUE(booted.has_value()) << booted.error().message() << "\n"
                                    << testing::ReadText(db.logs_dir + "/error.log");
    EXPECT_FALSE(ports::PortOpen(port));  // the temporary server is gone
    const std::string password = dbengine::DatabaseAccountPasswordAt(PasswordFile()).value_or("");
    testing::ServerProcess server(dbengine::MysqldCommand(db, port).ToSpawnOptions());
    EXPECT_TRUE(testing::WaitForPort(port, 30s)) << server.Stderr();
    EXPECT_EQ(SelectOne(port, "zentrova", password), "1\n");
    EXPECT_EQ(SelectOne(port, "root", ""), "1\n");
    if (!wrong.empty()) {
      EXPECT_NE(SelectOne(port, "zentrova", wrong), "1\n");
    }
    EXPECT_TRUE(server.Stop(30s));
    return password;
  };

  ASSERT_FALSE(fs::exists(PasswordFile()));
  const std::string first = bootstrap_and_login("");  // the password is made by the first use
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(testing::ReadText(db.logs_dir + "/error.log").find(first), std::string::npos);

  // A changed password (with a quote and a backslash) replaces the old one in
  // the reused data folder.
  const std::string changed = R"(New'Pass\word7)";
  testing::WriteText(PasswordFile(), changed + "\n");
  ASSERT_TRUE(InitializeInstanceDataDir(runtime, db.data_dir, db.tmp_dir));  // reused as it is
  EXPECT_EQ(bootstrap_and_login(first), changed);
}

TEST_F(DbBootstrapTest, AServerThatDiesAtOnceFailsWithItsOutput) {
  testing::TempDir dir;
  const fs::path r = dir.path() / "mariadb-fake";
  fs::create_directories(r / "bin");
  Fake(r, "mariadbd", "echo \"[ERROR] Aborting: $*\" >&2\nexit 3\n");
  Fake(r, "mariadb", "echo ran >> '" + (r / "client.log").string() + "'\n");

  auto booted =
      BootstrapInstanceUsers("mariadb", "10.11", r, dir.path() / "my.ini", testing::FreePort(),
                             dir.path() / "mysqld.sock", PasswordFile());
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
// after the wait, and the run fails.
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

  auto booted = BootstrapInstanceUsers("mariadb", "10.11", r, dir.path() / "my.ini", port, socket,
                                       PasswordFile());
  ASSERT_FALSE(booted.has_value());
  EXPECT_EQ(booted.error().message(),
            "server did not shut down cleanly within 30s and was killed; the data folder may be "
            "damaged");
  EXPECT_FALSE(ports::PortOpen(port));
  const std::string client = "mariadb --no-defaults --protocol=SOCKET --socket=" + socket.string() +
                             " -u root --binary-mode --default-character-set=utf8mb4";
  EXPECT_EQ(testing::ReadText(r / "client.log"), client + "\n" + client + " -e SHUTDOWN;\n");
  const std::string password = dbengine::DatabaseAccountPasswordAt(PasswordFile()).value_or("");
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
  Fake(r, "mariadb", "grep -m1 zentrova; exit 1\n");
  const std::string password = dbengine::DatabaseAccountPasswordAt(PasswordFile()).value_or("");
  ASSERT_FALSE(password.empty());

  auto booted = BootstrapInstanceUsers("mariadb", "10.11", r, dir.path() / "my.ini", port,
                                       dir.path() / "mysqld.sock", PasswordFile());
  ASSERT_FALSE(booted.has_value());
  EXPECT_EQ(booted.error().message(),
            "bootstrap sql failed: exit status 1\nCREATE USER IF NOT EXISTS "
            "'zentrova'@'127.0.0.1' IDENTIFIED BY '<password>';\n");
  EXPECT_FALSE(ports::PortOpen(port));
}

}  // namespace
}  // namespace zentrova::instances
