// The shared server lifecycle with small real programs: PHP's built-in web
// server as a server that becomes ready, programs that never do or that die
// at once, and the rule for ending a port's holder.

#include "serverctl/serverctl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "config/store.h"
#include "platform/kill.h"
#include "platform/peer_account.h"
#include "platform/process_table.h"
#include "ports/ports.h"
#include "ports/probe.h"
#include "proc/job_object.h"
#include "serverctl/engine.h"
#include "serverctl/started.h"
#include "testing/test_support.h"

namespace zentrova::serverctl {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kPhp[] = "/usr/bin/php8.2";

class ServerCtlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kPhp)) GTEST_SKIP() << "PHP is missing: scripts/setup-deps.sh --test";
    ASSERT_TRUE(proc::InitJobObject());
  }

  // PHP's built-in server on `port`, launched for (kind, id).
  std::expected<Launched, LaunchFailure> LaunchPhp(Kind kind, const std::string& id, int port) {
    return Launch(started_, {.kind = kind,
                             .id = id,
                             .name = "php",
                             .command = {.program = kPhp,
                                         .args = {"-n", "-S", "127.0.0.1:" + std::to_string(port),
                                                  "-t", dir_.path().string()}},
                             .ready = AnswersHttp(port, 10s)});
  }

  // The record the starts are remembered in, in memory but for the test
  // that keeps it in a file.
  StartedServers started_;
  testing::TempDir dir_;
};

TEST_F(ServerCtlTest, AReadyServerIsRememberedForItsInstance) {
  const int port = testing::FreePort();
  auto launched = LaunchPhp(Kind{"cache"}, "cache-1", port);
  ASSERT_TRUE(launched) << launched.error().error.message();
  EXPECT_TRUE(started_.StartedFor(Kind{"cache"}, "cache-1", launched->pid));
  EXPECT_FALSE(started_.StartedFor(Kind{"web"}, "cache-1", launched->pid)) << "ids are per kind";
  // Another record (another agent's registry) knows nothing of it.
  const StartedServers other;
  EXPECT_FALSE(other.StartedFor(Kind{"cache"}, "cache-1", launched->pid));
  EXPECT_FALSE(other.StartedForAny(launched->pid));
  EXPECT_FALSE(IsInstanceServer(other, Kind{"cache"}, "cache-1", HolderOf(port)));
  // Its listening socket is a started server's, as its own descriptors tell.
  auto listeners = platform::LoopbackListenerInodes(port);
  ASSERT_TRUE(listeners && !listeners->empty());
  EXPECT_TRUE(started_.HoldListeners(*listeners));
  EXPECT_FALSE(other.HoldListeners(*listeners));

  // Another instance may not end it; its own instance may.
  auto refused = EndPortHolder(started_, Kind{"cache"}, "cache-2", port, "cache server", 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kConflict);
  EXPECT_NE(refused.error().message().find("(PID " + std::to_string(launched->pid) +
                                           "), not by this cache server"),
            std::string::npos)
      << refused.error().message();
  EXPECT_TRUE(ports::PortOpen(port));
  ASSERT_TRUE(EndPortHolder(started_, Kind{"cache"}, "cache-1", port, "cache server", 5s));
  EXPECT_TRUE(testing::WaitForProcessGone(launched->pid, 5s));
  EXPECT_TRUE(EndPortHolder(started_, Kind{"cache"}, "cache-1", port, "cache server", 1s))
      << "nobody on the port";
}

// A server is the instance's when Zentrova started it, whatever its name:
// the same program started by hand on the port is another program, and is
// left alone.
TEST_F(ServerCtlTest, TheEnginesProgramStartedByHandIsNotTheInstancesServer) {
  const int port = testing::FreePort();
  auto by_hand = platform::Spawn(
      {.program = kPhp,
       .args = {"-n", "-S", "127.0.0.1:" + std::to_string(port), "-t", dir_.path().string()}});
  ASSERT_TRUE(by_hand) << by_hand.error().message();
  ASSERT_TRUE(testing::WaitForPort(port, 10s));
  const PortHolder holder = HolderOf(port);
  EXPECT_EQ(holder.pid, by_hand->pid);
  EXPECT_FALSE(IsInstanceServer(started_, Kind{"web"}, "web-1", holder));
  auto listeners = platform::LoopbackListenerInodes(port);
  ASSERT_TRUE(listeners && !listeners->empty());
  EXPECT_FALSE(started_.HoldListeners(*listeners));
  EXPECT_EQ(HeldByText(port, holder), "port " + std::to_string(port) + " held by " + holder.image +
                                          " (PID " + std::to_string(holder.pid) + ")");
  EXPECT_EQ(InUseText(port, holder), "port " + std::to_string(port) + " is already in use by PID " +
                                         std::to_string(holder.pid) + " (" + holder.image + ")");
  auto refused = EndPortHolder(started_, Kind{"web"}, "web-1", port, "web server", 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kConflict);
  EXPECT_TRUE(ports::PortOpen(port));
  ASSERT_TRUE(platform::KillProcessTree(by_hand->pid, 5s));
  (void)platform::WaitChild(by_hand->pid);
}

