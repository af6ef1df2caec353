#include "dbengine/creation.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>

#include "base/log.h"
#include "base/strings.h"
#include "base/text.h"
#include "config/app_root.h"
#include "config/config_file.h"
#include "dbengine/db_bootstrap.h"
#include "dbengine/db_secret.h"
#include "dbengine/dbengine.h"
#include "firstrun/first_run.h"
#include "platform/net.h"
#include "runtimes/selected.h"

namespace zentrova::dbengine {
namespace {

namespace fs = std::filesystem;
using serverctl::CreationInput;
using serverctl::CreationReservations;

constexpr runtimes::SelectedRuntime kDatabaseRuntime{"selectedDatabase", "database", "database",
                                                     "database"};

// The runtime root of a database runtime: its rootDir, else the folder above
// the folder of its executable.
Result<fs::path> DatabaseRuntimeRoot(const runtimes::Binary& b) {
  if (!TrimSpace(b.root_dir).empty()) return fs::path(b.root_dir);
  if (!TrimSpace(b.executable).empty()) {
    return fs::path(b.executable).lexically_normal().parent_path().parent_path();
  }
  return Fail(ErrorKind::kBadInput,
              fmt::format("vendor root not set for binary {}", text::Quote(b.id)));
}

// The database record of a reserved identifier and port.
config::DatabaseInstance DatabaseRecord(const fs::path& root, const CreationInput& in,
                                        const runtimes::Binary& b, std::string id, int64_t port) {
  const fs::path dir = serverctl::InstanceDir(root, "databases", id);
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
  if (dir != serverctl::InstanceDir(root, "databases", firstrun::kDefaultDatabaseId) &&
      dir != (root / firstrun::kEarlierDatabaseFolder).lexically_normal()) {
    return false;
  }
  return fs::path(db.data_dir).lexically_normal() == dir / "data" &&
         fs::path(db.logs_dir).lexically_normal() == dir / "logs" &&
         fs::path(db.tmp_dir).lexically_normal() == dir / "tmp" &&
         fs::path(db.ini_path).lexically_normal() == dir / "my.ini";
}

// The database's steps. Its lookup and checks run before the reservation.
Result<serverctl::ChooseInstance> DatabaseSteps(config::Store& config,
                                                const CreationReservations& reserved,
                                                const CreationInput& in) {
  const fs::path root = config.AppRoot();
  auto b = runtimes::LookUpSelected(root, kDatabaseRuntime, in.Text(kDatabaseRuntime.field));
  if (!b) return Fail(std::move(b.error()));
  auto runtime_root = DatabaseRuntimeRoot(*b);
  if (!runtime_root) return Fail(std::move(runtime_root.error()));
  // Every path my.ini will hold, refused before anything is made: a check
  // record stands in for the one the reservation names.
  if (auto ini = MyIniText(DatabaseRecord(root, in, *b, "db-check", 3306), *runtime_root); !ini) {
    return Fail(std::move(ini.error()));
  }
  return serverctl::ChooseInstance(
      [root, &in, runtime = *b, runtime_root = *runtime_root,
       &reserved](const config::Config& doc) -> Result<serverctl::ChosenInstance> {
        auto port = serverctl::FindNextFreePort(doc, reserved, 3306);
        if (!port) return Fail(std::move(port.error()));
        std::string id =
            serverctl::NumberedId(config::ListOf("db"), doc, reserved,
                                  fmt::format("db-{}-{}", runtime.engine,
                                              serverctl::SanitizeVersionForId(runtime.version)));
        auto db = std::make_shared<config::DatabaseInstance>(
            DatabaseRecord(root, in, runtime, std::move(id), *port));
        return serverctl::ChosenInstance{
            .id = db->id,
            .ports = {db->port},
            .prepare =
                [root, db, engine = runtime.engine, version = runtime.version, runtime_root] {
                  return BuildDatabaseFolder(*db, engine, version, runtime_root, db->port,
                                             root / kDatabasePasswordFile);
                },
            .record = [db](config::Config& d) { d.databases.push_back(*db); }};
      });
}

}  // namespace

serverctl::EngineInstances Instances() {
  return {.kind = "database",
          .form_keys = {kDatabaseRuntime.field},
          .folder = "databases",
          .not_found = "database instance not found",
          .running = "This database is currently running. Stop it before removing.",
          .removal_failed = "failed to remove database instance directories",
          .create = DatabaseSteps,
          .edit = serverctl::EditRecord<config::DatabaseInstance>,
          .take_out = serverctl::TakeOutRecord<config::DatabaseInstance>};
}

Result<bool> PrepareFirstRunDatabase(const fs::path& root_in) {
  const fs::path root = root_in.lexically_normal();
  auto doc = config::ReadConfigFile(root / config::kConfigFileName);
  if (!doc) return Fail(std::move(doc.error()));
  const auto it = std::find_if(
      doc->databases.begin(), doc->databases.end(),
      [](const config::DatabaseInstance& d) { return d.id == firstrun::kDefaultDatabaseId; });
  if (it == doc->databases.end()) return false;
  const config::DatabaseInstance& db = *it;
  std::error_code ec;
  // A my.ini (or anything in its place) means it was prepared before: its
  // data folder is never initialised again.
  if (TrimSpace(db.ini_path).empty() || fs::exists(fs::symlink_status(db.ini_path, ec))) {
    return false;
  }
  if (!IsFirstRunDatabaseLayout(root, db)) {
    log::Printf("warn: {}: left as it is: its record names folders of its own",
                firstrun::kDefaultDatabaseId);
    return false;
  }
  // No database runtime was found in bin/ (the record names the fixed
  // program): it stays recorded only.
  if (!fs::is_regular_file(db.bin_path, ec)) return false;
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
                                   root / kDatabasePasswordFile);
  if (built) return true;
  // Another run starts over: without my.ini, and without a data folder
  // this run initialised.
  fs::remove(db.ini_path, ec);
  if (!had_data) fs::remove_all(db.data_dir, ec);
  return Fail(std::move(built.error()));
}

}  // namespace zentrova::dbengine
