#pragma once

// The certificate manager behind the router's 443 listener: keeps the local
// certificate authority under <root>/certs/ca, issues one certificate per
// host name under <root>/certs/domains/<host folder>, and holds the loaded
// pairs in memory so a handshake for a known name touches no file.
//
// A certificate that cannot be issued or loaded (a full disk, a damaged
// file) costs only its own host: the others are served, the failure is kept
// for the status (Problem) and the host is tried again every
// retry_interval until it works. Every certificate served is valid now:
// one not yet valid (a clock that ran ahead when it was issued) or within
// the renewal margin of its end is issued anew, at each sync, at each
// handshake that finds it so, and by the manager's own check every
// check_interval.
//
// Thread safety: every member may be called from any thread. File work
// (syncs, issuing, the periodic check) is serialised by work_mu_ and builds
// a new certificate table aside, which is swapped in under mu_; a handshake
// takes mu_ for reading only to look its name up, so it never waits for a
// sync or for another host's issuing. A handshake that must issue (a name
// not in the table, a certificate no longer valid) takes work_mu_ itself.
// The manager's check runs on a thread of its own, started by
// NewTLSManager and joined by the destructor.
//
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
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
  // "Now" for issuing and for the validity checks; empty: the system clock.
  Clock now;
  // Called with the authority's certificate file once the manager has
  // loaded or made it (the entry keeps PHP's CA bundle in line with it),
  // and whether it was made anew in place of one that could not be used
  // (damaged, half missing, about to end): the trust stores still hold the
  // old one. Called again when the authority is renewed before its end.
  // Runs on the thread that loaded or made it, with no lock of the manager
  // held.
  std::function<void(const std::filesystem::path& ca_cert, bool replaced)> on_authority;
  // How often the manager checks its certificates against the clock.
  std::chrono::milliseconds check_interval{std::chrono::minutes(2)};
  // How soon a certificate (or the authority) that could not be made is
  // tried again.
  std::chrono::milliseconds retry_interval{std::chrono::seconds(5)};
};

// "localhost" and the normalised non-empty domains of every site with HTTPS
// enabled (routed or not), without duplicates, in ascending byte order.
std::vector<std::string> CollectConfiguredTLSHosts(const config::Config& cfg);

class TLSManager {
 public:
  // Use NewTLSManager.
  TLSManager(std::filesystem::path app_root, const TLSManagerOptions& options);
  ~TLSManager();
  TLSManager(const TLSManager&) = delete;
  TLSManager& operator=(const TLSManager&) = delete;

  // Ensures a current certificate for every configured host (in sorted
  // order; the authority first when there is none yet), reloading each
  // pair from disk, and then drops table entries of hosts no longer
  // configured ("localhost" always stays). A host that fails keeps its
  // previous entry, if any, and does not stop the others; its failure is
  // kept (Problem) until it succeeds. The first failure is returned.
  Status SyncFromConfig(const config::Config& cfg) EXCLUDES(work_mu_, mu_);

  // The periodic check, also run by the manager's own thread: the
  // authority made when there is none, and every host of the last sync
  // whose certificate is missing, failed, not valid now or due for renewal
  // issued anew (the others are not read from disk). The first failure is
  // returned.
  Status Recheck() EXCLUDES(work_mu_, mu_);

  // The certificate for a handshake naming `host` (normalised; "localhost"
  // when empty). A name of three or more labels whose parent is in the
  // table gets the parent's (wildcard) certificate. An entry is returned as
  // it is, the same object each time, while it is valid now and not within
  // the renewal margin of its end; otherwise it is issued anew (and the
  // authority too when it is about to end); a name not in the table is
  // issued (or loaded from disk) now. A certificate on disk that the
  // current authority did not issue is issued anew. Errors: those of
  // issuing or loading ("empty TLS host", "invalid TLS host \"<name>\"",
  // file and OpenSSL errors), "no certificate authority: <its failure>"
  // (kUnavailable, without trying: the periodic check makes it), or "no TLS
  // certificate available for host \"<name>\"".
  Result<std::shared_ptr<const HostCertificate>> GetCertificate(std::string_view host)
      EXCLUDES(work_mu_, mu_);

