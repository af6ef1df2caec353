/*
 * Recognises runtimes by folder name and the files inside, and builds their registry records.
 * ScanBinDir lists a folder and passes each usable sub-folder to DetectBinaryFromDir, which picks
 * a rule by name, finds the runtime's root by its marker files and fills the record from the paths
 * that exist there. A program is started only for what the name cannot tell: a missing version, or
 * the npm version. A folder that fits no rule gives no record and no error. Nothing is kept
 * between calls.
 */
#include "runtimes/detect.h"

#include <algorithm>
#include <system_error>

#include "base/log.h"
#include "base/strings.h"
#include "base/text.h"
#include "platform/process.h"
#include "platform/runtime_files.h"
#include "runtimes/php_ini.h"
#include "runtimes/program_files.h"
#include "runtimes/registry.h"
#include "runtimes/rules.h"
#include "runtimes/version.h"

namespace zentrova::runtimes {
namespace {

namespace fs = std::filesystem;

// Sets each path of `rule` to the first of its candidates under `root` that
// exists.
void RecordPaths(const RuntimeRule& rule, const fs::path& root, Binary& b) {
  for (const RecordedPath& path : rule.paths) {
    for (const std::string& rel : path.rels) {
      if (PathExists(root / rel)) {
        // path.field is a pointer to a member of Binary, so the rule decides which string is
        // written. A field without an existing candidate keeps its empty default.
        b.*path.field = (root / rel).string();
        break;
      }
    }
  }
}

}  // namespace

std::optional<fs::path> FindRootWithMarkers(const fs::path& dir,
                                            const std::vector<std::string>& markers) {
  auto has_marker = [&](const fs::path& root) { return AnyExists(root, markers); };
  if (has_marker(dir)) return dir;
  std::vector<fs::path> subdirs;
  std::error_code ec;
  // An error ends the loop without being reported: a folder that cannot be listed counts as one
  // without sub-folders.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // The separate error code keeps one unreadable entry from ending the whole listing.
    if (it->is_directory(type_ec)) subdirs.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the choice repeatable when several sub-folders
  // have a marker.
  std::sort(subdirs.begin(), subdirs.end());
  for (const auto& sub : subdirs) {
    if (has_marker(sub)) return sub;
  }
  return std::nullopt;
}

std::string DetectVersionByCommand(const fs::path& program, const std::vector<std::string>& args,
                                   std::chrono::milliseconds bound) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = args;
  auto result = platform::RunCommand(options, bound, platform::Capture::kCombined);
  if (!result || result->status.signaled() || result->status.code != 0) return "";
  return FirstVersionMatch(result->out);
}

std::optional<Binary> DetectBinaryFromDir(std::string_view name, const fs::path& dir,
                                          PhpIniEdit ini_edit, const fs::path& app_root) {
  const RuntimeRule* rule = RuleForName(name);
  if (!rule) return std::nullopt;
  // A rule without markers is searched by its programs instead. For php-8.3/php-8.3.14-Win32/php
  // the root is the inner folder, and all later paths are built from it.
  std::optional<fs::path> found =
      FindRootWithMarkers(dir, rule->markers.empty() ? rule->programs : rule->markers);
  if (!found) return std::nullopt;
  const fs::path& root = *found;
  if (!rule->required.empty() && !PathExists(root / rule->required)) return std::nullopt;

  Binary b;
  b.kind = std::string(rule->kind);
  b.engine = std::string(rule->engine);
  b.default_port = rule->default_port;
  b.platform = std::string(platform::RuntimePlatformName());
  b.status = "installed";
  b.root_dir = root.string();
  // Version and id come from `name`, not from the root found: php-8.3 with an inner
  // php-8.3.14-Win32 is recorded as 8.3.
  b.version = FirstVersionMatch(name);
  if (!rule->required.empty()) b.config_path = (root / rule->required).string();
  for (const auto& program : rule->programs) {
    if (PathExists(root / program)) {
      b.executable = (root / program).string();
      break;
    }
  }
  // A marker or required file can exist without any of the rule's programs, and such a folder is
  // not a usable runtime.
  if (b.executable.empty()) return std::nullopt;
  RecordPaths(*rule, root, b);

  // Starting a program is the slow path, up to the probe's time bound. A rule without version_args
  // is never asked and ends as "unknown".
  if (b.version.empty() && !rule->version_args.empty()) {
    b.version = DetectVersionByCommand(b.executable, rule->version_args);
  }
  if (rule->extra == ExtraStep::kNpmVersion) {
    for (const auto& npm : platform::NpmLauncherNames()) {
      if (PathExists(root / npm)) {
        b.npm_version = DetectVersionByCommand(root / npm, {"-v"});
        // Only the first launcher that exists is asked; if it gives no answer, npm_version stays
        // empty.
        break;
      }
    }
  }
  if (b.version.empty()) b.version = "unknown";
  b.id = MakeIDFromDirName(name);
  b.managed_by_zentrova = IsOfficialFolderBinary(b);
  // The runtime is detected either way; its php.ini then lacks the fallback
  // log until a later search sets it.
  if (rule->extra == ExtraStep::kPhpFallbackLog && ini_edit == PhpIniEdit::kFallbackLog) {
    if (auto s = EnsurePHPBinaryFallbackLogUnder(app_root, b); !s) {
      log::Printf("warn: runtime {}: set PHP fallback log: {}", b.root_dir, s.error().message());
    }
  }
  return b;
}

Result<Binaries> ScanBinDir(const fs::path& dir, PhpIniEdit ini_edit, const fs::path& app_root) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(ErrorKind::kInternal, "open " + dir.string() + ": " + ErrnoText(ec.value()));
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // A failed step ends the loop just as the last entry does. This check tells them apart, so a
  // partial listing is never returned as complete.
  if (ec) return Fail(ErrorKind::kInternal, "read " + dir.string() + ": " + ErrnoText(ec.value()));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  Binaries out;
  for (const auto& entry : entries) {
    std::error_code type_ec;
    if (!entry.is_directory(type_ec)) continue;
    std::string name = entry.path().filename().string();
    // The registry and the pages hold text: such a name would be stored with
    // its bytes replaced, naming a folder that does not exist.
    if (text::ValidUTF8(name) != name) {
      log::Printf("warn: skipping runtime folder {}: its name is not valid UTF-8",
                  text::Quote(entry.path().string()));
      continue;
    }
    if (auto b = DetectBinaryFromDir(name, entry.path(), ini_edit, app_root))
      out.push_back(std::move(*b));
  }
  return out;
}

}  // namespace zentrova::runtimes
