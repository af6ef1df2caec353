#pragma once

// The preferred-application operations of the running system: detection of
// the editors and terminals on this machine through the platform's table,
// search path rules and real environment (see detector.h for each contract).
// Stateless beyond the read-only tables: any thread may call them at once;
// every call probes afresh.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/app_info.h"
#include "apps/detector.h"

namespace zentrova::apps {

// The detector over the host's table, search path rules and environment.
const Detector& HostDetector();

std::vector<AppInfo> DetectTerminals();
std::vector<AppInfo> DetectCodeEditors();
std::vector<AppInfo> DetectLogsEditors();

std::optional<KnownApp> RecognizeByExeName(const std::filesystem::path& path);

// `detect` is one of the three detection functions above, matching the kind
// of the stored choice.
Resolution Resolve(std::string_view id, std::string_view name, const std::string& path,
                   const DetectFunction& detect);

// Fills empty choices with defaults; true when it changed any. The
// configuration store calls it after every load, under its lock.
bool SeedPreferredAppDefaults(PreferredApps& apps);
// The same from probes made beforehand, e.g. while the configuration is
// read.
bool SeedPreferredAppDefaults(PreferredApps& apps, const SeedProbes& probes);
SeedProbes ProbeForSeeding();

// Terminal ids in the order of preference (the automatic terminal choice).
const std::vector<std::string>& PreferredTerminalOrder();

// Probes one application by one program name ("" for none) and its
// candidate paths.
AppInfo FindFirst(std::string_view id, std::string_view name, std::string_view program,
                  const std::vector<std::filesystem::path>& candidates);

}  // namespace zentrova::apps
