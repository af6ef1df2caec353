/*
 * Reads this process's open-file limit and raises the soft value to the hard one, which needs no
 * privilege; the result is a finite count either way.
 */
#include <sys/resource.h>

#include <limits>

#include "platform/limits.h"

namespace zentrova::platform {
namespace {

// A number of descriptors; "unlimited" is taken as a large finite one.
std::size_t Count(rlim_t value) {
  constexpr rlim_t kLarge = 1 << 20;
  return static_cast<std::size_t>(value == RLIM_INFINITY || value > kLarge ? kLarge : value);
}

}  // namespace

std::size_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // Taken over only when the call succeeds, so a refusal returns the soft limit still in force.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return Count(limit.rlim_cur);
}

std::size_t OpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return Count(limit.rlim_cur);
}

}  // namespace zentrova::platform
