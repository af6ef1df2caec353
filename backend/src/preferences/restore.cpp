#include "preferences/restore.h"

#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/text.h"
#include "config/instance_lists.h"
#include "config/store.h"
#include "serverctl/registry.h"

namespace zentrova::preferences {
namespace {

using namespace std::chrono_literals;

constexpr auto kSettle = 700ms;

// The trimmed ids of the marked instances of one list, in configuration
// order; blank ids are left out.
std::vector<std::string> MarkedIds(const config::Config& doc, const config::InstanceList& list) {
  std::vector<std::string> ids;
  for (const config::InstanceRef& inst : list.refs(doc)) {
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

RestoreSteps DefaultRestoreSteps(const serverctl::Registry& registry) {
  RestoreSteps steps{.wait = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  for (const serverctl::EngineEntry& e : registry.All()) {
    steps.engines.push_back({.list = e.records, .start = e.start_for_restore});
  }
  return steps;
}

void RestorePreviousServices(const config::Config& doc, const RestoreSteps& steps,
                             RestoreStatus& status, StartReason reason) {
  if (reason == StartReason::kStart && !doc.preferences.startup.restore_previous_services) {
    log::Print("startup restore skipped: restorePreviousServices disabled");
    return;
  }
  std::vector<std::vector<std::string>> marked;
  bool any = false;
  for (const RestoreStart& e : steps.engines) {
    marked.push_back(MarkedIds(doc, *e.list));
    any = any || !marked.back().empty();
  }
  if (!any) {
    log::Print("startup restore skipped: nothing marked LastRunning");
    return;
  }

  status.MarkRunning();
  log::Print(reason == StartReason::kRestart ? "startup restore starting (after a restart)"
                                             : "startup restore starting");
  for (size_t i = 0; i < steps.engines.size(); ++i) {
    StartEach(marked[i], steps.engines[i].list->noun, steps.engines[i].start);
  }
  log::Print("startup restore complete");
  // The pages poll the status every 750 ms: the pause lets them see the
  // restore running before it is marked finished.
  steps.wait(kSettle);
  status.MarkFinished(std::chrono::system_clock::now());
}

void RestorePreviousServicesOnce(const config::Store& config, const serverctl::Registry& registry,
                                 RestoreStatus& status, StartReason reason) {
  if (!status.TakeStart()) return;
  RestorePreviousServices(config.Snapshot(), DefaultRestoreSteps(registry), status, reason);
}

}  // namespace zentrova::preferences
