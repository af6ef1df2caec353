#include "serverctl/registry.h"

#include <cstdlib>

namespace zentrova::serverctl {

const EngineEntry& Registry::Of(Kind kind) const {
  for (const EngineEntry& e : entries_) {
    if (e.kind == kind) return e;
  }
  std::abort();
}

}  // namespace zentrova::serverctl
