#pragma once

// File helpers that keep state files whole.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zentrova::platform {

// Reads a whole file. A missing file is ErrorKind::kNotFound.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Which owner and permission bits a rewritten file ends up with.
enum class FileAccess {
  // An existing file keeps its owner and permission bits (a user's chmod or
  // chown survives the rewrite); a new file gets the requested mode.
  kKeepOld,
  // As kKeepOld, with the group and other bits removed from either: files
  // that hold a secret.
  kKeepOldPrivate,
  // Always the requested mode, owned by this process: files whose trust rests
  // on their owner and mode (task definitions, trust anchors).
  kAsRequested,
};

// Replaces the file's content atomically: writes a temporary file in the same
// folder, gives it its owner and permission bits as `access` says, flushes it
// to disk and renames it over `path` (following a symbolic link at `path` to
// the file it names, whose owner and mode are the ones kept). The owner is
// taken over when this process is root; otherwise only the group is tried
// (one of ours; a refusal is no error) and the file becomes ours. On failure
// the old file is left as it was and the temporary file is removed. Errors
// read "write <path>: <reason>".
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       unsigned mode = 0644, FileAccess access = FileAccess::kKeepOld);

// Serialises the writers of one file inside this process: read-modify-write
// edits of files that several parts of the agent change (a server's main
// configuration file, its vhost file, a php.ini) hold this lock from the read
// to the write. Paths are compared in their absolute, normalised form.
std::unique_lock<std::mutex> LockFile(const std::filesystem::path& path);

// What EditFile does when the file does not exist.
enum class MissingFile {
  kFail,       // returns ReadFile's error (kNotFound); `edit` is not called
  kLeave,      // does nothing and succeeds; `edit` is not called
  kEditEmpty,  // calls `edit` with an empty text; what it returns creates the file
};

// A change of a file's text: the new text, nullopt to leave the file as it
// is, or an error.
using TextEdit = std::function<Result<std::optional<std::string>>(std::string_view old)>;

// The locked read-edit-write of a text file: holds LockFile(path) from the
// read to the write, reads the whole file, lets `edit` make the new text and
// writes it with WriteFileAtomic (an existing file keeps its owner and mode,
// a new one gets `new_mode`). A returned text is written even when it equals
// the old one; nullopt writes nothing. `edit` runs under the file's lock and
// must not edit the same file. A read error other than a missing file (see
// `missing`), the edit's error and the write error are returned as they are.
Status EditFile(const std::filesystem::path& path, MissingFile missing, const TextEdit& edit,
                unsigned new_mode = 0644);

// Creates the folder and its parents with mode 0755.
Status MakeDirs(const std::filesystem::path& dir);

}  // namespace zentrova::platform
