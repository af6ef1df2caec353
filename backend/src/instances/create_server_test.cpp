// Instance creation from the kit's runtimes (Debian's servers): a MariaDB
// instance whose bootstrap leaves the configuration readable meanwhile, an
// Apache instance that httpd -t accepts, a Redis instance verified by a
// trial start, and a cache server that fails its trial leaving nothing.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "config/store.h"
#include "dbengine/db_bootstrap.h"
#include "dbengine/db_secret.h"
#include "dbengine/dbengine.h"
#include "instances/create.h"
#include "instances/test_creation.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "ports/probe.h"
#include "proc/job_object.h"
#include "runtimes/detect.h"
#include "runtimes/registry.h"
#include "testing/route_fixture.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"

namespace zentrova::instances {
namespace {
using namespace zentrova::instances::test;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CreateServerTest : public testing::RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    ASSERT_EQ(testing::MissingServerPrograms(), "");
    ASSERT_TRUE(proc::InitJobObject());
    kit_.emplace(root());
  }

  // The runtime detected in the folder, registered under `id`.
  runtimes::Binary Register(const std::string& id, const fs::path& dir) {
    auto found =
        runtimes::DetectBinaryFromDir(dir.filename().string(), dir, runtimes::PhpIniEdit::kNone);
    EXPECT_TRUE(found.has_value()) << dir;
    if (!found) return {};
    found->id = id;
    runtimes::Binaries list = runtimes::LoadBinariesFile(root()).value_or(runtimes::Binaries{});
    list.push_back(*found);
    EXPECT_TRUE(runtimes::SaveBinariesFile(runtimes::BinariesPath(root()), list));
    return *found;
  }

  std::optional<testing::ServerKit> kit_;
  // The reservations of running database creations these creations consult.
  CreationReservations reserved_;
};

// "1\n" when the account logs in over TCP and SELECT 1 answers.
std::string SelectOne(const fs::path& runtime, int64_t port, const std::string& password) {
  auto ran = platform::RunCommand(
      {.program = runtime / "bin/mariadb",
       .args = {"--no-defaults", "--protocol=TCP", "-h127.0.0.1", "-P" + std::to_string(port),
                "-uzentrova", "-p" + password, "-N", "-e", "SELECT 1"}},
      10s, platform::Capture::kCombined);
  return ran ? ran->out : ran.error().message();
}

// A program of the running bootstrap (the install program or the temporary
// server): the first live descendant of this process whose name says it is
// MariaDB's or MySQL's, 0 while there is none.
int BootstrapProgram() {
  auto table = platform::ListProcesses();
  if (!table) return 0;
  for (const int pid : platform::Descendants(*table, platform::CurrentProcessID())) {
    const auto it = std::ranges::find(*table, pid, &platform::ProcessInfo::pid);
    if (it != table->end() && it->state != 'Z' &&
        (it->name.starts_with("mariadb") || it->name.starts_with("mysql"))) {
      return pid;
    }
  }
  return 0;
}

bool Stopped(int pid) {
  auto info = platform::ReadProcess(pid);
  return info && info->state == 'T';
}

// The creation runs on a thread while this one freezes a program of its
// bootstrap: a Snapshot answers while that program stands still, so the
// configuration lock is not held for the bootstrap. The instance then starts
// as the engine starts it and the product's account logs in over TCP.
TEST_F(CreateServerTest, DatabaseBootstrappedOutsideTheConfigurationLock) {
  const fs::path runtime = kit_->MariaDbRuntime();
  const runtimes::Binary b = Register("maria", runtime);
  ASSERT_FALSE(b.executable.empty());

  auto creation = std::async(std::launch::async, [this] {
    return CreateDatabaseInstance(store(), reserved_, {.form = {{"selectedDatabase", "maria"}}});
  });
  bool answered_while_frozen = false;
  while (!answered_while_frozen && creation.wait_for(5ms) != std::future_status::ready) {
    const int program = BootstrapProgram();
    if (program == 0 || ::kill(program, SIGSTOP) != 0) continue;
    auto snapshot = std::async(std::launch::async, [] { (void)store().Snapshot(); });
    const bool answered = snapshot.wait_for(30s) == std::future_status::ready;
    // The program may have ended just before the signal: only one still
    // stopped after the answer held the bootstrap back all along.
    const bool held = Stopped(program);
    ::kill(program, SIGCONT);
    ASSERT_TRUE(answered) << "a Snapshot waited while the bootstrap stood still";
    answered_while_frozen = held;
  }
  auto db = creation.get();
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_TRUE(answered_while_frozen) << "no program of the bootstrap was caught running";

  EXPECT_EQ(db->id, "db-" + b.engine + "-" + SanitizeVersionForId(b.version) + "-i1");
  EXPECT_GE(db->port, 3306);
  EXPECT_TRUE(dbengine::LooksInitialized(db->data_dir));
  EXPECT_EQ(db->instance_dir, (root() / "instances/databases" / db->id).string());
  const config::Config saved = store().Snapshot();
  ASSERT_EQ(saved.databases.size(), 1u);
  EXPECT_EQ(saved.databases[0], *db);

  testing::ServerProcess server(dbengine::MysqldCommand(*db, db->port).ToSpawnOptions());
  ASSERT_TRUE(testing::WaitForPort(static_cast<int>(db->port), 30s)) << server.Stderr();
  EXPECT_EQ(SelectOne(runtime, db->port,
                      dbengine::DatabaseAccountPassword(store().AppRoot()).value_or("")),
            "1\n");
  EXPECT_TRUE(server.Stop(30s));
}

