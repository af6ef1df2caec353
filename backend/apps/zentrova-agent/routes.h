#pragma once

// Every route of the agent API, registered in one place: the entry serves
// what this registers, and the route-list test reads the same registration.

#include <functional>
#include <memory>

#include "config/store.h"
#include "httpx/frame.h"
#include "jobs/jobs.h"
#include "phpmyadmin/service.h"
#include "platform/fd.h"
#include "proxyctl/proxy_control.h"

namespace zentrova {

struct AgentRouteDeps {
  // The reverse proxy (never null): reloaded by /v1/config/reload, by a web
  // server start that corrects its port and by a localhost or LAN preference
  // change; its listeners' health is part of /v1/status.
  std::shared_ptr<proxyctl::ProxyControl> proxy;
  // The API's listening socket, for the restart route to hand to the new
  // agent.
  std::function<Result<platform::UniqueFd>()> hand_over_api_listener;
  // phpMyAdmin's server: its routes, and the server list that follows a
  // database's rename, removal and port change.
  phpmyadmin::Service& phpmyadmin;
  // The job table of installations and update downloads.
  jobs::Table& jobs;
  // The configuration store the routes read and change.
  config::Store& config;
};

// Registers, in this order, the routes of agent, webengine, dbengine,
// mailengine, cacheengine, sites, instances, phpmyadmin, jobs, runtimes and preferences,
// then the entry's own /v1/health, /v1/status and /v1/config/reload (all
// three take any method). A package with routes adds
// its Register call here, and its routes to the table of routes_e2e_test.cpp.
void RegisterAgentRoutes(httpx::Mux& mux, AgentRouteDeps deps);

}  // namespace zentrova
