/*
 * Decides whether a certificate file may become a trusted root, then adds it to the machine's
 * store and to the browsers' databases. ReadLocalCA is the gate: it takes the sole PEM block,
 * parses it, checks subject and signature and encodes the result again. Both trust steps work from
 * the LocalCA it returns and do not open the file a second time. The machine step returns its
 * failures as errors, while the browser step collects them as report lines. OpenSSL queues its
 * errors per thread, so the helpers clear that queue after a failure.
 */
#include "zentrova-hosts/trust.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <system_error>
#include <vector>

#include "base/local_ca.h"
#include "base/strings.h"
#include "platform/browser_trust.h"
#include "platform/session.h"
#include "platform/trust.h"

namespace zentrova::hosts {
namespace fs = std::filesystem;

namespace {

// A certificate file is a few kilobytes; a larger one is not ours.
constexpr size_t kMaxCertFile = 1 << 20;
// The name the certificate gets in the trust store folder.
constexpr char kTrustName[] = "zentrova-root-ca";

// These deleters let unique_ptr make the matching OpenSSL release call on every return path.
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
// For the buffers PEM_read_bio allocates, which must go back through OpenSSL's own allocator.
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Takes the oldest queued error and drops the rest, so that a later failure is not explained by a
// leftover. The queue can be empty when the caller's own check failed, not OpenSSL.
std::string OpenSSLText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The BIO reads the string's memory without copying it, so the text must outlive the BIO and stay
// unchanged.
BioPtr MemoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The one entry of `nid` in the name; empty when absent or repeated.
std::string SoleEntry(const X509_NAME* name, int nid) {
  // The search starts after the index given, so -1 covers the first entry and `at` looks for a
  // repeat. With common names at 0 and 2, the second call returns 2 and the result is empty, which
  // the caller's comparison rejects.
  int at = X509_NAME_get_index_by_NID(name, nid, -1);
  if (at < 0 || X509_NAME_get_index_by_NID(name, nid, at) >= 0) return "";
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  // Copied by length, so a zero byte inside the entry stays part of the comparison and cannot cut
  // the name short.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                     static_cast<size_t>(ASN1_STRING_length(data)));
}

// Why the certificate is not the local authority's; empty when it is.
std::string NotLocalCA(X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  // Exactly two entries, one of them the sole CN and the other the sole O, leave no room for a
  // further attribute.
  if (X509_NAME_entry_count(subject) != 2 ||
      SoleEntry(subject, NID_commonName) != local_ca::kCACommonName ||
      SoleEntry(subject, NID_organizationName) != local_ca::kOrganization) {
    return "subject is not CN=" + std::string(local_ca::kCACommonName) +
           ", O=" + local_ca::kOrganization;
  }
  // This compares names only; the signature check below shows that the certificate's own key
  // signed it.
  if (X509_NAME_cmp(X509_get_issuer_name(cert), subject) != 0) return "not self-issued";
  // Only 1 stands for a version 3 certificate whose basic constraints name it an authority. Other
  // non-zero results rest on weaker grounds, such as a self-signed version 1 certificate, and are
  // refused.
  if (X509_check_ca(cert) != 1) return "not a certificate authority";
  EVP_PKEY* key = X509_get0_pubkey(cert);
  // The key still belongs to the certificate and is not freed here. X509_verify gives 0 for a bad
  // signature and may give a negative value for an error, hence the comparison with 1.
  if (key == nullptr || X509_verify(cert, key) != 1) {
    ERR_clear_error();
    return "not self-signed";
  }
  return "";
}

// Writes the high half of each byte first, so 0x3F becomes "3F" and SHA-1's 20 bytes become 40
// digits. Both sides of the trust comparison come from this function, so their form matches.
std::string Fingerprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(cert, EVP_sha1(), digest, &size) != 1) return "";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// Every certificate of a PEM listing; other blocks are skipped.
std::vector<X509Ptr> Certificates(const std::string& pem) {
  std::vector<X509Ptr> certs;
  auto bio = MemoryBio(pem);
  if (!bio) return certs;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    // The loop ends at the first read that yields no block; reaching the end of the listing also
    // queues an error, which is cleared after the loop.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    std::unique_ptr<char, OpenSSLFree> name_owner(name), header_owner(header);
    std::unique_ptr<unsigned char, OpenSSLFree> data_owner(data);
    // d2i_X509 moves the pointer it is given, so it gets a copy.
    const unsigned char* p = data;
    // A TRUSTED CERTIFICATE block carries trust settings after the certificate; d2i_X509 stops
    // before them, so the fingerprint covers the certificate alone.
    if (std::string_view(name) == "CERTIFICATE" ||
        std::string_view(name) == "TRUSTED CERTIFICATE") {
      X509Ptr cert(d2i_X509(nullptr, &p, length));
      // An entry that does not parse is left out and the rest of the listing is still read.
      if (cert) certs.push_back(std::move(cert));
    }
  }
  ERR_clear_error();
  return certs;
}

