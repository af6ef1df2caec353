#include "base/rate_limited_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace zentrova::log {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The lines written, and a bounded wait for the next ones.
class Written {
 public:
  RateLimitedLog::Writer Writer() {
    return [this](std::string_view line) {
      MutexLock lock(mu_);
      lines_.emplace_back(line);
      cv_.SignalAll();
    };
  }
  Lines lines() {
    MutexLock lock(mu_);
    return lines_;
  }
  // The lines once there are `n`, or as they are after 10 s.
  Lines WaitFor(std::size_t n) {
    MutexLock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (lines_.size() < n && cv_.WaitUntil(deadline)) {
    }
    return lines_;
  }

 private:
  Mutex mu_;
  CondVar cv_{mu_};
  Lines lines_ GUARDED_BY(mu_);
};

RateLimitedLog::Options Options(Written& written, std::chrono::milliseconds interval,
                                std::size_t max_kinds = 256) {
  return {.prefix = "x: ",
          .interval = interval,
          .max_kinds = max_kinds,
          .overflow = "other failures",
          .writer = written.Writer()};
}

auto First(std::string text) {
  return [text] { return text; };
}

// A steady stream of one failure: its first line at once, then one count
// per interval; the counts add up to every event after the first.
TEST(RateLimitedLogTest, FirstEventAtOnceThenOneCountPerInterval) {
  Written written;
  RateLimitedLog log(Options(written, 300ms));
  const auto began = std::chrono::steady_clock::now();
  log.Note("requests to a.test failed: refused", First("x: proxy error for a.test: refused"));
  EXPECT_EQ(written.lines(), Lines{"x: proxy error for a.test: refused"});
  for (int i = 0; i < 9; ++i) log.Note("requests to a.test failed: refused", First("unused"));
  // A first line tells of the events noted with it.
  log.Note("requests to b.test failed: timeout", First("x: 5 proxy errors for b.test: timeout"), 5);
  log.Note("requests to b.test failed: timeout", First("unused"), 4);
  if (std::chrono::steady_clock::now() - began < 300ms) {
    EXPECT_EQ(written.lines(), (Lines{"x: proxy error for a.test: refused",
                                      "x: 5 proxy errors for b.test: timeout"}));
  }
  Lines lines = written.WaitFor(4);
  ASSERT_EQ(lines.size(), 4u);
  std::sort(lines.begin() + 2, lines.end());
  EXPECT_EQ(lines[2], "x: 4 requests to b.test failed: timeout");
  EXPECT_EQ(lines[3], "x: 9 requests to a.test failed: refused");

  // A whole interval without one ends the kind: the next is written in full.
  std::this_thread::sleep_for(700ms);
  log.Note("requests to a.test failed: refused", First("x: proxy error for a.test: refused"));
  EXPECT_EQ(written.lines().back(), "x: proxy error for a.test: refused");
  EXPECT_EQ(written.lines().size(), 5u);
}

// What is counted and not yet written when the log ends, and events of more
// kinds than it tracks, which are counted together.
TEST(RateLimitedLogTest, CountsNotYetWrittenAndKindsBeyondTheBound) {
  Written written;
  {
    RateLimitedLog log(Options(written, 1h, 2));
    for (const char* host : {"a", "b", "c", "d", "a", "d"}) {
      log.Note(std::string("failures of ") + host, First(std::string("first ") + host));
    }
  }
  Lines lines = written.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 2), (Lines{"first a", "first b"}));
  EXPECT_EQ(lines[2], "x: 1 failures of a");
  EXPECT_EQ(lines[3], "x: 3 other failures");
}

}  // namespace
}  // namespace zentrova::log
