#pragma once

// The sender of usage snapshots: one 10 s after the agent starts, then, every
// 30 minutes, one when none has succeeded in this process or the last
// success lies a day back, and a last one at an orderly shutdown. Nothing is
// sent while sending is off or the notice about the feature has not been
// acknowledged; failures are not logged, queued or retried beyond that
// schedule.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "config/store.h"
#include "fetch/fetch.h"
#include "serverctl/registry.h"

namespace zentrova::analytics {

struct SenderSettings {
  std::string endpoint;  // the full snapshot address
  std::string key;       // the X-Zentrova-Key header's value; never logged
  std::chrono::milliseconds first_delay{10'000};
  std::chrono::milliseconds period{30 * 60'000};
  std::chrono::milliseconds resend_after{24 * 3'600'000};
  std::chrono::milliseconds attempt_limit{5'000};   // a scheduled attempt, whole exchange
  std::chrono::milliseconds shutdown_limit{2'000};  // the last attempt, and the wait for it
  std::chrono::milliseconds connect_limit{3'000};
  // The agent's own API, which no snapshot reaches; none when null.
  const fetch::OwnApiPort* own_api = nullptr;
};

// The product web site's /api/analytics/snapshot.
std::string SnapshotEndpoint();

// The key built in (CMake ZENTROVA_ANALYTICS_KEY), trimmed; when empty,
// $ZENTROVA_ANALYTICS_KEY, trimmed; may be empty.
std::string AnalyticsKey();

// The settings of the agent's sender: the endpoint and key above, and the
// schedule's delays, which tests shorten through environment variables
// (whole milliseconds; an unset, empty or invalid value keeps the default):
//   ZENTROVA_ANALYTICS_FIRST_DELAY_MS  the delay after Start (10000)
//   ZENTROVA_ANALYTICS_PERIOD_MS       the periodic check (1800000)
SenderSettings SettingsFromEnvironment();

// One sender. Start and Shutdown may be called from any thread; the state
// they read is the state file (state.h) of `config`'s root folder, and the
// payload its configuration and `engines`' sections; both must outlive the
// sender and its abandoned attempts.
class Sender {
 public:
  Sender(SenderSettings settings, const config::Store& config, const serverctl::Registry& engines);
  // Stops the schedule and waits for its thread.
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Runs the schedule on a thread of the sender's own until `stop` is
  // requested (or the sender is destroyed). A second call does nothing.
  void Start(std::stop_token stop);

  // One send attempt with the shutdown limit, on a thread of its own, awaited
  // at most that long; an attempt still running then is abandoned (its own
  // limit ends it soon after). Does not look at the last success.
  void Shutdown();

  // What the sender's attempts share, abandoned ones included.
  struct Shared;

 private:
  void Run(std::stop_token stop);

  const SenderSettings settings_;
  const config::Store& config_;
  const serverctl::Registry& engines_;
  const std::shared_ptr<Shared> shared_;  // also held by abandoned attempts
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> forward_stop_;
  std::thread thread_;
};

// The agent's sender, made by the first Start with SettingsFromEnvironment
// over `config`, `engines` and `own_api` (all living as long as the process).
// Start: at start-up, with the background stop token; Shutdown: in the
// clean-up, after that token has been stopped; nothing when Start never ran.
void Start(const config::Store& config, const serverctl::Registry& engines, std::stop_token stop,
           const fetch::OwnApiPort& own_api);
void Shutdown();

}  // namespace zentrova::analytics
