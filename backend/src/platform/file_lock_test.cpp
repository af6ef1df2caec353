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

}  // namespace
}  // namespace zentrova::platform
