#pragma once

// Trust of the local root certificate authority: the router writes its
// certificate under the root folder; a refresh with an HTTPS site adds it to
// the machine's trusted roots, once, and to the session account's browsers.
//
// The certificate lies in a folder its user can write, and this program runs
// with administrative rights: only a self-signed authority certificate with
// the local authority's subject (CN and O) is ever added, and what is added
// is that one certificate as parsed, not the file's other content.

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/session.h"
#include "zentrova-hosts/config.h"

namespace zentrova::hosts {

// preferences -> approot, trimmed and cleaned; when blank, the configuration
// file's folder.
std::filesystem::path ResolveAppRoot(const Config& config,
                                     const std::filesystem::path& config_path);

// <root>/certs/ca/zentrova-root-ca.pem
std::filesystem::path ZentrovaCAPath(const Config& config,
                                     const std::filesystem::path& config_path);

// The local authority's certificate, as read and checked.
struct LocalCA {
  std::string pem;          // that one certificate, written afresh from its parsed form
  std::string fingerprint;  // SHA-1 of its DER form, 40 upper-case hexadecimal digits
};

// Reads the file (platform::ReadUntrustedFile: a regular file of a few
// kilobytes, no link another account planted) and checks that it holds one
// PEM block and nothing else but blank space around it, a CERTIFICATE, and
// that this certificate passes the checks above. Error texts name the file
// but never carry its content: "CA file not found at <path>", the read error
// ("open <path>: permission denied", ...), "invalid PEM certificate: <path>"
// (no PEM block), "refusing to trust <path>: not a single CERTIFICATE block"
// (another block, a second block, other text), "x509: parse <path>: <why>",
// "refusing to trust <path>: <reason>".
Result<LocalCA> ReadLocalCA(const std::filesystem::path& cert_file);

// Whether the machine trusts the certificate already (its fingerprint is
// among those of the trusted roots).
Result<bool> IsCATrustedInLocalMachineRoot(const LocalCA& ca);

// Adds the certificate to the trusted roots unless it is there. Errors:
// "trust store query failed: ...", "trust store add failed: ...".
Status TrustLocalMachineCAIfNeeded(const LocalCA& ca);

// What the browser step did, for the status file.
struct BrowserTrustReport {
  std::vector<std::string> done;      // one line per database, or why none was changed
  std::vector<std::string> warnings;  // failures; the run still succeeds
};

// Adds the certificate to the certificate databases of the session
// account's browsers (platform/browser_trust.h), which on Linux read those
// rather than the machine's store, as that account. Lines in `done`:
// "<folder>: added", "<folder>: replaced an earlier Zentrova Local Root CA",
// "<folder>: already trusted", or "browsers left alone: no session account
// with a home folder: <why>" when the session account is root or has no home
// of its own. Warnings: "failed to trust Zentrova CA in <folder>: <text>", or
// "failed to trust Zentrova CA in browsers: <text>" when certutil cannot be
// found. Starts certutil: never call it inside an ActAsAccount scope.
BrowserTrustReport TrustLocalCAInSessionBrowsers(const platform::SessionAccount& account,
                                                 const LocalCA& ca);

}  // namespace zentrova::hosts
