#include "engines/engines.h"

#include "cacheengine/cacheengine.h"
#include "config/instance_lists.h"
#include "dbengine/dbengine.h"
#include "mailengine/mailengine.h"
#include "webengine/webengine.h"

namespace zentrova::engines {

using serverctl::Kind;

serverctl::Registry All(config::Store& config, proxyctl::ProxyControl* proxy) {
  return serverctl::Registry({
      {.kind = Kind::kDatabase,
       .records = &config::ListOf("db"),
       .start_for_restore =
           [&config](const std::string& id) { return dbengine::StartForRestore(config, id); }},
      {.kind = Kind::kWeb,
       .records = &config::ListOf("web"),
       .start_for_restore =
           [&config, proxy](const std::string& id) {
             return webengine::StartForRestore(config, id, proxy);
           },
       .restart = [&config,
                   proxy](const std::string& id) { return webengine::Restart(config, id, proxy); }},
      {.kind = Kind::kMail,
       .records = &config::ListOf("mail"),
       .start_for_restore =
           [&config](const std::string& id) { return mailengine::StartForRestore(config, id); },
       .restart = [&config](const std::string& id) { return mailengine::Restart(config, id); }},
      {.kind = Kind::kCache,
       .records = &config::ListOf("cache"),
       .start_for_restore =
           [&config](const std::string& id) { return cacheengine::StartForRestore(config, id); }},
  });
}

}  // namespace zentrova::engines
