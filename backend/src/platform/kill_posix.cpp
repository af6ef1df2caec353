/*
 * Ends a process tree from a single snapshot of the process table: victims are collected once,
 * sent SIGTERM, then polled until they end or the grace period runs out. Children started after
 * the snapshot are not in the list. The caller's own ancestor line is taken out before the first
 * signal.
 */
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/kill.h"
#include "platform/process_table.h"

namespace zentrova::platform {
namespace {

// A zombie keeps its table entry until its parent reaps it, so waiting for the entry to vanish
// could use up the whole grace period.
bool Ended(int pid) {
  auto info = ReadProcess(pid);
  return !info || info->state == 'Z' || info->state == 'X';
}

// The agent and every process above it.
std::vector<int> OwnLine() {
  std::vector<int> line;
  // The cap of 64 bounds the walk even if the parent ids read along the way form a loop.
  for (int pid = ::getpid(); pid > 1 && line.size() < 64;) {
    line.push_back(pid);
    auto info = ReadProcess(pid);
    if (!info) break;
    pid = info->ppid;
  }
  return line;
}

}  // namespace

Status KillProcessTree(int pid, std::chrono::milliseconds grace) {
  std::string what = "kill process tree " + std::to_string(pid);
  auto own = OwnLine();
  if (pid <= 1 || std::find(own.begin(), own.end(), pid) != own.end()) {
    return Fail(ErrorKind::kDenied, what + ": refused (system process or the agent itself)");
  }
  auto table = ListProcesses();
  if (!table) return Fail(table.error().Wrap(what));
  std::vector<int> victims = {pid};
  auto below = Descendants(*table, pid);
  victims.insert(victims.end(), below.begin(), below.end());
  std::erase_if(victims, [&](int v) { return std::find(own.begin(), own.end(), v) != own.end(); });

  for (int v : victims) ::kill(v, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    // Checked before the deadline, so even a zero grace gets one look before SIGKILL.
    std::erase_if(victims, Ended);
    if (victims.empty()) return {};
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int v : victims) ::kill(v, SIGKILL);
  return {};
}

}  // namespace zentrova::platform
