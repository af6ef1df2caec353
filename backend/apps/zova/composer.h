#pragma once

// Composer for the shim: the archive names, where each archive is downloaded
// from and the digest it must have, and the download itself.
//
// Each major version comes from a versioned address whose SHA-256 is pinned at
// build time (CMake cache variables ZENTROVA_COMPOSER2_URL and
// ZENTROVA_COMPOSER2_SHA256, ZENTROVA_COMPOSER1_URL and
// ZENTROVA_COMPOSER1_SHA256); environment variables of the same names
// replace them at run time, so tests point the shim at a loopback peer.

#include <filesystem>
#include <ostream>
#include <string>

#include "base/error.h"

namespace zentrova::zova {

// "composer1.phar" for Composer 1, "composer.phar" for any other major
// version.
std::string ComposerArchiveName(int major);

struct ComposerSource {
  std::string url;
  std::string sha256;  // lower-case hex
};

// The address and digest of the archive of that major version (1, or 2 for
// any other).
ComposerSource ComposerSourceFor(int major);

// The largest archive accepted.
inline constexpr int64_t kMaxComposerArchive = 16 << 20;

// A folder of the user's own for what the shim cannot keep in the root's
// folders (a shim run by the user, the root being root's): Composer's
// archives ("composer"), yarn's and pnpm's start files ("corepack/<node>"):
// $XDG_CACHE_HOME/zentrova/<name>, else $HOME/.cache/zentrova/<name> (each
// only when absolute). Made when missing and set to 0700, so it must be this
// account's. kNotFound "no folder of your own to keep it in (set HOME or
// XDG_CACHE_HOME)" when neither is set; else the folder step's error.
Result<std::filesystem::path> UserCacheFolder(const std::filesystem::path& name);

// The archive to run for `major`, which `archive` (the cli folder's) names:
//  - `archive` itself when it exists, as it is (downloaded before, or placed
//    there by hand);
//  - else, when its folder takes a new private temporary folder (root's
//    shim, or a cli folder the user may write), downloaded into `archive`;
//  - else the copy in UserCacheFolder("composer"), used only when its SHA-256 is
//    the pinned one, and downloaded there (replacing a copy that differs)
//    otherwise.
// A download is announced on `err`; its body goes into a file of a private
// temporary folder made beside the target (so shims downloading at once
// never share a file), its digest is checked, and only then is it renamed
// to the target; on any failure nothing is left beside the target. Errors:
// the fetch's own, "download failed: <status line>" for a status outside
// 2xx, "download failed: <url> has SHA-256 <got>, expected <want>", or the
// file and folder steps'.
Result<std::filesystem::path> EnsureComposerArchive(const std::filesystem::path& archive, int major,
                                                    std::ostream& err);

}  // namespace zentrova::zova
