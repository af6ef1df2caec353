#pragma once

// Log lines about events that may come by the thousand (every request to a
// server that is down, every connection refused at a cap): the first event
// of a kind is written at once, in full; later ones of the same kind are
// counted, and at the end of each interval that counted some, one line
// says how many:
//
//   router: proxy error for blog.test: dial tcp 127.0.0.1:8080: connect: connection refused
//   router: 57 requests to blog.test failed: dial tcp 127.0.0.1:8080: connect: connection refused
//
// A kind's interval starts with its first line. An interval that counted
// none ends the kind: its next event is written in full again. At most
// max_kinds kinds are tracked at once; events of further kinds are only
// counted, together, and told as "<N> <overflow>" at the end of the
// interval.
//
// Thread-safe. Noting an event takes one lock and one hash look-up (no
// allocation for a kind already seen); the lines are written outside the
// lock. A thread of its own writes the counts when intervals end, and sleeps
// while there are none. The destructor writes the counts not yet written.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace zentrova::log {

class RateLimitedLog {
 public:
  using Writer = std::function<void(std::string_view line)>;
  using Clock = std::chrono::steady_clock;

  struct Options {
    // Put before every count line ("router: ").
    std::string prefix;
    std::chrono::milliseconds interval{std::chrono::minutes(1)};
    std::size_t max_kinds = 256;
    // The kind events beyond max_kinds are counted as.
    std::string overflow = "events of other kinds not logged";
    // Where the lines go; null: log::Print.
    Writer writer;
  };

  explicit RateLimitedLog(Options options);
  ~RateLimitedLog();
  RateLimitedLog(const RateLimitedLog&) = delete;
  RateLimitedLog& operator=(const RateLimitedLog&) = delete;

  // Notes `count` events of kind `what`, which is also the count line's
  // text after the number ("requests to blog.test failed: connection
  // refused"). When the kind is new, writes first_line() (called only then,
  // outside the lock), which tells of the events noted with it.
  template <class MakeLine>
  void Note(std::string_view what, MakeLine&& first_line, std::uint64_t count = 1) {
    if (Count(what, count)) writer_(first_line());
  }

 private:
  struct Kind {
    std::uint64_t count = 0;  // since its last line
    Clock::time_point due;    // when its interval ends
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // True when `what` is a new kind whose first line the caller writes.
  bool Count(std::string_view what, std::uint64_t count) EXCLUDES(mu_);
  void Run() EXCLUDES(mu_);
  // The lines of every kind due by `now` (every kind when `all`); kinds
  // whose interval counted none are dropped.
  std::vector<std::string> TakeDue(Clock::time_point now, bool all) REQUIRES(mu_);

  // Constant after construction.
  const Options options_;
  const Writer writer_;

  Mutex mu_;
  CondVar wake_{mu_};
  std::unordered_map<std::string, Kind, Hash, std::equal_to<>> kinds_ GUARDED_BY(mu_);
  Kind overflow_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;

  std::thread thread_;  // last: started when everything above is ready
};

}  // namespace zentrova::log
