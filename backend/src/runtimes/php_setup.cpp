#include "runtimes/php_setup.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "base/gcc12_string_copies.h"
#include "base/strings.h"
#include "config/server_path.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/php_files.h"
#include "platform/process.h"
#include "platform/server_traits.h"
#include "runtimes/php_ini.h"

namespace zentrova::runtimes {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kModulesProbeBound = 10s;

re2::StringPiece Piece(std::string_view text) { return re2::StringPiece(text.data(), text.size()); }

// A path as php.ini and php.conf write it: forward slashes.
std::string Slashed(const fs::path& path) { return path.lexically_normal().generic_string(); }

std::string_view Dash(HeaderDash dash) { return dash == HeaderDash::kEnDash ? "\u2013" : "-"; }

// The candidate names of one extension, in the order they are tried.
std::vector<std::string> Candidates(std::string_view name) {
  if (name == "gd") return {"gd", "gd2"};
  return {std::string(name)};
}

// The modules an extension needs loaded before it, in load order.
std::vector<std::string_view> Prerequisites(std::string_view name) {
  if (name == "mysqli") return {"mysqlnd"};
  if (name == "pdo_mysql") return {"pdo", "mysqlnd"};
  if (name == "pdo_sqlite") return {"pdo"};
  if (name == "xsl") return {"dom"};
  // Their serializers, which the modules link against.
  if (name == "redis") return {"igbinary", "msgpack"};
  if (name == "memcached") return {"igbinary", "msgpack"};
  return {};
}

// An optionally commented extension line for one of `candidates`, matched on
// a line alone: `^\s*;?\s*extension\s*=\s*["']?(?:php_)?(a|b)(?:\.dll|\.so)?["']?\s*$`.
std::unique_ptr<RE2> ExtensionLine(const std::vector<std::string>& candidates, bool active_only) {
  std::string names;
  for (const auto& c : candidates) {
    if (!names.empty()) names.push_back('|');
    names += RE2::QuoteMeta(Piece(c));
  }
  std::string pattern = "(?i)^\\s*";
  if (!active_only) pattern += ";?\\s*";
  pattern += "extension\\s*=\\s*[\"']?(?:php_)?(?:" + names + ")(?:\\.dll|\\.so)?[\"']?\\s*$";
  return std::make_unique<RE2>(pattern);
}

enum class Source { kMissing, kModuleFile, kBuiltIn };

// Where the extension comes from, and the candidate to name.
std::pair<Source, std::string> Locate(const PhpModules& modules, std::string_view name) {
  const std::vector<std::string> candidates = Candidates(name);
  for (const auto& c : candidates) {
    if (modules.built_in.contains(ToLower(c))) return {Source::kBuiltIn, c};
  }
  std::error_code ec;
  for (const auto& c : candidates) {
    for (const fs::path& file : platform::PhpExtensionFiles(c)) {
      if (fs::exists(modules.php_dir / file, ec)) return {Source::kModuleFile, c};
    }
  }
  return {Source::kMissing, candidates.front()};
}

std::vector<size_t> MatchingLines(const std::vector<std::string>& lines, const RE2& re) {
  std::vector<size_t> found;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (RE2::PartialMatch(Piece(lines[i]), re)) found.push_back(i);
  }
  return found;
}

// Removes the lines at `remove` (ascending); returns how many of them stood
// before `index`.
size_t RemoveLines(std::vector<std::string>& lines, const std::vector<size_t>& remove,
                   size_t index) {
  size_t before = 0;
  for (auto it = remove.rbegin(); it != remove.rend(); ++it) {
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*it));
    if (*it < index) ++before;
  }
  return before;
}

// Enables `name` and returns the index of its line, or nothing when the
// lines were left alone.
std::optional<size_t> EnableOne(std::vector<std::string>& lines, const PhpModules& modules,
                                std::string_view name) {
  auto [source, chosen] = Locate(modules, name);
  if (source != Source::kModuleFile) return std::nullopt;
  const std::string line = "extension=" + chosen;
  auto matches = MatchingLines(lines, *ExtensionLine(Candidates(name), false));
  if (matches.empty()) {
    if (!lines.empty() && !TrimSpace(lines.back()).empty()) lines.emplace_back();
    lines.push_back(line);
    return lines.size() - 1;
  }
  const size_t first = matches.front();
  lines[first] = line;
  matches.erase(matches.begin());
  RemoveLines(lines, matches, first);
  return first;
}

