#include "serverctl/started.h"

#include <algorithm>
#include <boost/json/parse.hpp>

#include "base/json.h"
#include "base/log.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/process.h"
#include "platform/process_table.h"

namespace zentrova::serverctl {
namespace fs = std::filesystem;

namespace {

// How `pid` stands to a started process (`started`, `start_time`): the
// process itself or one of its own (a descendant, or a member of its process
// group) while it runs; once it ended, a member of the group it led that
// started after it. The group's number cannot have gone to another process
// while such a member lives; a process that has the number now is another
// one, and so is its group.
std::optional<StartedServers::Owner> Tie(int pid, int started, std::uint64_t start_time) {
  if (pid <= 1) return std::nullopt;
  auto leader = platform::ReadProcess(started);
  if (leader && leader->start_time != start_time) return std::nullopt;
  if (leader && leader->state != 'Z') {
    const StartedServers::Owner owner{started, false};
    if (pid == started) return owner;
    int at = pid;
    for (int depth = 0; depth < 64 && at > 1; ++depth) {
      auto process = platform::ReadProcess(at);
      if (!process) return std::nullopt;
      if (process->ppid == started || (depth == 0 && process->pgid == started)) return owner;
      at = process->ppid;
    }
    return std::nullopt;
  }
  // Remembered after it had ended already: by its pid alone, never matched.
  if (start_time == 0) return std::nullopt;
  auto member = platform::ReadProcess(pid);
  if (!member || member->state == 'Z' || member->pgid != started ||
      member->start_time < start_time) {
    return std::nullopt;
  }
  return StartedServers::Owner{started, true};
}

// Whether anything of the started process is left: itself, or its group.
bool Lives(int pid, std::uint64_t start_time) {
  if (auto now = platform::ReadProcess(pid)) {
    if (now->start_time != start_time) return false;  // the pid went to another process
    if (now->state != 'Z') return true;
  }
  return start_time != 0 && platform::ProcessGroupExists(pid);
}

}  // namespace

void StartedServers::KeepIn(const fs::path& file) {
  MutexLock lock(mu_);
  file_ = file;
  if (file.empty()) return;
  auto text = platform::ReadFile(file);
  if (text) {
    boost::system::error_code ec;
    const boost::json::value doc = boost::json::parse(*text, ec);
    if (!ec && doc.is_array()) {
      for (const boost::json::value& entry : doc.as_array()) {
        const auto* fields = entry.if_object();
        if (fields == nullptr) continue;
        const auto* kind = fields->if_contains("kind");
        const auto* id = fields->if_contains("id");
        const auto* pid = fields->if_contains("pid");
        const auto* start = fields->if_contains("startTime");
        if (kind == nullptr || !kind->is_string() || id == nullptr || !id->is_string() ||
            pid == nullptr || !pid->is_int64() || start == nullptr || !start->is_number()) {
          continue;
        }
        boost::system::error_code number_ec;
        const auto start_time = start->to_number<std::uint64_t>(number_ec);
        if (number_ec) continue;
        started_[{std::string(kind->as_string()), std::string(id->as_string())}].push_back(
            {static_cast<int>(pid->as_int64()), start_time});
      }
    } else {
      log::Printf(
          "warn: servers started: {} is not a list of processes; its servers are not known "
          "as Zentrova's",
          file.string());
    }
  } else if (text.error().kind() != ErrorKind::kNotFound) {
    log::Printf("warn: servers started: {}", text.error().message());
  }
  // What ended while no agent watched is not this agent's news.
  Save(/*note_ended=*/false);
}

void StartedServers::Remember(Kind kind, const std::string& id, int pid) {
  auto process = platform::ReadProcess(pid);
  MutexLock lock(mu_);
  // A process that already ended is remembered by its pid alone and never
  // matches again.
  const Key key{std::string(kind.word()), id};
  started_[key].push_back({pid, process ? process->start_time : 0});
  Save(/*note_ended=*/true);
  asked_.erase(key);
  ended_.erase(key);
}

void StartedServers::StopAsked(Kind kind, const std::string& id) const {
  MutexLock lock(mu_);
  asked_.insert({std::string(kind.word()), id});
}

bool StartedServers::EndedByItself(Kind kind, const std::string& id) const {
  const Key key{std::string(kind.word()), id};
  MutexLock lock(mu_);
  if (asked_.contains(key)) return false;
  if (ended_.contains(key)) return true;
  auto it = started_.find(key);
  if (it == started_.end() || it->second.empty()) return false;
  return std::ranges::none_of(it->second,
                              [](const Process& p) { return Lives(p.pid, p.start_time); });
}

std::optional<StartedServers::Owner> StartedServers::OwnerOf(Kind kind, const std::string& id,
                                                             int pid) const {
  MutexLock lock(mu_);
  auto it = started_.find({std::string(kind.word()), id});
  if (it == started_.end()) return std::nullopt;
  // A process that runs is asked about before one that ended: its group
  // cannot be the other's.
  std::optional<Owner> found;
  for (const Process& p : it->second) {
    if (auto owner = Tie(pid, p.pid, p.start_time); owner && (!found || !owner->ended)) {
      found = owner;
    }
  }
  return found;
}

std::optional<StartedServers::Owner> StartedServers::OwnerOfAny(int pid) const {
  MutexLock lock(mu_);
  std::optional<Owner> found;
  for (const auto& [key, processes] : started_) {
    for (const Process& p : processes) {
      if (auto owner = Tie(pid, p.pid, p.start_time); owner && (!found || !owner->ended)) {
        found = owner;
      }
    }
  }
  return found;
}

bool StartedServers::StartedFor(Kind kind, const std::string& id, int pid) const {
  return OwnerOf(kind, id, pid).has_value();
}

bool StartedServers::StartedForAny(int pid) const { return OwnerOfAny(pid).has_value(); }

bool StartedServers::HoldListeners(std::span<const std::uint64_t> listeners) const {
  if (listeners.empty()) return false;
  std::vector<Process> processes;
  {
    MutexLock lock(mu_);
    for (const auto& [key, list] : started_)
      processes.insert(processes.end(), list.begin(), list.end());
  }
  std::vector<std::uint64_t> held;
  for (const Process& p : processes) {
    if (p.start_time == 0) continue;
    const std::vector<std::uint64_t> found = platform::SocketsHeldBy(p.pid, listeners);
    if (found.empty()) continue;
    // Read after its descriptors: a pid that went to another process in
    // between is not taken for the server.
    auto now = platform::ReadProcess(p.pid);
    if (!now || now->start_time != p.start_time || now->state == 'Z') continue;
    held.insert(held.end(), found.begin(), found.end());
  }
  std::sort(held.begin(), held.end());
  held.erase(std::unique(held.begin(), held.end()), held.end());
  return held.size() == listeners.size();
}

// A failed write is logged: the servers run on, and only an agent started
// after this one's end would not know them.
void StartedServers::Save(bool note_ended) {
  boost::json::array out;
  for (auto& [key, processes] : started_) {
    const auto before = processes.size();
    std::erase_if(processes, [](const Process& p) { return !Lives(p.pid, p.start_time); });
    if (note_ended && processes.empty() && before > 0 && !asked_.contains(key)) {
      ended_.insert(key);
    }
    for (const Process& p : processes) {
      out.push_back(boost::json::object{
          {"kind", key.first}, {"id", key.second}, {"pid", p.pid}, {"startTime", p.start_time}});
    }
  }
  if (file_.empty()) return;
  auto text = json::Encode(out);
  if (!text) return;
  if (auto s =
          platform::WriteFileAtomic(file_, *text + "\n", 0600, platform::FileAccess::kAsRequested);
      !s) {
    log::Printf("warn: servers started: {}", s.error().message());
  }
}

}  // namespace zentrova::serverctl
