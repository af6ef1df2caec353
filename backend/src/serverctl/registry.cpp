#include "serverctl/registry.h"

#include <cstdlib>

namespace zentrova::serverctl {

Registry::Registry(std::vector<EngineEntry> entries) : entries_(std::move(entries)) {
  // An engine's kind is the word of its list: the started servers' file and
  // the port conflicts name it by that word.
  // The engines share one record of the servers started: a server is
  // Zentrova's whichever engine asks.
  const StartedServers* started = nullptr;
  for (const EngineEntry& e : entries_) {
    if (e.records == nullptr || e.kind.word() != e.records->word) std::abort();
    if (e.state == nullptr) continue;
    if (started == nullptr) started = &e.state->started();
    if (&e.state->started() != started) std::abort();
  }
}

const EngineEntry& Registry::Of(Kind kind) const {
  for (const EngineEntry& e : entries_) {
    if (e.kind == kind) return e;
  }
  std::abort();
}

StartedServers& Registry::Started() const {
  for (const EngineEntry& e : entries_) {
    if (e.state != nullptr) return e.state->started();
  }
  std::abort();
}

}  // namespace zentrova::serverctl
