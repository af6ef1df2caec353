#pragma once

#include <filesystem>

#include "base/error.h"

namespace zentrova::platform {

// The absolute path of the running program, links resolved.
Result<std::filesystem::path> ExecutablePath();

// A path that names the running program's own image, for Spawn to start it
// again: the file itself (its capabilities included), whatever has been put
// since at the path it was started from, which its folder's owner may
// change. Spawn's child, a copy of this process, resolves it to the image
// they share. ("/proc/self/exe": the link of whoever follows it; another
// process's link is closed to its own account once a file capability made
// this one undumpable.)
std::filesystem::path OwnProgramImage();

// The base name the platform gives an executable ("nginx" here; "nginx.exe"
// on Windows).
std::filesystem::path ExecutableName(std::string_view base);

// Whether a folder path typed by a user is a full absolute path of this
// system (here one beginning with "/"; on Windows a drive letter, colon and
// separator, or a UNC path).
bool IsFullAbsolutePath(std::string_view path);

}  // namespace zentrova::platform
