#include "instances/create.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/text.h"
#include "cacheengine/cacheengine.h"
#include "config/app_root.h"
#include "config/config_file.h"
#include "config/instance_lists.h"
#include "config/server_path.h"
#include "config/store.h"
#include "dbengine/db_secret.h"
#include "dbengine/dbengine.h"
#include "firstrun/first_run.h"
#include "instances/db_bootstrap.h"
#include "platform/file_io.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/server_traits.h"
#include "ports/ports.h"
#include "runtimes/php_setup.h"
#include "runtimes/registry.h"
#include "serverctl/serverctl.h"
#include "webfiles/engine.h"
#include "webfiles/instance_files.h"

namespace zentrova::instances {
namespace {

namespace fs = std::filesystem;
using text::Quote;

constexpr int64_t kHighestPort = 65535;
constexpr size_t kMaxSocketPath = 107;  // sun_path holds 108 bytes with the NUL
// A mid grey that reads on the light and the dark theme alike.
constexpr char kDefaultWebColor[] = "#64748b";

// Drops its reservation when the creation ends, whichever way.
class ReservationGuard {
 public:
  explicit ReservationGuard(CreationReservations& reservations) : reservations_(reservations) {}
  ReservationGuard(const ReservationGuard&) = delete;
  ReservationGuard& operator=(const ReservationGuard&) = delete;
  ~ReservationGuard() {
    if (held_) reservations_.Drop(id_);
  }
  void Hold(std::string id, int64_t port) {
    reservations_.Add(id, port);
    id_ = std::move(id);
    held_ = true;
  }

 private:
  CreationReservations& reservations_;
  bool held_ = false;
  std::string id_;
};

// The ports instances of the document are configured on (a web server's
// https port is not counted).
std::set<int64_t> ConfiguredPorts(const config::Config& doc) {
  std::set<int64_t> taken;
  for (const config::InstanceList& list : config::InstanceLists()) {
    for (const config::InstanceRef& inst : list.refs(doc)) {
      taken.insert(inst.assigned_ports.begin(), inst.assigned_ports.end());
    }
  }
  return taken;
}

template <class List>
bool HasId(const List& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const auto& r) { return r.id == id; });
}

template <class List>
std::string NumberedId(const List& list, std::string_view base,
                       const CreationReservations* reserved = nullptr) {
  const std::string trimmed(TrimSpace(base));
  for (int n = 1;; ++n) {
    std::string id = fmt::format("{}-i{}", trimmed, n);
    if (!HasId(list, id) && !(reserved && reserved->HasId(id))) return id;
  }
}

fs::path InstanceDir(const fs::path& root, std::string_view sub, std::string_view id) {
  return (root / "instances" / sub / id).lexically_normal();
}

// Removes <root>/instances/<sub>/<id> with everything in it, only when that
// path leads to the folder without a link on the way below the root; links
// inside are removed as links. Failures are logged: this is a clean-up.
void RemoveInstanceFolder(const fs::path& root, std::string_view sub, std::string_view id) {
  const fs::path dir = InstanceDir(root, sub, id);
  std::error_code ec;
  const auto status = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(status)) return;
  const fs::path real = fs::canonical(dir, ec);
  const fs::path real_root = fs::canonical(root, ec);
  if (ec || fs::is_symlink(status) || real != InstanceDir(real_root, sub, id)) {
    log::Printf("warn: instance folder {} left alone: it is not the canonical folder",
                dir.string());
    return;
  }
  fs::remove_all(dir, ec);
  if (ec) log::Printf("warn: remove instance folder {}: {}", dir.string(), ec.message());
}

// A creation in progress is marked by the file <root>/instances/<sub>/
// .creating-<id>, made before the instance folder and removed once the
// creation has ended: at the next start a mark left by a killed agent names
// a folder no finished creation owns (unless its record was written).
constexpr std::string_view kCreationMarkPrefix = ".creating-";

fs::path CreationMark(const fs::path& root, std::string_view sub, std::string_view id) {
  return (root / "instances" / sub / (std::string(kCreationMarkPrefix) + std::string(id)))
      .lexically_normal();
}

Status MarkCreation(const fs::path& root, std::string_view sub, std::string_view id) {
  const fs::path mark = CreationMark(root, sub, id);
  if (auto s = platform::MakeDirs(mark.parent_path()); !s) {
    return Fail(std::move(s.error()).Wrap("mark the creation"));
  }
  if (auto s = platform::WriteFileAtomic(mark, ""); !s) {
    return Fail(std::move(s.error()).Wrap("mark the creation"));
  }
  return {};
}