// The next agent knows the servers the last one started from the file they
// are kept in: a process named there by pid and start time is the
// instance's; one with a pid that a later process took is not.
TEST_F(ServerCtlTest, ServersStartedByTheLastAgentAreKnownFromTheirFile) {
  const fs::path file = dir_.path() / "servers.json";
  const int port = testing::FreePort();
  auto left = platform::Spawn(
      {.program = kPhp,
       .args = {"-n", "-S", "127.0.0.1:" + std::to_string(port), "-t", dir_.path().string()}});
  ASSERT_TRUE(left) << left.error().message();
  auto process = platform::ReadProcess(left->pid);
  ASSERT_TRUE(process);
  testing::WriteText(
      file, "[{\"kind\":\"db\",\"id\":\"db-left\",\"pid\":" + std::to_string(left->pid) +
                ",\"startTime\":" + std::to_string(process->start_time) +
                "},{\"kind\":\"db\",\"id\":\"db-reused\",\"pid\":" + std::to_string(left->pid) +
                ",\"startTime\":" + std::to_string(process->start_time + 1) + "}]\n");
  started_.KeepIn(file);
  EXPECT_TRUE(started_.StartedFor(Kind{"db"}, "db-left", left->pid));
  EXPECT_FALSE(started_.StartedFor(Kind{"db"}, "db-reused", left->pid));
  EXPECT_FALSE(started_.StartedFor(Kind{"cache"}, "db-left", left->pid)) << "ids are per kind";
  EXPECT_TRUE(started_.StartedForAny(left->pid));

  // A start is written down at once; what ended is dropped.
  const int second = testing::FreePort();
  auto launched = LaunchPhp(Kind{"mail"}, "mail-2", second);
  ASSERT_TRUE(launched) << launched.error().error.message();
  std::string kept = testing::ReadText(file);
  EXPECT_NE(kept.find("\"pid\":" + std::to_string(launched->pid)), std::string::npos) << kept;
  EXPECT_EQ(kept.find("db-reused"), std::string::npos) << kept;
  ASSERT_TRUE(platform::KillProcessTree(left->pid, 5s));
  (void)platform::WaitChild(left->pid);
  EXPECT_FALSE(started_.StartedFor(Kind{"db"}, "db-left", left->pid));
  ASSERT_TRUE(EndPortHolder(started_, Kind{"mail"}, "mail-2", second, "mail server", 5s));
}

