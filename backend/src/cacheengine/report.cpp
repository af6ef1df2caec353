/*
 * Supplies the cache servers' part of two reports: one status row per instance, and a summary with
 * totals by engine and version. Both work from the config document passed to their callback and
 * start or probe no server, so the running figures are as current as the stored last_running
 * flags.
 */
#include "cacheengine/report.h"

#include "base/json.h"

namespace zentrova::cacheengine {

serverctl::StatusRows StatusRows() {
  return {.key = "cacheServers",
          .rows = [](const config::Config& doc, const serverctl::StartFailureLookup&) {
            std::vector<serverctl::StatusRow> rows;
            rows.reserve(doc.cache_servers.size());
            for (const auto& c : doc.cache_servers) {
              // The fields are copied from the stored record, and the rows keep the document's
              // order.
              rows.push_back({.fields = json::Sorted({{"binPath", c.bin_path},
                                                      {"color", c.color},
                                                      {"confPath", c.conf_path},
                                                      {"engine", c.engine},
                                                      {"id", c.id},
                                                      {"instanceDir", c.instance_dir},
                                                      {"lastRunning", c.last_running},
                                                      {"logsDir", c.logs_dir},
                                                      {"name", c.name},
                                                      {"port", c.port},
                                                      {"version", c.version}})});
            }
            return rows;
          }};
}

serverctl::AnalyticsSection AnalyticsSection() {
  return {.key = "cache", .after = "mail", .build = [](const config::Config& doc) {
            serverctl::ByType engines;
            int64_t running = 0;
            for (const auto& c : doc.cache_servers) {
              // Stopped instances count here too; only the running total depends on the flag.
              engines.Add(c.engine, c.version);
              if (c.last_running) ++running;
            }
            boost::json::object out;
            // With two Redis records, one flagged as running, and one unflagged Memcached record,
            // servers is 3 and last_running is 1. The cast makes the size a signed JSON integer
            // like the running count.
            out["servers"] = static_cast<int64_t>(doc.cache_servers.size());
            out["last_running"] = running;
            out["by_engine"] = engines.Counts();
            out["versions"] = engines.Versions();
            return out;
          }};
}

}  // namespace zentrova::cacheengine
