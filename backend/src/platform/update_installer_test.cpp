/*
 * Starts real child processes from small shell scripts and checks what reaches them, along with
 * the name, feed key and launch choice the platform code answers. A script leaves its result in a
 * file beside itself, and the test waits for that file because a start returns without awaiting
 * the installer. For elevated starts, ZENTROVA_ELEVATE points at a script that stands in for the
 * prompt, and its exit status picks the outcome. The elevated cases need start-stop-daemon under
 * /sbin, and the descriptor case reads /proc.
 */
#include "platform/update_installer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "testing/test_support.h"

namespace zentrova::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadText;
using testing::WriteText;

void Script(const fs::path& path, const std::string& body) {
  WriteText(path, "#!/bin/sh\n" + body);
  // The execute bits let the file be started as a program; its "#!" line then hands it to /bin/sh.
  fs::permissions(path, fs::perms(0755));
}

// A fake installer that writes its arguments, one a line, and its session id
// differs from ours.
fs::path FakeInstaller(const testing::TempDir& dir) {
  fs::path installer = dir.path() / "Zentrova-1.9.0-linux-x86_64.run";
  // The arguments are written to a ".tmp" file that is then renamed, so whoever waits for ".args"
  // finds it complete and never half written.
  Script(installer,
         "for a in \"$@\"; do echo \"$a\"; done > \"$0.tmp\"\nmv \"$0.tmp\" \"$0.args\"\n");
  return installer;
}

TEST(UpdateInstaller, Names) {
  EXPECT_EQ(UpdateInstallerFileName("1.9.0"), "Zentrova-1.9.0-linux-x86_64.run");
  EXPECT_EQ(UpdateInstallerFeedKey(), "linuxInstaller");
}

TEST(UpdateInstaller, LaunchFollowsTheRightToWriteTheFolder) {
  testing::TempDir dir;
  EXPECT_EQ(UpdateInstallerLaunchFor(dir.path()), InstallerLaunch::kDirect);
  if (::geteuid() != 0) {  // root may write anywhere
    fs::permissions(dir.path(), fs::perms(0555));
    EXPECT_EQ(UpdateInstallerLaunchFor(dir.path()), InstallerLaunch::kElevated);
    fs::permissions(dir.path(), fs::perms(0755));
  }
  // A folder that does not exist fails the access check just as a read-only one does, so the
  // answer is kElevated.
  EXPECT_EQ(UpdateInstallerLaunchFor(dir.path() / "missing"), InstallerLaunch::kElevated);
}

TEST(UpdateInstaller, DirectStartPassesEachArgumentWhole) {
  testing::TempDir dir;
  fs::path installer = FakeInstaller(dir);
  auto s =
      StartUpdateInstaller(installer, {"/UPDATE=1", "/DIR=/a folder/with \"quotes\"", "/NORESTART"},
                           InstallerLaunch::kDirect);
  ASSERT_TRUE(s) << s.error().message();
  const fs::path args = installer.string() + ".args";
  // The one-a-line output shows the argument borders: three arguments must give three lines, while
  // a split at the space in "/a folder" would give four.
  ASSERT_EQ(testing::WaitForFirstLine(args, 10s), "/UPDATE=1");
  EXPECT_EQ(ReadText(args), "/UPDATE=1\n/DIR=/a folder/with \"quotes\"\n/NORESTART\n");

  // A program that cannot be started has to be reported by the call itself, with the prefix Wrap
  // adds, since nobody looks at the exit code later.
  auto missing = StartUpdateInstaller(dir.path() / "none", {}, InstallerLaunch::kDirect);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("start installer: "))
      << missing.error().message();
}

