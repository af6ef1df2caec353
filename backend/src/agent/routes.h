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
  // The program the restart starts: this agent's own image
  // (platform::OwnProgramImage), never a path in the user's folder, where
  // another program could have been put; `work_dir`: the folder it starts
  // in (the installation's agent folder).
  std::filesystem::path program;
  std::filesystem::path work_dir;
  // Whether the new agent could run: the configuration file as it would
  // read it. An error refuses the restart; this agent goes on. None: no
  // check.
  std::function<Status()> check_restart;
  // Records what runs now, for the new agent to start again (and the next
  // start, should the new agent not get that far); run once the API has
  // stopped accepting, before the clean-up. None: nothing is recorded.
  std::function<void()> record_running;
};

// Adds POST /v1/agent/exit and POST /v1/agent/restart; another method is
// answered 405 "use POST".
//  - exit: replies {"ok":true}; 150 ms later runs the clean-up and ends the
//    process with code 0.
//  - restart: a configuration file the new agent would refuse refuses the
//    restart: 400 "restart refused: <the reason>", and nothing else happens.
//    Else replies {"ok":true}; 200 ms later stops the API's accepting
//    (keeping its socket), records what runs, runs the clean-up (every
//    server of this agent ends), starts `program` detached with the API's
//    listening socket handed on and kRestartedVariable set (not awaited; a
//    failure is only logged) and ends the process with code 0. One restart
//    per agent: a request while one is under way is answered {"ok":true}
//    and starts nothing more (two new agents would race for the port).
//    The new agent starts only after the old one has stopped its servers, so
//    it restores them without racing the old clean-up; requests that come
//    meanwhile wait in the listener's queue for the new agent.
void Register(httpx::Mux& mux, RouteOptions options);

}  // namespace zentrova::agent
