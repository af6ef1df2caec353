// Debian's MariaDB, run from a runtime folder laid out by the installation
// step, started, moved and stopped through the routes served in process.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <tuple>

#include "config/store.h"
#include "dbengine/dbengine.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/server_traits.h"
#include "ports/ports.h"
#include "ports/probe.h"
#include "proc/job_object.h"
#include "testing/port_race.h"
#include "testing/route_fixture.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"

namespace zentrova::dbengine {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string Str(int64_t n) { return std::to_string(n); }

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

long Ms(Clock::duration d) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

class MariaDbTest : public testing::RouteFixture {
 protected:
  // The engine's state, as its registry entry holds it.
  serverctl::EngineState state_{dbengine::kKind};
  MariaDbTest() {
    Register(mux_, store(), state_,
             [this](const std::string& id, int64_t port, const std::string& name) {
               if (port_changed_) port_changed_(id, port, name);
             });
  }

  // What the port route calls once a move is recorded, for this test.
  void SetPortChangedHook(PortChangedHook hook) { port_changed_ = std::move(hook); }
  PortChangedHook port_changed_;

  void SetUp() override {
    RouteFixture::SetUp();
    ASSERT_EQ(testing::MissingServerPrograms(), "");
    ASSERT_TRUE(proc::InitJobObject());
  }

  void TearDown() override {
    SetPortChangedHook(nullptr);
    for (const auto& db : store().Snapshot().databases) {
      (void)Call("/v1/dbengine/stop?dbId=" + db.id);
    }
  }

  // A database instance in the agent's layout under <root>/instances/db/<id>:
  // the data folder made by the runtime's mariadb-install-db (root without a
  // password), my.ini with the data folder, the socket and pid file in tmp/,
  // the error log in logs/, server-side files confined to imports/ and the
  // loopback address. logs/ and imports/ are left to the start to make (the
  // server refuses to start without the imports folder).
  static config::DatabaseInstance Instance(const std::string& id, int port) {
    const fs::path runtime = testing::ServerKit(root()).MariaDbRuntime();
    const fs::path dir = root() / "instances/db" / id;
    config::DatabaseInstance db;
    db.id = id;
    db.name = "MariaDB " + id;
    db.type = "mariadb";
    db.port = port;
    db.instance_dir = dir.string();
    db.data_dir = (dir / "data").string();
    db.logs_dir = (dir / "logs").string();
    db.tmp_dir = (dir / "tmp").string();
    db.ini_path = (dir / "my.ini").string();
    db.bin_path = (runtime / "bin/mysqld").string();

    testing::InitMariaDbDataDir(runtime, db.data_dir, db.tmp_dir);

    testing::WriteText(dir / "my.ini",
                       "[client]\nuser=root\n\n[mysqld]\ndatadir=" + db.data_dir +
                           "\nsocket=" + db.tmp_dir + "/mysqld.sock\npid-file=" + db.tmp_dir +
                           "/mysqld.pid\nlog-error=" + db.logs_dir +
                           "/error.log\nsecure_file_priv=" + (dir / "imports").string() +
                           "\nbind-address=127.0.0.1\nport=" + Str(port) + "\n");
    return db;
  }

  // "1\n" when the server answers SELECT 1 over TCP; else what the client
  // said.
  static std::string SelectOne(int64_t port) {
    const fs::path runtime = root() / "bin/mariadb-10.11.x";
    auto ran = platform::RunCommand({.program = runtime / "bin/mariadb",
                                     .args = {"--no-defaults", "--protocol=TCP", "-h127.0.0.1",
                                              "-P" + Str(port), "-uroot", "-N", "-e", "SELECT 1"}},
                                    10s, platform::Capture::kCombined);
    if (!ran) return ran.error().message();
    return ran->out;
  }

  static config::DatabaseInstance Current(const std::string& id) {
    for (const auto& db : store().Snapshot().databases) {
      if (db.id == id) return db;
    }
    ADD_FAILURE() << "no database " << id;
    return {};
  }

  static int ReplyPid(const std::string& body) {
    const auto at = body.find("\"pid\":");
    return at == std::string::npos ? 0 : std::stoi(body.substr(at + 6));
  }

