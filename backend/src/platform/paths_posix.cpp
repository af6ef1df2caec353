/*
 * Answers path questions on Linux by way of the /proc/self/exe link: one function reads it and
 * returns its target, another hands out the link itself for the caller to follow.
 */
#include <cerrno>
#include <system_error>

#include "platform/paths.h"

namespace zentrova::platform {

Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(ErrorKind::kInternal, "readlink /proc/self/exe: " + ec.message());
  return path;
}

std::filesystem::path OwnProgramImage() { return "/proc/self/exe"; }

std::filesystem::path ExecutableName(std::string_view base) { return std::filesystem::path(base); }

bool IsFullAbsolutePath(std::string_view path) { return path.starts_with('/'); }

}  // namespace zentrova::platform
