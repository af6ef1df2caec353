#include "jobs/jobs.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/array.hpp>
#include <ctime>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "base/text.h"
#include "httpx/reply.h"

namespace zentrova::jobs {
namespace {

using std::chrono::nanoseconds;

std::string RFC3339(Clock::time_point t) {
  return text::FormatRFC3339(t, text::Zone::kLocal, text::Precision::kNanos);
}

boost::json::array ListJSON(const std::vector<Status>& list) {
  boost::json::array out;
  out.reserve(list.size());
  for (const auto& status : list) out.push_back(ToJSON(status));
  return out;
}

// These replies carry no Content-Type of their own: the server labels them
// "text/plain; charset=utf-8", as the pages have always received them.
void WriteJSON(httpx::Response& w, const boost::json::object& reply) {
  auto encoded = json::Encode(json::Sorted(reply));
  if (!encoded) {
    httpx::Error(w, 500, "failed to encode JSON");
    return;
  }
  w.status = 200;
  w.body = std::move(*encoded);
}

}  // namespace

std::string FormatID(Clock::time_point t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}.{:09}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos);
}

boost::json::object ToJSON(const Status& s) {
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

Job Table::NewCancelable(std::string_view kind, std::string_view title, std::string_view message) {
  std::stop_source source;
  Status status;
  status.kind = kind;
  status.title = title;
  status.message = message;
  status.cancelable = true;

  std::lock_guard lock(mu_);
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
  records_.emplace(status.id, status);
  cancels_.emplace(status.id, [source]() mutable { source.request_stop(); });
  return Job{std::move(status), source.get_token()};
}

void Table::UpdateMessage(std::string_view id, std::string_view message) {
  std::lock_guard lock(mu_);
  if (auto it = records_.find(id); it != records_.end()) it->second.message = message;
}

void Table::End(std::string_view id, const std::function<void(Status&)>& mark) {
  std::function<void()> cancel;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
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
  End(id, [](Status&) {});
}

void Table::MarkError(std::string_view id, std::string_view error) {
  End(id, [error](Status& s) { s.error = error; });
}

void Table::MarkCancelled(std::string_view id, std::string_view message) {
  End(id, [message](Status& s) {
    s.cancelled = true;
    s.message = message.empty() ? "Cancelled" : message;
  });
}

bool Table::Cancel(std::string_view id) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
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

std::vector<Status> Table::List() const {
  std::vector<Status> list;
  {
    std::lock_guard lock(mu_);
    list.reserve(records_.size());
    for (const auto& [id, status] : records_) list.push_back(status);
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const Status& a, const Status& b) { return a.started < b.started; });
  return list;
}

void Table::Register(httpx::Mux& mux) {
  mux.Handle("/v1/jobs/list", [this](const httpx::Request&, httpx::Response& w) {
    WriteJSON(w, {{"jobs", ListJSON(List())}});
  });
  mux.Handle("/v1/jobs/remove", [this](const httpx::Request& r, httpx::Response& w) {
    auto id = httpx::RequiredBodyText(r, w, "jobId");
    if (!id) return;
    Remove(*id);
    WriteJSON(w, {{"ok", true}, {"jobs", ListJSON(List())}});
  });
  mux.Handle("/v1/jobs/cancel", [this](const httpx::Request& r, httpx::Response& w) {
    auto id = httpx::RequiredBodyText(r, w, "jobId");
    if (!id) return;
    if (!Cancel(*id)) {
      httpx::Error(w, 404, "job not found or not cancelable");
      return;
    }
    WriteJSON(w, {{"ok", true}, {"jobs", ListJSON(List())}});
  });
}

Table& Default() {
  static Table* table = new Table();  // never destroyed: jobs may report during exit
  return *table;
}

Job NewCancelable(std::string_view kind, std::string_view title, std::string_view message) {
  return Default().NewCancelable(kind, title, message);
}
void UpdateMessage(std::string_view id, std::string_view message) {
  Default().UpdateMessage(id, message);
}
void MarkDone(std::string_view id) { Default().MarkDone(id); }
void MarkError(std::string_view id, std::string_view error) { Default().MarkError(id, error); }
void MarkCancelled(std::string_view id, std::string_view message) {
  Default().MarkCancelled(id, message);
}
bool Cancel(std::string_view id) { return Default().Cancel(id); }
void Remove(std::string_view id) { Default().Remove(id); }
std::vector<Status> List() { return Default().List(); }
void Register(httpx::Mux& mux) { Default().Register(mux); }

}  // namespace zentrova::jobs
