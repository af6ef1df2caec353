#include "phpmyadmin/files.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <charconv>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "config/server_path.h"
#include "dbengine/db_secret.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/php_files.h"
#include "platform/random.h"
#include "platform/runtime_files.h"
#include "platform/server_traits.h"
#include "runtimes/php_setup.h"

namespace zentrova::phpmyadmin {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

constexpr std::string_view kIncludeLine = "include __DIR__ . '/config.servers.inc.php';";

// Paths in the generated files use forward slashes on every system.
std::string Slashed(const fs::path& path) { return path.generic_string(); }

// A path inside a single-quoted PHP string.
std::string PhpQuoted(const fs::path& path) {
  std::string out;
  for (char c : Slashed(path)) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A path as a double-quoted php.ini value, where a quote cannot be escaped
// and "${...}" would be expanded: such a path is refused.
Result<std::string> IniQuoted(const fs::path& path) {
  if (auto s = config::CheckServerPath(Slashed(path)); !s) return Fail(std::move(s.error()));
  return "\"" + Slashed(path) + "\"";
}

Error StatError(const fs::path& path, const std::error_code& ec) {
  ErrorKind kind =
      ec == std::errc::no_such_file_or_directory ? ErrorKind::kNotFound : ErrorKind::kInternal;
  return Error(kind, "stat " + path.string() + ": " + ec.message());
}

// The names of the files in conf/phpmyadmin.
constexpr char kPhpIniName[] = "php.ini";
constexpr char kConfigName[] = "config.inc.php";
constexpr char kServersIncludeName[] = "config.servers.inc.php";
constexpr char kServersFileName[] = "phpmyadmin-servers.json";
constexpr char kAccessName[] = "access";
constexpr const char* kStateFolderNames[] = {"uploads", "tmp", "sessions", kAccessName};

// The names of access/ (see files.h).
constexpr std::string_view kOpenKeyPrefix = "open-";
constexpr std::string_view kSessionPrefix = "session-";
constexpr std::string_view kClaimedPrefix = "claimed-";

// conf/phpmyadmin open as a handle. When the agent runs as root the folder
// belongs to phpMyAdmin's account, which may put anything in it: every file
// there is read, written and handed over through this handle, never by
// path, so no link planted there is followed.
struct StateDir {
  platform::Folder folder;
  fs::path path;
  // phpMyAdmin's account when the agent is root: the owner of what is
  // written here. Otherwise the agent's own files: no change of owner.
  std::optional<platform::FileOwner> owner;

  std::string Shown(std::string_view name) const { return (path / name).string(); }
};

Result<std::optional<platform::FileOwner>> StateOwner() {
  const std::string user = platform::ServiceUser(platform::ServiceAccount::kPhpMyAdmin);
  if (user.empty()) return std::optional<platform::FileOwner>();
  auto owner = platform::AccountOwner(user);
  if (!owner) {
    if (owner.error().kind() != ErrorKind::kNotFound) return Fail(std::move(owner.error()));
    return Fail(ErrorKind::kNotFound,
                fmt::format("phpMyAdmin's account {} does not exist: run zentrova-install as "
                            "root to add it",
                            user));
  }
  return std::optional<platform::FileOwner>(*owner);
}

// Opens conf/phpmyadmin, made when missing, and gives it and conf/ their
// owners and modes. conf/ holds the database password: as root it stays the
// agent's with phpMyAdmin's group, which may only pass through it (0710), so
// the servers' account cannot enter it; otherwise it is the agent's alone
// (0700). conf/phpmyadmin is phpMyAdmin's account's (0700).
Result<StateDir> OpenStateDir(const PhpMyAdminPaths& paths) {
  auto owner = StateOwner();
  if (!owner) return Fail(std::move(owner.error()));
  const fs::path conf = paths.conf_dir.parent_path();
  if (auto s = platform::MakeDirs(conf); !s) return Fail(std::move(s.error()));
  auto conf_folder = platform::Folder::Open(conf);
  if (!conf_folder) return Fail(std::move(conf_folder.error()));
  std::optional<platform::FileOwner> conf_owner;
  if (*owner) {
    auto current = conf_folder->Owner(conf);
    if (!current) return Fail(std::move(current.error()));
    conf_owner = platform::FileOwner{current->user, (*owner)->group};
  }
  if (auto s = conf_folder->SetAccess(conf_owner, *owner ? 0710 : 0700, conf); !s) {
    return Fail(std::move(s.error()));
  }
  auto state = conf_folder->MakeFolder(paths.conf_dir.filename().string(), paths.conf_dir);
  if (!state) return Fail(std::move(state.error()));
  if (auto s = state->SetAccess(*owner, 0700, paths.conf_dir); !s)
    return Fail(std::move(s.error()));
  return StateDir{std::move(*state), paths.conf_dir, *owner};
}

// Reads a file of conf/phpmyadmin without laying anything out; a missing
// folder or file is kNotFound.
Result<std::string> ReadStateFile(const PhpMyAdminPaths& paths, const std::string& name) {
  auto folder = platform::Folder::Open(paths.conf_dir);
  if (!folder) return Fail(std::move(folder.error()));
  return folder->ReadFile(name, (paths.conf_dir / name).string());
}

// A file of conf/phpmyadmin, written whole and given to phpMyAdmin's account.
Status WriteStateFile(const StateDir& state, const std::string& name, std::string_view text,
                      unsigned mode, platform::FileAccess access = platform::FileAccess::kKeepOld) {
  return state.folder.WriteFileAtomic(name, text, mode, access, state.owner, state.Shown(name));
}

// The locked read-edit-write of a text file of conf/phpmyadmin, as
// platform::EditFile does for other files, through the folder's handle.
Status EditStateFile(const PhpMyAdminPaths& paths, const std::string& name,
                     platform::MissingFile missing, const platform::TextEdit& edit,
                     platform::FileAccess access = platform::FileAccess::kKeepOld) {
  MutexLock lock(platform::FileMutex(paths.conf_dir / name));
  auto state = OpenStateDir(paths);
  if (!state) return Fail(std::move(state.error()));
  auto text = state->folder.ReadFile(name, state->Shown(name));
  if (!text) {
    if (text.error().kind() != ErrorKind::kNotFound || missing == platform::MissingFile::kFail) {
      return Fail(std::move(text.error()));
    }
    if (missing == platform::MissingFile::kLeave) return {};
    text = std::string();
  }
  auto changed = edit(*text);
  if (!changed) return Fail(std::move(changed.error()));
  if (!*changed) return {};
  return WriteStateFile(*state, name, **changed, 0644, access);
}

// Writes `text` only when the file does not already hold it (one that
// cannot be read as a regular file is replaced).
Status WriteIfChanged(const fs::path& file, std::string_view text, unsigned mode) {
  auto old = platform::ReadFile(file);
  if (old && *old == text) return {};
  return platform::WriteFileAtomic(file, text, mode);
}
Status WriteStateFileIfChanged(const StateDir& state, const std::string& name,
                               std::string_view text, unsigned mode) {
  auto old = state.folder.ReadFile(name, state.Shown(name));
  if (old && *old == text) return {};
  return WriteStateFile(state, name, text, mode);
}

// The files and folders of an older layout brought to their owners and
// modes: the files holding a secret private, the folders phpMyAdmin writes
// (made when missing) and what they hold its account's.
Status LayOutStateEntries(const StateDir& state) {
  const std::pair<const char*, unsigned> files[] = {
      {kPhpIniName, 0}, {kConfigName, 077}, {kServersIncludeName, 0}, {kServersFileName, 077}};
  for (const auto& [name, clear_bits] : files) {
    if (auto s = state.folder.SetFileAccess(name, state.owner, clear_bits, state.Shown(name)); !s) {
      return s;
    }
  }
  for (const char* name : kStateFolderNames) {
    const fs::path shown = state.path / name;
    auto folder = state.folder.MakeFolder(name, shown);
    if (!folder) return Fail(std::move(folder.error()));
    if (auto s = folder->SetAccess(state.owner, 0700, shown); !s) return s;
    if (state.owner) {
      if (auto s = folder->HandOverContents(*state.owner, shown); !s) return s;
    }
  }
  return {};
}

void ApplyDefaults(PhpMyAdminRuntimeState& runtime) {
  if (runtime.port <= 0) runtime.port = kPhpMyAdminDefaultPort;
  if (TrimSpace(runtime.version).empty()) runtime.version = "5";
}

Error Invalid(std::string_view why) {
  return Error(ErrorKind::kInternal, fmt::format("invalid phpmyadmin-servers.json: {}", why));
}

Result<int64_t> IntegerMember(const bj::object& o, std::string_view key) {
  const bj::value* v = json::Find(o, key);
  if (v == nullptr || v->is_null()) return int64_t{0};
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int64_t>(v->as_uint64());
  }
  return Fail(Invalid(fmt::format("{} is not an integer", key)));
}

// Every read-change-write of a servers file of this process holds the file's
// own lock (platform::FileMutex), as the edits of php.ini and config.inc.php
// do.
Mutex& ServersFileMutex(const PhpMyAdminPaths& paths) {
  return platform::FileMutex(paths.servers_file);
}

// The caller holds ServersFileMutex(paths).
Status WriteLocked(const PhpMyAdminPaths& paths, PhpMyAdminServersFile file) {
  ApplyDefaults(file.runtime);
  auto state = OpenStateDir(paths);
  if (!state) return Fail(std::move(state.error()));
  auto text = EncodePhpMyAdminServersFile(file);
  if (!text) return Fail(std::move(text.error()));
  return WriteStateFile(*state, kServersFileName, *text, 0600,
                        platform::FileAccess::kKeepOldPrivate);
}

bj::object ServerEntry(const config::DatabaseInstance& db, const std::string& password) {
  return bj::object{{"auth_type", "config"}, {"host", "127.0.0.1"}, {"password", password},
                    {"port", db.port},       {"user", "zentrova"},  {"verbose", db.name},
                    {"zentrovaDbId", db.id}};
}

// The entry's text value of `key`, or nullopt.
std::optional<std::string_view> TextMember(const bj::value& entry, std::string_view key) {
  if (!entry.is_object()) return std::nullopt;
  const auto it = entry.as_object().find(key);
  if (it == entry.as_object().end() || !it->value().is_string()) return std::nullopt;
  return std::string_view(it->value().as_string());
}

Status SetSchemaVersion(const fs::path& root, bool php_ini, int64_t version) {
  return EditPhpMyAdminServersFile(root, [&](PhpMyAdminServersFile& file) -> Result<bool> {
    (php_ini ? file.runtime.php_ini_schema_version : file.runtime.config_schema_version) = version;
    return true;
  });
}

// Replaces the managed lines of a file's lines (`matches` tells whether a
// line is the managed line's), appending those that replaced nothing before
// a final empty line, so a file that ended with a line feed still does.
void PutManagedLines(
    std::vector<std::string>& lines,
    const std::vector<std::pair<std::string, std::function<bool(std::string_view)>>>& managed) {
  std::vector<bool> seen(managed.size(), false);
  for (auto& line : lines) {
    for (size_t i = 0; i < managed.size(); ++i) {
      if (managed[i].second(line)) {
        line = managed[i].first;
        seen[i] = true;
        break;
      }
    }
  }
  auto at = lines.end();
  if (!lines.empty() && lines.back().empty()) --at;
  for (size_t i = 0; i < managed.size(); ++i) {
    if (!seen[i]) at = lines.insert(at, managed[i].first) + 1;
  }
}

// The SHA-256 of `text` as lower-case hex: the name a secret's file has.
std::string Sha256Hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// conf/phpmyadmin/access open as a handle, made when missing, phpMyAdmin's
// account's and private; what the agent writes there becomes that
// account's, so that its server may take it.
struct AccessDir {
  platform::Folder folder;
  std::optional<platform::FileOwner> owner;
};
Result<AccessDir> OpenAccessDir(const PhpMyAdminPaths& paths) {
  auto state = OpenStateDir(paths);
  if (!state) return Fail(std::move(state.error()));
  auto access = state->folder.MakeFolder(kAccessName, paths.access_dir);
  if (!access) return Fail(std::move(access.error()));
  if (auto s = access->SetAccess(state->owner, 0700, paths.access_dir); !s) {
    return Fail(std::move(s.error()));
  }
  return AccessDir{std::move(*access), state->owner};
}

}  // namespace

