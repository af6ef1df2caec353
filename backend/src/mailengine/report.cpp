/*
 * Supplies callbacks that turn the stored configuration into the mail servers' part of two JSON
 * documents. Both read only the config passed to them and keep no state between calls, so running
 * state here means the stored last_running flag, not a probe of a port.
 */
#include "mailengine/report.h"

#include "base/json.h"
#include "base/strings.h"

namespace zentrova::mailengine {

// The start-failure lookup is left unnamed because the row draws on the config record alone.
serverctl::StatusRows StatusRows() {
  return {.key = "mailServers",
          .rows = [](const config::Config& doc, const serverctl::StartFailureLookup&) {
            std::vector<serverctl::StatusRow> rows;
            rows.reserve(doc.mail_servers.size());
            for (const auto& m : doc.mail_servers) {
              rows.push_back({.fields = json::Sorted({{"binPath", m.bin_path},
                                                      {"color", m.color},
                                                      {"httpPort", m.http_port},
                                                      {"id", m.id},
                                                      {"instanceDir", m.instance_dir},
                                                      {"lastRunning", m.last_running},
                                                      {"logsDir", m.logs_dir},
                                                      {"name", m.name},
                                                      {"smtpPort", m.smtp_port},
                                                      {"version", m.version}})});
            }
            return rows;
          }};
}

serverctl::AnalyticsSection AnalyticsSection() {
  return {.key = "mail", .after = "databases", .build = [](const config::Config& doc) {
            int64_t running = 0;
            serverctl::VersionSet versions;
            for (const auto& m : doc.mail_servers) {
              // Versions are collected from stopped servers too; only this count depends on the
              // flag.
              if (m.last_running) ++running;
              versions.Add(m.version);
            }
            int64_t linked = 0;
            for (const auto& w : doc.web_servers) {
              // A blank id, even one of spaces, means no link. The id is not looked up in
              // mail_servers, so one naming a removed server still counts.
              if (!TrimSpace(w.mail_server_id).empty()) ++linked;
            }
            boost::json::object out;
            // Cast because Boost.JSON keeps signed and unsigned numbers as different kinds.
            out["servers"] = static_cast<int64_t>(doc.mail_servers.size());
            out["last_running"] = running;
            out["versions"] = versions.Json();
            out["linked_web_servers"] = linked;
            return out;
          }};
}

}  // namespace zentrova::mailengine
