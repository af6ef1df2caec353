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
#include "webengine/file_patches.h"
#include "webengine/internal.h"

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

// The files the change wrote, with the bytes they held before it.
class SavedFiles {
 public:
  explicit SavedFiles(std::string id) : id_(std::move(id)) {}

  // The first bytes kept for a path are the ones written back.
  void Keep(const fs::path& path, std::string bytes) { files_.emplace(path, std::move(bytes)); }

  // Puts every file back as it was, atomically and under its lock, keeping
  // the owner and mode it has. A file that cannot be written is logged: the
  // answer is the failure that led here.
  void WriteBack() const {
    for (const auto& [path, bytes] : files_) {
      MutexLock lock(platform::FileMutex(path));
      if (auto s = platform::WriteFileAtomic(path, bytes); !s) {
        log::Printf("warn: web server {}: port change: write back {}: {}", id_, path.string(),
                    s.error().message());
      }
    }
  }

 private:
  std::string id_;
  std::map<fs::path, std::string> files_;
};

// Edits each sites-enabled file through its locked read-edit-write; a file
// whose text changed is kept in `saved` with its former bytes. A write that
// fails leaves its file whole, so there is nothing of it to put back.
Status PatchSitesEnabled(const fs::path& config_path,
                         const std::function<std::string(std::string_view)>& move,
                         SavedFiles& saved) {
  auto files = SitesEnabledFiles(config_path);
  if (!files) return Fail(std::move(files.error()));
  for (const fs::path& file : *files) {
    std::optional<std::string> former;
    auto s = platform::EditFile(file, platform::MissingFile::kFail,
                                [&](std::string_view old) -> Result<std::optional<std::string>> {
                                  std::string text = move(old);
                                  if (text == old) return std::nullopt;
                                  former = old;
                                  return text;
                                });
    if (!s) return s;
    if (former) saved.Keep(file, std::move(*former));
  }
  return {};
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

// Rewrites the port in the sites-enabled files and in the main file (with
// the bind address). php-cgi's socket does not move with the port; for nginx
// a PHP location still passing to php-cgi's former TCP port (the one of the
// port the files hold, `old_port`) is pointed at the socket, since that
// port follows the HTTP port and would name nobody after the change.
Status MoveFiles(const config::Config& doc, const WebServerInstance& moved, int64_t old_port,
                 Engine engine, SavedFiles& saved) {
  const fs::path config_path = moved.config_path;
  const int64_t port = moved.ports.http;
  const Reach reach = ReachFor(doc.preferences.lan.enabled);
  if (engine == Engine::kNginx) {
    const int64_t former = config::FastCgiPort(OnPort(moved, old_port));
    const std::string socket = config::FastCgiSocket(moved);
    auto move = [&](std::string_view text) {
      return MoveNginxFastCgiToSocket(MoveNginxVhostPort(text, port, reach), former, socket);
    };
    if (auto s = PatchSitesEnabled(config_path, move, saved); !s)
      return Fail(ErrorKind::kInternal, "patch nginx vhosts: " + s.error().message());
    Status s = ApplyNginxBindAddress(config_path, port, reach);
    if (s) s = ApplyNginxFastCgiSocket(config_path, former, socket);
    if (!s) return Fail(ErrorKind::kInternal, "update nginx conf: " + s.error().message());
    return {};
  }
  auto move = [&](std::string_view text) { return MoveApacheVhostPort(text, port); };
  if (auto s = PatchSitesEnabled(config_path, move, saved); !s)
    return Fail(ErrorKind::kInternal, "patch vhosts: " + s.error().message());
  if (auto s = ApplyApacheBindAddress(config_path, port, reach); !s)
    return Fail(ErrorKind::kInternal, "update conf: " + s.error().message());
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
Error RestoreAfterFailedStart(config::Store& config, Error failed, const SavedFiles& saved,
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

  SavedFiles saved(inst.id);
  auto main_text = platform::ReadFile(inst.config_path);
  if (!main_text) return Fail(ErrorKind::kInternal, "read conf: " + main_text.error().message());
  saved.Keep(inst.config_path, std::move(*main_text));

  const WebServerInstance moved = OnPort(inst, port);
  if (auto s = MoveFiles(config.Snapshot(), moved, *current, engine, saved); !s) {
    saved.WriteBack();
    return Fail(std::move(s.error()));
  }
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
