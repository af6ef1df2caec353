// POST /v1/webengine/port: moves a web server instance to another HTTP port.
//
// The change runs under the instance's lock, so it never interleaves with a
// start, a stop or another port change of the same instance. Every file it
// writes is saved first; when a later step fails, the files are written back
// and the configuration is put back on the port they hold again.

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>

#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "config/store.h"
#include "httpx/reply.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "ports/ports.h"
#include "ports/probe.h"
#include "webengine/internal.h"
#include "webfiles/port_move.h"

namespace zentrova::webengine {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using config::WebServerInstance;

using serverctl::PortRequest;

// kConflict when another instance is configured on the port or a program
// listens there.
Status CheckPortFree(const config::Store& config, int64_t port, const std::string& id) {
  if (auto s =
          serverctl::CheckNotAssigned(config, port, id, serverctl::AssignedWording::kServerNames);
      !s) {
    return s;
  }
  const serverctl::PortHolder holder = serverctl::HolderOf(port);
  if (holder.pid > 0) return Fail(ErrorKind::kConflict, serverctl::InUseText(port, holder));
  return {};
}

WebServerInstance OnPort(WebServerInstance inst, int64_t port) {
  inst.ports.http = port;
  return inst;
}

Result<int64_t> CurrentListenPort(const WebServerInstance& inst, Engine engine) {
  if (engine == Engine::kNginx) {
    auto port = ParseNginxListenPort(inst.config_path, inst.ports.http);
    if (!port)
      return Fail(ErrorKind::kInternal, "cannot read listen port: " + port.error().message());
    return port;
  }
  auto port = ParseListenPort(inst.config_path);
  if (!port)
    return Fail(ErrorKind::kInternal, "cannot read Listen port: " + port.error().message());
  return port;
}

// A stop that did not finish answers 504; one refused because another
// program holds the port keeps its 409.
Error StopFailure(Error error, std::string_view step) {
  Error wrapped = std::move(error).Wrap(step);
  if (wrapped.kind() == ErrorKind::kConflict) return wrapped;
  return Error(ErrorKind::kTimeout, wrapped.message());
}

// Stops the server running on `running`'s HTTP port (the current one).
Status Stop(const WebServerInstance& running, Engine engine) {
  if (engine == Engine::kNginx) {
    // php-cgi first; whatever it says, nginx is stopped too, and the answer is
    // nginx's.
    if (auto s = StopPHPFastCGI(running, 10s); !s) {
      log::Printf("warn: port change: stop php-cgi of {}: {}", running.id, s.error().message());
    }
    if (auto s = StopNginx(running, 20s); !s)
      return Fail(StopFailure(std::move(s.error()), "nginx stop timeout"));
    return {};
  }
  if (auto s = StopApacheByPort(running, 10s); !s)
    return Fail(StopFailure(std::move(s.error()), "stop timeout"));
  return {};
}

// Starts Apache on its new port; the server's pid.
Result<int> StartMovedApache(const config::Store& config, const WebServerInstance& moved) {
  if (TrimSpace(moved.bin_path).empty()) {
    return Fail(ErrorKind::kInternal, fmt::format("start error: instance has no binPath ({})",
                                                  platform::ExecutableName("httpd").string()));
  }
  auto root = ServerRootFromBin(moved.bin_path);
  if (!root)
    return Fail(ErrorKind::kInternal, "cannot resolve ServerRoot: " + root.error().message());
  auto started =
      RunApache(moved, *root, moved.ports.http, platform::SitesPhpAccount(config.AppRoot()));
  if (!started) {
    return Fail(
        LaunchError(std::move(started.error()), "start error: ", [](int, const std::string& wait) {
          return "start timeout after port change: " + wait;
        }));
  }
  return started->pid;
}

// Starts php-cgi (on its socket) and nginx on the new port; nginx's pid. php-cgi is stopped again
// when nginx fails.
Result<int> StartMovedNginx(const config::Store& config, const WebServerInstance& moved) {
  if (TrimSpace(moved.bin_path).empty()) {
    return Fail(ErrorKind::kInternal, fmt::format("start error: instance has no binPath ({})",
                                                  platform::ExecutableName("nginx").string()));
  }
  if (auto s = StartPHPFastCGI(config, moved, 10s); !s) {
    // As in the start route: a foreign program on the FastCGI socket stays a
    // conflict, every other failure is the start's own.
    Error failed = std::move(s.error()).Wrap("php-fcgi start failed");
    if (failed.kind() == ErrorKind::kConflict) return Fail(std::move(failed));
    return Fail(ErrorKind::kInternal, failed.message());
  }
  auto started = RunNginx(moved, moved.ports.http);
  if (!started) {
    StopPhpCgiAfterFailedStart(moved);
    return Fail(
        LaunchError(std::move(started.error()), "start error: ", [](int, const std::string& wait) {
          return "nginx start timeout after port change: " + wait;
        }));
  }
  return started->pid;
}

// A change that failed after the new port was recorded: the files go back,
// and the configuration goes back to the port they hold again.
Error RestoreAfterFailedStart(config::Store& config, Error failed, const webfiles::FileUndo& saved,
                              const std::string& id, int64_t old_port) {
  saved.WriteBack();
  auto s = MutateWebServer(config, id, [&](WebServerInstance& ws) { ws.ports.http = old_port; });
  if (!s) {
    return Error(ErrorKind::kInternal,
                 fmt::format("{}; files restored to port {}, configuration not: {}",
                             failed.message(), old_port, s.error().message()));
  }
  return Error(failed.kind(), fmt::format("{}; files and configuration restored to port {}",
                                          failed.message(), old_port));
}

struct Moved {
  bool restarted = false;
  int pid = 0;
};

// The change itself, after the request's checks; the caller holds the
// instance's lock.
Result<Moved> ChangePort(config::Store& config, const WebServerInstance& inst, Engine engine,
                         int64_t port, bool restart, proxyctl::ProxyControl* proxy) {
  auto current = CurrentListenPort(inst, engine);
  if (!current) return Fail(std::move(current.error()));
  // The server runs where its file says, whatever the configuration holds:
  // the stop looks for it there.
  const bool running = ports::PortListening(static_cast<int>(*current));
  if (running) {
    if (auto s = Stop(OnPort(inst, *current), engine); !s) return Fail(std::move(s.error()));
  }

  const Reach reach = ReachFor(config.Snapshot().preferences.lan.enabled);
  auto undo = webfiles::MovePortInFiles(inst, *current, port, reach);
  if (!undo) return Fail(std::move(undo.error()));
  const webfiles::FileUndo& saved = *undo;
  const WebServerInstance moved = OnPort(inst, port);
  if (auto s =
          MutateWebServer(config, inst.id, [&](WebServerInstance& ws) { ws.ports.http = port; });
      !s) {
    saved.WriteBack();
    return Fail(ErrorKind::kInternal, fmt::format("save port: {}; files restored to port {}",
                                                  s.error().message(), *current));
  }

  if (!running && !restart) {
    ReloadRouter(config, proxy);
    return Moved{};
  }
  auto pid =
      engine == Engine::kNginx ? StartMovedNginx(config, moved) : StartMovedApache(config, moved);
  RecordStartOutcome(inst.id, pid ? Status{} : Fail(pid.error()));
  if (!pid) {
    return Fail(RestoreAfterFailedStart(config, std::move(pid.error()), saved, inst.id, *current));
  }
  ReloadRouter(config, proxy);
  return Moved{true, *pid};
}

}  // namespace

