/*
 * Turns the per-process text under /proc into records, names and argument lists. ListProcesses
 * takes the pids from ListPids and gives each to ReadProcess, whose stat text goes through
 * ParseProcStat. ProcessImageName reads the short name and lets WholeName lengthen it, while
 * Descendants works only on the table passed in. No state is kept between calls, so two calls can
 * see different processes.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "platform/files.h"
#include "platform/process_table.h"

namespace zentrova::platform {
namespace {

// Accepts the string only if the number uses all of it: "12" passes, while "", " 12" and "12x"
// fail. On false, `out` may still have been written, as "12x" leaves 12 there.
template <class T>
bool ParseDecimal(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string ProcPath(int pid, std::string_view file) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(file);
}

// Signal 0 delivers nothing and only checks that the pid exists. EPERM means a process is there
// but belongs to someone else, so ESRCH alone counts as gone.
bool ProcessGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The kernel keeps only 15 bytes of the name; the executable's path has all of
// it. Used only when that file name begins with the kept bytes, because a
// server started through a symbolic link is named after the link, not after
// the file the link points to.
std::string WholeName(int pid, std::string name) {
  constexpr size_t kCommMax = 15;
  if (name.size() != kCommMax) return name;
  char buf[4096];
  ssize_t n = ::readlink(ProcPath(pid, "exe").c_str(), buf, sizeof buf);
  // readlink adds no NUL and cuts silently, so a result that fills the buffer may be incomplete
  // and the short name is kept.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return name;
  std::string_view path(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux appends this suffix to the link once the executable has been unlinked, for example when
  // it is replaced during an upgrade.
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  std::string_view base = path.substr(path.rfind('/') + 1);
  if (base.starts_with(name)) return std::string(base);
  return name;
}

}  // namespace

std::optional<ProcessInfo> ParseProcStat(std::string_view text) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcessInfo info;
  if (!ParseDecimal(TrimSpace(text.substr(0, open)), info.pid) || info.pid <= 0) {
    return std::nullopt;
  }
  info.name = std::string(text.substr(open + 1, close - open - 1));
  // After the name: state ppid pgrp session tty_nr tpgid flags minflt cminflt
  // majflt cmajflt utime stime cutime cstime priority nice num_threads
  // itrealvalue starttime ...
  auto fields = Fields(text.substr(close + 1));
  // Counted from the state as index 0, so ppid is 1, pgrp is 2 and starttime is 19. The size check
  // below covers every index used after it.
  constexpr size_t kStartTime = 19;
  if (fields.size() <= kStartTime || fields[0].size() != 1) return std::nullopt;
  info.state = fields[0][0];
  if (!ParseDecimal(fields[1], info.ppid) || !ParseDecimal(fields[2], info.pgid) ||
      !ParseDecimal(fields[kStartTime], info.start_time)) {
    return std::nullopt;
  }
  return info;
}

Result<std::vector<int>> ListPids() {
  int fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open /proc", errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(ErrnoError("open /proc", err));
  }
  std::vector<int> pids;
  while (const dirent* entry = ::readdir(dir)) {
    int pid = 0;
    // Entries such as "self" or "meminfo" are not numbers and drop out here.
    if (ParseDecimal(std::string_view(entry->d_name), pid) && pid > 0) pids.push_back(pid);
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

Result<std::vector<ProcessInfo>> ListProcesses() {
  auto pids = ListPids();
  if (!pids) return Fail(pids.error());
  std::vector<ProcessInfo> out;
  out.reserve(pids->size());
  for (int pid : *pids) {
    // A process may end between the scan and this read, so a failed read skips the entry instead
    // of failing the list.
    if (auto info = ReadProcess(pid)) out.push_back(std::move(*info));
  }
  return out;
}

int CurrentProcessID() { return static_cast<int>(::getpid()); }

Result<ProcessInfo> ReadProcess(int pid) {
  if (pid <= 0) return Fail(ErrorKind::kBadInput, "process " + std::to_string(pid) + ": bad pid");
  auto text = ReadFile(ProcPath(pid, "stat"));
  if (!text) {
    // A process that ends after its file was opened can make the read fail with something other
    // than kNotFound, so the pid itself is checked too.
    if (text.error().kind() == ErrorKind::kNotFound || ProcessGone(pid)) {
      return Fail(ErrorKind::kNotFound, "process " + std::to_string(pid) + ": no such process");
    }
    return Fail(text.error());
  }
  auto info = ParseProcStat(*text);
  if (!info || info->pid != pid) {
    return Fail(ErrorKind::kInternal, "process " + std::to_string(pid) + ": unreadable stat");
  }
  return std::move(*info);
}

std::string ProcessImageName(int pid) {
  if (pid <= 0) return "";
  auto comm = ReadFile(ProcPath(pid, "comm"));
  if (!comm) return "";
  std::string name = std::move(*comm);
  if (name.ends_with('\n')) name.pop_back();
  if (name.empty()) return "";
  return WholeName(pid, std::move(name));
}

std::vector<std::string> ProcessArguments(int pid) {
  if (pid <= 0) return {};
  auto text = ReadFile(ProcPath(pid, "cmdline"));
  if (!text || text->empty()) return {};
  // NUL-separated, with a NUL after the last argument.
  if (text->back() == '\0') text->pop_back();
  std::vector<std::string> args;
  size_t start = 0;
  for (;;) {
    const size_t end = text->find('\0', start);
    // For the last argument `end` is npos, and substr clamps the huge length to what remains.
    // "a\0\0b" gives "a", "" and "b", so empty arguments survive.
    args.push_back(text->substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

std::vector<int> Descendants(std::span<const ProcessInfo> table, int root) {
  std::unordered_map<int, std::vector<int>> children;
  for (const ProcessInfo& p : table) {
    if (p.pid != p.ppid) children[p.ppid].push_back(p.pid);
  }
  std::vector<int> out;
  // Holding the root from the start keeps a loop that leads back to it from listing it as its own
  // descendant.
  std::unordered_set<int> seen{root};
  std::deque<int> queue{root};
  while (!queue.empty()) {
    // Taking from the front while children join at the back walks level by level, which puts each
    // parent before its children.
    int parent = queue.front();
    queue.pop_front();
    auto it = children.find(parent);
    if (it == children.end()) continue;
    for (int child : it->second) {
      if (!seen.insert(child).second) continue;
      out.push_back(child);
      queue.push_back(child);
    }
  }
  return out;
}

}  // namespace zentrova::platform
