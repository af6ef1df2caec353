// The web engine's steps of a port change; the change itself, in its order
// and under the instance's lock, is serverctl's (serverctl/engine.h). Every
// file it writes is saved first; when a later step fails, the files are
// written back and the configuration is put back on the port they hold
// again.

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

// Stops the server running on `running`'s HTTP port (the current one).
Status Stop(const serverctl::StartedServers& started, const WebServerInstance& running) {
  if (EngineOf(running) == Engine::kNginx) {
    // php-cgi first; whatever it says, nginx is stopped too, and the answer is
    // nginx's.
    if (auto s = StopPHPFastCGI(started, running, 10s); !s) {
      log::Printf("warn: port change: stop php-cgi of {}: {}", running.id, s.error().message());
    }
    return StopNginx(started, running, 20s);
  }
  return StopApacheByPort(started, running, 10s);
}

// Starts Apache on its new port; the server's pid.
Result<int> StartMovedApache(const config::Store& config, State& state,
                             const WebServerInstance& moved) {
  if (TrimSpace(moved.bin_path).empty()) {
    return Fail(ErrorKind::kInternal, fmt::format("start error: instance has no binPath ({})",
                                                  platform::ExecutableName("httpd").string()));
  }
  auto root = ServerRootFromBin(moved.bin_path);
  if (!root)
    return Fail(ErrorKind::kInternal, "cannot resolve ServerRoot: " + root.error().message());
  auto started =
      RunApache(state, moved, *root, moved.ports.http, platform::SitesPhpAccount(config.AppRoot()));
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
Result<int> StartMovedNginx(const config::Store& config, State& state,
                            const WebServerInstance& moved) {
  if (TrimSpace(moved.bin_path).empty()) {
    return Fail(ErrorKind::kInternal, fmt::format("start error: instance has no binPath ({})",
                                                  platform::ExecutableName("nginx").string()));
  }
  if (auto s = StartPHPFastCGI(config, state, moved, 10s); !s) {
    // As in the start route: a foreign program on the FastCGI socket stays a
    // conflict, every other failure is the start's own.
    Error failed = std::move(s.error()).Wrap("php-fcgi start failed");
    if (failed.kind() == ErrorKind::kConflict) return Fail(std::move(failed));
    return Fail(ErrorKind::kInternal, failed.message());
  }
  auto started = RunNginx(state, moved, moved.ports.http);
  if (!started) {
    StopPhpCgiAfterFailedStart(state.started(), moved);
    return Fail(
        LaunchError(std::move(started.error()), "start error: ", [](int, const std::string& wait) {
          return "nginx start timeout after port change: " + wait;
        }));
  }
  return started->pid;
}

}  // namespace

serverctl::PortSteps<WebServerInstance> PortChangeSteps(config::Store& config, State& state,
                                                        proxyctl::ProxyControl* proxy) {
  return {
      .refusal_status = 409,
      .wording = serverctl::AssignedWording::kServerNames,
      .same_port_restarts = false,
      .failed_restart_puts_back = true,
      .files = "files",
      .port_of = [](const WebServerInstance& ws) { return ws.ports.http; },
      .set_port = [](WebServerInstance& ws, int64_t port) { ws.ports.http = port; },
      .check = [](const WebServerInstance& ws) -> Status {
        if (ws.config_path.empty()) return Fail(ErrorKind::kBadInput, "instance has no configPath");
        if (EngineOf(ws) == Engine::kOther) {
          return Fail(ErrorKind::kBadInput, "unsupported web server engine: " + ws.type);
        }
        return {};
      },
      .current_port =
          [](const WebServerInstance& ws) { return CurrentListenPort(ws, EngineOf(ws)); },
      .stop = [&state](const WebServerInstance& ws) { return Stop(state.started(), ws); },
      .move_files = [&config](const WebServerInstance& ws, int64_t from,
                              int64_t to) -> Result<serverctl::Undo> {
        auto undo = webfiles::MovePortInFiles(ws, from, to, kServerReach);
        if (!undo) return Fail(std::move(undo.error()));
        return serverctl::Undo([saved = std::move(*undo)]() -> Status {
          saved.WriteBack();
          return {};
        });
      },
      .restart = [&config, &state](const WebServerInstance& moved) -> Result<int> {
        auto pid = EngineOf(moved) == Engine::kNginx ? StartMovedNginx(config, state, moved)
                                                     : StartMovedApache(config, state, moved);
        state.RecordStartOutcome(moved.id, pid ? Status{} : Fail(pid.error()));
        return pid;
      },
      .settled = [&config, proxy] { ReloadRouter(config, proxy); },
      // The sites' requests wait for the server on its new port (or on the
      // old one again) instead of failing while it moves.
      .hold = [proxy](int64_t port) -> std::shared_ptr<void> {
        return proxy != nullptr ? proxy->HoldPort(static_cast<int>(port)) : nullptr;
      },
  };
}

}  // namespace zentrova::webengine
