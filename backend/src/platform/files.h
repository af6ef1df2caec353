#pragma once

// File helpers that keep state files whole.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zentrova::platform {

// Reads a whole file. A missing file is ErrorKind::kNotFound.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Replaces the file's content atomically: writes a temporary file in the same
// folder, flushes it to disk, gives it `mode` and renames it over `path`
// (following a symbolic link at `path` to the file it names). On failure the
// old file is left as it was and the temporary file is removed.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                       unsigned mode = 0644);

// Serialises the writers of one file inside this process: read-modify-write
// edits of files that several parts of the agent change (a server's main
// configuration file, its vhost file, a php.ini) hold this lock from the read
// to the write. Paths are compared in their absolute, normalised form.
std::unique_lock<std::mutex> LockFile(const std::filesystem::path& path);

// Creates the folder and its parents with mode 0755.
Status MakeDirs(const std::filesystem::path& dir);

}  // namespace zentrova::platform
