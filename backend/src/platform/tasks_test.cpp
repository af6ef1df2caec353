#include "platform/tasks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/ownership.h"
#include "testing/session_fakes.h"
#include "testing/test_support.h"

namespace zentrova::platform {
namespace {
namespace fs = std::filesystem;

// The sudo rule says exactly the stored command line, or the task is refused:
// a rule that cannot say it would let the account run more than that.
TEST(TasksTest, TheSudoRuleNamesExactlyTheCommandLine) {
  struct Case {
    std::string user;
    TaskDefinition task;
    std::string rule;  // empty: refused
  };
  const Case cases[] = {
      {"alice",
       {.program = "/var/lib/zentrova/tasks/programs/zentrova-hosts",
        .args = {"refresh", "--config", "/home/alice/run-root/Zentrova.yaml"}},
       "alice ALL=(root) NOPASSWD: /var/lib/zentrova/tasks/programs/zentrova-hosts refresh "
       "--config /home/alice/run-root/Zentrova.yaml"},
      {"bob.b",
       {.program = "/p/h", .args = {"refresh"}, .env = {"ZENTROVA_TRUST_DIR=/x,y:z"}},
       "bob.b ALL=(root) NOPASSWD: /usr/bin/env ZENTROVA_TRUST_DIR\\=/x\\,y\\:z /p/h refresh"},
      {"alice", {.program = "/p/h", .args = {"--config", "/home/a b/Zentrova.yaml"}}, ""},
      {"alice", {.program = "/p/h", .args = {"/home/*/Zentrova.yaml"}}, ""},
      {"alice", {.program = "/p/h", .args = {"a\"b"}}, ""},
      {"alice", {.program = "/p/h", .args = {"a\nroot ALL=(ALL) ALL"}}, ""},
      {"alice", {.program = "/p/h", .args = {""}}, ""},
      {"a b", {.program = "/p/h"}, ""},
      {"-alice", {.program = "/p/h"}, ""},
      {"ALL,root", {.program = "/p/h"}, ""},
  };
  for (const Case& c : cases) {
    auto rule = SudoRule(c.user, c.task);
    if (c.rule.empty()) {
      ASSERT_FALSE(rule) << *rule;
      EXPECT_EQ(rule.error().kind(), ErrorKind::kBadInput);
    } else {
      ASSERT_TRUE(rule) << rule.error().message();
      EXPECT_EQ(*rule, c.rule);
    }
  }
}

// The grant is written only for a program root alone can change, checked by
// visudo, and goes with the task.
TEST(TasksTest, AGrantNeedsRootsProgramAndGoesWithTheTask) {
  if (::geteuid() != 0) GTEST_SKIP() << "writes root's task store";
  testing::ProgramDir store;
  testing::ScopedEnv tasks("ZENTROVA_TASK_DIR", (store.path() / "tasks").string());
  testing::ScopedEnv rules("ZENTROVA_SUDOERS_DIR", (store.path() / "sudoers.d").string());
  testing::TempDir tmp;
  testing::WriteText(tmp.path() / "helper", "#!/bin/sh\n");

  // A program in a folder everyone may write (/tmp) is never granted.
  auto refused = WriteTask(kHostsTask, {.program = tmp.path() / "helper"}, "nobody");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kDenied) << refused.error().message();
  EXPECT_FALSE(fs::exists(store.path() / "sudoers.d" / "zentrova-hostsupdate"));

