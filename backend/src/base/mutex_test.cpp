/*
 * Checks that waits come back with the lock held and keep their time bounds, that readers share a
 * lock which a writer must wait for, and that misuse ends a debug build. The wait tests pair a
 * setter thread with a waiter on one guarded flag, and the death tests run each misuse in a child
 * process.
 */
#include "base/mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

// Either thread may go first: if the setter wins, the loop finds the flag set and never waits, so
// a signal sent before the wait is not missed.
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
  // Joined only after the scope above has released the lock, which the setter may still need to
  // finish.
  setter.join();
}

TEST(MutexTest, WaitForReturnsFalseAtItsBoundWithTheLockHeld) {
  Flag flag;
  MutexLock lock(flag.mu);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(flag.changed.WaitFor(30ms));
  // The start is read before WaitFor computes its deadline, so the measured time cannot come out
  // shorter than the bound.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  flag.mu.AssertHeld();
}

TEST(SharedMutexTest, ReadersShareItAndAWriterWaitsForThem) {
  SharedMutex mu;
  std::atomic<bool> written{false};
  // Declared outside the reader's scope because it can be joined only once that reader has let go;
  // a join inside would deadlock.
  std::thread writer;
  {
    ReaderLock held(mu);
    // Taken on another thread while the first reader holds the lock; being ready within 10 s shows
    // that the two holds overlap.
    auto second_reader = std::async(std::launch::async, [&] { ReaderLock lock(mu); });
    ASSERT_EQ(second_reader.wait_for(10s), std::future_status::ready);
    writer = std::thread([&] {
      WriterLock lock(mu);
      written = true;
    });
    // The writer cannot get in while this reader holds the lock.
    EXPECT_FALSE(written);
  }
  writer.join();
  EXPECT_TRUE(written);
}

struct SharedFlag {
  SharedMutex mu;
  WriterCondVar changed{mu};
  bool set GUARDED_BY(mu) = false;
};

TEST(SharedMutexTest, WriterCondVarWakesAWaiterAndKeepsItsBound) {
  SharedFlag flag;
  std::thread setter([&] {
    WriterLock lock(flag.mu);
    flag.set = true;
    flag.changed.SignalAll();
  });
  {
    WriterLock lock(flag.mu);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!flag.set) ASSERT_TRUE(flag.changed.WaitUntil(deadline));
    flag.mu.AssertHeld();
    const auto start = std::chrono::steady_clock::now();
    // The setter signals once, under the same lock that set the flag, so that signal is already
    // past and this wait runs to its bound.
    EXPECT_FALSE(flag.changed.WaitUntil(start + 30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    flag.mu.AssertHeld();
  }
  setter.join();
  ReaderLock lock(flag.mu);
  EXPECT_TRUE(flag.set);
}

#ifndef NDEBUG
// What the analysis refuses to compile elsewhere.
void LockTwice(Mutex& mu) NO_THREAD_SAFETY_ANALYSIS {
  mu.Lock();
  mu.Lock();
}

TEST(MutexDeathTest, DebugBuildsEndOnRelockAndOnAMissingHold) {
  // The pattern is matched against the child's standard error, where the log prints the mutex's
  // own message before the abort.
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

// The second call finds this thread recorded as the writer and ends the process before it reaches
// the standard lock.
void ReadWhileWriting(SharedMutex& mu) NO_THREAD_SAFETY_ANALYSIS {
  mu.Lock();
  mu.LockShared();
}

TEST(MutexDeathTest, DebugBuildsEndWhenTheWriterTakesItsLockAgain) {
  EXPECT_DEATH(
      {
        SharedMutex mu;
        ReadWhileWriting(mu);
      },
      "already holds for writing");
  // Holding the lock for reading does not satisfy AssertHeld, because only a writer is recorded.
  EXPECT_DEATH(
      {
        SharedMutex mu;
        ReaderLock lock(mu);
        mu.AssertHeld();
      },
      "should be held by this thread");
}
#endif

}  // namespace
}  // namespace zentrova
