#pragma once

// Background jobs: long operations a page starts and then watches (installing
// a runtime, downloading an update). An in-memory table of job records, each
// running job with a cancel function; the job's own code reports progress and
// its end through the table; three routes (jobs/routes.h) let the pages list,
// cancel and remove jobs. Nothing is persisted.

#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace zentrova::jobs {

using Clock = std::chrono::system_clock;

// One job's record.
struct JobStatus {
  std::string id;
  std::string kind;  // "install-binary", "download-update"
  std::string title;
  std::string message;  // the latest progress line
  bool done = false;    // ended: success, error or cancellation
  std::string error;    // the failure text of a job that ended with an error
  bool cancelled = false;
  bool cancelable = false;
  Clock::time_point started;
  std::optional<Clock::time_point> finished;
};

// The JSON form: keys in record order; `error`, `cancelled`, `cancelable` and
// `finished` left out when empty; times in RFC 3339, local time, with trimmed
// nanoseconds.
boost::json::object ToJson(const JobStatus& status);

// The identifier form of a local time: "20260923-223349.123456789" (always
// nine fraction digits).
std::string FormatID(Clock::time_point t);

// What NewCancelable and Start hand the job's code: a copy of the record as
// created (the identifier is what matters) and the token its cancel function
// stops.
struct Job {
  JobStatus record;
  std::stop_token stop;
};

// The job table. Thread-safe: one lock guards the records and the cancel
// functions, each operation holds it only for its own short work, and no
// cancel function ever runs under it (so a job may report from a stop
// callback). The threads of the jobs it starts are its own: destroying the
// table cancels those still running and waits for them to return.
class Table {
 public:
  using ClockFn = std::function<Clock::time_point()>;
  explicit Table(ClockFn now = [] { return Clock::now(); });
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Creates and stores a running, cancelable job (`started` = now). Each
  // identifier is made from a time later than the one before, at least by a
  // nanosecond, so two jobs in one clock tick still get distinct identifiers
  // and none is ever reused.
  Job NewCancelable(std::string_view kind, std::string_view title, std::string_view message);

  // Creates a job as NewCancelable does and runs `work` with it on a thread
  // of the table's own; the job's cancel function stops that thread's token.
  // `work` reports through this table and ends with one of the end marks.
  // Returns the record as created. When no thread can be started this throws
  // std::system_error, as std::jthread does, and no job is listed.
  JobStatus Start(std::string_view kind, std::string_view title, std::string_view message,
                  std::function<void(Job job)> work);

  // The reports of the job's own code. An unknown id changes no record; the
  // three end marks remove the id's cancel function all the same.
  void UpdateMessage(std::string_view id, std::string_view message);
  void MarkDone(std::string_view id);
  void MarkError(std::string_view id, std::string_view error);
  // `message` "" reads "Cancelled".
  void MarkCancelled(std::string_view id, std::string_view message = {});

  // Calls the id's cancel function (outside the lock) and returns true; false
  // when there is none (unknown id, or the job has ended). The record is not
  // changed: the job marks itself when it sees the token stopped.
  bool Cancel(std::string_view id);

  // Deletes an ended job's record. A running job is cancelled instead (its
  // cancel function runs outside the lock, as in Cancel) and stays listed,
  // reporting as before, until its end mark deletes its record. An unknown
  // id is ignored.
  void Remove(std::string_view id);

  // Copies of every record, oldest `started` first.
  std::vector<JobStatus> List() const;

 private:
  // A new running record with a fresh identifier, not yet stored.
  JobStatus NewRecord(std::string_view kind, std::string_view title, std::string_view message)
      REQUIRES(mu_);
  void End(std::string_view id, const std::function<void(JobStatus&)>& mark);
  // Called by a thread of Start when its work has returned.
  void Retire(std::string_view id);

  const ClockFn now_;

  mutable Mutex mu_;
  std::map<std::string, JobStatus, std::less<>> records_ GUARDED_BY(mu_);
  std::map<std::string, std::function<void()>, std::less<>> cancels_ GUARDED_BY(mu_);
  // Running jobs removed: deleted when they end.
  std::set<std::string, std::less<>> removing_ GUARDED_BY(mu_);
  // The time the latest identifier was made from.
  Clock::time_point last_id_time_ GUARDED_BY(mu_);
  // The threads of Start, by job id, while their work runs.
  std::map<std::string, std::jthread, std::less<>> threads_ GUARDED_BY(mu_);
  // Threads whose work has returned; joined by the next Start or the
  // destructor, outside the lock.
  std::vector<std::jthread> ended_ GUARDED_BY(mu_);
};

}  // namespace zentrova::jobs
