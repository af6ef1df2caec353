#include "analytics/payload.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <map>
#include <set>

#include "base/strings.h"
#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "config/store.h"
#include "runtimes/registry.h"

namespace zentrova::analytics {
namespace bj = boost::json;

namespace {

std::string Normalized(std::string_view s) { return ToLower(TrimSpace(s)); }

// Distinct trimmed, non-empty values, byte-wise ascending.
class VersionSet {
 public:
  void Add(std::string_view v) {
    std::string_view t = TrimSpace(v);
    if (!t.empty()) values_.emplace(t);
  }
  bj::array Json() const {
    bj::array a;
    for (const auto& v : values_) a.emplace_back(v);
    return a;
  }

 private:
  std::set<std::string> values_;  // std::string's order is byte-wise
};

// Counts and versions by a normalised type: every key counted also has a
// version list, empty when none of its instances has a version.
class ByType {
 public:
  void Add(std::string_view type, std::string_view version) {
    std::string key = Normalized(type);
    ++counts_[key];
    versions_[key].Add(version);
  }
  bj::object Counts() const {
    bj::object o;
    for (const auto& [k, n] : counts_) o[k] = n;
    return o;
  }
  bj::object Versions() const {
    bj::object o;
    for (const auto& [k, v] : versions_) o[k] = v.Json();
    return o;
  }

 private:
  std::map<std::string, int64_t> counts_;
  std::map<std::string, VersionSet> versions_;
};

bool Counts(const runtimes::Binary& b) {
  std::string status = Normalized(b.status);
  return status.empty() || status == "installed";
}

}  // namespace

std::string DailyID(std::string_view daily_random_id, Clock::time_point at) {
  if (daily_random_id.empty()) return "";
  const text::CivilTime t = text::ToCivil(at, text::Zone::kUTC);
  const std::string input =
      fmt::format("{}|{:04}-{:02}-{:02}", daily_random_id, t.year, t.month, t.day);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < size && hex.size() < 32; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex.substr(0, 32);
}

bj::object BuildPayload(const config::Config& config, const runtimes::Binaries& binaries,
                        const State& state, Clock::time_point at, std::string_view app_version) {
  bj::object p;
  p["schema_version"] = 1;
  p["sent_at"] = text::FormatRFC3339(at, text::Zone::kUTC, text::Precision::kSeconds);
  p["daily_id"] = DailyID(state.daily_random_id, at);
  if (state.long_term_enabled && !state.install_id.empty()) {
    p["install_id"] = state.install_id;
  } else {
    p["install_id"] = nullptr;
  }
  p["app"] = bj::object{{"version", app_version}};

  int64_t with_ssl = 0;
  VersionSet node_used;
  for (const auto& s : config.sites) {
    if (s.ssl.enabled) ++with_ssl;
    if (s.node.enabled) node_used.Add(s.node.version);
  }
  bj::object sites;
  sites["count"] = static_cast<int64_t>(config.sites.size());
  sites["with_ssl"] = with_ssl;
  p["sites"] = std::move(sites);

  ByType web;
  int64_t web_running = 0, linked = 0;
  VersionSet php_configured;
  for (const auto& w : config.web_servers) {
    web.Add(w.type, w.version);
    if (w.last_running) ++web_running;
    if (w.php.enabled) php_configured.Add(w.php.version);
    if (!TrimSpace(w.mail_server_id).empty()) ++linked;
  }
  bj::object web_servers;
  web_servers["count"] = static_cast<int64_t>(config.web_servers.size());
  web_servers["last_running"] = web_running;
  web_servers["by_type"] = web.Counts();
  web_servers["versions"] = web.Versions();
  p["web_servers"] = std::move(web_servers);

  VersionSet php_installed, node_installed;
  std::map<std::string, int64_t> by_kind;
  int64_t installed = 0, managed = 0, custom = 0, user_supplied = 0;
  for (const auto& b : binaries) {
    if (!Counts(b)) continue;
    ++installed;
    const std::string kind = Normalized(b.kind);
    ++by_kind[kind];
    if (kind == "php") php_installed.Add(b.version);
    if (kind == "node") node_installed.Add(b.version);
    if (b.managed_by_zentrova) ++managed;
    if (b.is_custom) ++custom;
    if (!b.managed_by_zentrova && !b.is_custom) ++user_supplied;
  }
  bj::object php;
  php["versions_configured"] = php_configured.Json();
  php["versions_installed"] = php_installed.Json();
  p["php"] = std::move(php);
  bj::object node;
  node["versions_installed"] = node_installed.Json();
  node["versions_used_by_sites"] = node_used.Json();
  p["node"] = std::move(node);

  ByType db;
  int64_t db_running = 0;
  for (const auto& d : config.databases) {
    db.Add(d.type, d.version);
    if (d.last_running) ++db_running;
  }
  bj::object databases;
  databases["count"] = static_cast<int64_t>(config.databases.size());
  databases["last_running"] = db_running;
  databases["by_type"] = db.Counts();
  databases["versions"] = db.Versions();
  p["databases"] = std::move(databases);

  int64_t mail_running = 0;
  VersionSet mail_versions;
  for (const auto& m : config.mail_servers) {
    if (m.last_running) ++mail_running;
    mail_versions.Add(m.version);
  }
  bj::object mail;
  mail["servers"] = static_cast<int64_t>(config.mail_servers.size());
  mail["last_running"] = mail_running;
  mail["versions"] = mail_versions.Json();
  mail["linked_web_servers"] = linked;
  p["mail"] = std::move(mail);

  ByType engines;
  int64_t cache_running = 0;
  for (const auto& c : config.cache_servers) {
    engines.Add(c.engine, c.version);
    if (c.last_running) ++cache_running;
  }
  bj::object cache;
  cache["servers"] = static_cast<int64_t>(config.cache_servers.size());
  cache["last_running"] = cache_running;
  cache["by_engine"] = engines.Counts();
  cache["versions"] = engines.Versions();
  p["cache"] = std::move(cache);

  const config::Preferences& prefs = config.preferences;
  bj::object preferences;
  preferences["lan_enabled"] = prefs.lan.enabled;
  preferences["custom_localhost_enabled"] = prefs.localhost.enabled;
  preferences["restore_previous_services"] = prefs.startup.restore_previous_services;
  preferences["close_action"] = Normalized(prefs.close_action);
  preferences["theme"] = Normalized(prefs.theme);
  preferences["terminal"] = Normalized(prefs.preferred_apps.terminal.id);
  preferences["logs_editor"] = Normalized(prefs.preferred_apps.logs_editor.id);
  preferences["code_editor"] = Normalized(prefs.preferred_apps.code_editor.id);
  p["preferences"] = std::move(preferences);

  bj::object kinds;
  for (const auto& [k, n] : by_kind) kinds[k] = n;
  bj::object bins;
  bins["installed_count"] = installed;
  bins["by_kind"] = std::move(kinds);
  bins["managed_by_zentrova"] = managed;
  bins["custom"] = custom;
  bins["user_supplied"] = user_supplied;
  p["binaries"] = std::move(bins);
  return p;
}

bj::object BuildCurrentPayload(const config::Store& config, const State& state,
                               Clock::time_point at) {
  auto binaries = runtimes::LoadBinariesFileAt(runtimes::BinariesPath(config.AppRoot()));
  return BuildPayload(config.Snapshot(), binaries.value_or(runtimes::Binaries{}), state, at,
                      buildinfo::Get().version);
}

}  // namespace zentrova::analytics
