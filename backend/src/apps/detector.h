#pragma once

// Detection of editors and terminals on this machine: each program is looked
// up on the search path, then at its fixed install paths. No registry is read
// and nothing is cached: every call probes afresh. Nothing is started.
//
// A Detector is immutable after construction; any thread may use one at once.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/app_info.h"
#include "platform/app_table.h"
#include "platform/system.h"

namespace zentrova::apps {

// The tables are the platform's: each system's editors and terminals.
using platform::AppEntry;
using platform::AppTable;
using platform::CandidatePath;
using platform::KnownApp;

// Reads an environment variable: its value, or "" when unset.
using EnvironmentLookup = std::function<std::string(std::string_view name)>;

// One of the detection lists (terminals, logs editors or code editors).
using DetectFunction = std::function<std::vector<AppInfo>()>;

// A stored choice resolved to a program that can be started.
struct Resolution {
  AppInfo app;  // empty (available false) when nothing was found
  // The detected program's path when the stored path was gone and detection
  // found the program elsewhere: the caller stores it as the choice's path.
  std::string path_to_store;
  bool operator==(const Resolution&) const = default;
};

// True when `path` is not empty and names an existing entry that is not a
// folder (links followed).
bool FileExists(const std::filesystem::path& path);

// What the seeding of preferred applications fills from: the terminals,
// the logs editors' own rows and the code editors, each probed as the
// Detect functions do.
struct SeedProbes {
  std::vector<AppInfo> terminals;
  std::vector<AppInfo> logs_editors;
  std::vector<AppInfo> code_editors;
};

class Detector {
 public:
  // `table` must outlive the detector. `env` is read at every probe.
  Detector(const AppTable& table, platform::SearchPathRules rules, EnvironmentLookup env);

  // Every row of the terminal table, in order, each probed.
  std::vector<AppInfo> DetectTerminals() const;
  // Every row of the code-editor table, in order, each probed.
  std::vector<AppInfo> DetectCodeEditors() const;
  // The logs editors' own rows, then every entry of DetectCodeEditors whose
  // id is not yet listed, in its order.
  std::vector<AppInfo> DetectLogsEditors() const;

  // The application a program file belongs to, by the last element of
  // `path`, lower-cased; nullopt when the file name is not known.
  std::optional<KnownApp> RecognizeByExeName(const std::filesystem::path& path) const;

  // Resolves a stored choice:
  //  - an empty id resolves to nothing;
  //  - an existing stored path is used as it is, with the stored id and name
  //    (for a "custom" choice, the known id and name of its file name when
  //    RecognizeByExeName knows it);
  //  - else, unless the id is "custom", the first available entry of
  //    `detect` with the stored id, whose path is also returned for storing;
  //  - else nothing.
  Resolution Resolve(std::string_view id, std::string_view name, const std::string& path,
                     const DetectFunction& detect) const;

  // Fills each choice whose id is empty with the first available application
  // of the table's defaults (terminal order, logs-editor defaults,
  // code-editor defaults): its id, name and program path. A choice with an id
  // is never changed; one with nothing available stays empty. True when at
  // least one choice was filled.
  bool SeedPreferredAppDefaults(PreferredApps& apps) const;
  // The same from probes made beforehand (ProbeForSeeding), which may run
  // before the choices are known.
  bool SeedPreferredAppDefaults(PreferredApps& apps, const SeedProbes& probes) const;
  SeedProbes ProbeForSeeding() const;

  const std::vector<std::string>& PreferredTerminalOrder() const { return table_->terminal_order; }

  // Probes one application: the first of `programs` found on the search path,
  // else the first of `candidates` for which FileExists holds, else not
  // available. The id and name are always the given ones.
  AppInfo FindFirst(std::string_view id, std::string_view name,
                    const std::vector<std::string>& programs,
                    const std::vector<std::filesystem::path>& candidates) const;

  // Looks a program name up on the search path ($PATH) under the rules.
  // Empty and relative entries are skipped: a program reachable only through
  // the working folder is not found.
  std::optional<std::filesystem::path> LookPath(std::string_view program) const;

 private:
  // The logs editors' own rows, each probed.
  std::vector<AppInfo> DetectLogsEditorsOwn() const;
  // `own` (DetectLogsEditorsOwn) followed by the entries of `code_editors`
  // whose ids it lacks (DetectLogsEditors).
  std::vector<AppInfo> LogsEditorsWith(std::vector<AppInfo> own,
                                       std::vector<AppInfo> code_editors) const;
  AppInfo Probe(const AppEntry& entry) const;
  std::filesystem::path Candidate(const CandidatePath& candidate) const;
  bool IsProgramFile(const std::filesystem::path& path) const;

  const AppTable* table_;
  platform::SearchPathRules rules_;
  EnvironmentLookup env_;
};

}  // namespace zentrova::apps
