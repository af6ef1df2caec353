#pragma once

// Every route of the agent API, registered in one place: the entry serves
// what this registers, and the route-list test reads the same registration.

#include <functional>
#include <memory>

#include "config/store.h"
#include "fetch/fetch.h"
#include "httpx/frame.h"
#include "instances/create.h"
#include "jobs/jobs.h"
#include "phpmyadmin/service.h"
#include "platform/fd.h"
#include "preferences/restore.h"
#include "proxyctl/proxy_control.h"
#include "serverctl/registry.h"

namespace zentrova {

struct AgentRouteDeps {
  // The reverse proxy (never null): reloaded by /v1/config/reload, by a web
  // server start that corrects its port and by a localhost or LAN preference
  // change; its listeners' health is part of /v1/status.
  std::shared_ptr<proxyctl::ProxyControl> proxy;
  // The API's listening socket, for the restart route to hand to the new
  // agent.
  std::function<Result<platform::UniqueFd>()> hand_over_api_listener;
  // The agent's once-only clean-up, run by the exit, restart and update
  // routes before they end the process.
  std::function<void()> clean_up;
  // phpMyAdmin's server: its routes, and the server list that follows a
  // database's rename, removal and port change.
  phpmyadmin::Service& phpmyadmin;
  // The job table of installations and update downloads.
  jobs::Table& jobs;
  // The one-time restore's status, which its route reads.
  const preferences::RestoreStatus& restore;
  // The reservations of running database creations, which every instance
  // creation consults.
  instances::CreationReservations& reservations;
  // The API's port, which no catalogue fetch, installation or update
  // download reaches.
  const fetch::OwnApiPort& own_api;
  // The engine registry (engines::All), which the restarts a change asks
  // for go through.
  const serverctl::Registry& engines;
  // The configuration store the routes read and change.
  config::Store& config;
};

// Registers, in this order, the routes of agent, of every engine (its
// registry entry's register_routes, in the registry's order), sites,
// instances, phpmyadmin, jobs, runtimes, preferences, terminal, updates and
// analytics, the entry's own /v1/health and /v1/status, editor's routes,
// then the entry's /v1/config/reload (the entry's three take any method). A
// package with routes adds its Register call here (an engine: its registry
// entry), and its routes to the table of routes_e2e_test.cpp. No handler
// calls the API itself: the restarts a change asks for run in process
// (webengine::Restart, mailengine::Restart), so a change holds one handler
// thread.
void RegisterAgentRoutes(httpx::Mux& mux, AgentRouteDeps deps);

}  // namespace zentrova