// A server that ends by itself (a kill behind the agent's back) says so
// until the next start; one stopped through the agent, one whose start
// failed and one the last agent saw end do not.
TEST_F(ServerCtlTest, AServerThatEndsByItselfIsToldFromAStoppedOne) {
  const Kind db{"db"};
  struct Case {
    std::string name;
    bool stop_asked;
    bool ended_by_itself;
  } cases[] = {{"killed behind the agent's back", false, true}, {"stopped", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "db-" + std::to_string(&c - cases);
    auto launched = LaunchPhp(db, id, testing::FreePort());
    ASSERT_TRUE(launched) << launched.error().error.message();
    EXPECT_FALSE(started_.EndedByItself(db, id)) << "it runs";
    if (c.stop_asked) started_.StopAsked(db, id);
    ASSERT_TRUE(platform::KillProcessTree(launched->pid, 5s));
    EXPECT_TRUE(testing::WaitForProcessGone(launched->pid, 5s));
    EXPECT_EQ(started_.EndedByItself(db, id), c.ended_by_itself);
    // Still so once another start drops the ended process from the record.
    auto other = LaunchPhp(Kind{"cache"}, "cache-" + id, testing::FreePort());
    ASSERT_TRUE(other) << other.error().error.message();
    EXPECT_EQ(started_.EndedByItself(db, id), c.ended_by_itself);
    ASSERT_TRUE(platform::KillProcessTree(other->pid, 5s));
    // The next start of the instance ends the news.
    auto again = LaunchPhp(db, id, testing::FreePort());
    ASSERT_TRUE(again) << again.error().error.message();
    EXPECT_FALSE(started_.EndedByItself(db, id));
    ASSERT_TRUE(platform::KillProcessTree(again->pid, 5s));
    started_.StopAsked(db, id);
  }
  // A start that failed reports itself; the server's end is no more news.
  auto failed = Launch(started_, {.kind = db,
                                  .id = "db-never",
                                  .name = "sleeper",
                                  .command = {.program = "/bin/sleep", .args = {"30"}},
                                  .ready = PortOpens(testing::FreePort(), 300ms),
                                  .stop_grace = 1s});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(testing::WaitForProcessGone(failed.error().pid, 5s));
  EXPECT_FALSE(started_.EndedByItself(db, "db-never"));
  EXPECT_FALSE(started_.EndedByItself(db, "db-unknown")) << "never started";

  // What ended while no agent watched (the last agent's servers, ended
  // with it) is not news to the next one.
  auto gone = platform::Spawn({.program = "/bin/true"});
  ASSERT_TRUE(gone) << gone.error().message();
  (void)platform::WaitChild(gone->pid);
  const fs::path file = dir_.path() / "ended.json";
  testing::WriteText(file, "[{\"kind\":\"db\",\"id\":\"db-last\",\"pid\":" +
                               std::to_string(gone->pid) + ",\"startTime\":12345}]\n");
  StartedServers next;
  next.KeepIn(file);
  EXPECT_FALSE(next.EndedByItself(db, "db-last"));
}

TEST_F(ServerCtlTest, AServerThatNeverBecomesReadyIsEndedBeforeTheReport) {
  const int port = testing::FreePort();
  auto launched = Launch(started_, {.kind = Kind{"db"},
                                    .id = "db-1",
                                    .name = "sleeper",
                                    .command = {.program = "/bin/sleep", .args = {"30"}},
                                    .ready = PortOpens(port, 400ms),
                                    .stop_grace = 1s});
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().stage, LaunchFailure::Stage::kNotReady);
  EXPECT_EQ(launched.error().error.kind(), ErrorKind::kTimeout);
  EXPECT_EQ(launched.error().error.message(),
            "port " + std::to_string(port) + " not open after 400ms");
  EXPECT_TRUE(testing::WaitForProcessGone(launched.error().pid, 5s))
      << "a failed start leaves nothing running";
}

// An answer on the port counts only from the started process or one of its
// own: a child holding it is the server (a launcher's worker); another
// program holding it is not, and the start waits, ends the server and names
// that program.
TEST_F(ServerCtlTest, OnlyTheServersOwnProcessesMakeItReady) {
  const int port = testing::FreePort();
  auto by_child = Launch(
      started_,
      {.kind = Kind{"web"},
       .id = "web-child",
       .name = "sh",
       .command = {.program = "/bin/sh",
                   .args = {"-c", std::string(kPhp) + " -n -S 127.0.0.1:" + std::to_string(port) +
                                      " -t " + dir_.path().string() + " & wait"}},
       .ready = AnswersHttp(port, 10s)});
  ASSERT_TRUE(by_child) << by_child.error().error.message();
  EXPECT_NE(HolderOf(port).pid, by_child->pid) << "php, the shell's child, holds the port";
  EXPECT_TRUE(IsInstanceServer(started_, Kind{"web"}, "web-child", HolderOf(port)));
  ASSERT_TRUE(platform::KillProcessTree(by_child->pid, 5s));
  EXPECT_TRUE(testing::WaitForPortClosed(port, 5s));

  // This test program listens there, as if it took the port while the server
  // started.
  auto taken = testing::LoopbackSocket::Listening();
  auto launched = Launch(started_, {.kind = Kind{"cache"},
                                    .id = "cache-taken",
                                    .name = "sleeper",
                                    .command = {.program = "/bin/sleep", .args = {"30"}},
                                    .ready = PortOpens(taken.port(), 600ms),
                                    .stop_grace = 1s});
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().stage, LaunchFailure::Stage::kTaken);
  EXPECT_EQ(launched.error().error.kind(), ErrorKind::kConflict);
  EXPECT_EQ(launched.error().error.message(),
            InUseText(taken.port(), {platform::CurrentProcessID(),
                                     platform::ProcessImageName(platform::CurrentProcessID())}));
  EXPECT_TRUE(testing::WaitForProcessGone(launched.error().pid, 5s));
  EXPECT_EQ(HolderOf(taken.port()).pid, platform::CurrentProcessID());
}

