// POST /v1/dbengine/start and /stop, and the start for the restore at the
// agent's start-up.

#include <fmt/format.h>

#include <optional>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "dbengine/dbengine.h"
#include "dbengine/internal.h"
#include "httpx/reply.h"
#include "ports/ports.h"
#include "ports/probe.h"

namespace zentrova::dbengine {
namespace {

using serverctl::Kind;
using serverctl::LaunchFailure;

// The start route's reply, or what the restore reports.
struct StartReply {
  int pid = 0;
  int64_t port = 0;
  bool already = false;
};

// The route and the restore word a server that did not come up apart.
enum class Caller { kRoute, kRestore };

Error PortAboveRange(int64_t port) {
  return Error(ErrorKind::kBadInput, fmt::format("port {} is above 65535", port));
}

// The start steps shared by the route and the restore; the caller holds the
// instance's lock. Errors keep the kind the route answers with.
Result<StartReply> StartInstance(const config::Store& config, const config::DatabaseInstance& inst,
                                 Caller caller) {
  const int64_t port = inst.port;
  if (port <= 0) return Fail(ErrorKind::kBadInput, "instance has no port");
  if (!ports::IsValidPort(port)) return Fail(PortAboveRange(port));
  if (auto s = CheckAssigned(config, port, inst.id); !s) return Fail(std::move(s.error()));

  const serverctl::PortHolder holder = serverctl::HolderOf(port);
  if (holder.pid > 0) {
    // A database server is taken to be this instance's, as is whatever the
    // agent started for it.
    if (serverctl::IsInstanceServer(Kind::kDatabase, inst.id, holder, ServerImages())) {
      return StartReply{holder.pid, port, true};
    }
    return Fail(ErrorKind::kConflict, serverctl::InUseText(port, holder));
  }

  if (TrimSpace(inst.ini_path).empty()) {
    return Fail(ErrorKind::kInternal, "no my.ini configured for instance");
  }
  if (TrimSpace(inst.bin_path).empty()) {
    return Fail(ErrorKind::kInternal, "no mysqld BinPath configured for instance");
  }
  if (auto s = EnsureDirs(inst); !s) {
    return Fail(ErrorKind::kInternal, "mkdir: " + s.error().message());
  }

  auto launched = LaunchServer(inst, port);
  if (!launched) {
    const LaunchFailure& failed = launched.error();
    switch (failed.stage) {
      case LaunchFailure::Stage::kSpawn:
        return Fail(ErrorKind::kInternal, "mysql start: " + failed.error.message());
      case LaunchFailure::Stage::kCrashed:
        return Fail(ErrorKind::kInternal, failed.error.message());
      case LaunchFailure::Stage::kTaken:
        // The text a start answers when the port is held before it begins.
        return Fail(failed.error);
      case LaunchFailure::Stage::kNotReady:
        if (caller == Caller::kRestore) {
          return Fail(ErrorKind::kTimeout, fmt::format("mysql did not come up pid={} port={}: {}",
                                                       failed.pid, port, failed.error.message()));
        }
        return Fail(ErrorKind::kTimeout, "mysql did not come up: " + failed.error.message());
    }
  }
  return StartReply{launched->pid, port, false};
}

// Ends the instance's server on its port, SIGTERM first, and waits for the
// port to close. Another program there is left running (kConflict).
Status StopInstance(const config::DatabaseInstance& inst) {
  if (auto s = serverctl::EndPortHolder(Kind::kDatabase, inst.id, inst.port, ServerImages(),
                                        "database server", kStopBound);
      !s) {
    if (s.error().kind() == ErrorKind::kConflict) return s;
    return Fail(ErrorKind::kInternal, "mysql stop: " + s.error().message());
  }
  if (auto s = ports::WaitPort(static_cast<int>(inst.port), ports::PortState::kClosed, kStopBound);
      !s) {
    return Fail(ErrorKind::kTimeout, "mysql stop timeout: " + s.error().message());
  }
  return {};
}

// lastRunning after a start or a stop through the route. The server did start
// or stop, so the reply stays a success when the document cannot be written;
// the restore at the next agent start then goes by the old value, which is
// worth a line in the log.
void RecordLastRunning(config::Store& config, const std::string& id, bool running) {
  auto s =
      MutateDatabase(config, id, [&](config::DatabaseInstance& db) { db.last_running = running; });
  if (!s)
    log::Printf("warn: database {}: record lastRunning {}: {}", id, running, s.error().message());
}

// The instance named by the query key dbId; the reply is written on failure.
std::optional<std::string> IdFromRequest(const config::Store& config, const httpx::Request& r,
                                         httpx::Response& w) {
  std::string id(TrimSpace(r.QueryParam("dbId")));
  if (id.empty()) {
    httpx::Error(w, 400, "missing dbId");
    return std::nullopt;
  }
  if (auto found = FindDatabase(config, id); !found) {
    httpx::Error(w, 404, found.error().message());
    return std::nullopt;
  }
  return id;
}

void HandleStart(config::Store& config, const httpx::Request& r, httpx::Response& w) {
  auto id = IdFromRequest(config, r, w);
  if (!id) return;
  MutexLock lock(serverctl::InstanceLock(Kind::kDatabase, *id));
  // Read again under the lock: a port change that held it may have moved
  // the instance meanwhile.
  auto inst = FindDatabase(config, *id);
  if (!inst) return httpx::Error(w, 404, inst.error().message());
  auto started = StartInstance(config, *inst, Caller::kRoute);
  if (!started) return httpx::ReplyError(w, started.error());
  if (started->already) {
    httpx::Json(w, 200,
                {{"already", true}, {"ok", true}, {"pid", started->pid}, {"port", started->port}});
    return;
  }
  RecordLastRunning(config, *id, true);
  httpx::Json(w, 200, {{"ok", true}, {"pid", started->pid}, {"port", started->port}});
}

void HandleStop(config::Store& config, const httpx::Request& r, httpx::Response& w) {
  auto id = IdFromRequest(config, r, w);
  if (!id) return;
  MutexLock lock(serverctl::InstanceLock(Kind::kDatabase, *id));
  auto inst = FindDatabase(config, *id);
  if (!inst) return httpx::Error(w, 404, inst.error().message());
  if (inst->port <= 0) {
    httpx::Json(w, 200, {{"message", "instance has no port; nothing to stop"}, {"ok", true}});
    return;
  }
  if (!ports::IsValidPort(inst->port)) return httpx::ReplyError(w, PortAboveRange(inst->port));
  if (auto s = StopInstance(*inst); !s) return httpx::ReplyError(w, s.error());
  RecordLastRunning(config, *id, false);
  httpx::Json(w, 200, {{"ok", true}});
}

}  // namespace

void Register(httpx::Mux& mux, config::Store& config, PortChangedHook port_changed) {
  using httpx::Method;
  using httpx::WrongMethod;
  mux.Handle({"/v1/dbengine/start", Method::kPost, WrongMethod::kUsePost},
             [&config](const httpx::Request& r, httpx::Response& w) { HandleStart(config, r, w); });
  mux.Handle({"/v1/dbengine/stop", Method::kPost, WrongMethod::kUsePost},
             [&config](const httpx::Request& r, httpx::Response& w) { HandleStop(config, r, w); });
  mux.Handle(
      {"/v1/dbengine/port", Method::kPost, WrongMethod::kUsePost},
      [&config, port_changed = std::move(port_changed)](
          const httpx::Request& r, httpx::Response& w) { HandlePort(config, r, w, port_changed); });
}

Status StartForRestore(const config::Store& config, const std::string& db_id) {
  const std::string id(TrimSpace(db_id));
  if (id.empty()) return Fail(ErrorKind::kBadInput, "missing dbId");
  if (auto found = FindDatabase(config, id); !found) return Fail(std::move(found.error()));
  MutexLock lock(serverctl::InstanceLock(Kind::kDatabase, id));
  auto inst = FindDatabase(config, id);
  if (!inst) return Fail(std::move(inst.error()));
  auto started = StartInstance(config, *inst, Caller::kRestore);
  if (!started) return Fail(std::move(started.error()));
  return {};
}

}  // namespace zentrova::dbengine
