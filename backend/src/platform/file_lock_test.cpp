#include "platform/file_lock.h"

#include <gtest/gtest.h>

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
  std::filesystem::create_symlink(dir.path() / "elsewhere", link);
  EXPECT_FALSE(LockInterProcess(link, 0ms, LockFileMissing::kCreate));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace zentrova::platform