// Failures are logged: a mark left behind only repeats this clean-up.
void UnmarkCreation(const fs::path& root, std::string_view sub, std::string_view id) {
  const fs::path mark = CreationMark(root, sub, id);
  std::error_code ec;
  fs::remove(mark, ec);
  if (ec) log::Printf("warn: remove creation mark {}: {}", mark.string(), ec.message());
}

std::string_view SubFolder(InstanceKind kind) {
  switch (kind) {
    case InstanceKind::kWebServer:
      return "web";
    case InstanceKind::kDatabase:
      return "databases";
    case InstanceKind::kMailServer:
      return "mail";
    case InstanceKind::kCacheServer:
      return "cache";
  }
  return "";
}

bool IsRecorded(const config::Config& doc, InstanceKind kind, std::string_view id) {
  switch (kind) {
    case InstanceKind::kWebServer:
      return HasId(doc.web_servers, id);
    case InstanceKind::kDatabase:
      return HasId(doc.databases, id);
    case InstanceKind::kMailServer:
      return HasId(doc.mail_servers, id);
    case InstanceKind::kCacheServer:
      return HasId(doc.cache_servers, id);
  }
  return false;
}

bool KindIs(const runtimes::Binary& b, std::string_view kind) { return EqualFold(b.kind, kind); }

Result<runtimes::Binaries> LoadRuntimes(const fs::path& root) {
  auto list = runtimes::LoadBinariesFile(root);
  if (!list) return Fail(std::move(list.error()).Wrap("failed to load binaries"));
  return list;
}

// The lookup texts of one single-runtime kind.
struct RuntimeKind {
  std::string_view field;     // the request field
  std::string_view request;   // "database", as kind=<request> reads
  std::string_view word;      // "database", "mail server", "cache server"
  std::string_view registry;  // the registry's kind
};

constexpr RuntimeKind kDatabaseKind{"selectedDatabase", "database", "database", "database"};
constexpr RuntimeKind kMailKind{"selectedMailServer", "mailServer", "mail server", "mailserver"};
constexpr RuntimeKind kCacheKind{"selectedCacheServer", "cacheServer", "cache server",
                                 "cacheServer"};

Result<runtimes::Binary> LookUp(const fs::path& root, const RuntimeKind& kind,
                                const std::string& selected) {
  if (TrimSpace(selected).empty()) {
    return Fail(ErrorKind::kBadInput,
                fmt::format("{} is required for kind={}", kind.field, kind.request));
  }
  auto list = LoadRuntimes(root);
  if (!list) return Fail(std::move(list.error()));
  const runtimes::Binary* b = FindBinaryById(*list, selected);
  if (b == nullptr) {
    return Fail(ErrorKind::kBadInput,
                fmt::format("{} binary {} not found", kind.word, Quote(selected)));
  }
  if (!KindIs(*b, kind.registry)) {
    return Fail(ErrorKind::kBadInput,
                fmt::format("selected binary {} is not a {} runtime", Quote(b->id), kind.word));
  }
  return *b;
}

Status MakeFolder(const fs::path& dir, std::string_view step) {
  if (auto made = platform::MakeDirs(dir); !made) return Fail(std::move(made.error()).Wrap(step));
  return {};
}

// The runtime root of a database runtime: its rootDir, else the folder above
// the folder of its executable.
Result<fs::path> DatabaseRuntimeRoot(const runtimes::Binary& b) {
  if (!TrimSpace(b.root_dir).empty()) return fs::path(b.root_dir);
  if (!TrimSpace(b.executable).empty()) {
    return fs::path(b.executable).lexically_normal().parent_path().parent_path();
  }
  return Fail(ErrorKind::kBadInput, fmt::format("vendor root not set for binary {}", Quote(b.id)));
}

Result<std::string> IniPath(const fs::path& path) {
  fs::path clean = path.lexically_normal();
  if (clean.has_relative_path() && clean.filename().empty()) clean = clean.parent_path();
  std::string value = clean.string();
  if (auto ok = config::CheckServerPath(value, config::Semicolon::kRefuse); !ok) {
    return Fail(std::move(ok.error()));
  }
  return value;
}

std::string SocketFile(const config::DatabaseInstance& db) { return config::DatabaseSocket(db); }

// The database record of a reserved identifier and port.
config::DatabaseInstance DatabaseRecord(const fs::path& root, const AddNewInstanceInput& in,
                                        const runtimes::Binary& b, std::string id, int64_t port) {
  const fs::path dir = InstanceDir(root, "databases", id);
  config::DatabaseInstance db;
  db.id = std::move(id);
  db.name = in.name;
  db.color = in.color;
  db.type = b.engine;
  db.version = b.version;
  db.port = port;
  db.data_dir = (dir / "data").string();
  db.logs_dir = (dir / "logs").string();
  db.tmp_dir = (dir / "tmp").string();
  db.ini_path = (dir / "my.ini").string();
  db.instance_dir = dir.string();
  db.bin_path = b.executable;
  return db;
}

