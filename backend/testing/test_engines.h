#pragma once

// The agent's engine registry (engines::All) for the tests of what lists
// every engine (the status document, the usage snapshot): built once over a
// store that is never loaded and no proxy, so only its data and the
// functions that read a given document are of use. Header only: a test that
// includes it links zentrova::engines.

#include <filesystem>

#include "config/store.h"
#include "engines/engines.h"
#include "serverctl/registry.h"

namespace zentrova::testing {

inline const serverctl::Registry& AgentEngines() {
  static config::Store* store = new config::Store(std::filesystem::path("/nonexistent"));
  static const serverctl::Registry* engines =
      new serverctl::Registry(engines::All(*store, nullptr));
  return *engines;
}

}  // namespace zentrova::testing
