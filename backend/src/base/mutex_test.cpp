#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace zentrova {
namespace {

using namespace std::chrono_literals;

// A mutex at namespace scope is ready before any static initialiser runs.
constinit Mutex g_constant;

struct Flag {
  Mutex mu;
  CondVar changed{mu};
  bool set GUARDED_BY(mu) = false;
};

TEST(MutexTest, SignalWakesAWaiterThatHoldsTheLockAgain) {
  Flag flag;
  std::thread setter([&] {
    MutexLock lock(flag.mu);
    flag.set = true;
    flag.changed.SignalAll();
  });
  {
    MutexLock lock(flag.mu);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!flag.set) ASSERT_TRUE(flag.changed.WaitUntil(deadline));
    flag.mu.AssertHeld();
  }
  setter.join();
}

TEST(MutexTest, WaitForReturnsFalseAtItsBoundWithTheLockHeld) {
  Flag flag;
  MutexLock lock(flag.mu);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(flag.changed.WaitFor(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  flag.mu.AssertHeld();
}

#ifndef NDEBUG
// What the analysis refuses to compile elsewhere.
void LockTwice(Mutex& mu) NO_THREAD_SAFETY_ANALYSIS {
  mu.Lock();
  mu.Lock();
}

TEST(MutexDeathTest, DebugBuildsEndOnRelockAndOnAMissingHold) {
  EXPECT_DEATH(
      {
        Mutex mu("the test lock was taken twice");
        LockTwice(mu);
      },
      "the test lock was taken twice");
  EXPECT_DEATH(
      {
        Mutex mu;
        mu.AssertHeld();
      },
      "should be held by this thread");
}
#endif

}  // namespace
}  // namespace zentrova
