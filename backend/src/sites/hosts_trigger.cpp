/*
 * Gets an elevated helper to bring the hosts file in line with the configured sites, and learns
 * the result from a status file in the agent folder. A refresh derives the root folder from the
 * configuration path, joins or starts a shared run, starts the stored task, or installs it with
 * elevation when it is absent, differs or fails to start, then polls for the report. Reports from
 * older runs are told apart by file time and start time, so both marks are taken before anything
 * is started. A failure other than a declined prompt leaves a marker file, which a later retry
 * acts on, as it does on a mismatch between files and sites.
 */
#include "sites/hosts_trigger.h"

#include <algorithm>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "base/domain.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/shared_runs.h"
#include "base/strings.h"
#include "base/text.h"
#include "platform/elevation.h"
#include "platform/files.h"
#include "platform/hosts.h"
#include "platform/paths.h"
#include "platform/tasks.h"
#include "platform/trust.h"

namespace zentrova::sites {
namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

constexpr char kAgentFolder[] = "agent";
constexpr char kHelperName[] = "zentrova-hosts";
constexpr char kStatusFile[] = "hosts_last_run.json";
// Its presence is what the retry tests; the text inside is just the reason.
constexpr char kOwedFile[] = "hosts_pending";
constexpr char kConfigFile[] = "Zentrova.yaml";

// One refresh at a time: two runs close together would each take the first
// newer status file as their own.
Mutex& RefreshMutex() {
  static Mutex mu;
  return mu;
}

// Refreshes of one root folder asked at once share runs (a run that began
// after a caller asked reads the configuration that caller saved).
SharedRuns<fs::path>& Refreshes() {
  static auto* runs = new SharedRuns<fs::path>;  // never destroyed: used until exit
  return *runs;
}

std::vector<std::string> InstallArgs(const fs::path& config) {
  return {"task-install", "--config", config.string()};
}

// A value of the status file, decoded as its type requires.
Result<HostsOutcome> DecodeStatus(const boost::json::object& doc) {
  // Absent or null fields keep these defaults, so an empty object decodes as a failed run with the
  // message "exit code 0".
  bool ok = false;
  std::string error;
  int64_t exit_code = 0;
  if (const auto* v = json::Find(doc, "ok"); v && !v->is_null()) {
    if (!v->is_bool()) return Fail(ErrorKind::kBadInput, "status file: ok is not a boolean");
    ok = v->get_bool();
  }
  if (const auto* v = json::Find(doc, "error"); v && !v->is_null()) {
    if (!v->is_string()) return Fail(ErrorKind::kBadInput, "status file: error is not text");
    error = std::string(v->get_string());
  }
  if (const auto* v = json::Find(doc, "exitCode"); v && !v->is_null()) {
    if (v->is_int64()) {
      // A JSON integer may be held signed or unsigned; the bound on the unsigned case keeps the
      // cast from overflowing. A number written as 3.0 is a double and is refused.
      exit_code = v->get_int64();
    } else if (v->is_uint64() && v->get_uint64() <= INT64_MAX) {
      exit_code = static_cast<int64_t>(v->get_uint64());
    } else {
      return Fail(ErrorKind::kBadInput, "status file: exitCode is not an integer");
    }
  }
  // Success drops any error text or exit code in the file. Otherwise the error text wins over the
  // code: ok false with exitCode 3 and no error gives "exit code 3".
  if (ok) return HostsOutcome{.ok = true};
  if (error.empty()) error = "exit code " + std::to_string(exit_code);
  return HostsOutcome{.ok = false, .message = std::move(error)};
}

// Paths compared as the helper stores them: it records its own path with
// links resolved.
bool SamePath(const fs::path& a, const fs::path& b) {
  auto canonical = [](const fs::path& p) {
    std::error_code ec;
    // Resolves links in the part of the path that exists and normalises the rest, so a file not
    // there yet can still be compared. On an error the comparison is by spelling alone.
    fs::path c = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : c;
  };
  return canonical(a) == canonical(b);
}

}  // namespace

