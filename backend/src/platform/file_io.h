#pragma once

// Files read and written as streams through open handles, for data too large
// to hold in memory (downloads, archives and what they unpack), and folders
// opened as handles so that files are created below them without ever
// following a symbolic link.
//
// Every handle is close-on-exec and closed when its object is destroyed.
// Objects are moved, not copied; one object is used by one thread at a time.
// Errors carry the system's reason after the step and the path they name
// ("open /x/a.zip: no such file or directory"), of the kind ErrnoError gives
// that reason, unless a function says otherwise.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/fd.h"
#include "platform/files.h"

namespace zentrova::platform {

// A file open for reading from its start.
class InputFile {
 public:
  // Opens the file at `path` (a link there is followed). "open <path>: ...".
  static Result<InputFile> Open(const std::filesystem::path& path);

  // Reads up to `size` bytes into `data`; 0 at the end of the file. An
  // interrupted read is resumed. "read <path>: ...".
  Result<size_t> Read(void* data, size_t size);

 private:
  InputFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

// A file open for writing. Errors name the file as `shown`, the path it was
// opened with unless the opener says otherwise.
class OutputFile {
 public:
  // Opens `path` for writing from its start, creating it with `mode` (less
  // the umask) or emptying it. A symbolic link at `path` is not followed:
  // the open fails ("open <path>: too many levels of symbolic links").
  static Result<OutputFile> CreateOrTruncate(const std::filesystem::path& path, unsigned mode);

  // Writes all of `data`, resuming after interruptions and short writes.
  // "write <shown>: ...".
  Status Write(std::string_view data);

  // Closes the file and reports what the close reports (a delayed write
  // error on some file systems): "close <shown>: ...". The file is closed
  // either way; later calls do nothing.
  Status Close();

 private:
  friend class Folder;
  OutputFile(UniqueFd fd, std::string shown) : fd_(std::move(fd)), shown_(std::move(shown)) {}
  UniqueFd fd_;
  std::string shown_;
};

// The owner and group a file or folder is given.
struct FileOwner {
  uint32_t user = 0;
  uint32_t group = 0;
  bool operator==(const FileOwner&) const = default;
};

// The user and primary group of `account`. kNotFound "no account <account>".
Result<FileOwner> AccountOwner(const std::string& account);

// What a name in a folder is, its own status (a link is not followed).
enum class EntryType { kMissing, kFile, kFolder, kLink, kSocket, kOther };

// A folder open as a handle. Names given to its functions are single steps
// (no separator); `shown` is the path errors name, as the caller shows it.
// No function follows a symbolic link at any step, so nothing reached through
// a Folder lies outside the folder it was opened on: the functions are safe
// in a folder that another account may change while they run.
class Folder {
 public:
  // Opens the folder at `path`; a symbolic link there is not followed (the
  // open fails: "open <path>: not a directory"). "open <path>: ...".
  static Result<Folder> Open(const std::filesystem::path& path);

  // A second handle on the same folder. "open <shown>: ...".
  Result<Folder> Duplicate(const std::filesystem::path& shown) const;

  // Opens the folder `name` inside this one, creating it (0755, less the
  // umask) when missing. Errors: "mkdir <shown>: ..." when it cannot be
  // created; ErrorKind::kBadInput "<shown> is a symbolic link" when `name`
  // is a symbolic link (no other failure has that kind); else
  // "open <shown>: ..." ("not a directory" for a file of that name).
  Result<Folder> MakeFolder(const std::string& name, const std::filesystem::path& shown) const;

  // Creates the file `name` inside this one, new, with `mode` (less the
  // umask), for writing. Whatever had that name is removed first, not written
  // into: a link is never followed, a hard link's other names keep their
  // content, a running program keeps its image. "open <shown>: ..." for
  // either step; the file's own errors name `shown` too.
  Result<OutputFile> ReplaceFile(const std::string& name, unsigned mode,
                                 const std::string& shown) const;

  // Opens the existing folder `name` inside this one. kNotFound when there
  // is none; kBadInput "<shown> is a symbolic link" for a link; else
  // "open <shown>: ...".
  Result<Folder> OpenFolder(const std::string& name, const std::filesystem::path& shown) const;

  // What `name` is. "stat <shown>: ..." when that cannot be told.
  Result<EntryType> TypeOf(const std::string& name, const std::string& shown) const;

  // The names in this folder but "." and "..", sorted. "list <shown>: ...".
  Result<std::vector<std::string>> List(const std::filesystem::path& shown) const;

  // Reads the whole regular file `name`. kNotFound when missing; a link or
  // anything but a regular file (a FIFO would block the reader) is kBadInput
  // "<shown> is not a regular file"; else "open <shown>: ...".
  Result<std::string> ReadFile(const std::string& name, const std::string& shown) const;

