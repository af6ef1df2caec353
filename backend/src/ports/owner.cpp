/*
 * Picks one owner among the processes that hold a listening socket, using the parent links and
 * start times in a process table. Holders and table are indexed first; a holder with another
 * holder above it is then dropped, and those left compete by start time and pid.
 */
#include "ports/owner.h"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace zentrova::ports {

int ChooseOwner(std::span<const int> holders, std::span<const platform::ProcessInfo> table) {
  if (holders.empty()) return 0;
  std::unordered_set<int> holding(holders.begin(), holders.end());
  std::unordered_map<int, const platform::ProcessInfo*> by_pid;
  for (const platform::ProcessInfo& p : table) by_pid.emplace(p.pid, &p);

  auto has_holding_ancestor = [&](const platform::ProcessInfo& p) {
    // Bounded by the table's size, so a parent chain that loops (a table
    // read while pids were reused) cannot keep us here.
    int pid = p.ppid;
    for (size_t steps = 0; steps < table.size() && pid > 0; ++steps) {
      if (holding.contains(pid)) return true;
      auto it = by_pid.find(pid);
      if (it == by_pid.end()) return false;
      pid = it->second->ppid;
    }
    return false;
  };

  const platform::ProcessInfo* best = nullptr;
  for (int pid : holders) {
    auto it = by_pid.find(pid);
    if (it == by_pid.end() || has_holding_ancestor(*it->second)) continue;
    const platform::ProcessInfo* p = it->second;
    if (best == nullptr ||
        std::tie(p->start_time, p->pid) < std::tie(best->start_time, best->pid)) {
      best = p;
    }
  }
  if (best != nullptr) return best->pid;
  // Also reached when holders 10 and 11 are each other's parent: each finds the other above it, so
  // neither qualifies and 10 is returned.
  return *std::min_element(holders.begin(), holders.end());
}

}  // namespace zentrova::ports
