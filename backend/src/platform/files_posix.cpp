#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/gcc12_string_copies.h"
#include "platform/fd.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/posix_internal.h"
#include "platform/random.h"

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

namespace {

// Links followed in one walk before it gives up, as the kernel's own bound.
constexpr int kMaxLinks = 40;

// The account whose rights this thread's file operations carry: the
// agent's own, or the session account's inside an ActAsAccount scope, where
// the kernel checks every step with that account's rights anyway.
uid_t FileSystemUid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }

bool RootOrUs(uid_t uid) { return uid == 0 || uid == ::geteuid() || uid == FileSystemUid(); }

// Whether only root or this process could have put the link owned by
// `link_uid` into the open folder: a folder another account can write lets
// that account plant any link (a sticky one too, under a name not yet taken).
bool TrustedLink(int folder, uid_t link_uid) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) return false;
  return RootOrUs(st.st_uid) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && RootOrUs(link_uid);
}

// The steps of a path text: empty ones and "." dropped, ".." kept.
std::deque<std::string> Steps(std::string_view text) {
  std::deque<std::string> steps;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view step = text.substr(at, end - at);
    if (!step.empty() && step != ".") steps.emplace_back(step);
    at = end + 1;
  }
  return steps;
}

UniqueFd OpenStart(bool absolute) {
  return UniqueFd(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::string Joined(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

Error ForeignLink(std::string_view what, const std::string& link) {
  return Error(ErrorKind::kDenied, std::string(what) + ": " + link +
                                       " is a symbolic link in a folder another account can write");
}

// Writes `data` as the file `name` of the open folder, through a temporary
// file beside it that is renamed over it. Nothing is reached by a path: the
// old file is looked at without following a link, and owner and mode are
// given to the temporary file through its own descriptor.
Status WriteAt(int folder, const std::string& name, const std::string& shown, std::string_view data,
               unsigned mode, FileAccess access, const std::string& what) {
  const mode_t clear_bits = access == FileAccess::kKeepOldPrivate ? 077 : 0;
  struct stat old {};
  bool replacing = false;
  if (access != FileAccess::kAsRequested) {
    UniqueFd old_fd(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (old_fd.valid()) {
      if (::fstat(old_fd.get(), &old) != 0) return Fail(ErrnoError(what, errno));
      // The walk followed or refused any link here: one now is new.
      if (S_ISLNK(old.st_mode)) return Fail(ForeignLink(what, shown));
      replacing = true;
    } else if (errno != ENOENT) {
      return Fail(ErrnoError(what, errno));
    }
  }

  // A new name no one else has, created 0600 (a secret is never readable by
  // others, not even before the final mode is set) and never through a link.
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    auto suffix = RandomHex(6);
    if (!suffix) return Fail(std::move(suffix.error()).Wrap(what));
    tmp = "." + name + ".tmp-" + *suffix;
    fd.reset(
        ::openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) return Fail(ErrnoError(what, errno));
  }
  if (!fd.valid()) return Fail(ErrnoError(what, EEXIST));

  auto fail = [&](Error error) {
    ::unlinkat(folder, tmp.c_str(), 0);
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
  if (::renameat(folder, tmp.c_str(), folder, name.c_str()) != 0) {
    return fail(ErrnoError(what, errno));
  }
  // Make the rename itself durable.
  UniqueFd sync(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (sync.valid()) ::fsync(sync.get());
  return {};
}

// Reads the file `name` of the open folder, not following a link there.
// Non-blocking, so a FIFO another account put there cannot hold the reader.
Result<std::string> ReadAt(int folder, const std::string& name, const std::string& shown,
                           const std::string& what) {
  UniqueFd fd(::openat(folder, name.empty() ? "." : name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return Fail(ForeignLink(what, shown));
    return Fail(ErrnoError(what, errno));
  }
  return posix::ReadAll(fd.get(), shown);
}

}  // namespace

Result<posix::Location> posix::Locate(const fs::path& path, MissingFolders missing,
                                      std::string_view what, ErrnoFormat errno_error) {
  const std::string text = path.string();
  if (text.empty()) return Fail(errno_error(what, ENOENT));
  UniqueFd at = OpenStart(text.front() == '/');
  if (!at.valid()) return Fail(errno_error(what, errno));
  std::string walked = text.front() == '/' ? "/" : "";
  std::deque<std::string> steps = Steps(text);
  int links = 0;
  while (!steps.empty()) {
    std::string name = std::move(steps.front());
    steps.pop_front();
    const bool last = steps.empty();
    const std::string shown = Joined(walked, name);
    struct stat st {};
    if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Fail(errno_error(what, errno));
      if (last) return Location{std::move(at), std::move(name)};
      if (missing == MissingFolders::kFail) return Fail(errno_error(what, ENOENT));
      if (::mkdirat(at.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return Fail(errno_error(what, errno));
      }
      if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(errno_error(what, errno));
      }
    }
    if (S_ISLNK(st.st_mode)) {
      if (!TrustedLink(at.get(), st.st_uid)) return Fail(ForeignLink(what, shown));
      if (++links > kMaxLinks) return Fail(errno_error(what, ELOOP));
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlinkat(at.get(), name.c_str(), target.data(), target.size());
      if (n < 0) return Fail(errno_error(what, errno));
      if (n == 0 || static_cast<size_t>(n) >= target.size()) {
        return Fail(errno_error(what, n == 0 ? ENOENT : ENAMETOOLONG));
      }
      target.resize(static_cast<size_t>(n));
      std::deque<std::string> more = Steps(target);
      steps.insert(steps.begin(), more.begin(), more.end());
      if (target.front() == '/') {
        at = OpenStart(true);
        if (!at.valid()) return Fail(errno_error(what, errno));
        walked = "/";
      }
      continue;
    }
    if (last && name != "..") return Location{std::move(at), std::move(name)};
    UniqueFd next(::openat(at.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // ENOTDIR also for a link put there since the look above.
    if (!next.valid()) return Fail(errno_error(what, errno));
    at = std::move(next);
    walked = shown;
  }
  return Location{std::move(at), ""};
}

Result<UniqueFd> posix::OpenNoForeignLinks(const fs::path& path, MissingFolders missing,
                                           std::string_view what, ErrnoFormat errno_error) {
  auto at = Locate(path, missing, what, errno_error);
  if (!at) return Fail(std::move(at.error()));
  if (at->name.empty()) return std::move(at->folder);
  const char* name = at->name.c_str();
  UniqueFd fd(::openat(at->folder.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() && errno == ENOENT && missing == MissingFolders::kMake) {
    if (::mkdirat(at->folder.get(), name, 0755) != 0 && errno != EEXIST) {
      return Fail(errno_error(what, errno));
    }
    fd.reset(::openat(at->folder.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd.valid()) return Fail(errno_error(what, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(errno_error(what, errno));
  if (S_ISLNK(st.st_mode)) return Fail(ForeignLink(what, path.string()));
  return fd;
}

Result<std::string> ReadFile(const fs::path& path, Links links) {
  const std::string what = "open " + path.string();
  if (links == Links::kNoForeign) {
    auto at = posix::Locate(path, posix::MissingFolders::kFail, what);
    if (!at) return Fail(std::move(at.error()));
    return ReadAt(at->folder.get(), at->name, path.string(), what);
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError(what, errno));
  return posix::ReadAll(fd.get(), path);
}

Status posix::TakeOwnerAndMode(int fd, const struct stat& old, mode_t clear_bits,
                               std::string_view what) {
  if (::geteuid() == 0 && FileSystemUid() == 0) {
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
  const std::string what = "write " + path.string();
  auto at = posix::Locate(path, posix::MissingFolders::kFail, what);
  if (!at) return Fail(std::move(at.error()));
  if (at->name.empty()) return Fail(ErrnoError(what, EISDIR));
  return WriteAt(at->folder.get(), at->name, path.string(), data, mode, access, what);
}

Status RewriteFileInPlace(const fs::path& path, std::string_view data) {
  const std::string what = "write " + path.string();
  auto at = posix::Locate(path, posix::MissingFolders::kFail, what);
  if (!at) return Fail(std::move(at.error()));
  if (at->name.empty()) return Fail(ErrnoError(what, EISDIR));
  UniqueFd fd(::openat(at->folder.get(), at->name.c_str(),
                       O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP) return Fail(ForeignLink(what, path.string()));
    return Fail(ErrnoError(what, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError(what, errno));
  if (!S_ISREG(st.st_mode)) {
    return Fail(ErrorKind::kBadInput, what + ": " + path.string() + " is not a regular file");
  }
  if (::ftruncate(fd.get(), 0) != 0) return Fail(ErrnoError(what, errno));
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(what, errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Mutex& FileMutex(const fs::path& path) {
  static Mutex registry_mu;
  // Never destroyed: writers may still run while the process exits.
  static auto* locks PT_GUARDED_BY(registry_mu) =
      new std::map<std::string, std::unique_ptr<Mutex>>();
  std::error_code ec;
  fs::path key = fs::absolute(path, ec).lexically_normal();
  MutexLock lock(registry_mu);
  auto& slot = (*locks)[key.string()];
  if (!slot) slot = std::make_unique<Mutex>();
  return *slot;
}

Status EditFile(const fs::path& path, MissingFile missing, const TextEdit& edit,
                unsigned new_mode) {
  MutexLock lock(FileMutex(path));
  // The text is read from, and written to, the one file the walk found.
  auto at = posix::Locate(path, posix::MissingFolders::kFail, "open " + path.string());
  Result<std::string> text =
      at ? ReadAt(at->folder.get(), at->name, path.string(), "open " + path.string())
         : Result<std::string>(Fail(at.error()));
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
  // A missing folder: the write names the failure as it does for any writer.
  if (!at) return WriteFileAtomic(path, **changed, new_mode);
  const std::string what = "write " + path.string();
  if (at->name.empty()) return Fail(ErrnoError(what, EISDIR));
  return WriteAt(at->folder.get(), at->name, path.string(), **changed, new_mode,
                 FileAccess::kKeepOld, what);
}

bool MayCreateIn(const fs::path& dir) {
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0;
}

Result<std::uint64_t> FreeSpace(const fs::path& path) {
  fs::path at = path;
  std::error_code ec;
  while (!fs::exists(at, ec) && at.has_relative_path()) at = at.parent_path();
  struct statvfs vfs {};
  if (::statvfs(at.c_str(), &vfs) != 0) {
    return Fail(ErrnoError("free space of " + path.string(), errno));
  }
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

Status MakeDirs(const fs::path& dir) {
  // The texts callers have always shown: the system's message, kInternal.
  static constexpr posix::ErrnoFormat kMkdirError = [](std::string_view what, int err) {
    return Error(ErrorKind::kInternal,
                 std::string(what) + ": " + std::generic_category().message(err));
  };
  const std::string what = "mkdir " + dir.string();
  auto made = posix::OpenNoForeignLinks(dir, posix::MissingFolders::kMake, what, kMkdirError);
  if (!made) return Fail(std::move(made.error()));
  struct stat st {};
  if (::fstat(made->get(), &st) != 0) return Fail(kMkdirError(what, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(kMkdirError(what, ENOTDIR));
  return {};
}

namespace {

// The random part of a temporary file's name: WriteAt above gives
// RandomHex(6), Folder::WriteFileAtomic six of [a-z0-9].
bool IsTemporarySuffix(std::string_view suffix);

// Whether `entry` is a name WriteAt or Folder::WriteFileAtomic gives a
// temporary file of `name`: "." + name + ".tmp-" + the random part.
bool IsTemporaryNameOf(std::string_view entry, std::string_view name) {
  const std::string prefix = "." + std::string(name) + ".tmp-";
  if (!entry.starts_with(prefix)) return false;
  return IsTemporarySuffix(entry.substr(prefix.size()));
}

// Whether `entry` is ".<name>.tmp-<suffix>" for some non-empty name.
bool IsTemporaryName(std::string_view entry) {
  const size_t mark = entry.rfind(".tmp-");
  if (!entry.starts_with('.') || mark == std::string_view::npos || mark < 2) return false;
  return IsTemporarySuffix(entry.substr(mark + 5));
}

bool IsTemporarySuffix(std::string_view suffix) {
  auto all = [&](auto digit) {
    for (char c : suffix) {
      if (!digit(c)) return false;
    }
    return true;
  };
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); };
  return (suffix.size() == 12 && all(hex)) || (suffix.size() == 6 && all(alnum));
}

}  // namespace

ZENTROVA_GCC12_STRING_COPIES_BEGIN
Result<std::vector<std::string>> RemoveAtomicWriteLeftovers(const fs::path& folder,
                                                            const std::string& name) {
  auto dir = Folder::Open(folder);
  if (!dir) return Fail(std::move(dir.error()));
  auto entries = dir->List(folder);
  if (!entries) return Fail(std::move(entries.error()));
  std::vector<std::string> removed;
  for (const std::string& entry : *entries) {
    if (!IsTemporaryNameOf(entry, name)) continue;
    const std::string shown = (folder / entry).string();
    auto type = dir->TypeOf(entry, shown);
    if (!type) return Fail(std::move(type.error()));
    if (*type != EntryType::kFile) continue;
    if (auto s = dir->Remove(entry, shown); !s) return Fail(std::move(s.error()));
    removed.push_back(entry);
  }
  return removed;
}
ZENTROVA_GCC12_STRING_COPIES_END

namespace {

Status RemoveLeftoversIn(const Folder& dir, const fs::path& shown_dir,
                         const std::vector<std::string>& skip, int depth_left,
                         std::vector<fs::path>& removed) {
  auto entries = dir.List(shown_dir);
  if (!entries) return Fail(std::move(entries.error()));
  for (const std::string& entry : *entries) {
    const fs::path shown = shown_dir / entry;
    auto type = dir.TypeOf(entry, shown.string());
    if (!type) return Fail(std::move(type.error()));
    if (*type == EntryType::kFile && IsTemporaryName(entry)) {
      if (auto s = dir.Remove(entry, shown.string()); !s) return s;
      removed.push_back(shown);
    } else if (*type == EntryType::kFolder && depth_left > 0 &&
               std::find(skip.begin(), skip.end(), entry) == skip.end()) {
      auto sub = dir.OpenFolder(entry, shown);
      // Gone or made a link since the listing: nothing of ours lies there.
      if (!sub && (sub.error().kind() == ErrorKind::kNotFound ||
                   sub.error().kind() == ErrorKind::kBadInput)) {
        continue;
      }
      if (!sub) return Fail(std::move(sub.error()));
      if (auto s = RemoveLeftoversIn(*sub, shown, {}, depth_left - 1, removed); !s) return s;
    }
  }
  return {};
}

}  // namespace

Result<std::vector<fs::path>> RemoveAtomicWriteLeftoversBelow(const fs::path& folder,
                                                              const std::vector<std::string>& skip,
                                                              int max_depth) {
  auto dir = Folder::Open(folder);
  if (!dir) return Fail(std::move(dir.error()));
  std::vector<fs::path> removed;
  if (auto s = RemoveLeftoversIn(*dir, folder, skip, max_depth, removed); !s) {
    return Fail(std::move(s.error()));
  }
  return removed;
}

}  // namespace zentrova::platform
