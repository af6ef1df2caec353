#pragma once

// The engine list: the four engines as the packages above them reach them
// (the one-time restore, the restarts a change asks for), so those packages
// include none of the engines. The lifecycle itself is serverctl's
// (serverctl/engine.h); each engine describes itself there.

#include <vector>

#include "config/store.h"
#include "proxyctl/proxy_control.h"
#include "serverctl/engine.h"

namespace zentrova::engines {

// The engines in the order the restore starts them: database, web server,
// mail server, cache server. Web servers and mail servers restart in
// process (webengine::Restart reloading `proxy` when a start corrects a
// port, mailengine::Restart). `config` and `proxy` (may be null) must
// outlive the functions.
std::vector<serverctl::Lifecycle> All(config::Store& config, proxyctl::ProxyControl* proxy);

// The entry of `kind` in a list All made.
const serverctl::Lifecycle& Of(const std::vector<serverctl::Lifecycle>& list, serverctl::Kind kind);

}  // namespace zentrova::engines
