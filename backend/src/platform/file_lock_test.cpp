/*
 * Exercises LockInterProcess on real files in a temporary folder: exclusion between two opens in
 * one process, creation of a missing file, refusal of links, and the owner and mode check of
 * private locks. Locks are released by leaving a scope, so the inner blocks decide who holds the
 * file at each step.
 */
#include "platform/file_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "testing/test_support.h"

namespace zentrova::platform {
namespace {
using namespace std::chrono_literals;

TEST(FileLock, OneHolderAtATime) {
  testing::TempDir dir;
  auto file = dir.path() / "lock";
  testing::WriteText(file, "");
  {
    auto first = LockInterProcess(file, 1s);
    ASSERT_TRUE(first) << first.error().message();
    // flock locks belong to the open file: a second open waits like another process.
    auto second = LockInterProcess(file, 50ms);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ErrorKind::kTimeout);
  }
  // The block above has ended and with it the first lock, so the same short bound now suffices.
  EXPECT_TRUE(LockInterProcess(file, 50ms));
  EXPECT_EQ(LockInterProcess(dir.path() / "none", 50ms).error().kind(), ErrorKind::kNotFound);
}

TEST(FileLock, CreatedWhenMissingButNeverThroughALink) {
  testing::TempDir dir;
  const auto file = dir.path() / "made.lock";
  {
    auto held = LockInterProcess(file, 0ms, LockFileMissing::kCreate);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_TRUE(std::filesystem::is_regular_file(file));
    // A second run opens the same file and finds it held at once.
    auto second = LockInterProcess(file, 0ms, LockFileMissing::kCreate);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ErrorKind::kTimeout);
  }
  const auto link = dir.path() / "link.lock";
  // The link dangles on purpose: an open that followed it would create "elsewhere", which the last
  // check would notice.
  std::filesystem::create_symlink(dir.path() / "elsewhere", link);
  EXPECT_FALSE(LockInterProcess(link, 0ms, LockFileMissing::kCreate));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

// A private lock file is made 0600, and one that another account could
// open (or hold open from before) is never taken for one.
TEST(FileLock, APrivateLockIsOpenToNoOtherAccount) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const auto file = dir.path() / "private.lock";
  {
    auto held = LockInterProcess(file, 0ms, LockFileMissing::kCreatePrivate);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(fs::status(file).permissions(), fs::perms(0600));
  }
  // This call finds the file made above, whose 0600 mode and owner pass the check.
  EXPECT_TRUE(LockInterProcess(file, 0ms, LockFileMissing::kCreatePrivate)) << "found again";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> arrange;
  };
  // Either mode leaves a bit under the 077 mask: 0644 gives 044, 0640 gives 040.
  const Case cases[] = {
      {"readable by others", [](const fs::path& f) { fs::permissions(f, fs::perms(0644)); }},
      {"readable by its group", [](const fs::path& f) { fs::permissions(f, fs::perms(0640)); }},
      {"another account's",
       [](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), ::geteuid() + 1, -1), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another account takes root, so other users skip this case.
    if (std::string_view(c.name) == "another account's" && ::geteuid() != 0) continue;
    const auto odd = dir.path() / "odd.lock";
    testing::WriteText(odd, "");
    // The cases share one file name, so mode and owner are set afresh; only the change made by
    // `arrange` can then cause the refusal.
    fs::permissions(odd, fs::perms(0600));
    ASSERT_EQ(::chown(odd.c_str(), ::geteuid(), -1), 0);
    c.arrange(odd);
    auto refused = LockInterProcess(odd, 0ms, LockFileMissing::kCreatePrivate);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::kDenied) << refused.error().message();
  }
  // The link names a file that passed the private check above, so the refusal comes from the link
  // itself.
  fs::create_symlink(file, dir.path() / "link.lock");
  EXPECT_FALSE(LockInterProcess(dir.path() / "link.lock", 0ms, LockFileMissing::kCreatePrivate));
}

}  // namespace
}  // namespace zentrova::platform
