#pragma once

// The engine registry the agent runs with: one entry per engine
// (serverctl/registry.h), so the packages above the engines (the one-time
// restore, the restarts a change asks for, the status document, the usage
// snapshot, the instance API, the agent's route registration) reach every
// engine through it and include none of them. The lifecycle itself is
// serverctl's (serverctl/engine.h); each engine describes itself there. A
// new engine is its own package and one entry in All, plus the few places
// outside them that serverctl/registry.h ("Adding an engine") lists.

#include <memory>

#include "config/store.h"
#include "proxyctl/proxy_control.h"
#include "serverctl/registry.h"
#include "serverctl/started.h"
#include "webengine/webengine.h"

namespace zentrova::engines {

// The engines in the order the restore starts them: database, web server,
// mail server, cache server. Web servers and mail servers restart in
// process (webengine::Restart reloading `proxy` when a start corrects a
// port, mailengine::Restart). Each entry holds its engine's process-wide
// state (the web engine's is a webengine::State), carries its engine's
// instance steps (<engine>/creation.h) and registers its routes (the web
// server's reloading `proxy`, the database's calling the hooks'
// port_moved). Every entry's state shares `started`, the record of the
// servers started (the agent's, kept in its file; a new one in memory when
// none is given). `config` and `proxy` (may be null) must outlive the
// registry. The agent's entry builds it once.
serverctl::Registry All(config::Store& config, proxyctl::ProxyControl* proxy,
                        std::shared_ptr<serverctl::StartedServers> started =
                            std::make_shared<serverctl::StartedServers>());

// The web engine's state in a registry All built, for the packages that call
// the web engine by name (its routes, the sites' restarts, the php.ini watch).
webengine::State& WebState(const serverctl::Registry& registry);

}  // namespace zentrova::engines
