// The lifecycle every engine shares (engine.h), run once with a fake engine:
// a registry entry whose server is PHP's built-in web server on the
// instance's port and whose "files" are one line "port=<port>" in a file of
// the instance folder. Faults are the test's own: a stop, a file move or a
// start told to fail, the configuration file broken in the middle of a port
// change, another program on the port asked for.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "config/by_id.h"
#include "config/instance_lists.h"
#include "platform/files.h"
#include "platform/kill.h"
#include "platform/process.h"
#include "ports/probe.h"
#include "proc/job_object.h"
#include "serverctl/engine.h"
#include "serverctl/registry.h"
#include "testing/route_fixture.h"
#include "testing/test_support.h"

namespace zentrova::serverctl {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Instance = config::CacheServerInstance;

constexpr char kPhp[] = "/usr/bin/php8.2";
constexpr char kId[] = "fake-1";

// What the fake engine is told to do wrong.
struct Faults {
  std::string stop;                  // the stop fails with this text
  std::string move;                  // the file move fails with this text
  bool break_save = false;           // the configuration file is made unreadable by the move
  std::string restart;               // the start on the new port fails with this text (kTimeout)
  bool restart_again_fails = false;  // and the start on the old port again too
};

class FakeEngineTest : public testing::RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    if (!fs::exists(kPhp)) GTEST_SKIP() << "PHP is missing: scripts/setup-deps.sh --test";
    ASSERT_TRUE(proc::InitJobObject());
    engine_ = std::make_shared<const Engine<Instance>>(Describe());
    RegisterRoutes(mux_, store(), engine_);
    port_ = testing::FreePort();
    const fs::path dir = root() / "instances" / "fake" / kId;
    ASSERT_TRUE(platform::MakeDirs(dir));
    testing::WriteText(dir / "fake.conf", "port=" + std::to_string(port_) + "\n");
    ASSERT_TRUE(store().Mutate([&](config::Config& doc) -> Status {
      Instance inst;
      inst.id = kId;
      inst.name = "Fake";
      inst.instance_dir = dir.string();
      inst.conf_path = (dir / "fake.conf").string();
      inst.port = port_;
      doc.cache_servers.push_back(inst);
      return {};
    }));
  }

  void TearDown() override {
    if (port_ > 0)
      (void)EndPortHolder(state_->started(), Kind{"cache"}, kId, port_, "fake server", 1s);
  }

  // The fake engine: its server and files as above, every step the
  // lifecycle's own but for the faults.
  Engine<Instance> Describe() {
    PortSteps<Instance> port{
        .refusal_status = 400,
        .wording = AssignedWording::kKindWord,
        .same_port_restarts = true,
        .restart_records_last_running = true,
        .failed_restart_puts_back = true,
        .files = "fake.conf",
        .port_of = [](const Instance& c) { return c.port; },
        .set_port = [](Instance& c, int64_t p) { c.port = p; },
        .stop = [this](const Instance& c) -> Status {
          if (!faults_.stop.empty()) return Fail(ErrorKind::kInternal, faults_.stop);
          return StopOnPort(state_->started(), Kind{"cache"}, c.id, c.port, "fake server", 2s, 5s);
        },
        .move_files = [this](const Instance& c, int64_t, int64_t to) -> Result<Undo> {
          if (!faults_.move.empty()) return Fail(ErrorKind::kInternal, faults_.move);
          auto undo = EditPortLine(
              c.conf_path, [to](std::string_view) { return "port=" + std::to_string(to) + "\n"; });
          if (undo && faults_.break_save) BreakConfigFile();
          return undo;
        },
        .restart = [this](const Instance& moved) -> Result<int> {
          if (!faults_.restart.empty() && (moved.port != port_ || faults_.restart_again_fails)) {
            return Fail(ErrorKind::kTimeout, faults_.restart);
          }
          auto started = LaunchServer(moved);
          if (!started) return Fail(std::move(started.error()));
          return started->pid;
        },
    };
    return {.state = state_.get(),
            .route = "/v1/fake/",
            .id_key = "fakeId",
            .start_route = StartRoute::kReportsServer,
            .start = [this](const Instance& c, Caller) { return LaunchServer(c); },
            .stop = [this](const Instance& c) -> Result<std::string> {
              if (!faults_.stop.empty()) return Fail(ErrorKind::kInternal, faults_.stop);
              if (auto s = StopOnPort(state_->started(), Kind{"cache"}, c.id, c.port, "fake server",
                                      2s, 5s);
                  !s) {
                return Fail(std::move(s.error()));
              }
              return std::string();
            },
            .port = std::move(port)};
  }

  Result<Started> LaunchServer(const Instance& c) {
    if (Running(c.port)) return Started{.pid = 0, .port = c.port, .already = true};
    auto launched = Launch(state_->started(),
                           {.kind = Kind{"cache"},
                            .id = c.id,
                            .name = "php",
                            .command = {.program = kPhp,
                                        .args = {"-n", "-S", "127.0.0.1:" + std::to_string(c.port),
                                                 "-t", c.instance_dir}},
                            .ready = PortOpens(c.port, 10s)});
    if (!launched) return Fail(std::move(launched.error().error));
    return Started{.pid = launched->pid, .port = c.port};
  }

  // The configuration file replaced by a folder: the next change cannot read
  // it. Its text is kept for RepairConfigFile.
  void BreakConfigFile() {
    const fs::path file = store().Path();
    saved_config_ = testing::ReadText(file);
    fs::remove(file);
    fs::create_directory(file);
  }
  void RepairConfigFile() {
    if (!saved_config_) return;
    fs::remove_all(store().Path());
    testing::WriteText(store().Path(), *saved_config_);
    saved_config_.reset();
  }

  int64_t ConfiguredPort() {
    auto inst = config::FindById<Instance>(store(), kId);
    return inst ? inst->port : -1;
  }
  std::string FilePort() {
    return testing::ReadText(root() / "instances" / "fake" / kId / "fake.conf");
  }

  // The fake engine's state, as its registry entry holds it.
  std::shared_ptr<EngineState> state_ = std::make_shared<EngineState>(Kind{"cache"});
  std::shared_ptr<const Engine<Instance>> engine_;
  Faults faults_;
  int64_t port_ = 0;
  std::optional<std::string> saved_config_;
};