TEST(UpdateInstaller, ElevatedStartGoesThroughThePrompt) {
  testing::TempDir dir;
  fs::path installer = FakeInstaller(dir);
  fs::path elevate = dir.path() / "elevate";
  fs::path asked = dir.path() / "asked";
  // The fake prompt notes what it was asked to run, then runs it.
  Script(elevate, "echo \"$@\" > '" + asked.string() + "'\nexec \"$@\"\n");
  ::setenv("ZENTROVA_ELEVATE", elevate.c_str(), 1);
  auto s = StartUpdateInstaller(installer, {"/UPDATE=1", "/DIR=/x y", "/NORESTART"},
                                InstallerLaunch::kElevated);
  ASSERT_TRUE(s) << s.error().message();
  const fs::path args = installer.string() + ".args";
  ASSERT_EQ(testing::WaitForFirstLine(args, 10s), "/UPDATE=1");
  EXPECT_EQ(ReadText(args), "/UPDATE=1\n/DIR=/x y\n/NORESTART\n");
  // echo joins its words with single spaces, so this text cannot tell "/DIR=/x y" from two
  // arguments; the ".args" comparison above does that.
  EXPECT_EQ(ReadText(asked), "/sbin/start-stop-daemon --start --background --exec " +
                                 installer.string() + " -- /UPDATE=1 /DIR=/x y /NORESTART\n");

  // Exit status 126 from the prompt counts as declined and has an error kind of its own,
  // kCancelled.
  Script(elevate, "exit 126\n");
  auto declined = StartUpdateInstaller(installer, {}, InstallerLaunch::kElevated);
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().kind(), ErrorKind::kCancelled);
  EXPECT_EQ(declined.error().message(), "installer start declined");

  // Exit status 127 counts as a failed elevation; its output ends up in the message without the
  // line break echo adds.
  Script(elevate, "echo not allowed\nexit 127\n");
  auto failed = StartUpdateInstaller(installer, {}, InstallerLaunch::kElevated);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "start installer: elevation failed: not allowed");
  ::unsetenv("ZENTROVA_ELEVATE");
}

TEST(UpdateInstaller, InstallerGetsOnlyTheStandardStreams) {
  // A descriptor without close-on-exec, as a careless start would hand down.
  int leaked = ::dup(2);
  // dup answers with the lowest free number, so less than 3 means that it failed or that a
  // standard stream was closed here.
  ASSERT_GE(leaked, 3);
  testing::TempDir dir;
  fs::path installer = dir.path() / "Zentrova-1.9.0-linux-x86_64.run";
  // It notes its pid, then stays as the program the pid names.
  Script(installer, "echo $$ > \"$0.tmp\"\nmv \"$0.tmp\" \"$0.pid\"\nexec sleep 300\n");
  fs::path elevate = dir.path() / "elevate";
  Script(elevate, "exec \"$@\"\n");
  ::setenv("ZENTROVA_ELEVATE", elevate.c_str(), 1);
  for (InstallerLaunch launch : {InstallerLaunch::kDirect, InstallerLaunch::kElevated}) {
    SCOPED_TRACE(launch == InstallerLaunch::kDirect ? "direct" : "elevated");
    const fs::path pid_file = installer.string() + ".pid";
    // The file of the first pass must go, or the second would read the pid of a process already
    // killed.
    fs::remove(pid_file);
    auto s = StartUpdateInstaller(installer, {}, launch);
    ASSERT_TRUE(s) << s.error().message();
    const std::string pid = testing::WaitForFirstLine(pid_file, 10s);
    ASSERT_FALSE(pid.empty());
    // Until sleep runs, the shell or the loader may hold a file a moment.
    std::set<std::string> fds;
    // Each round starts from an empty set, and the last reading stays in `fds`, so it can still be
    // compared after the process is killed.
    testing::WaitUntil(5s, [&] {
      fds.clear();
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc/" + pid + "/fd", ec)) {
        fds.insert(entry.path().filename().string());
      }
      return fds == std::set<std::string>{"0", "1", "2"};
    });
    ::kill(std::stoi(pid), SIGKILL);
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  }
  ::unsetenv("ZENTROVA_ELEVATE");
  ::close(leaked);
}

}  // namespace
}  // namespace zentrova::platform
