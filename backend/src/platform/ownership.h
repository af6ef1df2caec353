#pragma once

// What the installation does as root for an installation that belongs to
// the session account: the root folder handed over whole, and the agent's
// program given the one right it needs beyond the account's, binding ports
// 80 and 443.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/fd.h"
#include "platform/session.h"

namespace zentrova::platform {

// A folder opened by OpenFolderWithoutLinks.
struct OpenedFolder {
  UniqueFd fd;
  bool made = false;  // the folder itself was made by this call
};

// Opens the folder at the absolute path `path` walking from / one name at a
// time, never following a link, so that the folder opened is the one at
// exactly that path whoever placed links on the way. A name that is a link
// or not a folder is refused (kDenied "<path>: <prefix> is a link" or "...
// is not a folder"); a missing one is kNotFound, or, with `make`, made (mode
// 0755, owned by this process) and opened the same way.
Result<OpenedFolder> OpenFolderWithoutLinks(const std::filesystem::path& path, bool make);

// Makes `root` and everything below it the account's (owner and group),
// walking the folders through their handles and never following a link (a
// link itself changes owner). Entries named in `keep` (relative to `root`)
// are left as they are, and so is a file that has other names (hard links),
// which would hand over a file outside the folder; those are returned. The
// root folder itself ends with mode 0700: other accounts see nothing of it.
// Errors: "hand <path> to <user>: <reason>".
Result<std::vector<std::filesystem::path>> HandTreeTo(
    const std::filesystem::path& root, const SessionAccount& account,
    const std::vector<std::filesystem::path>& keep);
// The same for the folder open as `folder` (at `root`, which names it in
// errors), whatever its path leads to now.
Result<std::vector<std::filesystem::path>> HandTreeTo(
    int folder, const std::filesystem::path& root, const SessionAccount& account,
    const std::vector<std::filesystem::path>& keep);

// Places `source` as <folder>/<name>: a new file owned by this process
// (root), mode 0755, that may bind ports below 1024 (the file capability
// cap_net_bind_service, and nothing else), renamed over the old one. The
// folder is opened without following a link and must belong to `owner` (a
// path swapped for another account's folder is refused): a file the owner
// puts there later has no such right. Errors:
// "place <folder>/<name>: <reason>".
Status PlaceLowPortProgram(const std::filesystem::path& source, const std::filesystem::path& folder,
                           const std::string& name, unsigned owner);

}  // namespace zentrova::platform
