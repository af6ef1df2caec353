#pragma once

// The one-time restore at the agent's start: when the user asked for it
// (startup.restorePreviousServices), every instance of every engine whose
// lastRunning flag is set is started again, one after another.
// The restore never changes lastRunning: a server that fails to start keeps
// its flag, so the next agent start tries it again.
//
// Thread safety: RestoreStatus may be read and changed from any thread (its
// own lock, held only to copy or set the fields). RestorePreviousServices
// runs on the caller's thread and blocks until every start has ended.

#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "config/instance_lists.h"
#include "config/records.h"
#include "config/store.h"
#include "serverctl/registry.h"

namespace zentrova::preferences {

// What the pages see of the restore.
struct StartupRestoreStatus {
  bool running = false;     // from the start until 700 ms after the last attempt
  bool has_run = false;     // a restore began in this process; never reset
  std::string finished_at;  // local RFC 3339 time it was marked finished
  bool operator==(const StartupRestoreStatus&) const = default;
};

// {"running":...,"hasRun":...,"finishedAt":...}, the last left out when empty.
boost::json::object ToJson(const StartupRestoreStatus& status);

// The status of one restore, guarded by its own lock. It only moves
// forward: not run, running, finished. The agent's entry owns the one its
// restore reports to and /v1/preferences/startup-restore/status reads.
class RestoreStatus {
 public:
  StartupRestoreStatus Get() const;
  void MarkRunning();
  void MarkFinished(std::chrono::system_clock::time_point at);
  // True the first time only: the restore this status is for may begin.
  bool TakeStart() { return !started_.exchange(true); }

 private:
  mutable Mutex mu_;
  StartupRestoreStatus status_ GUARDED_BY(mu_);
  std::atomic<bool> started_{false};
};

// One engine's part of the restore: its list in the configuration and its
// start of one instance.
struct RestoreStart {
  const config::InstanceList* list = nullptr;
  std::function<Status(const std::string& id)> start;
};

// The engines' starts in the order the restore runs them and the pause
// before the restore is marked finished; tests put fakes in their place.
struct RestoreSteps {
  std::vector<RestoreStart> engines;
  // Waits between the last attempt and the finished mark (700 ms).
  std::function<void(std::chrono::milliseconds)> wait;
};

// Each engine's StartForRestore from `registry`, in its order, and a real
// wait.
RestoreSteps DefaultRestoreSteps(const serverctl::Registry& registry);

// Why the agent starts: a start follows the user's preference; the agent a
// restart started brings back what was running before it, whatever the
// preference (the restart ended those servers itself).
enum class StartReason { kStart, kRestart };

// Runs the restore on `doc`: skipped (and logged) when the preference is
// off at a start (kStart) or no instance with a non-blank id is marked; otherwise marks `status`
// running, starts the marked instances engine by engine in the steps' order
// (the registry's: databases, then web, mail and cache servers), each
// engine's in configuration order (ids trimmed; a failure is logged and the
// next one is tried), logs each attempt, waits 700 ms and marks `status`
// finished.
void RestorePreviousServices(const config::Config& doc, const RestoreSteps& steps,
                             RestoreStatus& status, StartReason reason = StartReason::kStart);

// The agent's restore: RestorePreviousServices on a copy of `config`'s
// document with the default steps of `registry`, reporting to `status`, at
// most once per status (later calls return at once). `config`, `registry`
// and `status` must outlive the call.
void RestorePreviousServicesOnce(const config::Store& config, const serverctl::Registry& registry,
                                 RestoreStatus& status, StartReason reason = StartReason::kStart);

// What a restart leaves for the agent it starts: each instance's
// lastRunning set to whether its server runs now (one of its ports held by a
// process started for it, `registry`'s record of the servers started), so
// that the new agent brings back what ran at the restart, not a flag an
// earlier exit left on a server that has not run since. One change of
// `config`; its error is returned (the flags are then as they were).
Status RecordWhatRuns(config::Store& config, const serverctl::Registry& registry);

}  // namespace zentrova::preferences
