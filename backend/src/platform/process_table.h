#pragma once

// The system's process table: who runs, under which parent and process group,
// with which image name. Read from /proc; a snapshot that may be stale the
// moment it is returned (processes start and end all the time), so callers
// treat a missing process as "ended", never as an error of theirs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zentrova::platform {

struct ProcessInfo {
  int pid = 0;
  int ppid = 0;  // 0 for the init process and kernel roots
  int pgid = 0;
  char state = '?';  // 'R', 'S', 'D', 'Z' (zombie: ended, not yet reaped), ...
  // Clock ticks since boot at which the process started. With the pid it
  // names one process, even after the pid has been reused.
  std::uint64_t start_time = 0;
  // The kernel's command name: the image's file name as it was executed,
  // cut to 15 bytes.
  std::string name;
};

// Parses the text of /proc/<pid>/stat. The name may hold spaces and ')', so
// it runs from the first '(' to the last ')'. nullopt when the text is not in
// that form.
std::optional<ProcessInfo> ParseProcStat(std::string_view text);

// The pids of every process that exists during the scan, ascending. An error
// only when /proc cannot be read.
Result<std::vector<int>> ListPids();

// Every process that exists during the scan; those that end while it runs
// are left out. An error only when /proc cannot be read at all.
Result<std::vector<ProcessInfo>> ListProcesses();

// One process. ErrorKind::kNotFound when it does not exist (any more).
Result<ProcessInfo> ReadProcess(int pid);

// This process's own id.
int CurrentProcessID();

// The image's file name ("nginx", "mariadbd"), not cut to 15 bytes where
// the executable's path tells the whole name. Empty when the process is gone
// or its name cannot be read.
std::string ProcessImageName(int pid);

// The arguments the process was started with, its program first (the
// command line a process list shows). Empty when the process is gone, is a
// kernel thread or its command line cannot be read.
std::vector<std::string> ProcessArguments(int pid);

// The pids of every descendant of `root` in `table` (children, their
// children, ...), each parent before its children; `root` itself is not
// included. Entries whose parent chain loops are never reached twice.
std::vector<int> Descendants(std::span<const ProcessInfo> table, int root);

}  // namespace zentrova::platform
