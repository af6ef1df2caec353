#pragma once

// The preference routes: the theme, the custom localhost application, the
// start-up restore flag, the close action, LAN access and the preferred
// terminal, logs editor and code editor with the lists of detected
// applications to choose from. Each change is one Mutate of the store, on the
// preference keys only; where a preference shapes the running servers, its
// follow-up steps (server files rewritten, the router reloaded, servers
// restarted) run after the change is saved, outside the configuration lock.
//
// The follow-ups of the localhost and LAN routes take turns under one lock
// of this package, and each takes its copy of the configuration only once it
// holds that lock, so the later of two overlapping changes always leaves the
// server files in its own state.

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "config/records.h"
#include "config/store.h"
#include "httpx/frame.h"
#include "preferences/restore.h"
#include "proxyctl/proxy_control.h"

namespace zentrova::preferences {

// The slow steps after a change; tests put fakes in their place. Empty
// members get their defaults; the restarts have none and must be set (the
// agent's are its engine registry's).
struct PreferenceSteps {
  // Regenerates a web server's vhost file (default:
  // webfiles::RefreshWebServerVHosts under the store's root folder).
  std::function<Status(const config::Config& doc, const config::WebServerInstance& web)>
      refresh_vhosts;
  // Restarts a web server.
  std::function<Status(const std::string& web_id)> restart_web;
  // Restarts a mail server.
  std::function<Status(const std::string& mail_id)> restart_mail;
  // Applies the LAN flag of `doc` to every web server's files (default:
  // webfiles::ApplyLANStateToAllWebServers).
  std::function<Status(const config::Config& doc)> apply_lan;
};

// Adds, in this order: POST /v1/theme/change-theme,
// /v1/preferences/localhost/update, /v1/preferences/startup/update (another
// method: 405 "use POST"), GET /v1/preferences/startup-restore/status
// (another method: 405 "method not allowed"), POST
// /v1/preferences/close/update and /v1/preferences/lan/update (405 "use
// POST"), GET /v1/apps/terminals, /v1/apps/logs-editors and
// /v1/apps/code-editors (405 "method not allowed"), and POST
// /v1/preferences/preferred-apps/update (405 "use POST"; a program path is
// taken only when platform::CheckSessionProgram accepts it for the session
// account: 400 with its text when another account could change the program,
// else 400 "path must be an absolute path to an executable file that only its
// owner can change"). The routes read and change `config`; `proxy` is
// reloaded after a localhost or LAN change (none when null); the restore's
// status route reads `restore`, which must outlive the routes.
void Register(httpx::Mux& mux, config::Store& config, std::shared_ptr<proxyctl::ProxyControl> proxy,
              const RestoreStatus& restore, PreferenceSteps steps = {});

}  // namespace zentrova::preferences
