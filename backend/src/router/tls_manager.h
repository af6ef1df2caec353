#pragma once

// The certificate manager behind the router's 443 listener: keeps the local
// certificate authority under <root>/certs/ca, issues one certificate per
// host name under <root>/certs/domains/<host folder>, and holds the loaded
// pairs in memory so a handshake for a known name touches no file.
//
// Thread safety: every member may be called from any thread. One
// read-write lock guards the authority and the cache: SyncFromConfig holds
// it for writing for the whole sync (issuing included); GetCertificate takes
// it for reading when the name (or its parent's wildcard) is cached, and for
// writing only to issue, so a missing name is issued at most once.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "config/records.h"
#include "router/ca.h"

namespace zentrova::router {

using Clock = std::function<TimePoint()>;

struct TLSManagerOptions {
  // The root folder when `approot` of the configuration is blank (the
  // entry passes its configuration store's root folder).
  std::filesystem::path default_root;
  // "Now" for issuing and for the renewal check; empty: the system clock.
  Clock now;
  // Called with the authority's certificate file once NewTLSManager has
  // loaded or made it (the entry keeps PHP's CA bundle in line with it),
  // and whether it was made anew in place of one that could not be used
  // (damaged, half missing, about to end): the trust stores still hold the
  // old one.
  std::function<void(const std::filesystem::path& ca_cert, bool replaced)> on_authority;
};

// "localhost" and the normalised non-empty domains of every site with HTTPS
// enabled (routed or not), without duplicates, in ascending byte order.
std::vector<std::string> CollectConfiguredTLSHosts(const config::Config& cfg);

class TLSManager {
 public:
  // Use NewTLSManager.
  TLSManager(std::filesystem::path app_root, Clock now);
  TLSManager(const TLSManager&) = delete;
  TLSManager& operator=(const TLSManager&) = delete;

  // Ensures a current certificate for every configured host (in sorted
  // order) and then drops cache entries of hosts no longer configured
  // ("localhost" always stays). The first error ends the sync and is
  // returned: hosts before it are current, later ones keep their entries and
  // nothing is dropped. Every configured host's pair is reloaded from disk.
  Status SyncFromConfig(const config::Config& cfg) EXCLUDES(mu_);

  // The certificate for a handshake naming `host` (normalised; "localhost"
  // when empty). A name of three or more labels whose parent is cached gets
  // the parent's (wildcard) certificate. A cached entry is returned as it
  // is, the same object each time, until it is within the renewal margin of
  // its end, when it is issued anew (and the authority too when it is about
  // to end); a name not cached is issued (or loaded from disk) now. A
  // certificate on disk that the current authority did not issue is issued
  // anew. Errors: those of issuing or loading ("empty TLS host",
  // "invalid TLS host \"<name>\"", file and OpenSSL errors), or "no TLS
  // certificate available for host \"<name>\"".
  Result<std::shared_ptr<const HostCertificate>> GetCertificate(std::string_view host)
      EXCLUDES(mu_);

  // Fixed at creation.
  const std::filesystem::path& AppRoot() const { return app_root_; }

  // The cached host names in ascending order.
  std::vector<std::string> CachedHosts() const EXCLUDES(mu_);

 private:
  friend Result<std::shared_ptr<TLSManager>> NewTLSManager(const config::Config&,
                                                           const TLSManagerOptions&);

  // Loads the authority, or makes a new one when its files are missing, do
  // not load, its key is not its certificate's or it ends within the
  // renewal margin (a replaced authority is logged as a warning). True when
  // one was there and was replaced. Runs before the manager is shared.
  Result<bool> EnsureCA() EXCLUDES(mu_);
  Status EnsureDomainCertLocked(std::string_view host) REQUIRES(mu_);
  // The cached certificate for `name`: its parent's (wildcard) when
  // cached, else its own; null when neither is.
  std::shared_ptr<const HostCertificate> FindCachedLocked(const std::string& name) const
      REQUIRES_SHARED(mu_);
  std::filesystem::path DomainFolder(const std::string& host) const;
  // Whether the cached certificate of `name` is within the renewal margin
  // of its end.
  bool DueLocked(const std::string& name) const REQUIRES_SHARED(mu_);

  // Constant after construction.
  const std::filesystem::path app_root_;
  const std::filesystem::path ca_cert_path_;
  const std::filesystem::path ca_key_path_;
  const Clock now_;

  mutable SharedMutex mu_;
  CertificateAuthority ca_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<const HostCertificate>> cache_ GUARDED_BY(mu_);
  // When each cached certificate is renewed: its end less the margin.
  std::map<std::string, TimePoint> renew_at_ GUARDED_BY(mu_);
};

// The root folder is `approot` of the configuration, trimmed, or
// `options.default_root` when that is blank. Creates the authority folder,
// loads or makes the authority, then runs SyncFromConfig with the same
// configuration; any error is returned and no manager is made.
Result<std::shared_ptr<TLSManager>> NewTLSManager(const config::Config& cfg,
                                                  const TLSManagerOptions& options = {});

}  // namespace zentrova::router
