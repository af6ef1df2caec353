#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/file_io.h"

namespace zentrova::platform {
namespace fs = std::filesystem;

Result<InputFile> InputFile::Open(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError("open " + path.string(), errno));
  return InputFile(std::move(fd), path);
}

Result<size_t> InputFile::Read(void* data, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), data, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(ErrnoError("read " + path_.string(), errno));
  }
}

Result<OutputFile> OutputFile::CreateOrTruncate(const fs::path& path, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                     static_cast<mode_t>(mode)));
  if (!fd.valid()) return Fail(ErrnoError("open " + path.string(), errno));
  return OutputFile(std::move(fd), path.string());
}

Status OutputFile::Write(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + shown_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status OutputFile::Close() {
  if (!fd_.valid()) return {};
  // Not retried on EINTR: the descriptor is released whatever close says.
  if (::close(fd_.release()) != 0) return Fail(ErrnoError("close " + shown_, errno));
  return {};
}

Result<Folder> Folder::Open(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError("open " + path.string(), errno));
  return Folder(std::move(fd));
}

Result<Folder> Folder::Duplicate(const fs::path& shown) const {
  UniqueFd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) return Fail(ErrnoError("open " + shown.string(), errno));
  return Folder(std::move(fd));
}

Result<Folder> Folder::MakeFolder(const std::string& name, const fs::path& shown) const {
  if (::mkdirat(fd_.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("mkdir " + shown.string(), errno));
  }
  UniqueFd next(::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!next.valid()) {
    int err = errno;
    struct stat st {};
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(ErrorKind::kBadInput, shown.string() + " is a symbolic link");
    }
    return Fail(ErrnoError("open " + shown.string(), err));
  }
  return Folder(std::move(next));
}

Result<OutputFile> Folder::ReplaceFile(const std::string& name, unsigned mode,
                                       const std::string& shown) const {
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(ErrnoError("open " + shown, errno));
  }
  UniqueFd out(::openat(fd_.get(), name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode)));
  if (!out.valid()) return Fail(ErrnoError("open " + shown, errno));
  return OutputFile(std::move(out), shown);
}

Result<fs::path> MakeUniqueFolder(const fs::path& parent) {
  std::string templ = (parent / std::string(kUniqueFolderNameLength, 'X')).string();
  if (::mkdtemp(templ.data()) == nullptr) return Fail(ErrnoError("mkdtemp " + templ, errno));
  return fs::path(templ);
}

}  // namespace zentrova::platform
