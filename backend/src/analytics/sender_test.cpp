/*
 * Runs real Sender objects against a local HTTP peer and checks what arrives there. The state file
 * is read afresh at every attempt, so the tests steer a sender through SetState, before or during
 * its schedule. That something is sent is shown by waiting up to a generous limit, which a passing
 * run does not use up; that nothing is sent can only be shown by letting a fixed time pass.
 */
#include "analytics/sender.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <optional>
#include <thread>

#include "analytics/state.h"
#include "testing/http_peer.h"
#include "testing/route_fixture.h"
#include "testing/test_engines.h"

namespace zentrova::analytics {
namespace {

using namespace std::chrono_literals;
using testing::HttpPeer;

constexpr char kPath[] = "/api/analytics/snapshot";
constexpr char kKey[] = "zentrova_key_0123456789abcdefghijklmnopqrstuv";

class SenderTest : public testing::RouteFixture {
 protected:
  // The first attempt comes at once and checks follow every 20 ms. The resend time keeps its
  // default of a day, so one success silences the schedule for the rest of a test.
  SenderSettings Settings() const {
    SenderSettings s;
    s.endpoint = peer_.Url(kPath);
    s.key = kKey;
    s.first_delay = 0ms;
    s.period = 20ms;
    return s;
  }

  // The state as the user left it.
  static void SetState(bool enabled, bool notice_pending) {
    // Mutate takes the same lock as the sender's Load, so the state can be changed while a
    // schedule is running.
    ASSERT_TRUE(Mutate(root(), [&](State& s) -> Status {
      s.enabled = enabled;
      s.notice_pending = notice_pending;
      return {};
    }));
  }

  HttpPeer peer_;
};

TEST_F(SenderTest, NothingIsSentBeforeTheNoticeIsSeen) {
  peer_.Serve(kPath, 204, "");
  Sender sender(Settings(), store(), testing::AgentEngines());
  std::stop_source stop;
  sender.Start(stop.get_token());
  // A new state: sending on, notice pending. Several periods pass.
  EXPECT_FALSE(peer_.WaitForRequests(kPath, 1, 300ms));
  // Confirms that the pending notice, and not a missing state, held the sender back.
  ASSERT_TRUE(Load(root()).value().notice_pending);

  // Changed under the running schedule; the next check picks it up without a restart.
  SetState(true, false);
  ASSERT_TRUE(peer_.WaitForRequests(kPath, 1, 5s));
  // A success: the next one only a day later.
  EXPECT_FALSE(peer_.WaitForRequests(kPath, 2, 200ms));
  stop.request_stop();

  auto got = peer_.ReceivedFor(kPath);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].headers["content-type"], "application/json");
  EXPECT_EQ(got[0].headers["x-zentrova-key"], kKey);
  // The encoder's final line feed is cut off before sending.
  EXPECT_FALSE(got[0].body.ends_with("\n"));
  auto v = boost::json::parse(got[0].body);
  std::vector<std::string> keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"schema_version", "sent_at", "daily_id", "install_id", "app",
                                      "sites", "web_servers", "php", "node", "databases", "mail",
                                      "cache", "preferences", "binaries"}));
  // Long-term was not switched on, so the member is present but null.
  EXPECT_TRUE(v.at("install_id").is_null());
}

TEST_F(SenderTest, SendingOffSendsNothing) {
  peer_.Serve(kPath, 200, "ok");
  SetState(false, false);
  {
    // The inner scope destroys the sender, which joins its thread, before the requests are
    // counted.
    Sender sender(Settings(), store(), testing::AgentEngines());
    std::stop_source stop;
    sender.Start(stop.get_token());
    std::this_thread::sleep_for(200ms);  // the start attempt and several periodic checks
    stop.request_stop();
    // Shutdown makes its own attempt even after the stop, so this covers the enabled check on that
    // path too.
    sender.Shutdown();
  }
  EXPECT_EQ(peer_.Requests(kPath), 0);
}

