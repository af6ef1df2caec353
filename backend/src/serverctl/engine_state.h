#pragma once

// One engine's process-wide state: what the engine keeps while the agent
// runs, made with its registry entry (serverctl/registry.h) and handed to
// the engine's routes, restore, restarts and watchers, so that two
// registries (two agents in one test program) keep theirs apart. Here the
// part every engine has, the instances' locks and the record of the servers
// started (shared by the registry's engines); an engine that keeps more
// (the web engine's launched commands, last start failures and restart
// runs) extends it.
//
// Thread safety: every member may be called from any thread.

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "serverctl/serverctl.h"
#include "serverctl/started.h"

namespace zentrova::serverctl {

class EngineState {
 public:
  // `started`: the registry's record of the servers started; a record of
  // its own when none is given (an engine run alone, as in its tests).
  explicit EngineState(Kind kind,
                       std::shared_ptr<StartedServers> started = std::make_shared<StartedServers>())
      : kind_(kind), started_(std::move(started)) {}
  virtual ~EngineState() = default;
  EngineState(const EngineState&) = delete;
  EngineState& operator=(const EngineState&) = delete;

  Kind kind() const { return kind_; }
  // The servers started for the engine's instances (never null).
  StartedServers& started() const { return *started_; }

  // The lock of one instance, held around a start, a stop, a restart or a
  // port change of it; ids are this engine's. The mutex lives as long as the
  // state. The table's own lock is held only to find or add an entry.
  Mutex& InstanceLock(const std::string& id) EXCLUDES(locks_mu_);

 private:
  const Kind kind_;
  const std::shared_ptr<StartedServers> started_;
  Mutex locks_mu_;
  std::map<std::string, std::unique_ptr<Mutex>> locks_ GUARDED_BY(locks_mu_);
};

}  // namespace zentrova::serverctl
