/*
 * Calls the analytics routes through the fixture's mux and checks both the exact reply text and
 * the state file left behind. Calls within one test share a root folder, so later steps build on
 * what earlier ones saved and cannot be reordered freely. No Sender is started here; the preview
 * only builds the record and names the endpoint.
 */
#include "analytics/routes.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "analytics/state.h"
#include "testing/route_fixture.h"
#include "testing/test_engines.h"
#include "testing/test_support.h"

namespace zentrova::analytics {
namespace {

namespace fs = std::filesystem;
using testing::ReadText;

class AnalyticsRoutesTest : public testing::RouteFixture {
 protected:
  // The site address feeds the preview's endpoint, and the key contains the word "secret", which
  // the preview test searches for in the reply. Both variables are removed again in the destructor
  // so that later tests in the process do not inherit them.
  AnalyticsRoutesTest() {
    ::setenv("ZENTROVA_SITE_URL", "http://127.0.0.1:9", 1);
    ::setenv("ZENTROVA_ANALYTICS_KEY", "zentrova_ak__secretsecretsecretsecretsecretse", 1);
    Register(mux_, store(), testing::AgentEngines());
  }
  ~AnalyticsRoutesTest() override {
    ::unsetenv("ZENTROVA_SITE_URL");
    ::unsetenv("ZENTROVA_ANALYTICS_KEY");
  }
};

TEST_F(AnalyticsRoutesTest, SettingsOfANewRoot) {
  auto w = Call("/v1/analytics/settings", "GET");
  EXPECT_EQ(w.status, 200);
  // The whole text is compared, so member order and the final line feed are part of what clients
  // get.
  EXPECT_EQ(w.body, R"({"enabled":true,"longTermEnabled":false,"noticePending":true})"
                    "\n");
  // The GET alone created the file.
  EXPECT_TRUE(fs::is_regular_file(StatePath(root())));
}

TEST_F(AnalyticsRoutesTest, Changes) {
  // Creates the file first, so that the POST below has an earlier version to be compared with.
  ASSERT_EQ(Call("/v1/analytics/settings", "GET").status, 200);

  // An empty object changes nothing but still writes the file.
  auto before = testing::StateOf(StatePath(root()));
  auto w = Call("/v1/analytics/settings", "POST", "{}");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"enabled":true,"longTermEnabled":false,"noticePending":true})"
                    "\n");
  auto after = testing::StateOf(StatePath(root()));
  EXPECT_EQ(after.text, before.text);
  // Equal text under a new inode shows that the file was replaced, not skipped or edited in place.
  EXPECT_NE(after.inode, before.inode);

  // Long-term on twice: one install id.
  w = Call("/v1/analytics/settings", "POST", R"({"longTermEnabled":true})");
  EXPECT_EQ(w.body, R"({"enabled":true,"longTermEnabled":true,"noticePending":true})"
                    "\n");
  const std::string id = Load(root()).value().install_id;
  // The id is 16 random bytes written as hex, two digits a byte.
  EXPECT_EQ(id.size(), 32u);
  // Also covers a member name in other letter case and a null, which leaves "enabled" as it was.
  ASSERT_EQ(
      Call("/v1/analytics/settings", "POST", R"({"LONGTERMENABLED":true,"enabled":null})").status,
      200);
  EXPECT_EQ(Load(root()).value().install_id, id);

  // Sending off keeps the long-term choice and its id.
  w = Call("/v1/analytics/settings", "POST", R"({"enabled":false,"other":"x"})");
  // The unknown member "other" is ignored, not refused.
  EXPECT_EQ(w.body, R"({"enabled":false,"longTermEnabled":true,"noticePending":true})"
                    "\n");
  EXPECT_EQ(Load(root()).value().install_id, id);

  // Long-term off erases the id; on again makes another.
  ASSERT_EQ(Call("/v1/analytics/settings", "POST", R"({"longTermEnabled":false})").status, 200);
  // The key itself must be gone, not just its value: an empty id is left out of the file.
  EXPECT_EQ(ReadText(StatePath(root())).find("installId"), std::string::npos);
  ASSERT_EQ(Call("/v1/analytics/settings", "POST", R"({"longTermEnabled":true})").status, 200);
  EXPECT_NE(Load(root()).value().install_id, id);

  w = Call("/v1/analytics/notice-seen", "POST");
  EXPECT_EQ(w.status, 200);
  // Only the notice flag changes; the other two still show the earlier steps.
  EXPECT_EQ(w.body, R"({"enabled":false,"longTermEnabled":true,"noticePending":false})"
                    "\n");
}

