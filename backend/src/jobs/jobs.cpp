#include "jobs/jobs.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/mutex.h"
#include "base/text.h"

namespace zentrova::jobs {
namespace {

using std::chrono::nanoseconds;

std::string RFC3339(Clock::time_point t) {
  return text::FormatRFC3339(t, text::Zone::kLocal, text::Precision::kNanos);
}

}  // namespace

std::string FormatID(Clock::time_point t) {
  text::CivilTime c = text::ToCivil(t, text::Zone::kLocal);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}.{:09}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.nanos);
}

boost::json::object ToJson(const JobStatus& s) {
  boost::json::object o;
  o["id"] = s.id;
  o["kind"] = s.kind;
  o["title"] = s.title;
  o["message"] = s.message;
  o["done"] = s.done;
  if (!s.error.empty()) o["error"] = s.error;
  if (s.cancelled) o["cancelled"] = true;
  if (s.cancelable) o["cancelable"] = true;
  o["started"] = RFC3339(s.started);
  if (s.finished) o["finished"] = RFC3339(*s.finished);
  return o;
}

Table::Table(ClockFn now) : now_(std::move(now)) {}

Table::~Table() {
  std::map<std::string, std::jthread, std::less<>> running;
  std::vector<std::jthread> ended;
  {
    MutexLock lock(mu_);
    running.swap(threads_);
    ended.swap(ended_);
  }
  // Outside the lock: the jobs report their end through it. Each jthread asks
  // its job to stop (the job's cancel token) and waits for it.
  running.clear();
  ended.clear();
}

JobStatus Table::NewRecord(std::string_view kind, std::string_view title,
                           std::string_view message) {
  JobStatus status;
  status.kind = kind;
  status.title = title;
  status.message = message;
  status.cancelable = true;
  status.started = now_();
  // Identifiers are made from strictly increasing times, so a coarse clock or
  // two jobs in one tick still give distinct ones, and an identifier is never
  // reused after its record was removed. The check against the table covers
  // local times that repeat when the clock is turned back an hour.
  Clock::time_point t = std::max(status.started, last_id_time_ + nanoseconds(1));
  status.id = FormatID(t);
  while (records_.contains(status.id)) {
    t += nanoseconds(1);
    status.id = FormatID(t);
  }
  last_id_time_ = t;
  return status;
}

Job Table::NewCancelable(std::string_view kind, std::string_view title, std::string_view message) {
  std::stop_source source;
  MutexLock lock(mu_);
  JobStatus status = NewRecord(kind, title, message);
  records_.emplace(status.id, status);
  cancels_.emplace(status.id, [source]() mutable { source.request_stop(); });
  return Job{std::move(status), source.get_token()};
}

JobStatus Table::Start(std::string_view kind, std::string_view title, std::string_view message,
                       std::function<void(Job job)> work) {
  std::vector<std::jthread> ended;  // joined after the lock is released
  MutexLock lock(mu_);
  ended.swap(ended_);
  JobStatus status = NewRecord(kind, title, message);
  // Started under the lock, so the thread cannot retire before it is stored.
  std::jthread thread([this, work = std::move(work), record = status](std::stop_token stop) {
    const std::string id = record.id;
    work(Job{record, std::move(stop)});
    Retire(id);
  });
  records_.emplace(status.id, status);
  cancels_.emplace(status.id,
                   [source = thread.get_stop_source()]() mutable { source.request_stop(); });
  threads_.emplace(status.id, std::move(thread));
  return status;
}

void Table::Retire(std::string_view id) {
  MutexLock lock(mu_);
  if (auto it = threads_.find(id); it != threads_.end()) {
    ended_.push_back(std::move(it->second));
    threads_.erase(it);
  }
}

void Table::UpdateMessage(std::string_view id, std::string_view message) {
  MutexLock lock(mu_);
  if (auto it = records_.find(id); it != records_.end()) it->second.message = message;
}

void Table::End(std::string_view id, const std::function<void(JobStatus&)>& mark) {
  std::function<void()> cancel;  // destroyed after the lock is released
  MutexLock lock(mu_);
  if (auto it = removing_.find(id); it != removing_.end()) {
    removing_.erase(it);
    if (auto rec = records_.find(id); rec != records_.end()) records_.erase(rec);
  } else if (auto rec = records_.find(id); rec != records_.end()) {
    rec->second.done = true;
    rec->second.finished = now_();
    mark(rec->second);
  }
  if (auto it = cancels_.find(id); it != cancels_.end()) {
    cancel = std::move(it->second);
    cancels_.erase(it);
  }
}

void Table::MarkDone(std::string_view id) {
  End(id, [](JobStatus&) {});
}

void Table::MarkError(std::string_view id, std::string_view error) {
  End(id, [error](JobStatus& s) { s.error = error; });
}

void Table::MarkCancelled(std::string_view id, std::string_view message) {
  End(id, [message](JobStatus& s) {
    s.cancelled = true;
    s.message = message.empty() ? "Cancelled" : message;
  });
}

bool Table::Cancel(std::string_view id) {
  std::function<void()> cancel;
  {
    MutexLock lock(mu_);
    auto it = cancels_.find(id);
    if (it == cancels_.end()) return false;
    cancel = it->second;
  }
  cancel();
  return true;
}

void Table::Remove(std::string_view id) {
  std::function<void()> cancel;
  {
    MutexLock lock(mu_);
    if (auto it = cancels_.find(id); it != cancels_.end()) {
      // Still running: it holds what it works on (an installation its
      // entry and folders) until it ends, so it stays listed until then.
      removing_.emplace(id);
      cancel = it->second;
    } else if (auto rec = records_.find(id); rec != records_.end()) {
      records_.erase(rec);
    }
  }
  if (cancel) cancel();
}

std::vector<JobStatus> Table::List() const {
  std::vector<JobStatus> list;
  {
    MutexLock lock(mu_);
    list.reserve(records_.size());
    for (const auto& [id, status] : records_) list.push_back(status);
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const JobStatus& a, const JobStatus& b) { return a.started < b.started; });
  return list;
}

}  // namespace zentrova::jobs
