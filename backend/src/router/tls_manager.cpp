#include "router/tls_manager.h"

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

TLSManager::TLSManager(fs::path app_root, Clock now)
    : app_root_(std::move(app_root)),
      ca_cert_path_(app_root_ / kCAFolder / kCACertFile),
      ca_key_path_(app_root_ / kCAFolder / kCAKeyFile),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

Result<std::shared_ptr<TLSManager>> NewTLSManager(const config::Config& cfg,
                                                  const TLSManagerOptions& options) {
  fs::path root(std::string(TrimSpace(cfg.preferences.approot)));
  if (root.empty()) root = options.default_root;
  if (root.empty()) return Fail(ErrorKind::kInternal, "TLS manager: no root folder");
  auto mgr = std::make_shared<TLSManager>(std::move(root), options.now);
  auto replaced = mgr->EnsureCA();
  if (!replaced) return Fail(std::move(replaced.error()));
  if (options.on_authority) {
    options.on_authority(mgr->AppRoot() / kCAFolder / kCACertFile, *replaced);
  }
  if (auto st = mgr->SyncFromConfig(cfg); !st) return Fail(std::move(st.error()));
  return mgr;
}

Result<bool> TLSManager::EnsureCA() {
  WriterLock lock(mu_);
  if (auto st = platform::MakeDirs(ca_cert_path_.parent_path()); !st) return Fail(st.error());
  std::string why;
  const bool have_cert = IsRegularFile(ca_cert_path_);
  const bool have_key = IsRegularFile(ca_key_path_);
  if (have_cert && have_key) {
    auto loaded = LoadCA(ca_cert_path_, ca_key_path_);
    Status usable = loaded ? CheckCA(*loaded, kRenewalMargin, now_()) : Fail(loaded.error());
    if (usable) {
      ca_ = std::move(*loaded);
      return false;
    }
    why = usable.error().message();
  } else if (have_cert || have_key) {
    why = have_cert ? "its key is missing" : "its certificate is missing";
  }
  auto created = CreateCA(ca_cert_path_, ca_key_path_, now_());
  if (!created) return Fail(std::move(created.error()));
  ca_ = std::move(*created);
  if (why.empty()) return false;
  // Every HTTPS site's certificate is issued again from it; the caller is
  // told, for the hosts helper to trust it.
  log::Printf(
      "WARNING: tls: the local certificate authority in {} was unusable ({}): a new one was "
      "made; browsers trust it once the hosts helper has run",
      ca_cert_path_.parent_path().string(), why);
  return true;
}

Status TLSManager::SyncFromConfig(const config::Config& cfg) {
  std::vector<std::string> hosts = CollectConfiguredTLSHosts(cfg);
  WriterLock lock(mu_);
  for (const auto& host : hosts) {
    if (auto st = EnsureDomainCertLocked(host); !st) return st;
  }
  std::erase_if(cache_, [&](const auto& entry) {
    return entry.first != "localhost" &&
           !std::binary_search(hosts.begin(), hosts.end(), entry.first);
  });
  return {};
}

fs::path TLSManager::DomainFolder(const std::string& host) const {
  return app_root_ / kDomainsFolder / SanitizeHostForFilename(host);
}

Status TLSManager::EnsureDomainCertLocked(std::string_view raw_host) {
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

  auto issue = [&]() -> Status {
    mu_.AssertHeld();  // called only below, under the caller's lock
    if (auto st = platform::MakeDirs(dir); !st) return st;
    return IssueDomainCert(ca_, host, cert_file, key_file, now_());
  };

  bool need_new = true;
  if (IsRegularFile(cert_file) && IsRegularFile(key_file)) {
    auto valid = CertStillValidForHost(cert_file, host, kRenewalMargin, now_());
    // Issued by an authority made before this one (a damaged or renewed
    // one): no browser that trusts the current one accepts it.
    auto ours = IssuedBy(cert_file, ca_);
    need_new = !valid || !*valid || !ours || !*ours;
  }
  if (need_new) {
    if (auto st = issue(); !st) return st;
  }
  auto pair = LoadX509KeyPair(cert_file, key_file);
  if (!pair && !need_new) {
    // A current certificate beside a damaged or foreign key: a new pair.
    if (auto st = issue(); !st) return st;
    pair = LoadX509KeyPair(cert_file, key_file);
  }
  if (!pair) return Fail(std::move(pair.error()));
  cache_[host] = std::move(*pair);
  if (auto end = CertNotAfter(cert_file)) {
    renew_at_[host] = *end - kRenewalMargin;
  } else {
    renew_at_.erase(host);
  }
  return {};
}

std::shared_ptr<const HostCertificate> TLSManager::FindCachedLocked(const std::string& name) const {
  if (std::string parent = WildcardParent(name); !parent.empty()) {
    if (auto it = cache_.find(parent); it != cache_.end()) return it->second;
  }
  auto it = cache_.find(name);
  return it == cache_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<const HostCertificate>> TLSManager::GetCertificate(std::string_view host) {
  std::string name = ServerNameOf(host);
  {
    ReaderLock lock(mu_);
    if (auto cert = FindCachedLocked(name); cert && !DueLocked(name)) return cert;
  }
  WriterLock lock(mu_);
  // A running agent renews a certificate before it ends, without a reload;
  // the authority too.
  if (DueLocked(name)) {
    if (!CheckCA(ca_, kRenewalMargin, now_())) {
      if (auto created = CreateCA(ca_cert_path_, ca_key_path_, now_())) {
        ca_ = std::move(*created);
        log::Printf("WARNING: tls: the local certificate authority was renewed before its end");
      }
    }
    if (auto st = EnsureDomainCertLocked(name); !st) {
      log::Printf("warn: tls: renew {}: {}", name, st.error().message());
    }
  }
  if (auto it = cache_.find(name); it != cache_.end()) return it->second;
  if (auto st = EnsureDomainCertLocked(name); !st) return Fail(std::move(st.error()));
  if (auto it = cache_.find(name); it != cache_.end()) return it->second;
  return Fail(ErrorKind::kNotFound, "no TLS certificate available for host " + text::Quote(name));
}

bool TLSManager::DueLocked(const std::string& name) const {
  auto it = renew_at_.find(name);
  return it != renew_at_.end() && now_() >= it->second;
}

std::vector<std::string> TLSManager::CachedHosts() const {
  ReaderLock lock(mu_);
  std::vector<std::string> hosts;
  for (const auto& entry : cache_) hosts.push_back(entry.first);
  return hosts;
}

}  // namespace zentrova::router
