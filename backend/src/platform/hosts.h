#pragma once

// The machine's hosts file and its name-resolution cache.

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace zentrova::platform {

// The hosts file: $ZENTROVA_HOSTS_FILE when set, else /etc/hosts.
std::filesystem::path HostsFilePath();

// Replaces the hosts file's content whole: a temporary file
// "zentrova-hosts-*.tmp" in its folder, flushed and renamed over it, so
// readers see the old or the new file. A symbolic link is followed to the
// file it names. An existing file keeps its owner and permission bits, as
// with WriteFileAtomic's FileAccess::kKeepOld; a new one is 0644. Where no
// temporary file can be made beside it or the rename fails (a container's
// hosts file is a bind mount, which a rename cannot replace; a mount point is
// written this way without trying), the file is rewritten in place, which
// keeps its owner and mode too; should that fail part-way, its old content is
// written back. Errors keep the system's kind (a refused permission is
// ErrorKind::kDenied).
Status WriteHostsFile(const std::filesystem::path& path, std::string_view data);

// Whether the path is a mount point of this process's mount namespace.
bool IsMountPoint(const std::filesystem::path& path);

// Empties the resolver's cache where the system keeps one
// (`resolvectl flush-caches` when installed; bounded). Reports nothing.
void FlushDNSCache();

}  // namespace zentrova::platform
