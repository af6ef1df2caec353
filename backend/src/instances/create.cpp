#include "instances/create.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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
#include "config/by_id.h"
#include "config/config_file.h"
#include "config/instance_lists.h"
#include "config/server_path.h"
#include "config/store.h"
#include "dbengine/db_bootstrap.h"
#include "dbengine/db_secret.h"
#include "dbengine/dbengine.h"
#include "firstrun/first_run.h"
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
  void Hold(std::string id, std::vector<int64_t> ports) {
    reservations_.Add(id, std::move(ports));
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
std::string NumberedId(const List& list, const CreationReservations& reserved,
                       std::string_view base) {
  const std::string trimmed(TrimSpace(base));
  for (int n = 1;; ++n) {
    std::string id = fmt::format("{}-i{}", trimmed, n);
    if (!HasId(list, id) && !reserved.HasId(id)) return id;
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

// The kinds' folders under <root>/instances.
enum class InstanceKind { kWebServer, kDatabase, kMailServer, kCacheServer };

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

// One kind's steps in the creation's shape (create.h).
template <class Instance>
struct KindSteps {
  InstanceKind kind;
  // Under the configuration lock, on the fresh document: the record with its
  // identifier, ports and folders; nothing made.
  std::function<Result<Instance>(const config::Config& doc)> choose;
  // The ports the record takes.
  std::function<std::vector<int64_t>(const Instance&)> ports;
  // Without the configuration lock: the engine's own preparation. What it
  // made is removed after a failure.
  std::function<Status(const Instance&)> prepare;
};

// reserve (and mark) -> prepare -> record, for every kind.
template <class Instance>
std::expected<Instance, CreationError> Create(config::Store& config, CreationReservations& reserved,
                                              const KindSteps<Instance>& k,
                                              const Recorded& recorded) {
  const fs::path root = config.AppRoot();
  const std::string_view sub = SubFolder(k.kind);
  ReservationGuard reservation(reserved);
  Instance inst;
  // A Mutate that fails although its change did not has failed on the
  // configuration file itself (read, parse or write).
  bool change_failed = false;
  auto failure = [&](Error error) {
    return std::unexpected(
        CreationError(std::move(error), change_failed ? CreationError::Source::kCreation
                                                      : CreationError::Source::kConfigurationFile));
  };
  // Runs last on every way out, after a failure's folder removal. It keeps
  // its own copy of the id: the record is moved into the return value
  // before it runs.
  struct Unmark {
    const fs::path& root;
    std::string_view sub;
    std::optional<std::string> id;
    ~Unmark() {
      if (id) UnmarkCreation(root, sub, *id);
    }
  } unmark{root, sub, std::nullopt};

  // The reservation: a change that leaves the document as it read it, so the
  // choice is made on the freshest file under the configuration lock, where
  // every other creation chooses too.
  if (auto s = config.Mutate([&](config::Config& doc) -> Status {
        auto chosen = k.choose(doc);
        if (!chosen) {
          change_failed = true;
          return Fail(std::move(chosen.error()));
        }
        if (auto m = MarkCreation(root, sub, chosen->id); !m) {
          change_failed = true;
          return m;
        }
        inst = std::move(*chosen);
        unmark.id = inst.id;
        reservation.Hold(inst.id, k.ports(inst));
        return {};
      });
      !s) {
    return failure(std::move(s.error()));
  }

  if (auto s = k.prepare(inst); !s) {
    RemoveInstanceFolder(root, sub, inst.id);
    return Fail(std::move(s.error()));
  }

  change_failed = false;
  if (auto s = config.Mutate([&](config::Config& doc) -> Status {
        change_failed = true;
        auto& list = config::InstancesOf<Instance>(doc);
        if (HasId(list, inst.id)) {
          return Fail(ErrorKind::kConflict,
                      fmt::format("{} id {} was taken meanwhile", config::NounOf<Instance>(),
                                  Quote(inst.id)));
        }
        const std::set<int64_t> taken = ConfiguredPorts(doc);
        for (int64_t port : k.ports(inst)) {
          if (taken.contains(port)) {
            return Fail(ErrorKind::kConflict,
                        fmt::format("port {} was assigned to another instance meanwhile", port));
          }
        }
        list.push_back(inst);
        if (recorded) recorded(doc, inst.id);
        change_failed = false;
        return {};
      });
      !s) {
    RemoveInstanceFolder(root, sub, inst.id);
    return failure(std::move(s.error()));
  }
  return inst;
}

}  // namespace

CreationError::CreationError(Error error, Source source)
    : Error(std::move(error)), source_(source) {}

std::string SanitizeVersionForId(std::string_view version) {
  std::string v(TrimSpace(version));
  if (v.empty()) return "unknown";
  std::replace(v.begin(), v.end(), '.', '-');
  return v;
}

std::string GenerateUniqueWebServerInstanceId(const config::Config& doc,
                                              const CreationReservations& reserved,
                                              std::string_view base) {
  auto taken = [&](std::string_view id) {
    return HasId(doc.web_servers, id) || reserved.HasId(id);
  };
  if (!taken(base)) return std::string(base);
  for (int n = 1;; ++n) {
    std::string id = fmt::format("{}-{}", base, n);
    if (!taken(id)) return id;
  }
}

std::string GenerateUniqueDatabaseInstanceId(const config::Config& doc,
                                             const CreationReservations& reserved,
                                             std::string_view base) {
  return NumberedId(doc.databases, reserved, base);
}

std::string GenerateUniqueMailServerInstanceId(const config::Config& doc,
                                               const CreationReservations& reserved,
                                               std::string_view base) {
  return NumberedId(doc.mail_servers, reserved, base);
}

std::string GenerateUniqueCacheServerInstanceId(const config::Config& doc,
                                                const CreationReservations& reserved,
                                                std::string_view base) {
  return NumberedId(doc.cache_servers, reserved, base);
}

bool CreationReservations::HasId(std::string_view id) const {
  MutexLock lock(mu_);
  return std::any_of(list_.begin(), list_.end(), [&](const Reservation& r) { return r.id == id; });
}

std::vector<int64_t> CreationReservations::Ports() const {
  MutexLock lock(mu_);
  std::vector<int64_t> ports;
  for (const auto& r : list_) ports.insert(ports.end(), r.ports.begin(), r.ports.end());
  return ports;
}

void CreationReservations::Add(std::string id, std::vector<int64_t> ports) {
  MutexLock lock(mu_);
  list_.push_back({std::move(id), std::move(ports)});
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

Result<config::WebServerInstance> WebServerRecord(const config::Config& doc,
                                                  const CreationReservations& reserved,
                                                  const fs::path& root, std::string_view name,
                                                  std::string_view color,
                                                  const runtimes::Binary& web,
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
      doc, reserved, fmt::format("web-{}-{}", web.engine, SanitizeVersionForId(web.version)));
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
  return w;
}

namespace {

// The web server's two runtimes.
struct WebRuntimes {
  runtimes::Binary web;
  runtimes::Binary php;
};

Result<WebRuntimes> LookUpWebRuntimes(const fs::path& root, const AddNewInstanceInput& in) {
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
  return WebRuntimes{*web, *php};
}

// The web server's preparation: its folders and main file, then its PHP
// runtime's php.ini. The PHP files are written with the document as it
// will read once the record is added.
Status PrepareWebServer(const config::Config& doc, const fs::path& root,
                        const config::WebServerInstance& inst, const WebRuntimes& runtimes) {
  config::Config with = doc;
  with.web_servers.push_back(inst);
  if (auto s = webfiles::PrepareWebServerInstanceFilesystem(
          with, root, &with.web_servers.back(), kServerReach, runtimes.web, runtimes.php);
      !s) {
    return s;
  }
  if (!TrimSpace(runtimes.php.executable).empty()) {
    if (auto ini = runtimes::EnsurePHPIniExistsUnder(
            root, fs::path(runtimes.php.executable).parent_path());
        !ini) {
      return Fail(std::move(ini.error()).Wrap("ensure php.ini"));
    }
  }
  return {};
}

config::MailServerInstance MailRecord(const fs::path& root, const AddNewInstanceInput& in,
                                      const runtimes::Binary& b, std::string id, int64_t smtp,
                                      int64_t http) {
  config::MailServerInstance m;
  m.id = std::move(id);
  const fs::path dir = InstanceDir(root, "mail", m.id);
  m.name = in.name;
  m.color = in.color;
  m.version = b.version;
  m.bin_path = b.executable;
  m.instance_dir = dir.string();
  m.logs_dir = (dir / "logs").string();
  m.smtp_port = smtp;
  m.http_port = http;
  return m;
}

// The cache server's preparation: its logs folder, Redis's redis.conf, then
// a trial start. A process of the instance still on its port after a failed
// start is ended (the launch ends its own server; this catches one that
// outlived it); only processes started for this instance count.
Status PrepareCacheServer(const config::Store& config, const config::CacheServerInstance& c) {
  if (auto s = MakeFolder(c.logs_dir, "create cache server logs dir"); !s) return s;
  if (c.engine == "redis") {
    if (auto s = cacheengine::PrepareRedisConf(c, kServerReach); !s) {
      return Fail(std::move(s.error()).Wrap("failed to write redis.conf"));
    }
  }
  auto started = cacheengine::VerifyAndPrepare(config, c);
  if (started) return {};
  if (auto s = serverctl::EndPortHolder(serverctl::Kind::kCache, c.id, c.port, "cache server",
                                        std::chrono::seconds(5));
      !s) {
    log::Printf("warn: cache server {}: {}", c.id, s.error().message());
  }
  return Fail(std::move(started.error()).Wrap("cache server did not start"));
}

// The database's steps. Its lookup and checks run before the reservation.
Result<KindSteps<config::DatabaseInstance>> DatabaseSteps(const fs::path& root,
                                                          const CreationReservations& reserved,
                                                          const AddNewInstanceInput& in) {
  auto b = LookUp(root, kDatabaseKind, in.selected_database);
  if (!b) return Fail(std::move(b.error()));
  auto runtime_root = DatabaseRuntimeRoot(*b);
  if (!runtime_root) return Fail(std::move(runtime_root.error()));
  // Every path my.ini will hold, refused before anything is made: a check
  // record stands in for the one the reservation names.
  if (auto ini = dbengine::MyIniText(DatabaseRecord(root, in, *b, "db-check", 3306), *runtime_root);
      !ini) {
    return Fail(std::move(ini.error()));
  }
  return KindSteps<config::DatabaseInstance>{
      .kind = InstanceKind::kDatabase,
      .choose = [root, in, runtime = *b,
                 &reserved](const config::Config& doc) -> Result<config::DatabaseInstance> {
        auto port = FindNextFreePort(doc, reserved, 3306);
        if (!port) return Fail(std::move(port.error()));
        std::string id = GenerateUniqueDatabaseInstanceId(
            doc, reserved,
            fmt::format("db-{}-{}", runtime.engine, SanitizeVersionForId(runtime.version)));
        return DatabaseRecord(root, in, runtime, std::move(id), *port);
      },
      .ports = [](const config::DatabaseInstance& db) { return std::vector<int64_t>{db.port}; },
      .prepare =
          [root, engine = b->engine, version = b->version,
           runtime_root = *runtime_root](const config::DatabaseInstance& db) {
            return dbengine::BuildDatabaseFolder(db, engine, version, runtime_root, db.port,
                                                 root / dbengine::kDatabasePasswordFile);
          }};
}

}  // namespace

Result<config::WebServerInstance> ChooseWebServerInstance(const config::Config& doc,
                                                          const CreationReservations& reserved,
                                                          const fs::path& root,
                                                          const AddNewInstanceInput& in) {
  auto runtimes = LookUpWebRuntimes(root, in);
  if (!runtimes) return Fail(std::move(runtimes.error()));
  return WebServerRecord(doc, reserved, root, in.name, in.color, runtimes->web, runtimes->php);
}

Result<config::MailServerInstance> ChooseMailServerInstance(const config::Config& doc,
                                                            const CreationReservations& reserved,
                                                            const fs::path& root,
                                                            const AddNewInstanceInput& in) {
  auto b = LookUp(root, kMailKind, in.selected_mail_server);
  if (!b) return Fail(std::move(b.error()));
  auto smtp = FindNextFreePort(doc, reserved, 1025);
  if (!smtp) return Fail(std::move(smtp.error()));
  auto http = FindNextFreePort(doc, reserved, 8025, kHighestPort, *smtp);
  if (!http) return Fail(std::move(http.error()));
  std::string id = GenerateUniqueMailServerInstanceId(
      doc, reserved, fmt::format("mail-{}-{}", b->engine, SanitizeVersionForId(b->version)));
  return MailRecord(root, in, *b, std::move(id), *smtp, *http);
}

Result<config::CacheServerInstance> ChooseCacheServerInstance(const config::Config& doc,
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
      doc, reserved, fmt::format("cache-{}-{}", b->engine, SanitizeVersionForId(b->version)));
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
  return c;
}

std::expected<std::string, CreationError> CreateInstance(config::Store& config,
                                                         CreationReservations& reserved,
                                                         const AddNewInstanceInput& in,
                                                         const Recorded& recorded) {
  const fs::path root = config.AppRoot();
  auto id_of = [](const auto& made) -> std::expected<std::string, CreationError> {
    if (!made) return std::unexpected(made.error());
    return made->id;
  };
  if (in.kind == "database") {
    auto steps = DatabaseSteps(root, reserved, in);
    if (!steps) return std::unexpected(CreationError(std::move(steps.error())));
    return id_of(Create(config, reserved, *steps, recorded));
  }
  if (in.kind == "webServer") {
    auto runtimes = std::make_shared<WebRuntimes>();
    return id_of(
        Create(config, reserved,
               KindSteps<config::WebServerInstance>{
                   .kind = InstanceKind::kWebServer,
                   .choose = [&](const config::Config& doc) -> Result<config::WebServerInstance> {
                     auto found = LookUpWebRuntimes(root, in);
                     if (!found) return Fail(std::move(found.error()));
                     *runtimes = std::move(*found);
                     return WebServerRecord(doc, reserved, root, in.name, in.color, runtimes->web,
                                            runtimes->php);
                   },
                   .ports =
                       [](const config::WebServerInstance& w) {
                         return std::vector<int64_t>{w.ports.http};
                       },
                   .prepare =
                       [&](const config::WebServerInstance& w) {
                         return PrepareWebServer(config.Snapshot(), root, w, *runtimes);
                       }},
               recorded));
  }
  if (in.kind == "mailServer") {
    return id_of(Create(config, reserved,
                        KindSteps<config::MailServerInstance>{
                            .kind = InstanceKind::kMailServer,
                            .choose =
                                [&](const config::Config& doc) {
                                  return ChooseMailServerInstance(doc, reserved, root, in);
                                },
                            .ports =
                                [](const config::MailServerInstance& m) {
                                  return std::vector<int64_t>{m.smtp_port, m.http_port};
                                },
                            .prepare =
                                [](const config::MailServerInstance& m) {
                                  return MakeFolder(m.logs_dir, "create mail server logs dir");
                                }},
                        recorded));
  }
  return id_of(Create(
      config, reserved,
      KindSteps<config::CacheServerInstance>{
          .kind = InstanceKind::kCacheServer,
          .choose =
              [&](const config::Config& doc) {
                return ChooseCacheServerInstance(doc, reserved, root, in);
              },
          .ports =
              [](const config::CacheServerInstance& c) { return std::vector<int64_t>{c.port}; },
          .prepare =
              [&config](const config::CacheServerInstance& c) {
                return PrepareCacheServer(config, c);
              }},
      recorded));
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

DatabaseCreation CreateDatabaseInstance(config::Store& config, CreationReservations& reserved,
                                        const AddNewInstanceInput& in) {
  auto steps = DatabaseSteps(config.AppRoot(), reserved, in);
  if (!steps) return std::unexpected(CreationError(std::move(steps.error())));
  return Create(config, reserved, *steps, {});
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
  const fs::path runtime_root = dbengine::RuntimeRootOfProgram(db.bin_path);
  // Every path my.ini will hold, refused before anything is made.
  if (auto ini = dbengine::MyIniText(db, runtime_root); !ini) return Fail(std::move(ini.error()));

  // The temporary server listens on a port the system assigns, not on the
  // recorded one: another installation running meanwhile may have chosen
  // the same candidate, or something may hold it now.
  auto bootstrap_port = platform::TryListenLoopback(0);
  if (!bootstrap_port) return Fail(std::move(bootstrap_port.error()).Wrap("bootstrap port"));
  const bool had_data = dbengine::LooksInitialized(db.data_dir);
  auto built = dbengine::BuildDatabaseFolder(db, db.type, db.version, runtime_root, *bootstrap_port,
                                             root / dbengine::kDatabasePasswordFile);
  if (built) return {};
  // Another run starts over: without my.ini, and without a data folder
  // this run initialised.
  fs::remove(db.ini_path, ec);
  if (!had_data) fs::remove_all(db.data_dir, ec);
  return built;
}

}  // namespace zentrova::instances