// Makes the module `prerequisite` load before the line at `index`: its
// first line, when that stands before, becomes active and later ones go;
// otherwise every line of it goes and an active one is put in front.
// Returns the new index of the dependent line.
size_t LoadBefore(std::vector<std::string>& lines, const PhpModules& modules,
                  std::string_view prerequisite, size_t index) {
  auto [source, chosen] = Locate(modules, prerequisite);
  if (source != Source::kModuleFile) return index;
  const std::string line = "extension=" + chosen;
  auto matches = MatchingLines(lines, *ExtensionLine(Candidates(prerequisite), false));
  if (!matches.empty() && matches.front() < index) {
    lines[matches.front()] = line;
    matches.erase(matches.begin());
    return index - RemoveLines(lines, matches, index);
  }
  index -= RemoveLines(lines, matches, index);
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(index), line);
  return index + 1;
}

// The [PHP Modules] list of "php -m", lower-cased.
std::set<std::string> ParseModuleList(std::string_view out) {
  std::set<std::string> names;
  bool in_list = false;
  for (const std::string& raw : Split(out, '\n')) {
    std::string_view line = TrimSpace(raw);
    if (line.starts_with("[")) {
      in_list = line == "[PHP Modules]";
      continue;
    }
    if (in_list && !line.empty()) names.insert(ToLower(line));
  }
  return names;
}

Status CheckPhpPath(const fs::path& path) {
  return config::CheckServerPath(Slashed(path), config::Semicolon::kRefuse);
}

}  // namespace

std::vector<std::string_view> ProductExtensionNames() {
  std::vector<std::string_view> names = platform::PhpBundledExtensions();
  names.insert(names.end(), std::begin(kProductExtensions), std::end(kProductExtensions));
  return names;
}

PhpModules ProbePhpModules(const fs::path& php_dir) {
  PhpModules modules{.php_dir = php_dir, .built_in = {}};
  const fs::path php = php_dir / platform::ExecutableName("php");
  std::error_code ec;
  if (!fs::exists(php, ec)) return modules;
  platform::SpawnOptions probe;
  probe.program = php;
  probe.args = {"-n", "-m"};
  probe.work_dir = php_dir;
  auto result = platform::RunCommand(probe, kModulesProbeBound, platform::Capture::kCombined);
  if (result && result->status.code == 0 && !result->status.signaled()) {
    modules.built_in = ParseModuleList(result->out);
  }
  return modules;
}

std::string EnsureExtensionsEnabled(std::string_view text, const PhpModules& modules,
                                    const std::vector<std::string_view>& names) {
  std::vector<std::string> lines = Split(text, '\n');
  for (std::string_view name : names) {
    std::optional<size_t> index = EnableOne(lines, modules, name);
    if (!index) continue;
    for (std::string_view prerequisite : Prerequisites(name)) {
      *index = LoadBefore(lines, modules, prerequisite, *index);
    }
  }
  return Join(lines, "\n");
}

std::string PhpIniBaseText(const fs::path& php_dir, HeaderDash dash) {
  for (const char* sample : {"php.ini-development", "php.ini-production"}) {
    auto text = platform::ReadFile(php_dir / sample);
    if (!text) continue;
    if (text->empty()) break;
    if (text->back() != '\n') text->push_back('\n');
    return std::move(*text);
  }
  return fmt::format("; Generated by Zentrova {} base php.ini\n\n", Dash(dash));
}

ZENTROVA_GCC12_STRING_COPIES_BEGIN
std::vector<IniSetting> ProductSettings(const fs::path& ca_bundle) {
  const std::string bundle = "\"" + Slashed(ca_bundle) + "\"";
  return {{"display_errors", "On"},     {"display_startup_errors", "On"}, {"log_errors", "On"},
          {"error_reporting", "E_ALL"}, {"upload_max_filesize", "50M"},   {"post_max_size", "60M"},
          {"memory_limit", "512M"},     {"max_execution_time", "300"},    {"date.timezone", "UTC"},
          {"curl.cainfo", bundle},      {"openssl.cafile", bundle}};
}
ZENTROVA_GCC12_STRING_COPIES_END

