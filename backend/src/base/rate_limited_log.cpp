/*
 * Splits the work between the threads that note events and one background thread. Count decides
 * under the lock whether an event opens a kind, whose first line the caller then writes, or is
 * only added to a counter. The background thread sleeps until the earliest interval ends, gathers
 * the count lines under the lock and writes them after releasing it. The destructor stops and
 * joins that thread before it writes what is left.
 */
#include "base/rate_limited_log.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace zentrova::log {

RateLimitedLog::RateLimitedLog(Options options)
    : options_(std::move(options)),
      writer_(options_.writer ? options_.writer
                              : Writer([](std::string_view line) { Print(line); })),
      thread_([this] { Run(); }) {}

RateLimitedLog::~RateLimitedLog() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    wake_.SignalAll();
  }
  // Joined without the lock, which Run needs in order to see stopping_.
  thread_.join();
  std::vector<std::string> lines;
  {
    MutexLock lock(mu_);
    lines = TakeDue(Clock::now(), true);
  }
  for (const auto& line : lines) writer_(line);
}

bool RateLimitedLog::Count(std::string_view what, std::uint64_t count) {
  MutexLock lock(mu_);
  if (auto it = kinds_.find(what); it != kinds_.end()) {
    it->second.count += count;
    return false;
  }
  const Clock::time_point due = Clock::now() + options_.interval;
  if (kinds_.size() >= options_.max_kinds) {
    // Only the first overflow event sets the end of the interval; later ones must not push it
    // back.
    if (overflow_.count == 0) overflow_.due = due;
    overflow_.count += count;
    wake_.Signal();
    return false;
  }
  // Starts at zero because the first line already tells of these events: 5 noted with it and 4
  // afterwards give a count line of 4.
  kinds_.emplace(std::string(what), Kind{0, due});
  // Rare (a kind's first event): the thread may be asleep with nothing due.
  wake_.Signal();
  return true;
}

std::vector<std::string> RateLimitedLog::TakeDue(Clock::time_point now, bool all) {
  std::vector<std::string> lines;
  auto line = [&](std::uint64_t count, std::string_view what) {
    lines.push_back(fmt::format("{}{} {}", options_.prefix, count, what));
  };
  for (auto it = kinds_.begin(); it != kinds_.end();) {
    Kind& kind = it->second;
    if (!all && kind.due > now) {
      ++it;
      continue;
    }
    if (kind.count == 0 || all) {
      if (kind.count > 0) line(kind.count, it->first);
      it = kinds_.erase(it);
      continue;
    }
    line(kind.count, it->first);
    kind.count = 0;
    // Counted from now rather than from the old due time, so a late wake-up does not shorten the
    // next interval.
    kind.due = now + options_.interval;
    ++it;
  }
  if (overflow_.count > 0 && (all || overflow_.due <= now)) {
    line(overflow_.count, options_.overflow);
    overflow_.count = 0;
  }
  return lines;
}

void RateLimitedLog::Run() {
  for (;;) {
    std::vector<std::string> lines;
    {
      MutexLock lock(mu_);
      for (;;) {
        // Leaves pending counts in place for the destructor to collect.
        if (stopping_) return;
        // The maximum stands for "nothing is due" and leads to a wait without a deadline. Each
        // wake-up recomputes it, so new kinds and spurious wake-ups need no special handling.
        Clock::time_point next = Clock::time_point::max();
        for (const auto& [what, kind] : kinds_) next = std::min(next, kind.due);
        if (overflow_.count > 0) next = std::min(next, overflow_.due);
        if (next <= Clock::now()) break;
        if (next == Clock::time_point::max()) {
          wake_.Wait();
        } else {
          wake_.WaitUntil(next);
        }
      }
      lines = TakeDue(Clock::now(), false);
    }
    for (const auto& line : lines) writer_(line);
  }
}

}  // namespace zentrova::log