// Empty text counts as blank, which is the usual case before a block that opens the file.
bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The DER bytes of the file's one PEM block, when the text holds nothing but
// one CERTIFICATE block with blank space around it. What is wrong is told
// with fixed words: the file's content stays out of the message.
Result<std::string> SoleCertificateBlock(const std::string& text, const fs::path& cert_file) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  const Error not_single(ErrorKind::kBadInput, "refusing to trust " + cert_file.string() +
                                                   ": not a single CERTIFICATE block");
  auto bio = MemoryBio(text);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
    ERR_clear_error();
    return Fail(ErrorKind::kBadInput, "invalid PEM certificate: " + cert_file.string());
  }
  std::unique_ptr<char, OpenSSLFree> name_owner(name), header_owner(header);
  std::unique_ptr<unsigned char, OpenSSLFree> data_owner(data);
  // The reader skips text before a block: with one block start in the
  // whole text, the block read is that one, and only blank space may stand
  // before it and after its end.
  char* rest = nullptr;
  // What remains in the BIO is the text after the block; `rest` points into the BIO's memory and
  // is not freed.
  const long rest_size = BIO_get_mem_data(bio.get(), &rest);
  const size_t first = text.find(kBegin);
  // A block with header lines of its own is refused too. For "hello", a line feed and then the
  // block, `first` is 6 and the six characters before it are not blank, so the file is refused.
  if (std::string_view(name) != "CERTIFICATE" || *header != '\0' ||
      text.find(kBegin, first + kBegin.size()) != std::string::npos ||
      !IsBlank(std::string_view(text).substr(0, first)) ||
      !IsBlank(std::string_view(rest, static_cast<size_t>(rest_size)))) {
    return Fail(not_single);
  }
  // Copied by length because DER may contain zero bytes, and before the owner above frees the
  // buffer.
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
}

Result<std::string> PemOf(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) {
    return Fail(ErrorKind::kInternal, "encode certificate: " + OpenSSLText());
  }
  char* pem = nullptr;
  long size = BIO_get_mem_data(out.get(), &pem);
  // The BIO owns the encoded bytes, so they are copied out before it is released.
  return std::string(pem, static_cast<size_t>(size));
}

}  // namespace

fs::path ResolveAppRoot(const Config& config, const fs::path& config_path) {
  std::string_view root = TrimSpace(config.app_root);
  if (!root.empty()) return CleanPath(root);
  fs::path dir = config_path.parent_path();
  // A bare configuration file name has no parent; "." keeps the result a usable folder.
  return dir.empty() ? fs::path(".") : dir;
}

fs::path ZentrovaCAPath(const Config& config, const fs::path& config_path) {
  return ResolveAppRoot(config, config_path) / local_ca::kCAFolder / local_ca::kCACertFile;
}

