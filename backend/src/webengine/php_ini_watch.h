#pragma once

// A php.ini a developer edits takes effect: the php.ini files the web
// servers' PHP reads are looked at every second, and a saved change is
// applied to each running server that reads it (Apache restarts gracefully,
// nginx's php-cgi is started anew). A look costs one stat per file.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "config/store.h"
#include "proxyctl/proxy_control.h"
#include "webengine/webengine.h"

namespace zentrova::webengine {

// The php.ini the instance's PHP reads: its iniPath, else php.ini beside
// its PHP program; empty when PHP is off or names neither.
std::filesystem::path PhpIniOf(const config::WebServerInstance& inst);

// What the looks have seen of each php.ini. Not thread-safe: one watcher
// owns it.
class PhpIniWatch {
 public:
  // Looks at the php.ini of each web server of `doc` and returns the ids of
  // those whose file changed (its modification time or size) before the
  // previous look and not since: a save is then complete, however the editor
  // writes. A file seen for the first time, one that appears and one that
  // goes count as no change (a start that makes php.ini applies it itself).
  std::vector<std::string> Look(const config::Config& doc);

 private:
  struct Stamp {
    std::filesystem::file_time_type written;
    std::uintmax_t size = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  struct Seen {
    std::optional<Stamp> applied;  // what the servers read; nullopt: no file
    std::optional<Stamp> pending;  // a change seen at the last look
  };
  static std::optional<Stamp> StampOf(const std::filesystem::path& file);
  std::map<std::filesystem::path, Seen> files_;
};

// Applies a changed php.ini to the web server `web_id` when the agent's
// server runs for it: Apache rereads it in a graceful restart (Restart);
// for nginx, which reads no php.ini, its php-cgi is stopped and started
// again under the instance's lock (nginx answers 502 for the moment between),
// then its vhosts file is brought in line (its body limit follows
// post_max_size: webfiles::RenderVHosts) and, when that changed it, a
// running nginx of ours restarts (Restart: a reload that keeps the port).
// A server that does not run is left alone: its next start reads the file.
// Errors are those of the restart. `state` is the engine's (webengine.h).
Status ApplyPhpIniChange(config::Store& config, State& state, const std::string& web_id,
                         proxyctl::ProxyControl* proxy);

// Looks (PhpIniWatch) every `interval` and applies each change
// (ApplyPhpIniChange, one server after the other; failures logged) until
// `stop` is requested; returns then. Runs on the caller's thread; `proxy`
// may be null; `state` must outlive the watch.
void RunPhpIniWatch(config::Store& config, State& state, proxyctl::ProxyControl* proxy,
                    std::stop_token stop,
                    std::chrono::milliseconds interval = std::chrono::seconds(1));

}  // namespace zentrova::webengine
