/*
 * Runs a fixed list of upgrade steps over an installation, leaving a marker file for a step that
 * succeeded so that later starts pass over it. RunAll builds the list and hands it on to RunOnce,
 * one step after another; a failure is logged, leaves no marker and does not hold up the steps
 * behind it. The step that secures databases also keeps a marker per instance, so a retry touches
 * only the instances still open. The certificate helpers serve the last step, which removes a
 * localhost certificate that does not cover 127.0.0.1.
 */
#include "migrations/migrations.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <memory>
#include <stop_token>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "config/records.h"
#include "dbengine/db_bootstrap.h"
#include "dbengine/db_secret.h"
#include "platform/files.h"
#include "runtimes/catalog.h"
#include "webfiles/instance_files.h"
#include "webfiles/php_config.h"
#include "webfiles/vhosts.h"

namespace zentrova::migrations {
namespace {

namespace fs = std::filesystem;

// Only the marker's existence is checked here; this content is never read back.
constexpr std::string_view kMarkerText = "done";

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
// For buffers OpenSSL allocates itself, which must go back through OPENSSL_free and not delete.
struct OpenSSLFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// The DER bytes of the first PEM block of `text`, whatever its type; empty
// when there is none.
std::string FirstPemBlock(std::string_view text) {
  // The BIO reads `text` in place without copying it, so the view has to stay valid until the
  // function returns.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  if (!bio) return "";
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
  // Owned before the result is checked, so every return below frees them. After a failed read they
  // are still null, which unique_ptr ignores.
  std::unique_ptr<char, OpenSSLFree> owned_name(name), owned_header(header);
  std::unique_ptr<unsigned char, OpenSSLFree> owned_data(data);
  if (ok != 1 || len <= 0) return "";
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
}

// A certificate of exactly these bytes; null when they are not one.
std::unique_ptr<X509, X509Free> ParseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves p past the bytes it consumed, which is what lets the next check notice
  // leftovers.
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    cert.reset();  // trailing bytes after the certificate
  }
  return cert;
}

// True when the address bytes (4, or 16 in the IPv4-mapped form) are
// 127.0.0.1.
bool IsLoopbackV4(const unsigned char* bytes, int len) {
  static constexpr std::array<unsigned char, 4> kV4 = {127, 0, 0, 1};
  static constexpr std::array<unsigned char, 16> kMapped = {0, 0, 0,    0,    0,   0, 0, 0,
                                                            0, 0, 0xff, 0xff, 127, 0, 0, 1};
  if (len == 4) return std::equal(kV4.begin(), kV4.end(), bytes);
  if (len == 16) return std::equal(kMapped.begin(), kMapped.end(), bytes);
  return false;
}

bool HasLoopbackIPSAN(X509* cert) {
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  // Null when the certificate has no such extension or it cannot be decoded; either way no address
  // is covered.
  if (!names) return false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_IPADD) continue;
    const ASN1_OCTET_STRING* ip = name->d.iPAddress;
    if (IsLoopbackV4(ASN1_STRING_get0_data(ip), ASN1_STRING_length(ip))) return true;
  }
  return false;
}

// Removes the file; one that is already gone is no error.
Status RemoveIfPresent(const fs::path& path) {
  std::error_code ec;
  // For a missing file this returns false and leaves ec clear, so only real failures reach the
  // check below.
  fs::remove(path, ec);
  if (ec) return Fail(ErrnoError("remove " + path.string(), ec.value()));
  return {};
}

// The database-security step's marker of one instance.
fs::path DatabaseSecuredMarker(const fs::path& root, std::string_view id) {
  // The id becomes part of the name, giving for db-1
  // conf/migration-database-security-db-1-1.8.4.done, apart from the marker of the step as a
  // whole.
  return MarkerPath(root, fmt::format("database-security-{}", id), "1.8.4");
}

}  // namespace

// Steps run in list order. Name and version together identify a step, so a name listed again with
// a newer version, like apache-main-file at 1.8.3, 1.8.5 and 1.8.6, runs once for each. Changing
// either in an existing entry makes it run again on installations that already have it.
std::vector<Step> Steps(const fs::path& root, const config::Config& doc) {
  // The lambdas copy root but hold only this pointer, so doc must outlive the returned steps.
  const config::Config* d = &doc;
  return {
      {"site-logs", "1.2.0", [root, d] { return webfiles::RunSiteLogsMigration(root, *d); }},
      {"lan-close", "1.2.2", [root, d] { return webfiles::ApplyLANStateToAllWebServers(root, d); }},
      {"https-forwarding", "1.6.2",
       [root, d] { return webfiles::EnsureHTTPSForwardingForAllWebServers(root, d); }},
      {"mysql-perf-tuning", "1.6.4",
       [d] { return dbengine::ApplyPerfTuningToAllDatabaseInstances(d); }},
      {"apache-access-compat", "1.6.5",
       [d] { return webfiles::ApplyAccessCompatToAllApacheWebServers(d); }},
      {"apache-main-file", "1.8.3", [d] { return webfiles::BringApacheMainFilesUpToDate(d); }},
      // 1.8.4: the accounts without a name and the test databases' rights go.
      {"database-security", "1.8.4", [root, d] { return SecureDatabaseInstances(root, *d); }},
      // Web servers a LAN preference bound to every address listen on
      // loopback again: the router alone serves the LAN.
      {"servers-loopback", "1.8.4",
       [root, d] { return webfiles::ApplyLANStateToAllWebServers(root, d); }},
      // 1.8.5: the forwarded request's scheme and a direct request's own
      // port for nginx; .user.ini refused by Apache.
      {"https-forwarding", "1.8.5",
       [root, d] { return webfiles::EnsureHTTPSForwardingForAllWebServers(root, d); }},
      {"apache-main-file", "1.8.5", [d] { return webfiles::BringApacheMainFilesUpToDate(d); }},
      // 1.8.6: Apache takes the client's address from the router's header.
      {"apache-main-file", "1.8.6", [d] { return webfiles::BringApacheMainFilesUpToDate(d); }},
      // Start-up is never cancelled.
      {"backfill-binary-flags", "1.6.4",
       [root] { return runtimes::BackfillLegacyBinaryFlags(root, std::stop_token{}); }},
      {"localhost-cert-ip-sans", "1.7.2", [root] { return EnsureLocalhostCertHasIPSANs(root); }},
  };
}

