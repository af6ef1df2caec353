#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

#include "platform/file_lock.h"

namespace zentrova::platform {

Result<InterProcessLock> LockInterProcess(const std::filesystem::path& file,
                                          std::chrono::milliseconds bound,
                                          LockFileMissing missing) {
  // Opened, not replaced: every run must lock the same file.
  const int flags = missing == LockFileMissing::kCreate
                        ? O_RDONLY | O_CLOEXEC | O_CREAT | O_NOFOLLOW
                        : O_RDONLY | O_CLOEXEC;
  UniqueFd fd(::open(file.c_str(), flags, 0644));
  if (!fd.valid()) return Fail(ErrnoError("open " + file.string(), errno));
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return InterProcessLock(std::move(fd));
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return Fail(ErrnoError("lock " + file.string(), errno));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(ErrorKind::kTimeout, "lock " + file.string() + ": still held by another run");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace zentrova::platform
