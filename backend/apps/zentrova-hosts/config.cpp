/*
 * Finds the YAML configuration, decodes it and draws the host names from it. ResolveConfigPath
 * picks the path, LoadConfig reads and decodes that file, and UniqueDomains reduces the listed
 * domains to a sorted list plus the rejected names. The decoding helpers throw when a node has the
 * wrong shape, and LoadConfig turns that, like yaml-cpp's own exceptions, into a failed Result.
 * Missing or null members are not errors.
 */
#include "zentrova-hosts/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "base/config_limits.h"
#include "base/domain.h"
#include "base/strings.h"
#include "platform/trust.h"

namespace zentrova::hosts {
namespace fs = std::filesystem;

namespace {

constexpr char kConfigFile[] = "Zentrova.yaml";
// A decoding failure that names where it happened.
struct DecodeError {
  std::string message;
};

[[noreturn]] void Mismatch(const YAML::Node& node, std::string_view key, std::string_view want) {
  throw DecodeError{"yaml: line " + std::to_string(node.Mark().line + 1) + ": cannot decode " +
                    std::string(key) + " as " + std::string(want)};
}

std::string Text(const YAML::Node& node, std::string_view key) {
  // A key with nothing after it is null in YAML and reads as empty text; an empty list entry under
  // `domains` is later dropped by UniqueDomains.
  if (node.IsNull()) return "";
  if (!node.IsScalar()) Mismatch(node, key, "text");
  return node.Scalar();
}

bool Boolean(const YAML::Node& node, std::string_view key) {
  if (node.IsNull()) return false;
  bool value = false;
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
    Mismatch(node, key, "a boolean");
  }
  return value;
}

// A mapping member, or an undefined node when the mapping lacks it.
YAML::Node Member(const YAML::Node& map, std::string_view parent, std::string_view key) {
  // Passing an undefined or null parent through lets calls be nested: without an `ssl` mapping,
  // the lookup of `enabled` is simply undefined. A parent of another shape, such as a list, still
  // fails.
  if (!map || map.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
  if (!map.IsMap()) Mismatch(map, parent, "a mapping");
  for (const auto& item : map) {
    if (item.first.IsScalar() && item.first.Scalar() == key) return item.second;
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

Config Decode(const YAML::Node& root) {
  Config config;
  if (auto approot = Member(Member(root, "document", "preferences"), "preferences", "approot")) {
    config.app_root = Text(approot, "preferences.approot");
  }
  auto sites = Member(root, "document", "sites");
  if (!sites || sites.IsNull()) return config;
  if (!sites.IsSequence()) Mismatch(sites, "sites", "a list");
  for (size_t i = 0; i < sites.size(); ++i) {
    // Builds the path shown in errors, for example "sites[0].domains[1]", with indexes from 0.
    std::string at = "sites[" + std::to_string(i) + "]";
    Site site;
    if (auto domains = Member(sites[i], at, "domains"); domains && !domains.IsNull()) {
      if (!domains.IsSequence()) Mismatch(domains, at + ".domains", "a list");
      for (size_t j = 0; j < domains.size(); ++j) {
        site.domains.push_back(Text(domains[j], at + ".domains[" + std::to_string(j) + "]"));
      }
    }
    if (auto enabled = Member(Member(sites[i], at, "ssl"), at + ".ssl", "enabled")) {
      site.ssl_enabled = Boolean(enabled, at + ".ssl.enabled");
    }
    config.sites.push_back(std::move(site));
  }
  return config;
}

// A parse error as the decoding errors read. yaml-cpp quotes a piece of the
// text in some messages (an escape character, a key) after ": ": cut there,
// so the error tells where the file is wrong, never what it holds.
std::string SyntaxError(const YAML::Exception& e) {
  // Starts from `msg` because what() puts its own position text, which also contains ": ", in
  // front. Without a ": " find() gives npos and the whole message stays.
  const std::string what = e.msg.substr(0, e.msg.find(": "));
  if (e.mark.is_null()) return "yaml: " + what;
  return "yaml: line " + std::to_string(e.mark.line + 1) + ": " + what;
}

}  // namespace

fs::path CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  // Works on the text alone, without touching the disk: "a/../b//c/" becomes "b/c/", and the loop
  // below drops the last slash. The size check there keeps a bare "/" whole.
  fs::path clean = fs::path(path).lexically_normal();
  if (clean.empty()) return ".";
  std::string text = clean.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

Result<fs::path> ResolveConfigPath(std::string_view flag, const Result<fs::path>& executable) {
  std::error_code ec;
  // A flag that is not blank settles the matter: if its file is missing, the call fails rather
  // than falling back to the search. The executable path matters only without such a flag.
  if (!TrimSpace(flag).empty()) {
    fs::path path = CleanPath(flag);
    if (!fs::exists(path, ec)) {
      return Fail(ErrorKind::kNotFound, "config not found: " + path.string());
    }
    return path;
  }
  if (!executable) {
    return Fail(executable.error().Wrap("cannot resolve executable path"));
  }
  fs::path dir = executable->parent_path();
  // Looks in the executable's directory and three levels above: for /a/b/c/d/tool that is
  // /a/b/c/d, /a/b/c, /a/b and /a. The parent of a root is the root itself, so a shallow path only
  // repeats that check.
  for (int level = 0; level < 4; ++level) {
    fs::path candidate = CleanPath((dir / kConfigFile).string());
    if (fs::exists(candidate, ec)) return candidate;
    dir = dir.parent_path();
  }
  return Fail(ErrorKind::kNotFound, "Zentrova.yaml not found (use --config to specify)");
}

Result<Config> LoadConfig(const fs::path& path) {
  auto text = platform::ReadUntrustedFile(path, kMaxConfigFileBytes);
  if (!text) return Fail(text.error());
  try {
    return Decode(YAML::Load(*text));
  } catch (const YAML::Exception& e) {
    return Fail(ErrorKind::kBadInput, SyntaxError(e));
  } catch (const DecodeError& e) {
    return Fail(ErrorKind::kBadInput, e.message);
  }
}

HostNames UniqueDomains(const Config& config) {
  HostNames out;
  std::set<std::string> seen;
  std::vector<std::pair<std::string, std::string>> kept;  // key, name
  for (const auto& site : config.sites) {
    for (const auto& written : site.domains) {
      std::string name(TrimSpace(written));
      if (name.empty()) continue;
      std::string key = ToLower(name);
      // The key is recorded before the name is checked, so a bad name listed twice is reported
      // once. The first spelling wins: after "B.test", "b.TEST" is ignored.
      if (!seen.insert(key).second) continue;
      if (auto s = domain::CheckHostsName(name); !s) {
        out.skipped.push_back({std::move(name), s.error().message()});
        continue;
      }
      kept.emplace_back(std::move(key), std::move(name));
    }
  }
  // Keys are unique here, so the lower-case form alone decides the order: "B.test", "a.test" comes
  // out as "a.test", "B.test". The result does not depend on the order of sites in the file,
  // except for which spelling is kept.
  std::sort(kept.begin(), kept.end());
  for (auto& [key, name] : kept) out.domains.push_back(std::move(name));
  return out;
}

}  // namespace zentrova::hosts
