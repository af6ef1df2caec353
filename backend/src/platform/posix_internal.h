#pragma once

// Helpers shared by the POSIX implementations of the platform layer; not part
// of its interface.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fd.h"

namespace zentrova::platform::posix {

// The highest descriptor number worth closing one by one, for kernels
// without close_range.
inline int MaxFd() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

// A descriptor that becomes readable when the process ends; invalid where
// the kernel has no pidfd_open (callers then poll waitpid).
inline UniqueFd OpenPidFd(int pid) {
#ifdef SYS_pidfd_open
  long fd = syscall(SYS_pidfd_open, pid, 0);  // always close-on-exec
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
#endif
  (void)pid;
  return UniqueFd();
}

// Closes every descriptor from `first` up but `keep` (which is at least
// `first`). Async-signal-safe: runs in forked children before exec.
inline void CloseFromExcept(int first, int keep, int max_fd) {
  bool ok = true;
  if (keep > first &&
      close_range(static_cast<unsigned>(first), static_cast<unsigned>(keep) - 1, 0) != 0) {
    ok = false;
  }
  if (ok && close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) != 0) ok = false;
  if (ok) return;
  for (int fd = first; fd < max_fd; ++fd) {
    if (fd != keep) close(fd);
  }
}
inline void CloseFrom3Except(int keep, int max_fd) { CloseFromExcept(3, keep, max_fd); }

// Reads what is left of an open file; more than `max_bytes` is a kBadInput
// error naming the file. `path` only names it in messages. Defined in
// files_posix.cpp.
Result<std::string> ReadAll(int fd, const std::filesystem::path& path,
                            size_t max_bytes = std::numeric_limits<size_t>::max());

// Gives `fd`, a new file about to replace the file whose status is `old`, that
// file's owner and permission bits less `clear_bits`. Root takes over owner
// and group (a refusal is an error); others try the group only, which is no
// error when refused. Errors are ErrnoError(what, errno). Defined in
// files_posix.cpp.
Status TakeOwnerAndMode(int fd, const struct stat& old, mode_t clear_bits, std::string_view what);

// Where a path leads, walked one step at a time below open folder handles:
// the folder that holds its last step, and that step's name. A symbolic link
// on the way, the last step's included, is followed only when no account but
// root or this process's could have put it there (the link and the folder
// holding it owned by one of the two, the folder without group or other
// write bits); any other is kDenied "<path to the link> is a symbolic link in
// a folder another account can write". At most 40 links. Other failures are
// ErrnoError(what, errno) of the step that failed. `name` is empty for a
// path that ends in the root folder, "." or "..". Defined in files_posix.cpp.
struct Location {
  UniqueFd folder;  // O_PATH, close-on-exec
  std::string name;
};
enum class MissingFolders { kFail, kMake };
// How a failed step's errno becomes the error (ErrnoError unless a caller
// keeps texts of its own).
using ErrnoFormat = Error (*)(std::string_view what, int err);
Result<Location> Locate(const std::filesystem::path& path, MissingFolders missing,
                        std::string_view what, ErrnoFormat errno_error = &ErrnoError);

// The folder or file at `path`, reached as Locate reaches it, open as an
// O_PATH handle that names the object itself (a link there is followed only
// as Locate says). Folders on the way are made (0755) with kMake, the last
// step too when `missing` is kMake and nothing is there.
Result<UniqueFd> OpenNoForeignLinks(const std::filesystem::path& path, MissingFolders missing,
                                    std::string_view what, ErrnoFormat errno_error = &ErrnoError);

}  // namespace zentrova::platform::posix