Status HandToDatabaseAccount(const std::string& dir) {
  const std::string user = platform::ServiceUser(platform::ServiceAccount::kDatabase);
  if (auto s = platform::HandToUser(dir, user); !s) {
    return Fail(std::move(s.error()).Wrap("hand " + dir + " to the database account"));
  }
  return {};
}

// The slow part of a database creation, without the configuration lock.
// The temporary server of the bootstrap listens on `bootstrap_port`;
// `password_file`: as BootstrapInstanceUsers takes it.
Status BuildDatabaseFolder(const config::DatabaseInstance& db, std::string_view engine,
                           std::string_view version, const fs::path& runtime_root,
                           int64_t bootstrap_port, const fs::path& password_file) {
  if (auto s = MakeFolder(db.data_dir, "create data dir"); !s) return s;
  if (auto s = MakeFolder(db.logs_dir, "create logs dir"); !s) return s;
  if (auto s = MakeFolder(db.tmp_dir, "create tmp dir"); !s) return s;
  const std::string imports = dbengine::ImportsDir(db).string();
  if (auto s = MakeFolder(imports, "create imports dir"); !s) return s;
  // As root the server runs as the database account: it writes its error
  // log, creates its socket and pid files and writes exports there.
  for (const std::string& dir : {db.logs_dir, db.tmp_dir, imports}) {
    if (auto s = HandToDatabaseAccount(dir); !s) return s;
  }
  if (auto s = InitializeInstanceDataDir(runtime_root, db.data_dir, db.tmp_dir); !s) {
    return Fail(std::move(s.error()).Wrap("initialise data dir"));
  }
  auto ini = MyIniText(db, runtime_root);
  if (!ini) return Fail(std::move(ini.error()).Wrap("write my.ini"));
  if (auto s = platform::WriteFileAtomic(db.ini_path, *ini, 0644); !s) {
    return Fail(std::move(s.error()).Wrap("write my.ini"));
  }
  if (auto s = BootstrapInstanceUsers(engine, version, runtime_root, db.ini_path, db.data_dir,
                                      bootstrap_port, SocketFile(db), password_file);
      !s) {
    return Fail(std::move(s.error()).Wrap("bootstrap users"));
  }
  return {};
}

// Whether the record keeps the first run's layout: its folder the
// canonical one or the one earlier first runs wrote, with data, logs, tmp
// and my.ini in it under their own names.
bool IsFirstRunDatabaseLayout(const fs::path& root, const config::DatabaseInstance& db) {
  const fs::path dir = fs::path(db.instance_dir).lexically_normal();
  if (dir != InstanceDir(root, "databases", firstrun::kDefaultDatabaseId) &&
      dir != (root / firstrun::kEarlierDatabaseFolder).lexically_normal()) {
    return false;
  }
  return fs::path(db.data_dir).lexically_normal() == dir / "data" &&
         fs::path(db.logs_dir).lexically_normal() == dir / "logs" &&
         fs::path(db.tmp_dir).lexically_normal() == dir / "tmp" &&
         fs::path(db.ini_path).lexically_normal() == dir / "my.ini";
}

// The runtime root of a database program: the folder above its bin folder
// (or the program's own folder when that is not named bin), as the
// database engine runs it.
fs::path RuntimeRootOfProgram(const fs::path& program) {
  const fs::path dir = program.lexically_normal().parent_path();
  return dir.filename() == "bin" ? dir.parent_path() : dir;
}

}  // namespace

DatabaseCreationError::DatabaseCreationError(Error error, Source source)
    : Error(std::move(error)), source_(source) {}

std::string SanitizeVersionForId(std::string_view version) {
  std::string v(TrimSpace(version));
  if (v.empty()) return "unknown";
  std::replace(v.begin(), v.end(), '.', '-');
  return v;
}

std::string GenerateUniqueWebServerInstanceId(const config::Config& doc, std::string_view base) {
  if (!HasId(doc.web_servers, base)) return std::string(base);
  for (int n = 1;; ++n) {
    std::string id = fmt::format("{}-{}", base, n);
    if (!HasId(doc.web_servers, id)) return id;
  }
}

std::string GenerateUniqueDatabaseInstanceId(const config::Config& doc,
                                             const CreationReservations& reserved,
                                             std::string_view base) {
  return NumberedId(doc.databases, base, &reserved);
}

