/*
 * Builds the usage record as one ordered JSON object. BuildCurrentPayload gathers the current
 * inputs and hands them to BuildPayload, which writes the shared sections in a fixed order,
 * tallying sites, web servers and runtime records on the way. WithEngineSections then weaves in
 * what each engine's build callback makes of the same configuration. Key order is part of the
 * result: an engine places its section by naming a key, so renaming a shared key sends the
 * sections that name it to the end.
 */
#include "analytics/payload.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/text.h"
#include "buildinfo/buildinfo.h"
#include "config/store.h"
#include "runtimes/registry.h"

namespace zentrova::analytics {
namespace bj = boost::json;

namespace {

using serverctl::Normalized;
using serverctl::VersionSet;

// The status is normalized first, so " Installed " counts too; a record with another status, such
// as "broken", adds to no total, kind or version list.
bool Counts(const runtimes::Binary& b) {
  std::string status = Normalized(b.status);
  return status.empty() || status == "installed";
}

// The record with each engine's section after the key it names, engines
// that name the same key in the registry's order; a section whose key is
// not (yet) in the record goes last.
bj::object WithEngineSections(bj::object shared, const config::Config& config,
                              const serverctl::Registry& engines) {
  struct Section {
    std::string key;
    bj::value value;
    std::string after;  // of an engine's section; "" for a shared one
  };
  // The place is searched afresh for each engine, because an insert invalidates the iterators. An
  // engine can therefore also name the section of an engine that comes earlier in the registry.
  std::vector<Section> sections;
  for (auto& kv : shared) sections.push_back({kv.key(), std::move(kv.value()), ""});
  for (const serverctl::EngineEntry& e : engines.All()) {
    if (!e.analytics.build) continue;
    auto at = std::find_if(sections.begin(), sections.end(),
                           [&](const Section& s) { return s.key == e.analytics.after; });
    // Steps past the named section and past those already placed there by the same name: once
    // web_servers stands after sites, a later engine naming sites lands behind web_servers.
    // Without a match `at` stays at the end.
    if (at != sections.end()) {
      ++at;
      while (at != sections.end() && at->after == e.analytics.after) ++at;
    }
    sections.insert(at, {std::string(e.analytics.key), e.analytics.build(config),
                         std::string(e.analytics.after)});
  }
  bj::object out;
  // A key that occurs twice keeps its first position but takes the later value.
  for (auto& s : sections) out[s.key] = std::move(s.value);
  return out;
}

}  // namespace

std::string DailyID(std::string_view daily_random_id, Clock::time_point at) {
  if (daily_random_id.empty()) return "";
  const text::CivilTime t = text::ToCivil(at, text::Zone::kUTC);
  // The date is zero-padded, so 5 January 2026 reads 2026-01-05; another format would change every
  // id.
  const std::string input =
      fmt::format("{}|{:04}-{:02}-{:02}", daily_random_id, t.year, t.month, t.day);
  return Sha256Hex(input).substr(0, 32);
}

bj::object BuildPayload(const config::Config& config, const serverctl::Registry& engines,
                        const runtimes::Binaries& binaries, const State& state,
                        Clock::time_point at, std::string_view app_version) {
  bj::object p;
  p["schema_version"] = 1;
  p["sent_at"] = text::FormatRFC3339(at, text::Zone::kUTC, text::Precision::kSeconds);
  p["daily_id"] = DailyID(state.daily_random_id, at);
  // The key is present either way; a stored id is sent only while long-term is enabled.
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
    // The version of a site whose node is switched off is left out, although the record still
    // holds it.
    if (s.node.enabled) node_used.Add(s.node.version);
  }
  bj::object sites;
  sites["count"] = static_cast<int64_t>(config.sites.size());
  sites["with_ssl"] = with_ssl;
  p["sites"] = std::move(sites);

  // PHP as the web servers are configured with it.
  VersionSet php_configured;
  for (const auto& w : config.web_servers) {
    if (w.php.enabled) php_configured.Add(w.php.version);
  }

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
    // The three origins are not a partition of the installed records: one that is both managed and
    // custom counts in both, so their sum can exceed installed_count.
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
  // std::map iterates in key order, which gives by_kind its byte-wise order.
  for (const auto& [k, n] : by_kind) kinds[k] = n;
  bj::object bins;
  bins["installed_count"] = installed;
  bins["by_kind"] = std::move(kinds);
  bins["managed_by_zentrova"] = managed;
  bins["custom"] = custom;
  bins["user_supplied"] = user_supplied;
  p["binaries"] = std::move(bins);
  return WithEngineSections(std::move(p), config, engines);
}

bj::object BuildCurrentPayload(const config::Store& config, const serverctl::Registry& engines,
                               const State& state, Clock::time_point at) {
  // The runtime records are read from disk on each call; a failed load yields zero counts rather
  // than no payload.
  auto binaries = runtimes::LoadBinariesFileAt(runtimes::BinariesPath(config.AppRoot()));
  return BuildPayload(config.Snapshot(), engines, binaries.value_or(runtimes::Binaries{}), state,
                      at, buildinfo::Get().version);
}

}  // namespace zentrova::analytics