Result<LocalCA> ReadLocalCA(const fs::path& cert_file) {
  auto text = platform::ReadUntrustedFile(cert_file, kMaxCertFile);
  if (!text) {
    if (text.error().kind() == ErrorKind::kNotFound) {
      return Fail(ErrorKind::kNotFound, "CA file not found at " + cert_file.string());
    }
    // Other read errors pass through with their own kind, which callers can still test.
    return Fail(text.error());
  }
  auto der = SoleCertificateBlock(*text, cert_file);
  if (!der) return Fail(der.error());
  const auto* data = reinterpret_cast<const unsigned char*>(der->data());
  const unsigned char* p = data;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der->size())));
  // After parsing, `p` must stand at the end of the block. A 900-byte certificate in a 905-byte
  // block leaves it five bytes short, and the file is refused.
  if (!cert || p != data + der->size()) {
    return Fail(ErrorKind::kBadInput, "x509: parse " + cert_file.string() + ": " + OpenSSLText());
  }
  if (auto why = NotLocalCA(cert.get()); !why.empty()) {
    return Fail(ErrorKind::kBadInput, "refusing to trust " + cert_file.string() + ": " + why);
  }
  auto pem = PemOf(cert.get());
  if (!pem) return Fail(pem.error());
  return LocalCA{.pem = std::move(*pem), .fingerprint = Fingerprint(cert.get())};
}

// A failed query is an error and not false; otherwise the caller would add the certificate without
// knowing the store's state.
Result<bool> IsCATrustedInLocalMachineRoot(const LocalCA& ca) {
  auto listing = platform::TrustedRootsPem();
  if (!listing) return Fail(listing.error().Wrap("trust store query failed"));
  for (const auto& cert : Certificates(*listing)) {
    if (Fingerprint(cert.get()) == ca.fingerprint) return true;
  }
  return false;
}

Status TrustLocalMachineCAIfNeeded(const LocalCA& ca) {
  auto trusted = IsCATrustedInLocalMachineRoot(ca);
  if (!trusted) return Fail(trusted.error());
  if (*trusted) return {};
  if (auto s = platform::AddTrustedRoot(kTrustName, ca.pem); !s) {
    return Fail(s.error().Wrap("trust store add failed"));
  }
  return {};
}

BrowserTrustReport TrustLocalCAInSessionBrowsers(const platform::SessionAccount& account,
                                                 const LocalCA& ca) {
  BrowserTrustReport report;
  const std::string failed = "failed to trust Zentrova CA in ";
  const std::string no_home = "browsers left alone: no session account with a home folder: ";

  // Root's own home is no user's session (and a root folder that root owns
  // names no user): nothing of root's is changed.
  if (account.uid == 0) {
    report.done.push_back(no_home + "the session account is root");
    return report;
  }
  auto outcomes = platform::TrustRootInBrowserStores(account, local_ca::kCACommonName, ca.pem);
  if (!outcomes) {
    const ErrorKind kind = outcomes.error().kind();
    // These two kinds count as having no home to work in, which is reported as a result; the other
    // kinds become a warning.
    if (kind == ErrorKind::kNotFound || kind == ErrorKind::kDenied) {
      report.done.push_back(no_home + outcomes.error().message());
    } else {
      report.warnings.push_back(failed + "browsers: " + outcomes.error().message());
    }
    return report;
  }
  for (const auto& outcome : *outcomes) {
    const std::string folder = outcome.folder.string();
    if (!outcome.change) {
      report.warnings.push_back(failed + folder + ": " + outcome.change.error().message());
      // One database that fails does not keep the others from being reported.
      continue;
    }
    switch (*outcome.change) {
      case platform::StoreChange::kAdded:
        report.done.push_back(folder + ": added");
        break;
      case platform::StoreChange::kReplaced:
        report.done.push_back(folder + ": replaced an earlier " +
                              std::string(local_ca::kCACommonName));
        break;
      case platform::StoreChange::kUnchanged:
        report.done.push_back(folder + ": already trusted");
        break;
    }
  }
  return report;
}

}  // namespace zentrova::hosts
