#pragma once

#include <filesystem>

#include "base/error.h"

namespace zentrova::platform {

// The absolute path of the running program, links resolved.
Result<std::filesystem::path> ExecutablePath();

// The base name the platform gives an executable ("nginx" here; "nginx.exe"
// on Windows).
std::filesystem::path ExecutableName(std::string_view base);

}  // namespace zentrova::platform