TEST_F(SenderTest, AFailureIsTriedAgainAtTheNextCheck) {
  peer_.Serve(kPath, 500, "no");
  SetState(true, false);
  Sender sender(Settings(), store(), testing::AgentEngines());
  std::stop_source stop;
  sender.Start(stop.get_token());
  // A 500 leaves the last success unset, so every check is due: the start attempt and two repeats
  // make three.
  EXPECT_TRUE(peer_.WaitForRequests(kPath, 3, 5s));
  stop.request_stop();
}

TEST_F(SenderTest, ShutdownSendsALastSnapshotWithinItsBound) {
  peer_.Serve(kPath, 200, "ok");
  SetState(true, false);
  SenderSettings s = Settings();
  // An empty key must still produce the header, with an empty value.
  s.key = "";
  Sender sender(s, store(), testing::AgentEngines());
  // Start was not called, so the one request can only come from Shutdown.
  sender.Shutdown();
  auto got = peer_.ReceivedFor(kPath);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].headers.contains("x-zentrova-key"));
  EXPECT_EQ(got[0].headers["x-zentrova-key"], "");

  // A site that never answers: Shutdown still returns within its bound.
  peer_.Stall(kPath);
  s.shutdown_limit = 300ms;
  // A sender copies its settings when made, so the new limit needs a second one.
  Sender stalled(s, store(), testing::AgentEngines());
  auto start = std::chrono::steady_clock::now();
  stalled.Shutdown();
  // The wait is 300 ms; the wide margin allows for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "not the request's own time-out";
}

TEST_F(SenderTest, TheScheduleWaitsItsFirstDelay) {
  peer_.Serve(kPath, 200, "ok");
  SetState(true, false);
  SenderSettings s = Settings();
  s.first_delay = 60s;
  // Held in an optional so that the destructor can be run, and timed, at a chosen point.
  std::optional<Sender> sender(std::in_place, s, store(), testing::AgentEngines());
  std::stop_source stop;
  sender->Start(stop.get_token());
  EXPECT_FALSE(peer_.WaitForRequests(kPath, 1, 200ms));
  // Stopping ends the wait at once: the destructor joins the schedule.
  auto start = std::chrono::steady_clock::now();
  stop.request_stop();
  sender.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "not the first delay";
  // A stop during the first delay ends the schedule before its first attempt.
  EXPECT_EQ(peer_.Requests(kPath), 0);
}

TEST(SenderSettings, FromTheEnvironment) {
  ::setenv("ZENTROVA_SITE_URL", "http://127.0.0.1:9", 1);
  ::setenv("ZENTROVA_ANALYTICS_FIRST_DELAY_MS", "25", 1);
  ::setenv("ZENTROVA_ANALYTICS_PERIOD_MS", "x", 1);
  ::setenv("ZENTROVA_ANALYTICS_KEY", "  k  ", 1);
  SenderSettings s = SettingsFromEnvironment();
  EXPECT_EQ(s.endpoint, "http://127.0.0.1:9/api/analytics/snapshot");
  EXPECT_EQ(s.first_delay, 25ms);
  // "x" is not a number, so the default of 30 minutes stays.
  EXPECT_EQ(s.period, std::chrono::milliseconds(30 * 60'000));
  // Holds when no key is built in, since a built-in key wins over the environment.
  EXPECT_EQ(s.key, "k");
  EXPECT_EQ(s.attempt_limit, 5s);
  EXPECT_EQ(s.shutdown_limit, 2s);
  for (const char* name : {"ZENTROVA_SITE_URL", "ZENTROVA_ANALYTICS_FIRST_DELAY_MS",
                           "ZENTROVA_ANALYTICS_PERIOD_MS", "ZENTROVA_ANALYTICS_KEY"}) {
    ::unsetenv(name);
  }
  // The variables are read again on each call, so removing them restores the defaults.
  EXPECT_EQ(SettingsFromEnvironment().first_delay, 10s);
}

}  // namespace
}  // namespace zentrova::analytics
