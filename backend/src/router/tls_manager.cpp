#include "router/tls_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "base/text.h"
#include "config/records.h"
#include "platform/files.h"
#include "router/internal.h"

namespace zentrova::router {
namespace {

namespace fs = std::filesystem;

bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// "a.b.c" -> "b.c"; none for fewer than three labels.
std::string WildcardParent(const std::string& name) {
  if (std::count(name.begin(), name.end(), '.') < 2) return "";
  return name.substr(name.find('.') + 1);
}

}  // namespace

std::vector<std::string> CollectConfiguredTLSHosts(const config::Config& cfg) {
  std::set<std::string> hosts{"localhost"};
  for (const auto& site : cfg.sites) {
    if (!site.ssl.enabled) continue;
    for (const auto& domain : site.domains) {
      std::string host = NormalizeTLSHost(domain);
      if (!host.empty()) hosts.insert(std::move(host));
    }
  }
  return {hosts.begin(), hosts.end()};
}

TLSManager::TLSManager(fs::path app_root, const TLSManagerOptions& options)
    : app_root_(std::move(app_root)),
      ca_cert_path_(app_root_ / kCAFolder / kCACertFile),
      ca_key_path_(app_root_ / kCAFolder / kCAKeyFile),
      now_(options.now ? options.now : Clock([] { return std::chrono::system_clock::now(); })),
      options_(options),
      table_(std::make_shared<const Table>()) {}

TLSManager::~TLSManager() = default;  // the check's thread is joined first

Result<std::shared_ptr<TLSManager>> NewTLSManager(const config::Config& cfg,
                                                  const TLSManagerOptions& options) {
  fs::path root(std::string(TrimSpace(cfg.preferences.approot)));
  if (root.empty()) root = options.default_root;
  if (root.empty()) return Fail(ErrorKind::kInternal, "TLS manager: no root folder");
  auto mgr = std::make_shared<TLSManager>(std::move(root), options);
  // A failure is kept (Problem) and tried again by the check.
  (void)mgr->SyncFromConfig(cfg);
  mgr->keeper_ = std::jthread([m = mgr.get()](std::stop_token stop) { m->Keep(stop); });
  return mgr;
}

Result<TLSManager::Authority> TLSManager::EnsureCALocked() {
  const TimePoint now = now_();
  Authority what = Authority::kUnchanged;
  std::string why;
  auto make = [&]() -> Status {
    work_mu_.AssertHeld();  // called only below, under the caller's lock
    if (auto st = platform::MakeDirs(ca_cert_path_.parent_path()); !st) return st;
    if (ca_.keys) {
      // The one in use is about to end: a running agent renews it.
      why = "it was about to end";
      what = Authority::kReplaced;
      auto created = CreateCA(ca_cert_path_, ca_key_path_, now);
      if (!created) return Fail(std::move(created.error()));
      ca_ = std::move(*created);
      return {};
    }
    const bool have_cert = IsRegularFile(ca_cert_path_);
    const bool have_key = IsRegularFile(ca_key_path_);
    if (have_cert && have_key) {
      auto loaded = LoadCA(ca_cert_path_, ca_key_path_);
      Status usable = loaded ? CheckCA(*loaded, kRenewalMargin, now) : Fail(loaded.error());
      if (usable) {
        ca_ = std::move(*loaded);
        what = Authority::kLoaded;
        return {};
      }
      why = usable.error().message();
    } else if (have_cert || have_key) {
      why = have_cert ? "its key is missing" : "its certificate is missing";
    }
    auto created = CreateCA(ca_cert_path_, ca_key_path_, now);
    if (!created) return Fail(std::move(created.error()));
    ca_ = std::move(*created);
    what = why.empty() ? Authority::kMade : Authority::kReplaced;
    return {};
  };
  if (ca_.keys && CheckCA(ca_, kRenewalMargin, now)) return Authority::kUnchanged;
  Status made = make();
  std::string failure = made ? "" : made.error().message();
  bool changed = false;
  {
    WriterLock lock(mu_);
    changed = failure != authority_failure_;
    authority_failure_ = failure;
    has_authority_ = ca_.keys != nullptr;
  }
  if (!made) {
    if (changed) log::Printf("warn: tls: certificate authority: {}", failure);
    return Fail(std::move(made.error()));
  }
  if (what == Authority::kReplaced) {
    // Every HTTPS site's certificate is issued again from it; the caller is
    // told, for the hosts helper to trust it.
    log::Printf(
        "WARNING: tls: the local certificate authority in {} was unusable ({}): a new one was "
        "made; browsers trust it once the hosts helper has run",
        ca_cert_path_.parent_path().string(), why);
  } else if (changed) {
    log::Print("tls: the local certificate authority is available again");
  }
  return what;
}

void TLSManager::TellAuthority(Authority what) const {
  if (what == Authority::kUnchanged || !options_.on_authority) return;
  options_.on_authority(ca_cert_path_, what == Authority::kReplaced);
}

Status TLSManager::SyncFromConfig(const config::Config& cfg) {
  std::vector<std::string> hosts = CollectConfiguredTLSHosts(cfg);
  Authority told = Authority::kUnchanged;
  Status result;
  {
    MutexLock work(work_mu_);
    hosts_ = hosts;
    auto ca = EnsureCALocked();
    if (!ca) return Fail(std::move(ca.error()).Wrap("certificate authority"));
    told = *ca;
    result = SyncLocked(hosts, Reload::kAll);
  }
  TellAuthority(told);
  return result;
}

Status TLSManager::Recheck() {
  Authority told = Authority::kUnchanged;
  Status result;
  {
    MutexLock work(work_mu_);
    auto ca = EnsureCALocked();
    if (!ca) return Fail(std::move(ca.error()).Wrap("certificate authority"));
    told = *ca;
    // A new authority: every certificate is read again and the old
    // authority's issued anew.
    result = SyncLocked(hosts_, told == Authority::kUnchanged ? Reload::kDueOnly : Reload::kAll);
  }
  TellAuthority(told);
  return result;
}

bool TLSManager::Good(const Entry& entry, TimePoint now) const {
  return entry.cert && now >= entry.valid_from && now < entry.renew_at;
}

Status TLSManager::SyncLocked(const std::vector<std::string>& hosts, Reload reload) {
  const TimePoint now = now_();
  std::shared_ptr<const Table> old;
  std::map<std::string, std::string> old_failures;
  {
    ReaderLock lock(mu_);
    old = table_;
    old_failures = failures_;
  }
  // Built aside: handshakes go on with the old table meanwhile.
  auto next = std::make_shared<Table>();
  if (reload == Reload::kDueOnly) *next = *old;  // names issued by handshakes stay
  std::map<std::string, std::string> failures;
  Status first;
  for (const auto& host : hosts) {
    auto it = old->find(host);
    const Entry* had = it == old->end() ? nullptr : &it->second;
    if (reload == Reload::kDueOnly && had != nullptr && Good(*had, now) &&
        IssuedBy(*had->cert, ca_)) {
      continue;
    }
    auto entry = EnsureDomainCert(host);
    if (!entry) {
      failures[host] = entry.error().message();
      if (first) first = Fail(std::move(entry.error()).Wrap("certificate for " + host));
      if (had != nullptr) (*next)[host] = *had;  // served as before
      continue;
    }
    // The same pair as before keeps its object: the I/O threads keep their
    // decoded copies of it.
    if (had != nullptr && had->cert->cert_pem == entry->cert->cert_pem &&
        had->cert->key_pem == entry->cert->key_pem) {
      entry->cert = had->cert;
    }
    (*next)[host] = std::move(*entry);
  }
  if (reload == Reload::kAll) {
    // Hosts no longer configured go; "localhost" always stays.
    if (auto it = old->find("localhost"); it != old->end() && !next->contains("localhost")) {
      (*next)["localhost"] = it->second;
    }
  }
  for (const auto& [host, error] : failures) {
    if (auto was = old_failures.find(host); was == old_failures.end() || was->second != error) {
      log::Printf("warn: tls: certificate for {}: {}", host, error);
    }
  }
  for (const auto& [host, error] : old_failures) {
    if (!failures.contains(host) && next->contains(host)) {
      log::Printf("tls: certificate for {} is in place again", host);
    }
  }
  {
    WriterLock lock(mu_);
    table_ = std::move(next);
    failures_ = std::move(failures);
  }
  return first;
}

fs::path TLSManager::DomainFolder(const std::string& host) const {
  return app_root_ / kDomainsFolder / SanitizeHostForFilename(host);
}

Result<TLSManager::Entry> TLSManager::EnsureDomainCert(std::string_view raw_host) {
  std::string host = NormalizeTLSHost(raw_host);
  if (host.empty()) return Fail(ErrorKind::kBadInput, "empty TLS host");
  // A name whose folder would be the domains folder or its parent, or that
  // the file system cannot hold, gets no files.
  std::string folder = SanitizeHostForFilename(host);
  if (folder == "." || folder == ".." || folder.find('\0') != std::string::npos) {
    return Fail(ErrorKind::kBadInput, "invalid TLS host " + text::Quote(host));
  }
  fs::path dir = DomainFolder(host);
  fs::path cert_file = dir / "cert.pem";
  fs::path key_file = dir / "key.pem";
  const TimePoint now = now_();

  auto issue = [&]() -> Status {
    work_mu_.AssertHeld();  // called only below, under the caller's lock
    if (auto st = platform::MakeDirs(dir); !st) return st;
    return IssueDomainCert(ca_, host, cert_file, key_file, now);
  };

  bool need_new = true;
  if (IsRegularFile(cert_file) && IsRegularFile(key_file)) {
    // Not yet valid (issued while the clock ran ahead), ending, for another
    // name: a new one.
    auto valid = CertStillValidForHost(cert_file, host, kRenewalMargin, now);
    // Issued by an authority made before this one (a damaged or renewed
    // one): no browser that trusts the current one accepts it.
    auto ours = IssuedBy(cert_file, ca_);
    need_new = !valid || !*valid || !ours || !*ours;
  }
  if (need_new) {
    if (auto st = issue(); !st) return Fail(std::move(st.error()));
  }
  auto pair = LoadX509KeyPair(cert_file, key_file);
  if (!pair && !need_new) {
    // A current certificate beside a damaged or foreign key: a new pair.
    if (auto st = issue(); !st) return Fail(std::move(st.error()));
    pair = LoadX509KeyPair(cert_file, key_file);
  }
  if (!pair) return Fail(std::move(pair.error()));
  auto validity = ValidityOf(**pair);
  if (!validity) return Fail(std::move(validity.error()));
  return Entry{std::move(*pair), validity->not_before, validity->not_after - kRenewalMargin};
}

const TLSManager::Entry* TLSManager::FindLocked(const std::string& name) const {
  if (std::string parent = WildcardParent(name); !parent.empty()) {
    if (auto it = table_->find(parent); it != table_->end()) return &it->second;
  }
  auto it = table_->find(name);
  return it == table_->end() ? nullptr : &it->second;
}

Result<std::shared_ptr<const HostCertificate>> TLSManager::GetCertificate(std::string_view host) {
  const std::string name = ServerNameOf(host);
  {
    ReaderLock lock(mu_);
    if (const Entry* e = FindLocked(name); e && Good(*e, now_())) return e->cert;
    // Without the authority nothing can be issued; the manager's check
    // makes it (a handshake does no file work for it).
    if (!has_authority_) {
      return Fail(ErrorKind::kUnavailable, "no certificate authority: " + authority_failure_);
    }
  }
  Authority told = Authority::kUnchanged;
  Result<std::shared_ptr<const HostCertificate>> out =
      Fail(ErrorKind::kNotFound, "no TLS certificate available for host " + text::Quote(name));
  {
    MutexLock work(work_mu_);
    // Another handshake may have issued it meanwhile.
    std::string key = name;
    std::shared_ptr<const HostCertificate> had;
    {
      ReaderLock lock(mu_);
      if (const Entry* e = FindLocked(name)) {
        if (Good(*e, now_())) return e->cert;
        had = e->cert;
        // The parent's (wildcard) entry is the one renewed.
        if (std::string parent = WildcardParent(name);
            !parent.empty() && table_->contains(parent)) {
          key = parent;
        }
      }
    }
    // A running agent renews a certificate that is no longer good (and the
    // authority too when it is about to end) without a reload.
    auto ca = EnsureCALocked();
    if (ca) told = *ca;
    auto entry = ca ? EnsureDomainCert(key) : Result<Entry>(Fail(ca.error()));
    if (!entry) {
      if (!had) {
        out = Fail(std::move(entry.error()));
      } else {
        log::Printf("warn: tls: renew {}: {}", key, entry.error().message());
        out = had;
      }
    } else {
      out = entry->cert;
      WriterLock lock(mu_);
      auto next = std::make_shared<Table>(*table_);
      (*next)[key] = std::move(*entry);
      table_ = std::move(next);
      failures_.erase(key);
    }
  }
  TellAuthority(told);
  return out;
}

std::string TLSManager::Problem() const {
  ReaderLock lock(mu_);
  if (!authority_failure_.empty()) return "certificate authority: " + authority_failure_;
  if (failures_.empty()) return "";
  const auto& [host, error] = *failures_.begin();
  std::string text = "certificate for " + host + ": " + error;
  if (failures_.size() > 1) text += fmt::format(" (and {} more)", failures_.size() - 1);
  return text;
}

bool TLSManager::HasAuthority() const {
  ReaderLock lock(mu_);
  return has_authority_;
}

std::vector<std::string> TLSManager::CachedHosts() const {
  ReaderLock lock(mu_);
  std::vector<std::string> hosts;
  for (const auto& entry : *table_) hosts.push_back(entry.first);
  return hosts;
}

void TLSManager::Keep(std::stop_token stop) {
  // A stop request wakes the wait; taking the lock orders the signal after
  // the waiter's last look at the token.
  std::stop_callback wake(stop, [this] {
    MutexLock lock(keeper_mu_);
    keeper_cv_.SignalAll();
  });
  for (;;) {
    const bool failing = !Problem().empty();
    const auto wait = failing ? std::min(options_.retry_interval, options_.check_interval)
                              : options_.check_interval;
    {
      MutexLock lock(keeper_mu_);
      const auto deadline = std::chrono::steady_clock::now() + wait;
      while (!stop.stop_requested()) {
        if (!keeper_cv_.WaitUntil(deadline)) break;
      }
      if (stop.stop_requested()) return;
    }
    (void)Recheck();  // failures are logged and kept for Problem
  }
}

}  // namespace zentrova::router
