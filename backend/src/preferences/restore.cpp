#include "preferences/restore.h"

#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/text.h"
#include "config/store.h"
#include "engines/engines.h"

namespace zentrova::preferences {
namespace {

using namespace std::chrono_literals;

constexpr auto kSettle = 700ms;

// The trimmed ids of the marked instances of one kind, in configuration
// order; blank ids are left out.
template <class Instance>
std::vector<std::string> MarkedIds(const std::vector<Instance>& list) {
  std::vector<std::string> ids;
  for (const auto& inst : list) {
    std::string id(TrimSpace(inst.id));
    if (inst.last_running && !id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

void StartEach(const std::vector<std::string>& ids, std::string_view what,
               const std::function<Status(const std::string&)>& start) {
  for (const auto& id : ids) {
    log::Printf("startup restore: starting {} {}", what, id);
    if (auto s = start(id); !s) {
      log::Printf("startup restore: failed to start {} {}: {}", what, id, s.error().message());
    } else {
      log::Printf("startup restore: {} {} started", what, id);
    }
  }
}

}  // namespace

boost::json::object ToJson(const StartupRestoreStatus& status) {
  boost::json::object o{{"running", status.running}, {"hasRun", status.has_run}};
  if (!status.finished_at.empty()) o["finishedAt"] = status.finished_at;
  return o;
}

StartupRestoreStatus RestoreStatus::Get() const {
  MutexLock lock(mu_);
  return status_;
}

void RestoreStatus::MarkRunning() {
  MutexLock lock(mu_);
  status_ = {.running = true, .has_run = true, .finished_at = ""};
}

void RestoreStatus::MarkFinished(std::chrono::system_clock::time_point at) {
  MutexLock lock(mu_);
  status_.running = false;
  status_.finished_at = text::FormatRFC3339(at, text::Zone::kLocal);
}

RestoreSteps DefaultRestoreSteps(config::Store& config, proxyctl::ProxyControl* proxy) {
  using serverctl::Kind;
  const auto list = engines::All(config, proxy);
  return {
      .start_database = engines::Of(list, Kind::kDatabase).start_for_restore,
      .start_web = engines::Of(list, Kind::kWeb).start_for_restore,
      .start_mail = engines::Of(list, Kind::kMail).start_for_restore,
      .start_cache = engines::Of(list, Kind::kCache).start_for_restore,
      .wait = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  };
}

void RestorePreviousServices(const config::Config& doc, const RestoreSteps& steps,
                             RestoreStatus& status, StartReason reason) {
  if (reason == StartReason::kStart && !doc.preferences.startup.restore_previous_services) {
    log::Print("startup restore skipped: restorePreviousServices disabled");
    return;
  }
  const auto databases = MarkedIds(doc.databases);
  const auto webs = MarkedIds(doc.web_servers);
  const auto mails = MarkedIds(doc.mail_servers);
  const auto caches = MarkedIds(doc.cache_servers);
  if (databases.empty() && webs.empty() && mails.empty() && caches.empty()) {
    log::Print("startup restore skipped: nothing marked LastRunning");
    return;
  }

  status.MarkRunning();
  log::Print(reason == StartReason::kRestart ? "startup restore starting (after a restart)"
                                             : "startup restore starting");
  StartEach(databases, "database", steps.start_database);
  StartEach(webs, "web server", steps.start_web);
  StartEach(mails, "mail server", steps.start_mail);
  StartEach(caches, "cache server", steps.start_cache);
  log::Print("startup restore complete");
  // The pages poll the status every 750 ms: the pause lets them see the
  // restore running before it is marked finished.
  steps.wait(kSettle);
  status.MarkFinished(std::chrono::system_clock::now());
}

void RestorePreviousServicesOnce(config::Store& config, proxyctl::ProxyControl* proxy,
                                 RestoreStatus& status, StartReason reason) {
  if (!status.TakeStart()) return;
  RestorePreviousServices(config.Snapshot(), DefaultRestoreSteps(config, proxy), status, reason);
}

}  // namespace zentrova::preferences