PhpMyAdminPaths::PhpMyAdminPaths(const fs::path& root_folder) : root(root_folder) {
  runtime_dir = root / "tools" / "phpmyadmin-runtime";
  php = runtime_dir / platform::ProgramFileNames("php").front();
  ext_dir = runtime_dir / "ext";
  app_dir = root / "tools" / "phpmyadmin5";
  index_php = app_dir / "index.php";
  bridge = app_dir / "config.inc.php";
  router = root / "tools" / "phpmyadmin-router.php";
  ca_bundle = root / "tools" / "cacert.pem";
  conf_dir = root / "conf" / "phpmyadmin";
  php_ini = conf_dir / "php.ini";
  config = conf_dir / "config.inc.php";
  servers_include = conf_dir / "config.servers.inc.php";
  servers_file = conf_dir / "phpmyadmin-servers.json";
  uploads_dir = conf_dir / "uploads";
  tmp_dir = conf_dir / "tmp";
  sessions_dir = conf_dir / "sessions";
  access_dir = conf_dir / kAccessName;
  runtime_log = root / "logs" / "phpmyadmin-runtime.log";
  error_log = root / "logs" / "phpmyadmin-runtime-error.log";
}

Result<std::string> EncodePhpMyAdminServersFile(const PhpMyAdminServersFile& file) {
  PhpMyAdminRuntimeState runtime = file.runtime;
  ApplyDefaults(runtime);
  bj::object rt;
  rt["initialized"] = runtime.initialized;
  rt["port"] = runtime.port;
  rt["version"] = runtime.version;
  if (runtime.php_ini_schema_version != 0) {
    rt["phpIniSchemaVersion"] = runtime.php_ini_schema_version;
  }
  if (runtime.config_schema_version != 0) {
    rt["configSchemaVersion"] = runtime.config_schema_version;
  }
  bj::array servers;
  for (const auto& entry : file.servers) {
    servers.push_back(entry.is_object() ? bj::value(json::Sorted(entry.as_object())) : entry);
  }
  bj::object out;
  out["runtime"] = std::move(rt);
  out["servers"] = std::move(servers);
  auto text = json::EncodeIndented(out);
  if (!text) return text;
  return *text + "\n";
}

