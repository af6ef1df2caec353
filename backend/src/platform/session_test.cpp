/*
 * Checks which account session programs and session files are handled for, and with what rights
 * and environment. The first tests let SessionAccountFor choose the account, then have
 * StartInSession run a real shell or a fake program whose report is read back. The
 * ActAsAccountTest fixture turns to the calling thread itself: it resolves nobody once, lays out
 * one directory owned by nobody and one by root, and lets the tests probe the difference with real
 * system calls. Cases that change ownership need root and skip themselves otherwise. Threads there
 * are coordinated through atomics, so the order of steps inside those tests matters.
 */
#include "platform/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/account_scope.h"
#include "platform/program_file.h"
#include "testing/session_fakes.h"
#include "testing/test_support.h"

namespace zentrova::platform {
namespace {
namespace fs = std::filesystem;

using testing::ScopedEnv;

TEST(SessionAccountTest, ChoosesTheAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "the choice applies to an agent running as root";
  testing::TempDir root;
  ScopedEnv user("ZENTROVA_SESSION_USER", std::nullopt);
  ScopedEnv home("ZENTROVA_SESSION_HOME", std::nullopt);

  // With neither variable set, the owner of the given directory decides. The test runs as root and
  // made the directory, so the answer is uid 0, which is the agent's own account.
  auto own = SessionAccountFor(root.path());
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->uid, 0u);
  EXPECT_TRUE(own->is_agent);

  // Handing the directory to uid 65534 changes the answer to nobody, and the home then comes from
  // that account's passwd entry.
  ASSERT_EQ(::chown(root.path().c_str(), 65534, 65534), 0);
  auto owner = SessionAccountFor(root.path());
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(owner->user, "nobody");
  EXPECT_FALSE(owner->is_agent);
  EXPECT_EQ(owner->home, "/nonexistent");

  // The directory still belongs to nobody here, so getting root back shows that the variable wins
  // over the owner, and that the home can be replaced separately from the user.
  ScopedEnv set("ZENTROVA_SESSION_USER", "root");
  ScopedEnv moved("ZENTROVA_SESSION_HOME", "/tmp/session-home");
  auto named = SessionAccountFor(root.path());
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->user, "root");
  EXPECT_EQ(named->home, "/tmp/session-home");

  // A name that cannot be resolved is an error. It does not fall back to the directory's owner,
  // who would be nobody at this point.
  ScopedEnv unknown("ZENTROVA_SESSION_USER", "no-such-account-here");
  auto missing = SessionAccountFor(root.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(missing.error().message(), "no account no-such-account-here for the session user");
}

TEST(StartInSessionTest, NeedsADisplay) {
  testing::TempDir root;
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", "");
  auto started = StartInSession({.program = "/bin/true"}, root.path());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(started.error().message(), kNoGraphicalSession);
}

TEST(StartInSessionTest, IdentityAndExtraVariables) {
  testing::TempDir root;
  testing::TempDir home;
  ScopedEnv display("DISPLAY", ":7");
  ScopedEnv user("ZENTROVA_SESSION_USER", std::nullopt);
  ScopedEnv session_home("ZENTROVA_SESSION_HOME", home.path().string());
  const fs::path out = root.path() / "env";
  // The shell writes to a .part file and renames it, so the wait below cannot read a half-written
  // line. EXTRA holds a space and a dollar sign: "a b$c" must arrive unchanged, which would fail
  // if the value were split or expanded by a shell on the way.
  auto started = StartInSession(
      {.program = "/bin/sh",
       .args = {"-c",
                "printf '%s|%s|%s\\n' \"$HOME\" \"$DISPLAY\" \"$EXTRA\" > \"$OUT.part\" && "
                "/bin/mv \"$OUT.part\" \"$OUT\""},
       .env = {"EXTRA=a b$c", "OUT=" + out.string()}},
      root.path());
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(testing::WaitForFirstLine(out, std::chrono::seconds(10)),
            home.path().string() + "|:7|a b$c");
}

// What a program started in the session gets of the agent's environment: the
// display and session variables and its identity, never the agent's tokens or
// settings, nor root's PATH.
TEST(StartInSessionTest, OnlyTheSessionsVariablesArrive) {
  testing::TempDir root;
  testing::SessionFakes fakes;
  const fs::path editor = fakes.Add("editor");
  ScopedEnv token("ZENTROVA_API_TOKEN", "secret-token");
  ScopedEnv setting("ZENTROVA_ROOT", "/opt/zentrova");
  ScopedEnv other_token("GITHUB_TOKEN", "ghp_secret");
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
  ScopedEnv lang("LANG", "de_DE.UTF-8");
  ScopedEnv collate("LC_COLLATE", "C");
  // The agent's PATH has the sbin folders and the fakes' folder in it, so a PATH passed through
  // unchanged would differ from kSessionPath below.
  ScopedEnv agent_path_kept("PATH", "/usr/local/sbin:/usr/sbin:/sbin:" + fakes.bin().string());

  auto started = StartInSession({.program = editor, .env = {"EXTRA=x"}}, root.path());
  ASSERT_TRUE(started) << started.error().message();
  const auto env = fakes.Wait().env;
  EXPECT_EQ(env.count("ZENTROVA_API_TOKEN"), 0u);
  EXPECT_EQ(env.count("ZENTROVA_ROOT"), 0u);
  EXPECT_EQ(env.count("ZENTROVA_SESSION_HOME"), 0u);
  EXPECT_EQ(env.count("GITHUB_TOKEN"), 0u);
  // Both token values contain "secret", so this also catches one that arrives under a different
  // variable name.
  for (const auto& [name, value] : env) {
    EXPECT_EQ(value.find("secret"), std::string::npos) << name;
  }
  EXPECT_EQ(env.at("DISPLAY"), ":99");
  EXPECT_EQ(env.at("XDG_RUNTIME_DIR"), "/run/user/1000");
  EXPECT_EQ(env.at("LANG"), "de_DE.UTF-8");
  EXPECT_EQ(env.at("LC_COLLATE"), "C");
  EXPECT_EQ(env.at("HOME"), fakes.home().string());
  EXPECT_EQ(env.at("PATH"), kSessionPath);
  EXPECT_EQ(env.at("EXTRA"), "x");
  EXPECT_EQ(env.count("USER"), 1u);
}

// A program is checked right before it starts, for the account it runs as.
TEST(StartInSessionTest, AProgramAnotherAccountCanChangeIsNotStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "the program is given to another account";
  testing::TempDir root;
  testing::SessionFakes fakes;
  const fs::path editor = fakes.Add("editor");
  // Uid 1 differs from both root and the account the program would run as, so the ownership check
  // has to refuse it.
  ASSERT_EQ(::chown(editor.c_str(), 1, 1), 0);  // daemon's
  auto started = StartInSession({.program = editor}, root.path());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), ErrorKind::kDenied);
  EXPECT_EQ(started.error().message(),
            editor.string() +
                ": the program and its folders must belong to root and be writable by no other "
                "account");

  // The same file is the session account's own program when daemon is it.
  ScopedEnv user("ZENTROVA_SESSION_USER", "daemon");
  started = StartInSession({.program = editor}, root.path());
  ASSERT_TRUE(started) << started.error().message();
  // The fake reports the uid it ran with: 1 shows that the program was really started as daemon,
  // and not just accepted for it.
  EXPECT_EQ(fakes.Wait().values["uid"], "1");
}

