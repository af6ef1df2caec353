#pragma once

// After a site change the agent has the hosts helper (zentrova-hosts) rewrite
// the site domains in the hosts file and trust the local authority. The
// agent runs root's copy of the helper through the stored task
// platform::kHostsTask (sudo, when the agent is not root);
// when the task is missing, names another helper or configuration, or cannot
// be run, the helper first installs it with administrative rights (one
// consent prompt). The agent then waits for the helper's status file.
//
// Refreshes run one at a time: a second caller waits for the first, so each
// takes only its own run's status file. Callers that wait share the next
// run (one that began after they asked, and so reads the configuration they
// saved) and its outcome.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/records.h"

namespace zentrova::sites {

// A declined consent prompt's error (platform::DeclinedElevation) comes
// back unchanged through every step: the sites routes answer it with their
// own sentence (platform::IsDeclinedElevation tells it apart).

struct HostsTriggerTimes {
  // A run may wait its turn behind another one's hosts block, and its trust
  // step takes seconds on a fresh or busy machine: a bound shorter than the
  // helper's own would report a failure for a run that then succeeds.
  std::chrono::milliseconds wait_after_run{60'000};      // the task was fine
  std::chrono::milliseconds wait_after_install{60'000};  // it was installed or repaired
  std::chrono::milliseconds poll{250};
  std::chrono::milliseconds elevation_bound{300'000};  // the consent prompt included
};

// The whole sequence for the configuration file at `config_path`. Errors:
// "config.Path is empty", the declined prompt's, "hosts task install failed: ...",
// "hosts task repair failed (task run: ...): ...", "hosts update failed:
// <message>", or the status file's read or decoding error. An installation
// or repair runs the task itself; its run is the one waited for.
Status RefreshHostsFor(const std::filesystem::path& config_path,
                       const HostsTriggerTimes& times = {});

// RefreshHostsFor, remembering a refresh that is owed: a failure other than
// a declined prompt (which the user has just answered) leaves the marker
// file "agent/hosts_pending" in the root folder, a success removes it. The
// next change's refresh makes up for a failed one (the helper reads the
// whole configuration); RetryOwedHostsRefresh does at the agent's start.
// A marker that cannot be written or removed is logged; the refresh's own
// outcome is returned.
Status RefreshHostsOwing(const std::filesystem::path& config_path,
                         const HostsTriggerTimes& times = {});

// Remembers a refresh owed for `reason` (one line): writes the marker
// file "agent/hosts_pending" that RefreshHostsOwing and
// RetryOwedHostsRefresh read, as the agent does when a change made the
// trust stores out of date (a new local authority). Errors: the root's
// ("config.Path is empty") or the write's.
Status OweHostsRefresh(const std::filesystem::path& config_path, std::string_view reason);

// At the agent's start: when a refresh is owed, runs it (RefreshHostsOwing)
// and returns its outcome; nothing (and success) when none is. Owed: the
// marker says so, or the machine does not match `doc` (HostsMatch), as after
// an agent that ended between a saved change and the helper's run, while the
// task is in place (a mismatch alone never asks for a consent prompt).
Status RetryOwedHostsRefresh(const std::filesystem::path& config_path, const config::Config& doc,
                             const HostsTriggerTimes& times = {});

// Whether the hosts file's block maps exactly the sites' names the helper
// would write (domain::CheckHostsName, any letter case), and, when a site
// uses HTTPS, the trust store holds the local authority of the root folder
// as the helper puts it there. Unreadable files count as a mismatch.
bool HostsMatch(const std::filesystem::path& root, const config::Config& doc);

// The folder of the configuration file (the path trimmed of white space);
// "config.Path is empty" for an empty one.
Result<std::filesystem::path> ZentrovaRootFromConfigPath(const std::filesystem::path& config_path);

// Whether the stored task's definition names exactly this helper and runs
// "refresh" with this configuration file. A task that cannot be read (none,
// untrusted, malformed) fails the check.
bool ScheduledTaskOK(std::string_view task_name, const std::filesystem::path& helper,
                     const std::filesystem::path& config);

// Starts the stored task; "task run failed: ..." when it cannot be started.
Status RunScheduledTask(std::string_view task_name);

// Runs the program with administrative rights and waits for it; its own exit
// code is not examined. Errors: platform::DeclinedElevation() when the
// prompt was declined, else "elevated run failed: <error> (<output>)".
Status RunElevated(const std::filesystem::path& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds bound);

// The file's modification time; the earliest time when it cannot be
// examined (so any file found later counts as newer).
std::filesystem::file_time_type FileModTime(const std::filesystem::path& path);

// What a finished helper run reported.
struct HostsOutcome {
  bool ok = false;
  std::string message;  // on failure: its error text, else "exit code N"
};

// Polls every `poll` until the status file is newer than `before`, then
// reads `ok`, `error` and `exitCode` (keys in any letter case). A file that
// cannot be read or decoded yet (written in place, caught half-way) is read
// again until the deadline, when its last error is returned. A file whose
// `startedAt` is before `requested` is the report of a run started before
// this refresh asked for one (it may have read the configuration before the
// change being refreshed) and is passed over; a file without a readable
// `startedAt` counts. No file that counts within `limit`: not ok, "timed out
// waiting for hosts update".
Result<HostsOutcome> WaitForHostsStatus(
    const std::filesystem::path& status_path, std::filesystem::file_time_type before,
    std::chrono::milliseconds limit, std::chrono::milliseconds poll,
    std::chrono::system_clock::time_point requested = std::chrono::system_clock::time_point::min());

}  // namespace zentrova::sites
