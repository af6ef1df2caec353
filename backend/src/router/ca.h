#pragma once

// The local certificate authority and the host certificates it issues, as
// PEM files: certificates as one "CERTIFICATE" block, keys (ECDSA P-256) as
// one unencrypted SEC 1 "EC PRIVATE KEY" block. Every file is written
// atomically (a failed write leaves the old file); key files get mode 0600
// (a replaced key file keeps its owner and loses any group and other bits),
// certificate files 0644 (a replaced one keeps its owner and mode). Every
// function is stateless and may run on any thread at the same time.
//
// OpenSSL's objects stay behind opaque types here; the router's own files
// reach them through router/internal.h.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/local_ca.h"

namespace zentrova::router {

using TimePoint = std::chrono::system_clock::time_point;

// The authority's files under the root folder, and the folder of the hosts'.
using local_ca::kCACertFile;
using local_ca::kCAFolder;
inline constexpr char kCAKeyFile[] = "zentrova-root-ca-key.pem";
inline constexpr char kDomainsFolder[] = "certs/domains";

using local_ca::kCACommonName;
using local_ca::kOrganization;

// A host certificate is replaced once it is valid for less than this.
inline constexpr std::chrono::hours kRenewalMargin{30 * 24};

// Trimmed of white space, lower-cased, one trailing "." removed.
std::string NormalizeTLSHost(std::string_view host);

// The name a TLS client asked for, the one its certificate is chosen by:
// NormalizeTLSHost's form, "localhost" when it sent none.
std::string ServerNameOf(std::string_view sni);

// The host's folder name: ":" and "\" and "/" become "_", "*" becomes
// "_wildcard_".
std::string SanitizeHostForFilename(std::string_view host);

// The host name, and "*." + host name when it has two or more labels.
std::vector<std::string> BuildDNSNames(std::string_view host);

// "127.0.0.1" and "::1" for "localhost"; none for any other name.
std::vector<std::string> BuildIPSANs(std::string_view host);

// The authority's certificate and key. Empty (no key) unless LoadCA or
// CreateCA made it; copies share the same objects, which are never changed.
struct CertificateAuthority {
  struct Keys;
  std::shared_ptr<const Keys> keys;
};

// Reads both files and parses the first PEM block of each: the certificate
// and the SEC 1 key. A file without a PEM block gives "invalid CA cert PEM"
// or "invalid CA key PEM"; read and parse errors are returned as they are.
// Whether the key belongs to the certificate is not examined.
Result<CertificateAuthority> LoadCA(const std::filesystem::path& cert_file,
                                    const std::filesystem::path& key_file);

// Makes a new authority (new P-256 key, random serial below 2^128, subject
// CN "Zentrova Local Root CA" O "Zentrova", self-signed with ECDSA SHA-256,
// valid from now - 24h to now + 10 calendar years, key usage digital
// signature + certificate signing + CRL signing (critical), basic
// constraints CA with path length 1 (critical)) and writes the certificate
// file, then the key file. The folder must exist.
Result<CertificateAuthority> CreateCA(const std::filesystem::path& cert_file,
                                      const std::filesystem::path& key_file, TimePoint now);

// Issues a certificate for the (normalised) host from the authority (new
// P-256 key, random serial, subject CN = host O "Zentrova", valid from
// now - 24h to now + 1 calendar year, key usage digital signature + key
// encipherment (critical), extended key usage server authentication, DNS
// names BuildDNSNames, IP addresses BuildIPSANs, no basic constraints) and
// writes the certificate file, then the key file. The folder must exist.
// Without an authority key: "CA not initialized".
Status IssueDomainCert(const CertificateAuthority& ca, std::string_view host,
                       const std::filesystem::path& cert_file,
                       const std::filesystem::path& key_file, TimePoint now);

// Whether the certificate in the file (its first PEM block; none gives
// "invalid cert PEM") is usable for the host at `now`: now not before its
// start, not after its end minus `margin`, and the certificate valid for the
// host by standard host-name verification (DNS names, or IP addresses for
// an address). The issuer is not compared with any authority.
Result<bool> CertStillValidForHost(const std::filesystem::path& cert_file, std::string_view host,
                                   std::chrono::seconds margin, TimePoint now);

// Whether the authority can go on issuing at `now`: its key belongs to its
// certificate, which is a CA's and still valid `margin` from now. The reason
// when not ("the key does not belong to the certificate", "expires on
// 2036-01-01", ...).
Status CheckCA(const CertificateAuthority& ca, std::chrono::seconds margin, TimePoint now);

// Whether the certificate in the file (its first PEM block) was issued and
// signed by the authority.
Result<bool> IssuedBy(const std::filesystem::path& cert_file, const CertificateAuthority& ca);

struct HostCertificate;
// The same for a loaded certificate's leaf; false without an authority.
bool IssuedBy(const HostCertificate& cert, const CertificateAuthority& ca);

// When the certificate in the file (its first PEM block) ends.
Result<TimePoint> CertNotAfter(const std::filesystem::path& cert_file);

// A loaded certificate with its key, ready for a TLS handshake; immutable
// once loaded.
struct HostCertificate;

// When a loaded certificate's leaf begins and ends (whole seconds).
struct Validity {
  TimePoint not_before;
  TimePoint not_after;
};
Result<Validity> ValidityOf(const HostCertificate& cert);

// Loads a pair as a TLS server does: every CERTIFICATE block of the
// certificate file (the first is the leaf), the first private-key block of
// the key file; the key must belong to the leaf.
Result<std::shared_ptr<const HostCertificate>> LoadX509KeyPair(
    const std::filesystem::path& cert_file, const std::filesystem::path& key_file);

}  // namespace zentrova::router