  // Replaces the file `name` atomically, as platform::WriteFileAtomic does:
  // a temporary file in this folder, flushed and renamed over `name`. A
  // regular file there keeps its owner and permission bits as `access` says
  // (never followed: a link or other entry of that name is replaced, and the
  // new file gets `mode`); `owner`, when given, becomes the file's owner
  // either way (root only). On failure the old entry is left as it was.
  // Errors read "write <shown>: <reason>".
  Status WriteFileAtomic(const std::string& name, std::string_view data, unsigned mode,
                         FileAccess access, std::optional<FileOwner> owner,
                         const std::string& shown) const;

  // Gives the regular file `name` `owner` (when given) and its permission
  // bits less `clear_bits`. Nothing when it is missing; a link or anything
  // but a regular file with one name is kBadInput "<shown> is not a regular
  // file" and left alone. Errors "chown <shown>: ...", "chmod <shown>: ...".
  Status SetFileAccess(const std::string& name, std::optional<FileOwner> owner, unsigned clear_bits,
                       const std::string& shown) const;

  // This folder's own owner (when given) and permission bits. Errors
  // "chown <shown>: ...", "chmod <shown>: ...".
  Status SetAccess(std::optional<FileOwner> owner, unsigned mode,
                   const std::filesystem::path& shown) const;

  // This folder's owner.
  Result<FileOwner> Owner(const std::filesystem::path& shown) const;

  // Gives every folder and regular file below this one (not the folder
  // itself) to `owner`, without following links; links, files with more
  // than one name and other entries are left as they are, and so is what
  // lies deeper than 32 folders. What changes while the walk runs is
  // skipped, never followed.
  Status HandOverContents(FileOwner owner, const std::filesystem::path& shown) const;

  // Moves the entry `name` of `from` here as `to_name`, never replacing
  // what is there: kConflict "move <shown>: file exists" then. A link moves
  // as a link. Across file systems a regular file is copied into a new file
  // (its permission bits kept) and its source removed; anything else fails
  // there. "move <shown>: ..." for the other failures.
  Status MoveHere(const Folder& from, const std::string& name, const std::string& to_name,
                  const std::string& shown) const;

  // Removes the entry `name`: a file, a link (not what it names) or an empty
  // folder. Nothing when it is missing. "remove <shown>: ...".
  Status Remove(const std::string& name, const std::string& shown) const;

  // Removes the entry `name` only when it is a unix socket (a server's, left
  // by a run that ended without removing it). Nothing when it is missing;
  // anything else stays and is kBadInput "<shown> is not a socket".
  // "remove <shown>: ..." when the removal fails.
  Status RemoveSocket(const std::string& name, const std::string& shown) const;

  // Gives the unix socket `name` the permission bits `mode`, on the socket
  // itself: the entry is opened without following a link and checked to be
  // a socket before the change, so a name swapped meanwhile changes nothing
  // else. kBadInput "<shown> is not a socket" for anything else, kNotFound
  // when missing; "chmod <shown>: ..." when the change fails.
  Status SetSocketMode(const std::string& name, unsigned mode, const std::string& shown) const;

  // A unix stream socket bound to `name` in this folder and listening with
  // a queue of `backlog` connections (the system's own cap may shorten it),
  // close-on-exec, with the permission bits `mode`. `shown` is its full path
  // (the socket is bound there, the name the system lists it under, and
  // must end in `name`); the entry must not exist. "listen <shown>: ..."
  // when a step fails (nothing is left then).
  Result<UniqueFd> ListenSocket(const std::string& name, int backlog, unsigned mode,
                                const std::string& shown) const;

  // The permission bits of the unix socket `name` (a link is not followed).
  // kNotFound when missing, kBadInput "<shown> is not a socket" for anything
  // else; "stat <shown>: ...".
  Result<unsigned> SocketMode(const std::string& name, const std::string& shown) const;

 private:
  explicit Folder(UniqueFd fd) : fd_(std::move(fd)) {}
  Status HandOverBelow(FileOwner owner, const std::filesystem::path& shown, int depth) const;
  UniqueFd fd_;
};

// Creates a new, empty folder `<parent>/<six letters or digits>` that no one
// else has (mode 0700) and returns its path. `parent` must exist.
// "mkdtemp <parent>/<the name last tried>: ...".
Result<std::filesystem::path> MakeUniqueFolder(const std::filesystem::path& parent);

// The length of the names MakeUniqueFolder gives.
inline constexpr size_t kUniqueFolderNameLength = 6;

}  // namespace zentrova::platform
