// The database engine described for serverctl's lifecycle: the routes, the
// restore's start and the port change.

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <filesystem>
#include <memory>

#include "base/json.h"
#include "base/strings.h"
#include "dbengine/db_secret.h"
#include "dbengine/dbengine.h"
#include "dbengine/internal.h"
#include "httpx/reply.h"
#include "ports/ports.h"
#include "serverctl/engine.h"

namespace zentrova::dbengine {
namespace {

using config::DatabaseInstance;
using serverctl::Caller;
using serverctl::LaunchFailure;
using serverctl::Started;

// The product's account on every database server, for the connection info
// a user pastes into a project's own settings. The password is the
// installation's one secret (made on first use, as a database creation
// would); it goes only to the callers the API serves at all.
void DatabaseAccountRoute(const std::filesystem::path& root, httpx::Response& w) {
  auto password = dbengine::DatabaseAccountPassword(root);
  if (!password) return httpx::Error(w, 500, password.error().message());
  boost::json::object reply{{"password", *password}, {"user", "zentrova"}};
  httpx::Json(w, 200, json::Sorted(std::move(reply)));
}

Error PortAboveRange(int64_t port) {
  return Error(ErrorKind::kBadInput, fmt::format("port {} is above 65535", port));
}

// How a launch that failed is worded: the text before the start's own error
// (kInternal), before a port taken meanwhile (kConflict), before the wait
// that ran out (kTimeout). A server that ended is its crash report (kInternal).
struct LaunchTexts {
  std::string_view spawn, taken, not_ready;
};

Error LaunchError(const LaunchFailure& failed, const LaunchTexts& texts) {
  const std::string& message = failed.error.message();
  switch (failed.stage) {
    case LaunchFailure::Stage::kSpawn:
      return Error(ErrorKind::kInternal, std::string(texts.spawn) + message);
    case LaunchFailure::Stage::kCrashed:
      return Error(ErrorKind::kInternal, message);
    case LaunchFailure::Stage::kTaken:
      return Error(ErrorKind::kConflict, std::string(texts.taken) + message);
    case LaunchFailure::Stage::kNotReady:
      break;
  }
  return Error(ErrorKind::kTimeout, std::string(texts.not_ready) + message);
}

// The start steps shared by the route and the restore. Errors keep the kind
// the route answers with.
Result<Started> StartInstance(const config::Store& config, const serverctl::EngineState& state,
                              const DatabaseInstance& inst, Caller caller) {
  const int64_t port = inst.port;
  if (port <= 0) return Fail(ErrorKind::kBadInput, "instance has no port");
  if (!ports::IsValidPort(port)) return Fail(PortAboveRange(port));
  if (auto s = CheckAssigned(config, port, inst.id); !s) return Fail(std::move(s.error()));

  const serverctl::PortHolder holder = serverctl::HolderOf(port);
  if (holder.pid > 0) {
    // A database server is taken to be this instance's, as is whatever the
    // agent started for it.
    if (serverctl::IsInstanceServer(state.started(), kKind, inst.id, holder)) {
      return Started{holder.pid, port, true};
    }
    return Fail(ErrorKind::kConflict, serverctl::InUseText(port, holder));
  }

  if (TrimSpace(inst.ini_path).empty()) {
    return Fail(ErrorKind::kInternal, "no my.ini configured for instance");
  }
  if (TrimSpace(inst.bin_path).empty()) {
    return Fail(ErrorKind::kInternal, "no mysqld BinPath configured for instance");
  }
  if (auto s = EnsureDirs(inst, platform::SitesPhpAccount(config.AppRoot())); !s) {
    return Fail(ErrorKind::kInternal, "mkdir: " + s.error().message());
  }

  auto launched = LaunchServer(state.started(), inst, port);
  if (!launched) {
    const LaunchFailure& failed = launched.error();
    if (caller == Caller::kRestore && failed.stage == LaunchFailure::Stage::kNotReady) {
      return Fail(ErrorKind::kTimeout, fmt::format("mysql did not come up pid={} port={}: {}",
                                                   failed.pid, port, failed.error.message()));
    }
    // A port taken meanwhile is answered as one held before the start began.
    return Fail(LaunchError(failed, {"mysql start: ", "", "mysql did not come up: "}));
  }
  return Started{launched->pid, port, false};
}

// Ends the instance's server on its port, SIGTERM first, and waits for the
// port to be free. Another program there is left running (kConflict).
Status StopServer(const serverctl::EngineState& state, const DatabaseInstance& inst) {
  return serverctl::StopOnPort(state.started(), kKind, inst.id, inst.port, "database server",
                               kStopBound, kStopBound);
}

Result<std::string> StopInstance(const serverctl::EngineState& state,
                                 const DatabaseInstance& inst) {
  if (inst.port <= 0) return std::string("instance has no port; nothing to stop");
  if (!ports::IsValidPort(inst.port)) return Fail(PortAboveRange(inst.port));
  if (auto s = StopServer(state, inst); !s) {
    if (s.error().kind() == ErrorKind::kConflict) return Fail(std::move(s.error()));
    return Fail(ErrorKind::kTimeout, "mysql stop timeout: " + s.error().message());
  }
  return std::string();
}

// my.ini moved to the new port, with its former text kept.
Result<serverctl::Undo> MoveIni(const DatabaseInstance& inst, int64_t port) {
  const std::string ini(TrimSpace(inst.ini_path));
  if (ini.empty()) return Fail(ErrorKind::kInternal, "no my.ini configured for instance");
  auto undo = serverctl::EditPortLine(
      ini, [port](std::string_view text) { return ReplaceIniPortText(text, port); });
  if (!undo) return Fail(ErrorKind::kInternal, "update my.ini: " + undo.error().message());
  return undo;
}

// The start after a port change: the server's pid.
Result<int> StartMoved(const serverctl::EngineState& state, const DatabaseInstance& moved) {
  if (TrimSpace(moved.bin_path).empty()) {
    return Fail(ErrorKind::kInternal, "no mysqld BinPath configured for instance");
  }
  auto launched = LaunchServer(state.started(), moved, moved.port);
  if (launched) return launched->pid;
  return Fail(LaunchError(launched.error(), {"start error: ", "start error: ", "start timeout: "}));
}

std::shared_ptr<const serverctl::Engine<DatabaseInstance>> NewEngine(const config::Store& config,
                                                                     serverctl::EngineState& state,
                                                                     PortChangedHook port_changed) {
  serverctl::PortSteps<DatabaseInstance> port{
      .wording = serverctl::AssignedWording::kServerNames,
      .files = "my.ini",
      .port_of = [](const DatabaseInstance& db) { return db.port; },
      .set_port = [](DatabaseInstance& db, int64_t p) { db.port = p; },
      .stop = [&state](const DatabaseInstance& db) { return StopServer(state, db); },
      .move_files = [](const DatabaseInstance& db, int64_t, int64_t to) { return MoveIni(db, to); },
      .restart = [&state](const DatabaseInstance& moved) { return StartMoved(state, moved); },
  };
  if (port_changed) {
    port.recorded = [hook = std::move(port_changed)](const DatabaseInstance& db, int64_t p) {
      hook(db.id, p, db.name);
    };
  }
  return std::make_shared<const serverctl::Engine<DatabaseInstance>>(
      serverctl::Engine<DatabaseInstance>{
          .state = &state,
          .route = "/v1/dbengine/",
          .id_key = "dbId",
          .start_route = serverctl::StartRoute::kReportsServer,
          .start = [&config, &state](
                       const DatabaseInstance& db,
                       Caller caller) { return StartInstance(config, state, db, caller); },
          .stop = [&state](const DatabaseInstance& db) { return StopInstance(state, db); },
          .port = std::move(port),
      });
}

}  // namespace

void Register(httpx::Mux& mux, config::Store& config, serverctl::EngineState& state,
              PortChangedHook port_changed) {
  serverctl::RegisterRoutes(mux, config, NewEngine(config, state, std::move(port_changed)));
  mux.Handle(
      {"/v1/instances/database-account", httpx::Method::kGet, httpx::WrongMethod::kNotAllowed},
      [&config](const httpx::Request&, httpx::Response& w) {
        DatabaseAccountRoute(config.AppRoot(), w);
      });
}

Status StartForRestore(const config::Store& config, serverctl::EngineState& state,
                       const std::string& db_id) {
  if (TrimSpace(db_id).empty()) return Fail(ErrorKind::kBadInput, "missing dbId");
  return serverctl::StartForRestore(config, *NewEngine(config, state, nullptr), db_id);
}

}  // namespace zentrova::dbengine
