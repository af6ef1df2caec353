#pragma once

// The sites' logs (<root>/logs/sites/<folder>/access.log and error.log,
// which the web servers write) kept to a bounded size: a log over the bound
// is renamed to <name>.1 (the older ones shifted to .2, ... and the oldest
// beyond the count kept removed), and the web servers of ours that write
// the folder are asked to open their logs again under the same names:
// nginx's master reopens them (SIGUSR1), Apache restarts gracefully (its
// files tested first; one its files fail is left running and says so in
// the log). Nothing is lost: until a server has reopened, it
// writes on into the renamed file; from then on the newest requests are in
// the live file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/records.h"
#include "config/store.h"
#include "webengine/webengine.h"

namespace zentrova::webengine {

struct SiteLogLimits {
  std::uintmax_t max_bytes = 10 * 1024 * 1024;  // a live log over this is rotated
  int kept = 3;                                 // old files kept per log
};

// Renames every log over the bound in the folders under `sites_logs`
// (files named access.log and error.log, not links) as above. Returns the
// names of the folders where a log was rotated; an error only when the
// folder of folders cannot be read (a missing one is none rotated). A
// rename that fails is logged and leaves that log as it was.
Result<std::vector<std::string>> RotateSiteLogs(const std::filesystem::path& sites_logs,
                                                const SiteLogLimits& limits);

// One pass: RotateSiteLogs over <root>/logs/sites, then each running web
// server of ours that writes one of the rotated folders (the sites bound to
// it, its custom localhost; every running one when a folder belongs to no
// site) opens its logs again, under its instance lock. Failures are logged.
// `state` is the engine's (webengine.h).
void RotateSiteLogsOnce(config::Store& config, State& state, const SiteLogLimits& limits = {});

// RotateSiteLogsOnce every `interval` until `stop` is requested; returns
// then. Runs on the caller's thread; `state` must outlive it.
void RunSiteLogRotation(config::Store& config, State& state, std::stop_token stop,
                        std::chrono::milliseconds interval = std::chrono::seconds(10),
                        SiteLogLimits limits = {});

}  // namespace zentrova::webengine
