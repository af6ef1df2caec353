/*
 * Makes an instance's lock on first use; later calls return that same mutex.
 */
#include "serverctl/engine_state.h"

namespace zentrova::serverctl {

Mutex& EngineState::InstanceLock(const std::string& id) {
  MutexLock lock(locks_mu_);
  auto& slot = locks_[id];
  if (!slot) slot = std::make_unique<Mutex>();
  return *slot;
}

}  // namespace zentrova::serverctl
