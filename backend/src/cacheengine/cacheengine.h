#pragma once

// Cache server control: starting, stopping and re-porting the Redis or
// Memcached server of an existing cache server instance, and the two steps
// instance creation takes (the new Redis instance's redis.conf, one trial
// start). Redis reads the instance's own redis.conf; Memcached is configured
// on its command line, which each start records in the instance folder's
// launch-command.txt.
//
// Thread safety: every function may be called from any thread. A start, a
// stop and a port change of one instance take turns (the instance lock of
// the engine's state); each blocks its caller for up to 15 s of readiness or
// shutdown polling.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "base/reach.h"
#include "config/records.h"
#include "config/store.h"
#include "httpx/frame.h"
#include "serverctl/engine_state.h"
#include "serverctl/serverctl.h"

namespace zentrova::cacheengine {

// The kind of this engine's instances: the word of its list in the
// configuration (cache servers).
inline constexpr serverctl::Kind kKind{"cache"};

// Adds POST /v1/cacheengine/start and POST /v1/cacheengine/stop (query key
// cacheId) and POST /v1/cacheengine/port (JSON body cacheId, port, restart);
// another method: 405 "use POST". A start, a stop and a port change of one
// instance take turns (the instance lock of `state`, the engine's state in
// the registry). Over `config` and `state`, which must outlive the mux.
void Register(httpx::Mux& mux, config::Store& config, serverctl::EngineState& state);

// Starts the instance as the start route does, for the one-time restore at
// start-up: a server already on its port counts as started; lastRunning is
// left alone. Failures are returned for the restore to log.
Status StartForRestore(const config::Store& config, serverctl::EngineState& state,
                       const std::string& cache_id);

// The trial start of a new instance: starts it and, once it is ready, stops
// it again (a failed stop is logged, not returned). A start that fails leaves
// no process behind; its failure is returned. lastRunning is left alone.
// Takes no instance lock: the creation runs it before the instance is
// recorded, where no route or restore can reach it.
Status VerifyAndPrepare(const config::Store& config, const serverctl::EngineState& state,
                        const config::CacheServerInstance& instance);

// Writes a new Redis instance's redis.conf at its confPath (mode 0644),
// replacing any content: port, BindAddress(reach), the log file in
// logsDir and snapshots off. Called once, at creation; the file is the
// user's afterwards. A logsDir that could change the file's meaning is
// refused (kBadInput) before anything is written.
Status PrepareRedisConf(const config::CacheServerInstance& instance, Reach reach);

// The text PrepareRedisConf writes. kBadInput for a logsDir that holds a
// double quote, "$", ";" or a control character.
Result<std::string> RedisConfText(const config::CacheServerInstance& instance, Reach reach);

// The text with the first "port" directive (a line that is no comment and
// begins, after white space, with "port" and a blank or tab, in any case)
// replaced whole by "port <port>", or "port <port>" put in front when there is
// none. Every other line stays as it was.
std::string ReplaceRedisConfPortText(std::string_view text, int64_t port);

// How the agent starts the instance's server (and what the test kit runs by
// hand). Redis: the trimmed binPath with redis.conf's name (its whole path
// when it lies outside instanceDir), in instanceDir, run as Redis's account
// (platform::ServiceUser(kRedis), "redis") when the agent runs as root, since
// redis-server drops nothing itself; each start first hands instanceDir,
// logsDir and the files Redis writes there to that account (never following
// a link; redis.conf stays root's). Memcached: the trimmed
// binPath with "-p <port> -l <BindAddress(reach)>", preceded by
// "-u <account>" when the agent runs as root (Memcached refuses root), in
// the program's folder. Both with the agent's environment.
serverctl::ServerCommand RedisCommand(const config::CacheServerInstance& instance);
serverctl::ServerCommand MemcachedCommand(const config::CacheServerInstance& instance, Reach reach);

// The line launch-command.txt holds for a Memcached start: the stored
// binPath, a blank, the arguments joined by blanks, a line feed.
std::string MemcachedLaunchRecord(const config::CacheServerInstance& instance,
                                  const serverctl::ServerCommand& command);

}  // namespace zentrova::cacheengine
