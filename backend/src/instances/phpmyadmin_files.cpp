#include "instances/phpmyadmin_files.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <charconv>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "config/server_path.h"
#include "instances/db_secret.h"
#include "platform/files.h"
#include "platform/php_files.h"
#include "platform/random.h"
#include "platform/runtime_files.h"
#include "platform/server_traits.h"
#include "runtimes/php_setup.h"

namespace zentrova::instances {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Serialises every read-change-write of a servers file of this process.
std::mutex g_servers_mu;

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

// True when something (a link included) is at `path`; an error when that
// cannot be told.
Result<bool> Exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(StatError(path, ec));
  return st.type() != fs::file_type::not_found && !ec;
}

// The folder (made with its parents) becomes the servers' account's when
// the agent runs as root, so phpMyAdmin's PHP can use it.
Status MakeStateDir(const fs::path& dir) {
  if (auto s = platform::MakeDirs(dir); !s) return s;
  return platform::HandToServerUser(dir);
}

// conf/phpmyadmin holds the database password: only its owner may enter.
Status MakePrivateConfDir(const fs::path& dir) {
  if (auto s = MakeStateDir(dir); !s) return s;
  std::error_code ec;
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return Fail(ErrorKind::kInternal, "chmod " + dir.string() + ": " + ec.message());
  return {};
}

// A file of conf/phpmyadmin, written whole and readable by phpMyAdmin's PHP.
Status WriteStateFile(const fs::path& file, std::string_view text, unsigned mode,
                      platform::FileAccess access = platform::FileAccess::kKeepOld) {
  if (auto s = platform::WriteFileAtomic(file, text, mode, access); !s) return s;
  return platform::HandToServerUser(file);
}

