/*
 * Builds two JSON views of the databases recorded in the configuration: a status row for each
 * instance, and one summary with totals, types and versions. Each function returns a key and a
 * callback, and the work happens when the callback is handed a document. Neither callback captures
 * anything, so both report that document as given and ask no server about its state.
 */
#include "dbengine/report.h"

#include "base/json.h"

namespace zentrova::dbengine {

serverctl::StatusRows StatusRows() {
  return {.key = "databases",
          .rows = [](const config::Config& doc, const serverctl::StartFailureLookup&) {
            std::vector<serverctl::StatusRow> rows;
            rows.reserve(doc.databases.size());
            for (const auto& d : doc.databases) {
              // The pid is a literal 0 and the start-failure lookup is ignored, so a row tells
              // what was recorded, not whether a server runs now.
              rows.push_back({.fields = json::Sorted({{"binPath", d.bin_path},
                                                      {"color", d.color},
                                                      {"dataDir", d.data_dir},
                                                      {"id", d.id},
                                                      {"instanceDir", d.instance_dir},
                                                      {"lastRunning", d.last_running},
                                                      {"logsDir", d.logs_dir},
                                                      {"myIniPath", d.ini_path},
                                                      {"name", d.name},
                                                      {"pid", 0},
                                                      {"port", d.port},
                                                      {"tmpDir", d.tmp_dir},
                                                      {"type", d.type},
                                                      {"version", d.version}})});
            }
            return rows;
          }};
}

serverctl::AnalyticsSection AnalyticsSection() {
  return {.key = "databases", .after = "node", .build = [](const config::Config& doc) {
            serverctl::ByType types;
            int64_t running = 0;
            for (const auto& d : doc.databases) {
              types.Add(d.type, d.version);
              // Counts the recorded flag, not live servers: three databases of which two have it
              // set give count 3 and last_running 2.
              if (d.last_running) ++running;
            }
            boost::json::object out;
            out["count"] = static_cast<int64_t>(doc.databases.size());
            out["last_running"] = running;
            out["by_type"] = types.Counts();
            out["versions"] = types.Versions();
            return out;
          }};
}

}  // namespace zentrova::dbengine