TEST_F(FakeEngineTest, PortChange) {
  struct Case {
    std::string name;
    Faults faults;
    bool same_port = false;
    bool taken = false;  // another program listens on the new port
    bool restart = true;
    int status = 0;
    // The reply's body; "<port>", "<new>" and "<pid>" stand for the
    // instance's port, the port asked for and the started server's pid,
    // "<in use>" for InUseText of the other program. A body starting with
    // "..." is matched as a suffix.
    std::string body;
    bool moved = false;      // configuration and file name the new port
    std::string running_on;  // "old", "new" or "" (nothing)
  };
  const Case cases[] = {
      {.name = "same port",
       .same_port = true,
       .restart = false,
       .status = 200,
       .body = R"({"ok":true,"port":<port>,"restarted":false})",
       .moved = false,
       .running_on = "old"},
      {.name = "port taken",
       .taken = true,
       .status = 409,
       .body = "<in use>",
       .moved = false,
       .running_on = "old"},
      {.name = "stop fails",
       .faults = {.stop = "cannot stop"},
       .status = 504,
       .body = "stop timeout: cannot stop",
       .moved = false,
       .running_on = "old"},
      // A server that ran before a change that failed after its stop runs
      // again on its old port.
      {.name = "move fails",
       .faults = {.move = "cannot move"},
       .status = 500,
       .body = "cannot move; the server runs again on port <port>",
       .moved = false,
       .running_on = "old"},
      {.name = "save fails",
       .faults = {.break_save = true},
       .status = 500,
       .body = "...; fake.conf restored to port <port>; the server runs again on port <port>",
       .moved = false,
       .running_on = "old"},
      {.name = "restart fails",
       .faults = {.restart = "port not open"},
       .status = 504,
       .body = "port not open; files and configuration restored to port <port>; the server runs "
               "again on port <port>",
       .moved = false,
       .running_on = "old"},
      {.name = "restart fails on either port",
       .faults = {.restart = "port not open", .restart_again_fails = true},
       .status = 504,
       .body = "port not open; files and configuration restored to port <port>; the server "
               "could not be started again on port <port>: port not open",
       .moved = false,
       .running_on = ""},
      {.name = "moved and restarted",
       .status = 200,
       .body = R"({"ok":true,"pid":<pid>,"port":<new>,"restarted":true})",
       .moved = true,
       .running_on = "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case from the server running on its port.
    faults_ = {};
    if (ConfiguredPort() != port_) {
      ASSERT_TRUE(config::MutateById<Instance>(store(), kId, [&](Instance& i) { i.port = port_; }));
      testing::WriteText(root() / "instances" / "fake" / kId / "fake.conf",
                         "port=" + std::to_string(port_) + "\n");
    }
    auto start = Call("/v1/fake/start?fakeId=fake-1");
    ASSERT_EQ(start.status, 200) << start.body;
    ASSERT_TRUE(Running(port_));

    const int64_t asked = c.same_port ? port_ : testing::FreePort();
    std::optional<platform::Child> other;
    std::string in_use;
    if (c.taken) {
      auto spawned = platform::Spawn(
          {.program = kPhp,
           .args = {"-n", "-S", "127.0.0.1:" + std::to_string(asked), "-t", root().string()}});
      ASSERT_TRUE(spawned) << spawned.error().message();
      other = std::move(*spawned);
      ASSERT_TRUE(testing::WaitForPort(static_cast<int>(asked), 10s));
      in_use = InUseText(asked, HolderOf(asked));
    }
    faults_ = c.faults;
    auto w = Call("/v1/fake/port", "POST",
                  R"({"fakeId":"fake-1","port":)" + std::to_string(asked) + R"(,"restart":)" +
                      (c.restart ? "true" : "false") + "}");
    RepairConfigFile();
    ASSERT_TRUE(store().Load());
    if (other) {
      EXPECT_TRUE(platform::KillProcessTree(other->pid, 5s));
      (void)platform::WaitChild(other->pid);
    }

    std::string want = c.body;
    auto replace = [&want](const std::string& key, const std::string& value) {
      for (size_t at = want.find(key); at != std::string::npos; at = want.find(key)) {
        want.replace(at, key.size(), value);
      }
    };
    replace("<port>", std::to_string(port_));
    replace("<new>", std::to_string(asked));
    replace("<in use>", in_use);
    if (want.find("<pid>") != std::string::npos) {
      const PortHolder holder = HolderOf(asked);
      replace("<pid>", std::to_string(holder.pid));
    }
    EXPECT_EQ(w.status, c.status) << w.body;
    if (want.starts_with("...")) {
      EXPECT_TRUE(w.body.ends_with(want.substr(3) + "\n")) << w.body;
    } else {
      EXPECT_EQ(w.body, want + "\n");
    }

    const int64_t expect_port = c.moved ? asked : port_;
    EXPECT_EQ(ConfiguredPort(), expect_port);
    EXPECT_EQ(FilePort(), "port=" + std::to_string(expect_port) + "\n");
    EXPECT_EQ(Running(port_), c.running_on == "old");
    if (!c.same_port && !c.taken) {
      EXPECT_EQ(Running(asked), c.running_on == "new");
    }

    (void)EndPortHolder(state_->started(), Kind{"cache"}, kId, asked, "fake server", 1s);
    (void)EndPortHolder(state_->started(), Kind{"cache"}, kId, port_, "fake server", 1s);
    ASSERT_TRUE(testing::WaitForPortClosed(static_cast<int>(port_), 5s));
  }
}

// The entry the registry holds for it: the restore's start and the restart
// go through the same lifecycle (a stop that fails ends the restart before
// its start).
TEST_F(FakeEngineTest, RegistryEntryStartsAndRestarts) {
  const Registry registry(
      {{.kind = Kind{"cache"},
        .records = &config::ListOf("cache"),
        .start_for_restore =
            [this](const std::string& id) { return StartForRestore(store(), *engine_, id); },
        .restart =
            [this](const std::string& id) { return Restart(store(), *engine_, id, "fake server"); },
        .state = state_}});
  const EngineEntry& entry = registry.Of(Kind{"cache"});
  ASSERT_TRUE(entry.start_for_restore(" fake-1 "));
  EXPECT_TRUE(Running(port_));
  ASSERT_TRUE(entry.restart(kId));
  EXPECT_TRUE(Running(port_));
  auto inst = config::FindById<Instance>(store(), kId);
  ASSERT_TRUE(inst);
  EXPECT_TRUE(inst->last_running);

  faults_.stop = "cannot stop";
  auto failed = entry.restart(kId);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "fake server stop: cannot stop");
  EXPECT_TRUE(Running(port_));
  auto unknown = entry.start_for_restore("fake-2");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ErrorKind::kNotFound);
}

}  // namespace
}  // namespace zentrova::serverctl
