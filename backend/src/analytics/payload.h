#pragma once

// The usage snapshot: counts, versions and preference values of this
// installation, never names, paths, domains or addresses.

#include <boost/json/object.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "analytics/state.h"
#include "config/records.h"
#include "config/store.h"
#include "runtimes/binary.h"
#include "serverctl/registry.h"

namespace zentrova::analytics {

using Clock = std::chrono::system_clock;

// The first 32 hex digits of SHA-256 over the seed's text, "|" and the UTC
// date of `at` ("2026-12-14"): the same all day, another the next. "" for an
// empty seed.
std::string DailyID(std::string_view daily_random_id, Clock::time_point at);

// The snapshot record, keys in the record's order (schema_version, sent_at,
// daily_id, install_id, app, sites, web_servers, php, node, databases, mail,
// cache, preferences, binaries with the agent's engines). Each engine of
// `engines` gives its own section (serverctl::AnalyticsSection: web_servers,
// databases, mail, cache), placed after the key it names; the record holds
// the sections every installation shares. Types, engines, kinds and preference values
// are trimmed and lower-cased; version lists hold distinct trimmed values in
// byte-wise order; maps are keyed in byte-wise order. Only runtime records
// whose status is empty or "installed" count.
boost::json::object BuildPayload(const config::Config& config, const serverctl::Registry& engines,
                                 const runtimes::Binaries& binaries, const State& state,
                                 Clock::time_point at, std::string_view app_version);

// BuildPayload over a copy of `config`, `engines`, the runtime registry of
// the root folder (missing or unreadable: none) and the build's version.
boost::json::object BuildCurrentPayload(const config::Store& config,
                                        const serverctl::Registry& engines, const State& state,
                                        Clock::time_point at);

}  // namespace zentrova::analytics