Result<PhpMyAdminServersFile> DecodePhpMyAdminServersFile(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec) return Fail(Invalid(ec.message()));
  if (!v.is_object()) return Fail(Invalid("not a JSON object"));
  PhpMyAdminServersFile file;
  file.runtime.port = 0;
  file.runtime.version.clear();
  const bj::object& o = v.as_object();
  if (const bj::value* rt = json::Find(o, "runtime"); rt != nullptr && !rt->is_null()) {
    if (!rt->is_object()) return Fail(Invalid("runtime is not an object"));
    const bj::object& r = rt->as_object();
    if (const bj::value* b = json::Find(r, "initialized"); b != nullptr && !b->is_null()) {
      if (!b->is_bool()) return Fail(Invalid("initialized is not a boolean"));
      file.runtime.initialized = b->as_bool();
    }
    auto port = IntegerMember(r, "port");
    if (!port) return Fail(std::move(port.error()));
    file.runtime.port = *port;
    if (const bj::value* s = json::Find(r, "version"); s != nullptr && !s->is_null()) {
      if (!s->is_string()) return Fail(Invalid("version is not a text"));
      file.runtime.version = std::string(s->as_string());
    }
    auto php_ini = IntegerMember(r, "phpIniSchemaVersion");
    if (!php_ini) return Fail(std::move(php_ini.error()));
    file.runtime.php_ini_schema_version = *php_ini;
    auto cfg = IntegerMember(r, "configSchemaVersion");
    if (!cfg) return Fail(std::move(cfg.error()));
    file.runtime.config_schema_version = *cfg;
  }
  if (const bj::value* s = json::Find(o, "servers"); s != nullptr && !s->is_null()) {
    if (!s->is_array()) return Fail(Invalid("servers is not a list"));
    for (const auto& entry : s->as_array()) {
      if (!entry.is_object() && !entry.is_null()) {
        return Fail(Invalid("a server entry is not an object"));
      }
      file.servers.push_back(entry.is_null() ? bj::value(bj::object{}) : entry);
    }
  }
  ApplyDefaults(file.runtime);
  return file;
}

Result<PhpMyAdminServersFile> ReadPhpMyAdminServersFile(const fs::path& root) {
  auto text = ReadStateFile(PhpMyAdminPaths(root), kServersFileName);
  if (!text) {
    if (text.error().kind() == ErrorKind::kNotFound) return PhpMyAdminServersFile{};
    return Fail(std::move(text.error()));
  }
  return DecodePhpMyAdminServersFile(*text);
}

Status WritePhpMyAdminServersFile(const fs::path& root, const PhpMyAdminServersFile& file) {
  const PhpMyAdminPaths paths(root);
  MutexLock lock(ServersFileMutex(paths));
  return WriteLocked(paths, file);
}

Status EditPhpMyAdminServersFile(
    const fs::path& root, const std::function<Result<bool>(PhpMyAdminServersFile&)>& change) {
  const PhpMyAdminPaths paths(root);
  MutexLock lock(ServersFileMutex(paths));
  auto file = ReadPhpMyAdminServersFile(root);
  if (!file) return Fail(std::move(file.error()));
  auto changed = change(*file);
  if (!changed) return Fail(std::move(changed.error()));
  if (!*changed) return {};
  return WriteLocked(paths, *file);
}

int64_t ParseAnyPort(const bj::value& value) {
  if (value.is_int64()) return value.as_int64();
  if (value.is_uint64()) return static_cast<int64_t>(value.as_uint64());
  if (value.is_double()) return static_cast<int64_t>(value.as_double());
  if (value.is_string()) {
    std::string_view text = TrimSpace(std::string_view(value.as_string()));
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    int64_t port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
    return port;
  }
  return 0;
}

Result<int64_t> WritePhpMyAdminServerConfig(const fs::path& root, const config::Config& doc,
                                            std::string_view db_id_in) {
  const std::string_view db_id = TrimSpace(db_id_in);
  if (db_id.empty()) return Fail(ErrorKind::kBadInput, "selected database id is required");
  auto password = dbengine::DatabaseAccountPasswordAt(root / dbengine::kDatabasePasswordFile);
  if (!password) return Fail(std::move(password.error()));
  int64_t position = 0;
  Status s = EditPhpMyAdminServersFile(root, [&](PhpMyAdminServersFile& file) -> Result<bool> {
    bj::array servers;
    for (size_t i = 0; i < doc.databases.size(); ++i) {
      servers.push_back(ServerEntry(doc.databases[i], *password));
      if (position == 0 && doc.databases[i].id == db_id) position = static_cast<int64_t>(i) + 1;
    }
    if (position == 0) {
      return Fail(ErrorKind::kNotFound, "selected database instance not found");
    }
    file.runtime.initialized = true;
    file.servers = std::move(servers);
    return true;
  });
  if (!s) return Fail(std::move(s.error()));
  return position;
}

