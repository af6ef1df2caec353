#pragma once

// The cache server's part of the instance API (serverctl/creation.h): its
// record chosen from a cache server runtime (port from 11211 for
// Memcached, else 6379; Redis gets a confPath), its logs folder, Redis's
// redis.conf and a trial start and stop before it is recorded.
//
// Thread safety: every function may be called from any thread, never from
// inside a Mutate.

#include <filesystem>
#include <memory>

#include "base/error.h"
#include "config/records.h"
#include "serverctl/creation.h"
#include "serverctl/engine_state.h"

namespace zentrova::cacheengine {

// The reservation's choice on `doc`, the runtime looked up in the root's
// binaries.yaml ("selectedCacheServer is required for kind=cacheServer",
// "cache server binary <id as %q> not found", "selected binary <id as %q>
// is not a cache server runtime"); id cache-<engine>-<version>-i<n>.
Result<config::CacheServerInstance> ChooseCacheServerInstance(
    const config::Config& doc, const serverctl::CreationReservations& reserved,
    const std::filesystem::path& root, const serverctl::CreationInput& in);

// The registry entry's instance steps (kind "cacheServer", folder "cache").
// The preparation: the logs folder, for Redis its redis.conf ("failed to
// write redis.conf: ..."), then VerifyAndPrepare ("cache server did not
// start: ...", a process of the instance still on its port ended), run
// with the engine's `state`.
serverctl::EngineInstances Instances(std::shared_ptr<serverctl::EngineState> state);

}  // namespace zentrova::cacheengine
