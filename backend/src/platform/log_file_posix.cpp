#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/log.h"
#include "platform/fd.h"
#include "platform/log_file.h"

namespace zentrova::platform {

Status OpenLogFile(const std::filesystem::path& path) {
  auto fd = std::make_shared<UniqueFd>(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!fd->valid()) return Fail(ErrnoError("open " + path.string(), errno));
  log::SetFileWriter([fd](std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(fd->get(), line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      line.remove_prefix(static_cast<size_t>(n));
    }
  });
  return {};
}

}  // namespace zentrova::platform