Status UpdatePhpMyAdminServerPort(const fs::path& root, std::string_view db_id_in, int64_t port,
                                  std::string_view name) {
  const std::string_view db_id = TrimSpace(db_id_in);
  if (db_id.empty() || port <= 0) {
    return Fail(ErrorKind::kBadInput, "dbID and positive newPort required");
  }
  return EditPhpMyAdminServersFile(root, [&](PhpMyAdminServersFile& file) -> Result<bool> {
    for (auto& entry : file.servers) {
      if (TextMember(entry, "zentrovaDbId") != db_id) continue;
      entry.as_object()["port"] = port;
      if (!TrimSpace(name).empty()) entry.as_object()["verbose"] = std::string(name);
      return true;
    }
    return false;
  });
}

Status UpdatePhpMyAdminServerVerbose(const fs::path& root, std::string_view db_id_in,
                                     std::string_view name_in) {
  const std::string_view db_id = TrimSpace(db_id_in);
  const std::string_view name = TrimSpace(name_in);
  if (db_id.empty() || name.empty()) {
    return Fail(ErrorKind::kBadInput, "dbID and non-empty newName required");
  }
  return EditPhpMyAdminServersFile(root, [&](PhpMyAdminServersFile& file) -> Result<bool> {
    for (auto& entry : file.servers) {
      if (TextMember(entry, "zentrovaDbId") != db_id) continue;
      entry.as_object()["verbose"] = std::string(name);
      return true;
    }
    return false;
  });
}

Status RemovePhpMyAdminServerConfig(const fs::path& root, const config::DatabaseInstance& db) {
  return EditPhpMyAdminServersFile(root, [&](PhpMyAdminServersFile& file) -> Result<bool> {
    if (file.servers.empty()) return false;
    bj::array kept;
    for (auto& entry : file.servers) {
      const auto id = TextMember(entry, "zentrovaDbId");
      if (id && !id->empty() && *id == db.id) continue;
      if (entry.is_object() && TextMember(entry, "host") == "127.0.0.1") {
        const bj::value* port = entry.as_object().if_contains("port");
        if (port != nullptr && ParseAnyPort(*port) == db.port) continue;
      }
      kept.push_back(std::move(entry));
    }
    file.servers = std::move(kept);
    return true;
  });
}

std::string PhpMyAdminServersIncludeText() {
  return R"(<?php
/**
 * Generated by Zentrova: the server list of phpMyAdmin, read from
 * phpmyadmin-servers.json beside this file. Regenerated every time
 * phpMyAdmin starts or opens; do not edit.
 */
$zentrovaServersFile = __DIR__ . '/phpmyadmin-servers.json';
if (is_file($zentrovaServersFile)) {
    $zentrovaState = json_decode((string) file_get_contents($zentrovaServersFile), true);
    if (is_array($zentrovaState) && isset($zentrovaState['servers']) && is_array($zentrovaState['servers'])) {
        $zentrovaIndex = 0;
        foreach ($zentrovaState['servers'] as $zentrovaServer) {
            $zentrovaIndex++;
            if (!is_array($zentrovaServer)) {
                $zentrovaServer = [];
            }
            $cfg['Servers'][$zentrovaIndex]['verbose'] = $zentrovaServer['verbose'] ?? '';
            $cfg['Servers'][$zentrovaIndex]['host'] = $zentrovaServer['host'] ?? '127.0.0.1';
            $cfg['Servers'][$zentrovaIndex]['port'] = $zentrovaServer['port'] ?? '';
            $cfg['Servers'][$zentrovaIndex]['auth_type'] = $zentrovaServer['auth_type'] ?? 'config';
            $cfg['Servers'][$zentrovaIndex]['user'] = $zentrovaServer['user'] ?? '';
            $cfg['Servers'][$zentrovaIndex]['password'] = $zentrovaServer['password'] ?? '';
        }
    }
}
unset($zentrovaServersFile, $zentrovaState, $zentrovaIndex, $zentrovaServer);
)";
}

std::string PhpMyAdminBridgeText() {
  return R"(<?php
/**
 * Generated by Zentrova: phpMyAdmin's editable configuration lives outside
 * tools, in conf/phpmyadmin/config.inc.php of the Zentrova folder.
 */
require dirname(__DIR__, 2) . '/conf/phpmyadmin/config.inc.php';
)";
}

