/*
 * Starts again the server instances whose configuration record is marked as last running, and
 * keeps the status the pages poll meanwhile. The ids of all engines are collected first, so a run
 * with nothing to start leaves the status untouched; then the starts run in sequence and a failure
 * is logged, not returned. Before a restart the reverse path runs: it checks who holds the
 * instances' ports and rewrites the marks that the next restore reads.
 */
#include "preferences/restore.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/text.h"
#include "config/instance_lists.h"
#include "config/schema.h"
#include "config/store.h"
#include "serverctl/registry.h"
#include "serverctl/serverctl.h"
#include "serverctl/started.h"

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
    // An id of " db-2 " is started as "db-2"; one made of spaces is dropped even when its flag is
    // set.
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
  // Leaves has_run as MarkRunning set it. Both changes happen under one lock, so Get cannot return
  // a finish time while running is still true.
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
  // Indexed like steps.engines: marked[i] holds the ids for engines[i], so an engine with nothing
  // marked still needs its empty list here.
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
  // The turn is used up even when the restore is then skipped, so a later call with the preference
  // switched on does nothing.
  if (!status.TakeStart()) return;
  RestorePreviousServices(config.Snapshot(), DefaultRestoreSteps(registry), status, reason);
}

Status RecordWhatRuns(config::Store& config, const serverctl::Registry& registry) {
  const serverctl::StartedServers& started = registry.Started();
  // One matching port is enough to count as running; an instance without a positive port counts as
  // stopped.
  auto runs = [&](serverctl::Kind kind, const config::InstanceRef& ref) {
    return std::ranges::any_of(ref.listen_ports, [&](int64_t port) {
      return port > 0 &&
             serverctl::IsInstanceServer(started, kind, ref.id, serverctl::HolderOf(port));
    });
  };
  // Who holds a port is looked up before the change: the configuration lock
  // is not held over reading the process table.
  std::set<std::pair<std::string, std::string>> running;
  const config::Config doc = config.Snapshot();
  for (const config::InstanceList& list : config::InstanceLists()) {
    for (const config::InstanceRef& ref : list.refs(doc)) {
      // The list's word is part of the key, so equal ids in two lists stay apart. The id goes in
      // as stored, not trimmed, because the lookup below uses the stored id too.
      if (runs(serverctl::Kind(list.word), ref)) running.emplace(list.word, ref.id);
    }
  }
  return config.Mutate([&](config::Config& fresh) -> Status {
    // Walks the fields of Config and acts on the vectors of instance records. The kWord of a
    // record type must equal the word of its list, or the lookup finds nothing and the flags
    // become false.
    config::ForEachField<config::Config>([&](const auto& field) {
      using Member = typename std::decay_t<decltype(field)>::Member;
      if constexpr (config::IsVector<Member>::value) {
        using Item = typename Member::value_type;
        if constexpr (config::InstanceRecord<Item>) {
          const std::string word(config::Schema<Item>::kWord);
          for (Item& inst : fresh.*field.member) {
            // Writes false as well as true. An instance added after the snapshot was taken is not
            // in the set and so gets false.
            inst.last_running = running.contains({word, inst.id});
          }
        }
      }
    });
    return {};
  });
}

}  // namespace zentrova::preferences
