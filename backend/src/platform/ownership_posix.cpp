/*
 * Changes owners and installs a privileged program relative to open folder handles, so that
 * swapping a folder's path during the work does not lead it elsewhere. Handing over a tree goes
 * depth first: the entries of a folder change owner before the folder does, and the root comes
 * last, together with its mode. The program is prepared under a temporary name and renamed into
 * place as the final step. An error stops the work, and owners changed before it are not restored.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/ownership.h"
#include "platform/random.h"

namespace zentrova::platform {
namespace fs = std::filesystem;

namespace {

// State of one hand-over, shared by all levels of the recursion; the objects behind the two
// references must outlive it.
struct Walk {
  const SessionAccount& account;
  const std::vector<fs::path>& keep;
  std::vector<fs::path> kept;
};

bool Kept(const Walk& walk, const fs::path& rel) {
  for (const auto& k : walk.keep) {
    if (k.lexically_normal() == rel) return true;
  }
  return false;
}

// Hands the entries of the open folder `dir` (at `path`, `rel` below the
// root) over, depth first.
Status HandEntries(Walk& walk, int dir, const fs::path& path, const fs::path& rel) {
  // A second handle for the listing: the stream takes it over and closes it, while dir stays open
  // for the calls relative to it below.
  UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.valid()) return Fail(ErrnoError("open " + path.string(), errno));
  DIR* stream = ::fdopendir(listing.get());
  if (stream == nullptr) return Fail(ErrnoError("list " + path.string(), errno));
  (void)listing.release();
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(stream);
  for (const auto& name : names) {
    const fs::path entry_rel = rel / name;
    // A kept folder is skipped with everything below it, since the walk does not enter it.
    if (Kept(walk, entry_rel)) {
      walk.kept.push_back(entry_rel);
      continue;
    }
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Fail(ErrnoError("stat " + (path / name).string(), errno));
    }
    if (S_ISDIR(st.st_mode)) {
      // If the folder was replaced by a link after the stat, O_NOFOLLOW makes this open fail.
      UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) return Fail(ErrnoError("open " + (path / name).string(), errno));
      if (auto s = HandEntries(walk, sub.get(), path / name, entry_rel); !s) return s;
      if (::fchown(sub.get(), walk.account.uid, walk.account.gid) != 0) {
        return Fail(ErrnoError("chown " + (path / name).string(), errno));
      }
      continue;
    }
    // A file with two names that root owns is kept; one that already belongs to the account goes
    // on, so that its group is set too.
    if (!S_ISLNK(st.st_mode) && st.st_nlink > 1 && st.st_uid != walk.account.uid) {
      walk.kept.push_back(entry_rel);
      continue;
    }
    if (::fchownat(dir, name.c_str(), walk.account.uid, walk.account.gid, AT_SYMLINK_NOFOLLOW) !=
        0) {
      return Fail(ErrnoError("chown " + (path / name).string(), errno));
    }
  }
  return {};
}

}  // namespace

Result<OpenedFolder> OpenFolderWithoutLinks(const fs::path& path, bool make) {
  if (!path.is_absolute()) {
    return Fail(ErrorKind::kBadInput, path.string() + ": not an absolute path");
  }
  OpenedFolder opened{UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), false};
  if (!opened.fd.valid()) return Fail(ErrnoError("open /", errno));
  fs::path at = "/";
  // For "/srv/app", "srv" is opened relative to "/" and then "app" relative to that handle, so a
  // name already passed is not looked up again.
  for (const auto& part : path.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      return Fail(ErrorKind::kBadInput, path.string() + ": a path with \"..\" is not taken");
    }
    at /= name;
    const int dir = opened.fd.get();
    auto open_next = [&] {
      return UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    };
    UniqueFd next = open_next();
    // Cleared for each name, so that it tells of the last folder only: with "a" made and "b"
    // found, "/a/b" gives false.
    opened.made = false;
    if (!next.valid() && errno == ENOENT && make) {
      // EEXIST means another process made the name first; it is opened under the same rules and
      // does not count as made here.
      if (::mkdirat(dir, name.c_str(), 0755) == 0) {
        opened.made = true;
      } else if (errno != EEXIST) {
        return Fail(ErrnoError("mkdir " + at.string(), errno));
      }
      next = open_next();
    }
    if (!next.valid()) {
      const int err = errno;
      struct stat st {};
      // With O_DIRECTORY a link may be reported as ENOTDIR rather than ELOOP, so the entry itself
      // is looked at to tell which it is.
      if ((err == ELOOP || err == ENOTDIR) &&
          ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return Fail(ErrorKind::kDenied,
                    path.string() + ": " + at.string() +
                        (S_ISLNK(st.st_mode) ? " is a link" : " is not a folder"));
      }
      return Fail(ErrnoError(path.string() + ": open " + at.string(), err));
    }
    opened.fd = std::move(next);
  }
  return opened;
}

Result<std::vector<fs::path>> HandTreeTo(const fs::path& root, const SessionAccount& account,
                                         const std::vector<fs::path>& keep) {
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return Fail(ErrnoError("hand " + root.string() + " to " + account.user, errno));
  return HandTreeTo(dir.get(), root, account, keep);
}

Result<std::vector<fs::path>> HandTreeTo(int folder, const fs::path& root,
                                         const SessionAccount& account,
                                         const std::vector<fs::path>& keep) {
  const std::string what = "hand " + root.string() + " to " + account.user;
  Walk walk{account, keep, {}};
  if (auto s = HandEntries(walk, folder, root, ""); !s) return Fail(s.error().Wrap(what));
  // Through the handle: the path may have been swapped meanwhile.
  if (::fchown(folder, account.uid, account.gid) != 0 || ::fchmod(folder, 0700) != 0) {
    return Fail(ErrnoError(what, errno));
  }
  return walk.kept;
}

Status PlaceLowPortProgram(const fs::path& source, const fs::path& folder, const std::string& name,
                           unsigned owner) {
  const std::string what = "place " + (folder / name).string();
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return Fail(ErrnoError(what, errno));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return Fail(ErrnoError(what, errno));
  // Checked on the handle that is written through below, so the folder checked is the folder used.
  if (st.st_uid != owner) {
    return Fail(ErrorKind::kDenied, what + ": the folder belongs to another account");
  }
  auto bytes = ReadFile(source);
  if (!bytes) return Fail(bytes.error().Wrap(what));
  auto suffix = RandomHex(6);
  if (!suffix) return Fail(suffix.error().Wrap(what));
  const std::string temp = "." + name + ".tmp-" + *suffix;
  // O_EXCL guarantees a new file instead of one already there; mode 0700 keeps other accounts from
  // running it until it is complete.
  UniqueFd file(::openat(dir.get(), temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!file.valid()) return Fail(ErrnoError(what, errno));
  auto fail = [&](int err) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return Fail(ErrnoError(what, err));
  };
  for (size_t done = 0; done < bytes->size();) {
    ssize_t n = ::write(file.get(), bytes->data() + done, bytes->size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<size_t>(n);
  }
  // Version 2 of the file capability: permitted and effective, that one bit.
  vfs_cap_data cap{};
  cap.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
  // CAP_NET_BIND_SERVICE is 10, so the bit is 1 << 10 = 0x400 in the first word.
  cap.data[0].permitted = 1u << CAP_NET_BIND_SERVICE;
  if (::fchmod(file.get(), 0755) != 0) return fail(errno);
  // Set after the last write, since the kernel drops this attribute when a file is written to.
  if (::fsetxattr(file.get(), "security.capability", &cap, XATTR_CAPS_SZ_2, 0) != 0) {
    return fail(errno);
  }
  // The contents reach the disk before the final name points to them; until the rename succeeds,
  // an old program stays in place.
  if (::fsync(file.get()) != 0) return fail(errno);
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace zentrova::platform