std::string PhpMyAdminRouterText() {
  return R"php(<?php
/**
 * Generated by Zentrova: the router of phpMyAdmin's server, which runs
 * before anything else for every request. phpMyAdmin is logged in by
 * configuration, so it serves only
 * - requests addressed to this machine by a loopback name and its own port:
 *   a web page that makes another name resolve to 127.0.0.1 (DNS
 *   rebinding) gets nothing from it;
 * - browsers that Zentrova sent here. The address Zentrova opens carries a
 *   one-time key; its first use takes the key's file (access/open-<SHA-256
 *   of the key>, holding its expiry), starts a session (access/session-
 *   <SHA-256 of its secret>, the secret in an HttpOnly cookie) and sends the
 *   browser to the same address without the key.
 * Any other request gets a short page and runs no phpMyAdmin code.
 */
$zentrovaPort = (string) ($_SERVER['SERVER_PORT'] ?? '');
$zentrovaHost = strtolower((string) ($_SERVER['HTTP_HOST'] ?? ''));
if ($zentrovaPort === '' || !in_array($zentrovaHost, [
    '127.0.0.1:' . $zentrovaPort,
    'localhost:' . $zentrovaPort,
    '[::1]:' . $zentrovaPort,
], true)) {
    http_response_code(403);
    header('Content-Type: text/plain; charset=utf-8');
    echo "Forbidden: phpMyAdmin answers only at 127.0.0.1, localhost or [::1] with its port.
";
    return true;
}

$zentrovaAccess = dirname(__DIR__) . '/conf/phpmyadmin/access';
$zentrovaCookie = 'zentrova_pma_' . $zentrovaPort;
$zentrovaIsSecret = static function ($text): bool {
    return is_string($text) && strlen($text) === 64 && strspn($text, '0123456789abcdef') === 64;
};
$zentrovaPage = static function (int $status, string $why): bool {
    http_response_code($status);
    header('Content-Type: text/html; charset=utf-8');
    header('Cache-Control: no-store');
    header('Referrer-Policy: no-referrer');
    header('X-Frame-Options: DENY');
    echo '<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>phpMyAdmin</title></head>',
        '<body><p>', $why, '</p><p>Open phpMyAdmin from Zentrova: on the database&#39;s card ',
        'under Database Servers, choose phpMyAdmin, then Open phpMyAdmin.</p></body></html>', "\n";
    return true;
};

$zentrovaSecret = $_COOKIE[$zentrovaCookie] ?? null;
$zentrovaSession = $zentrovaIsSecret($zentrovaSecret)
    && is_file($zentrovaAccess . '/session-' . hash('sha256', $zentrovaSecret));

// The key, and the address without it, from the request as it came.
$zentrovaUri = (string) ($_SERVER['REQUEST_URI'] ?? '');
$zentrovaQueryAt = strpos($zentrovaUri, '?');
$zentrovaPath = $zentrovaQueryAt === false ? $zentrovaUri : substr($zentrovaUri, 0, $zentrovaQueryAt);
$zentrovaKey = null;
$zentrovaRest = [];
if ($zentrovaQueryAt !== false) {
    foreach (explode('&', substr($zentrovaUri, $zentrovaQueryAt + 1)) as $zentrovaPart) {
        if (strncmp($zentrovaPart, 'zentrova_open=', 14) === 0) {
            $zentrovaKey = substr($zentrovaPart, 14);
        } else {
            $zentrovaRest[] = $zentrovaPart;
        }
    }
}

if ($zentrovaKey !== null) {
    // Taken by a rename: of requests racing with one key, one alone wins.
    $zentrovaTaken = false;
    if ($zentrovaIsSecret($zentrovaKey)) {
        $zentrovaClaim = $zentrovaAccess . '/claimed-' . bin2hex(random_bytes(16));
        if (@rename($zentrovaAccess . '/open-' . hash('sha256', $zentrovaKey), $zentrovaClaim)) {
            $zentrovaTaken = (int) trim((string) @file_get_contents($zentrovaClaim)) >= time();
            @unlink($zentrovaClaim);
        }
    }
    if ($zentrovaTaken) {
        $zentrovaSecret = bin2hex(random_bytes(32));
        $zentrovaFile = @fopen($zentrovaAccess . '/session-' . hash('sha256', $zentrovaSecret), 'x');
        if ($zentrovaFile === false) {
            return $zentrovaPage(500, 'phpMyAdmin could not start a session.');
        }
        fwrite($zentrovaFile, time() . "\n");
        fclose($zentrovaFile);
        header('Set-Cookie: ' . $zentrovaCookie . '=' . $zentrovaSecret
            . '; Path=/; HttpOnly; SameSite=Strict');
        $zentrovaSession = true;
    }
    if (!$zentrovaSession) {
        return $zentrovaPage(403, 'This phpMyAdmin address has expired or was already used.');
    }
    // Only a path of this server: never one a browser reads as another host.
    if (!preg_match('~^/(?![/\\\\])~', $zentrovaPath)) {
        $zentrovaPath = '/index.php';
    }
    header('Cache-Control: no-store');
    header('Referrer-Policy: no-referrer');
    header('Location: ' . $zentrovaPath . ($zentrovaRest === [] ? '' : '?' . implode('&', $zentrovaRest)), true, 303);
    return true;
}

if (!$zentrovaSession) {
    return $zentrovaPage(200, 'phpMyAdmin is open only to the browser Zentrova opened it in.');
}
unset($_COOKIE[$zentrovaCookie], $zentrovaPort, $zentrovaHost, $zentrovaAccess, $zentrovaCookie,
    $zentrovaIsSecret, $zentrovaPage, $zentrovaSecret, $zentrovaSession, $zentrovaUri,
    $zentrovaQueryAt, $zentrovaPath, $zentrovaKey, $zentrovaRest);
// A request of a session is served as without a router: static files as
// they are, PHP files run.
return false;
)php";
}

Status EnsurePhpMyAdminRouter(const fs::path& root) {
  return WriteIfChanged(PhpMyAdminPaths(root).router, PhpMyAdminRouterText(), 0644);
}

Result<std::string> PhpMyAdminPhpIniText(const PhpMyAdminPaths& paths) {
  auto ext = IniQuoted(paths.ext_dir);
  auto tmp = IniQuoted(paths.tmp_dir);
  auto sessions = IniQuoted(paths.sessions_dir);
  auto ca = IniQuoted(paths.ca_bundle);
  for (const auto* r : {&ext, &tmp, &sessions, &ca}) {
    if (!*r) return Fail(r->error());
  }
  // The extensions phpMyAdmin uses that this runtime has as modules (one
  // compiled into its PHP needs no line), with the modules they need first.
  // Those a PHP of this system carries as modules where other builds have
  // them compiled in come first.
  std::vector<std::string_view> names = platform::PhpBundledExtensions();
  for (std::string_view name :
       {"mysqli", "pdo_mysql", "mbstring", "openssl", "curl", "fileinfo", "intl", "zip", "gd"}) {
    names.push_back(name);
  }
  const runtimes::PhpModules modules = runtimes::ProbePhpModules(paths.runtime_dir);
  std::string extensions;
  for (const auto& line : Split(runtimes::EnsureExtensionsEnabled("", modules, names), '\n')) {
    if (line.starts_with("extension=")) extensions += line + "\n";
  }
  return fmt::format(
      "[PHP]\n"
      "; Generated by Zentrova for the phpMyAdmin runtime only.\n"
      "; Site PHP settings are not reused here.\n"
      "engine=On\n"
      "short_open_tag=Off\n"
      "display_errors=On\n"
      "display_startup_errors=On\n"
      "log_errors=On\n"
      "error_reporting=E_ALL\n"
      "memory_limit=4096M\n"
      "max_execution_time=0\n"
      "max_input_time=0\n"
      "upload_max_filesize=20480M\n"
      "post_max_size=20480M\n"
      "max_input_vars=10000\n"
      "max_multipart_body_parts=10000\n"
      "default_charset=\"UTF-8\"\n"
      "\n"
      "extension_dir={}\n"
      "upload_tmp_dir={}\n"
      "sys_temp_dir={}\n"
      "curl.cainfo={}\n"
      "openssl.cafile={}\n"
      "\n"
      "{}"
      "\n"
      "[MySQLi]\n"
      "mysqli.allow_persistent=On\n"
      "mysqli.max_persistent=-1\n"
      "mysqli.max_links=-1\n"
      "mysqli.default_port=3306\n"
      "mysqli.default_socket=\n"
      "\n"
      "[Pdo_mysql]\n"
      "pdo_mysql.default_socket=\n"
      "\n"
      "[mysqlnd]\n"
      "mysqlnd.collect_statistics=On\n"
      "mysqlnd.collect_memory_statistics=On\n"
      "\n"
      "[Session]\n"
      "session.save_handler=files\n"
      "session.save_path={}\n"
      "session.use_cookies=1\n"
      "session.use_only_cookies=1\n"
      "session.name=PHPSESSID\n"
      "session.auto_start=0\n"
      "; As long as phpMyAdmin's login cookie (LoginCookieValidity).\n"
      "session.gc_maxlifetime=21600\n",
      *ext, *tmp, *tmp, *ca, *ca, extensions, *sessions);
}

