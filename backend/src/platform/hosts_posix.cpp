#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include "base/strings.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/hosts.h"
#include "platform/posix_internal.h"
#include "platform/process.h"

namespace zentrova::platform {
namespace fs = std::filesystem;

namespace {

Status WriteAll(int fd, std::string_view data, off_t offset, const fs::path& name) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write " + name.string(), errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return {};
}

// Rewrites the file where it stands. The content is written over the old one
// and cut to length; when that fails part-way the old bytes go back, so the
// file never stays half-written (short of the disk failing twice).
Status WriteInPlace(const fs::path& path, std::string_view data) {
  std::string old;
  bool created = false;
  if (auto text = ReadFile(path); text) {
    old = std::move(*text);
  } else if (text.error().kind() == ErrorKind::kNotFound) {
    created = true;
  } else {
    return Fail(text.error());
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!fd.valid()) return Fail(ErrnoError("open " + path.string(), errno));
  auto written = WriteAll(fd.get(), data, 0, path);
  if (written && ::ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0) {
    written = Fail(ErrnoError("truncate " + path.string(), errno));
  }
  if (written && ::fsync(fd.get()) != 0) written = Fail(ErrnoError("sync " + path.string(), errno));
  if (!written) {
    if (WriteAll(fd.get(), old, 0, path)) {
      (void)::ftruncate(fd.get(), static_cast<off_t>(old.size()));
    }
    return Fail(written.error());
  }
  // An existing file keeps its owner and mode; a new one is not left to the
  // umask.
  if (created) (void)::fchmod(fd.get(), 0644);
  return {};
}

// Mount points in /proc/self/mountinfo escape blanks, tabs, line feeds and
// backslashes as three octal digits.
std::string UnescapeMountPath(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto octal = s.substr(i + 1, 3);
      if (octal.find_first_not_of("01234567") == std::string_view::npos) {
        out.push_back(
            static_cast<char>((octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

fs::path HostsFilePath() {
  const char* path = std::getenv("ZENTROVA_HOSTS_FILE");
  if (path && *path) return fs::path(path);
  return "/etc/hosts";
}

bool IsMountPoint(const fs::path& path) {
  std::error_code ec;
  fs::path target = fs::canonical(path, ec);
  if (ec) return false;
  auto info = ReadFile("/proc/self/mountinfo");
  if (!info) return false;
  for (const auto& line : Split(*info, '\n')) {
    auto fields = Fields(line);
    if (fields.size() > 4 && UnescapeMountPath(fields[4]) == target.string()) return true;
  }
  return false;
}

Status WriteHostsFile(const fs::path& path, std::string_view data) {
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = resolved;
  }
  if (IsMountPoint(target)) return WriteInPlace(target, data);
  struct stat old {};
  bool replacing = ::stat(target.c_str(), &old) == 0;

  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmp = (dir / "zentrova-hosts-XXXXXX.tmp").string();
  UniqueFd fd(::mkostemps(tmp.data(), 4, O_CLOEXEC));
  if (!fd.valid()) return WriteInPlace(target, data);

  auto fail = [&](Error error) {
    ::unlink(tmp.c_str());
    return Fail(std::move(error));
  };
  if (auto s = WriteAll(fd.get(), data, 0, tmp); !s) return fail(s.error());
  if (replacing) {
    if (auto s = posix::TakeOwnerAndMode(fd.get(), old, 0, "chmod " + tmp); !s) {
      return fail(s.error());
    }
  } else if (::fchmod(fd.get(), 0644) != 0) {
    return fail(ErrnoError("chmod " + tmp, errno));
  }
  if (::fsync(fd.get()) != 0) return fail(ErrnoError("sync " + tmp, errno));
  if (::close(fd.release()) != 0) return fail(ErrnoError("close " + tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    auto direct = WriteInPlace(target, data);
    ::unlink(tmp.c_str());
    return direct;
  }
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.valid()) ::fsync(dirfd.get());
  return {};
}

void FlushDNSCache() {
  for (const char* tool : {"/usr/bin/resolvectl", "/bin/resolvectl"}) {
    if (::access(tool, X_OK) != 0) continue;
    SpawnOptions options;
    options.program = tool;
    options.args = {"flush-caches"};
    // A cache that stays only answers old addresses until its entries
    // expire; the hosts file is written either way.
    (void)RunCommand(options, std::chrono::seconds(5));
    return;
  }
}

}  // namespace zentrova::platform
