#pragma once

// Runs that callers waiting for one another share. A step that reads state
// its callers saved before asking (a server restart reading the files of a
// change, the hosts helper reading the configuration) runs one at a time;
// a caller that waited while another run went on is served by the next run
// that began after it asked, and takes that run's outcome. A burst of N
// callers so costs one or two runs, not N.
//
// Thread safety: every member may be called from any thread. The records'
// lock is innermost: held only to read or change a record, never while a
// run goes on.

#include <cstdint>
#include <functional>
#include <map>

#include "base/error.h"
#include "base/mutex.h"

namespace zentrova {

template <class Key>
class SharedRuns {
 public:
  SharedRuns() = default;
  SharedRuns(const SharedRuns&) = delete;
  SharedRuns& operator=(const SharedRuns&) = delete;

  // Runs `run` for `key` holding `turn` (the lock that keeps runs of `key`
  // one at a time), unless a run of `key` that began after this call was
  // made has ended by the time `turn` is held: then returns that run's
  // outcome without running again.
  Status Run(const Key& key, Mutex& turn, const std::function<Status()>& run) EXCLUDES(mu_) {
    const std::uint64_t ticket = Ask(key);
    MutexLock lock(turn);
    {
      MutexLock records(mu_);
      const Record& r = records_[key];
      if (r.covered >= ticket) return r.outcome;
    }
    const std::uint64_t covers = Asked(key);  // every caller so far
    Status outcome = run();
    MutexLock records(mu_);
    Record& r = records_[key];
    r.covered = covers;
    r.outcome = outcome;
    return outcome;
  }

 private:
  struct Record {
    std::uint64_t asked = 0;    // tickets handed out
    std::uint64_t covered = 0;  // the highest ticket an ended run served
    Status outcome;             // that run's
  };

  std::uint64_t Ask(const Key& key) EXCLUDES(mu_) {
    MutexLock records(mu_);
    return ++records_[key].asked;
  }

  std::uint64_t Asked(const Key& key) EXCLUDES(mu_) {
    MutexLock records(mu_);
    return records_[key].asked;
  }

  Mutex mu_{"SharedRuns: the records' lock was taken again"};
  std::map<Key, Record> records_ GUARDED_BY(mu_);
};

}  // namespace zentrova
