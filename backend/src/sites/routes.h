#pragma once

// The sites API: adding, editing and removing a site, and choosing its Node
// runtime. A change is saved through one Commit of the configuration store
// (one write of the file); the site's folder is made before the
// configuration lock is taken and taken back when the change is not saved.
// After an add, edit or removal the rest of the system is brought in line
// with the document that change saved, in order: the vhosts file of each
// affected web server regenerated, each affected web server restarted, the
// router reloaded once (from the newest document, whatever those steps
// gave: a port a restart recorded is in it), and the hosts helper run. A
// change that was saved is never answered as not made: when a later step of
// an add or edit fails, the reply (the step's status: 422, 500 or the
// declined prompt's 405) begins "site created but " or "site updated but "
// and names the step; edits and removals whose server steps fail answer 200
// "site updated but some vhosts updates failed: ..." and "site removed but
// some cleanups failed: ...". A failed hosts step is owed and retried at the
// next change or start (RefreshHostsOwing).

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "config/records.h"
#include "config/store.h"
#include "httpx/frame.h"
#include "proxyctl/proxy_control.h"
#include "webengine/webengine.h"

namespace zentrova::sites {

// The slow steps after a change; tests put fakes in their place.
struct SiteSteps {
  // Restarts a web server (default: webengine::Restart, in process).
  std::function<Status(const std::string& web_id)> restart;
  // Runs the hosts helper (default: RefreshHostsOwing with the store's
  // configuration path).
  std::function<Status(const config::Config& doc)> refresh_hosts;
};

// Adds POST /v1/sites/add-new, /v1/sites/edit, /v1/sites/remove and
// /v1/sites/node/switch (another method: 405 "method not allowed").
// A site added gets the default Node runtime of the root's registry
// (runtimes::DefaultNodeRuntime), none when there is none.
// The routes read and change `config`; `proxy` is reloaded once per add,
// edit and removal (none when null); the default restart hands its reloads
// to that one. `web` is the web engine's state (webengine.h), which the
// default restart uses; it must outlive the mux.
void Register(httpx::Mux& mux, config::Store& config, webengine::State& web,
              std::shared_ptr<proxyctl::ProxyControl> proxy, SiteSteps steps = {});

}  // namespace zentrova::sites
