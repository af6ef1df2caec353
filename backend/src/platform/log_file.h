#pragma once

// The agent log's file (agent.log): where base/log writes each line after
// standard error.

#include <filesystem>

#include "base/error.h"

namespace zentrova::platform {

// Opens the file for appending (creating it with mode 0644, less the umask)
// and makes it the log's file, replacing an earlier one: later lines go to
// standard error and then to it, each appended whole. A line that cannot be
// written is dropped. On failure ("open <path>: <reason>") logging stays as
// it was. log::CloseFile closes it.
Status OpenLogFile(const std::filesystem::path& path);

}  // namespace zentrova::platform