// Resolves nobody and gives it users_, while roots_ stays root's, so a test can tell whose rights
// a file operation used. A skip or a failed assertion in SetUp keeps the test body from running,
// so the tests may rely on nobody_ being filled in.
class ActAsAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only root acts as another account";
    // The variable is needed just for this lookup. The tests work from the copy kept in nobody_.
    ScopedEnv user("ZENTROVA_SESSION_USER", "nobody");
    auto account = SessionAccountFor(root_.path());
    ASSERT_TRUE(account) << account.error().message();
    nobody_ = *account;
    ASSERT_EQ(::chown(users_.path().c_str(), nobody_.uid, nobody_.gid), 0);
  }

  // Uses lstat, so for a symbolic link the answer is the owner of the link and not of its target.
  static uid_t OwnerOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_uid;
  }

  testing::TempDir root_;
  testing::TempDir users_;  // nobody's
  testing::TempDir roots_;  // root's, 0755
  SessionAccount nobody_;
};

// Inside the scope the thread has the user's rights and no more; the other
// threads and the thread itself afterwards have root's.
TEST_F(ActAsAccountTest, TheCallingThreadHasTheAccountsRightsUntilTheEnd) {
  // Linux may reset the dumpable flag when a thread's filesystem or effective ids change, so the
  // value from before the scope is kept for comparison at the end.
  const int dumpable = ::prctl(PR_GET_DUMPABLE);
  // Root's supplementary groups as the test was started (none, or root's
  // own when started through sudo).
  auto groups_now = [] {
    std::vector<gid_t> groups(64);
    const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(count < 0 ? 0 : static_cast<std::size_t>(count));
    return groups;
  };
  const std::vector<gid_t> roots_groups = groups_now();
  // The handshake between the threads: 0 while the scope is being set up, 1 once this thread has
  // tested its own rights, 2 once the other thread has written its file. The other thread
  // therefore does its work while the scope is still open.
  std::atomic<int> step{0};
  std::atomic<bool> other_ok{false};
  // Started before the scope: a thread started inside would take it along.
  std::thread other([&] {
    while (step.load() != 1) std::this_thread::yield();
    testing::WriteText(roots_.path() / "by-other-thread", "x");
    // The directory is root's with mode 0755, so creating a file there and finding it owned by uid
    // 0 shows that this thread kept root's rights.
    other_ok = fs::exists(roots_.path() / "by-other-thread") &&
               OwnerOf(roots_.path() / "by-other-thread") == 0;
    step = 2;
  });
  {
    auto scope = ActAsAccount::Begin(nobody_);
    ASSERT_TRUE(scope) << scope.error().message();
    EXPECT_TRUE(scope->active());
    // An id of -1 is invalid, so setfsuid changes nothing and returns the current filesystem uid.
    // That makes it a way to read the value.
    EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), static_cast<int>(nobody_.uid));

    // Root would normally pass the permission check through its capabilities. EACCES shows that
    // these are gone too, not just the uid.
    EXPECT_NE(::mkdir((roots_.path() / "denied").c_str(), 0755), 0);
    EXPECT_EQ(errno, EACCES);
    const int fd = ::open((users_.path() / "mine").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(::chown((users_.path() / "mine").c_str(), 0, 0), -1);  // no CAP_CHOWN

    // A second scope on a thread that already has one is refused, even for the same account.
    auto nested = ActAsAccount::Begin(nobody_);
    EXPECT_FALSE(nested);

    // Lets the other thread go and waits for it before the block ends, since leaving the block
    // gives this thread root's rights back.
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
  }
  other.join();
  EXPECT_TRUE(other_ok);
  EXPECT_EQ(OwnerOf(users_.path() / "mine"), nobody_.uid);
  EXPECT_FALSE(fs::exists(roots_.path() / "denied"));

  // Root again, with every right back.
  EXPECT_EQ(::setfsuid(static_cast<uid_t>(-1)), 0);
  EXPECT_EQ(::mkdir((roots_.path() / "allowed").c_str(), 0755), 0);
  EXPECT_EQ(OwnerOf(roots_.path() / "allowed"), 0u);
  EXPECT_EQ(::chown((users_.path() / "mine").c_str(), 0, 0), 0);
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE), dumpable);
  EXPECT_EQ(groups_now(), roots_groups) << "root's groups are back";

  // The agent's own account needs no change.
  SessionAccount own = nobody_;
  own.uid = 0;
  own.is_agent = true;
  auto none = ActAsAccount::Begin(own);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->active());
}

