#include "httpx/thread_pool.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

namespace zentrova::httpx {
namespace {

using namespace std::chrono_literals;

TEST(ThreadPoolTest, WorkOverTheBoundIsRefusedNotQueued) {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool release = false;
  {
    ThreadPool pool({.max_threads = 2, .name = "pool-test"});
    auto hold = [&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return release; });
      return ThreadPool::Task();
    };
    ASSERT_TRUE(pool.Run(hold));
    ASSERT_TRUE(pool.Run(hold));
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return started == 2; }));
    }
    auto refused = pool.Run([] { return ThreadPool::Task(); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::kUnavailable);
    EXPECT_EQ(refused.error().message(), "all 2 threads are busy");
    EXPECT_EQ(pool.threads(), 2);
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }  // the destructor waits for both
  EXPECT_EQ(started, 2);
}

// In a child that drops root (root passes the limit): a pool whose thread
// cannot start. Exits 0 after printing the refusal.
[[noreturn]] void RunWithoutThreads(uid_t uid, gid_t gid) {
  const rlimit none{0, 0};
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
      ::setresuid(uid, uid, uid) != 0 || ::setrlimit(RLIMIT_NPROC, &none) != 0) {
    _exit(2);
  }
  ThreadPool pool({.max_threads = 4});
  auto ran = pool.Run([] { return ThreadPool::Task(); });
  if (ran) _exit(3);
  std::fprintf(stderr, "%d %s\n", static_cast<int>(ran.error().kind()),
               ran.error().message().c_str());
  _exit(pool.threads() == 0 ? 0 : 4);
}

// A thread that cannot start (the account's process limit reached) refuses
// the work.
TEST(ThreadPoolTest, WorkWhoseThreadCannotStartIsRefused) {
  const passwd* nobody = ::getpwnam("nobody");
  const group* nogroup = ::getgrnam("nogroup");
  ASSERT_TRUE(nobody && nogroup);
  EXPECT_EXIT(RunWithoutThreads(nobody->pw_uid, nogroup->gr_gid), ::testing::ExitedWithCode(0),
              std::to_string(static_cast<int>(ErrorKind::kInternal)) +
                  " start thread: Resource temporarily unavailable");
}

}  // namespace
}  // namespace zentrova::httpx
