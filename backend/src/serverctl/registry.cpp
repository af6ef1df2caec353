#include "serverctl/registry.h"

#include <cstdlib>

namespace zentrova::serverctl {

Registry::Registry(std::vector<EngineEntry> entries) : entries_(std::move(entries)) {
  // An engine's kind is the word of its list: the started servers' file and
  // the port conflicts name it by that word.
  for (const EngineEntry& e : entries_) {
    if (e.records == nullptr || e.kind.word() != e.records->word) std::abort();
  }
}

const EngineEntry& Registry::Of(Kind kind) const {
  for (const EngineEntry& e : entries_) {
    if (e.kind == kind) return e;
  }
  std::abort();
}

}  // namespace zentrova::serverctl
