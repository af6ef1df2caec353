/*
 * Builds the record of a new cache server and packs the steps that create one into a set of
 * callbacks. The create callback returns a chooser; given a config document, the chooser picks the
 * runtime, port and id and returns two further callbacks, prepare and record. Prepare makes the
 * folder and files and tries the server out, while record appends the entry to the document. Both
 * share one instance object, so what is recorded is what was prepared.
 */
#include "cacheengine/creation.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/reach.h"
#include "base/strings.h"
#include "cacheengine/cacheengine.h"
#include "runtimes/selected.h"
#include "serverctl/serverctl.h"

namespace zentrova::cacheengine {
namespace {

namespace fs = std::filesystem;
using serverctl::CreationInput;
using serverctl::CreationReservations;

// Its field name serves both the runtime lookup and the form keys in Instances, so the two cannot
// drift apart.
constexpr runtimes::SelectedRuntime kCacheRuntime{"selectedCacheServer", "cacheServer",
                                                  "cache server", "cacheServer"};

// The cache server's preparation: its logs folder, Redis's redis.conf, then
// a trial start. A process of the instance still on its port after a failed
// start is ended (the launch ends its own server; this catches one that
// outlived it); only processes started for this instance count.
Status PrepareCacheServer(const config::Store& config, const serverctl::EngineState& state,
                          const config::CacheServerInstance& c) {
  if (auto s = serverctl::MakeFolder(c.logs_dir, "create cache server logs dir"); !s) return s;
  // The plain comparison is enough because ChooseCacheServerInstance stores the engine in lower
  // case. The file has to exist before the trial start, since starting Redis fails when redis.conf
  // is not found.
  if (c.engine == "redis") {
    if (auto s = PrepareRedisConf(c, kServerReach); !s) {
      return Fail(std::move(s.error()).Wrap("failed to write redis.conf"));
    }
  }
  auto started = VerifyAndPrepare(config, state, c);
  if (started) return {};
  // A failure to end the process is only logged, so the caller still gets the reason the server
  // did not start.
  if (auto s = serverctl::EndPortHolder(state.started(), kKind, c.id, c.port, "cache server",
                                        std::chrono::seconds(5));
      !s) {
    log::Printf("warn: cache server {}: {}", c.id, s.error().message());
  }
  return Fail(std::move(started.error()).Wrap("cache server did not start"));
}

}  // namespace

// Changes neither the document nor the disk: it only fills in a record, and an unknown runtime or
// a failed port search ends it early.
Result<config::CacheServerInstance> ChooseCacheServerInstance(const config::Config& doc,
                                                              const CreationReservations& reserved,
                                                              const fs::path& root,
                                                              const CreationInput& in) {
  auto b = runtimes::LookUpSelected(root, kCacheRuntime, in.Text(kCacheRuntime.field));
  if (!b) return Fail(std::move(b.error()));
  const std::string engine = ToLower(b->engine);
  // The search begins at the engine's usual port: 11211 for memcached, 6379 for anything else.
  auto port = serverctl::FindNextFreePort(doc, reserved, engine == "memcached" ? 11211 : 6379);
  if (!port) return Fail(std::move(port.error()));

  config::CacheServerInstance c;
  // The id comes before the paths because the instance folder, and with it the logs folder and
  // redis.conf, is named from it.
  c.id = serverctl::NumberedId(
      config::ListOf("cache"), doc, reserved,
      fmt::format("cache-{}-{}", b->engine, serverctl::SanitizeVersionForId(b->version)));
  const fs::path dir = serverctl::InstanceDir(root, "cache", c.id);
  c.name = in.name;
  c.color = in.color;
  c.engine = engine;
  c.version = b->version;
  c.bin_path = b->executable;
  c.instance_dir = dir.string();
  c.logs_dir = (dir / "logs").string();
  // Stays empty for other engines; PrepareRedisConf and the Redis start both refuse an empty path.
  if (engine == "redis") c.conf_path = (dir / "redis.conf").string();
  c.port = *port;
  return c;
}

serverctl::EngineInstances Instances(std::shared_ptr<serverctl::EngineState> state) {
  return {.kind = "cacheServer",
          .form_keys = {kCacheRuntime.field},
          .folder = "cache",
          .not_found = "cache server instance not found",
          .running = "This cache server is currently running. Stop it before removing.",
          .removal_failed = "failed to remove cache server instance directories",
          .create = [state](config::Store& config, const CreationReservations& reserved,
                            const CreationInput& in) -> Result<serverctl::ChooseInstance> {
            // The chooser holds config, reserved and in by reference, so it must run while the
            // caller's objects are still alive. The state is a shared pointer copied into it.
            return serverctl::ChooseInstance(
                [&config, &reserved, &in,
                 state](const config::Config& doc) -> Result<serverctl::ChosenInstance> {
                  auto c = ChooseCacheServerInstance(doc, reserved, config.AppRoot(), in);
                  if (!c) return Fail(std::move(c.error()));
                  // Shared ownership keeps the record alive for prepare and record after the
                  // chooser has returned; prepare still needs config to outlive it.
                  auto inst = std::make_shared<config::CacheServerInstance>(std::move(*c));
                  return serverctl::ChosenInstance{
                      .id = inst->id,
                      .ports = {inst->port},
                      .prepare = [&config, state,
                                  inst] { return PrepareCacheServer(config, *state, *inst); },
                      .record = [inst](config::Config& d) { d.cache_servers.push_back(*inst); }};
                });
          },
          .edit = serverctl::EditRecord<config::CacheServerInstance>,
          .take_out = serverctl::TakeOutRecord<config::CacheServerInstance>};
}

}  // namespace zentrova::cacheengine
