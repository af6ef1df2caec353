#include "engines/engines.h"

#include <utility>
#include <vector>

#include "cacheengine/cacheengine.h"
#include "cacheengine/report.h"
#include "config/instance_lists.h"
#include "dbengine/dbengine.h"
#include "dbengine/report.h"
#include "mailengine/mailengine.h"
#include "mailengine/report.h"
#include "webengine/report.h"
#include "webengine/webengine.h"

namespace zentrova::engines {

using serverctl::Kind;

namespace {

// What each engine shows in the status document and the usage snapshot.
struct Report {
  Kind kind;
  serverctl::StatusRows (*status)();
  serverctl::AnalyticsSection (*analytics)();
};
constexpr Report kReports[] = {
    {Kind::kDatabase, dbengine::StatusRows, dbengine::AnalyticsSection},
    {Kind::kWeb, webengine::StatusRows, webengine::AnalyticsSection},
    {Kind::kMail, mailengine::StatusRows, mailengine::AnalyticsSection},
    {Kind::kCache, cacheengine::StatusRows, cacheengine::AnalyticsSection},
};

void AddReport(serverctl::EngineEntry& entry) {
  for (const Report& r : kReports) {
    if (r.kind != entry.kind) continue;
    entry.status = r.status();
    entry.analytics = r.analytics();
  }
}

}  // namespace

serverctl::Registry All(config::Store& config, proxyctl::ProxyControl* proxy) {
  std::vector<serverctl::EngineEntry> entries({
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
  for (serverctl::EngineEntry& entry : entries) AddReport(entry);
  return serverctl::Registry(std::move(entries));
}

}  // namespace zentrova::engines