// ~/.profile swapped between a file of the user's and a link to a file of
// root's while the agent edits it: root's file is never written. How many of
// the racing edits land is the scheduler's choice; once the swapping has
// stopped, the user's own file is edited.
TEST_F(ActAsAccountTest, AProfileSwappedForALinkLeadsNowhere) {
  const fs::path target = roots_.path() / "target";
  testing::WriteText(target, "root's\n");
  ::chmod(target.c_str(), 0644);
  // The state of root's file before the race. It is compared after the race and again after the
  // final edit.
  const auto before = testing::StateOf(target);
  nobody_.home = users_.path();
  const fs::path profile = users_.path() / ".profile";

  std::atomic<bool> done{false};
  // Each round prepares a link and a plain file under other names, then renames them over .profile
  // in turn. A rename replaces its target in one step, so the editor meets either the link or the
  // file. The error_code overloads matter because an exception leaving the thread's function would
  // end the process.
  std::thread swapper([&] {
    const fs::path link = users_.path() / ".link";
    const fs::path file = users_.path() / ".file";
    for (int i = 0; i < 20000 && !done; ++i) {
      std::error_code ec;
      fs::create_symlink(target, link, ec);
      (void)::lchown(link.c_str(), nobody_.uid, nobody_.gid);
      testing::WriteText(file, "mine\n");
      (void)::chown(file.c_str(), nobody_.uid, nobody_.gid);
      fs::rename(link, profile, ec);
      // Gives the editing thread a chance to run while .profile is the link.
      std::this_thread::yield();
      fs::rename(file, profile, ec);
    }
  });
  const auto append = [](std::string_view old) {
    return Result<std::optional<std::string>>(std::string(old) + "edited\n");
  };
  for (int i = 0; i < 300; ++i) (void)EditSessionFile(nobody_, ".profile", append);
  // Ends the swapping early if its 20000 rounds are not used up. The join must come before the
  // checks, so that nothing moves .profile any more.
  done = true;
  swapper.join();
  EXPECT_EQ(testing::StateOf(target), before);

  std::error_code ec;
  // Starts from a fresh file and not from whatever the race left under this name.
  fs::remove(profile, ec);
  testing::WriteText(profile, "mine\n");
  ASSERT_EQ(::chown(profile.c_str(), nobody_.uid, nobody_.gid), 0);
  const auto edited = EditSessionFile(nobody_, ".profile", append);
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_EQ(testing::ReadText(profile), "mine\nedited\n");
  EXPECT_EQ(testing::StateOf(target), before);
  EXPECT_EQ(OwnerOf(target), 0u);
  // The directory must hold just "target". A temporary file created next to the link's target
  // would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(roots_.path()), fs::directory_iterator()), 1)
      << "nothing else was made beside root's file";
}

}  // namespace
}  // namespace zentrova::platform
