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

// Downloads `source` to `target`, announcing it on `err`. The body goes into
// a file of a private temporary folder made beside `target` (so shims
// downloading at once never share a file), its digest is checked, and only
// then is it renamed to `target`; on any failure nothing is left beside
// `target`. Errors: the fetch's own, "download failed: <status line>" for a
// status outside 2xx, "download failed: <url> has SHA-256 <got>, expected
// <want>", or the file step's.
Status DownloadFileAtomic(const ComposerSource& source, const std::filesystem::path& target,
                          std::ostream& err);

}  // namespace zentrova::zova
