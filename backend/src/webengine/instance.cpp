/*
 * Supplies the steps a web server start is built from: finding out who holds the port, reading the
 * port the config file names, preparing the logs and PHP session folders, and building the
 * environment with PHP in it. The functions keep no state of their own between calls; they derive
 * paths from the instance record and hand failures back as results. A port read from the file can
 * be written back to the document, and the router is reloaded after that write so that its
 * snapshot includes it.
 */
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "base/log.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "config/by_id.h"
#include "config/store.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/kill.h"
#include "platform/process_table.h"
#include "platform/server_traits.h"
#include "platform/system.h"
#include "ports/ports.h"
#include "serverctl/serverctl.h"
#include "serverctl/started.h"
#include "webengine/internal.h"
#include "webengine/webengine.h"
#include "webfiles/engine.h"

namespace zentrova::webengine {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An engine webfiles does not recognise becomes kOther, and any recognised one but Apache counts
// as nginx, so a further webfiles engine needs a case here.
Engine EngineOf(const config::WebServerInstance& inst) {
  const auto engine = webfiles::EngineOf(inst);
  if (!engine) return Engine::kOther;
  return *engine == webfiles::Engine::kApache ? Engine::kApache : Engine::kNginx;
}

Result<bool> ServesAlready(const serverctl::StartedServers& started,
                           const config::WebServerInstance& inst, int64_t port) {
  const serverctl::PortHolder holder = serverctl::HolderOf(port);
  if (holder.pid <= 0) return false;  // a listener we cannot see fails the start itself
  if (!serverctl::IsInstanceServer(started, kKind, inst.id, holder)) {
    return Fail(ErrorKind::kConflict, serverctl::InUseText(port, holder));
  }
  // Only an owner recorded as ended leads to the cleanup below; a living owner, or a holder with
  // no owner record, counts as serving.
  const auto owner = started.OwnerOf(kKind, inst.id, holder.pid);
  if (!owner || !owner->ended) return true;
  // Workers of a master that was killed serve on without it: no reload or
  // stop reaches them through it, so they end and a new server starts.
  if (auto s = serverctl::EndLeftBehind(owner->pid, 5s); !s) {
    return Fail(std::move(s.error()).Wrap("end what the ended server left on port " +
                                          std::to_string(port)));
  }
  // The caller takes false as leave to launch, so the port must really be free by then; a port
  // still held after 10 s fails the start instead.
  if (auto s = serverctl::WaitPortFree(port, 10s); !s) return Fail(std::move(s.error()));
  return false;
}

namespace {

// The port of the first match of `pattern`; nullopt when nothing matches (each
// caller words that case itself).
Result<std::optional<int64_t>> FirstListenPort(const fs::path& path, const RE2& pattern,
                                               std::string_view directive) {
  auto text = platform::ReadFile(path);
  if (!text) return Fail(text.error());
  std::string digits;
  // No match is a success holding an empty optional, which keeps it apart from an unreadable file.
  // Callers therefore unwrap twice: first the result, then the optional.
  if (!RE2::PartialMatch(*text, pattern, &digits)) return std::optional<int64_t>();
  int64_t port = 0;
  // The pattern admits any number of digits, and stoll throws on a value beyond 64 bits, such as
  // 99999999999999999999. The port then goes to the range check as 0.
  try {
    port = std::stoll(digits);
  } catch (const std::exception&) {
    port = 0;
  }
  if (!ports::IsValidPort(port)) {
    return Fail(ErrorKind::kInternal,
                "invalid " + std::string(directive) + " port in " + path.string());
  }
  return std::optional<int64_t>(port);
}

Error NoListenDirective(std::string_view directive, const fs::path& path) {
  return Error(ErrorKind::kInternal,
               "no " + std::string(directive) + " directive found in " + path.string());
}

}  // namespace

Result<int64_t> ParseListenPort(const fs::path& config_path) {
  static const RE2 kListen(R"((?im)^\s*Listen\s+(?:(?:\d{1,3}\.){3}\d{1,3}:)?(\d+)\s*$)");
  auto port = FirstListenPort(config_path, kListen, "Listen");
  if (!port) return Fail(std::move(port.error()));
  if (!*port) return Fail(NoListenDirective("Listen", config_path));
  return **port;
}

Result<int64_t> ParseNginxListenPort(const fs::path& config_path, int64_t fallback) {
  static const RE2 kListen(R"((?im)^\s*listen\s+(?:(?:\d{1,3}\.){3}\d{1,3}:)?(\d+)\s*;)");
  auto port = FirstListenPort(config_path, kListen, "listen");
  if (!port) return Fail(std::move(port.error()));
  if (*port) return **port;
  // The fallback serves only a file without a matching directive; an unreadable file or an invalid
  // port has already failed above. Zero or less means there is no fallback.
  if (fallback > 0) return fallback;
  return Fail(NoListenDirective("listen", config_path));
}

fs::path InstanceFolder(const config::WebServerInstance& inst) {
  // For example, /srv/web-1/conf/httpd.conf gives /srv/web-1.
  return fs::path(inst.config_path).parent_path().parent_path();
}

Status PrepareLogsFolders(const config::WebServerInstance& inst, const platform::PhpAccount& php) {
  // What the root master opens in the folder: a planted link under one of
  // these names would make it append to, or create, any file.
  static const std::vector<std::string> kMasterFiles = {
      "error.log", "access.log", "apache-error.log", "apache-access.log", "httpd.pid", "nginx.pid"};
  // PHP runs as an account of its own (mod_php's children, php-cgi): its
  // error log is a file of that account in the root's folder.
  const std::vector<std::string> server_files =
      inst.php.enabled ? std::vector<std::string>{"php_error.log"} : std::vector<std::string>{};
  std::vector<fs::path> folders;
  const std::string_view logs_dir = TrimSpace(inst.logs_dir);
  // Normalising lets /srv/w/./logs and /srv/w/logs compare equal below, so one folder is not
  // prepared twice. It works on the text alone and resolves no links.
  if (!logs_dir.empty()) folders.push_back(fs::path(logs_dir).lexically_normal());
  if (!TrimSpace(inst.config_path).empty()) {
    const fs::path own = (InstanceFolder(inst) / "logs").lexically_normal();
    // symlink_status does not follow links, so for Apache a link named logs is not taken as the
    // instance's own folder. The error code keeps a failed lookup from throwing.
    std::error_code ec;
    // nginx's prefix and php-cgi's error log always point there.
    if ((folders.empty() || own != folders.front()) &&
        (EngineOf(inst) == Engine::kNginx || fs::is_directory(fs::symlink_status(own, ec)))) {
      folders.push_back(own);
    }
  }
  for (const fs::path& folder : folders) {
    if (auto s = platform::PrepareRootLogsFolder(folder, kMasterFiles, server_files, php.user);
        !s) {
      return s;
    }
  }
  return {};
}

Status PreparePhpSessionFolder(const config::WebServerInstance& inst,
                               const platform::PhpAccount& php) {
  const fs::path dir = config::PhpSessionFolder(inst);
  if (dir.empty()) return {};
  auto parent = platform::Folder::Open(dir.parent_path());
  if (!parent) return Fail(std::move(parent.error()));
  auto folder = parent->MakeFolder(dir.filename().string(), dir);
  if (!folder) return Fail(std::move(folder.error()));
  // Without a PHP account the owner stays unset. Mode 0700 admits the owner alone, so with an
  // account named the folder must belong to it, or PHP could not store sessions there.
  std::optional<platform::FileOwner> owner;
  if (!php.user.empty()) {
    auto user = platform::AccountOwner(php.user);
    if (!user) return Fail(std::move(user.error()).Wrap("prepare " + dir.string()));
    owner = *user;
  }
  return folder->SetAccess(owner, 0700, dir);
}

fs::path PhpEnvFolder(const config::WebServerInstance& inst) {
  std::string_view ini = TrimSpace(inst.php.ini_path);
  // The ini's folder comes first because PHPRC tells PHP where to look for php.ini. When both
  // paths are blank the result is empty, and BuildPHPProcessEnv then adds nothing.
  if (!ini.empty()) return fs::path(ini).parent_path();
  std::string_view bin = TrimSpace(inst.php.bin_path);
  if (!bin.empty()) return fs::path(bin).parent_path();
  return {};
}

fs::path PhpCgiFolder(const config::WebServerInstance& inst) {
  return fs::path(TrimSpace(inst.php.bin_path)).parent_path();
}

std::vector<std::string> AgentEnvironment() { return platform::EnvironmentEntries(); }

void SetEnvEntry(std::vector<std::string>& env, const std::string& name, const std::string& value,
                 NameMatch match) {
  for (auto& entry : env) {
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key(entry.data(), eq);
    if (match == NameMatch::kIgnoreCase ? EqualFold(key, name) : key == name) {
      // The entry keeps its own spelling of the name: setting PATH on "Path=x" leaves "Path=" in
      // front. `key` points into `entry`, so the new text is built in full before it is assigned.
      entry = std::string(key) + "=" + value;
      return;
    }
  }
  env.push_back(name + "=" + value);
}

std::vector<std::string> BuildPHPProcessEnv(const config::WebServerInstance& inst) {
  std::vector<std::string> env = AgentEnvironment();
  fs::path php_dir = PhpEnvFolder(inst);
  if (!inst.php.enabled || php_dir.empty()) return env;
  const char sep = platform::SearchPathRulesOf(platform::Host()).list_separator;
  std::string old_path;
  for (const auto& entry : env) {
    // Matches without regard to case and takes the first hit, as SetEnvEntry does below, so the
    // value read here belongs to the entry that gets replaced.
    if (StartsWithFold(entry, "PATH=")) {
      old_path = entry.substr(5);
      break;
    }
  }
  std::string dir = php_dir.string();
  // With /opt/php in front of /usr/bin and ':' as separator this gives /opt/php:/usr/bin. An empty
  // old path adds no separator, since Unix reads an empty list element as the current folder.
  SetEnvEntry(env, "PATH", old_path.empty() ? dir : dir + sep + old_path, NameMatch::kIgnoreCase);
  SetEnvEntry(env, "PHPRC", dir, NameMatch::kExact);
  return env;
}

void ReloadRouter(const config::Store& config, proxyctl::ProxyControl* proxy) {
  if (proxy != nullptr) proxy->Reload(config.Snapshot());
}

void RecordListenPort(config::Store& config, const config::WebServerInstance& inst, int64_t port,
                      proxyctl::ProxyControl* proxy) {
  // Changes the stored record only; the caller's `inst` still carries the old port afterwards.
  auto s = config::MutateById<config::WebServerInstance>(
      config, inst.id, [&](config::WebServerInstance& ws) { ws.ports.http = port; });
  if (!s) {
    // The start goes on with the file's port; the document keeps the old one
    // until a later start records it.
    log::Printf("warn: web server {}: record listen port {}: {}", inst.id, port,
                s.error().message());
  }
  // Must follow the mutation, because the router gets a snapshot taken at this moment. It also
  // runs when recording failed.
  ReloadRouter(config, proxy);
}

}  // namespace zentrova::webengine
