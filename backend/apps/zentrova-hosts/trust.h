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
#include "zentrova-hosts/config.h"

namespace zentrova::hosts {

// preferences -> approot, trimmed and cleaned; when blank, the configuration
// file's folder.
std::filesystem::path ResolveAppRoot(const Config& config,
                                     const std::filesystem::path& config_path);

// <root>/certs/ca/zentrova-root-ca.pem
std::filesystem::path ZentrovaCAPath(const Config& config,
                                     const std::filesystem::path& config_path);

// The SHA-1 digest of the DER form of the file's first PEM block, as 40
// upper-case hexadecimal digits, once that block has passed the checks above.
// Errors: the read error, "invalid PEM certificate: <path>", the parse error,
// "refusing to trust <path>: <reason>".
Result<std::string> CertSHA1FingerprintFromPEM(const std::filesystem::path& cert_file);

// Whether the machine trusts the certificate already (its fingerprint is
// among those of the trusted roots).
Result<bool> IsCATrustedInLocalMachineRoot(const std::filesystem::path& cert_file);

// Adds the local authority's certificate to the trusted roots unless it is
// there. Errors: "CA file not found at <path>", the fingerprint's, "trust
// store query failed: ...", "trust store add failed: ...".
Status TrustLocalMachineCAIfNeeded(const Config& config, const std::filesystem::path& config_path);

// What the browser step did, for the status file.
struct BrowserTrustReport {
  std::vector<std::string> done;      // one line per database, or why none was changed
  std::vector<std::string> warnings;  // failures; the run still succeeds
};

// Adds the local authority to the certificate databases of the session
// account's browsers (platform/browser_trust.h), which on Linux read those
// rather than the machine's store, as that account. Lines in `done`:
// "<folder>: added", "<folder>: replaced an earlier Zentrova Local Root CA",
// "<folder>: already trusted", or "browsers left alone: no session account
// with a home folder: <why>" when the session account is root or has no home
// of its own. Warnings: "failed to trust Zentrova CA in <folder>: <text>", or
// "failed to trust Zentrova CA in browsers: <text>" when the account or
// certutil cannot be found. A certificate the machine step refuses is not
// offered here either (nothing is reported: that step's warning says why).
BrowserTrustReport TrustLocalCAInSessionBrowsers(const Config& config,
                                                 const std::filesystem::path& config_path);

}  // namespace zentrova::hosts