void RunAll(const fs::path& root, const config::Config& doc) { RunSteps(root, Steps(root, doc)); }

void RunSteps(const fs::path& root, const std::vector<Step>& steps) {
  for (const Step& step : steps) RunOnce(root, step);
}

fs::path MarkerPath(const fs::path& root, std::string_view name, std::string_view version) {
  return root / "conf" / fmt::format("migration-{}-{}.done", name, version);
}

// The marker is written after the step succeeds, so a step cut short or failing runs again from
// its beginning at the next start and has to tolerate that.
void RunOnce(const fs::path& root, const Step& step) {
  const fs::path marker = MarkerPath(root, step.name, step.version);
  std::error_code ec;
  const fs::file_status found = fs::status(marker, ec);
  if (!ec && fs::exists(found)) return;  // done in an earlier run
  // A missing marker, or a missing conf folder, reports exactly this error and lets the step run.
  // Any other error leaves open whether it ran before.
  if (ec != std::errc::no_such_file_or_directory) {
    // Running it again could undo what the user changed since.
    log::Printf("warn: {} migration skipped: cannot check its marker: {}", step.name,
                ErrnoError("stat " + marker.string(), ec.value()).message());
    return;
  }

  if (auto s = step.run(); !s) {
    log::Printf("{} migration failed: {}", step.name, s.error().message());
    return;
  }

  if (auto s = platform::MakeDirs(marker.parent_path()); !s) {
    log::Printf("failed to create migration marker dir: {}", s.error().message());
    return;
  }
  if (auto s = platform::WriteFileAtomic(marker, kMarkerText, 0644); !s) {
    log::Printf("failed to write migration marker: {}", s.error().message());
  }
  log::Printf("{} migration completed for {}", step.name, step.version);
}

// Hands failures back instead of logging them, so the caller decides what a missing marker means.
Status MarkDatabaseSecured(const fs::path& root, std::string_view id) {
  const fs::path marker = DatabaseSecuredMarker(root, id);
  if (auto s = platform::MakeDirs(marker.parent_path()); !s) {
    return Fail(s.error().Wrap("create migration marker dir"));
  }
  if (auto s = platform::WriteFileAtomic(marker, kMarkerText, 0644); !s) {
    return Fail(s.error().Wrap("write migration marker"));
  }
  return {};
}

Status SecureDatabaseInstances(const fs::path& root, const config::Config& doc) {
  if (root.empty()) return {};
  const fs::path password_file = root / dbengine::kDatabasePasswordFile;
  // Failures are gathered so that one broken instance does not keep the rest from being secured.
  std::vector<std::string> left;
  for (const config::DatabaseInstance& db : doc.databases) {
    std::error_code ec;
    // A marker that cannot be checked counts as absent here, unlike in RunOnce: the instance is
    // secured again rather than passed over.
    if (fs::exists(DatabaseSecuredMarker(root, db.id), ec)) continue;
    if (auto s = dbengine::SecureDatabaseInstance(db, password_file); !s) {
      log::Printf("warn: database {} not secured yet: {}", db.id, s.error().message());
      left.push_back(db.id);
      continue;
    }
    // Without its marker it is only secured once more at the next start.
    if (auto s = MarkDatabaseSecured(root, db.id); !s) {
      log::Printf("failed to {}", s.error().message());
    }
  }
  if (left.empty()) return {};
  std::string ids;
  for (const std::string& id : left) ids += (ids.empty() ? "" : ", ") + id;
  // Failing keeps RunOnce from marking the whole step done, so the next start comes back for these
  // ids, listed as in "db-a, db-c".
  return Fail(ErrorKind::kInternal, "database instances not secured yet: " + ids);
}

Status EnsureLocalhostCertHasIPSANs(const fs::path& root) {
  if (root.empty()) return {};
  const fs::path dir = root / "certs" / "domains" / "localhost";
  const fs::path cert_file = dir / "cert.pem";
  auto text = platform::ReadFile(cert_file);
  // A missing or unreadable certificate counts as success: there is nothing to replace.
  if (!text) return {};
  const std::string der = FirstPemBlock(*text);
  auto cert = der.empty() ? nullptr : ParseCertificate(der);
  // Failed parsing leaves entries in OpenSSL's per-thread error queue, where a later, unrelated
  // call could take them for its own.
  ERR_clear_error();
  if (!cert) return {};
  if (HasLoopbackIPSAN(cert.get())) return {};

  log::Print(
      "migration: existing localhost TLS cert is missing IP SANs, removing so it regenerates");
  // The certificate goes first: if it cannot be removed, the key stays too and the pair remains
  // whole.
  if (auto s = RemoveIfPresent(cert_file); !s) return s;
  return RemoveIfPresent(dir / "key.pem");
}

}  // namespace zentrova::migrations