Result<std::string> PhpMyAdminConfigText(const PhpMyAdminPaths& paths,
                                         std::string_view cookie_secret) {
  return fmt::format(
      "<?php\n"
      "/**\n"
      " * Generated by Zentrova: phpMyAdmin's static settings.\n"
      " * Zentrova does not overwrite this file once it exists. The server list\n"
      " * lives in config.servers.inc.php, which Zentrova regenerates.\n"
      " */\n"
      "$cfg['blowfish_secret'] = '{}';\n"
      "$cfg['DefaultLang'] = 'en';\n"
      "$cfg['AllowNoPassword'] = true;\n"
      "// phpMyAdmin applies this to every request; 0 means unlimited.\n"
      "$cfg['ExecTimeLimit'] = 0;\n"
      "// 6 hours, so that long imports and exports keep their login.\n"
      "$cfg['LoginCookieValidity'] = 21600;\n"
      "// A .sql, .sql.gz or .zip file dropped in this folder can be picked on\n"
      "// the Import tab.\n"
      "$cfg['UploadDir'] = '{}';\n"
      "$cfg['TempDir'] = '{}';\n"
      "$cfg['SaveDir'] = '';\n"
      "$cfg['Servers'] = [];\n"
      "{}\n",
      cookie_secret, PhpQuoted(paths.uploads_dir), PhpQuoted(paths.tmp_dir), kIncludeLine);
}

Status RewritePhpMyAdminManagedPhpIniPaths(const fs::path& root) {
  const PhpMyAdminPaths paths(root);
  auto ext = IniQuoted(paths.ext_dir);
  auto tmp = IniQuoted(paths.tmp_dir);
  auto sessions = IniQuoted(paths.sessions_dir);
  for (const auto* r : {&ext, &tmp, &sessions}) {
    if (!*r) return Fail(r->error());
  }
  const std::pair<std::string, std::string> settings[] = {
      {"extension_dir", *ext},
      {"upload_tmp_dir", *tmp},
      {"sys_temp_dir", *tmp},
      {"session.save_path", *sessions},
  };
  return EditStateFile(
      paths, kPhpIniName, platform::MissingFile::kFail,
      [&](std::string_view old) -> Result<std::optional<std::string>> {
        std::vector<std::pair<std::string, std::function<bool(std::string_view)>>> managed;
        for (const auto& [key, value] : settings) {
          managed.emplace_back(key + "=" + value, [key](std::string_view line) {
            const std::string_view t = TrimSpace(line);
            if (t.empty() || t.front() == ';' || t.front() == '#') return false;
            const size_t eq = t.find('=');
            return eq != std::string_view::npos && TrimSpace(t.substr(0, eq)) == key;
          });
        }
        std::vector<std::string> lines = Split(old, '\n');
        PutManagedLines(lines, managed);
        std::string text = Join(lines, "\n");
        if (text == old) return std::nullopt;
        return text;
      });
}

Status RewritePhpMyAdminManagedConfigPaths(const fs::path& root) {
  const PhpMyAdminPaths paths(root);
  const std::string upload = "$cfg['UploadDir'] = '" + PhpQuoted(paths.uploads_dir) + "';";
  const std::string temp = "$cfg['TempDir'] = '" + PhpQuoted(paths.tmp_dir) + "';";
  return EditStateFile(
      paths, kConfigName, platform::MissingFile::kLeave,
      [&](std::string_view old) -> Result<std::optional<std::string>> {
        auto starts = [](std::string prefix) {
          return [prefix](std::string_view line) { return TrimSpace(line).starts_with(prefix); };
        };
        std::vector<std::string> lines = Split(old, '\n');
        PutManagedLines(lines,
                        {{upload, starts("$cfg['UploadDir']")}, {temp, starts("$cfg['TempDir']")}});
        std::string text = Join(lines, "\n");
        if (text.find(kIncludeLine) == std::string::npos) {
          text += "\n" + std::string(kIncludeLine) + "\n";
        }
        if (text == old) return std::nullopt;
        return text;
      },
      platform::FileAccess::kKeepOldPrivate);
}

Status AddPhpMyAdminRecommendedConfigDefaults(const fs::path& root) {
  return EditStateFile(
      PhpMyAdminPaths(root), kConfigName, platform::MissingFile::kFail,
      [](std::string_view old) -> Result<std::optional<std::string>> {
        std::string text(old);
        if (text.find("$cfg['ExecTimeLimit']") == std::string::npos) {
          text += "\n$cfg['ExecTimeLimit'] = 0;\n";
        }
        if (text.find("$cfg['LoginCookieValidity']") == std::string::npos) {
          // A file ending without a line feed keeps its last line.
          if (!text.empty() && text.back() != '\n') text += '\n';
          text += "$cfg['LoginCookieValidity'] = 21600;\n";
        }
        if (text == old) return std::nullopt;
        return text;
      },
      platform::FileAccess::kKeepOldPrivate);
}

Result<std::string> IssuePhpMyAdminOpenKey(const fs::path& root,
                                           std::chrono::system_clock::time_point now) {
  const PhpMyAdminPaths paths(root);
  auto access = OpenAccessDir(paths);
  if (!access) return Fail(std::move(access.error()).Wrap("issue phpMyAdmin key"));
  const int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto names = access->folder.List(paths.access_dir);
  if (!names) return Fail(std::move(names.error()).Wrap("issue phpMyAdmin key"));
  for (const std::string& name : *names) {
    if (!name.starts_with(kOpenKeyPrefix)) continue;
    const std::string shown = (paths.access_dir / name).string();
    auto text = access->folder.ReadFile(name, shown);
    int64_t expiry = 0;
    if (text) {
      const std::string_view t = TrimSpace(*text);
      std::from_chars(t.data(), t.data() + t.size(), expiry);  // unreadable: 0, expired
    }
    if (expiry < now_s) (void)access->folder.Remove(name, shown);  // the router may be first
  }
  auto key = platform::RandomHex(32);
  if (!key) return Fail(std::move(key.error()).Wrap("issue phpMyAdmin key"));
  const std::string name = std::string(kOpenKeyPrefix) + Sha256Hex(*key);
  if (auto s = access->folder.WriteFileAtomic(
          name, fmt::format("{}\n", now_s + kPhpMyAdminOpenKeyLifetime.count()), 0600,
          platform::FileAccess::kKeepOldPrivate, access->owner, (paths.access_dir / name).string());
      !s) {
    return Fail(std::move(s.error()).Wrap("issue phpMyAdmin key"));
  }
  return std::move(*key);
}

