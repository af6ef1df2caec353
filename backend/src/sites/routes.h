#pragma once

// The sites API: adding, editing and removing a site, and choosing its Node
// runtime. A change is saved through the configuration store's Mutate; after an add, edit or
// removal the rest of the system is brought in line, in order: the router
// is reloaded, the vhosts file of each affected web server regenerated, each
// affected web server restarted, and the hosts helper run.

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "config/records.h"
#include "config/store.h"
#include "httpx/frame.h"
#include "proxyctl/proxy_control.h"

namespace zentrova::sites {

// The slow steps after a change; tests put fakes in their place.
struct SiteSteps {
  // Restarts a web server (default: webengine::Restart, in process).
  std::function<Status(const std::string& web_id)> restart;
  // Runs the hosts helper (default: RefreshHostsFor with the store's
  // configuration path).
  std::function<Status(const config::Config& doc)> refresh_hosts;
};

// Adds POST /v1/sites/add-new, /v1/sites/edit, /v1/sites/remove and
// /v1/sites/node/switch (another method: 405 "method not allowed").
// The routes read and change `config`; `proxy` is reloaded after every add,
// edit and removal (none when null).
void Register(httpx::Mux& mux, config::Store& config, std::shared_ptr<proxyctl::ProxyControl> proxy,
              SiteSteps steps = {});

}  // namespace zentrova::sites