std::string GenerateUniqueMailServerInstanceId(const config::Config& doc, std::string_view base) {
  return NumberedId(doc.mail_servers, base);
}

std::string GenerateUniqueCacheServerInstanceId(const config::Config& doc, std::string_view base) {
  return NumberedId(doc.cache_servers, base);
}

bool CreationReservations::HasId(std::string_view id) const {
  MutexLock lock(mu_);
  return std::any_of(list_.begin(), list_.end(), [&](const Reservation& r) { return r.id == id; });
}

std::vector<int64_t> CreationReservations::Ports() const {
  MutexLock lock(mu_);
  std::vector<int64_t> ports;
  for (const auto& r : list_) ports.push_back(r.port);
  return ports;
}

void CreationReservations::Add(std::string id, int64_t port) {
  MutexLock lock(mu_);
  list_.push_back({std::move(id), port});
}

void CreationReservations::Drop(std::string_view id) {
  MutexLock lock(mu_);
  std::erase_if(list_, [&](const Reservation& r) { return r.id == id; });
}

Result<int64_t> FindNextFreePort(const config::Config& doc, const CreationReservations& reserved,
                                 int64_t first, int64_t last, std::optional<int64_t> extra) {
  std::set<int64_t> taken = ConfiguredPorts(doc);
  for (int64_t port : reserved.Ports()) taken.insert(port);
  if (extra) taken.insert(*extra);
  last = std::min(last, kHighestPort);
  for (int64_t port = std::max<int64_t>(first, 1); port <= last; ++port) {
    if (taken.contains(port)) continue;
    if (ports::WhoUsesPort(static_cast<int>(port)).pid != 0) continue;
    return port;
  }
  return Fail(ErrorKind::kConflict, fmt::format("no free port from {} to {}", first, last));
}

const runtimes::Binary* FindBinaryById(const runtimes::Binaries& list, std::string_view id) {
  auto it =
      std::find_if(list.begin(), list.end(), [&](const runtimes::Binary& b) { return b.id == id; });
  return it == list.end() ? nullptr : &*it;
}

Result<config::WebServerInstance> CreateWebServerInstanceConfig(
    config::Config& doc, const CreationReservations& reserved, const fs::path& root,
    std::string_view name, std::string_view color, const runtimes::Binary& web,
    const runtimes::Binary& php) {
  const auto engine = webfiles::EngineOf(web.engine);
  if (!engine) {
    return Fail(ErrorKind::kBadInput,
                fmt::format("unsupported web server engine {}", Quote(web.engine)));
  }
  auto port = FindNextFreePort(doc, reserved, 8080, kHighestPort);
  if (!port) return Fail(std::move(port.error()));
  config::WebServerInstance w;
  w.id = GenerateUniqueWebServerInstanceId(
      doc, fmt::format("web-{}-{}", web.engine, SanitizeVersionForId(web.version)));
  const fs::path dir = InstanceDir(root, "web", w.id);
  w.name = name.empty() ? fmt::format("{}-{}", web.engine, web.version) : std::string(name);
  w.type = web.engine;
  w.version = web.version;
  w.doc_root = (root / "sites").lexically_normal().string();
  w.config_path = (dir / "conf" / webfiles::MainFileName(*engine)).string();
  w.vhosts_path = (dir / "conf" / "sites-enabled" / "vhosts.conf").string();
  w.bin_path = web.executable;
  w.logs_dir = (dir / "logs").string();
  w.color = color.empty() ? kDefaultWebColor : std::string(color);
  w.ports.http = *port;
  w.php.enabled = true;
  w.php.mode = webfiles::PhpModeFor(*engine);
  w.php.bin_path = php.executable;
  w.php.ini_path = php.ini_path;
  w.php.version = php.version;
  w.php.binary_id = php.id;
  doc.web_servers.push_back(w);
  return w;
}

