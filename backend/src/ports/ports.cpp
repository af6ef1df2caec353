#include "ports/ports.h"

#include <algorithm>
#include <vector>

#include "platform/net.h"
#include "platform/process_table.h"
#include "ports/owner.h"

namespace zentrova::ports {
namespace {

// The holders and their ancestors: all ChooseOwner looks at, without reading
// every process on the machine.
std::vector<platform::ProcessInfo> LineageOf(const std::vector<int>& holders) {
  std::vector<platform::ProcessInfo> table;
  std::vector<int> read;
  for (int pid : holders) {
    // Parent chains are short; a chain longer than this has looped.
    for (int depth = 0; pid > 0 && depth < 64; ++depth) {
      if (std::find(read.begin(), read.end(), pid) != read.end()) break;
      read.push_back(pid);
      auto info = platform::ReadProcess(pid);
      if (!info) break;
      pid = info->ppid;
      table.push_back(std::move(*info));
    }
  }
  return table;
}

}  // namespace

bool IsPortFree(int port) { return platform::TryListenLoopback(port).has_value(); }

int PidByPort(int port) {
  if (port <= 0 || port > 65535) return 0;
  auto holders = platform::ListeningPids(port);
  if (!holders || holders->empty()) return 0;
  if (holders->size() == 1) return holders->front();
  return ChooseOwner(*holders, LineageOf(*holders));
}

PortUser WhoUsesPort(int port) {
  int pid = PidByPort(port);
  if (pid <= 0) return {};
  return {pid, platform::ProcessImageName(pid)};
}

}  // namespace zentrova::ports