  auto copy = InstallTaskProgram(tmp.path() / "helper", kHostsHelper);
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(*copy, store.path() / "tasks" / "programs" / "zentrova-hosts");
  TaskDefinition task = HostsTask(*copy, "/home/alice/Zentrova.yaml");
  ASSERT_TRUE(WriteTask(kHostsTask, task, "nobody"));
  const fs::path grant = store.path() / "sudoers.d" / "zentrova-hostsupdate";
  struct stat st {};
  ASSERT_EQ(::stat(grant.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0440u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_NE(testing::ReadText(grant).find(*SudoRule("nobody", task)), std::string::npos);
  auto read = ReadTask(kHostsTask);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->program, *copy);
  EXPECT_EQ(read->env, task.env);

  ASSERT_TRUE(RemoveTask(kHostsTask));
  EXPECT_FALSE(fs::exists(grant));
  EXPECT_FALSE(ReadTask(kHostsTask));
}

// A folder is opened at exactly its path: a link anywhere on the way (or a
// file) is refused, also where the folder would be made, and nothing is made
// through one.
TEST(OwnershipTest, AFolderIsOpenedAtItsPathWithoutLinks) {
  testing::TempDir dir;
  const fs::path real = dir.path() / "real";
  fs::create_directories(real / "root");
  fs::create_symlink(real, dir.path() / "link");
  fs::create_symlink(real / "root", dir.path() / "root-link");
  testing::WriteText(dir.path() / "file", "");
  auto inode = [](int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
  };
  auto inode_at = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 1;
  };
  struct Case {
    fs::path path;
    bool make;
    std::string error;  // empty: opened; else the start of the refusal
  };
  const std::string link = dir.path() / "link";
  const Case cases[] = {
      {real / "root", false, ""},
      {real / "root/", false, ""},
      {dir.path() / "link/root", false,
       (dir.path() / "link/root").string() + ": " + link + " is a link"},
      {dir.path() / "link/new/deeper", true,
       (dir.path() / "link/new/deeper").string() + ": " + link + " is a link"},
      {dir.path() / "root-link", true,
       (dir.path() / "root-link").string() + ": " + (dir.path() / "root-link").string() +
           " is a link"},
      {dir.path() / "file/sub", true,
       (dir.path() / "file/sub").string() + ": " + (dir.path() / "file").string() +
           " is not a folder"},
      {real / "missing", false,
       (real / "missing").string() + ": open " + (real / "missing").string() + ": "},
      {"relative/root", true, "relative/root: not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto opened = OpenFolderWithoutLinks(c.path, c.make);
    if (c.error.empty()) {
      ASSERT_TRUE(opened) << opened.error().message();
      EXPECT_EQ(inode(opened->fd.get()), inode_at(real / "root"));
      EXPECT_FALSE(opened->made);
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().message().starts_with(c.error)) << opened.error().message();
  }
  EXPECT_EQ(OpenFolderWithoutLinks(real / "missing", false).error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(OpenFolderWithoutLinks(dir.path() / "link/root", false).error().kind(),
            ErrorKind::kDenied);
  EXPECT_FALSE(fs::exists(real / "new")) << "nothing made through a link";

  // Made when missing, each folder on the way, 0755; the last one says so.
  auto made = OpenFolderWithoutLinks(real / "a/b", true);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(made->made);
  EXPECT_EQ(fs::status(real / "a").permissions(), fs::perms(0755));
  EXPECT_EQ(inode(made->fd.get()), inode_at(real / "a/b"));
  auto again = OpenFolderWithoutLinks(real / "a/b", true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->made);
}

// The hand-over of a root folder: everything becomes the account's, links
// themselves but never what they point to, and a file with other names
// (one of root's elsewhere) stays as it is.
TEST(OwnershipTest, HandTreeToChangesTheFolderOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "changes owners";
  const passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  const SessionAccount nobody{.user = "nobody", .uid = pw->pw_uid, .gid = pw->pw_gid};
  testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "conf/deep");
  testing::WriteText(root / "conf/deep/file", "x");
  testing::WriteText(dir.path() / "outside", "root's");
  fs::create_hard_link(dir.path() / "outside", root / "conf/hard");
  fs::create_symlink(dir.path() / "outside", root / "conf/link");
  fs::create_directories(root / "agent");
  testing::WriteText(root / "agent/zentrova-agent", "program");

  auto kept = HandTreeTo(root, nobody, {"agent/zentrova-agent"});
  ASSERT_TRUE(kept) << kept.error().message();
  std::sort(kept->begin(), kept->end());
  EXPECT_EQ(*kept, (std::vector<fs::path>{"agent/zentrova-agent", "conf/hard"}));
  auto owner = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : 12345u;
  };
  for (const char* rel : {"", "conf", "conf/deep", "conf/deep/file", "conf/link", "agent"}) {
    EXPECT_EQ(owner(root / rel), nobody.uid) << rel;
  }
  EXPECT_EQ(owner(dir.path() / "outside"), 0u);
  EXPECT_EQ(fs::status(root).permissions(), fs::perms::owner_all) << "other accounts see nothing";
  EXPECT_EQ(owner(root / "agent/zentrova-agent"), 0u);

  // The agent's program: root's, 0755, allowed the low ports and nothing
  // more; only into a folder of root's or the account's.
  testing::WriteText(dir.path() / "built-agent", "new program");
  ASSERT_TRUE(PlaceLowPortProgram(dir.path() / "built-agent", root / "agent", "zentrova-agent",
                                  nobody.uid));
  EXPECT_EQ(testing::ReadText(root / "agent/zentrova-agent"), "new program");
  EXPECT_EQ(owner(root / "agent/zentrova-agent"), 0u);
  EXPECT_EQ(fs::status(root / "agent/zentrova-agent").permissions(), fs::perms(0755));
  unsigned char cap[32] = {};
  ASSERT_GT(
      ::getxattr((root / "agent/zentrova-agent").c_str(), "security.capability", cap, sizeof cap),
      0);
  // Permitted (effective by the flag): cap_net_bind_service, bit 10, alone.
  EXPECT_EQ(cap[4], 0u);
  EXPECT_EQ(cap[5], 1u << 2);
  EXPECT_EQ(cap[6], 0u);
  EXPECT_EQ(cap[7], 0u);
  EXPECT_FALSE(PlaceLowPortProgram(dir.path() / "built-agent", root / "agent", "zentrova-agent",
                                   nobody.uid + 1));
  EXPECT_FALSE(
      PlaceLowPortProgram(dir.path() / "built-agent", dir.path(), "zentrova-agent", nobody.uid))
      << "a folder of root's in place of the account's";
  fs::create_symlink(root / "agent", root / "agent-link");
  EXPECT_FALSE(PlaceLowPortProgram(dir.path() / "built-agent", root / "agent-link",
                                   "zentrova-agent", nobody.uid))
      << "a link is never followed";
}

}  // namespace
}  // namespace zentrova::platform
