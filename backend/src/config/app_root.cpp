/*
 * Finds the root folder that holds the configuration. A given path decides alone, through its
 * absolute and normalized form, and the file need not exist. An empty path starts a climb from the
 * running program's folder, and the folder of the first file found is the answer.
 */
#include "config/app_root.h"

#include <system_error>

#include "platform/paths.h"

namespace zentrova::config {
namespace fs = std::filesystem;

std::optional<fs::path> FindConfigNear(const fs::path& exe_dir) {
  fs::path dir = exe_dir;
  for (int i = 0; i < 5; ++i) {
    fs::path candidate = dir / kConfigFileName;
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
    fs::path parent = dir.parent_path();
    // The file system root is its own parent, and a one-part relative path has an empty one; both
    // end the climb early.
    if (parent == dir || parent.empty()) break;
    dir = parent;
  }
  return std::nullopt;
}

Result<fs::path> DetectAppRoot(const fs::path& config_path, const Result<fs::path>& exe_dir) {
  if (!config_path.empty()) {
    std::error_code ec;
    fs::path abs = fs::absolute(config_path, ec);
    if (ec) return Fail(ErrorKind::kInternal, ec.message());
    return abs.lexically_normal().parent_path();
  }
  if (!exe_dir) return Fail(exe_dir.error().Wrap("cannot get executable path"));
  if (auto found = FindConfigNear(*exe_dir)) return found->parent_path();
  return Fail(ErrorKind::kNotFound,
              "could not locate Zentrova root (Zentrova.yaml not found near executable)");
}

Result<fs::path> DetectAppRoot(const fs::path& config_path) {
  // The empty folder is never read when a path is given.
  if (!config_path.empty()) return DetectAppRoot(config_path, fs::path());
  return DetectAppRoot(config_path, ExecutableDir());
}

Result<fs::path> ExecutableDir() {
  auto exe = platform::ExecutablePath();
  if (!exe) return Fail(exe.error());
  return exe->parent_path();
}

}  // namespace zentrova::config
