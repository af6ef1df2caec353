#pragma once

// The agent log's file (agent.log): where base/log writes each line after
// standard error.

#include <cstdint>
#include <filesystem>

#include "base/error.h"

namespace zentrova::platform {

// When the log file would grow past max_bytes, it becomes "<path>.1" (an
// earlier "<path>.1" becomes "<path>.2", and so on: `keep` old files at
// most, the oldest goes) and a new file is opened at the path. 0: never.
struct LogRotation {
  std::uint64_t max_bytes = 8 * 1024 * 1024;
  int keep = 2;  // at least 1
};

// Opens the file for appending (creating it with mode 0644, less the umask)
// and makes it the log's file, replacing an earlier one: later lines go to
// standard error and then to it, each appended whole, rotated as `rotation`
// says. A rotation that fails loses nothing: lines go on to the file open
// then, which gets one line saying why ("warn: could not rotate the agent
// log: <reason>"), and the rotation is tried again once another max_bytes
// were written. A line that cannot be written is dropped. On failure
// ("open <path>: <reason>") logging stays as it was. log::CloseFile closes
// it.
Status OpenLogFile(const std::filesystem::path& path, LogRotation rotation = {});

}  // namespace zentrova::platform
