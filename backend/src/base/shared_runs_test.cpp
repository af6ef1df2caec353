#include "base/shared_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <string>
#include <vector>

namespace zentrova {
namespace {

// A call made after a run ended never takes that run's outcome; keys are
// apart.
TEST(SharedRunsTest, ACallAfterARunEndedRunsAgain) {
  SharedRuns<std::string> runs;
  Mutex turn;
  int count = 0;
  auto run = [&]() -> Status {
    ++count;
    if (count == 2) return Fail(ErrorKind::kInternal, "second");
    return {};
  };
  EXPECT_TRUE(runs.Run("a", turn, run));
  Status second = runs.Run("a", turn, run);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "second");
  EXPECT_TRUE(runs.Run("b", turn, run));
  EXPECT_EQ(count, 3);
}

// Callers that wait while a run goes on are served by one later run, which
// began after they asked.
TEST(SharedRunsTest, CallersThatWaitedShareTheNextRun) {
  SharedRuns<std::string> runs;
  Mutex turn;
  std::atomic<int> count = 0;
  std::latch first_running(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto first = std::async(std::launch::async, [&] {
    return runs.Run("a", turn, [&]() -> Status {
      ++count;
      first_running.count_down();
      released.wait();
      return Fail(ErrorKind::kInternal, "first");
    });
  });
  first_running.wait();
  constexpr int kWaiting = 6;
  std::vector<std::future<Status>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] {
      return runs.Run("a", turn, [&]() -> Status {
        ++count;
        return {};
      });
    }));
  }
  release.set_value();
  EXPECT_FALSE(first.get()) << "the first run's own outcome";
  for (auto& w : waiting) EXPECT_TRUE(w.get()) << "never the run that began before they asked";
  // Each waiter asked before or after the run that served the others
  // began: two runs at best, never more than one per waiter.
  EXPECT_GE(count.load(), 2);
  EXPECT_LE(count.load(), 1 + kWaiting);
}

}  // namespace
}  // namespace zentrova
