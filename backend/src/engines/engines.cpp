#include "engines/engines.h"

#include <cstdlib>

#include "cacheengine/cacheengine.h"
#include "dbengine/dbengine.h"
#include "mailengine/mailengine.h"
#include "webengine/webengine.h"

namespace zentrova::engines {

using serverctl::Kind;

std::vector<serverctl::Lifecycle> All(config::Store& config, proxyctl::ProxyControl* proxy) {
  return {
      {.kind = Kind::kDatabase,
       .start_for_restore =
           [&config](const std::string& id) { return dbengine::StartForRestore(config, id); }},
      {.kind = Kind::kWeb,
       .start_for_restore =
           [&config, proxy](const std::string& id) {
             return webengine::StartForRestore(config, id, proxy);
           },
       .restart = [&config,
                   proxy](const std::string& id) { return webengine::Restart(config, id, proxy); }},
      {.kind = Kind::kMail,
       .start_for_restore =
           [&config](const std::string& id) { return mailengine::StartForRestore(config, id); },
       .restart = [&config](const std::string& id) { return mailengine::Restart(config, id); }},
      {.kind = Kind::kCache,
       .start_for_restore =
           [&config](const std::string& id) { return cacheengine::StartForRestore(config, id); }},
  };
}

const serverctl::Lifecycle& Of(const std::vector<serverctl::Lifecycle>& list, Kind kind) {
  for (const serverctl::Lifecycle& e : list) {
    if (e.kind == kind) return e;
  }
  std::abort();  // All lists every kind
}

}  // namespace zentrova::engines
