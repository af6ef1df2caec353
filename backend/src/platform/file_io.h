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
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fd.h"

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

// A folder open as a handle. Names given to its functions are single steps
// (no separator); `shown` is the path errors name, as the caller shows it.
// No function follows a symbolic link at any step, so nothing reached through
// a Folder lies outside the folder it was opened on.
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

 private:
  explicit Folder(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Creates a new, empty folder `<parent>/<six letters or digits>` that no one
// else has (mode 0700) and returns its path. `parent` must exist.
// "mkdtemp <parent>/<the name last tried>: ...".
Result<std::filesystem::path> MakeUniqueFolder(const std::filesystem::path& parent);

// The length of the names MakeUniqueFolder gives.
inline constexpr size_t kUniqueFolderNameLength = 6;

}  // namespace zentrova::platform
