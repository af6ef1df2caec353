/*
 * Compares the encoded text of converted records exactly, so a change in key order, key name,
 * default value or handling of empty fields fails a test. Each case fills in a few members and
 * leaves the others at their defaults, which must still show up in the output. The expected
 * strings end in a newline because the encoder adds one.
 */
#include "config/to_json.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace zentrova::config {
namespace {

// On an encoding failure the error message takes the place of the text, so the comparison fails
// and prints the reason.
std::string Encoded(const boost::json::object& o) {
  auto text = json::Encode(o);
  return text ? *text : text.error().message();
}

TEST(ToJsonTest, PreferencesSendTheDetectedAddressOnlyWhenSet) {
  Preferences p;
  p.theme = "dark";
  p.preferred_apps.terminal = {"wt", "Windows Terminal", ""};
  // Head stops inside the lan object and tail closes it, so the second check can insert detectedIP
  // between them.
  const std::string head =
      R"({"theme":"dark","approot":"","localhost":{"enabled":false,"path":"","webServerID":""},)"
      R"("startup":{"restorePreviousServices":false},"lan":{"enabled":true)";
  const std::string tail =
      R"(},"closeAction":"","preferredApps":{"terminal":{"id":"wt","name":"Windows Terminal",)"
      R"("path":""},"logsEditor":{"id":"","name":"","path":""},)"
      R"("codeEditor":{"id":"","name":"","path":""}}})"
      "\n";
  p.lan.enabled = true;
  EXPECT_EQ(Encoded(ToJson(p)), head + tail);
  p.lan.detected_ip = "192.168.1.20";
  EXPECT_EQ(Encoded(ToJson(p)), head + R"(,"detectedIP":"192.168.1.20")" + tail);
}

TEST(ToJsonTest, SiteWritesEveryFieldInRecordOrder) {
  Site s;
  s.id = "site-1";
  s.domains = {"a.test"};
  EXPECT_EQ(Encoded(ToJson(s)),
            R"({"id":"site-1","name":"","path":"","domains":["a.test"],"webServerId":"",)"
            R"("ssl":{"enabled":false,"forceHttps":false},"allowDirectoryListing":false,)"
            R"("node":{"enabled":false,"binPath":"","rootDir":"","version":"","binaryId":""}})"
            "\n");
}

TEST(ToJsonTest, DocumentListsAndInstances) {
  Config c;
  c.daemon.api_port = 39055;
  WebServerInstance w;
  w.id = "web-1";
  // The zero port must still appear, as "https":0.
  w.ports = {8080, 0};
  c.web_servers = {w};
  auto o = ToJson(c);
  EXPECT_EQ(Encoded(o.at("daemon").as_object()),
            R"({"apiPort":39055,"requireToken":false,"token":""})"
            "\n");
  EXPECT_TRUE(o.at("sites").is_array() && o.at("sites").as_array().empty());
  const auto& web = o.at("webServers").as_array().at(0).as_object();
  EXPECT_EQ(Encoded(web.at("ports").as_object()), R"({"http":8080,"https":0})"
                                                  "\n");
  // Collects the keys by iteration, which pins the top-level order that lookups by name would not
  // notice.
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"preferences", "daemon", "sites", "webServers",
                                            "databases", "mailServers", "cacheServers"}));
}

}  // namespace
}  // namespace zentrova::config
