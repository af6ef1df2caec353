// The cache engine's routes, the start-up restore and the trial start of a
// new instance. Every start, stop and port change holds the instance's lock
// (serverctl::InstanceLock), so requests for one instance take turns.

#include <fmt/format.h>

#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "cacheengine/cacheengine.h"
#include "cacheengine/internal.h"
#include "httpx/reply.h"
#include "platform/files.h"
#include "ports/ports.h"

namespace zentrova::cacheengine {
namespace {
using config::CacheServerInstance;

constexpr auto kKind = serverctl::Kind::kCache;

Mutex& LockOf(const std::string& id) { return serverctl::InstanceLock(kKind, id); }

// lastRunning after a stop or a port change that started the server again:
// the server did stop or start, so the answer stands when the document cannot
// be written; the restore at the next agent start then goes by the old value.
void RecordLastRunning(config::Store& config, const std::string& id, bool running) {
  auto s =
      MutateCacheServer(config, id, [&](CacheServerInstance& cs) { cs.last_running = running; });
  if (!s) {
    log::Printf("warn: cache server {}: record lastRunning {}: {}", id, running,
                s.error().message());
  }
}

void HandleStart(config::Store& config, const httpx::Request& r, httpx::Response& w) {
  const std::string id(TrimSpace(r.QueryParam("cacheId")));
  if (id.empty()) return httpx::Error(w, 400, "missing cacheId");
  // An unknown instance is one of the start's errors (500), as the start
  // route has always answered it.
  if (auto found = FindCacheInstance(config, id); !found) {
    return httpx::Error(w, 500, found.error().message());
  }
  MutexLock lock(LockOf(id));
  // Read again under the lock: a port change that held it may have moved the
  // instance meanwhile.
  auto inst = FindCacheInstance(config, id);
  if (!inst) return httpx::Error(w, 500, inst.error().message());
  if (auto s = StartInstanceNoLastRunning(config, *inst); !s) {
    const ErrorKind kind = s.error().kind();
    const int status = kind == ErrorKind::kConflict   ? 409
                       : kind == ErrorKind::kBadInput ? 400
                                                      : 500;
    return httpx::Error(w, status, s.error().message());
  }
  // The server runs; a document that cannot record it is still this
  // request's failure.
  auto s = MutateCacheServer(config, id, [](CacheServerInstance& cs) { cs.last_running = true; });
  if (!s) return httpx::Error(w, 500, s.error().message());
  httpx::Json(w, 200, {{"ok", true}});
}

void HandleStop(config::Store& config, const httpx::Request& r, httpx::Response& w) {
  const std::string id(TrimSpace(r.QueryParam("cacheId")));
  if (id.empty()) return httpx::Error(w, 400, "missing cacheId");
  if (auto found = FindCacheInstance(config, id); !found)
    return httpx::ReplyError(w, found.error());
  MutexLock lock(LockOf(id));
  auto inst = FindCacheInstance(config, id);
  if (!inst) return httpx::ReplyError(w, inst.error());
  if (auto s = StopInstance(*inst); !s) {
    // Another program on the port is left running (409); a port that stays
    // open is 504.
    const ErrorKind kind = s.error().kind();
    const int status = kind == ErrorKind::kConflict   ? 409
                       : kind == ErrorKind::kBadInput ? 400
                                                      : 504;
    return httpx::Error(w, status, s.error().message());
  }
  RecordLastRunning(config, id, false);
  httpx::Json(w, 200, {{"ok", true}});
}

using serverctl::PortRequest;

// The port change itself, under the instance's lock; the reply is written
// here.
void ChangePort(config::Store& config, const CacheServerInstance& inst, const PortRequest& req,
                httpx::Response& w) {
  const bool same = req.port == inst.port;
  if (same && !req.restart) {
    httpx::Json(w, 200, {{"ok", true}, {"port", inst.port}, {"restarted", false}});
    return;
  }
  if (!same) {
    if (auto s = CheckAssigned(config, req.port, inst.id); !s) {
      return httpx::Error(w, 409, s.error().message());
    }
    // A cache server there is refused too: it is not this instance's.
    if (const serverctl::PortHolder holder = serverctl::HolderOf(req.port); holder.pid > 0) {
      return httpx::Error(w, 409, serverctl::InUseText(req.port, holder));
    }
  }

  const bool running =
      ports::IsValidPort(inst.port) && ports::PidByPort(static_cast<int>(inst.port)) > 0;
  if (running) {
    if (auto s = StopInstance(inst); !s) {
      if (s.error().kind() == ErrorKind::kConflict) {
        return httpx::Error(w, 409, "stop refused: " + s.error().message());
      }
      return httpx::Error(w, 504, "stop timeout: " + s.error().message());
    }
  }

  // redis.conf as it was, when this change rewrote it.
  std::optional<std::string> former_conf;
  if (EngineOf(inst) == Engine::kRedis) {
    if (inst.conf_path.empty()) {
      return httpx::Error(w, 500, "no redis.conf configured for instance");
    }
    auto former = ReplaceRedisConfPort(inst.conf_path, req.port);
    if (!former) return httpx::Error(w, 500, "update redis.conf: " + former.error().message());
    former_conf = std::move(*former);
  }
  if (auto s =
          MutateCacheServer(config, inst.id, [&](CacheServerInstance& cs) { cs.port = req.port; });
      !s) {
    std::string text = "save port: " + s.error().message();
    if (former_conf) {
      // The file goes back to the port the configuration still holds.
      auto back = platform::EditFile(
          inst.conf_path, platform::MissingFile::kEditEmpty,
          [&](std::string_view) -> Result<std::optional<std::string>> { return *former_conf; });
      text += back ? fmt::format("; redis.conf restored to port {}", inst.port)
                   : "; redis.conf not restored: " + back.error().message();
    }
    return httpx::Error(w, 500, text);
  }

  const bool restarted = running || req.restart;
  if (restarted) {
    CacheServerInstance moved = inst;
    moved.port = req.port;
    if (auto s = StartInstanceNoLastRunning(config, moved); !s) {
      return httpx::Error(w, 500, "restart failed: " + s.error().message());
    }
    RecordLastRunning(config, inst.id, true);
  }
  httpx::Json(w, 200, {{"ok", true}, {"port", req.port}, {"restarted", restarted}});
}

}  // namespace

void HandlePort(config::Store& config, const httpx::Request& r, httpx::Response& w) {
  auto req = serverctl::DecodePortRequest(r.body, "cacheId");
  if (!req) return httpx::Error(w, 400, "invalid json body");
  req->id = std::string(TrimSpace(req->id));
  if (req->id.empty() || req->port < 1) {
    return httpx::Error(w, 400, "cacheId and positive port required");
  }
  if (!ports::IsValidPort(req->port)) return httpx::Error(w, 400, "port must be at most 65535");
  if (auto found = FindCacheInstance(config, req->id); !found) {
    return httpx::ReplyError(w, found.error());
  }
  MutexLock lock(LockOf(req->id));
  auto inst = FindCacheInstance(config, req->id);
  if (!inst) return httpx::ReplyError(w, inst.error());
  ChangePort(config, *inst, *req, w);
}

void Register(httpx::Mux& mux, config::Store& config) {
  using httpx::Method;
  using httpx::WrongMethod;
  mux.Handle({"/v1/cacheengine/start", Method::kPost, WrongMethod::kUsePost},
             [&config](const httpx::Request& r, httpx::Response& w) { HandleStart(config, r, w); });
  mux.Handle({"/v1/cacheengine/stop", Method::kPost, WrongMethod::kUsePost},
             [&config](const httpx::Request& r, httpx::Response& w) { HandleStop(config, r, w); });
  mux.Handle({"/v1/cacheengine/port", Method::kPost, WrongMethod::kUsePost},
             [&config](const httpx::Request& r, httpx::Response& w) { HandlePort(config, r, w); });
}

Status StartForRestore(const config::Store& config, const std::string& cache_id) {
  auto found = FindCacheInstance(config, cache_id);
  if (!found) return Fail(std::move(found.error()));
  MutexLock lock(LockOf(found->id));
  auto inst = FindCacheInstance(config, found->id);
  if (!inst) return Fail(std::move(inst.error()));
  return StartInstanceNoLastRunning(config, *inst);
}

Status VerifyAndPrepare(const config::Store& config, const CacheServerInstance& instance) {
  MutexLock lock(LockOf(instance.id));
  if (auto s = StartInstanceNoLastRunning(config, instance); !s) return s;
  // The trial is over once the server was ready; the creation goes on
  // whatever the stop says.
  if (auto s = StopInstance(instance); !s) {
    log::Printf("warn: cache server {}: stop after the trial start: {}", instance.id,
                s.error().message());
  }
  return {};
}

}  // namespace zentrova::cacheengine
