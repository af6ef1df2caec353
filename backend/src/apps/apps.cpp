/*
 * Forwards the free functions to one process-wide Detector built over the host's table, search
 * path rules and environment. The probing and choosing stay in Detector, where they can also run
 * over other tables.
 */
#include "apps/apps.h"

#include "platform/app_table.h"
#include "platform/system.h"

namespace zentrova::apps {

const Detector& HostDetector() {
  // Built by the first call; C++ lets only one thread initialize a static local, so concurrent
  // first callers share the result. The lambda reads the environment at each lookup, not here.
  static const Detector detector(platform::HostAppTable(),
                                 platform::SearchPathRulesOf(platform::Host()),
                                 [](std::string_view name) { return platform::Environment(name); });
  return detector;
}

std::vector<AppInfo> DetectTerminals() { return HostDetector().DetectTerminals(); }
std::vector<AppInfo> DetectCodeEditors() { return HostDetector().DetectCodeEditors(); }
std::vector<AppInfo> DetectLogsEditors() { return HostDetector().DetectLogsEditors(); }

std::optional<KnownApp> RecognizeByExeName(const std::filesystem::path& path) {
  return HostDetector().RecognizeByExeName(path);
}

Resolution Resolve(std::string_view id, std::string_view name, const std::string& path,
                   const DetectFunction& detect) {
  return HostDetector().Resolve(id, name, path, detect);
}

bool SeedPreferredAppDefaults(PreferredApps& apps) {
  return HostDetector().SeedPreferredAppDefaults(apps);
}

bool SeedPreferredAppDefaults(PreferredApps& apps, const SeedProbes& probes) {
  return HostDetector().SeedPreferredAppDefaults(apps, probes);
}

SeedProbes ProbeForSeeding() { return HostDetector().ProbeForSeeding(); }

const std::vector<std::string>& PreferredTerminalOrder() {
  return HostDetector().PreferredTerminalOrder();
}

AppInfo FindFirst(std::string_view id, std::string_view name, std::string_view program,
                  const std::vector<std::filesystem::path>& candidates) {
  std::vector<std::string> programs;
  // An empty name gives an empty list, so the search path is skipped and only the candidates are
  // probed.
  if (!program.empty()) programs.emplace_back(program);
  return HostDetector().FindFirst(id, name, programs, candidates);
}

}  // namespace zentrova::apps