TEST_F(ServerCtlTest, AServerThatDiesIsReportedWithItsStandardError) {
  auto launched =
      Launch(started_,
             {.kind = Kind{"mail"},
              .id = "mail-1",
              .name = "mailpit",
              .command = {.program = "/bin/sh", .args = {"-c", "echo 'cannot bind' >&2; exit 3"}},
              .ready = PortOpens(testing::FreePort(), 10s)});
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().stage, LaunchFailure::Stage::kCrashed);
  const std::string text = launched.error().error.message();
  EXPECT_NE(text.find("mailpit (pid="), std::string::npos) << text;
  EXPECT_NE(text.find("exited during startup: exit code 3"), std::string::npos) << text;
  EXPECT_NE(text.find("cannot bind"), std::string::npos) << text;

  auto missing = Launch(started_, {.kind = Kind{"mail"},
                                   .id = "mail-1",
                                   .name = "mailpit",
                                   .command = {.program = dir_.path() / "no-such-program"},
                                   .ready = PortOpens(testing::FreePort(), 1s)});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage, LaunchFailure::Stage::kSpawn);
}

TEST(TailFileTest, LastPieces) {
  testing::TempDir dir;
  testing::WriteText(dir.path() / "log", "a\nb\nc\n");
  EXPECT_EQ(TailFile(dir.path() / "log", 2), "c\n");
  EXPECT_EQ(TailFile(dir.path() / "log", 9), "a\nb\nc\n");
  EXPECT_EQ(TailFile(dir.path() / "none", 2), "");
}

// A server file's port line: rewritten whole through a new file that keeps
// the mode, put back by the undo; a missing file is kNotFound and stays
// missing.
// Run by the test below as another account (nobody), with
// ZENTROVA_HELD_PORT naming a port root listens on: a holder this account
// cannot see holds the port all the same.
TEST(CheckPortFreeTest, DISABLED_AsAnotherAccount) {
  const char* held = std::getenv("ZENTROVA_HELD_PORT");
  ASSERT_NE(held, nullptr);
  const int port = std::stoi(held);
  ASSERT_EQ(ports::PidByPort(port), 0) << "the holder is visible to this account";
  testing::TempDir dir;
  config::Store store(dir.path() / "agent");
  auto free = detail::CheckPortFree(store, port, "web-1", AssignedWording::kServerNames);
  ASSERT_FALSE(free);
  EXPECT_EQ(free.error().kind(), ErrorKind::kConflict);
  EXPECT_EQ(free.error().message(),
            "port " + std::to_string(port) + " is already in use by a program of the account root");
}

TEST(CheckPortFreeTest, AListenerThisAccountCannotSeeHoldsThePort) {
  ASSERT_EQ(::geteuid(), 0u) << "changes its account: run as root";
  auto listener = testing::LoopbackSocket::Listening();
  EXPECT_EQ(
      testing::RunTestInOwnProcess(
          "CheckPortFreeTest.DISABLED_AsAnotherAccount",
          {{"ZENTROVA_HELD_PORT", std::to_string(listener.port())}, {"TMPDIR", "/tmp"}}, 65534),
      "")
      << "the run as another account";
}

TEST(EditPortLineTest, RewritesTheFileAndItsUndoPutsItBack) {
  testing::TempDir dir;
  const fs::path conf = dir.path() / "server.conf";
  testing::WriteText(conf, "# mine\r\nport 6379\r\n");
  fs::permissions(conf, fs::perms(0600));
  const testing::FileState before = testing::StateOf(conf);

  auto undo = EditPortLine(conf, [](std::string_view text) {
    EXPECT_EQ(text, "# mine\r\nport 6379\r\n");
    return std::string("# mine\nport 6381\n");
  });
  ASSERT_TRUE(undo) << undo.error().message();
  const testing::FileState after = testing::StateOf(conf);
  EXPECT_EQ(after.text, "# mine\nport 6381\n");
  EXPECT_NE(after.inode, before.inode) << "written whole to a new file, then renamed";
  EXPECT_EQ(after.mode, 0600u);

  ASSERT_TRUE((*undo)());
  EXPECT_EQ(testing::ReadText(conf), "# mine\r\nport 6379\r\n");
  EXPECT_EQ(testing::StateOf(conf).mode, 0600u);

  auto missing = EditPortLine(dir.path() / "none.conf", [](std::string_view) { return "x"; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);
  EXPECT_FALSE(fs::exists(dir.path() / "none.conf"));
}

}  // namespace
}  // namespace zentrova::serverctl