std::string ProductSectionComment(HeaderDash dash) {
  return fmt::format(
      "; Zentrova {} development defaults (memory_limit, upload_max_filesize, OPcache, ...) are "
      "set at their usual lines above; edit them there",
      Dash(dash));
}

std::string PhpIniSampleText(const fs::path& php_dir) {
  for (const char* sample : {"php.ini-development", "php.ini-production"}) {
    if (auto text = platform::ReadFile(php_dir / sample)) return std::move(*text);
  }
  return {};
}

ZENTROVA_GCC12_STRING_COPIES_BEGIN
std::string EnsureProductSettings(std::string_view text, std::string_view sample,
                                  const fs::path& ca_bundle, HeaderDash dash) {
  std::string out(text);
  const std::vector<IniSetting> settings = ProductSettings(ca_bundle);
  if (out.find(kZentrovaSection) == std::string::npos) {
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    out += "\n" + std::string(kZentrovaSection) + "\n" + ProductSectionComment(dash) + "\n";
    for (const IniSetting& setting : settings) {
      out = SetAtUsualLine(out, setting.key, setting.value);
    }
    return out;
  }
  std::vector<IniSetting> managed = settings;
  for (IniSetting& setting : OpcacheSettings()) managed.push_back(std::move(setting));
  out = MoveSectionSettingsToUsualLines(out, sample, managed);
  // The comments an earlier release wrote above the lines just moved: the
  // OPcache one goes when no OPcache line follows it any more.
  std::vector<std::string> lines = Split(out, '\n');
  for (size_t i = lines.size(); i-- > 0;) {
    const std::string_view trimmed = TrimSpace(lines[i]);
    if (trimmed.starts_with("; Generated by Zentrova") &&
        trimmed.ends_with("safe defaults for local development")) {
      lines[i] = ProductSectionComment(trimmed.find("\u2013") != std::string_view::npos
                                           ? HeaderDash::kEnDash
                                           : HeaderDash::kHyphen);
    } else if (trimmed == kOpcacheComment) {
      size_t next = i + 1;
      while (next < lines.size() && TrimSpace(lines[next]).empty()) ++next;
      const std::string_view after = next < lines.size() ? TrimSpace(lines[next]) : "";
      if (!StartsWithFold(after, "opcache.") && !StartsWithFold(after, "zend_extension")) {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  return Join(lines, "\n");
}
ZENTROVA_GCC12_STRING_COPIES_END

ZENTROVA_GCC12_STRING_COPIES_BEGIN
std::string SetExtensionDir(std::string_view text, const fs::path& php_dir) {
  return EnsureIniSetting(text, "extension_dir", "\"" + Slashed(php_dir / "ext") + "\"");
}
ZENTROVA_GCC12_STRING_COPIES_END

fs::path CaBundleUnder(const fs::path& root) { return root / "tools" / "cacert.pem"; }

Status RefreshCaBundle(const fs::path& root, const fs::path& system_bundle,
                       const fs::path& local_root) {
  auto system = platform::ReadFile(system_bundle);
  if (!system) return Fail(std::move(system.error()));
  auto local = platform::ReadFile(local_root);
  if (!local) return Fail(std::move(local.error()));
  std::string text = std::move(*system);
  if (!text.empty() && text.back() != '\n') text.push_back('\n');
  text += "\n# Zentrova Local Root CA\n" + *local;
  if (!text.ends_with('\n')) text.push_back('\n');
  const fs::path bundle = CaBundleUnder(root);
  if (auto old = platform::ReadFile(bundle); old && *old == text) return {};
  return platform::WriteFileAtomic(bundle, text, 0644);
}

Result<fs::path> EnsurePHPIniExistsUnder(const fs::path& root, const fs::path& php_dir) {
  const fs::path target = php_dir / "php.ini";
  std::error_code ec;
  if (!fs::exists(target, ec)) {
    if (auto s = CheckPhpPath(php_dir); !s) return Fail(std::move(s.error()));
    if (auto s = CheckPhpPath(root); !s) return Fail(std::move(s.error()));
    const PhpModules modules = ProbePhpModules(php_dir);
    const std::vector<std::string_view> names = ProductExtensionNames();
    auto s = platform::EditFile(target, platform::MissingFile::kEditEmpty,
                                [&](std::string_view) -> Result<std::optional<std::string>> {
                                  // Another caller made it while this one waited for the lock.
                                  std::error_code exists_error;
                                  if (fs::exists(target, exists_error)) return std::nullopt;
                                  std::string text = PhpIniBaseText(php_dir, HeaderDash::kHyphen);
                                  text = EnsureProductSettings(text, "", CaBundleUnder(root),
                                                               HeaderDash::kHyphen);
                                  text = SetExtensionDir(text, php_dir);
                                  return EnsureExtensionsEnabled(text, modules, names);
                                });
    if (!s) return Fail(std::move(s.error()));
  } else if (auto s = BringProductSettingsInLine(root, php_dir, target); !s) {
    return Fail(std::move(s.error()));
  }
  if (auto s = EnsureOPcacheEnabled(php_dir, target); !s) return Fail(std::move(s.error()));
  return target;
}

Status BringProductSettingsInLine(const fs::path& root, const fs::path& php_dir,
                                  const fs::path& ini_path) {
  const std::string sample = PhpIniSampleText(php_dir);
  const fs::path bundle = CaBundleUnder(root);
  return platform::EditFile(ini_path, platform::MissingFile::kLeave,
                            [&](std::string_view text) -> Result<std::optional<std::string>> {
                              if (text.find(kZentrovaSection) == std::string_view::npos) {
                                return std::nullopt;
                              }
                              std::string out =
                                  EnsureProductSettings(text, sample, bundle, HeaderDash::kHyphen);
                              if (out == text) return std::nullopt;
                              return out;
                            });
}

Status RepairDuplicateMySQLiExtension(const fs::path& ini_path) {
  const auto active = ExtensionLine({"mysqli"}, true);
  return platform::EditFile(ini_path, platform::MissingFile::kFail,
                            [&](std::string_view text) -> Result<std::optional<std::string>> {
                              std::vector<std::string> lines = Split(text, '\n');
                              auto matches = MatchingLines(lines, *active);
                              if (matches.size() < 2) return std::nullopt;
                              matches.erase(matches.begin());
                              RemoveLines(lines, matches, 0);
                              std::string out = Join(lines, "\n");
                              if (out == text) return std::nullopt;
                              return out;
                            });
}

std::string PhpMajorVersion(std::string_view version) {
  std::string_view major = version.substr(0, version.find('.'));
  return major.empty() ? "7" : std::string(major);
}

std::string RenderPhpConf(const PhpConfValues& v) {
  const std::string major = PhpMajorVersion(v.version);
  const std::string module_name = major == "7" ? "php7_module" : "php_module";
  const platform::PhpApacheModule module = platform::PhpApacheModuleOf(v.php_dir, major);
  const std::string dir = Slashed(v.php_dir);

  std::vector<std::string> lines;
  lines.push_back("# Generated by Zentrova \u2013 do not edit");
  lines.push_back(fmt::format("\t\tDefine PHPDIR \"{}\"", dir));
  if (!module.load_file.empty()) {
    lines.push_back(fmt::format("\t\tLoadFile \"{}\"", Slashed(module.load_file)));
  }
  lines.push_back(fmt::format("\t\tLoadModule {} \"{}\"", module_name, Slashed(module.module)));
  lines.push_back(fmt::format("\t\tPHPIniDir \"{}\"", dir));
  lines.push_back("\t\tAddType application/x-httpd-php .php");
  lines.emplace_back();
  lines.push_back(fmt::format("\t\t<IfModule {}>", module_name));
  // PHP's own settings are php.ini's alone: a php_value here would override
  // the line a developer edits there.
  std::string settings = "\t\t";
  if (!v.error_log.empty()) {
    settings += fmt::format("  php_admin_value error_log \"{}\"\n", Slashed(v.error_log));
  }
  settings += v.mail_lines + v.instance_lines + "</IfModule>";
  lines.push_back(std::move(settings));
  lines.push_back("\t\t");
  return Join(lines, "\n");
}

}  // namespace zentrova::runtimes
