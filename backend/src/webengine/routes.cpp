#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "config/store.h"
#include "httpx/client.h"
#include "httpx/reply.h"
#include "ports/ports.h"
#include "webengine/internal.h"
#include "webengine/webengine.h"

namespace zentrova::webengine {
namespace {
using namespace std::chrono_literals;

enum class Engine { kApache, kNginx, kOther };

Engine EngineOf(const config::WebServerInstance& inst) {
  if (EqualFold(inst.type, "apache")) return Engine::kApache;
  if (EqualFold(inst.type, "nginx")) return Engine::kNginx;
  return Engine::kOther;
}

// The start steps shared by the route and the restore.
Result<StartReply> StartInstance(const config::WebServerInstance& inst, Caller caller,
                                 proxyctl::ProxyControl* proxy) {
  // Duplicate mysqli lines of the PHP runtime's php.ini are repaired here
  // once php.ini repair exists.
  if (inst.config_path.empty()) return Fail(ErrorKind::kBadInput, "instance has no configPath");
  switch (EngineOf(inst)) {
    case Engine::kApache:
      return startApache(inst, caller, proxy);
    case Engine::kNginx:
      return startNginx(inst, caller, proxy);
    case Engine::kOther:
      break;
  }
  return Fail(ErrorKind::kBadInput, "unsupported web server engine: " + inst.type);
}

Status StopInstance(const config::WebServerInstance& inst) {
  switch (EngineOf(inst)) {
    case Engine::kApache:
      if (auto s = stopApacheByPort(inst, 20s); !s)
        return Fail(s.error().kind(), "apache stop timeout: " + s.error().message());
      return {};
    case Engine::kNginx:
      (void)stopPHPFastCGI(inst, 10s);
      if (auto s = stopNginx(inst, 20s); !s)
        return Fail(s.error().kind(), "nginx stop timeout: " + s.error().message());
      return {};
    case Engine::kOther:
      if (auto s = stopApacheByPort(inst, 20s); !s)
        return Fail(s.error().kind(), "stop timeout: " + s.error().message());
      return {};
  }
  return {};
}

// The instance named by the query key webId; the reply is written on failure.
std::optional<config::WebServerInstance> instanceFromRequest(const httpx::Request& r,
                                                             httpx::Response& w) {
  std::string id = r.QueryParam("webId");
  if (id.empty()) {
    httpx::Error(w, 400, "missing webId");
    return std::nullopt;
  }
  auto found = findWebInstance(id);
  if (!found) {
    httpx::Error(w, 404, found.error().message());
    return std::nullopt;
  }
  return found->first;
}

void ReplyError(httpx::Response& w, const Error& e) {
  // A conflict is a refused stop (409); timeouts of the waits are 504.
  httpx::Error(w, httpx::StatusFor(e.kind()), e.message());
}

void handleStart(const httpx::Request& r, httpx::Response& w, proxyctl::ProxyControl* proxy) {
  if (!httpx::MustPost(r, w)) return;
  auto inst = instanceFromRequest(r, w);
  if (!inst) return;
  std::lock_guard lock(InstanceLock(inst->id));
  auto started = StartInstance(*inst, Caller::kRoute, proxy);
  if (!started) return ReplyError(w, started.error());
  if (started->already) {
    httpx::JSON(w, 200, {{"already", true}, {"ok", true}, {"port", started->port}});
    return;
  }
  (void)mutateWebServer(inst->id, [](config::WebServerInstance& ws) { ws.last_running = true; });
  httpx::JSON(w, 200, {{"ok", true}, {"pid", started->pid}, {"port", started->port}});
}

void handleStop(const httpx::Request& r, httpx::Response& w) {
  if (!httpx::MustPost(r, w)) return;
  auto inst = instanceFromRequest(r, w);
  if (!inst) return;
  std::lock_guard lock(InstanceLock(inst->id));
  if (auto s = StopInstance(*inst); !s) return ReplyError(w, s.error());
  (void)mutateWebServer(inst->id, [](config::WebServerInstance& ws) { ws.last_running = false; });
  httpx::JSON(w, 200, {{"ok", true}});
}

Status Call(const std::string& action, const std::string& id) {
  config::DaemonConfig daemon = config::Snapshot().daemon;
  if (!ports::IsValidPort(daemon.api_port)) {
    return Fail(ErrorKind::kInternal,
                "webengine " + action + ": invalid apiPort " + std::to_string(daemon.api_port));
  }
  std::string target = "/v1/webengine/" + action +
                       "?webId=" + boost::urls::encode(id, boost::urls::unreserved_chars);
  auto reply = httpx::PostLoopback(static_cast<int>(daemon.api_port), target,
                                   daemon.require_token ? daemon.token : "", 60s);
  if (!reply)
    return Fail(reply.error().kind(), "webengine " + action + ": " + reply.error().message());
  if (reply->status >= 300) {
    return Fail(ErrorKind::kInternal, "webengine " + action + " failed (" +
                                          std::to_string(reply->status) +
                                          "): " + std::string(TrimSpace(reply->body)));
  }
  return {};
}

}  // namespace

void Register(httpx::Mux& mux, std::shared_ptr<proxyctl::ProxyControl> proxy) {
  mux.Handle("/v1/webengine/start",
             [proxy = std::move(proxy)](const httpx::Request& r, httpx::Response& w) {
               handleStart(r, w, proxy.get());
             });
  mux.Handle("/v1/webengine/stop", handleStop);
}

Status Restart(const std::string& web_id) {
  if (web_id.empty()) return Fail(ErrorKind::kBadInput, "Web engine restart: empty webID");
  if (auto s = Call("stop", web_id); !s) return s;
  return Call("start", web_id);
}

Status StartForRestore(const std::string& web_id, proxyctl::ProxyControl* proxy) {
  std::string id(TrimSpace(web_id));
  if (id.empty()) return Fail(ErrorKind::kBadInput, "web server id is required");
  std::optional<config::WebServerInstance> inst;
  for (const auto& ws : config::Snapshot().web_servers) {
    if (TrimSpace(ws.id) == id) {
      inst = ws;
      break;
    }
  }
  if (!inst) return Fail(ErrorKind::kNotFound, "web server not found: " + id);
  std::lock_guard lock(InstanceLock(inst->id));
  auto started = StartInstance(*inst, Caller::kRestore, proxy);
  if (!started) return Fail(started.error());
  return {};
}

}  // namespace zentrova::webengine
