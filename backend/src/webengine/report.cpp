/*
 * Turns the configured web servers into JSON for two reports. StatusRows hands serverctl a
 * callback that builds one Row per server from the configuration document, joining the server with
 * its sites, its PHP settings and its last start failure; AnalyticsSection hands over one that
 * counts servers by type and version. Neither keeps state: each call works on the document it is
 * given. The one thing read from disk is the vhosts file of an nginx server. Whether a server runs
 * is not examined here, so `pid` is set to 0 and `lastRunning` is the recorded flag.
 */
#include "webengine/report.h"

#include <boost/json/value.hpp>
#include <utility>

#include "base/json.h"
#include "platform/files.h"
#include "webengine/internal.h"
#include "webfiles/site_rules.h"

namespace zentrova::webengine {
namespace {

// A site's stored list; a site without domains reads null.
boost::json::value Domains(const std::vector<std::string>& domains) {
  if (domains.empty()) return nullptr;
  boost::json::array out;
  for (const auto& d : domains) out.emplace_back(d);
  return out;
}

// Reports the settings as configured; an empty path stays empty and no default is filled in.
boost::json::object Php(const config::PHPConfig& php) {
  return json::Sorted({{"binPath", php.bin_path},
                       {"binaryId", php.binary_id},
                       {"enabled", php.enabled},
                       {"iniPath", php.ini_path},
                       {"mode", php.mode},
                       {"version", php.version}});
}

// The site rules files the server's vhosts file leaves out (nginx refused
// them), read back from the file: what nginx serves now.
boost::json::array LeftOutRules(const config::WebServerInstance& w) {
  // An empty list has several meanings: nothing was left out, the server is not nginx, no vhosts
  // path is set, or the file cannot be read. A read error is dropped so that one bad file does not
  // spoil the whole status. The file is read again for each report.
  boost::json::array out;
  if (EngineOf(w) != Engine::kNginx || w.vhosts_path.empty()) return out;
  auto text = platform::ReadFile(w.vhosts_path);
  if (!text) return out;
  for (const auto& r : webfiles::LeftOutRulesOf(*text)) {
    out.emplace_back(
        json::Sorted({{"file", r.file}, {"message", r.message}, {"siteId", r.site_id}}));
  }
  return out;
}

// `start_failure` is passed in because the configuration record does not hold it.
serverctl::StatusRow Row(const config::WebServerInstance& w,
                         const std::vector<config::Site>& all_sites,
                         const std::string& start_failure) {
  boost::json::array sites;
  for (const auto& s : all_sites) {
    // Each server goes through the full site list: 3 servers and 20 sites make 60 comparisons. A
    // site whose web_server_id matches no server appears in no row.
    if (s.web_server_id != w.id) continue;
    sites.emplace_back(json::Sorted(
        {{"domains", Domains(s.domains)}, {"id", s.id}, {"name", s.name}, {"path", s.path}}));
  }
  // A server whose PHP runs in php-cgi runs only with it: without, every PHP
  // page fails.
  return {.fields = json::Sorted({{"color", w.color},
                                  {"configPath", w.config_path},
                                  {"docRoot", w.doc_root},
                                  {"id", w.id},
                                  {"lastRunning", w.last_running},
                                  {"lastStartError", start_failure},
                                  {"logsDir", w.logs_dir},
                                  {"mailServerId", w.mail_server_id},
                                  {"name", w.name},
                                  {"php", Php(w.php)},
                                  {"pid", 0},
                                  {"ports", boost::json::object{{"http", w.ports.http}}},
                                  {"siteRulesErrors", LeftOutRules(w)},
                                  {"sites", std::move(sites)},
                                  {"type", w.type},
                                  {"version", w.version},
                                  {"vhostsPath", w.vhosts_path}}),
          .needs_socket = config::FastCgiWanted(w),
          .socket = config::FastCgiWanted(w) ? config::FastCgiSocket(w) : std::string()};
}

}  // namespace

// The callback captures nothing and gets the document on each call, so it can be kept for as long
// as needed.
serverctl::StatusRows StatusRows() {
  return {.key = "webServers",
          .rows = [](const config::Config& doc, const serverctl::StartFailureLookup& failure) {
            std::vector<serverctl::StatusRow> rows;
            rows.reserve(doc.web_servers.size());
            // Rows keep the order of the document.
            for (const auto& w : doc.web_servers) rows.push_back(Row(w, doc.sites, failure(w.id)));
            return rows;
          }};
}

// `last_running` counts recorded flags, not live processes: two servers with one flagged give
// count 2 and last_running 1.
serverctl::AnalyticsSection AnalyticsSection() {
  return {.key = "web_servers", .after = "sites", .build = [](const config::Config& doc) {
            serverctl::ByType types;
            int64_t running = 0;
            for (const auto& w : doc.web_servers) {
              types.Add(w.type, w.version);
              if (w.last_running) ++running;
            }
            boost::json::object out;
            // Cast so that the size is stored as a signed number, like `running`.
            out["count"] = static_cast<int64_t>(doc.web_servers.size());
            out["last_running"] = running;
            out["by_type"] = types.Counts();
            out["versions"] = types.Versions();
            return out;
          }};
}

}  // namespace zentrova::webengine