TEST_F(AnalyticsRoutesTest, BadBodies) {
  // A prefix that ends in a line feed fixes the whole message. The cases "{" and "[]" fix only the
  // route's opening words, leaving the reason free.
  struct Case {
    const char* body;
    const char* want_prefix;
  } cases[] = {
      {"", "invalid JSON body: EOF\n"},
      {"{", "invalid JSON body: "},
      {"[]", "invalid JSON body: "},
      {R"({"enabled":"yes"})", "invalid JSON body: enabled is not a boolean\n"},
  };
  for (const auto& c : cases) {
    auto w = Call("/v1/analytics/settings", "POST", c.body);
    EXPECT_EQ(w.status, 400) << c.body;
    EXPECT_TRUE(w.body.starts_with(c.want_prefix)) << c.body << ": " << w.body;
  }
}

TEST_F(AnalyticsRoutesTest, PreviewWhileSendingIsOff) {
  ASSERT_EQ(Call("/v1/analytics/settings", "POST", R"({"enabled":false})").status, 200);
  auto w = Call("/v1/analytics/preview", "GET");
  ASSERT_EQ(w.status, 200);
  EXPECT_TRUE(w.body.starts_with(
      R"({"enabled":false,"endpoint":"http://127.0.0.1:9/api/analytics/snapshot","payload":{"schema_version":1,)"))
      << w.body;
  auto v = boost::json::parse(w.body);
  const auto& payload = v.at("payload").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : payload) keys.emplace_back(kv.key());
  // Vectors compare in order, so this fixes the sequence of the sections as well as their names.
  // "install_id" is listed although long-term is off.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"schema_version", "sent_at", "daily_id", "install_id", "app",
                                      "sites", "web_servers", "php", "node", "databases", "mail",
                                      "cache", "preferences", "binaries"}));
  EXPECT_EQ(payload.at("daily_id").as_string().size(), 32u);
  EXPECT_EQ(payload.at("preferences").at("theme").as_string(), "dark");
  EXPECT_EQ(w.body.find("secret"), std::string::npos);  // the key is never shown
}

TEST_F(AnalyticsRoutesTest, AnUnreadableStateFile) {
  // A folder in the file's place makes reading fail with something other than "not found". Damaged
  // text would not do, since the loader replaces that with a fresh state and succeeds.
  fs::create_directories(StatePath(root()));
  auto w = Call("/v1/analytics/settings", "GET");
  EXPECT_EQ(w.status, 500);
  EXPECT_TRUE(w.body.starts_with("failed to read analytics settings: ")) << w.body;
  w = Call("/v1/analytics/preview", "GET");
  EXPECT_EQ(w.status, 500);
  EXPECT_TRUE(w.body.starts_with("failed to read analytics settings: ")) << w.body;
  // The failure is still in reading, but a route that goes through Mutate reports it as a failed
  // write.
  w = Call("/v1/analytics/settings", "POST", "{}");
  EXPECT_EQ(w.status, 500);
  EXPECT_TRUE(w.body.starts_with("failed to write analytics settings: ")) << w.body;
  w = Call("/v1/analytics/notice-seen", "POST");
  EXPECT_EQ(w.status, 500);
  EXPECT_TRUE(w.body.starts_with("failed to write analytics settings: ")) << w.body;
}

TEST_F(AnalyticsRoutesTest, WrongMethods) {
  auto w = Call("/v1/analytics/settings", "DELETE");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.body, "method not allowed\n");
  w = Call("/v1/analytics/preview", "POST");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.body, "method not allowed\n");
  w = Call("/v1/analytics/notice-seen", "GET");
  EXPECT_EQ(w.status, 405);
  // This reply has no line feed, unlike the two above; it comes from the route's kUsePost setting.
  EXPECT_EQ(w.body, "use POST");
  std::vector<httpx::Route> want = {
      {"/v1/analytics/settings", httpx::Method::kAny},
      {"/v1/analytics/preview", httpx::Method::kGet, httpx::WrongMethod::kNotAllowed},
      {"/v1/analytics/notice-seen", httpx::Method::kPost, httpx::WrongMethod::kUsePost},
  };
  // The expected routes stand in the order in which Register adds them.
  EXPECT_EQ(mux_.Routes(), want);
}

}  // namespace
}  // namespace zentrova::analytics
