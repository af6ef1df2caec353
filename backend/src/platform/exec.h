#pragma once

// Handing this process over to another program (a command-line shim's last
// step): the program's exit status, its signals and the terminal's job
// control are then its own, as if the user had started it directly.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zentrova::platform {

// Replaces the running program with `program` (no search-path lookup),
// called with `args` after its own path, in the current folder, with `env`
// ("NAME=value" entries) or this program's own environment when nullopt.
// The signal mask and SIGPIPE's disposition are set back to the defaults
// first. Returns only when the program could not be started:
// "exec <program>: <reason>".
Error ReplaceProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                     const std::optional<std::vector<std::string>>& env);

}  // namespace zentrova::platform
