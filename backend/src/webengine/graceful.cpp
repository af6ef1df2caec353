#include <algorithm>
#include <map>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "platform/process_table.h"
#include "ports/probe.h"
#include "webengine/internal.h"

namespace zentrova::webengine {
using namespace std::chrono_literals;

namespace {

// How long a reload may take to bring up its new workers.
constexpr auto kGracefulBound = 10s;

// What each server process was launched with, by key: its pid and its
// command line with environment and account.
struct Launched {
  int pid = 0;
  std::string command;
};
Mutex g_launched_mu;
std::map<std::string, Launched> g_launched GUARDED_BY(g_launched_mu);

std::string CommandText(const serverctl::ServerCommand& c) {
  std::string text = c.program.string();
  for (const auto& arg : c.args) text += '\0' + arg;
  text += '\1';
  if (c.env) {
    for (const auto& entry : *c.env) text += '\0' + entry;
  }
  return text + '\1' + c.work_dir.string() + '\1' + c.user;
}

bool Running(const std::vector<platform::ProcessInfo>& table, int pid) {
  return std::ranges::any_of(table, [pid](const platform::ProcessInfo& p) { return p.pid == pid; });
}

}  // namespace

void RememberLaunch(const std::string& key, int pid, const serverctl::ServerCommand& command) {
  MutexLock lock(g_launched_mu);
  g_launched[key] = {pid, CommandText(command)};
}

int LaunchedAlike(const std::string& key, const serverctl::ServerCommand& wanted) {
  const std::string text = CommandText(wanted);
  MutexLock lock(g_launched_mu);
  auto it = g_launched.find(key);
  if (it == g_launched.end() || it->second.command != text) return 0;
  return it->second.pid;
}

bool ReloadKeepingPort(const config::WebServerInstance& inst, std::string_view server, int master,
                       int64_t port, const std::function<Status()>& request) {
  auto table = platform::ListProcesses();
  if (!table) return false;
  const std::vector<int> former = platform::Descendants(*table, master);
  if (auto s = request(); !s) {
    log::Printf("warn: web server {}: reload of {} (pid {}): {}", inst.id, server, master,
                s.error().message());
    return false;
  }
  // Done once the master, still holding the port, has workers of the new
  // generation (the old ones finish their requests and leave).
  const auto deadline = std::chrono::steady_clock::now() + kGracefulBound;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    table = platform::ListProcesses();
    if (!table) continue;
    if (!Running(*table, master)) break;
    const std::vector<int> now = platform::Descendants(*table, master);
    const bool renewed = std::ranges::any_of(
        now, [&](int pid) { return std::ranges::find(former, pid) == former.end(); });
    if (renewed && ports::PortListening(static_cast<int>(port))) return true;
  }
  log::Printf("warn: web server {}: reload of {} (pid {}) did not finish in {}", inst.id, server,
              master, text::FormatDuration(kGracefulBound));
  return false;
}

}  // namespace zentrova::webengine
