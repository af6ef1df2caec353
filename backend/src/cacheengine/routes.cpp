// The cache engine described for serverctl's lifecycle (the routes, the
// restore's start, the port change), and the trial start of a new instance.

#include <memory>

#include "base/log.h"
#include "base/strings.h"
#include "cacheengine/cacheengine.h"
#include "cacheengine/internal.h"
#include "serverctl/engine.h"

namespace zentrova::cacheengine {
namespace {
using config::CacheServerInstance;

// redis.conf moved to the new port, with its former text kept. Memcached
// has nothing to rewrite: its port is on its command line.
Result<serverctl::Undo> MoveConf(const CacheServerInstance& inst, int64_t port) {
  // Memcached gets an undo that does nothing and succeeds, so whoever runs it need not ask which
  // engine it serves.
  if (EngineOf(inst) != Engine::kRedis) return serverctl::Undo([] { return Status{}; });
  if (inst.conf_path.empty()) {
    return Fail(ErrorKind::kInternal, "no redis.conf configured for instance");
  }
  // The lambda only turns old text into new text; EditPortLine is given the path and hands back
  // the undo. The empty conf_path was refused above, so no edit is tried without a file name.
  auto undo = serverctl::EditPortLine(inst.conf_path, [port](std::string_view text) {
    return ReplaceRedisConfPortText(text, port);
  });
  // The kind becomes kInternal whatever EditPortLine reported; only its message is carried on.
  if (!undo) return Fail(ErrorKind::kInternal, "update redis.conf: " + undo.error().message());
  return undo;
}

// Ties the start, stop and port steps of both cache servers to the generic engine. The lambdas
// hold `config` and `state` by reference and `.state` is a plain pointer, so both must outlive
// every copy of the returned pointer.
std::shared_ptr<const serverctl::Engine<CacheServerInstance>> NewEngine(
    const config::Store& config, serverctl::EngineState& state) {
  return std::make_shared<const serverctl::Engine<CacheServerInstance>>(
      serverctl::Engine<CacheServerInstance>{
          .state = &state,
          .route = "/v1/cacheengine/",
          .id_key = "cacheId",
          .start_route = serverctl::StartRoute::kOkOnly,
          .start = [&config, &state](
                       const CacheServerInstance& cs,
                       serverctl::Caller) { return StartInstanceNoLastRunning(config, state, cs); },
          .stop = [&state](const CacheServerInstance& cs) -> Result<std::string> {
            // StopInstance yields a Status while this step yields a text, so success becomes an
            // empty string.
            if (auto s = StopInstance(state, cs); !s) return Fail(std::move(s.error()));
            return std::string();
          },
          .port =
              serverctl::PortSteps<CacheServerInstance>{
                  .wording = serverctl::AssignedWording::kKindWord,
                  .restart_records_last_running = true,
                  .files = "redis.conf",
                  .port_of = [](const CacheServerInstance& cs) { return cs.port; },
                  .set_port = [](CacheServerInstance& cs, int64_t p) { cs.port = p; },
                  .stop =
                      [&state](const CacheServerInstance& cs) { return StopInstance(state, cs); },
                  .move_files = [](const CacheServerInstance& cs, int64_t,
                                   int64_t to) { return MoveConf(cs, to); },
                  .restart = [&config, &state](const CacheServerInstance& moved) -> Result<int> {
                    // The same start as in `.start`, but this step answers with a pid alone, so
                    // the rest of the result is dropped.
                    auto started = StartInstanceNoLastRunning(config, state, moved);
                    if (!started) {
                      return Fail(ErrorKind::kInternal,
                                  "restart failed: " + started.error().message());
                    }
                    return started->pid;
                  },
              },
      });
}

}  // namespace

void Register(httpx::Mux& mux, config::Store& config, serverctl::EngineState& state) {
  serverctl::RegisterRoutes(mux, config, NewEngine(config, state));
}

Status StartForRestore(const config::Store& config, serverctl::EngineState& state,
                       const std::string& cache_id) {
  // The engine built here is a temporary that lives until the call returns, so a restore does not
  // depend on Register having run.
  return serverctl::StartForRestore(config, *NewEngine(config, state), cache_id);
}

Status VerifyAndPrepare(const config::Store& config, const serverctl::EngineState& state,
                        const CacheServerInstance& instance) {
  // A failed start is the one outcome that fails the check: its error goes back unchanged, and
  // StopInstance is not called on that path.
  if (auto s = StartInstanceNoLastRunning(config, state, instance); !s) {
    return Fail(std::move(s.error()));
  }
  // The trial is over once the server was ready; the creation goes on
  // whatever the stop says.
  if (auto s = StopInstance(state, instance); !s) {
    log::Printf("warn: cache server {}: stop after the trial start: {}", instance.id,
                s.error().message());
  }
  return {};
}

}  // namespace zentrova::cacheengine
