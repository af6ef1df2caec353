/*
 * Wraps POSIX descriptors for files, folders and sockets, and turns failing system calls into
 * results that carry the error and a display path. Folder work looks names up relative to an open
 * directory descriptor, so a later swap of the folder's own path does not redirect it, and entries
 * are opened or examined without following a link in their last component. Where a check and a
 * change must concern the same object, the entry is opened first and both go through that
 * descriptor. The `shown` arguments serve messages, except in ListenSocket, where bind uses the
 * path too.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/file_io.h"
#include "platform/posix_internal.h"

namespace zentrova::platform {
namespace fs = std::filesystem;

// Links are followed here, unlike in the write and folder calls. O_CLOEXEC keeps the descriptor
// from leaking into programs started by exec.
Result<InputFile> InputFile::Open(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError("open " + path.string(), errno));
  return InputFile(std::move(fd), path);
}

// Makes one successful read of at most `size` bytes. A short count is normal and 0 means the end
// of the file, so callers loop until 0; only an interrupted call is repeated here.
Result<size_t> InputFile::Read(void* data, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd_.get(), data, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(ErrnoError("read " + path_.string(), errno));
  }
}

// The old content is gone as soon as the open succeeds, before any Write. `mode` counts only when
// the file is created, and the umask narrows it; an existing file keeps its mode. O_NOFOLLOW
// refuses a link in the last component only.
Result<OutputFile> OutputFile::CreateOrTruncate(const fs::path& path, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                     static_cast<mode_t>(mode)));
  if (!fd.valid()) return Fail(ErrnoError("open " + path.string(), errno));
  return OutputFile(std::move(fd), path.string());
}

// One write may take just part of the data, so the accepted prefix is dropped and the rest is sent
// again: if 4 of 10 bytes go through, the next round offers 6. Empty data succeeds without a
// system call. After a failure the bytes already written stay in the file.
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

// Releasing the descriptor before looking at the result makes a second Close a successful no-op.
// Callers should check the first one, since a file system may report a delayed write error only
// here.
Status OutputFile::Close() {
  if (!fd_.valid()) return {};
  // Not retried on EINTR: the descriptor is released whatever close says.
  if (::close(fd_.release()) != 0) return Fail(ErrnoError("close " + shown_, errno));
  return {};
}

// O_NOFOLLOW applies to the last component; links earlier in `path` are still followed. A link or
// a plain file at the end both fail as not a directory.
Result<Folder> Folder::Open(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Fail(ErrnoError("open " + path.string(), errno));
  return Folder(std::move(fd));
}

// The copy shares one open file description with the original, including the directory read
// position. List avoids that sharing by opening "." anew.
Result<Folder> Folder::Duplicate(const fs::path& shown) const {
  UniqueFd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd.valid()) return Fail(ErrnoError("open " + shown.string(), errno));
  return Folder(std::move(fd));
}

// An entry that already exists is not an error at the mkdir step, which also covers another
// process creating it first; the open that follows decides whether it is a real folder. 0755 is
// narrowed by the umask and does not touch an existing folder's mode.
Result<Folder> Folder::MakeFolder(const std::string& name, const fs::path& shown) const {
  if (::mkdirat(fd_.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(ErrnoError("mkdir " + shown.string(), errno));
  }
  UniqueFd next(::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!next.valid()) {
    // Kept because the fstatat below may overwrite errno.
    int err = errno;
    struct stat st {};
    // With O_DIRECTORY and O_NOFOLLOW together, a link fails just like a plain file, so a second
    // look without following is needed to name the link in the message.
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Fail(ErrorKind::kBadInput, shown.string() + " is a symbolic link");
    }
    return Fail(ErrnoError("open " + shown.string(), err));
  }
  return Folder(std::move(next));
}

// Removes the entry and creates a new file under the name, so a link there disappears and its
// target is untouched. This is not atomic: the name is missing between the two calls, and O_EXCL
// makes the open fail if something else takes it meanwhile. WriteFileAtomic is the variant that
// keeps the old content until the new is complete.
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

namespace {

// Opens the entry `name` of `dir` without following a link and without
// blocking on a FIFO; the caller checks what it opened.
UniqueFd OpenEntry(int dir, const std::string& name, int flags) {
  // A link makes this fail with ELOOP, which ReadFile and SetFileAccess report as not a regular
  // file. O_NONBLOCK stays set on the descriptor, so callers that go on to read the content clear
  // it first.
  return UniqueFd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

// A regular file with one name: what root may read or hand over in a
// folder another account can change (a second name could be any file of
// that account's reach).
bool IsPlainFile(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

Error NotRegular(const std::string& shown) {
  return Error(ErrorKind::kBadInput, shown + " is not a regular file");
}

// A name for a temporary file beside `name` that no one else has yet.
std::string TemporaryName(const std::string& name) {
  unsigned char bytes[6];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    for (auto& b : bytes) b = static_cast<unsigned char>(std::rand());
  }
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out = "." + name + ".tmp-";
  // Each byte picks one of 36 characters: 40 gives 40 % 36 = 4, which is 'e'. A file "a" thus gets
  // ".a.tmp-" and six characters. The name may still be taken; the exclusive create in
  // WriteFileAtomic finds that out.
  for (unsigned char b : bytes) out += kDigits[b % 36];
  return out;
}

// Same partial-write loop as OutputFile::Write, for a bare descriptor that stays the caller's to
// close. `what` is the complete message prefix, verb included.
Status WriteAllTo(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(what, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// No owner means leave the ownership alone, and that succeeds without any privilege. Working on a
// descriptor changes the file the caller opened, even if its name has since been given to
// something else.
Status Chown(int fd, std::optional<FileOwner> owner, const std::string& shown) {
  if (!owner) return {};
  if (::fchown(fd, owner->user, owner->group) != 0) {
    return Fail(ErrnoError("chown " + shown, errno));
  }
  return {};
}

}  // namespace

// The strings of `entry` live in `buf`, which doubles from 16384 to 32768 and so on while the
// lookup answers ERANGE. Only the two numeric ids are copied out, so the result does not depend on
// the buffer.
Result<FileOwner> AccountOwner(const std::string& account) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int err = 0;
  while ((err = ::getpwnam_r(account.c_str(), &entry, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  // getpwnam_r returns its error number instead of relying on errno. An unknown account normally
  // shows as 0 with `found` left null, hence the separate check.
  if (err != 0) return Fail(ErrnoError("look up account " + account, err));
  if (found == nullptr) return Fail(ErrorKind::kNotFound, "no account " + account);
  return FileOwner{found->pw_uid, found->pw_gid};
}

// The non-creating counterpart of MakeFolder: a missing name is an error here, and a link is
// refused with the same message.
Result<Folder> Folder::OpenFolder(const std::string& name, const fs::path& shown) const {
  UniqueFd next(::openat(fd_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (next.valid()) return Folder(std::move(next));
  const int err = errno;
  struct stat st {};
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return Fail(ErrorKind::kBadInput, shown.string() + " is a symbolic link");
  }
  return Fail(ErrnoError("open " + shown.string(), err));
}

// A missing entry is an answer, not an error, and a link is reported as a link even when its
// target is gone. The answer describes one moment; code that acts on the entry afterwards must
// allow for a change.
Result<EntryType> Folder::TypeOf(const std::string& name, const std::string& shown) const {
  struct stat st {};
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryType::kMissing;
    return Fail(ErrnoError("stat " + shown, errno));
  }
  if (S_ISREG(st.st_mode)) return EntryType::kFile;
  if (S_ISDIR(st.st_mode)) return EntryType::kFolder;
  if (S_ISLNK(st.st_mode)) return EntryType::kLink;
  if (S_ISSOCK(st.st_mode)) return EntryType::kSocket;
  return EntryType::kOther;
}

// Returns bare names in byte order, hidden ones included, without "." and "..". Opening "." gives
// a read position of its own, so repeated calls on one Folder each start at the beginning.
Result<std::vector<std::string>> Folder::List(const fs::path& shown) const {
  // fdopendir takes the descriptor it is given: a fresh one on the folder.
  UniqueFd dup(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dup.valid()) return Fail(ErrnoError("list " + shown.string(), errno));
  // On success the stream owns the descriptor and closedir closes it, so `dup` must let go to
  // avoid a second close. On failure ownership has not moved and `dup` still closes it.
  DIR* dir = ::fdopendir(dup.get());
  if (dir == nullptr) return Fail(ErrnoError("list " + shown.string(), errno));
  (void)dup.release();
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // therefore cleared before each call.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  // Taken before closedir, which may change errno.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(ErrnoError("list " + shown.string(), err));
  std::sort(names.begin(), names.end());
  return names;
}

// The type is checked on the open descriptor, so the file examined is the file read, whatever
// happens to the name in between.
Result<std::string> Folder::ReadFile(const std::string& name, const std::string& shown) const {
  UniqueFd fd = OpenEntry(fd_.get(), name, O_RDONLY);
  if (!fd.valid()) {
    if (errno == ELOOP) return Fail(NotRegular(shown));
    return Fail(ErrnoError("open " + shown, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("open " + shown, errno));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular(shown));
  // Non-blocking mode was needed only to open a possible FIFO without waiting. Now that the file
  // is known to be regular, the flag is removed while the other status flags are kept.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(ErrnoError("open " + shown, errno));
  }
  return posix::ReadAll(fd.get(), shown);
}

// Fills a temporary file in the same folder, sets its owner and mode, syncs and closes it, then
// renames it over `name`. Readers that open the name find either the old content or all of the
// new. Once the temporary file exists, each failure up to the rename goes through `fail`, which
// removes it and leaves the old entry in place.
Status Folder::WriteFileAtomic(const std::string& name, std::string_view data, unsigned mode,
                               FileAccess access, std::optional<FileOwner> owner,
                               const std::string& shown) const {
  const std::string what = "write " + shown;
  // For a secret, group and other bits are masked out of the final mode, whether that comes from
  // the old file or from `mode`: 0604 & ~077 is 0600.
  const mode_t clear_bits = access == FileAccess::kKeepOldPrivate ? 077 : 0;
  struct stat old {};
  bool replacing = false;
  if (access != FileAccess::kAsRequested) {
    if (::fstatat(fd_.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
      // Only a regular file passes on its owner and mode. A link there counts as nothing to keep,
      // so the new file gets `mode` instead.
      replacing = S_ISREG(old.st_mode);
    } else if (errno != ENOENT) {
      return Fail(ErrnoError(what, errno));
    }
  }
  std::string temp;
  UniqueFd fd;
  // Only a taken name is worth another try; any other error ends the call at once. After 16 taken
  // names the loop gives up and EEXIST is reported.
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    temp = TemporaryName(name);
    // Created 0600: a secret is never readable by others, not even before
    // the final mode is set.
    fd = UniqueFd(::openat(fd_.get(), temp.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) return Fail(ErrnoError(what, errno));
  }
  if (!fd.valid()) return Fail(ErrnoError(what, EEXIST));
  // The error is built before this runs, so the unlink cannot disturb the errno it reports.
  auto fail = [&](Error error) {
    ::unlinkat(fd_.get(), temp.c_str(), 0);
    return Fail(std::move(error));
  };
  if (auto s = WriteAllTo(fd.get(), data, what); !s) return fail(s.error());
  if (replacing) {
    if (auto s = posix::TakeOwnerAndMode(fd.get(), old, clear_bits, what); !s) {
      return fail(s.error());
    }
  }
  // Comes after the old file's owner was taken over, so an explicit `owner` has the last word.
  if (auto s = Chown(fd.get(), owner, shown); !s) return fail(s.error());
  // After any chown, which may clear set-id bits.
  const mode_t final_mode = replacing ? (old.st_mode & 0777 & ~clear_bits) : (mode & ~clear_bits);
  // fchmod is not narrowed by the umask, so the file ends with exactly this mode. The 0777 mask
  // keeps set-id and sticky bits of an old file from passing to the new content.
  if (::fchmod(fd.get(), final_mode) != 0) return fail(ErrnoError(what, errno));
  // The data must reach storage before the name points at it; otherwise a crash after the rename
  // could leave the name with incomplete content.
  if (::fsync(fd.get()) != 0) return fail(ErrnoError(what, errno));
  if (::close(fd.release()) != 0) return fail(ErrnoError(what, errno));
  // renameat replaces the entry `name` itself, whatever it is: a link there
  // is replaced, never written through.
  if (::renameat(fd_.get(), temp.c_str(), fd_.get(), name.c_str()) != 0) {
    return fail(ErrnoError(what, errno));
  }
  (void)::fsync(fd_.get());  // the rename's durability; the write itself is done
  return {};
}

// Takes permission bits away and never adds any: 0644 with `clear_bits` 077 becomes 0600. Set-id
// and sticky bits go as well through the 0777 mask. A missing file counts as success.
Status Folder::SetFileAccess(const std::string& name, std::optional<FileOwner> owner,
                             unsigned clear_bits, const std::string& shown) const {
  UniqueFd fd = OpenEntry(fd_.get(), name, O_RDONLY);
  if (!fd.valid()) {
    if (errno == ENOENT) return {};
    if (errno == ELOOP) return Fail(NotRegular(shown));
    return Fail(ErrnoError("open " + shown, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("open " + shown, errno));
  // Owner and mode belong to the file, not to the name, so changing a file with a second name
  // would change it there too.
  if (!IsPlainFile(st)) return Fail(NotRegular(shown));
  if (auto s = Chown(fd.get(), owner, shown); !s) return s;
  if (::fchmod(fd.get(), st.st_mode & 0777 & ~clear_bits) != 0) {
    return Fail(ErrnoError("chmod " + shown, errno));
  }
  return {};
}

// Acts on the open folder itself. The mode is set after the owner because a change of owner may
// clear set-id bits, and it is applied as given, without the umask.
Status Folder::SetAccess(std::optional<FileOwner> owner, unsigned mode,
                         const fs::path& shown) const {
  if (auto s = Chown(fd_.get(), owner, shown.string()); !s) return s;
  if (::fchmod(fd_.get(), static_cast<mode_t>(mode)) != 0) {
    return Fail(ErrnoError("chmod " + shown.string(), errno));
  }
  return {};
}

Result<FileOwner> Folder::Owner(const fs::path& shown) const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return Fail(ErrnoError("stat " + shown.string(), errno));
  return FileOwner{st.st_uid, st.st_gid};
}

// Changes everything reachable below this folder but not the folder's own owner.
Status Folder::HandOverContents(FileOwner owner, const fs::path& shown) const {
  return HandOverBelow(owner, shown, 0);
}

// Works depth first: a subfolder's contents are handed over before the subfolder itself. Entries
// that vanish or change type during the walk are skipped, while a failed listing or chown stops
// it, with the changes made so far left in place.
Status Folder::HandOverBelow(FileOwner owner, const fs::path& shown, int depth) const {
  // A bound on open handles and stack, whatever another account nests.
  constexpr int kMaxDepth = 32;
  // Folders at depths 0 to 31 are listed. One at depth 32 still gets the owner from its parent's
  // loop, but its contents are left alone.
  if (depth >= kMaxDepth) return {};
  auto names = List(shown);
  if (!names) return Fail(std::move(names.error()));
  for (const std::string& name : *names) {
    const fs::path path = shown / name;
    struct stat st {};
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
    if (S_ISDIR(st.st_mode)) {
      auto sub = OpenFolder(name, path);
      if (!sub) continue;  // replaced meanwhile: not followed
      if (auto s = sub->HandOverBelow(owner, path, depth + 1); !s) return s;
      if (auto s = Chown(sub->fd_.get(), owner, path.string()); !s) return s;
      continue;
    }
    // Links, sockets, devices and files with several names keep their owner. Files that already
    // belong to `owner` are not even opened, so a repeated run does little work.
    if (!IsPlainFile(st) || (st.st_uid == owner.user && st.st_gid == owner.group)) continue;
    UniqueFd fd = OpenEntry(fd_.get(), name, O_RDONLY);
    // The entry may have been swapped since the first look, so the test is repeated on what was
    // actually opened; that descriptor is the one changed.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !IsPlainFile(st)) continue;
    if (auto s = Chown(fd.get(), owner, path.string()); !s) return s;
  }
  return {};
}

// This folder is the destination. Three ways are tried in turn: a rename that refuses to replace,
// a hard link followed by removal of the old name, and a copy across file systems. Each of them
// fails rather than overwrite an existing `to_name`.
Status Folder::MoveHere(const Folder& from, const std::string& name, const std::string& to_name,
                        const std::string& shown) const {
  const std::string what = "move " + shown;
  if (::renameat2(from.fd_.get(), name.c_str(), fd_.get(), to_name.c_str(), RENAME_NOREPLACE) ==
      0) {
    return {};
  }
  int err = errno;
  if (err == EINVAL) {
    // A file system without RENAME_NOREPLACE: a new name that fails when
    // taken, then the old name goes (links and files alike; not folders).
    if (::linkat(from.fd_.get(), name.c_str(), fd_.get(), to_name.c_str(), 0) == 0) {
      if (::unlinkat(from.fd_.get(), name.c_str(), 0) != 0) {
        return Fail(ErrnoError(what, errno));
      }
      return {};
    }
    // The link attempt may itself report a taken name or a different file system, so its error
    // replaces EINVAL and goes through the same checks below.
    err = errno;
  }
  if (err == EEXIST) return Fail(ErrorKind::kConflict, what + ": file exists");
  if (err != EXDEV) return Fail(ErrnoError(what, err));
  // Across file systems: a regular file's bytes, never what a link names.
  UniqueFd in = OpenEntry(from.fd_.get(), name, O_RDONLY);
  struct stat st {};
  if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // `err` is still EXDEV here, so a link or folder that cannot be copied is reported with the
    // original cross-device error.
    return Fail(ErrnoError(what, err));
  }
  const int flags = ::fcntl(in.get(), F_GETFL);
  if (flags < 0 || ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(ErrnoError(what, errno));
  }
  auto text = posix::ReadAll(in.get(), shown);
  if (!text) return Fail(std::move(text.error()));
  // The copy stays 0600 while it is filled and gets the source's permission bits only once the
  // content is complete.
  UniqueFd out(::openat(fd_.get(), to_name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) {
    if (errno == EEXIST) return Fail(ErrorKind::kConflict, what + ": file exists");
    return Fail(ErrnoError(what, errno));
  }
  Status written = WriteAllTo(out.get(), *text, what);
  // Each step runs only if the one before succeeded, so the first error is the one returned. An
  // incomplete copy is then removed and the source is still there.
  if (written && ::fchmod(out.get(), st.st_mode & 0777) != 0) {
    written = Fail(ErrnoError(what, errno));
  }
  if (written && ::close(out.release()) != 0) written = Fail(ErrnoError(what, errno));
  if (!written) {
    ::unlinkat(fd_.get(), to_name.c_str(), 0);
    return written;
  }
  // The source goes last, when the copy has been written and closed without error.
  if (::unlinkat(from.fd_.get(), name.c_str(), 0) != 0) return Fail(ErrnoError(what, errno));
  return {};
}

// Removes a file, link, socket or empty folder; a missing entry counts as done. A folder with
// content is not emptied, and the call fails.
Status Folder::Remove(const std::string& name, const std::string& shown) const {
  if (::unlinkat(fd_.get(), name.c_str(), 0) == 0) return {};
  int err = errno;
  // Linux answers EISDIR for unlink on a folder, while POSIX names EPERM, which can also be a
  // genuine refusal for a file. The second call settles which it was.
  if (err == EISDIR || err == EPERM) {
    if (::unlinkat(fd_.get(), name.c_str(), AT_REMOVEDIR) == 0) return {};
    // ENOTDIR means the entry was no folder, so the first error is the true one. For a folder with
    // content, EISDIR gives way to ENOTEMPTY.
    err = errno == ENOTDIR ? err : errno;
  }
  if (err == ENOENT) return {};
  return Fail(ErrnoError("remove " + shown, err));
}

// Checks the type first so that a regular file or a link under the name is kept and reported. An
// entry that is gone, before or after the check, counts as success.
Status Folder::RemoveSocket(const std::string& name, const std::string& shown) const {
  auto type = TypeOf(name, shown);
  if (!type) return Fail(std::move(type.error()));
  if (*type == EntryType::kMissing) return {};
  if (*type != EntryType::kSocket) return Fail(ErrorKind::kBadInput, shown + " is not a socket");
  if (::unlinkat(fd_.get(), name.c_str(), 0) == 0 || errno == ENOENT) return {};
  return Fail(ErrnoError("remove " + shown, errno));
}

Status Folder::SetSocketMode(const std::string& name, unsigned mode,
                             const std::string& shown) const {
  // A socket cannot be opened for reading or writing: an O_PATH handle
  // names it, and the change goes through that handle's /proc entry, which
  // stands for the socket itself whatever the name points at by then.
  UniqueFd fd(::openat(fd_.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return Fail(ErrorKind::kNotFound, shown + ": no such socket");
    return Fail(ErrnoError("chmod " + shown, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("chmod " + shown, errno));
  if (!S_ISSOCK(st.st_mode)) return Fail(ErrorKind::kBadInput, shown + " is not a socket");
  // For descriptor 7 this is "/proc/self/fd/7"; chmod follows that entry to the opened socket. It
  // needs /proc to be mounted.
  const std::string handle = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(handle.c_str(), static_cast<mode_t>(mode)) != 0) {
    return Fail(ErrnoError("chmod " + shown, errno));
  }
  return {};
}

// The order is bind, mode, listen. Connections are refused until listen runs, so no one gets in
// while the socket still has the mode the umask left it. The caller owns the returned descriptor;
// closing it does not remove the entry from the folder.
Result<UniqueFd> Folder::ListenSocket(const std::string& name, int backlog, unsigned mode,
                                      const std::string& shown) const {
  // bind takes a path, not a folder handle, and the path is the name the
  // system lists the socket under (who listens there is looked up by it):
  // `shown` must name `name` in this folder, which the mode change below
  // checks through the handle.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The strict size limit leaves room for the terminating zero that the zeroed `addr` provides:
  // with the 108 bytes of sun_path on Linux, 107 characters is the longest path accepted.
  if (name.find('/') != std::string::npos || shown.size() >= sizeof addr.sun_path ||
      std::filesystem::path(shown).filename() != name) {
    return Fail(ErrorKind::kBadInput, "listen " + shown + ": not a socket path for " + name);
  }
  std::copy(shown.begin(), shown.end(), addr.sun_path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Fail(ErrnoError("listen " + shown, errno));
  // bind fails with EADDRINUSE when any entry has the name, even a socket left by a process that
  // has ended, so a stale one must be removed beforehand.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(ErrnoError("listen " + shown, errno));
  }
  if (auto s = SetSocketMode(name, mode, shown); !s) {
    (void)::unlink(shown.c_str());
    return Fail(std::move(s.error()));
  }
  if (::listen(fd.get(), backlog) != 0) {
    const int err = errno;
    (void)::unlinkat(fd_.get(), name.c_str(), 0);
    return Fail(ErrnoError("listen " + shown, err));
  }
  return fd;
}

// Returns set-id and sticky bits along with the permissions. A link is refused, not followed to a
// socket elsewhere.
Result<unsigned> Folder::SocketMode(const std::string& name, const std::string& shown) const {
  struct stat st {};
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Fail(ErrorKind::kNotFound, shown + ": no such socket");
    return Fail(ErrnoError("stat " + shown, errno));
  }
  if (!S_ISSOCK(st.st_mode)) return Fail(ErrorKind::kBadInput, shown + " is not a socket");
  return static_cast<unsigned>(st.st_mode & 07777);
}

// mkdtemp rewrites the last six X's in place, so `templ` holds the final path afterwards. The
// parent must exist, and the new folder is open to its owner only.
Result<fs::path> MakeUniqueFolder(const fs::path& parent) {
  std::string templ = (parent / std::string(kUniqueFolderNameLength, 'X')).string();
  if (::mkdtemp(templ.data()) == nullptr) return Fail(ErrnoError("mkdtemp " + templ, errno));
  return fs::path(templ);
}

}  // namespace zentrova::platform
