#pragma once

#include <filesystem>

#include "base/error.h"

namespace zentrova::platform {

// The absolute path of the running program, links resolved.
Result<std::filesystem::path> ExecutablePath();

// The base name the platform gives an executable ("nginx" here; "nginx.exe"
// on Windows).
std::filesystem::path ExecutableName(std::string_view base);

// Whether a folder path typed by a user is a full absolute path of this
// system (here one beginning with "/"; on Windows a drive letter, colon and
// separator, or a UNC path).
bool IsFullAbsolutePath(std::string_view path);

}  // namespace zentrova::platform
