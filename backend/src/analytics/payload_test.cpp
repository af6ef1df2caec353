/*
 * Checks the usage record by comparing its whole encoded text, so a changed value, a moved key or
 * a leaked name fails the test. The instants are fixed on either side of a UTC midnight, and the
 * seed, state and version are passed in, so the expected text never depends on the clock or the
 * machine's runtimes. The tests go from the daily id alone, through an empty and a filled
 * installation, to an extra engine whose section must land where its registry entry says.
 */
#include "analytics/payload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "config/instance_lists.h"
#include "serverctl/registry.h"
#include "testing/test_engines.h"

namespace zentrova::analytics {
namespace {

using namespace std::chrono_literals;

// 2026-12-14 23:59:59 UTC and one second later.
const Clock::time_point kLastSecond = Clock::time_point(1797292799s) + 750ms;
// The first instant of 2026-12-15, 250 ms after kLastSecond: the smallest step here that must
// change the daily id.
const Clock::time_point kMidnight = Clock::time_point(1797292800s);

// Drops the last character, which json::Encode puts after the closing brace, so the expected
// literals can end at the brace.
std::string Encode(const boost::json::object& o) {
  std::string s = json::Encode(o).value();
  s.pop_back();
  return s;
}

// Taking 23 hours off kLastSecond gives 00:59:59 on the same UTC date, so the id must not move;
// kMidnight falls on the next date and gives another. An empty seed gives no id, rather than a
// hash of the date alone.
TEST(Payload, DailyID) {
  EXPECT_EQ(DailyID("c2VlZA==", kLastSecond), "759a7e75ddc9cc4925d2327a95e6013e");
  EXPECT_EQ(DailyID("c2VlZA==", kLastSecond - 23h), "759a7e75ddc9cc4925d2327a95e6013e");
  EXPECT_EQ(DailyID("c2VlZA==", kMidnight), "45d0348960a925dc0e962020b582312f");
  EXPECT_EQ(DailyID("", kMidnight), "");
}

// With nothing configured each section is still there, with zeros and empty lists or maps, so a
// reader of the record finds the same keys in any installation. The 750 ms in kLastSecond also
// show that sent_at is cut to the second: rounding would give midnight of the next day.
TEST(Payload, EmptyInstallation) {
  State state;
  state.daily_random_id = "c2VlZA==";
  state.install_id = "0123456789abcdef0123456789abcdef";  // left over: long-term is off
  EXPECT_EQ(
      Encode(BuildPayload({}, testing::AgentEngines(), {}, state, kLastSecond, "1.8.2")),
      R"({"schema_version":1,"sent_at":"2026-12-14T23:59:59Z","daily_id":"759a7e75ddc9cc4925d2327a95e6013e",)"
      R"("install_id":null,"app":{"version":"1.8.2"},"sites":{"count":0,"with_ssl":0},)"
      R"("web_servers":{"count":0,"last_running":0,"by_type":{},"versions":{}},)"
      R"("php":{"versions_configured":[],"versions_installed":[]},)"
      R"("node":{"versions_installed":[],"versions_used_by_sites":[]},)"
      R"("databases":{"count":0,"last_running":0,"by_type":{},"versions":{}},)"
      R"("mail":{"servers":0,"last_running":0,"versions":[],"linked_web_servers":0},)"
      R"("cache":{"servers":0,"last_running":0,"by_engine":{},"versions":{}},)"
      R"("preferences":{"lan_enabled":false,"custom_localhost_enabled":false,"restore_previous_services":false,)"
      R"("close_action":"","theme":"","terminal":"","logs_editor":"","code_editor":""},)"
      R"("binaries":{"installed_count":0,"by_kind":{},"managed_by_zentrova":0,"custom":0,"user_supplied":0}})");
}

// Feeds untidy input through each count. Padding and case vary on purpose, and switched-off
// features carry versions that must not show up in the result. The site's name, path and domain
// are set only to prove, by the exact comparison, that they stay out.
TEST(Payload, NormalisedCounts) {
  config::Config c;
  c.sites.push_back({.id = "s1",
                     .name = "secret-name",
                     .path = "/home/me/site",
                     .domains = {"secret.test"},
                     .ssl = {.enabled = true},
                     .node = {.enabled = true, .version = " 20.1.0 "}});
  c.sites.push_back({.id = "s2", .node = {.enabled = false, .version = "18.0.0"}});
  // "Apache " and "apache" fall under one type with count 2, and their versions, equal once
  // trimmed, are listed once. Only this server has PHP enabled, so 7.4.0 from the next one is
  // absent.
  c.web_servers.push_back({.id = "w1",
                           .type = "Apache ",
                           .version = "2.4.62",
                           .last_running = true,
                           .mail_server_id = " m1 ",
                           .php = {.enabled = true, .version = "8.2.1"}});
  // The blank mail_server_id links to nothing, so linked_web_servers stays at 1.
  c.web_servers.push_back({.id = "w2",
                           .type = "apache",
                           .version = " 2.4.62",
                           .mail_server_id = "  ",
                           .php = {.enabled = false, .version = "7.4.0"}});
  // An empty version still counts the server but adds no version, hence "nginx":[].
  c.web_servers.push_back({.id = "w3", .type = "NGINX", .version = ""});
  c.databases.push_back(
      {.id = "d1", .type = "MariaDB", .version = "10.11.6", .last_running = true});
  c.mail_servers.push_back({.id = "m1", .version = "1.20.0", .last_running = true});
  c.mail_servers.push_back({.id = "m2", .version = "1.20.0"});
  c.cache_servers.push_back({.id = "c1", .engine = " Redis", .version = "7.0.15"});
  c.preferences.theme = " Dark ";
  c.preferences.close_action = "Tray";
  c.preferences.lan.enabled = true;
  c.preferences.localhost.enabled = true;
  c.preferences.startup.restore_previous_services = true;
  // Only the id of a preferred app is reported, lower-cased; its display name and path must not
  // appear. The logs editor is left unset and comes out as "".
  c.preferences.preferred_apps.terminal = {"Kitty", "My Kitty", "/opt/kitty/bin/kitty"};
  c.preferences.preferred_apps.code_editor = {"vscode", "Code", "/usr/bin/code"};

  runtimes::Binaries bins;
  // Of the five records four count: "e" is broken, so 5.0.0 is missing and php stands at 2.
  // Managed are "a" and "c", custom "b" and "c", and only "d" is neither: 2 + 2 + 1 is 5, one more
  // than the four installed, because "c" counts twice.
  bins.push_back({.id = "a",
                  .kind = "php",
                  .version = "8.9.1",
                  .managed_by_zentrova = true,
                  .status = "installed"});
  // Byte-wise order puts 8.10.0 before 8.9.1, since "1" sorts before "9"; a numeric order would
  // fail here.
  bins.push_back({.id = "b", .kind = "PHP", .version = "8.10.0", .is_custom = true});
  bins.push_back({.id = "c",
                  .kind = "node",
                  .version = "20.1.0",
                  .managed_by_zentrova = true,
                  .is_custom = true,
                  .status = " Installed "});
  bins.push_back({.id = "d", .kind = "webserver", .version = "2.4.62"});
  bins.push_back({.id = "e", .kind = "php", .version = "5.0.0", .status = "broken"});

  // The daily seed stays empty, so daily_id is "" while install_id, now enabled, is sent.
  State state;
  state.long_term_enabled = true;
  state.install_id = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(
      Encode(BuildPayload(c, testing::AgentEngines(), bins, state, kMidnight, "1.8.2")),
      R"({"schema_version":1,"sent_at":"2026-12-15T00:00:00Z","daily_id":"",)"
      R"("install_id":"0123456789abcdef0123456789abcdef","app":{"version":"1.8.2"},)"
      R"("sites":{"count":2,"with_ssl":1},)"
      R"("web_servers":{"count":3,"last_running":1,"by_type":{"apache":2,"nginx":1},)"
      R"("versions":{"apache":["2.4.62"],"nginx":[]}},)"
      R"("php":{"versions_configured":["8.2.1"],"versions_installed":["8.10.0","8.9.1"]},)"
      R"("node":{"versions_installed":["20.1.0"],"versions_used_by_sites":["20.1.0"]},)"
      R"("databases":{"count":1,"last_running":1,"by_type":{"mariadb":1},"versions":{"mariadb":["10.11.6"]}},)"
      R"("mail":{"servers":2,"last_running":1,"versions":["1.20.0"],"linked_web_servers":1},)"
      R"("cache":{"servers":1,"last_running":0,"by_engine":{"redis":1},"versions":{"redis":["7.0.15"]}},)"
      R"("preferences":{"lan_enabled":true,"custom_localhost_enabled":true,"restore_previous_services":true,)"
      R"("close_action":"tray","theme":"dark","terminal":"kitty","logs_editor":"","code_editor":"vscode"},)"
      R"("binaries":{"installed_count":4,"by_kind":{"node":1,"php":2,"webserver":1},)"
      R"("managed_by_zentrova":2,"custom":2,"user_supplied":1}})");
}

// A fifth engine's section comes from its registry entry alone, after the
// key it names; one naming no key of the record goes last.
TEST(Payload, AnEngineAddedToTheRegistryHasItsSection) {
  // In the "sites" case fake follows web_servers, not sites itself: web_servers names sites too
  // and comes earlier in the registry.
  const struct {
    const char* after;
    std::vector<std::string> want_keys;
  } cases[] = {
      {"cache",
       {"schema_version", "sent_at", "daily_id", "install_id", "app", "sites", "web_servers", "php",
        "node", "databases", "mail", "cache", "fake", "preferences", "binaries"}},
      {"sites",
       {"schema_version", "sent_at", "daily_id", "install_id", "app", "sites", "web_servers",
        "fake", "php", "node", "databases", "mail", "cache", "preferences", "binaries"}},
      {"nothing",
       {"schema_version", "sent_at", "daily_id", "install_id", "app", "sites", "web_servers", "php",
        "node", "databases", "mail", "cache", "preferences", "binaries", "fake"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    std::vector<serverctl::EngineEntry> entries = testing::AgentEngines().All();
    // Appended last, so it yields to the agent's own engines at a shared place. BuildPayload uses
    // only the analytics part; the callback counts sites, which shows that it gets the
    // configuration passed in.
    entries.push_back(
        {.kind = serverctl::Kind{"cache"},
         .records = &config::ListOf("cache"),
         .analytics = {
             .key = "fake", .after = c.after, .build = [](const config::Config& doc) {
               return boost::json::object{{"servers", static_cast<int64_t>(doc.sites.size())}};
             }}});
    const serverctl::Registry engines(std::move(entries));
    config::Config doc;
    doc.sites.push_back({.id = "s1"});
    const boost::json::object p = BuildPayload(doc, engines, {}, State{}, kMidnight, "1.8.2");
    std::vector<std::string> keys;
    // The object iterates in insertion order, so comparing the key lists checks positions and not
    // just presence.
    for (const auto& kv : p) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, c.want_keys);
    // One site in the document gives one server in the section.
    EXPECT_EQ(Encode(p.at("fake").as_object()), R"({"servers":1})");
  }
}

}  // namespace
}  // namespace zentrova::analytics