// Writes `text` only when the file does not already hold it.
Status WriteIfChanged(const fs::path& file, std::string_view text, unsigned mode) {
  auto old = platform::ReadFile(file);
  if (old && *old == text) return {};
  return platform::WriteFileAtomic(file, text, mode);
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

Status WriteLocked(const PhpMyAdminPaths& paths, PhpMyAdminServersFile file) {
  ApplyDefaults(file.runtime);
  if (auto s = MakePrivateConfDir(paths.conf_dir); !s) return s;
  auto text = EncodePhpMyAdminServersFile(file);
  if (!text) return Fail(std::move(text.error()));
  return WriteStateFile(paths.servers_file, *text, 0600, platform::FileAccess::kKeepOldPrivate);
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

// Copies a regular file byte for byte into a new file (never over one that
// appeared meanwhile); the partial copy is removed on failure.
Status CopyExclusive(const fs::path& source, const fs::path& dest) {
  auto text = platform::ReadFile(source);
  if (!text) return Fail(std::move(text.error()));
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    return Fail(ErrorKind::kInternal,
                "create " + dest.string() + ": " + std::generic_category().message(errno));
  }
  size_t done = 0;
  int err = 0;
  while (done < text->size()) {
    const ssize_t n = ::write(fd, text->data() + done, text->size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    std::error_code ec;
    fs::remove(dest, ec);
    return Fail(ErrorKind::kInternal,
                "write " + dest.string() + ": " + std::generic_category().message(err));
  }
  return {};
}

}  // namespace

PhpMyAdminPaths::PhpMyAdminPaths(const fs::path& root_folder) : root(root_folder) {
  runtime_dir = root / "tools" / "phpmyadmin-runtime";
  php = runtime_dir / platform::ProgramFileNames("php").front();
  ext_dir = runtime_dir / "ext";
  app_dir = root / "tools" / "phpmyadmin5";
  index_php = app_dir / "index.php";
  bridge = app_dir / "config.inc.php";
  ca_bundle = root / "tools" / "cacert.pem";
  conf_dir = root / "conf" / "phpmyadmin";
  php_ini = conf_dir / "php.ini";
  config = conf_dir / "config.inc.php";
  servers_include = conf_dir / "config.servers.inc.php";
  servers_file = conf_dir / "phpmyadmin-servers.json";
  uploads_dir = conf_dir / "uploads";
  tmp_dir = conf_dir / "tmp";
  sessions_dir = conf_dir / "sessions";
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
  auto text = platform::ReadFile(PhpMyAdminPaths(root).servers_file);
  if (!text) {
    if (text.error().kind() == ErrorKind::kNotFound) return PhpMyAdminServersFile{};
    return Fail(std::move(text.error()));
  }
  return DecodePhpMyAdminServersFile(*text);
}

Status WritePhpMyAdminServersFile(const fs::path& root, const PhpMyAdminServersFile& file) {
  std::lock_guard lock(g_servers_mu);
  return WriteLocked(PhpMyAdminPaths(root), file);
}

Status EditPhpMyAdminServersFile(
    const fs::path& root, const std::function<Result<bool>(PhpMyAdminServersFile&)>& change) {
  std::lock_guard lock(g_servers_mu);
  auto file = ReadPhpMyAdminServersFile(root);
  if (!file) return Fail(std::move(file.error()));
  auto changed = change(*file);
  if (!changed) return Fail(std::move(changed.error()));
  if (!*changed) return {};
  return WriteLocked(PhpMyAdminPaths(root), *file);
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
  auto password = DatabaseAccountPasswordAt(root / kDatabasePasswordFile);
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
  return platform::EditFile(
      paths.php_ini, platform::MissingFile::kFail,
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
  return platform::EditFile(
      paths.config, platform::MissingFile::kLeave,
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
      });
}

Status AddPhpMyAdminRecommendedConfigDefaults(const fs::path& root) {
  return platform::EditFile(PhpMyAdminPaths(root).config, platform::MissingFile::kFail,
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
                            });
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
  if (auto s = MigratePhpMyAdminState(root); !s) {
    return Fail(std::move(s.error()).Wrap("migrate phpMyAdmin state"));
  }
  for (const fs::path& dir : {paths.uploads_dir, paths.tmp_dir, paths.sessions_dir}) {
    if (auto s = MakeStateDir(dir); !s) {
      return Fail(std::move(s.error()).Wrap("create phpMyAdmin state dir " + dir.string()));
    }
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
  auto exists = Exists(paths.php_ini);
  if (!exists) return Fail(std::move(exists.error()));
  if (!*exists) {
    if (auto s = MakePrivateConfDir(paths.conf_dir); !s) {
      return Fail(std::move(s.error()).Wrap("write phpMyAdmin php.ini"));
    }
    auto text = PhpMyAdminPhpIniText(paths);
    if (!text) return Fail(std::move(text.error()).Wrap("write phpMyAdmin php.ini"));
    if (auto s = WriteStateFile(paths.php_ini, *text, 0644); !s) {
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
  if (auto s = MakePrivateConfDir(paths.conf_dir); !s) {
    return Fail(std::move(s.error()).Wrap("create phpMyAdmin config dir"));
  }
  if (auto s = WriteIfChanged(paths.servers_include, PhpMyAdminServersIncludeText(), 0644); !s) {
    return Fail(std::move(s.error()).Wrap("write phpMyAdmin config.servers.inc.php"));
  }
  if (auto s = platform::HandToServerUser(paths.servers_include); !s) {
    return Fail(std::move(s.error()).Wrap("write phpMyAdmin config.servers.inc.php"));
  }
  if (auto s = WriteIfChanged(paths.bridge, PhpMyAdminBridgeText(), 0644); !s) {
    return Fail(std::move(s.error()).Wrap("write phpMyAdmin config bridge"));
  }
  auto file = ReadPhpMyAdminServersFile(root);
  if (!file) return Fail(std::move(file.error()));
  auto exists = Exists(paths.config);
  if (!exists) return Fail(std::move(exists.error()));
  if (!*exists) {
    // The cookie secret: 32 characters, the length phpMyAdmin's cookie
    // encryption takes, from the system's random source.
    auto secret = platform::RandomHex(16);
    if (!secret) return Fail(std::move(secret.error()).Wrap("write phpMyAdmin config.inc.php"));
    auto text = PhpMyAdminConfigText(paths, *secret);
    if (!text) return Fail(std::move(text.error()).Wrap("write phpMyAdmin config.inc.php"));
    if (auto s = WriteStateFile(paths.config, *text, 0600, platform::FileAccess::kKeepOldPrivate);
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

Status MoveFileIfDestinationMissing(const fs::path& source, const fs::path& dest) {
  auto dest_exists = Exists(dest);
  if (!dest_exists) return Fail(std::move(dest_exists.error()));
  if (*dest_exists) return {};
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(source, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return Fail(StatError(source, ec));
  }
  if (auto s = platform::MakeDirs(dest.parent_path()); !s) return s;
  fs::rename(source, dest, ec);
  if (!ec) return {};
  // Across file systems: a regular file is copied; a link is never
  // followed to copy what it names.
  if (st.type() != fs::file_type::regular) {
    return Fail(ErrorKind::kInternal,
                "move " + source.string() + " to " + dest.string() + ": " + ec.message());
  }
  if (auto s = CopyExclusive(source, dest); !s) return s;
  fs::remove(source, ec);
  if (ec) return Fail(ErrorKind::kInternal, "remove " + source.string() + ": " + ec.message());
  return {};
}

Status MoveDirectoryContents(const fs::path& source, const fs::path& dest) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(source, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Fail(StatError(source, ec));
  if (auto s = MakeStateDir(dest); !s) return s;
  // Only a real folder is walked: a link to a folder is left where it is.
  if (st.type() != fs::file_type::directory) return {};
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return Fail(ErrorKind::kInternal, "list " + source.string() + ": " + ec.message());
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    const fs::path name = entry.path().filename();
    if (entry.symlink_status(ec).type() == fs::file_type::directory) {
      if (auto s = MoveDirectoryContents(entry.path(), dest / name); !s) return s;
      fs::remove(entry.path(), ec);
      continue;
    }
    if (auto s = MoveFileIfDestinationMissing(entry.path(), NextMigrationPath(dest / name)); !s) {
      return s;
    }
  }
  fs::remove(source, ec);
  return {};
}

Status MigratePhpMyAdminState(const fs::path& root) {
  const PhpMyAdminPaths paths(root);
  if (auto s = MakePrivateConfDir(paths.conf_dir); !s) return s;
  const fs::path old_servers = root / "conf" / "phpmyadmin-servers.json";
  const fs::path old_php_ini = paths.runtime_dir / "php.ini";

  if (auto s = MoveFileIfDestinationMissing(old_php_ini, paths.php_ini); !s) return s;
  // An older release kept the editable configuration where the bridge now
  // is. The bridge itself must not take its place: its require would name
  // itself. It is removed; the template takes the place.
  auto config_exists = Exists(paths.config);
  if (!config_exists) return Fail(std::move(config_exists.error()));
  if (!*config_exists) {
    auto old = platform::ReadFile(paths.bridge);
    if (old && *old == PhpMyAdminBridgeText()) {
      std::error_code ec;
      fs::remove(paths.bridge, ec);
      if (ec) {
        return Fail(ErrorKind::kInternal, "remove " + paths.bridge.string() + ": " + ec.message());
      }
    } else if (auto s = MoveFileIfDestinationMissing(paths.bridge, paths.config); !s) {
      return s;
    }
  }
  if (auto s = MoveFileIfDestinationMissing(old_servers, paths.servers_file); !s) return s;
  // Whatever moved in is the servers' account's; the servers file stays
  // private.
  for (const fs::path& file : {paths.php_ini, paths.config, paths.servers_file}) {
    std::error_code ec;
    if (fs::symlink_status(file, ec).type() != fs::file_type::regular) continue;
    if (file != paths.php_ini) {
      fs::permissions(file, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove,
                      ec);
    }
    if (auto s = platform::HandToServerUser(file); !s) return s;
  }

  if (auto s = MoveDirectoryContents(paths.runtime_dir / "uploads", paths.uploads_dir); !s) {
    return s;
  }
  if (auto s = MoveDirectoryContents(paths.app_dir / "tmp", paths.tmp_dir); !s) return s;

  std::error_code ec;
  fs::remove(old_php_ini, ec);
  fs::remove(paths.app_dir / "config.servers.inc.php", ec);
  fs::remove(old_servers, ec);

  return RewritePhpMyAdminManagedConfigPaths(root);
}

}  // namespace zentrova::instances
