#include "zentrova-agent/routes.h"

#include <chrono>
#include <thread>
#include <utility>

#include "agent/routes.h"
#include "agent/shutdown.h"
#include "analytics/routes.h"
#include "base/log.h"
#include "config/store.h"
#include "editor/editor.h"
#include "engines/engines.h"
#include "httpx/reply.h"
#include "instances/routes.h"
#include "jobs/routes.h"
#include "mailengine/mailengine.h"
#include "phpmyadmin/files.h"
#include "phpmyadmin/routes.h"
#include "platform/paths.h"
#include "preferences/restore.h"
#include "preferences/routes.h"
#include "runtimes/routes.h"
#include "serverctl/registry.h"
#include "sites/routes.h"
#include "status/status.h"
#include "terminal/terminal.h"
#include "updates/routes.h"
#include "webengine/webengine.h"

namespace zentrova {
namespace {

// /v1/config/reload: reads the file again, reloads the proxy and answers
// {"ok":true} without an explicit Content-Type. A file that cannot be read
// or decoded is refused with the reason; the agent and its servers go on
// with the configuration they had.
void ReloadConfig(config::Store& config, proxyctl::ProxyControl& proxy, httpx::Response& w) {
  if (auto s = config.Load(); !s) {
    log::Printf("warn: config reload refused: {}", s.error().message());
    httpx::Error(w, 400, s.error().message() + " (the configuration in use is kept)");
    return;
  }
  proxy.Reload(config.Snapshot());
  w.status = 200;
  w.body = "{\"ok\":true}\n";
}

}  // namespace

void RegisterAgentRoutes(httpx::Mux& mux, AgentRouteDeps deps) {
  // The restart starts this very program again, never whatever is at
  // <root>/agent/zentrova-agent now: that folder is the user's, and the
  // installed program may bind the router's ports.
  agent::Register(mux,
                  {.clean_up = deps.clean_up,
                   .hand_over_api_listener = std::move(deps.hand_over_api_listener),
                   .program = platform::OwnProgramImage(),
                   .work_dir = deps.config.Path().parent_path() / "agent",
                   .check_restart = [&config = deps.config] { return config.CheckFile(); },
                   .record_running =
                       [&config = deps.config, &engines = deps.engines, &restore = deps.restore] {
                         // A restore still bringing back what ran at the
                         // restart before this one is let finish first:
                         // what it has not started yet still counts, and
                         // no server it starts may outlive the clean-up.
                         for (int waited = 0; restore.Get().running && waited < 1200; ++waited) {
                           std::this_thread::sleep_for(std::chrono::milliseconds(100));
                         }
                         if (auto s = preferences::RecordWhatRuns(config, engines); !s) {
                           log::Printf("warn: restart: what runs is not recorded: {}",
                                       s.error().message());
                         }
                       }});
  // Every engine's routes, in the registry's order. A database that moved
  // keeps its phpMyAdmin server entry in step.
  const serverctl::RouteHooks hooks{
      .port_moved = [&pma = deps.phpmyadmin](const std::string& id, int64_t port,
                                             const std::string& name) {
        if (auto s = phpmyadmin::UpdatePhpMyAdminServerPort(pma.Root(), id, port, name); !s) {
          log::Printf("warn: phpMyAdmin server entry of {}: {}", id, s.error().message());
        }
      }};
  for (const serverctl::EngineEntry& engine : deps.engines.All()) {
    engine.register_routes(mux, hooks);
  }
  sites::Register(mux, deps.config, engines::WebState(deps.engines), deps.proxy);
  instances::Register(mux, deps.config, deps.engines, deps.phpmyadmin, deps.reservations);
  phpmyadmin::Register(mux, deps.config, deps.phpmyadmin);
  jobs::Register(deps.jobs, mux);
  runtimes::Register(mux, deps.config, deps.jobs, deps.own_api);
  preferences::Register(mux, deps.config, deps.proxy, deps.restore,
                        {.restart_web = deps.engines.Of(webengine::kKind).restart,
                         .restart_mail = deps.engines.Of(mailengine::kKind).restart});
  terminal::Register(mux, deps.config);
  updates::Register(mux, {.table = &deps.jobs,
                          .root = deps.config.AppRoot(),
                          .own_api = &deps.own_api,
                          .clean_up = deps.clean_up,
                          .exit_process = agent::ExitProcess});
  analytics::Register(mux, deps.config, deps.engines);

  using httpx::Method;
  mux.Handle({"/v1/health", Method::kAny}, [](const httpx::Request&, httpx::Response& w) {
    httpx::Json(w, 200, {{"ok", true}});
  });
  mux.Handle({"/v1/status", Method::kAny},
             [&config = deps.config, &engines = deps.engines, proxy = deps.proxy](
                 const httpx::Request&, httpx::Response& w) {
               httpx::Json(w, 200, status::Build(config, engines, proxy.get()));
             });
  editor::Register(mux, deps.config);
  mux.Handle({"/v1/config/reload", Method::kAny},
             [&config = deps.config, proxy = deps.proxy](
                 const httpx::Request&, httpx::Response& w) { ReloadConfig(config, *proxy, w); });
}

}  // namespace zentrova
