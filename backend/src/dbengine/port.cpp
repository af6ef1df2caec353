// POST /v1/dbengine/port: moves a database instance to another port.
//
// The change runs under the instance's lock, so it never interleaves with a
// start, a stop or another port change of the same instance. my.ini is
// rewritten before the configuration records the port; when the
// configuration cannot take it, my.ini is put back, so the two never
// disagree.

#include <fmt/format.h>

#include <optional>

#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "dbengine/dbengine.h"
#include "dbengine/internal.h"
#include "httpx/reply.h"
#include "platform/files.h"
#include "ports/ports.h"
#include "ports/probe.h"

namespace zentrova::dbengine {
namespace {
namespace fs = std::filesystem;
using serverctl::Kind;
using serverctl::LaunchFailure;

using serverctl::PortRequest;

// kConflict when another instance is configured on the port or any program
// listens there (a database server too: it is not this instance's).
Status CheckPortFree(const config::Store& config, int64_t port, const std::string& id) {
  if (auto s = CheckAssigned(config, port, id); !s) return s;
  const serverctl::PortHolder holder = serverctl::HolderOf(port);
  if (holder.pid > 0) return Fail(ErrorKind::kConflict, serverctl::InUseText(port, holder));
  return {};
}

// Stops the server on the instance's current port: only the instance's own
// (kConflict for another program, which stays), SIGTERM first.
Status StopRunning(const config::DatabaseInstance& inst) {
  if (auto s = serverctl::EndPortHolder(Kind::kDatabase, inst.id, inst.port, ServerImages(),
                                        "database server", kStopBound);
      !s) {
    if (s.error().kind() == ErrorKind::kConflict) return s;
    return Fail(ErrorKind::kInternal, "stop: " + s.error().message());
  }
  if (auto s = ports::WaitPort(static_cast<int>(inst.port), ports::PortState::kClosed, kStopBound);
      !s) {
    return Fail(ErrorKind::kTimeout, "stop timeout: " + s.error().message());
  }
  return {};
}

// The configuration did not take the new port: my.ini gets its former text
// back through its locked read-edit-write.
Error RestoreIni(const fs::path& ini, const std::string& former, const Error& failed) {
  auto s = platform::EditFile(
      ini, platform::MissingFile::kEditEmpty,
      [&](std::string_view) -> Result<std::optional<std::string>> { return former; });
  if (!s) {
    return Error(ErrorKind::kInternal, fmt::format("save port: {}; my.ini not restored: {}",
                                                   failed.message(), s.error().message()));
  }
  return Error(ErrorKind::kInternal,
               fmt::format("save port: {}; my.ini restored", failed.message()));
}

struct Moved {
  bool restarted = false;
  int pid = 0;
};

// The change itself, after the request's checks; the caller holds the
// instance's lock. A failure after the stop leaves the server stopped; one
// of the restart leaves my.ini and the configuration on the new port.
Result<Moved> ChangePort(config::Store& config, const config::DatabaseInstance& inst, int64_t port,
                         bool restart, const PortChangedHook& port_changed) {
  if (port != inst.port) {
    if (auto s = CheckPortFree(config, port, inst.id); !s) return Fail(std::move(s.error()));
  }
  const bool running =
      ports::IsValidPort(inst.port) && ports::PortListening(static_cast<int>(inst.port));
  if (running) {
    if (auto s = StopRunning(inst); !s) return Fail(std::move(s.error()));
  }

  const std::string_view ini = TrimSpace(inst.ini_path);
  if (ini.empty()) return Fail(ErrorKind::kInternal, "no my.ini configured for instance");
  auto former = ReplaceIniPort(fs::path(std::string(ini)), port);
  if (!former) return Fail(ErrorKind::kInternal, "update my.ini: " + former.error().message());
  if (auto s =
          MutateDatabase(config, inst.id, [&](config::DatabaseInstance& db) { db.port = port; });
      !s) {
    return Fail(RestoreIni(fs::path(std::string(ini)), *former, s.error()));
  }
  if (port_changed) port_changed(inst.id, port, inst.name);

  if (!running && !restart) return Moved{};
  if (TrimSpace(inst.bin_path).empty()) {
    return Fail(ErrorKind::kInternal, "no mysqld BinPath configured for instance");
  }
  auto launched = LaunchServer(inst, port);
  if (!launched) {
    const LaunchFailure& failed = launched.error();
    switch (failed.stage) {
      case LaunchFailure::Stage::kSpawn:
        return Fail(ErrorKind::kInternal, "start error: " + failed.error.message());
      case LaunchFailure::Stage::kCrashed:
        return Fail(ErrorKind::kInternal, failed.error.message());
      case LaunchFailure::Stage::kTaken:
        return Fail(ErrorKind::kConflict, "start error: " + failed.error.message());
      case LaunchFailure::Stage::kNotReady:
        return Fail(ErrorKind::kTimeout, "start timeout: " + failed.error.message());
    }
  }
  return Moved{true, launched->pid};
}

}  // namespace

void HandlePort(config::Store& config, const httpx::Request& r, httpx::Response& w,
                const PortChangedHook& port_changed) {
  auto req = serverctl::DecodePortRequest(r.body, "dbId");
  if (!req) return httpx::Error(w, 400, "invalid json body");
  const std::string id(TrimSpace(req->id));
  if (id.empty() || req->port < 1) return httpx::Error(w, 400, "dbId and positive port required");
  if (!ports::IsValidPort(req->port)) return httpx::Error(w, 400, "port must be at most 65535");
  if (auto found = FindDatabase(config, id); !found) {
    return httpx::Error(w, 404, found.error().message());
  }

  MutexLock lock(serverctl::InstanceLock(Kind::kDatabase, id));
  // Read again under the lock: a change that held it may have moved the
  // instance meanwhile.
  auto inst = FindDatabase(config, id);
  if (!inst) return httpx::Error(w, 404, inst.error().message());
  if (req->port == inst->port && !req->restart) {
    httpx::Json(w, 200, {{"ok", true}, {"port", req->port}, {"restarted", false}});
    return;
  }
  auto moved = ChangePort(config, *inst, req->port, req->restart, port_changed);
  if (!moved) return httpx::ReplyError(w, moved.error());
  if (moved->restarted) {
    httpx::Json(w, 200,
                {{"ok", true}, {"pid", moved->pid}, {"port", req->port}, {"restarted", true}});
    return;
  }
  httpx::Json(w, 200, {{"ok", true}, {"port", req->port}, {"restarted", false}});
}

}  // namespace zentrova::dbengine
