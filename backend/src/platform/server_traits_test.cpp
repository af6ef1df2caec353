#include "platform/server_traits.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "testing/test_support.h"

namespace zentrova::platform {
namespace {
namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

constexpr uid_t kNobody = 65534;

struct Owner {
  uid_t uid;
  gid_t gid;
  bool operator==(const Owner&) const = default;
};

Owner OwnerOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid};
}

unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A link that another account put into its own folder, where root hands a
// folder over, is never followed: the folder it names keeps its owner.
TEST(HandToUser, NeverChownsThroughAPlantedLink) {
  ASSERT_EQ(::geteuid(), 0u) << "changes owners: run as root";
  testing::TempDir tmp;
  const fs::path theirs = tmp.path() / "theirs";
  const fs::path victim = tmp.path() / "etc";
  fs::create_directories(victim / "cron.d");
  fs::create_directory(theirs);
  fs::create_symlink(victim, theirs / "logs");
  fs::create_symlink(victim, theirs / "data");
  ASSERT_EQ(::lchown((theirs / "logs").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);

  struct Case {
    const char* name;
    fs::path path;
    fs::path link;
  } cases[] = {
      {"the folder itself", theirs / "logs", theirs / "logs"},
      {"a folder on the way", theirs / "data" / "cron.d", theirs / "data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = HandToUser(c.path, "nobody");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::kDenied);
    EXPECT_EQ(st.error().message(),
              "chown " + c.path.string() + " to nobody: " + c.link.string() +
                  " is a symbolic link in a folder another account can write");
    EXPECT_EQ(OwnerOf(victim), (Owner{0, 0}));
    EXPECT_EQ(OwnerOf(victim / "cron.d"), (Owner{0, 0}));
  }

  // A hard link to a file of root's, planted beside what is handed over, is
  // not handed over, nor is anything but a folder or a regular file.
  WriteText(victim / "shadow", "root's");
  fs::create_hard_link(victim / "shadow", theirs / "mail.db");
  ::mkfifo((theirs / "fifo").c_str(), 0600);
  for (const char* name : {"mail.db", "fifo"}) {
    SCOPED_TRACE(name);
    Status st = HandToUser(theirs / name, "nobody");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::kDenied);
    EXPECT_EQ(st.error().message(),
              "chown " + (theirs / name).string() + " to nobody: " +
                  (name == std::string("fifo") ? "not a folder or a regular file"
                                               : "the file has other names (hard links)"));
  }
  EXPECT_EQ(OwnerOf(victim / "shadow"), (Owner{0, 0}));

  // A real folder, and a file, are handed over.
  const fs::path temp = tmp.path() / "temp";
  fs::create_directory(temp);
  WriteText(temp / "file", "x");
  ASSERT_TRUE(HandToUser(temp, "nobody"));
  ASSERT_TRUE(HandToUser(temp / "file", "nobody"));
  EXPECT_EQ(OwnerOf(temp), (Owner{kNobody, kNobody}));
  EXPECT_EQ(OwnerOf(temp / "file"), (Owner{kNobody, kNobody}));
  Status unknown = HandToUser(temp, "no-such-account-zv");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no account no-such-account-zv for the servers");
}

// A logs folder once handed to the servers' account: it is taken back, the
// log names another account could have pointed anywhere are removed, and
// PHP's error log is a plain file of the servers' account.
TEST(PrepareRootLogsFolder, TakesTheFolderBackAndClearsPlantedNames) {
  ASSERT_EQ(::geteuid(), 0u) << "changes owners: run as root";
  testing::TempDir tmp;
  const fs::path logs = tmp.path() / "logs";
  const fs::path victim = tmp.path() / "shadow";
  WriteText(victim, "secret\n");
  ::chmod(victim.c_str(), 0640);
  const testing::FileState before = testing::StateOf(victim);
  fs::create_directory(logs);
  fs::create_symlink(victim, logs / "error.log");
  fs::create_hard_link(victim, logs / "access.log");
  fs::create_symlink(victim, logs / "php_error.log");
  ASSERT_EQ(::mkfifo((logs / "httpd.pid").c_str(), 0644), 0);
  WriteText(logs / "other.log", "kept\n");
  WriteText(logs / "nginx.pid", "42\n");
  ASSERT_EQ(::chown(logs.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(logs.c_str(), 0777), 0);

  ASSERT_TRUE(PrepareRootLogsFolder(logs, {"error.log", "access.log", "httpd.pid", "nginx.pid"},
                                    {"php_error.log"}, "nobody"));

  EXPECT_EQ(OwnerOf(logs), (Owner{0, 0}));
  EXPECT_EQ(ModeOf(logs), 0755u);
  for (const char* gone : {"error.log", "access.log", "httpd.pid"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(logs / gone))) << gone;
  }
  EXPECT_EQ(ReadText(logs / "nginx.pid"), "42\n");
  EXPECT_EQ(ReadText(logs / "other.log"), "kept\n");
  EXPECT_EQ(testing::StateOf(victim), before);
  EXPECT_EQ(OwnerOf(victim), (Owner{0, 0}));

  const fs::path php_log = logs / "php_error.log";
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(php_log)));
  EXPECT_EQ(OwnerOf(php_log), (Owner{kNobody, kNobody}));

  // A second run changes nothing.
  const testing::FileState php_before = testing::StateOf(php_log);
  ASSERT_TRUE(PrepareRootLogsFolder(logs, {"error.log"}, {"php_error.log"}, "nobody"));
  EXPECT_EQ(testing::StateOf(php_log), php_before);
}

// The sites' PHP runs as the session account when that is not root, so
// what it makes belongs to the user; never as root.
TEST(SitesPhpAccountTest, TheSessionAccountUnlessThatIsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::TempDir dir;
  const fs::path user_root = dir.path() / "user", root_root = dir.path() / "root";
  fs::create_directories(user_root);
  fs::create_directories(root_root);
  ASSERT_EQ(::chown(user_root.c_str(), kNobody, kNobody), 0);
  testing::ScopedEnv unnamed("ZENTROVA_SESSION_USER", std::nullopt);
  struct Case {
    const fs::path& root;
    std::optional<std::string> session_user;
    PhpAccount want;
  };
  const Case cases[] = {
      {user_root, std::nullopt, {"nobody", "#65534"}},  // the root folder's owner
      {root_root, "nobody", {"nobody", "#65534"}},      // the setting
      {root_root, std::nullopt, {ServerUser(), ""}},    // root's folder
      {user_root, "root", {ServerUser(), ""}},          // root named
      {user_root, "no-such-account-here", {ServerUser(), ""}},
  };
  for (const Case& c : cases) {
    testing::ScopedEnv session("ZENTROVA_SESSION_USER", c.session_user);
    const PhpAccount got = SitesPhpAccount(c.root);
    EXPECT_EQ(got.user, c.want.user) << c.root << " " << c.session_user.value_or("-");
    EXPECT_EQ(got.apache_group, c.want.apache_group) << c.root;
  }
  EXPECT_NE(ServerUser(), "root");
}

}  // namespace
}  // namespace zentrova::platform
