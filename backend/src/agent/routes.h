#pragma once

#include <filesystem>
#include <functional>

#include "base/error.h"
#include "httpx/frame.h"
#include "platform/fd.h"

namespace zentrova::agent {

// Set for the agent a restart starts: it restores the servers that ran
// before, whatever the start-up preference says.
inline constexpr char kRestartedVariable[] = "ZENTROVA_RESTARTED";

struct RouteOptions {
  // The agent's clean-up (every server of this agent ends), run before the
  // process ends; may be called more than once and from any thread.
  std::function<void()> clean_up;
  // Stops the API's accepting and returns its listening socket, which the
  // restart hands to the new agent: the port is never free in between, so no
  // other account can take it (httpx::Server::HandOver).
  std::function<Result<platform::UniqueFd>()> hand_over_api_listener;
  // The program the restart starts: the installation's agent,
  // <root>/agent/zentrova-agent. It runs as this agent's own account, so a
  // file the user's account put there gets no more rights than the user has.
  std::filesystem::path program;
};

// Adds POST /v1/agent/exit and POST /v1/agent/restart; another method is
// answered 405 "use POST".
//  - exit: replies {"ok":true}; 150 ms later runs the clean-up and ends the
//    process with code 0.
//  - restart: replies {"ok":true}; 200 ms later runs the clean-up (every
//    server of this agent ends), stops the API's accepting, starts `program`
//    detached from its folder with the API's listening socket handed on and
//    kRestartedVariable set (not awaited; a failure is only logged) and ends
//    the process with code 0.
//    The new agent starts only after the old one has stopped its servers, so
//    it restores them without racing the old clean-up; requests that come
//    meanwhile wait in the listener's queue for the new agent.
void Register(httpx::Mux& mux, RouteOptions options);

}  // namespace zentrova::agent
