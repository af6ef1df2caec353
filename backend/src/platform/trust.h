#pragma once

// The machine's store of trusted root certificates (the certificates every
// TLS client of the system accepts as authorities).

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zentrova::platform {

// The folder of locally added roots: $ZENTROVA_TRUST_DIR when set, else
// /usr/local/share/ca-certificates.
std::filesystem::path TrustStoreDir();

// The certificates the system trusts now, as PEM text (the system bundle:
// $ZENTROVA_TRUST_BUNDLE when set, else /etc/ssl/certs/ca-certificates.crt).
// A missing bundle is an empty listing; other read errors are errors.
Result<std::string> TrustedRootsPem();

// Adds a root: writes `pem` as <TrustStoreDir>/<name>.crt (mode 0644,
// atomically) and runs the update command that rebuilds the bundle
// ($ZENTROVA_TRUST_UPDATE when set, else /usr/sbin/update-ca-certificates;
// an absolute path, bounded). The caller decides what it trusts: `pem` is
// written as given. A failing update gives "<command> failed: exit status N
// (<output>)".
Status AddTrustedRoot(std::string_view name, std::string_view pem);

// Reads a file that someone else may control (a certificate in a folder its
// user can write): only a regular file (kBadInput "<path> is not a regular
// file"), never blocking on a FIFO or device, at most `max_bytes` (kBadInput
// when larger). Links are followed only as files.h's rule says (the walk of
// Links::kNoForeign): a link another account planted on the way fails with
// kDenied, and nothing behind it is opened.
Result<std::string> ReadUntrustedFile(const std::filesystem::path& path, size_t max_bytes);

}  // namespace zentrova::platform