void HandlePort(config::Store& config, const httpx::Request& r, httpx::Response& w,
                proxyctl::ProxyControl* proxy) {
  auto req = serverctl::DecodePortRequest(r.body, "webId");
  if (!req || req->port < 1 || req->id.empty()) {
    return httpx::Error(w, 409, "webId and positive port required");
  }
  if (!ports::IsValidPort(req->port)) return httpx::Error(w, 400, "port must be at most 65535");
  if (auto found = FindWebInstance(config, req->id); !found) {
    return httpx::Error(w, 404, found.error().message());
  }
  MutexLock lock(serverctl::InstanceLock(serverctl::Kind::kWeb, req->id));
  // Read again under the lock: a change that held it may have moved the
  // instance meanwhile.
  auto found = FindWebInstance(config, req->id);
  if (!found) return httpx::Error(w, 404, found.error().message());
  const WebServerInstance& inst = found->first;
  if (inst.config_path.empty()) return httpx::Error(w, 400, "instance has no configPath");
  if (req->port == inst.ports.http) {
    httpx::Json(w, 200,
                {{"ok", true}, {"port", req->port}, {"restarted", false}, {"unchanged", true}});
    return;
  }
  if (auto s = CheckPortFree(config, req->port, inst.id); !s)
    return httpx::ReplyError(w, s.error());
  const Engine engine = EngineOf(inst);
  if (engine == Engine::kOther) {
    return httpx::Error(w, 400, "unsupported web server engine: " + inst.type);
  }

  auto moved = ChangePort(config, inst, engine, req->port, req->restart, proxy);
  if (!moved) return httpx::ReplyError(w, moved.error());
  if (moved->restarted) {
    httpx::Json(w, 200,
                {{"ok", true}, {"pid", moved->pid}, {"port", req->port}, {"restarted", true}});
    return;
  }
  httpx::Json(w, 200, {{"ok", true}, {"port", req->port}, {"restarted", false}});
}

}  // namespace zentrova::webengine