Status DropPhpMyAdminAccess(const fs::path& root) {
  const PhpMyAdminPaths paths(root);
  auto access = OpenAccessDir(paths);
  if (!access) return Fail(std::move(access.error()).Wrap("drop phpMyAdmin sessions"));
  auto names = access->folder.List(paths.access_dir);
  if (!names) return Fail(std::move(names.error()).Wrap("drop phpMyAdmin sessions"));
  for (const std::string& name : *names) {
    if (!name.starts_with(kOpenKeyPrefix) && !name.starts_with(kSessionPrefix) &&
        !name.starts_with(kClaimedPrefix)) {
      continue;
    }
    if (auto s = access->folder.Remove(name, (paths.access_dir / name).string()); !s) {
      return Fail(std::move(s.error()).Wrap("drop phpMyAdmin sessions"));
    }
  }
  return {};
}

Status EnsurePhpMyAdminFiles(const fs::path& root) {
  const PhpMyAdminPaths paths(root);
  std::error_code ec;
  if (!fs::is_directory(paths.runtime_dir, ec)) {
    return Fail(ErrorKind::kNotFound,
                "phpMyAdmin runtime not found under " + paths.runtime_dir.string());
  }
  if (!fs::is_directory(paths.app_dir, ec)) {
    return Fail(ErrorKind::kNotFound, "phpMyAdmin 5 not found under " + paths.app_dir.string());
  }
  if (!fs::exists(paths.php, ec)) {
    return Fail(ErrorKind::kNotFound, "php.exe not found under " + paths.php.string());
  }
  if (!fs::exists(paths.index_php, ec)) {
    return Fail(ErrorKind::kNotFound,
                "phpMyAdmin index.php not found under " + paths.index_php.string());
  }
  // The migration lays out the state folders too.
  if (auto s = MigratePhpMyAdminState(root); !s) {
    return Fail(std::move(s.error()).Wrap("migrate phpMyAdmin state"));
  }
  return {};
}

Status EnsurePhpMyAdminPhpIni(const fs::path& root) {
  const PhpMyAdminPaths paths(root);
  std::error_code ec;
  (void)fs::status(paths.runtime_dir, ec);  // only whether it can be examined
  if (ec) {
    return Fail(StatError(paths.runtime_dir, ec).Wrap("phpMyAdmin runtime missing"));
  }
  (void)fs::status(paths.ext_dir, ec);
  if (ec) {
    return Fail(StatError(paths.ext_dir, ec).Wrap("phpMyAdmin runtime ext folder missing"));
  }
  auto file = ReadPhpMyAdminServersFile(root);
  if (!file) return Fail(std::move(file.error()));
  auto state = OpenStateDir(paths);
  if (!state) return Fail(std::move(state.error()).Wrap("write phpMyAdmin php.ini"));
  auto type = state->folder.TypeOf(kPhpIniName, state->Shown(kPhpIniName));
  if (!type) return Fail(std::move(type.error()));
  if (*type == platform::EntryType::kMissing) {
    auto text = PhpMyAdminPhpIniText(paths);
    if (!text) return Fail(std::move(text.error()).Wrap("write phpMyAdmin php.ini"));
    if (auto s = WriteStateFile(*state, kPhpIniName, *text, 0644); !s) {
      return Fail(std::move(s.error()).Wrap("write phpMyAdmin php.ini"));
    }
    return SetSchemaVersion(root, true, kPhpMyAdminPhpIniSchema);
  }
  if (auto s = RewritePhpMyAdminManagedPhpIniPaths(root); !s) return s;
  if (file->runtime.php_ini_schema_version <= 1) {
    return SetSchemaVersion(root, true, kPhpMyAdminPhpIniSchema);
  }
  return {};
}

Status EnsurePhpMyAdminConfig(const fs::path& root) {
  const PhpMyAdminPaths paths(root);
  auto state = OpenStateDir(paths);
  if (!state) return Fail(std::move(state.error()).Wrap("create phpMyAdmin config dir"));
  if (auto s = WriteStateFileIfChanged(*state, kServersIncludeName, PhpMyAdminServersIncludeText(),
                                       0644);
      !s) {
    return Fail(std::move(s.error()).Wrap("write phpMyAdmin config.servers.inc.php"));
  }
  if (auto s = WriteIfChanged(paths.bridge, PhpMyAdminBridgeText(), 0644); !s) {
    return Fail(std::move(s.error()).Wrap("write phpMyAdmin config bridge"));
  }
  auto file = ReadPhpMyAdminServersFile(root);
  if (!file) return Fail(std::move(file.error()));
  auto type = state->folder.TypeOf(kConfigName, state->Shown(kConfigName));
  if (!type) return Fail(std::move(type.error()));
  if (*type == platform::EntryType::kMissing) {
    // The cookie secret: 32 characters, the length phpMyAdmin's cookie
    // encryption takes, from the system's random source.
    auto secret = platform::RandomHex(16);
    if (!secret) return Fail(std::move(secret.error()).Wrap("write phpMyAdmin config.inc.php"));
    auto text = PhpMyAdminConfigText(paths, *secret);
    if (!text) return Fail(std::move(text.error()).Wrap("write phpMyAdmin config.inc.php"));
    if (auto s =
            WriteStateFile(*state, kConfigName, *text, 0600, platform::FileAccess::kKeepOldPrivate);
        !s) {
      return Fail(std::move(s.error()).Wrap("write phpMyAdmin config.inc.php"));
    }
    return SetSchemaVersion(root, false, kPhpMyAdminConfigSchema);
  }
  if (auto s = RewritePhpMyAdminManagedConfigPaths(root); !s) return s;
  if (file->runtime.config_schema_version > 2) return {};
  if (auto s = AddPhpMyAdminRecommendedConfigDefaults(root); !s) return s;
  return SetSchemaVersion(root, false, kPhpMyAdminConfigSchema);
}

fs::path NextMigrationPath(const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return path;
  for (int n = 1;; ++n) {
    fs::path candidate = path;
    candidate += ".migrated-" + std::to_string(n);
    if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) return candidate;
  }
}

