/*
 * Builds the registry through which the rest of the agent reaches the database, web, mail and
 * cache engines. All creates the state objects first, then binds them, together with the shared
 * config and the proxy, into the functions stored in each entry. A restore, a restart and a route
 * handler of one engine therefore work on the same state. WebState leads back from a finished
 * registry to the web engine's own state type.
 */
#include "engines/engines.h"

#include <memory>

#include "cacheengine/cacheengine.h"
#include "cacheengine/creation.h"
#include "cacheengine/report.h"
#include "config/instance_lists.h"
#include "dbengine/creation.h"
#include "dbengine/dbengine.h"
#include "dbengine/report.h"
#include "mailengine/creation.h"
#include "mailengine/mailengine.h"
#include "mailengine/report.h"
#include "webengine/creation.h"
#include "webengine/report.h"
#include "webengine/webengine.h"

namespace zentrova::engines {

using serverctl::EngineState;

// Config is captured by reference and the proxy as a bare pointer, so a stored function that runs
// after either is gone would use freed memory. The states are captured as shared_ptr copies and
// need no such care.
serverctl::Registry All(config::Store& config, proxyctl::ProxyControl* proxy,
                        std::shared_ptr<serverctl::StartedServers> started) {
  // Each engine's process-wide state, made with its entry; the record of the
  // servers started is one, shared by every engine.
  auto db = std::make_shared<EngineState>(dbengine::kKind, started);
  // Made as the derived type because last_start_failure calls LastStartFailure on it and WebState
  // casts back to it.
  auto web = std::make_shared<webengine::State>(started);
  auto mail = std::make_shared<EngineState>(mailengine::kKind, started);
  // Instances takes this state as well, unlike the other engines' Instances, which are called
  // without one.
  auto cache = std::make_shared<EngineState>(cacheengine::kKind, started);

  // Designated initializers must follow the order in which the entry type declares its fields. A
  // field left out keeps its default, as restart does for the database and cache entries.
  return serverctl::Registry({
      {.kind = dbengine::kKind,
       .records = &config::ListOf(dbengine::kKind.word()),
       .start_for_restore =
           [&config, db](const std::string& id) {
             return dbengine::StartForRestore(config, *db, id);
           },
       .status = dbengine::StatusRows(),
       .analytics = dbengine::AnalyticsSection(),
       .state = db,
       .instances = dbengine::Instances(),
       .register_routes =
           [&config, db](httpx::Mux& mux, const serverctl::RouteHooks& hooks) {
             // The one entry that passes a hook on; the other three leave their RouteHooks
             // parameter unnamed and unused.
             dbengine::Register(mux, config, *db, hooks.port_moved);
           }},
      {.kind = webengine::kKind,
       .records = &config::ListOf(webengine::kKind.word()),
       .start_for_restore =
           [&config, web, proxy](const std::string& id) {
             return webengine::StartForRestore(config, *web, id, proxy);
           },
       .restart =
           [&config, web, proxy](const std::string& id) {
             // Uses the same state and proxy as start_for_restore, so both act on one view of the
             // web servers.
             return webengine::Restart(config, *web, id, proxy);
           },
       .status = webengine::StatusRows(),
       .analytics = webengine::AnalyticsSection(),
       .state = web,
       .last_start_failure = [web](const std::string& id) { return web->LastStartFailure(id); },
       .instances = webengine::Instances(),
       .register_routes =
           [&config, web, proxy](httpx::Mux& mux, const serverctl::RouteHooks&) {
             // Not owned: the proxy outlives the registry.
             webengine::Register(
                 mux, config, *web,
                 std::shared_ptr<proxyctl::ProxyControl>(std::shared_ptr<void>(), proxy));
           }},
      {.kind = mailengine::kKind,
       .records = &config::ListOf(mailengine::kKind.word()),
       .start_for_restore =
           [&config, mail](const std::string& id) {
             return mailengine::StartForRestore(config, *mail, id);
           },
       .restart = [&config,
                   mail](const std::string& id) { return mailengine::Restart(config, *mail, id); },
       .status = mailengine::StatusRows(),
       .analytics = mailengine::AnalyticsSection(),
       .state = mail,
       .instances = mailengine::Instances(),
       .register_routes =
           [&config, mail](httpx::Mux& mux, const serverctl::RouteHooks&) {
             mailengine::Register(mux, config, *mail);
           }},
      {.kind = cacheengine::kKind,
       .records = &config::ListOf(cacheengine::kKind.word()),
       .start_for_restore =
           [&config, cache](const std::string& id) {
             return cacheengine::StartForRestore(config, *cache, id);
           },
       .status = cacheengine::StatusRows(),
       .analytics = cacheengine::AnalyticsSection(),
       .state = cache,
       .instances = cacheengine::Instances(cache),
       .register_routes =
           [&config, cache](httpx::Mux& mux, const serverctl::RouteHooks&) {
             cacheengine::Register(mux, config, *cache);
           }},
  });
}

// The cast is unchecked: a registry whose web entry holds another state type gives undefined
// behaviour. The reference owns nothing, so it must not outlive that state.
webengine::State& WebState(const serverctl::Registry& registry) {
  // All made the web entry's state a webengine::State.
  return static_cast<webengine::State&>(*registry.Of(webengine::kKind).state);
}

}  // namespace zentrova::engines
