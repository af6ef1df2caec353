#pragma once

// The first-run configuration, written when the agent finds no file.

#include <filesystem>

#include "base/error.h"

namespace zentrova::config {

// Writes the first-run document to `config_path` (mode 0644): theme "light",
// `approot` the folder of the path, the agent API on port 39055 without a
// token. Errors: "refresh AppRoot: <error>" and "write <path>: <error>"
// (encoding cannot fail). Called by Load under the configuration lock.
Status WriteDefaultConfig(const std::filesystem::path& config_path);

}  // namespace zentrova::config
