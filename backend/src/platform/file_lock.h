#pragma once

// An exclusive lock between processes on an existing file (flock), for runs
// of a program that must not overlap.

#include <chrono>
#include <filesystem>

#include "base/error.h"
#include "platform/fd.h"

namespace zentrova::platform {

// Held until destroyed (or the process ends).
class InterProcessLock {
 public:
  explicit InterProcessLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

// What LockInterProcess does when the file does not exist.
enum class LockFileMissing {
  kFail,    // an error (kNotFound)
  kCreate,  // created empty (mode 0644), never through a link, never replaced
  // Created as kCreate does but with mode 0600; the file, made now or found,
  // must be a plain file of this process's account that no other account may
  // open (kDenied otherwise): whoever can open a lock file can hold it.
  kCreatePrivate,
};

// Takes the lock on `file` (it is only opened for reading), waiting for
// another holder at most `bound` (kTimeout then; a zero bound tries once).
Result<InterProcessLock> LockInterProcess(const std::filesystem::path& file,
                                          std::chrono::milliseconds bound,
                                          LockFileMissing missing = LockFileMissing::kFail);

}  // namespace zentrova::platform