Result<config::WebServerInstance> CreateWebServerInstance(config::Config& doc,
                                                          const CreationReservations& reserved,
                                                          const fs::path& root,
                                                          const AddNewInstanceInput& in) {
  if (TrimSpace(in.selected_web_server).empty()) {
    return Fail(ErrorKind::kBadInput, "selectedWebServer is required for kind=webServer");
  }
  if (TrimSpace(in.selected_backend_language).empty()) {
    return Fail(ErrorKind::kBadInput, "selectedBackendLanguage is required for kind=webServer");
  }
  auto list = LoadRuntimes(root);
  if (!list) return Fail(std::move(list.error()));
  const runtimes::Binary* web = FindBinaryById(*list, in.selected_web_server);
  if (web == nullptr) {
    return Fail(ErrorKind::kBadInput,
                fmt::format("web server binary {} not found", Quote(in.selected_web_server)));
  }
  if (!KindIs(*web, "webServer")) {
    return Fail(ErrorKind::kBadInput, fmt::format("binary {} is kind {}, not webServer",
                                                  Quote(web->id), Quote(web->kind)));
  }
  const runtimes::Binary* php = FindBinaryById(*list, in.selected_backend_language);
  if (php == nullptr) {
    return Fail(ErrorKind::kBadInput, fmt::format("backend language binary {} not found",
                                                  Quote(in.selected_backend_language)));
  }
  if (!KindIs(*php, "php")) {
    return Fail(ErrorKind::kBadInput,
                fmt::format("binary {} is kind {}, not php", Quote(php->id), Quote(php->kind)));
  }

  auto made = CreateWebServerInstanceConfig(doc, reserved, root, in.name, in.color, *web, *php);
  if (!made) return made;
  if (auto s = MarkCreation(root, "web", made->id); !s) {
    doc.web_servers.pop_back();
    return Fail(std::move(s.error()));
  }
  // Takes the new record out again, and what the preparation made.
  auto roll_back = [&] {
    auto it = std::find_if(doc.web_servers.begin(), doc.web_servers.end(),
                           [&](const config::WebServerInstance& w) { return w.id == made->id; });
    if (it != doc.web_servers.end()) doc.web_servers.erase(it);
    RemoveInstanceFolder(root, "web", made->id);
    UnmarkCreation(root, "web", made->id);
  };
  if (auto s = webfiles::PrepareWebServerInstanceFilesystem(doc, root, &doc.web_servers.back(),
                                                            kServerReach, *web, *php);
      !s) {
    roll_back();
    return Fail(std::move(s.error()));
  }
  if (!TrimSpace(php->executable).empty()) {
    if (auto ini = runtimes::EnsurePHPIniExistsUnder(root, fs::path(php->executable).parent_path());
        !ini) {
      roll_back();
      return Fail(std::move(ini.error()).Wrap("ensure php.ini"));
    }
  }
  return made;
}

Result<config::MailServerInstance> CreateMailServerInstance(config::Config& doc,
                                                            const CreationReservations& reserved,
                                                            const fs::path& root,
                                                            const AddNewInstanceInput& in) {
  auto b = LookUp(root, kMailKind, in.selected_mail_server);
  if (!b) return Fail(std::move(b.error()));
  auto smtp = FindNextFreePort(doc, reserved, 1025);
  if (!smtp) return Fail(std::move(smtp.error()));
  auto http = FindNextFreePort(doc, reserved, 8025, kHighestPort, *smtp);
  if (!http) return Fail(std::move(http.error()));

  config::MailServerInstance m;
  m.id = GenerateUniqueMailServerInstanceId(
      doc, fmt::format("mail-{}-{}", b->engine, SanitizeVersionForId(b->version)));
  const fs::path dir = InstanceDir(root, "mail", m.id);
  m.name = in.name;
  m.color = in.color;
  m.version = b->version;
  m.bin_path = b->executable;
  m.instance_dir = dir.string();
  m.logs_dir = (dir / "logs").string();
  m.smtp_port = *smtp;
  m.http_port = *http;
  if (auto s = MarkCreation(root, "mail", m.id); !s) return Fail(std::move(s.error()));
  if (auto s = MakeFolder(m.logs_dir, "create mail server logs dir"); !s) {
    RemoveInstanceFolder(root, "mail", m.id);
    UnmarkCreation(root, "mail", m.id);
    return Fail(std::move(s.error()));
  }
  doc.mail_servers.push_back(m);
  return m;
}

