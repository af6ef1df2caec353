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
#include "runtimes/version.h"

namespace zentrova::runtimes {
namespace {

namespace fs = std::filesystem;

enum class Engine { kDatabase, kApache, kNginx, kPhp, kNode, kMailpit, kRedis, kMemcached };

struct Rule {
  Engine engine;
  std::vector<std::string> markers;
  std::string required;  // relative path that must exist; becomes ConfigPath
  std::vector<std::string> programs;
  std::vector<std::string> version_args;  // empty: no program is run
  Binary tmpl;
};

Binary Template(std::string kind, std::string engine, int64_t port) {
  Binary b;
  b.kind = std::move(kind);
  b.engine = std::move(engine);
  b.default_port = port;
  return b;
}

// The first rule whose name test holds; the order decides ("php-nginx-bundle"
// is nginx).
std::optional<Rule> RuleFor(const std::string& lower) {
  auto contains = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  if (contains("mariadb") || contains("mysql")) {
    auto programs = ProgramFiles({"bin/mysqld"});
    return Rule{Engine::kDatabase,
                programs,
                "",
                programs,
                {"--version"},
                Template("database", contains("mysql") ? "mysql" : "mariadb", 3306)};
  }
  if (contains("apache") || contains("httpd")) {
    auto programs = ProgramFiles({"bin/httpd"});
    return Rule{Engine::kApache, programs, "conf/httpd.conf",
                programs,        {"-v"},   Template("webserver", "apache", 80)};
  }
  if (contains("nginx")) {
    std::vector<std::string> markers = ProgramFiles({"nginx"});
    markers.push_back("conf/nginx.conf");
    return Rule{Engine::kNginx,
                markers,
                "conf/nginx.conf",
                ProgramFiles({"nginx", "sbin/nginx"}),
                {"-v"},
                Template("webserver", "nginx", 80)};
  }
  if (lower.starts_with("php")) {
    auto programs = ProgramFiles({"php", "bin/php"});
    return Rule{Engine::kPhp, programs, "", programs, {"-v"}, Template("php", "php", 0)};
  }
  if (lower.starts_with("node")) {
    auto programs = ProgramFiles({"node", "bin/node"});
    return Rule{Engine::kNode, programs, "", programs, {"-v"}, Template("node", "node", 0)};
  }
  if (lower.starts_with("mailpit")) {
    auto programs = ProgramFiles({"mailpit"});
    return Rule{Engine::kMailpit, programs,    "",
                programs,         {"version"}, Template("mailserver", "mailpit", 8025)};
  }
  if (lower.starts_with("redis")) {
    auto programs = RedisProgramFiles();
    return Rule{Engine::kRedis, programs,      "",
                programs,       {"--version"}, Template("cacheServer", "redis", 6379)};
  }
  if (lower.starts_with("memcached")) {
    auto programs = ProgramFiles({"memcached", "bin/memcached"});
    return Rule{Engine::kMemcached, programs, "",
                programs,           {},       Template("cacheServer", "memcached", 11211)};
  }
  return std::nullopt;
}

// Sets `field` to root/rel when that exists.
void RecordIfExists(std::string& field, const fs::path& root, std::string_view rel) {
  fs::path p = root / rel;
  if (PathExists(p)) field = p.string();
}

}  // namespace

std::optional<fs::path> FindRootWithMarkers(const fs::path& dir,
                                            const std::vector<std::string>& markers) {
  auto has_marker = [&](const fs::path& root) { return AnyExists(root, markers); };
  if (has_marker(dir)) return dir;
  std::vector<fs::path> subdirs;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) subdirs.push_back(it->path());
  }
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
  std::string lower = ToLower(name);
  std::optional<Rule> rule = RuleFor(lower);
  if (!rule) return std::nullopt;
  std::optional<fs::path> found = FindRootWithMarkers(dir, rule->markers);
  if (!found) return std::nullopt;
  const fs::path& root = *found;
  if (!rule->required.empty() && !PathExists(root / rule->required)) return std::nullopt;

  Binary b = rule->tmpl;
  b.platform = std::string(platform::RuntimePlatformName());
  b.status = "installed";
  b.root_dir = root.string();
  b.version = FirstVersionMatch(name);
  if (!rule->required.empty()) b.config_path = (root / rule->required).string();
  for (const auto& program : rule->programs) {
    if (PathExists(root / program)) {
      b.executable = (root / program).string();
      break;
    }
  }
  if (b.executable.empty()) return std::nullopt;

  switch (rule->engine) {
    case Engine::kDatabase:
      RecordIfExists(b.data_dir, root, "data");
      RecordIfExists(b.logs_dir, root, "logs");
      RecordIfExists(b.tmp_dir, root, "tmp");
      RecordIfExists(b.ini_path, root, "my.ini");
      break;
    case Engine::kApache:
    case Engine::kNginx:
      RecordIfExists(b.logs_dir, root, "logs");
      break;
    case Engine::kPhp:
      RecordIfExists(b.ini_path, root, "php.ini");
      if (b.ini_path.empty()) RecordIfExists(b.ini_path, root, "conf/php.ini");
      RecordIfExists(b.extensions_dir, root, "ext");
      break;
    default:
      break;
  }

  if (b.version.empty() && !rule->version_args.empty()) {
    b.version = DetectVersionByCommand(b.executable, rule->version_args);
  }
  if (rule->engine == Engine::kNode) {
    for (const auto& npm : platform::NpmLauncherNames()) {
      if (PathExists(root / npm)) {
        b.npm_version = DetectVersionByCommand(root / npm, {"-v"});
        break;
      }
    }
  }
  if (b.version.empty()) b.version = "unknown";
  b.id = MakeIDFromDirName(name);
  b.managed_by_zentrova = IsOfficialFolderBinary(b);
  // The runtime is detected either way; its php.ini then lacks the fallback
  // log until a later search sets it.
  if (rule->engine == Engine::kPhp && ini_edit == PhpIniEdit::kFallbackLog) {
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
