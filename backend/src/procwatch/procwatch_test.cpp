/*
 * Starts real processes through StartDetached and checks what their monitor reports: exit code,
 * wait error and the kept end of stderr. The script tests poll that monitor with WaitForExit, then
 * compare the state, or the text CrashDuringStartupError makes of it, with what the script must
 * have produced. The last test spawns a separate agent program, kills it and watches which of the
 * processes below it end. Processes that could outlive a test are given to a GroupKiller, whose
 * destructor also runs when a failed ASSERT returns early.
 */
#include "procwatch/procwatch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>

#include "platform/process.h"
#include "testing/test_support.h"

namespace zentrova::procwatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls the monitor until the process has ended; nullopt after `bound`.
std::optional<MonitorState> WaitForExit(const Monitor& monitor, std::chrono::milliseconds bound) {
  std::optional<MonitorState> exited;
  // The result of the wait is not needed: the poll that ends it also fills `exited`, which stays
  // empty when the bound passes first.
  testing::WaitUntil(bound, [&] {
    MonitorState state = monitor.Snapshot();
    if (state.exited) exited = state;
    return state.exited;
  });
  return exited;
}

// Kills the group at the end of a test; reaps its leader when the test is
// its parent (else the waiter does).
struct GroupKiller {
  int pgid = 0;
  bool reap = false;
  ~GroupKiller() {
    // Zero must not reach the kill: kill(-0) signals the caller's own process group, here the test
    // run itself. Setting pgid to 0 is therefore also the way to disarm the killer.
    if (pgid <= 0) return;
    ::kill(-pgid, SIGKILL);
    if (reap) ::waitpid(pgid, nullptr, 0);
  }
};

Result<Started> StartShell(const std::string& script, std::vector<std::string> more = {}) {
  std::vector<std::string> args{"-c", script};
  // With `sh -c script`, the first extra argument becomes $0 inside the script; the background
  // child test passes its pid file that way.
  args.insert(args.end(), more.begin(), more.end());
  return StartDetached("/bin/sh", args, {}, std::nullopt, Console::kDefault);
}

TEST(StartDetachedTest, StartErrors) {
  auto empty = StartDetached("", {}, {}, std::nullopt, Console::kDefault);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "empty bin");

  // A program that cannot be executed is an error of StartDetached itself, not an exit that the
  // monitor reports later.
  auto missing = StartDetached("/nonexistent/httpd", {}, {}, std::nullopt, Console::kDetached);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/httpd: no such file or directory");
}

TEST(StartDetachedTest, CrashReportOfARealProcess) {
  struct Case {
    std::string name;
    std::string script;
    std::string want_after_pid;
  };
  std::string thirty_lines =
      "i=1; while [ $i -le 30 ]; do echo \"line $i\" >&2; i=$((i+1)); done; exit 1";
  std::string last_twenty;
  for (int i = 11; i <= 30; ++i)
    last_twenty += (i > 11 ? "\n" : "") + ("line " + std::to_string(i));
  const Case cases[] = {
      {"exit 1 after 30 lines on stderr", thirty_lines,
       ") exited during startup: exit code 1\n--- sh stderr ---\n" + last_twenty},
      {"nothing on stderr", "exit 3", ") exited during startup: exit code 3 (exit status 3)"},
      {"killed by a signal", "kill -9 $$",
       ") exited during startup: killed by signal 9 (SIGKILL) (signal: killed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = StartShell(c.script);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    // The exit must have been seen first: for a process still running, CrashDuringStartupError
    // returns nothing, as the next test checks.
    ASSERT_TRUE(WaitForExit(*started->monitor, 10s).has_value());
    auto error = CrashDuringStartupError("sh", started->pid, started->monitor);
    ASSERT_TRUE(error.has_value());
    // The pid is known only at run time, so each expected text starts with the ")" that closes the
    // "(pid=" written here.
    EXPECT_EQ(error->message(), "sh (pid=" + std::to_string(started->pid) + c.want_after_pid);
  }
}

TEST(StartDetachedTest, RunningProcessIsNoCrash) {
  auto started = StartDetached("/bin/sleep", {"300"}, {}, std::nullopt, Console::kNoWindow);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  GroupKiller killer{started->pid};
  EXPECT_FALSE(CrashDuringStartupError("sleep", started->pid, started->monitor).has_value());
}

TEST(StartDetachedTest, PassesWorkingFolderAndEnvironment) {
  testing::TempDir dir;
  // ${HOME-unset} prints "unset" only when HOME is missing from the environment, so "bar unset"
  // shows that the given list replaces the inherited environment instead of adding to it.
  auto started = StartDetached("/bin/sh", {"-c", "pwd >&2; echo \"$FOO ${HOME-unset}\" >&2"},
                               dir.path(), std::vector<std::string>{"FOO=bar"}, Console::kDefault);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto state = WaitForExit(*started->monitor, 10s);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->stderr_lines, dir.path().string() + "\nbar unset");
  EXPECT_FALSE(state->wait_error.has_value());
}