// The root is the folder that holds the configuration: "/srv/z/Zentrova.yaml" gives "/srv/z", a
// bare "Zentrova.yaml" gives ".", and a blank path is an error.
Result<fs::path> ZentrovaRootFromConfigPath(const fs::path& config_path) {
  std::string_view path = TrimSpace(config_path.native());
  if (path.empty()) return Fail(ErrorKind::kInternal, "config.Path is empty");
  fs::path dir = fs::path(path).parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// An unreadable task, another program or another configuration all count as not in place, which
// sends RefreshOnce to the elevated install. The arguments may stand in any order.
bool ScheduledTaskOK(std::string_view task_name, const fs::path& helper, const fs::path& config) {
  auto task = platform::ReadTask(task_name);
  if (!task) return false;
  if (!SamePath(task->program, helper)) return false;
  const auto& args = task->args;
  bool refresh = std::find(args.begin(), args.end(), "refresh") != args.end();
  bool names_config = std::any_of(args.begin(), args.end(),
                                  [&](const std::string& arg) { return SamePath(arg, config); });
  return refresh && names_config;
}

// Success is not yet the result of the refresh: RefreshOnce still waits for the status file.
Status RunScheduledTask(std::string_view task_name) {
  if (auto s = platform::RunTask(task_name); !s) return Fail(s.error().Wrap("task run failed"));
  return {};
}

Status RunElevated(const fs::path& program, const std::vector<std::string>& args,
                   std::chrono::milliseconds bound) {
  auto run = platform::RunElevated(program, args, bound);
  if (!run) return Fail(run.error().Wrap("elevated run failed"));
  switch (run->outcome) {
    case platform::ElevationOutcome::kRan:
      return {};
    case platform::ElevationOutcome::kDeclined:
      // Kept as its own error, without the "elevated run failed" prefix, because callers test for
      // a refusal and treat it differently from a failure.
      return Fail(platform::DeclinedElevation());
    case platform::ElevationOutcome::kFailed:
      break;
  }
  std::string how = run->status.signaled() ? "signal " + std::to_string(run->status.signal)
                                           : "exit status " + std::to_string(run->status.code);
  return Fail(ErrorKind::kInternal, "elevated run failed: " + how + " (" + run->output + ")");
}

fs::file_time_type FileModTime(const fs::path& path) {
  std::error_code ec;
  auto t = fs::last_write_time(path, ec);
  // A missing file counts as the oldest possible, so the first status file ever written is newer
  // than the mark.
  if (ec) return fs::file_time_type::min();
  return t;
}

// When the run that wrote the status started; nullopt when it does not say.
std::optional<std::chrono::system_clock::time_point> StartedAt(const boost::json::object& doc) {
  const auto* v = json::Find(doc, "startedAt");
  if (!v || !v->is_string()) return std::nullopt;
  return text::ParseRFC3339(std::string_view(v->get_string()));
}

Result<HostsOutcome> WaitForHostsStatus(const fs::path& status_path, fs::file_time_type before,
                                        std::chrono::milliseconds limit,
                                        std::chrono::milliseconds poll,
                                        std::chrono::system_clock::time_point requested) {
  // The deadline uses the steady clock, so a change of the system time cannot stretch or cut the
  // wait; `requested` is wall time because it is compared with a time written in the file.
  auto deadline = steady_clock::now() + limit;
  std::optional<Error> last_error;
  while (steady_clock::now() < deadline) {
    if (auto modified = FileModTime(status_path); modified > before) {
      auto text = platform::ReadFile(status_path);
      if (!text) {
        // Not final: the file is read again at the next poll, since `before` stays as it was. The
        // error is returned if it still stands at the deadline.
        last_error = text.error();
      } else if (auto doc = json::ParseObject(*text); !doc) {
        last_error = doc.error();
      } else if (auto started = StartedAt(*doc); started && *started < requested) {
        // Raising the mark keeps this report from being read again, and clearing the error lets a
        // later timeout be reported as one.
        before = modified;  // an earlier run's report: wait for ours
        last_error.reset();
      } else {
        // A report without a usable start time is accepted on its file time alone. A field of the
        // wrong type ends the wait at once.
        return DecodeStatus(*doc);
      }
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    // Sleeps no longer than the time left: with 30 ms to go and a poll of 200 ms it sleeps 30.
    // `poll` must not be negative, as clamp needs ordered bounds.
    std::this_thread::sleep_for(std::clamp(left, std::chrono::milliseconds(0), poll));
  }
  if (last_error) return Fail(*last_error);
  return HostsOutcome{.ok = false, .message = "timed out waiting for hosts update"};
}

namespace {

// One run of the whole sequence; RefreshMutex held.
Status RefreshOnce(const fs::path& root, const HostsTriggerTimes& times) {
  fs::path helper = root / kAgentFolder / platform::ExecutableName(kHelperName);
  fs::path status_path = root / kAgentFolder / kStatusFile;
  fs::path config = root / kConfigFile;

  // Read before the task is started: taken later, it could already be the time of our own report,
  // and the wait would then run out.
  auto before = FileModTime(status_path);
  // Runs started before this point may have read the configuration before
  // the change this refresh is for.
  auto requested = std::chrono::system_clock::now();

  // The elevated installation runs the task it stored: that run is the one
  // waited for, so a change never starts a second one that would only queue
  // behind it.
  bool repaired = false;
  // The task runs root's copy of the helper, never the one in agent/, which
  // the user's account may replace; that one only asks for the repair.
  if (!ScheduledTaskOK(platform::kHostsTask, platform::TaskProgramPath(platform::kHostsHelper),
                       config)) {
    if (auto s = RunElevated(helper, InstallArgs(config), times.elevation_bound); !s) {
      if (platform::IsDeclinedElevation(s.error())) return s;
      return Fail(s.error().Wrap("hosts task install failed"));
    }
    repaired = true;
  } else if (auto run = RunScheduledTask(platform::kHostsTask); !run) {
    // The task looked right but would not start, so it is installed anew. If that fails too, the
    // error carries both messages and the kind of the second.
    if (auto s = RunElevated(helper, InstallArgs(config), times.elevation_bound); !s) {
      if (platform::IsDeclinedElevation(s.error())) return s;
      return Fail(s.error().kind(), "hosts task repair failed (task run: " + run.error().message() +
                                        "): " + s.error().message());
    }
    repaired = true;
  }

  // An installation has its own limit, as its run is started by the installer and not by
  // RunScheduledTask.
  auto limit = repaired ? times.wait_after_install : times.wait_after_run;
  auto outcome = WaitForHostsStatus(status_path, before, limit, times.poll, requested);
  if (!outcome) return Fail(outcome.error());
  if (!outcome->ok) return Fail(ErrorKind::kInternal, "hosts update failed: " + outcome->message);
  return {};
}

}  // namespace

Status RefreshHostsFor(const fs::path& config_path, const HostsTriggerTimes& times) {
  auto root = ZentrovaRootFromConfigPath(config_path);
  if (!root) return Fail(root.error());
  // The function borrows `root` and `times` from this call, so it must not be run after this call
  // returns.
  return Refreshes().Run(*root, RefreshMutex(),
                         [&root, &times] { return RefreshOnce(*root, times); });
}

Status OweHostsRefresh(const fs::path& config_path, std::string_view reason) {
  auto root = ZentrovaRootFromConfigPath(config_path);
  if (!root) return Fail(root.error());
  return platform::WriteFileAtomic(*root / kAgentFolder / kOwedFile, std::string(reason) + "\n");
}

// The caller gets the result of the refresh itself; trouble with the marker is just logged. A
// declined prompt neither writes nor removes the marker, so an earlier debt stays.
Status RefreshHostsOwing(const fs::path& config_path, const HostsTriggerTimes& times) {
  Status refreshed = RefreshHostsFor(config_path, times);
  auto root = ZentrovaRootFromConfigPath(config_path);
  if (!root) return refreshed;
  const fs::path owed = *root / kAgentFolder / kOwedFile;
  if (refreshed) {
    std::error_code ec;
    // Removing a file that is not there sets no error, so the usual case without a marker logs
    // nothing.
    fs::remove(owed, ec);
    if (ec) log::Printf("warn: hosts: remove {}: {}", owed.string(), ec.message());
  } else if (!platform::IsDeclinedElevation(refreshed.error())) {
    if (auto s = OweHostsRefresh(config_path, refreshed.error().message()); !s) {
      log::Printf("warn: hosts: remember the owed refresh: {}", s.error().message());
    }
  }
  return refreshed;
}

bool HostsMatch(const fs::path& root, const config::Config& doc) {
  std::set<std::string> want;
  bool https = false;
  for (const auto& site : doc.sites) {
    https = https || site.ssl.enabled;
    for (const auto& written : site.domains) {
      std::string name(TrimSpace(written));
      // Names that fail the check are left out, so they cannot cause a lasting mismatch. Lower
      // case and the set make "Shop.test" and "shop.test" one name.
      if (!name.empty() && domain::CheckHostsName(name)) want.insert(ToLower(name));
    }
  }
  auto text = platform::ReadFile(platform::HostsFilePath());
  if (!text) return false;
  std::set<std::string> have;
  const size_t start = text->find(domain::kHostsBlockStart);
  // The end mark is searched for from the start mark on, so one standing earlier is ignored.
  // Without a start mark `end` is npos too, and the block counts as absent.
  const size_t end = start == std::string::npos ? start : text->find(domain::kHostsBlockEnd, start);
  if (end != std::string::npos) {
    for (const auto& line : Split(std::string_view(*text).substr(start, end - start), '\n')) {
      const auto fields = Fields(line);
      if (fields.size() >= 2 && fields[0] == "127.0.0.1") have.insert(ToLower(fields[1]));
    }
  } else if (!want.empty()) {
    // With no names wanted, an absent block is a match.
    return false;
  }
  // Equality works both ways: a name left in the block after its site was removed is a mismatch,
  // just as a missing one is.
  if (have != want) return false;
  if (!https) return true;
  auto ca = platform::ReadFile(root / "certs" / "ca" / "zentrova-root-ca.pem");
  auto trusted = platform::ReadFile(platform::TrustStoreDir() / "zentrova-root-ca.crt");
  // Reached when some site uses SSL. A certificate unreadable in either place is a mismatch;
  // whitespace around the text is not.
  return ca && trusted && TrimSpace(*ca) == TrimSpace(*trusted);
}

Status RetryOwedHostsRefresh(const fs::path& config_path, const config::Config& doc,
                             const HostsTriggerTimes& times) {
  auto root = ZentrovaRootFromConfigPath(config_path);
  if (!root) return Fail(root.error());
  std::error_code ec;
  // Links are not followed, so a symbolic link under this name does not count as a marker; nor
  // does a missing file.
  const bool marked = fs::is_regular_file(fs::symlink_status(*root / kAgentFolder / kOwedFile, ec));
  // A mismatch alone asks for no consent prompt: it is made up for when the
  // task is in place to run the helper without one.
  if (!marked &&
      (HostsMatch(*root, doc) ||
       !ScheduledTaskOK(platform::kHostsTask, platform::TaskProgramPath(platform::kHostsHelper),
                        config_path))) {
    return {};
  }
  if (!marked) log::Print("hosts: the hosts file or the trust store differs from the sites");
  // Also clears the marker on success or renews it on failure. With a marker set, the task was not
  // checked first, so this may bring up a consent prompt.
  return RefreshHostsOwing(config_path, times);
}

}  // namespace zentrova::sites
