#pragma once

// Package-internal operations of cacheengine, shared by its lifecycle steps
// (routes.cpp) and the trial start. None of them takes the
// instance's lock: their callers hold it.

#include <chrono>
#include <string>

#include "base/error.h"
#include "config/records.h"
#include "config/store.h"
#include "serverctl/engine.h"

namespace zentrova::cacheengine {

using std::chrono::milliseconds;

// How long a started server has to become ready, and a stopped one to free
// its port.
inline constexpr milliseconds kReadyTimeout{15000};
inline constexpr milliseconds kStopTimeout{15000};

// The engines, from the stored name compared after lower-casing.
enum class Engine { kRedis, kMemcached, kOther };
Engine EngineOf(const config::CacheServerInstance& inst);

// kConflict "port <port> is already assigned to <kind> <id> (<name>)" when
// another instance of `config` uses the port.
Status CheckAssigned(const config::Store& config, int64_t port, const std::string& id);

// `state`'s record of the servers started decides which are the
// instance's.
// Starts the instance's server and waits up to `ready_timeout` until it is
// ready (Redis answers PING, Memcached accepts a connection). A server of the
// instance already on the port is success at once. Conflicts (another
// instance configured on the port, another program on it) are kConflict; a
// port outside 1-65535 kBadInput; everything else kInternal or kTimeout. A
// server that does not become ready is ended before the failure is returned.
// The started server's pid (0 for one found running).
Result<serverctl::Started> StartInstanceNoLastRunning(const config::Store& config,
                                                      const serverctl::EngineState& state,
                                                      const config::CacheServerInstance& inst,
                                                      milliseconds ready_timeout = kReadyTimeout);

// Ends the server on the instance's port when it is the instance's own
// (started by this agent for it, or of the accepted image) and waits until
// the port is free: kTimeout "port <port> still open after 15s". Another
// program there is left running: kConflict naming it. A port of 0 or less:
// nothing to do.
Status StopInstance(const serverctl::EngineState& state, const config::CacheServerInstance& inst);

}  // namespace zentrova::cacheengine
