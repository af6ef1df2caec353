#pragma once

// Program files the agent is asked to start later (a preferred terminal or
// editor picked by path): the agent may run as root, so such a file must be
// one that nobody but its owner can replace.

#include <filesystem>

namespace zentrova::platform {

// Whether `path` names, after every link on the way is followed, a regular
// file that may be executed and that neither its group nor other users may
// write. A missing or unreadable file, a folder, a file without an execute
// bit or one writable by group or others is not.
bool IsOwnerProtectedProgram(const std::filesystem::path& path);

}  // namespace zentrova::platform