  // Why HTTPS is not whole: "" when the authority is loaded and every host
  // of the last sync has a certificate; else "certificate authority: <error>"
  // or "certificate for <host>: <error>" (the first failing host, "and <n>
  // more" after it).
  std::string Problem() const EXCLUDES(mu_);

  // Whether the authority is loaded (without it no certificate is served).
  bool HasAuthority() const EXCLUDES(mu_);

  // Fixed at creation.
  const std::filesystem::path& AppRoot() const { return app_root_; }

  // The host names in the table, in ascending order.
  std::vector<std::string> CachedHosts() const EXCLUDES(mu_);

 private:
  friend Result<std::shared_ptr<TLSManager>> NewTLSManager(const config::Config&,
                                                           const TLSManagerOptions&);

  struct Entry {
    std::shared_ptr<const HostCertificate> cert;
    TimePoint valid_from;  // the certificate's start
    TimePoint renew_at;    // its end less the renewal margin
  };
  using Table = std::map<std::string, Entry>;
  // What the authority's step did, for on_authority.
  enum class Authority { kUnchanged, kLoaded, kMade, kReplaced };

  // Loads the authority, or makes a new one when its files are missing, do
  // not load, its key is not its certificate's or it ends within the
  // renewal margin (a replaced authority is logged as a warning). The
  // failure is kept for Problem.
  Result<Authority> EnsureCALocked() REQUIRES(work_mu_) EXCLUDES(mu_);
  // Calls on_authority for what EnsureCALocked did.
  void TellAuthority(Authority what) const;
  // The host's entry from its files, issued anew when they are missing,
  // damaged, not valid now, due, for another name or from another
  // authority. Reads and writes files; holds no table lock.
  Result<Entry> EnsureDomainCert(std::string_view host) REQUIRES(work_mu_) EXCLUDES(mu_);
  // Brings `hosts` up to date (all of them, or only those whose entry is
  // missing or no longer good), swaps the new table in and records the
  // failures; the first is returned.
  enum class Reload { kAll, kDueOnly };
  Status SyncLocked(const std::vector<std::string>& hosts, Reload reload) REQUIRES(work_mu_)
      EXCLUDES(mu_);
  // Whether the entry may be served at `now`.
  bool Good(const Entry& entry, TimePoint now) const;
  std::filesystem::path DomainFolder(const std::string& host) const;
  // The table's entry for `name`: its parent's (wildcard) when present,
  // else its own; null when neither is.
  const Entry* FindLocked(const std::string& name) const REQUIRES_SHARED(mu_);
  void Keep(std::stop_token stop) EXCLUDES(keeper_mu_);

  // Constant after construction.
  const std::filesystem::path app_root_;
  const std::filesystem::path ca_cert_path_;
  const std::filesystem::path ca_key_path_;
  const Clock now_;
  const TLSManagerOptions options_;

  Mutex work_mu_ ACQUIRED_BEFORE(mu_);  // one file job at a time
  CertificateAuthority ca_ GUARDED_BY(work_mu_);
  std::vector<std::string> hosts_ GUARDED_BY(work_mu_);  // the last sync's

  mutable SharedMutex mu_;
  // Replaced whole, never changed in place.
  std::shared_ptr<const Table> table_ GUARDED_BY(mu_);
  bool has_authority_ GUARDED_BY(mu_) = false;
  std::string authority_failure_ GUARDED_BY(mu_);
  std::map<std::string, std::string> failures_ GUARDED_BY(mu_);  // host -> error

  Mutex keeper_mu_;
  CondVar keeper_cv_{keeper_mu_};  // woken by the destructor's stop
  std::jthread keeper_;            // the periodic check; last member: joined first
};

// The root folder is `approot` of the configuration, trimmed, or
// `options.default_root` when that is blank (none: an error, and no
// manager). Creates the authority folder, loads or makes the authority,
// runs SyncFromConfig with the same configuration and starts the periodic
// check. Failures of the authority or of hosts leave a manager that serves
// what it has and tries the rest again (Problem says why).
Result<std::shared_ptr<TLSManager>> NewTLSManager(const config::Config& cfg,
                                                  const TLSManagerOptions& options = {});

}  // namespace zentrova::router
