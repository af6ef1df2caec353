#include "analytics/sender.h"

#include <atomic>
#include <charconv>
#include <future>
#include <stop_token>

#include "analytics/payload.h"
#include "analytics/state.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "fetch/fetch.h"
#include "platform/system.h"

#ifndef ZENTROVA_BUILT_ANALYTICS_KEY
#define ZENTROVA_BUILT_ANALYTICS_KEY ""
#endif

namespace zentrova::analytics {

using namespace std::chrono_literals;

// The time of the last successful send, in memory only.
struct Sender::Shared {
  Mutex mu;
  std::optional<Clock::time_point> last_success GUARDED_BY(mu);
};

namespace {

std::chrono::milliseconds MillisFromEnvironment(std::string_view name,
                                                std::chrono::milliseconds fallback) {
  const std::string value(TrimSpace(platform::Environment(name)));
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || ms < 0) {
    return fallback;
  }
  return std::chrono::milliseconds(ms);
}

// Waits `d` or until `stop`; false when stopped.
bool SleepFor(const std::stop_token& stop, std::chrono::milliseconds d) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  Mutex mu;
  CondVar woken(mu);
  // The stop signals under the lock, so it cannot fall between the check
  // below and the wait. Declared before the lock: its end waits for a
  // running callback, which needs the lock.
  std::stop_callback wake(stop, [&] {
    MutexLock lock(mu);
    woken.SignalAll();
  });
  MutexLock lock(mu);
  while (!stop.stop_requested()) {
    if (!woken.WaitUntil(deadline)) break;
  }
  return !stop.stop_requested();
}

// One attempt; records the time of a success in `shared`.
bool Attempt(const SenderSettings& settings, const config::Store& config,
             const serverctl::Registry& engines, const std::shared_ptr<Sender::Shared>& shared,
             std::chrono::milliseconds limit) {
  auto state = Load(config.AppRoot());
  if (!state) {
    log::Printf("analytics: could not read state: {}", state.error().message());
    return false;
  }
  // Nothing leaves before the user has seen the notice, nor after "off".
  if (!state->enabled || state->notice_pending) return false;
  const Clock::time_point now = Clock::now();
  auto body = json::Encode(BuildCurrentPayload(config, engines, *state, now));
  if (!body) return false;
  if (body->ends_with('\n')) body->pop_back();  // compact: no line feed after the value

  fetch::FetchOptions options;
  options.timeout = limit;
  options.connect_timeout = std::min(settings.connect_limit, limit);
  options.direct = true;
  options.max_body = 1 << 20;
  options.max_redirects = 0;
  options.own_api = settings.own_api;
  options.headers = {
      "Content-Type: application/json",
      // "Name;" is how curl sends a header with an empty value.
      settings.key.empty() ? std::string("X-Zentrova-Key;") : "X-Zentrova-Key: " + settings.key};
  auto res = fetch::Post(settings.endpoint, *body, options);
  if (!res || res->status < 200 || res->status > 299) return false;  // silent by design
  MutexLock lock(shared->mu);
  shared->last_success = now;
  return true;
}

}  // namespace

std::string SnapshotEndpoint() { return buildinfo::ProductSiteURL() + "/api/analytics/snapshot"; }

std::string AnalyticsKey() {
  std::string key(TrimSpace(ZENTROVA_BUILT_ANALYTICS_KEY));
  if (key.empty()) key = std::string(TrimSpace(platform::Environment("ZENTROVA_ANALYTICS_KEY")));
  return key;
}

SenderSettings SettingsFromEnvironment() {
  SenderSettings s;
  s.endpoint = SnapshotEndpoint();
  s.key = AnalyticsKey();
  s.first_delay = MillisFromEnvironment("ZENTROVA_ANALYTICS_FIRST_DELAY_MS", s.first_delay);
  s.period = MillisFromEnvironment("ZENTROVA_ANALYTICS_PERIOD_MS", s.period);
  return s;
}

Sender::Sender(SenderSettings settings, const config::Store& config,
               const serverctl::Registry& engines)
    : settings_(std::move(settings)),
      config_(config),
      engines_(engines),
      shared_(std::make_shared<Shared>()) {}

Sender::~Sender() {
  stop_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Sender::Start(std::stop_token stop) {
  if (thread_.joinable()) return;
  forward_stop_.emplace(std::move(stop), std::function<void()>([this] { stop_.request_stop(); }));
  thread_ = std::thread([this, token = stop_.get_token()] { Run(token); });
}

void Sender::Run(std::stop_token stop) {
  if (!SleepFor(stop, settings_.first_delay)) return;
  (void)Attempt(settings_, config_, engines_, shared_,
                settings_.attempt_limit);  // failures wait for the schedule
  while (SleepFor(stop, settings_.period)) {
    bool due = true;
    {
      MutexLock lock(shared_->mu);
      due =
          !shared_->last_success || Clock::now() - *shared_->last_success >= settings_.resend_after;
    }
    if (due) (void)Attempt(settings_, config_, engines_, shared_, settings_.attempt_limit);
  }
}

void Sender::Shutdown() {
  // Detached with what it needs copied, so an abandoned attempt may outlive
  // this sender.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([settings = settings_, config = &config_, engines = &engines_, shared = shared_,
               done] {
    (void)Attempt(settings, *config, *engines, shared,
                  settings.shutdown_limit);  // the last chance; failures stay silent
    done->set_value();
  }).detach();
  (void)finished.wait_for(settings_.shutdown_limit);
}

namespace {

// The agent's sender, once Start made it. Never destroyed: the agent ends
// without static destructors, and an abandoned shutdown attempt may still be
// running.
std::atomic<Sender*> agent_sender{nullptr};

}  // namespace

void Start(const config::Store& config, const serverctl::Registry& engines, std::stop_token stop,
           const fetch::OwnApiPort& own_api) {
  static Sender* const sender = [&] {
    SenderSettings settings = SettingsFromEnvironment();
    settings.own_api = &own_api;
    auto* made = new Sender(std::move(settings), config, engines);
    agent_sender.store(made);
    return made;
  }();
  sender->Start(std::move(stop));
}

void Shutdown() {
  if (Sender* sender = agent_sender.load()) sender->Shutdown();
}

}  // namespace zentrova::analytics