Result<config::CacheServerInstance> CreateCacheServerInstance(config::Config& doc,
                                                              const CreationReservations& reserved,
                                                              const fs::path& root,
                                                              const AddNewInstanceInput& in) {
  auto b = LookUp(root, kCacheKind, in.selected_cache_server);
  if (!b) return Fail(std::move(b.error()));
  const std::string engine = ToLower(b->engine);
  auto port = FindNextFreePort(doc, reserved, engine == "memcached" ? 11211 : 6379);
  if (!port) return Fail(std::move(port.error()));

  config::CacheServerInstance c;
  c.id = GenerateUniqueCacheServerInstanceId(
      doc, fmt::format("cache-{}-{}", b->engine, SanitizeVersionForId(b->version)));
  const fs::path dir = InstanceDir(root, "cache", c.id);
  c.name = in.name;
  c.color = in.color;
  c.engine = engine;
  c.version = b->version;
  c.bin_path = b->executable;
  c.instance_dir = dir.string();
  c.logs_dir = (dir / "logs").string();
  if (engine == "redis") c.conf_path = (dir / "redis.conf").string();
  c.port = *port;
  if (auto s = MarkCreation(root, "cache", c.id); !s) return Fail(std::move(s.error()));
  if (auto s = MakeFolder(c.logs_dir, "create cache server logs dir"); !s) {
    RemoveInstanceFolder(root, "cache", c.id);
    UnmarkCreation(root, "cache", c.id);
    return Fail(std::move(s.error()));
  }
  if (engine == "redis") {
    if (auto s = cacheengine::PrepareRedisConf(c, kServerReach); !s) {
      RemoveInstanceFolder(root, "cache", c.id);
      UnmarkCreation(root, "cache", c.id);
      return Fail(std::move(s.error()).Wrap("failed to write redis.conf"));
    }
  }
  doc.cache_servers.push_back(c);
  return c;
}

Status VerifyCacheServerInstanceOrRollback(config::Store& config, const std::string& id) {
  const config::Config doc = config.Snapshot();
  auto it = std::find_if(doc.cache_servers.begin(), doc.cache_servers.end(),
                         [&](const config::CacheServerInstance& c) { return c.id == id; });
  if (it == doc.cache_servers.end()) {
    return Fail(ErrorKind::kNotFound,
                fmt::format("cache server {} not found after creation", Quote(id)));
  }
  const config::CacheServerInstance inst = *it;
  auto started = cacheengine::VerifyAndPrepare(config, inst);
  if (started) return {};

  if (auto s = config.Mutate([&](config::Config& d) {
        std::erase_if(d.cache_servers,
                      [&](const config::CacheServerInstance& c) { return c.id == id; });
        return Status{};
      });
      !s) {
    log::Printf("warn: cache server {}: remove the record after a failed start: {}", id,
                s.error().message());
  }
  // A process started for the instance that still holds its port (the
  // launch ends its own server; this catches one that outlived it). Only
  // processes started for this instance count: no image names.
  if (auto s = serverctl::EndPortHolder(serverctl::Kind::kCache, id, inst.port, "cache server",
                                        std::chrono::seconds(5));
      !s) {
    log::Printf("warn: cache server {}: {}", id, s.error().message());
  }
  RemoveInstanceFolder(config.AppRoot(), "cache", id);
  return Fail(std::move(started.error()).Wrap("cache server did not start"));
}

void SettleInstanceCreation(config::Store& config, InstanceKind kind, const std::string& id) {
  const fs::path root = config.AppRoot();
  const std::string_view sub = SubFolder(kind);
  if (!IsRecorded(config.Snapshot(), kind, id)) {
    log::Printf("removing instance folder {}: its record was not saved",
                InstanceDir(root, sub, id).string());
    RemoveInstanceFolder(root, sub, id);
  }
  UnmarkCreation(root, sub, id);
}

Result<std::vector<fs::path>> RemoveUnfinishedCreations(const fs::path& root,
                                                        const config::Config& doc) {
  std::vector<fs::path> removed;
  for (InstanceKind kind : {InstanceKind::kWebServer, InstanceKind::kDatabase,
                            InstanceKind::kMailServer, InstanceKind::kCacheServer}) {
    const std::string_view sub = SubFolder(kind);
    const fs::path folder = root / "instances" / sub;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) continue;
    auto dir = platform::Folder::Open(folder);
    if (!dir) return Fail(std::move(dir.error()));
    auto entries = dir->List(folder);
    if (!entries) return Fail(std::move(entries.error()));
    for (const std::string& entry : *entries) {
      if (!entry.starts_with(kCreationMarkPrefix) || entry.size() == kCreationMarkPrefix.size()) {
        continue;
      }
      auto type = dir->TypeOf(entry, (folder / entry).string());
      if (!type) return Fail(std::move(type.error()));
      if (*type != platform::EntryType::kFile) continue;
      const std::string id = entry.substr(kCreationMarkPrefix.size());
      // "." and ".." would name the kind's folder or instances/ itself.
      if (id != "." && id != ".." && !IsRecorded(doc, kind, id)) {
        const fs::path dir_path = InstanceDir(root, sub, id);
        if (fs::exists(fs::symlink_status(dir_path, ec))) {
          RemoveInstanceFolder(root, sub, id);
          if (!fs::exists(fs::symlink_status(dir_path, ec))) removed.push_back(dir_path);
        }
      }
      if (auto s = dir->Remove(entry, (folder / entry).string()); !s) {
        return Fail(std::move(s.error()));
      }
    }
  }
  return removed;
}

