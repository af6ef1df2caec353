#pragma once

#include <functional>

#include "httpx/frame.h"

namespace zentrova::agent {

struct RouteOptions {
  // Frees the API port; the restart runs it before it starts the new agent,
  // which must be able to bind that port.
  std::function<void()> release_api_port;
};

// Adds POST /v1/agent/exit and POST /v1/agent/restart; another method is
// answered 405 "use POST".
//  - exit: replies {"ok":true}; 150 ms later runs the shutdown hook and ends
//    the process with code 0.
//  - restart: replies {"ok":true}; 200 ms later runs the shutdown hook (every
//    server of this agent ends), frees the API port, starts the stored task
//    "Zentrova Agent" (not awaited; a failure is only logged) and ends the
//    process with code 0. The new agent starts only after the old one has
//    stopped its servers and freed the port, so it can bind the port and
//    restore the servers without racing the old clean-up.
void Register(httpx::Mux& mux, RouteOptions options);

}  // namespace zentrova::agent