  static std::string ErrorLog(const config::DatabaseInstance& db) {
    return testing::ReadText(fs::path(db.logs_dir) / "error.log");
  }
};

TEST_F(MariaDbTest, StartsMovesToAnotherPortAndShutsDownCleanly) {
  const int port = testing::FreePort();
  int moved_to = testing::FreePort();
  while (moved_to == port) moved_to = testing::FreePort();
  const auto db = Instance("db-maria", port);
  ASSERT_TRUE(store().Mutate([&](config::Config& doc) -> Status {
    doc.databases = {db};
    return {};
  }));
  std::vector<std::tuple<std::string, int64_t, std::string>> hooked;
  SetPortChangedHook([&](const std::string& id, int64_t p, const std::string& name) {
    hooked.emplace_back(id, p, name);
  });

  const auto t0 = Clock::now();
  auto start = Call("/v1/dbengine/start?dbId=db-maria");
  const auto took = Clock::now() - t0;
  ASSERT_EQ(start.status, 200) << start.body << "\n" << ErrorLog(db);
  const int pid = ReplyPid(start.body);
  EXPECT_EQ(start.body, "{\"ok\":true,\"pid\":" + Str(pid) + ",\"port\":" + Str(port) + "}\n");
  EXPECT_EQ(SelectOne(port), "1\n");
  EXPECT_TRUE(fs::is_directory(dbengine::ImportsDir(db)));
  // The socket file is 0777: only its folder keeps other accounts out; the
  // sites' PHP, where it runs as an account of its own, may only pass.
  const fs::perms tmp = fs::status(db.tmp_dir).permissions();
  EXPECT_EQ(tmp & ~fs::perms::group_exec, fs::perms::owner_all);
  EXPECT_EQ(testing::ReadText("/proc/" + Str(pid) + "/comm"), "mysqld\n");
  EXPECT_TRUE(Current(db.id).last_running);
  std::cout << "route start until the port answered: " << Ms(took) << " ms\n";

  auto moved =
      Call("/v1/dbengine/port", "POST", "{\"dbId\":\"db-maria\",\"port\":" + Str(moved_to) + "}");
  ASSERT_EQ(moved.status, 200) << moved.body << "\n" << ErrorLog(db);
  const int moved_pid = ReplyPid(moved.body);
  EXPECT_EQ(moved.body, "{\"ok\":true,\"pid\":" + Str(moved_pid) + ",\"port\":" + Str(moved_to) +
                            ",\"restarted\":true}\n");
  EXPECT_TRUE(testing::WaitForProcessGone(pid, 5s));
  EXPECT_EQ(SelectOne(moved_to), "1\n");
  EXPECT_FALSE(ports::PortOpen(port));
  const std::string ini = testing::ReadText(db.ini_path);
  EXPECT_EQ(Count(ini, "\nport=" + Str(moved_to) + "\n"), 1) << ini;
  EXPECT_EQ(Count(ini, "port=" + Str(port)), 0) << ini;
  EXPECT_EQ(Current(db.id).port, moved_to);
  EXPECT_EQ(hooked, (decltype(hooked){{db.id, moved_to, db.name}}));

  auto stop = Call("/v1/dbengine/stop?dbId=db-maria");
  EXPECT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(stop.body, "{\"ok\":true}\n");
  EXPECT_FALSE(ports::PortOpen(moved_to));
  EXPECT_TRUE(testing::WaitForProcessGone(moved_pid, 5s));
  EXPECT_FALSE(Current(db.id).last_running);
  // Both stops were the server's own shutdown (SIGTERM), not a kill.
  EXPECT_EQ(Count(ErrorLog(db), "mysqld: Shutdown complete"), 2) << ErrorLog(db);
}

// A server started by hand with the engine's command line is taken for the
// instance's, and the stop lets it shut down: it exits with 0.
// Another program takes the port after the start's checks, before mysqld
// binds it: what answers there is not the database, so the start fails
// (never "ok" with mysqld's pid), mysqld is gone and the other program keeps
// its port.
TEST_F(MariaDbTest, APortTakenWhileTheServerStartsIsNoStart) {
  const int port = testing::FreePort();
  config::DatabaseInstance db = Instance("db-race", port);
  const fs::path server = db.bin_path;
  const fs::path wrapper = server.parent_path() / "mysqld-race";
  db.bin_path = wrapper.string();
  ASSERT_TRUE(store().Mutate([&](config::Config& doc) -> Status {
    doc.databases = {db};
    return {};
  }));
  testing::PortTakenAtSpawn race(wrapper, server, port);

  auto start = Call("/v1/dbengine/start?dbId=" + db.id);
  EXPECT_TRUE(race.Taken());
  EXPECT_NE(start.status, 200) << start.body;
  EXPECT_NE(start.body.find("exited during startup"), std::string::npos) << start.body;
  EXPECT_NE(ErrorLog(db).find("Address already in use"), std::string::npos) << ErrorLog(db);
  EXPECT_TRUE(race.NothingLeft()) << race.ServerPid();
  EXPECT_EQ(ports::PidByPort(port), ::getpid());
  EXPECT_FALSE(Current(db.id).last_running);
}

// A database server started by hand on the instance's port (the same
// program, the same files) is not the one Zentrova started: the start and
// the stop are refused with its name, and it runs on.
TEST_F(MariaDbTest, AServerStartedByHandIsAnotherProgramAndLeftRunning) {
  const int port = testing::FreePort();
  const auto db = Instance("db-hand", port);
  ASSERT_TRUE(store().Mutate([&](config::Config& doc) -> Status {
    doc.databases = {db};
    return {};
  }));
  const std::string user = platform::ServiceUser(platform::ServiceAccount::kDatabase);
  for (const std::string& dir : {db.logs_dir, db.tmp_dir, ImportsDir(db).string()}) {
    ASSERT_TRUE(platform::MakeDirs(dir));
    ASSERT_TRUE(platform::HandToUser(dir, user));
  }

  const auto t0 = Clock::now();
  testing::ServerProcess server(MysqldCommand(db, port).ToSpawnOptions());
  ASSERT_TRUE(testing::WaitForPort(port, 15s)) << server.Stderr();
  const auto took = Clock::now() - t0;
  std::cout << "start by hand until the port answered: " << Ms(took) << " ms\n";
  EXPECT_EQ(SelectOne(port), "1\n");

  const std::string holder = "(PID " + Str(server.pid()) + ")";
  auto start = Call("/v1/dbengine/start?dbId=db-hand");
  EXPECT_EQ(start.status, 409) << start.body;
  EXPECT_NE(start.body.find("already in use by PID " + Str(server.pid())), std::string::npos)
      << start.body;
  EXPECT_FALSE(Current(db.id).last_running);
  auto stop = Call("/v1/dbengine/stop?dbId=db-hand");
  EXPECT_EQ(stop.status, 409) << stop.body;
  EXPECT_NE(stop.body.find(holder + ", not by this database server"), std::string::npos)
      << stop.body;
  EXPECT_EQ(SelectOne(port), "1\n");
}

}  // namespace
}  // namespace zentrova::dbengine