TEST(StartDetachedTest, MegabytesOnStderrNeverBlockAndOnlyTheTailIsKept) {
  // Far more than a pipe holds, so seq would stall in a write, and not exit, if its stderr were
  // not read all the time.
  auto started = StartShell("seq 1 500000 >&2");  // about 3.4 MB
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto state = WaitForExit(*started->monitor, 60s);
  ASSERT_TRUE(state.has_value()) << "the writer blocked";
  std::string want;
  // The last 20 of 500000 lines begin at 500000 - 20 + 1 = 499981.
  for (int i = 499981; i <= 500000; ++i) want += (i > 499981 ? "\n" : "") + std::to_string(i);
  EXPECT_EQ(state->stderr_lines, want);
  EXPECT_EQ(state->exit_code, 0u);
}

TEST(StartDetachedTest, BackgroundChildHoldingStderrDoesNotHoldTheMonitor) {
  testing::TempDir dir;
  fs::path pid_file = dir.path() / "background.pid";
  // The background sleep inherits stderr and keeps it open after the shell has exited, so a
  // monitor that waited for end of file would be held for up to 300 seconds.
  auto started =
      StartShell("sleep 300 & echo $! > \"$0\"; echo bye >&2; exit 2", {pid_file.string()});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  GroupKiller killer{started->pid};
  auto state = WaitForExit(*started->monitor, 10s);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->exit_code, 2u);
  EXPECT_EQ(state->stderr_lines, "bye");
  // That the sleep is still alive proves stderr was still held when the exit was reported.
  EXPECT_TRUE(testing::ProcessAlive(std::stoi(testing::WaitForFirstLine(pid_file, 1s))));
}

// The agent is SIGKILLed, so no clean-up of its runs: the server (its direct
// child) and the server's background child must still end. Without a job,
// only the direct child ends: the background child is what the job is for.
TEST(JobTest, ServerAndItsBackgroundChildEndWhenTheAgentIsKilled) {
  for (bool with_job : {true, false}) {
    SCOPED_TRACE(with_job ? "with job" : "without job");
    testing::TempDir dir;
    std::vector<std::string> args{dir.path().string()};
    if (!with_job) args.push_back("no-job");
    auto agent = platform::Spawn({.program = ZENTROVA_JOB_TEST_AGENT, .args = args});
    ASSERT_TRUE(agent.has_value()) << agent.error().message();
    GroupKiller agent_killer{agent->pid, true};

    // The agent reports two pids on one line, the server's first. If the line does not come, both
    // numbers stay 0 and the assertions below stop the test before a killer is armed with them.
    std::istringstream pids(testing::WaitForFirstLine(dir.path() / "pids", 20s));
    int server = 0;
    int background = 0;
    pids >> server >> background;
    ASSERT_GT(server, 0) << "the agent did not report its server";
    ASSERT_GT(background, 0);
    GroupKiller server_killer{server};

    ASSERT_EQ(::kill(agent->pid, SIGKILL), 0);
    ASSERT_TRUE(platform::WaitChild(agent->pid).has_value());
    // Once reaped, the agent's pid may be given to another process, so the killer must not use it
    // any more.
    agent_killer.pgid = 0;

    EXPECT_TRUE(testing::WaitForProcessGone(server, 10s));
    if (with_job) {
      EXPECT_TRUE(testing::WaitForProcessGone(background, 10s));
    } else {
      EXPECT_TRUE(testing::ProcessAlive(background));
    }
  }
}

}  // namespace
}  // namespace zentrova::procwatch