Result<std::string> MyIniText(const config::DatabaseInstance& db, const fs::path& runtime_root) {
  auto basedir = IniPath(runtime_root);
  if (!basedir) return Fail(std::move(basedir.error()));
  auto datadir = IniPath(db.data_dir);
  if (!datadir) return Fail(std::move(datadir.error()));
  auto tmpdir = IniPath(db.tmp_dir);
  if (!tmpdir) return Fail(std::move(tmpdir.error()));
  auto log_error = IniPath(fs::path(db.logs_dir) / "mysql-error.log");
  if (!log_error) return Fail(std::move(log_error.error()));
  auto socket = IniPath(SocketFile(db));
  if (!socket) return Fail(std::move(socket.error()));
  if (socket->size() > kMaxSocketPath) {
    return Fail(ErrorKind::kBadInput, fmt::format("socket path {} is longer than {} bytes",
                                                  Quote(*socket), kMaxSocketPath));
  }
  auto pid = IniPath(fs::path(db.tmp_dir) / "mysqld.pid");
  if (!pid) return Fail(std::move(pid.error()));
  const fs::path imports_dir = dbengine::ImportsDir(db);
  if (imports_dir.empty()) {
    return Fail(ErrorKind::kBadInput, "no instance folder for the imports folder");
  }
  auto imports = IniPath(imports_dir);
  if (!imports) return Fail(std::move(imports.error()));

  std::vector<std::string> lines = {
      "[mysqld]",
      fmt::format("port={}", db.port),
      "basedir=" + *basedir,
      "datadir=" + *datadir,
      "tmpdir=" + *tmpdir,
      "log-error=" + *log_error,
      "bind-address=127.0.0.1",
      "skip-name-resolve=1",
      "socket=" + *socket,
      "pid-file=" + *pid,
      // Server-side file reads and writes stay inside the instance's own
      // folder: any account that logs in with the FILE privilege could
      // otherwise read every file the server's account can.
      "secure_file_priv=" + *imports,
      "character-set-server=utf8mb4",
      "collation-server=utf8mb4_general_ci",
  };
  for (const auto& [key, value] : PerfTuningKeys()) lines.push_back(key + "=" + value);
  std::string out;
  for (const auto& line : lines) out += line + "\r\n";
  return out;
}

DatabaseCreation CreateDatabaseInstance(config::Store& config, CreationReservations& reserved,
                                        const AddNewInstanceInput& in) {
  const fs::path root = config.AppRoot();
  auto b = LookUp(root, kDatabaseKind, in.selected_database);
  if (!b) return Fail(std::move(b.error()));
  auto runtime_root = DatabaseRuntimeRoot(*b);
  if (!runtime_root) return Fail(std::move(runtime_root.error()));
  // Every path my.ini will hold, refused before anything is made: a check
  // record stands in for the one the reservation names.
  if (auto ini = MyIniText(DatabaseRecord(root, in, *b, "db-check", 3306), *runtime_root); !ini) {
    return Fail(std::move(ini.error()));
  }

  // The reservation: a change that leaves the document as it read it, so the
  // choice is made on the freshest file under the configuration lock, where
  // every other creation chooses too.
  ReservationGuard reservation(reserved);
  config::DatabaseInstance db;
  // A Mutate that fails although its change did not has failed on the
  // configuration file itself (read, parse or write).
  bool change_failed = false;
  auto failure = [&](Error error) {
    return std::unexpected(DatabaseCreationError(
        std::move(error), change_failed ? DatabaseCreationError::Source::kCreation
                                        : DatabaseCreationError::Source::kConfigurationFile));
  };
  if (auto s = config.Mutate([&](config::Config& doc) -> Status {
        auto port = FindNextFreePort(doc, reserved, 3306);
        if (!port) {
          change_failed = true;
          return Fail(std::move(port.error()));
        }
        std::string id = GenerateUniqueDatabaseInstanceId(
            doc, reserved, fmt::format("db-{}-{}", b->engine, SanitizeVersionForId(b->version)));
        db = DatabaseRecord(root, in, *b, id, *port);
        reservation.Hold(std::move(id), *port);
        return {};
      });
      !s) {
    return failure(std::move(s.error()));
  }

  if (auto s = MarkCreation(root, "databases", db.id); !s) return Fail(std::move(s.error()));
  // Runs last on every way out, after a failure's folder removal.
  struct Unmark {
    const fs::path& root;
    const std::string& id;
    ~Unmark() { UnmarkCreation(root, "databases", id); }
  } unmark{root, db.id};

  if (auto s = BuildDatabaseFolder(db, b->engine, b->version, *runtime_root, db.port,
                                   root / dbengine::kDatabasePasswordFile);
      !s) {
    RemoveInstanceFolder(root, "databases", db.id);
    return Fail(std::move(s.error()));
  }

  if (auto s = config.Mutate([&](config::Config& doc) -> Status {
        change_failed = true;
        if (HasId(doc.databases, db.id)) {
          return Fail(ErrorKind::kConflict,
                      fmt::format("database id {} was taken meanwhile", Quote(db.id)));
        }
        if (ConfiguredPorts(doc).contains(db.port)) {
          return Fail(ErrorKind::kConflict,
                      fmt::format("port {} was assigned to another instance meanwhile", db.port));
        }
        doc.databases.push_back(db);
        change_failed = false;
        return {};
      });
      !s) {
    RemoveInstanceFolder(root, "databases", db.id);
    return failure(std::move(s.error()));
  }
  return db;
}

