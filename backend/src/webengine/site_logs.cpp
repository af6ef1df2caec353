#include "webengine/site_logs.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "base/log.h"
#include "base/strings.h"
#include "platform/process.h"
#include "platform/server_traits.h"
#include "serverctl/serverctl.h"
#include "webengine/internal.h"
#include "webfiles/vhosts.h"

namespace zentrova::webengine {
namespace {
namespace fs = std::filesystem;

constexpr const char* kSiteLogNames[] = {"access.log", "error.log"};

fs::path Numbered(const fs::path& log, int n) {
  return fs::path(log.string() + "." + std::to_string(n));
}

// Shifts <log>.1.. up by one (the one past `kept` goes) and renames the
// live log to <log>.1. Only regular files are renamed or removed.
Status Rotate(const fs::path& log, int kept) {
  std::error_code ec;
  const fs::path oldest = Numbered(log, kept);
  if (fs::is_regular_file(fs::symlink_status(oldest, ec))) {
    if (!fs::remove(oldest, ec) && ec) {
      return Fail(ErrorKind::kInternal, "remove " + oldest.string() + ": " + ec.message());
    }
  }
  for (int n = kept - 1; n >= 1; --n) {
    const fs::path from = Numbered(log, n);
    if (!fs::is_regular_file(fs::symlink_status(from, ec))) continue;
    fs::rename(from, Numbered(log, n + 1), ec);
    if (ec) return Fail(ErrorKind::kInternal, "rename " + from.string() + ": " + ec.message());
  }
  fs::rename(log, Numbered(log, 1), ec);
  if (ec) return Fail(ErrorKind::kInternal, "rename " + log.string() + ": " + ec.message());
  return {};
}

// Asks the running server of ours of `inst` to open its logs again.
Status Reopen(const config::Store& config, State& state, const config::WebServerInstance& inst) {
  MutexLock lock(state.InstanceLock(inst.id));
  const serverctl::PortHolder holder = serverctl::HolderOf(inst.ports.http);
  if (!serverctl::IsInstanceServer(state.started(), kKind, inst.id, holder)) return {};
  if (EngineOf(inst) == Engine::kNginx) return platform::RequestLogReopen(holder.pid);
  if (EngineOf(inst) != Engine::kApache) return {};
  // Apache reopens its logs in a graceful restart, which rereads its files:
  // they are tested first, so that a broken file never ends the server.
  auto restarted = RestartApacheGracefully(config, state, inst);
  if (!restarted) return Fail(std::move(restarted.error()));
  if (*restarted) return {};
  // A master this agent did not launch (the last agent did) restarts as it
  // is, once its files pass the same test.
  if (auto s = ApacheConfigTestOf(inst, platform::SitesPhpAccount(config.AppRoot())); !s) {
    return Fail(std::move(s.error()).Wrap("the running server was left running"));
  }
  return platform::RequestGracefulRestart(holder.pid);
}

}  // namespace

Result<std::vector<std::string>> RotateSiteLogs(const fs::path& sites_logs,
                                                const SiteLogLimits& limits) {
  std::vector<std::string> rotated;
  std::error_code ec;
  fs::directory_iterator folders(sites_logs, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return rotated;
    return Fail(ErrorKind::kInternal, "read " + sites_logs.string() + ": " + ec.message());
  }
  for (const auto& folder : folders) {
    if (!folder.is_directory(ec) || folder.is_symlink(ec)) continue;
    bool any = false;
    for (const char* name : kSiteLogNames) {
      const fs::path log = folder.path() / name;
      const auto status = fs::symlink_status(log, ec);
      if (ec || !fs::is_regular_file(status)) continue;
      const std::uintmax_t size = fs::file_size(log, ec);
      if (ec || size <= limits.max_bytes) continue;
      if (auto s = Rotate(log, std::max(limits.kept, 1)); !s) {
        log::Printf("warn: site logs: {}", s.error().message());
        continue;
      }
      any = true;
    }
    if (any) rotated.push_back(folder.path().filename().string());
  }
  std::ranges::sort(rotated);
  return rotated;
}

void RotateSiteLogsOnce(config::Store& config, State& state, const SiteLogLimits& limits) {
  auto rotated = RotateSiteLogs(config.AppRoot() / "logs" / "sites", limits);
  if (!rotated) {
    log::Printf("warn: site logs: {}", rotated.error().message());
    return;
  }
  if (rotated->empty()) return;
  const config::Config doc = config.Snapshot();
  // Which web servers write which folder (the vhost files' rule).
  std::map<std::string, std::set<std::string>> writers;
  for (const auto& site : doc.sites) {
    // The folder of the site's first domain that is not blank.
    auto primary = std::ranges::find_if(site.domains,
                                        [](const std::string& d) { return !TrimSpace(d).empty(); });
    if (primary == site.domains.end()) continue;
    writers[webfiles::SafeLogFolderName(*primary)].insert(site.web_server_id);
  }
  if (doc.preferences.localhost.enabled) {
    writers["localhost"].insert(std::string(TrimSpace(doc.preferences.localhost.web_server_id)));
  }
  std::set<std::string> reopen;
  bool everyone = false;
  for (const auto& folder : *rotated) {
    log::Printf("site logs: rotated the logs of {}", folder);
    auto it = writers.find(folder);
    if (it == writers.end()) {
      everyone = true;
      continue;
    }
    reopen.insert(it->second.begin(), it->second.end());
  }
  for (const auto& web : doc.web_servers) {
    if (!everyone && !reopen.contains(web.id)) continue;
    if (auto s = Reopen(config, state, web); !s) {
      log::Printf("warn: site logs: web server {}: reopen its logs: {}", web.id,
                  s.error().message());
    }
  }
}

void RunSiteLogRotation(config::Store& config, State& state, std::stop_token stop,
                        std::chrono::milliseconds interval, SiteLogLimits limits) {
  std::mutex mu;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    RotateSiteLogsOnce(config, state, limits);
    std::unique_lock lock(mu);
    wake.wait_for(lock, stop, interval, [] { return false; });
  }
}

}  // namespace zentrova::webengine
