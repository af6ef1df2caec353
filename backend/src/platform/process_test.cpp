/*
 * Runs Spawn, RunCommand, WaitChild and KillProcessGroup against real programs such as /bin/sh and
 * /bin/cat, and compares exact error messages, captured bytes and what /proc says of a child. A
 * pid from Spawn has to be reaped by the test, through WaitChild or GroupGuard, while RunCommand
 * gives output and exit status in one call. Being root decides what some cases expect, since
 * changing the account needs it. The one test that alters this process's signal state restores it
 * after its last check.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "testing/test_support.h"

namespace zentrova::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Kills the child's whole group and reaps it, whatever the test did.
struct GroupGuard {
  int pid = 0;
  ~GroupGuard() {
    // With pid 0, kill(-pid) would signal the test's own group, so an unset guard does nothing.
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Returns the trimmed text after "key:" in the process's /proc status, or an empty string when the
// file cannot be read or lacks the key. An empty string equals no expected mask, so a vanished
// process fails the check.
std::string StatusLine(int pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::string(TrimSpace(line.substr(key.size() + 1)));
  }
  return "";
}

const char* LifetimeName(Lifetime lifetime) {
  return lifetime == Lifetime::kEndsWithAgent ? "ends-with-agent" : "outlives-agent";
}

TEST(SpawnTest, ProgramThatCannotStartIsAnError) {
  testing::TempDir dir;
  // Even root needs at least one execute bit to run a file, so this case expects "permission
  // denied" whichever account runs the tests.
  fs::path not_executable = dir.path() / "data.txt";
  testing::WriteText(not_executable, "#!/bin/sh\n");
  struct Case {
    fs::path program;
    fs::path work_dir;
    std::string message;
    ErrorKind kind;
  };
  // The last program does exist; its working folder is what fails, so the message has to name
  // chdir and not fork/exec.
  const Case cases[] = {
      {"/nonexistent/zentrova-prog", "",
       "fork/exec /nonexistent/zentrova-prog: no such file or directory", ErrorKind::kNotFound},
      {not_executable, "", "fork/exec " + not_executable.string() + ": permission denied",
       ErrorKind::kDenied},
      {"/bin/true", "/nonexistent/dir", "chdir /nonexistent/dir: no such file or directory",
       ErrorKind::kNotFound},
  };
  for (Lifetime lifetime : {Lifetime::kEndsWithAgent, Lifetime::kOutlivesAgent}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.message + " / " + LifetimeName(lifetime));
      SpawnOptions options{.program = c.program, .work_dir = c.work_dir, .lifetime = lifetime};
      auto child = Spawn(options);
      ASSERT_FALSE(child.has_value());
      EXPECT_EQ(child.error().message(), c.message);
      EXPECT_EQ(child.error().kind(), c.kind);

      // RunCommand has to pass on the same start error, not turn it into an exit status of a
      // program that never ran.
      auto ran = RunCommand(options, 10s);
      ASSERT_FALSE(ran.has_value());
      EXPECT_EQ(ran.error().message(), c.message);
    }
  }
}

TEST(SpawnTest, ChildHasOnlyStandardStreamsDefaultSignalsAndItsOwnSession) {
  // What a careless start would hand down: a descriptor without
  // close-on-exec, blocked signals (the spawning thread's and the spawner's)
  // and an ignored one.
  int leaked = ::dup(2);
  // dup sets no close-on-exec flag and returns the lowest free number, so with 0, 1 and 2 open the
  // copy cannot pass for a standard stream.
  ASSERT_GE(leaked, 3);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  // A signal mask survives both fork and exec, so without a reset the child would start with these
  // two blocked.
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);
  struct sigaction ignore {};
  struct sigaction old_usr2 {};
  // Exec resets a caught signal to its default but leaves an ignored one ignored, so SIG_IGN is
  // the disposition that can reach the program.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ignore, &old_usr2);

  for (Lifetime lifetime : {Lifetime::kEndsWithAgent, Lifetime::kOutlivesAgent}) {
    SCOPED_TRACE(LifetimeName(lifetime));
    auto child = Spawn({.program = "/bin/sleep",
                        .args = {"300"},
                        .stderr_mode = StderrMode::kPipe,
                        .lifetime = lifetime});
    ASSERT_TRUE(child.has_value()) << child.error().message();
    // Made inside the loop, so each sleep is killed and reaped before the next lifetime is tried.
    // Signalling -pid works because the child leads its own group.
    GroupGuard guard{child->pid};
    std::string proc = "/proc/" + std::to_string(child->pid);

    // Spawn returns once exec succeeded, while the dynamic loader may still
    // hold a library open: wait for the descriptors to settle.
    const std::set<std::string> standard{"0", "1", "2"};
    std::set<std::string> fds;
    testing::WaitUntil(5s, [&] {
      // Each try lists afresh, since a descriptor seen before may be closed by now; the last
      // listing stays in fds for the check below to print.
      fds.clear();
      for (const auto& entry : fs::directory_iterator(proc + "/fd")) {
        fds.insert(entry.path().filename().string());
      }
      return fds == standard;
    });
    EXPECT_EQ(fds, standard);
    EXPECT_EQ(fs::read_symlink(proc + "/fd/0"), "/dev/null");
    EXPECT_EQ(fs::read_symlink(proc + "/fd/1"), "/dev/null");
    EXPECT_TRUE(fs::read_symlink(proc + "/fd/2").string().starts_with("pipe:"));

    // These masks hold one bit per signal, signal n at bit n-1. With the usual Linux numbers, an
    // inherited SIGUSR1 (10) and SIGTERM (15) would show as 4200 at the end of SigBlk, and SIGUSR2
    // (12) as 800 in SigIgn.
    EXPECT_EQ(StatusLine(child->pid, "SigBlk"), "0000000000000000");
    EXPECT_EQ(StatusLine(child->pid, "SigIgn"), "0000000000000000");

    // "pid (comm) state ppid pgrp session ..."
    std::string stat = testing::ReadText(proc + "/stat");
    // The program name may itself hold spaces or parentheses, so parsing starts two characters
    // past the last ')': "42 (sleep) S 1 42 42" leaves "S 1 42 42".
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    int ppid = 0, pgrp = 0, session = 0;
    fields >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(pgrp, child->pid);
    EXPECT_EQ(session, child->pid);
  }

  // Later tests in this process would otherwise run, and start children, with SIGUSR2 ignored and
  // two signals blocked.
  sigaction(SIGUSR2, &old_usr2, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(leaked);
}

TEST(SpawnTest, OutputGoesToFilesAppendedAndTheAccountCanBeChanged) {
  testing::TempDir dir;
  const fs::path out = dir.path() / "out.log";
  const fs::path err = dir.path() / "err.log";
  // Text already in the file shows whether the child's output is appended or replaces it.
  testing::WriteText(out, "before\n");
  // nobody exists on every Debian system; only root may become it.
  const bool root = geteuid() == 0;
  SpawnOptions options{.program = "/bin/sh",
                       .args = {"-c", "echo out; echo err >&2; id -u"},
                       .stderr_mode = StderrMode::kPipe,
                       .stdout_file = out,
                       .stderr_file = err,
                       .user = root ? "nobody" : ""};
  auto child = Spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  EXPECT_FALSE(child->stderr_pipe.valid());  // the file took standard error
  // The shell writes until it exits, so the files are read only after the wait.
  auto status = WaitChild(child->pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  const std::string uid = root ? "65534" : std::to_string(geteuid());
  EXPECT_EQ(testing::ReadText(out), "before\nout\n" + uid + "\n");
  EXPECT_EQ(testing::ReadText(err), "err\n");
  // Spawn had to create err.log, unlike out.log, so its mode, 0644, is the one given to new output
  // files.
  EXPECT_EQ(fs::status(err).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  struct Case {
    SpawnOptions options;
    std::string message;
    ErrorKind kind;
  };
  // Without root the expected refusal is about the right to switch accounts, so it does not tell
  // that the account is missing.
  const Case cases[] = {
      {{.program = "/bin/true", .stdout_file = dir.path() / "missing" / "out.log"},
       "open " + (dir.path() / "missing" / "out.log").string() + ": no such file or directory",
       ErrorKind::kNotFound},
      {{.program = "/bin/true", .user = "zentrova-no-such-account"},
       root ? "no account zentrova-no-such-account"
            : "run as zentrova-no-such-account: only root can change the account",
       root ? ErrorKind::kNotFound : ErrorKind::kDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto failed = Spawn(c.options);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), c.message);
    EXPECT_EQ(failed.error().kind(), c.kind);
  }
}

// A program run as another account gets that account's HOME, USER, LOGNAME
// and SHELL instead of ours, and nothing that tells how the agent was
// elevated; a HOME the caller chose for it and the rest stay.
TEST(SpawnTest, AProgramRunAsAnotherAccountGetsItsOwnHomeAndNoneOfSudos) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can change the account";
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  const std::vector<std::string> ours = {
      std::string("HOME=") + home, "SUDO_USER=dev",      "SUDO_UID=1000",
      "PKEXEC_UID=1000",           "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  // The newline put in front lets a search for "\nNAME=" match at the start of a line, the first
  // line included. A failed run is recorded here and yields an empty string.
  auto env_as_nobody = [](std::vector<std::string> env) {
    auto ran =
        RunCommand({.program = "/usr/bin/env", .env = std::move(env), .user = "nobody"}, 10s);
    EXPECT_TRUE(ran.has_value()) << ran.error().message();
    return ran ? "\n" + ran->out : std::string();
  };
  const std::string out = env_as_nobody(ours);
  for (const std::string want : {"HOME=/nonexistent", "USER=nobody", "LOGNAME=nobody",
                                 "SHELL=/usr/sbin/nologin", "PATH=/usr/bin:/bin", "LANG=C.UTF-8"}) {
    EXPECT_NE(out.find("\n" + want + "\n"), std::string::npos) << want << " in" << out;
  }
  // ours[0] is the full HOME line, while the other two are prefixes: "SUDO_" covers both SUDO_USER
  // and SUDO_UID.
  for (const std::string& gone : std::vector<std::string>{ours[0], "SUDO_", "PKEXEC_UID"}) {
    EXPECT_EQ(out.find("\n" + gone), std::string::npos) << gone << " in" << out;
  }
  // This HOME differs from the one in the test's own environment, which is what sets it apart from
  // ours[0] above.
  const std::string chosen = env_as_nobody({"HOME=/tmp/a-home-of-its-own"});
  EXPECT_NE(chosen.find("\nHOME=/tmp/a-home-of-its-own\n"), std::string::npos) << chosen;
}

// The start hook runs once the child leads its own group and before the
// program runs: what the program would do (here, leave a file) has not
// happened while the hook runs, for Spawn and RunCommand alike. A program
// that cannot start is still reported as such.
TEST(SpawnTest, TheStartHookRunsBeforeTheProgram) {
  testing::TempDir dir;
  const std::filesystem::path mark = dir.path() / "ran";
  // Starts as true so that a hook that is never called fails the check.
  bool seen_before = true;
  int group = 0;
  SpawnOptions options{.program = "/bin/sh", .args = {"-c", "touch '" + mark.string() + "'"}};
  options.on_started = [&](int pid) {
    group = getpgid(pid);
    // Gives a program that was wrongly let go early the time to leave its file, which the next
    // line would then see.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    seen_before = std::filesystem::exists(mark);
  };
  auto ran = RunCommand(options, std::chrono::seconds(10), Capture::kCombined);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_FALSE(seen_before) << "the program ran before the hook returned";
  EXPECT_TRUE(std::filesystem::exists(mark));
  // getpgid returns -1 on failure and group starts at 0, so a positive value shows that the hook
  // ran and found the child's group.
  EXPECT_GT(group, 0);
  EXPECT_NE(group, getpgrp());

  // Both traces of the first run are cleared, or the Spawn run would be judged by them.
  std::filesystem::remove(mark);
  seen_before = true;
  auto child = Spawn(options);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_FALSE(seen_before);
  // Spawn does not wait for the program to end, so the file can be expected only after this.
  EXPECT_TRUE(WaitChild(child->pid));
  EXPECT_TRUE(std::filesystem::exists(mark));

  options.program = dir.path() / "no-such-program";
  EXPECT_FALSE(RunCommand(options, std::chrono::seconds(10), Capture::kCombined));
}

TEST(RunCommandTest, CollectsOutputAndExitStatus) {
  testing::TempDir dir;
  struct Case {
    std::string name;
    SpawnOptions options;
    Capture capture;
    std::string out;
    std::string err;
    int code;
    int signal;
  };
  // Combined capture puts both streams in out, in the order written, and leaves err empty. A given
  // env replaces the whole environment, hence "unset" for HOME. The program that closes its input
  // is offered 1 MiB, more than a pipe holds by default, so the writer meets a closed pipe and
  // that must not fail the run. A death by signal reports code 0, so callers have to look at
  // signal too.
  const Case cases[] = {
      {"separate streams",
       {.program = "/bin/sh", .args = {"-c", "echo out; echo err >&2; exit 3"}},
       Capture::kSeparate,
       "out\n",
       "err\n",
       3,
       0},
      {"combined streams",
       {.program = "/bin/sh", .args = {"-c", "echo out; echo err >&2; exit 3"}},
       Capture::kCombined,
       "out\nerr\n",
       "",
       3,
       0},
      {"arguments are passed as they are, not through a shell",
       {.program = "/bin/echo", .args = {"a  b", "$HOME", "*", "x;y"}},
       Capture::kSeparate,
       "a  b $HOME * x;y\n",
       "",
       0,
       0},
      {"working folder and environment",
       {.program = "/bin/sh",
        .args = {"-c", "pwd; echo \"$FOO\" \"${HOME-unset}\""},
        .work_dir = dir.path(),
        .env = std::vector<std::string>{"FOO=bar"}},
       Capture::kSeparate,
       dir.path().string() + "\nbar unset\n",
       "",
       0,
       0},
      {"standard input from memory",
       {.program = "/bin/cat", .stdin_data = "line one\nline 'two' \\\n"},
       Capture::kSeparate,
       "line one\nline 'two' \\\n",
       "",
       0,
       0},
      {"without it standard input is empty",
       {.program = "/bin/cat"},
       Capture::kSeparate,
       "",
       "",
       0,
       0},
      {"a program that never reads its input",
       {.program = "/bin/sh",
        .args = {"-c", "exec 0<&-; echo closed"},
        .stdin_data = std::string(1 << 20, 'x')},
       Capture::kSeparate,
       "closed\n",
       "",
       0,
       0},
      {"killed by a signal",
       {.program = "/bin/sh", .args = {"-c", "kill -9 $$"}},
       Capture::kSeparate,
       "",
       "",
       0,
       SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = RunCommand(c.options, 10s, c.capture);
    // A nonzero exit or a death by signal is still a result; the error side is for runs that could
    // not start or ran out of time.
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->out, c.out);
    EXPECT_EQ(result->err, c.err);
    EXPECT_EQ(result->status.code, c.code);
    EXPECT_EQ(result->status.signal, c.signal);
  }
}

// cat echoes while it reads: a writer that blocked on the full input pipe
// before reading the output would never finish.
TEST(RunCommandTest, LargeInputIsFedWhileTheOutputIsCollected) {
  std::string input;
  // Counting lines make a lost, repeated or swapped chunk show up, which a single repeated byte
  // would hide. The resize then cuts the last line so that the input is exactly 1,048,576 bytes.
  for (size_t i = 0; input.size() < (size_t{1} << 20); ++i) input += std::to_string(i) + "\n";
  input.resize(size_t{1} << 20);
  auto result = RunCommand({.program = "/bin/cat", .stdin_data = input}, 30s);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->status.code, 0);
  EXPECT_EQ(result->out.size(), input.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both megabyte strings.
  EXPECT_TRUE(result->out == input);
}

TEST(RunCommandTest, OutputIsCappedWithoutBlockingTheProgram) {
  auto result = RunCommand(
      {.program = "/bin/sh", .args = {"-c", "head -c 3000000 /dev/zero; echo done >&2"}}, 30s);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // Output past the cap has to be read and dropped: if reading stopped there, head would block on
  // the full pipe and "done" would never be written.
  EXPECT_EQ(result->out.size(), kMaxCommandOutput);
  EXPECT_EQ(result->err, "done\n");
  EXPECT_EQ(result->status.code, 0);
}

TEST(RunCommandTest, TimeoutKillsTheWholeGroup) {
  testing::TempDir dir;
  fs::path pid_file = dir.path() / "background.pid";
  // The first argument after the script becomes $0, so the path reaches the shell without being
  // quoted into the script. The final wait keeps the shell itself running until the bound.
  auto result =
      RunCommand({.program = "/bin/sh",
                  .args = {"-c", "sleep 300 & echo $! > \"$0\"; wait", pid_file.string()}},
                 2s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::kTimeout);
  EXPECT_EQ(result.error().message(), "/bin/sh timed out after 2s");

  // The shell had the whole bound to write it; it is there or never comes.
  const std::string line = testing::WaitForFirstLine(pid_file, 1s);
  ASSERT_FALSE(line.empty()) << "the shell did not start within 2 s";
  int background = std::stoi(line);
  // The sleep is the shell's child, not the test's, so it cannot be reaped with waitpid and is
  // only watched until it is gone.
  EXPECT_TRUE(testing::WaitForProcessGone(background, 10s));
  if (testing::ProcessAlive(background)) ::kill(background, SIGKILL);
}

// The shell exits at once, but its background sleep keeps the write end of the output open, so end
// of file does not come. Unlike the timeout above, the program itself finished, so the run
// succeeds with its status and the sleep is killed.
TEST(RunCommandTest, ProcessLeftHoldingTheOutputIsKilledAtTheBound) {
  // A bound that leaves a loaded machine time to start the shell.
  auto result = RunCommand({.program = "/bin/sh", .args = {"-c", "sleep 300 & echo $!"}}, 3s);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->status.code, 0);
  // The output is the pid and a newline, at which stoi stops.
  int background = std::stoi(result->out);
  EXPECT_TRUE(testing::WaitForProcessGone(background, 10s));
  if (testing::ProcessAlive(background)) ::kill(background, SIGKILL);
}

TEST(KillProcessGroupTest, RefusesGroupsThatAreNotAChildsOwn) {
  // Negated for kill, 0 would mean the caller's own group and 1 every process it may signal; the
  // third value is the test's own group by number.
  for (int pgid : {0, 1, static_cast<int>(::getpgrp())}) {
    SCOPED_TRACE(pgid);
    auto status = KillProcessGroup(pgid, Signal::kTerminate);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "kill process group " + std::to_string(pgid) + ": refused");
  }
}

}  // namespace
}  // namespace zentrova::platform