Status SecureDatabaseInstance(const config::DatabaseInstance& db, const fs::path& password_file) {
  std::error_code ec;
  // Nothing to secure: no server could start on it, and a later
  // preparation makes its accounts as a creation does.
  if (TrimSpace(db.ini_path).empty() || !fs::is_regular_file(db.ini_path, ec) ||
      !LooksInitialized(db.data_dir)) {
    return {};
  }
  auto imports = IniPath(dbengine::ImportsDir(db));
  if (!imports) return Fail(std::move(imports.error()).Wrap("imports dir"));
  if (auto s = MakeFolder(*imports, "create imports dir"); !s) return s;
  if (auto s = HandToDatabaseAccount(*imports); !s) return s;
  if (auto s = AppendMissingMyIniKeys(db.ini_path, {{"secure_file_priv", *imports}}); !s) {
    return Fail(std::move(s.error()).Wrap("write my.ini"));
  }
  auto port = platform::TryListenLoopback(0);
  if (!port) return Fail(std::move(port.error()).Wrap("bootstrap port"));
  if (auto s =
          BootstrapInstanceUsers(db.type, db.version, RuntimeRootOfProgram(db.bin_path),
                                 db.ini_path, db.data_dir, *port, SocketFile(db), password_file);
      !s) {
    return Fail(std::move(s.error()).Wrap("bootstrap users"));
  }
  return {};
}

Status PrepareFirstRunDatabase(const fs::path& root_in) {
  const fs::path root = root_in.lexically_normal();
  auto doc = config::ReadConfigFile(root / config::kConfigFileName);
  if (!doc) return Fail(std::move(doc.error()));
  const auto it = std::find_if(
      doc->databases.begin(), doc->databases.end(),
      [](const config::DatabaseInstance& d) { return d.id == firstrun::kDefaultDatabaseId; });
  if (it == doc->databases.end()) return {};
  const config::DatabaseInstance& db = *it;
  std::error_code ec;
  // A my.ini (or anything in its place) means it was prepared before: its
  // data folder is never initialised again.
  if (TrimSpace(db.ini_path).empty() || fs::exists(fs::symlink_status(db.ini_path, ec))) return {};
  if (!IsFirstRunDatabaseLayout(root, db)) {
    log::Printf("warn: {}: left as it is: its record names folders of its own",
                firstrun::kDefaultDatabaseId);
    return {};
  }
  // No database runtime was found in bin/ (the record names the fixed
  // program): it stays recorded only.
  if (!fs::is_regular_file(db.bin_path, ec)) return {};
  const fs::path runtime_root = RuntimeRootOfProgram(db.bin_path);
  // Every path my.ini will hold, refused before anything is made.
  if (auto ini = MyIniText(db, runtime_root); !ini) return Fail(std::move(ini.error()));

  // The temporary server listens on a port the system assigns, not on the
  // recorded one: another installation running meanwhile may have chosen
  // the same candidate, or something may hold it now.
  auto bootstrap_port = platform::TryListenLoopback(0);
  if (!bootstrap_port) return Fail(std::move(bootstrap_port.error()).Wrap("bootstrap port"));
  const bool had_data = LooksInitialized(db.data_dir);
  auto built = BuildDatabaseFolder(db, db.type, db.version, runtime_root, *bootstrap_port,
                                   root / dbengine::kDatabasePasswordFile);
  if (built) return {};
  // Another run starts over: without my.ini, and without a data folder
  // this run initialised.
  fs::remove(db.ini_path, ec);
  if (!had_data) fs::remove_all(db.data_dir, ec);
  return built;
}

}  // namespace zentrova::instances
