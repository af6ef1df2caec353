#pragma once

// Program files the agent starts in the user's session (a preferred terminal
// or editor, possibly picked by path). The agent may run as root and starts
// them as the session account, so such a file, and every folder on the way
// to it, must be one that nobody but root and that account can replace.

#include <filesystem>

#include "base/error.h"
#include "platform/session.h"

namespace zentrova::platform {

// Checks that `path` (absolute) names, after every link on the way is
// followed, a regular file with an execute bit, and that the file and every
// folder a step of the way is looked up in — the folders holding the links
// too — belong to root or to `account` and are writable by neither their
// group nor others (a folder such as /tmp, writable by everyone even with its
// sticky bit, does not qualify). Errors:
//   kBadInput "<path>: not an absolute path" (nothing is looked up);
//   kNotFound "<path>: no such program";
//   kBadInput "<path>: not an executable file" (a folder, a file without an
//   execute bit, a link loop);
//   kDenied "<path>: the program and its folders must belong to root or
//   <user> and be writable by no other account" ("to root" alone when the
//   account is root);
//   the system's error of a step that cannot be inspected.
Status CheckSessionProgram(const std::filesystem::path& path, const SessionAccount& account);

}  // namespace zentrova::platform
