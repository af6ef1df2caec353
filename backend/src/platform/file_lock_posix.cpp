/*
 * Opens the lock file, creating it on request and checking owner and mode for a private one, then
 * polls a non-blocking flock until it succeeds or the time runs out. The locked descriptor moves
 * into the returned InterProcessLock, which keeps the lock held.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/file_lock.h"

namespace zentrova::platform {

Result<InterProcessLock> LockInterProcess(const std::filesystem::path& file,
                                          std::chrono::milliseconds bound,
                                          LockFileMissing missing) {
  // Opened, not replaced: every run must lock the same file.
  const bool create = missing != LockFileMissing::kFail;
  const bool private_file = missing == LockFileMissing::kCreatePrivate;
  const int flags = create ? O_RDONLY | O_CLOEXEC | O_CREAT | O_NOFOLLOW : O_RDONLY | O_CLOEXEC;
  UniqueFd fd(::open(file.c_str(), flags, private_file ? 0600 : 0644));
  if (!fd.valid()) return Fail(ErrnoError("open " + file.string(), errno));
  // O_CREAT's mode does not touch a file that already exists, so a found one is checked here,
  // through the descriptor that will be locked rather than by path.
  if (private_file) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat " + file.string(), errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      return Fail(ErrorKind::kDenied,
                  "lock " + file.string() + ": another account may open it (owner or mode)");
    }
  }
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return InterProcessLock(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return Fail(ErrnoError("lock " + file.string(), errno));
    }
    // Checked after each try: a 50 ms bound tries at once, sleeps 50 ms, tries again and then
    // gives up.
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(ErrorKind::kTimeout, "lock " + file.string() + ": still held by another run");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace zentrova::platform
