/*
 * Closes the descriptor held, if any, before keeping the new one; a negative number means none.
 */
#include <unistd.h>

#include "platform/fd.h"

namespace zentrova::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace zentrova::platform
