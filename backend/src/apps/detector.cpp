/*
 * Turns table rows into probed AppInfo records, then uses them to resolve stored choices and to
 * fill empty ones. Probe expands a row's candidate paths and hands them with its program names to
 * FindFirst, which tries LookPath for each name before it checks the fixed paths. Resolve and Seed
 * take detection as a callable, so a list is asked for only when a choice needs it.
 */
#include "apps/detector.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/gcc12_string_copies.h"
#include "base/strings.h"

namespace zentrova::apps {
namespace fs = std::filesystem;

namespace {

// The extensions of PATHEXT, lower-cased, each with its leading dot.
std::vector<std::string> PathExtensions(std::string pathext,
                                        const platform::SearchPathRules& rules) {
  char separator = rules.list_separator;
  // The default list is split at semicolons whatever the rules' list separator is, so the
  // separator changes together with the text.
  if (pathext.empty()) {
    pathext = rules.default_pathext;
    separator = ';';
  }
  std::vector<std::string> out;
  for (std::string& ext : Split(pathext, separator)) {
    // Doubled or trailing separators give empty pieces, on which front() would be undefined:
    // "CMD;;.BAT" becomes ".cmd" and ".bat".
    if (ext.empty()) continue;
    if (ext.front() != '.') ext.insert(0, ".");
    out.push_back(ToLower(ext));
  }
  return out;
}

AppChoice ChoiceOf(const AppInfo& app) { return {app.id, app.name, app.exe}; }

// The detected entry of the first id in `order` that is available.
std::optional<AppInfo> FirstAvailable(const std::vector<AppInfo>& detected,
                                      const std::vector<std::string>& order) {
  // The order of `order` decides, not that of `detected`; an id that is missing or unavailable is
  // passed over.
  for (const std::string& id : order) {
    auto it = std::ranges::find(detected, id, &AppInfo::id);
    if (it != detected.end() && it->available) return *it;
  }
  return std::nullopt;
}

}  // namespace

bool FileExists(const fs::path& path) {
  if (path.empty()) return false;
  std::error_code ec;
  // With an error code the call does not throw, so a path that cannot be examined counts as
  // missing.
  fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

Detector::Detector(const AppTable& table, platform::SearchPathRules rules, EnvironmentLookup env)
    : table_(&table), rules_(rules), env_(std::move(env)) {}

std::vector<AppInfo> Detector::DetectTerminals() const {
  std::vector<AppInfo> out;
  for (const AppEntry& entry : table_->terminals) out.push_back(Probe(entry));
  return out;
}

std::vector<AppInfo> Detector::DetectCodeEditors() const {
  std::vector<AppInfo> out;
  for (const AppEntry& entry : table_->code_editors) out.push_back(Probe(entry));
  return out;
}

std::vector<AppInfo> Detector::DetectLogsEditors() const {
  return LogsEditorsWith(DetectLogsEditorsOwn(), DetectCodeEditors());
}

std::vector<AppInfo> Detector::DetectLogsEditorsOwn() const {
  std::vector<AppInfo> out;
  for (const AppEntry& entry : table_->logs_editors) out.push_back(Probe(entry));
  return out;
}

std::vector<AppInfo> Detector::LogsEditorsWith(std::vector<AppInfo> own,
                                               std::vector<AppInfo> code_editors) const {
  std::vector<AppInfo> out = std::move(own);
  // The code editors are probed again as a whole, even those already listed.
  for (AppInfo& app : code_editors) {
    // The search covers the growing result, so an own row wins over a code editor with the same id
    // and keeps its place.
    if (std::ranges::find(out, app.id, &AppInfo::id) == out.end()) out.push_back(std::move(app));
  }
  return out;
}

std::optional<KnownApp> Detector::RecognizeByExeName(const fs::path& path) const {
  // The name is lower-cased before the lookup, so the table's keys must be lower case to be found.
  auto it = table_->known_exe_names.find(ToLower(path.filename().string()));
  if (it == table_->known_exe_names.end()) return std::nullopt;
  return it->second;
}

Resolution Detector::Resolve(std::string_view id, std::string_view name, const std::string& path,
                             const DetectFunction& detect) const {
  if (id.empty()) return {};
  // The stored path is tested before detection, so a choice whose file still exists costs no
  // probing.
  if (FileExists(path)) {
    AppInfo app{std::string(id), std::string(name), true, path};
    if (id == kCustomId) {
      if (auto known = RecognizeByExeName(path)) {
        app.id = known->id;
        app.name = known->name;
      }
    }
    return {std::move(app), ""};
  }
  // A custom choice names a file and not a table row, so once the file is gone there is nothing to
  // detect.
  if (id != kCustomId) {
    for (AppInfo& app : detect()) {
      if (app.id == id && app.available) {
        // The path is copied first because the next line moves `app`, and its exe with it, into
        // the result.
        std::string store = app.exe;
        return {std::move(app), std::move(store)};
      }
    }
  }
  return {};
}

namespace {

// Fills each empty choice with the first available default of what its
// function detects; true when it filled any. Each function is called at
// most once, and only for an empty choice.
bool Seed(PreferredApps& apps, const AppTable& table, const DetectFunction& terminals,
          const DetectFunction& logs_editors, const DetectFunction& code_editors) {
  bool changed = false;
  auto fill = [&changed](AppChoice& choice, const DetectFunction& detect,
                         const std::vector<std::string>& defaults) {
    // Only the id marks a choice as empty; a leftover name or path is overwritten when a default
    // is found and kept otherwise.
    if (!choice.id.empty()) return;
    if (auto app = FirstAvailable(detect(), defaults)) {
      choice = ChoiceOf(*app);
      changed = true;
    }
  };
  fill(apps.terminal, terminals, table.terminal_order);
  fill(apps.logs_editor, logs_editors, table.logs_editor_defaults);
  fill(apps.code_editor, code_editors, table.code_editor_defaults);
  return changed;
}

}  // namespace

bool Detector::SeedPreferredAppDefaults(PreferredApps& apps) const {
  // Each probe searches every PATH folder for every program name; the code
  // editors serve both fills, so they are probed once.
  std::optional<std::vector<AppInfo>> code_editors;
  // Hands out a copy, so the stored list stays whole for the second fill after LogsEditorsWith has
  // moved entries out of its own argument.
  auto code = [&] {
    if (!code_editors) code_editors = DetectCodeEditors();
    return *code_editors;
  };
  return Seed(
      apps, *table_, [this] { return DetectTerminals(); },
      [&] { return LogsEditorsWith(DetectLogsEditorsOwn(), code()); }, code);
}

bool Detector::SeedPreferredAppDefaults(PreferredApps& apps, const SeedProbes& probes) const {
  return Seed(
      apps, *table_, [&] { return probes.terminals; },
      [&] { return LogsEditorsWith(probes.logs_editors, probes.code_editors); },
      [&] { return probes.code_editors; });
}

SeedProbes Detector::ProbeForSeeding() const {
  // The logs editors are kept as their own rows only; Seed's callable merges the code editors in
  // later, so those are not probed twice.
  return {DetectTerminals(), DetectLogsEditorsOwn(), DetectCodeEditors()};
}

AppInfo Detector::FindFirst(std::string_view id, std::string_view name,
                            const std::vector<std::string>& programs,
                            const std::vector<fs::path>& candidates) const {
  AppInfo app{std::string(id), std::string(name), false, ""};
  // Each name is searched through the whole path before the next one, and all names before any
  // candidate.
  for (const std::string& program : programs) {
    if (auto hit = LookPath(program)) {
      app.available = true;
      app.exe = hit->string();
      return app;
    }
  }
  for (const fs::path& candidate : candidates) {
    // A candidate only has to exist: unlike a search path hit, it needs no execute bit.
    if (FileExists(candidate)) {
      app.available = true;
      app.exe = candidate.string();
      return app;
    }
  }
  return app;
}

ZENTROVA_GCC12_STRING_COPIES_BEGIN
std::optional<fs::path> Detector::LookPath(std::string_view program) const {
  if (program.empty()) return std::nullopt;
  std::vector<std::string> names;
  // A name with an extension is taken as given: "tool.exe" is not tried as "tool.exe.exe".
  if (!rules_.try_pathext || fs::path(program).has_extension()) {
    names.emplace_back(program);
  } else {
    for (const std::string& ext : PathExtensions(env_("PATHEXT"), rules_)) {
      names.push_back(std::string(program) + ext);
    }
  }
  for (const std::string& dir : Split(env_("PATH"), rules_.list_separator)) {
    // An empty or relative entry would find programs through the working
    // folder, which anyone who can write there controls.
    if (dir.empty() || !fs::path(dir).is_absolute()) continue;
    // All names are tried in one folder before the next folder, so folder order outranks extension
    // order.
    for (const std::string& file : names) {
      fs::path hit = (fs::path(dir) / file).lexically_normal();
      if (IsProgramFile(hit)) return hit;
    }
  }
  return std::nullopt;
}
ZENTROVA_GCC12_STRING_COPIES_END

AppInfo Detector::Probe(const AppEntry& entry) const {
  // A row marked as not probed is still listed with its id and name, but is never available.
  if (!entry.probed) return {entry.id, entry.name, false, ""};
  std::vector<fs::path> candidates;
  candidates.reserve(entry.candidates.size());
  for (const CandidatePath& candidate : entry.candidates) {
    candidates.push_back(Candidate(candidate));
  }
  return FindFirst(entry.id, entry.name, entry.programs, candidates);
}

fs::path Detector::Candidate(const CandidatePath& candidate) const {
  // An unset variable contributes nothing, so its candidates become relative.
  fs::path path = candidate.env.empty() ? fs::path() : fs::path(env_(candidate.env));
  // Appending an absolute part would discard everything before it, so parts that follow a variable
  // must be relative.
  for (const std::string& part : candidate.parts) path /= part;
  return path.lexically_normal();
}

bool Detector::IsProgramFile(const fs::path& path) const {
  std::error_code ec;
  fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return false;
  if (!rules_.require_exec_bit) return !fs::is_directory(status);
  constexpr fs::perms kAnyExec =
      fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  // One execute bit is enough, whether it is the owner's, the group's or the others'.
  return fs::is_regular_file(status) && (status.permissions() & kAnyExec) != fs::perms::none;
}

}  // namespace zentrova::apps
