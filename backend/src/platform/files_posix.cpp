#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/posix_internal.h"

namespace zentrova::platform {
namespace fs = std::filesystem;

Result<std::string> posix::ReadAll(int fd, const fs::path& path, size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read " + path.string(), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) {
      return Fail(ErrorKind::kBadInput,
                  path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
    }
  }
  return out;
}

Result<std::string> ReadFile(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError("open " + path.string(), errno));
  return posix::ReadAll(fd.get(), path);
}

Status posix::TakeOwnerAndMode(int fd, const struct stat& old, mode_t clear_bits,
                               std::string_view what) {
  if (::geteuid() == 0) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) return Fail(ErrnoError(what, errno));
  } else {
    // Without privileges the owner cannot change; a group of ours can, and
    // when it cannot, the file is simply ours.
    (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  }
  // After the chown, which may clear set-id bits.
  if (::fchmod(fd, old.st_mode & 0777 & ~clear_bits) != 0) return Fail(ErrnoError(what, errno));
  return {};
}

Status WriteFileAtomic(const fs::path& path, std::string_view data, unsigned mode,
                       FileAccess access) {
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = resolved;
  }
  const std::string what = "write " + path.string();
  const mode_t clear_bits = access == FileAccess::kKeepOldPrivate ? 077 : 0;
  struct stat old {};
  bool replacing = false;
  if (access != FileAccess::kAsRequested) {
    if (::stat(target.c_str(), &old) == 0) {
      replacing = true;
    } else if (errno != ENOENT) {
      return Fail(ErrnoError(what, errno));
    }
  }

  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp creates the file 0600: a secret is never readable by others,
  // not even before the final mode is set.
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError(what, errno));

  auto fail = [&](Error error) {
    ::unlink(tmpl.c_str());
    return Fail(std::move(error));
  };
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrnoError(what, errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (replacing) {
    if (auto s = posix::TakeOwnerAndMode(fd.get(), old, clear_bits, what); !s) {
      return fail(s.error());
    }
  } else if (::fchmod(fd.get(), mode & ~clear_bits) != 0) {
    return fail(ErrnoError(what, errno));
  }
  if (::fsync(fd.get()) != 0) return fail(ErrnoError(what, errno));
  if (::close(fd.release()) != 0) return fail(ErrnoError(what, errno));
  if (::rename(tmpl.c_str(), target.c_str()) != 0) return fail(ErrnoError(what, errno));
  // Make the rename itself durable.
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.valid()) ::fsync(dirfd.get());
  return {};
}

std::unique_lock<std::mutex> LockFile(const fs::path& path) {
  static std::mutex registry_mu;
  // Never destroyed: writers may still run while the process exits.
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::error_code ec;
  fs::path key = fs::absolute(path, ec).lexically_normal();
  std::mutex* file_mu;
  {
    std::lock_guard lock(registry_mu);
    auto& slot = (*locks)[key.string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    file_mu = slot.get();
  }
  return std::unique_lock<std::mutex>(*file_mu);
}

Status EditFile(const fs::path& path, MissingFile missing, const TextEdit& edit,
                unsigned new_mode) {
  auto lock = LockFile(path);
  auto text = ReadFile(path);
  if (!text) {
    if (text.error().kind() != ErrorKind::kNotFound || missing == MissingFile::kFail) {
      return Fail(std::move(text).error());
    }
    if (missing == MissingFile::kLeave) return {};
    text = std::string();
  }
  auto changed = edit(*text);
  if (!changed) return Fail(std::move(changed).error());
  if (!*changed) return {};
  return WriteFileAtomic(path, **changed, new_mode);
}

Status MakeDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(ErrorKind::kInternal, "mkdir " + dir.string() + ": " + ec.message());
  return {};
}

}  // namespace zentrova::platform
