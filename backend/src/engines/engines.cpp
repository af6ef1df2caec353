#include "engines/engines.h"

#include <memory>

#include "cacheengine/cacheengine.h"
#include "cacheengine/creation.h"
#include "config/instance_lists.h"
#include "dbengine/creation.h"
#include "dbengine/dbengine.h"
#include "mailengine/creation.h"
#include "mailengine/mailengine.h"
#include "webengine/creation.h"
#include "webengine/webengine.h"

namespace zentrova::engines {

using serverctl::Kind;

namespace {

// The instance API's steps and the routes of each engine.
void AddInstancesAndRoutes(std::vector<serverctl::EngineEntry>& entries, config::Store& config,
                           proxyctl::ProxyControl* proxy) {
  for (serverctl::EngineEntry& e : entries) {
    switch (e.kind) {
      case Kind::kDatabase:
        e.instances = dbengine::Instances();
        e.register_routes = [&config](httpx::Mux& mux, const serverctl::RouteHooks& hooks) {
          dbengine::Register(mux, config, hooks.port_moved);
        };
        break;
      case Kind::kWeb:
        e.instances = webengine::Instances();
        e.register_routes = [&config, proxy](httpx::Mux& mux, const serverctl::RouteHooks&) {
          // Not owned: the proxy outlives the registry.
          webengine::Register(
              mux, config, std::shared_ptr<proxyctl::ProxyControl>(std::shared_ptr<void>(), proxy));
        };
        break;
      case Kind::kMail:
        e.instances = mailengine::Instances();
        e.register_routes = [&config](httpx::Mux& mux, const serverctl::RouteHooks&) {
          mailengine::Register(mux, config);
        };
        break;
      case Kind::kCache:
        e.instances = cacheengine::Instances();
        e.register_routes = [&config](httpx::Mux& mux, const serverctl::RouteHooks&) {
          cacheengine::Register(mux, config);
        };
        break;
    }
  }
}

}  // namespace

serverctl::Registry All(config::Store& config, proxyctl::ProxyControl* proxy) {
  std::vector<serverctl::EngineEntry> entries({
      {.kind = Kind::kDatabase,
       .records = &config::ListOf("db"),
       .start_for_restore =
           [&config](const std::string& id) { return dbengine::StartForRestore(config, id); }},
      {.kind = Kind::kWeb,
       .records = &config::ListOf("web"),
       .start_for_restore =
           [&config, proxy](const std::string& id) {
             return webengine::StartForRestore(config, id, proxy);
           },
       .restart = [&config,
                   proxy](const std::string& id) { return webengine::Restart(config, id, proxy); }},
      {.kind = Kind::kMail,
       .records = &config::ListOf("mail"),
       .start_for_restore =
           [&config](const std::string& id) { return mailengine::StartForRestore(config, id); },
       .restart = [&config](const std::string& id) { return mailengine::Restart(config, id); }},
      {.kind = Kind::kCache,
       .records = &config::ListOf("cache"),
       .start_for_restore =
           [&config](const std::string& id) { return cacheengine::StartForRestore(config, id); }},
  });
  AddInstancesAndRoutes(entries, config, proxy);
  return serverctl::Registry(std::move(entries));
}

}  // namespace zentrova::engines