namespace {

// The first of `name`, "<name>.migrated-1", ... free in `folder`.
Result<std::string> NextFreeName(const platform::Folder& folder, const std::string& name,
                                 const fs::path& shown) {
  for (int n = 0;; ++n) {
    const std::string candidate = n == 0 ? name : name + ".migrated-" + std::to_string(n);
    auto type = folder.TypeOf(candidate, (shown / candidate).string());
    if (!type) return Fail(std::move(type.error()));
    if (*type == platform::EntryType::kMissing) return candidate;
  }
}

// Moves `name` of `from` to `to_name` of `to` unless that is taken (then
// nothing moves); a missing source is nothing to move.
Status MoveIfFree(const platform::Folder& from, const std::string& name, const platform::Folder& to,
                  const std::string& to_name, const fs::path& dest) {
  Status moved = to.MoveHere(from, name, to_name, dest.string());
  if (moved || moved.error().kind() == ErrorKind::kConflict ||
      moved.error().kind() == ErrorKind::kNotFound) {
    return {};
  }
  return moved;
}

// The contents of `from` moved into `to`, sub-folders merged, taken names
// kept beside as "<name>.migrated-<n>"; emptied sub-folders of `from`
// removed. Every step is relative to the two handles: nothing is followed.
Status MoveContents(const platform::Folder& from, const fs::path& from_shown,
                    const platform::Folder& to, const fs::path& to_shown) {
  auto names = from.List(from_shown);
  if (!names) return Fail(std::move(names.error()));
  for (const std::string& name : *names) {
    auto type = from.TypeOf(name, (from_shown / name).string());
    if (!type) return Fail(std::move(type.error()));
    if (*type == platform::EntryType::kMissing) continue;
    if (*type == platform::EntryType::kFolder) {
      auto sub_from = from.OpenFolder(name, from_shown / name);
      if (!sub_from) return Fail(std::move(sub_from.error()));
      auto sub_to = to.MakeFolder(name, to_shown / name);
      if (!sub_to) return Fail(std::move(sub_to.error()));
      if (auto s = MoveContents(*sub_from, from_shown / name, *sub_to, to_shown / name); !s) {
        return s;
      }
      (void)from.Remove(name, (from_shown / name).string());  // one left non-empty stays
      continue;
    }
    for (;;) {
      auto free = NextFreeName(to, name, to_shown);
      if (!free) return Fail(std::move(free.error()));
      Status moved = to.MoveHere(from, name, *free, (to_shown / *free).string());
      if (moved) break;
      // Taken meanwhile: the next free name.
      if (moved.error().kind() != ErrorKind::kConflict) return moved;
    }
  }
  return {};
}

// Opens the parent of `path` as a handle (made when `make` says so).
Result<platform::Folder> ParentFolder(const fs::path& path, bool make) {
  if (make) {
    if (auto s = platform::MakeDirs(path.parent_path()); !s) return Fail(std::move(s.error()));
  }
  return platform::Folder::Open(path.parent_path());
}

}  // namespace

Status MoveFileIfDestinationMissing(const fs::path& source, const fs::path& dest) {
  auto from = ParentFolder(source, false);
  if (!from) {
    if (from.error().kind() == ErrorKind::kNotFound) return {};
    return Fail(std::move(from.error()));
  }
  auto to = ParentFolder(dest, true);
  if (!to) return Fail(std::move(to.error()));
  return MoveIfFree(*from, source.filename().string(), *to, dest.filename().string(), dest);
}

Status MoveDirectoryContents(const fs::path& source, const fs::path& dest) {
  auto to_parent = ParentFolder(dest, true);
  if (!to_parent) return Fail(std::move(to_parent.error()));
  auto to = to_parent->MakeFolder(dest.filename().string(), dest);
  if (!to) return Fail(std::move(to.error()));
  // Only a real folder is walked: a link to a folder is left where it is.
  auto from = platform::Folder::Open(source);
  if (!from) return {};
  if (auto s = MoveContents(*from, source, *to, dest); !s) return s;
  std::error_code ec;
  fs::remove(source, ec);  // only an emptied folder goes; one that is not stays
  return {};
}

Status MigratePhpMyAdminState(const fs::path& root) {
  const PhpMyAdminPaths paths(root);
  auto state = OpenStateDir(paths);
  if (!state) return Fail(std::move(state.error()));
  const fs::path old_servers = root / "conf" / "phpmyadmin-servers.json";
  const fs::path old_php_ini = paths.runtime_dir / "php.ini";

  // The sources lie in folders only root changes (tools/, conf/); the
  // destinations are reached through the state folder's handle.
  auto move_in = [&](const fs::path& source, const std::string& name) -> Status {
    auto from = ParentFolder(source, false);
    if (!from) return from.error().kind() == ErrorKind::kNotFound ? Status() : Fail(from.error());
    return MoveIfFree(*from, source.filename().string(), state->folder, name,
                      paths.conf_dir / name);
  };
  if (auto s = move_in(old_php_ini, kPhpIniName); !s) return s;
  // An older release kept the editable configuration where the bridge now
  // is. The bridge itself must not take its place: its require would name
  // itself. It is removed; the template takes the place.
  auto config_type = state->folder.TypeOf(kConfigName, state->Shown(kConfigName));
  if (!config_type) return Fail(std::move(config_type.error()));
  if (*config_type == platform::EntryType::kMissing) {
    auto old = platform::ReadFile(paths.bridge);
    if (old && *old == PhpMyAdminBridgeText()) {
      std::error_code ec;
      fs::remove(paths.bridge, ec);
      if (ec) {
        return Fail(ErrorKind::kInternal, "remove " + paths.bridge.string() + ": " + ec.message());
      }
    } else if (auto s = move_in(paths.bridge, kConfigName); !s) {
      return s;
    }
  }
  if (auto s = move_in(old_servers, kServersFileName); !s) return s;

  // Whatever moved in, and the state of an older layout, becomes
  // phpMyAdmin's account's; the files holding a secret stay private.
  if (auto s = LayOutStateEntries(*state); !s) return s;
  for (const auto& [source, name] : {std::pair{paths.runtime_dir / "uploads", "uploads"},
                                     std::pair{paths.app_dir / "tmp", "tmp"}}) {
    auto from = platform::Folder::Open(source);
    if (!from) continue;  // missing, or a link: left where it is
    auto to = state->folder.OpenFolder(name, paths.conf_dir / name);
    if (!to) return Fail(std::move(to.error()));
    if (auto s = MoveContents(*from, source, *to, paths.conf_dir / name); !s) return s;
    if (state->owner) {
      if (auto s = to->HandOverContents(*state->owner, paths.conf_dir / name); !s) return s;
    }
    std::error_code ec;
    fs::remove(source, ec);  // only an emptied folder goes
  }

  std::error_code ec;
  fs::remove(old_php_ini, ec);
  fs::remove(paths.app_dir / "config.servers.inc.php", ec);
  fs::remove(old_servers, ec);

  return RewritePhpMyAdminManagedConfigPaths(root);
}

}  // namespace zentrova::phpmyadmin
