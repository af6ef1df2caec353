/*
 * Polls the php.ini files that the configured web servers use and makes a running server take up
 * an edited one. A loop takes a configuration snapshot on each round, compares every file's time
 * and size with what it remembered, and gets back the ids of servers whose file changed and then
 * settled. Each id is then applied according to its engine, through a php-cgi restart, a server
 * restart or both. The remembered stamps live only in the loop's watch object, so the first look
 * just sets the baseline.
 */
#include "webengine/php_ini_watch.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "config/by_id.h"
#include "serverctl/serverctl.h"
#include "webengine/internal.h"
#include "webengine/webengine.h"
#include "webfiles/vhosts.h"

namespace zentrova::webengine {
namespace fs = std::filesystem;

fs::path PhpIniOf(const config::WebServerInstance& inst) {
  if (!inst.php.enabled) return {};
  const std::string_view ini = TrimSpace(inst.php.ini_path);
  if (!ini.empty()) return fs::path(ini);
  const std::string_view bin = TrimSpace(inst.php.bin_path);
  if (bin.empty()) return {};
  return fs::path(bin).parent_path() / "php.ini";
}

// Both reads must succeed: a file that vanishes between them counts as absent, not as half a
// stamp.
std::optional<PhpIniWatch::Stamp> PhpIniWatch::StampOf(const fs::path& file) {
  std::error_code ec;
  Stamp stamp;
  stamp.written = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  stamp.size = fs::file_size(file, ec);
  if (ec) return std::nullopt;
  return stamp;
}

std::vector<std::string> PhpIniWatch::Look(const config::Config& doc) {
  std::map<fs::path, std::vector<std::string>> readers;
  for (const config::WebServerInstance& web : doc.web_servers) {
    const fs::path ini = PhpIniOf(web);
    // Normalised paths let servers that share one php.ini share one entry, so a single change
    // reports them all.
    if (!ini.empty()) readers[ini.lexically_normal()].push_back(web.id);
  }
  std::vector<std::string> changed;
  std::map<fs::path, Seen> files;
  for (const auto& [ini, ids] : readers) {
    const std::optional<Stamp> now = StampOf(ini);
    auto known = files_.find(ini);
    Seen seen{.applied = now, .pending = std::nullopt};
    // A change is reported only once two looks in a row see the same stamp, so a half-written file
    // is not applied. With stamps A, B, C, C, the looks at B and the first C only set pending, and
    // the second C reports and becomes applied. A missing file resets the entry, and its next
    // stamp is a new baseline.
    if (known != files_.end() && known->second.applied && now && now != known->second.applied) {
      if (known->second.pending == now) {
        changed.insert(changed.end(), ids.begin(), ids.end());
      } else {
        seen = {.applied = known->second.applied, .pending = now};
      }
    }
    files.emplace(ini, seen);
  }
  // Files no web server reads any more are forgotten.
  files_ = std::move(files);
  return changed;
}

Status ApplyPhpIniChange(config::Store& config, State& state, const std::string& web_id,
                         proxyctl::ProxyControl* proxy) {
  auto inst = config::FindById<config::WebServerInstance>(config, web_id);
  if (!inst) return Fail(std::move(inst.error()));
  switch (EngineOf(*inst)) {
    case Engine::kApache: {
      auto port = ParseListenPort(inst->config_path);
      if (!port) return {};
      // A stopped server, or a port held by another program, is left alone and counts as success.
      if (!serverctl::IsInstanceServer(state.started(), kKind, inst->id,
                                       serverctl::HolderOf(*port))) {
        return {};
      }
      return Restart(config, state, web_id, proxy);
    }
    case Engine::kNginx: {
      {
        MutexLock lock(state.InstanceLock(web_id));
        // The instance as it is now, under its lock.
        auto current = config::FindById<config::WebServerInstance>(config, web_id);
        if (!current) return Fail(std::move(current.error()));
        if (auto s = RestartPhpCgi(config, state, *current); !s) return s;
      }
      // nginx's limit of request bodies follows post_max_size: its server
      // blocks are written again, and a running nginx of ours reloads them.
      const std::shared_ptr<const config::Config> doc = config.Published();
      // This points into the document, which the shared pointer above keeps alive.
      const auto* web = config::FindIn<config::WebServerInstance>(*doc, web_id);
      if (!web) return {};
      auto written = webfiles::BringWebServerVHostsInLine(config.AppRoot(), *doc, *web);
      if (!written) return Fail(std::move(written.error()).Wrap("vhosts"));
      auto port = ParseNginxListenPort(web->config_path, web->ports.http);
      if (!*written || !port ||
          !serverctl::IsInstanceServer(state.started(), kKind, web_id,
                                       serverctl::HolderOf(*port))) {
        return {};
      }
      return Restart(config, state, web_id, proxy);
    }
    case Engine::kOther:
      break;
  }
  return {};
}

void RunPhpIniWatch(config::Store& config, State& state, proxyctl::ProxyControl* proxy,
                    std::stop_token stop, std::chrono::milliseconds interval) {
  PhpIniWatch watch;
  std::mutex mu;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    for (const std::string& id : watch.Look(config.Snapshot())) {
      log::Printf("php.ini of web server {} changed: applying it", id);
      // Look has already recorded the new stamp, so a failure is logged and not retried until the
      // file changes again.
      if (auto s = ApplyPhpIniChange(config, state, id, proxy); !s) {
        log::Printf("warn: web server {}: apply php.ini: {}", id, s.error().message());
      }
    }
    std::unique_lock lock(mu);
    // The predicate is always false, so only the interval's end or a stop request ends the wait.
    wake.wait_for(lock, stop, interval, [] { return false; });
  }
}

}  // namespace zentrova::webengine
