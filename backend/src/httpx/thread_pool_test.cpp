#include "httpx/thread_pool.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "base/mutex.h"

namespace zentrova::httpx {
namespace {

using namespace std::chrono_literals;

TEST(ThreadPoolTest, WorkOverTheBoundIsRefusedNotQueued) {
  Mutex mu;
  CondVar cv(mu);
  int started = 0;
  bool release = false;
  {
    ThreadPool pool({.max_threads = 2, .name = "pool-test"});
    auto hold = [&] {
      MutexLock lock(mu);
      ++started;
      cv.SignalAll();
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!release) {
        if (!cv.WaitUntil(deadline)) break;
      }
      return ThreadPool::Task();
    };
    ASSERT_TRUE(pool.Run(hold));
    ASSERT_TRUE(pool.Run(hold));
    {
      MutexLock lock(mu);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (started != 2) {
        if (!cv.WaitUntil(deadline)) break;
      }
      ASSERT_EQ(started, 2);
    }
    auto refused = pool.Run([] { return ThreadPool::Task(); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::kUnavailable);
    EXPECT_EQ(refused.error().message(), "all 2 threads are busy");
    EXPECT_EQ(pool.threads(), 2);
    MutexLock lock(mu);
    release = true;
    cv.SignalAll();
  }  // the destructor waits for both
  EXPECT_EQ(started, 2);
}

// Work that waits for its socket keeps its thread while the pool may start
// another: a Run then starts a new thread. Only at the bound is the thread
// taken, and its wait ends at once (kWanted), also when it was taken between
// the offer and the wait.
TEST(ThreadPoolTest, AWaitingThreadIsTakenOnlyAtTheBound) {
  struct Case {
    int max_threads;
    ThreadPool::Wait wait;  // what the waiting work's wait returns
    int threads;            // running once the second work has run
  };
  const Case cases[] = {{2, ThreadPool::Wait::kReadable, 2}, {1, ThreadPool::Wait::kWanted, 1}};
  for (const auto& c : cases) {
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    Mutex mu;
    CondVar cv(mu);
    bool offered = false;
    bool second_given = false;
    bool second_ran = false;
    std::optional<ThreadPool::Wait> waited;
    auto wait_for = [&](auto done) {
      MutexLock lock(mu);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!done()) {
        if (!cv.WaitUntil(deadline)) break;
      }
      return done();
    };
    auto set = [&](bool& flag) {
      MutexLock lock(mu);
      flag = true;
      cv.SignalAll();
    };
    {
      ThreadPool pool({.max_threads = c.max_threads, .name = "pool-test"});
      ASSERT_TRUE(pool.Run([&] {
        pool.Offer();
        set(offered);
        wait_for([&]() REQUIRES(mu) { return second_given; });
        ThreadPool::Wait got = pool.WaitReadable(sockets[0], 10s);
        MutexLock lock(mu);
        waited = got;
        cv.SignalAll();
        return ThreadPool::Task();
      }));
      ASSERT_TRUE(wait_for([&]() REQUIRES(mu) { return offered; }));
      auto second = pool.Run([&] {
        set(second_ran);
        return ThreadPool::Task();
      });
      set(second_given);
      ASSERT_TRUE(second) << c.max_threads;
      ASSERT_TRUE(wait_for([&]() REQUIRES(mu) { return second_ran; })) << c.max_threads;
      EXPECT_EQ(pool.threads(), c.threads) << c.max_threads;
      ASSERT_EQ(::write(sockets[1], "x", 1), 1);
      ASSERT_TRUE(wait_for([&]() REQUIRES(mu) { return waited.has_value(); }));
      MutexLock lock(mu);
      EXPECT_EQ(*waited, c.wait) << c.max_threads;
    }
    ::close(sockets[0]);
    ::close(sockets[1]);
  }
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