TEST_F(CreateServerTest, ApacheInstancePassesTheConfigTest) {
  ASSERT_EQ(kit_->DocRoot(), root() / "sites");  // the root's shared document root
  Register("apache", kit_->ApacheRuntime());
  Register("php", kit_->PhpRuntime());
  const AddNewInstanceInput in{
      .kind = "webServer",
      .form = {{"selectedWebServer", "apache"}, {"selectedBackendLanguage", "php"}}};
  auto a = CreateInstance(store(), reserved_, in);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  auto b = CreateInstance(store(), reserved_, in);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  const config::Config doc = store().Snapshot();
  ASSERT_EQ(doc.web_servers.size(), 2u);
  const config::WebServerInstance first = doc.web_servers[0], second = doc.web_servers[1];
  EXPECT_EQ(first.id, *a);
  EXPECT_EQ(second.id, first.id + "-1");
  EXPECT_GT(second.ports.http, first.ports.http);
  for (const auto& web : {first, second}) {
    auto tested =
        platform::RunCommand(testing::ApacheConfigTest(web), 20s, platform::Capture::kCombined);
    ASSERT_TRUE(tested.has_value()) << tested.error().message();
    EXPECT_EQ(tested->status.code, 0) << tested->out;
  }
}

TEST_F(CreateServerTest, RedisInstanceVerifiedAndSaved) {
  Register("redis", kit_->RedisRuntime());
  auto made = CreateInstance(store(), reserved_,
                             {.kind = "cacheServer", .form = {{"selectedCacheServer", "redis"}}});
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const config::Config saved = store().Snapshot();
  ASSERT_EQ(saved.cache_servers.size(), 1u);
  EXPECT_EQ(saved.cache_servers[0].engine, "redis");
  EXPECT_TRUE(fs::is_regular_file(saved.cache_servers[0].conf_path));
  EXPECT_FALSE(ports::PortOpen(saved.cache_servers[0].port));  // stopped after the trial
}

// A redis-server that dies at once (it records its pid), registered as
// "fake" in the runtimes of the root folder `root`.
void RegisterFailingRedis(const fs::path& root, const fs::path& fake) {
  fs::create_directories(fake);
  // Run as Redis's account when the test runs as root: it must be able to
  // run the fake and leave its pid.
  fs::permissions(fake, fs::perms::all);
  testing::WriteText(fake / "redis-server", "#!/bin/sh\necho $$ > '" + (fake / "pid").string() +
                                                "'\necho 'fake refuses' >&2\nexit 1\n");
  fs::permissions(fake / "redis-server", fs::perms(0755));
  runtimes::Binary b{.id = "fake", .kind = "cacheServer", .engine = "redis", .version = "7.0"};
  b.executable = (fake / "redis-server").string();
  ASSERT_TRUE(runtimes::SaveBinariesFile(runtimes::BinariesPath(root), {b}));
}

// The creation of a cache server of that runtime, which fails at its trial
// start.
std::expected<std::string, CreationError> CreateFailingCache(config::Store& store) {
  CreationReservations reserved;
  return CreateInstance(store, reserved,
                        {.kind = "cacheServer", .form = {{"selectedCacheServer", "fake"}}});
}

// The identifier the creation of the fake runtime chooses.
constexpr char kFakeCacheId[] = "cache-redis-7-0-i1";

// No record, no folder, no process.
TEST_F(CreateServerTest, CacheServerThatDoesNotStartLeavesNothing) {
  const fs::path fake = root() / "bin/redis-fake";
  RegisterFailingRedis(root(), fake);
  const std::string id = kFakeCacheId;
  auto verified = CreateFailingCache(store());
  ASSERT_FALSE(verified.has_value());
  EXPECT_TRUE(verified.error().message().starts_with("cache server did not start: "))
      << verified.error().message();
  EXPECT_EQ(verified.error().source(), CreationError::Source::kCreation);
  EXPECT_TRUE(store().Snapshot().cache_servers.empty());
  EXPECT_EQ(testing::ReadText(store().Path()).find(id), std::string::npos);
  EXPECT_FALSE(fs::exists(root() / "instances/cache" / id));
  const int pid = std::stoi(testing::ReadText(fake / "pid"));
  EXPECT_TRUE(testing::WaitForProcessGone(pid, 1s));
}

// The rollback removes only the canonical instance folder: reached through
// a linked "cache" folder, what the link leads to is kept.
TEST_F(CreateServerTest, RollbackDoesNotFollowALinkedFolder) {
  RegisterFailingRedis(root(), root() / "bin/redis-fake");
  const std::string id = kFakeCacheId;
  testing::TempDir outside;
  fs::create_directories(root() / "instances");
  fs::create_directories(outside.path() / "cache");
  fs::create_directory_symlink(outside.path() / "cache", root() / "instances/cache");
  testing::WriteText(outside.path() / "cache" / id / "keep.txt", "kept");

  ASSERT_FALSE(CreateFailingCache(store()).has_value());
  EXPECT_TRUE(store().Snapshot().cache_servers.empty());
  EXPECT_EQ(testing::ReadText(outside.path() / "cache" / id / "keep.txt"), "kept");
}

}  // namespace
}  // namespace zentrova::instances
