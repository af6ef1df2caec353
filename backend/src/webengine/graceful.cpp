#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "platform/net.h"
#include "platform/process_table.h"
#include "webengine/internal.h"

namespace zentrova::webengine {
using namespace std::chrono_literals;

namespace {

// How long a reload may take before the restart reports it unfinished (it is
// never cut short). Apache under hundreds of clients took half a minute.
constexpr auto kReloadBound = 2min;

std::string CommandText(const serverctl::ServerCommand& c) {
  std::string text = c.program.string();
  for (const auto& arg : c.args) text += '\0' + arg;
  text += '\1';
  if (c.env) {
    for (const auto& entry : *c.env) text += '\0' + entry;
  }
  return text + '\1' + c.work_dir.string() + '\1' + c.user;
}

// A master that ended but was not reaped yet is no longer running.
bool Running(const std::vector<platform::ProcessInfo>& table, int pid) {
  return std::ranges::any_of(
      table, [pid](const platform::ProcessInfo& p) { return p.pid == pid && p.state != 'Z'; });
}

bool Contains(const std::vector<int>& pids, int pid) {
  return std::ranges::find(pids, pid) != pids.end();
}

// Whether the master's workers that hold the port's listening socket are
// all ones that were not there before the reload, and there is one at
// least. When the holders cannot be read, the reread alone decides.
bool OnlyNewWorkersListen(int port, const std::vector<int>& former, const std::vector<int>& now) {
  auto holders = platform::ListeningPids(port);
  if (!holders) return true;
  bool new_worker = false;
  for (int pid : *holders) {
    if (Contains(former, pid)) return false;
    new_worker = new_worker || Contains(now, pid);
  }
  return new_worker;
}

}  // namespace

void State::RememberLaunch(const std::string& key, int pid,
                           const serverctl::ServerCommand& command) {
  std::string text = CommandText(command);
  MutexLock lock(launched_mu_);
  launched_[key] = {pid, std::move(text)};
}

int State::LaunchedAlike(const std::string& key, const serverctl::ServerCommand& wanted) const {
  const std::string text = CommandText(wanted);
  MutexLock lock(launched_mu_);
  auto it = launched_.find(key);
  if (it == launched_.end() || it->second.command != text) return 0;
  return it->second.pid;
}

Result<bool> ReloadKeepingPort(const config::WebServerInstance& inst, std::string_view server,
                               int master, int64_t port, const std::function<Status()>& request,
                               const Reread& reread) {
  auto table = platform::ListProcesses();
  if (!table) return false;
  const std::vector<int> former = platform::Descendants(*table, master);
  if (auto s = request(); !s) {
    log::Printf("warn: web server {}: reload of {} (pid {}): {}", inst.id, server, master,
                s.error().message());
    return false;
  }
  // Done once the master has read its files again and only workers that
  // came after the request hold its listening socket: the old ones stop
  // accepting, finish their requests and leave.
  const auto deadline = std::chrono::steady_clock::now() + kReloadBound;
  auto pause = 10ms;
  bool reread_seen = false;
  for (;;) {
    table = platform::ListProcesses();
    if (table) {
      if (!Running(*table, master)) break;
      const std::vector<int> now = platform::Descendants(*table, master);
      reread_seen = reread_seen || reread(former, now);
      if (reread_seen && OnlyNewWorkersListen(static_cast<int>(port), former, now)) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // A reload under load may take long (old workers hold their requests,
      // new ones wait for their slots); a stop now would cut every request
      // in flight. The master goes on and finishes it.
      return Fail(ErrorKind::kTimeout,
                  fmt::format("webengine restart: {} (pid {}) is still reloading its "
                              "configuration after {}; it was left to finish",
                              server, master, text::FormatDuration(kReloadBound)));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, 200ms);
  }
  log::Printf("warn: web server {}: {} (pid {}) ended during its reload", inst.id, server, master);
  return false;
}

}  // namespace zentrova::webengine
