#include "phpmyadmin/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/text.h"
#include "httpx/client.h"
#include "phpmyadmin/files.h"
#include "platform/files.h"
#include "platform/kill.h"
#include "platform/peer_account.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/server_traits.h"
#include "platform/session.h"
#include "platform/system.h"
#include "ports/ports.h"
#include "proc/job_object.h"

namespace zentrova::phpmyadmin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kPortSearch = 200;
constexpr milliseconds kProbeTimeout = 4s;
constexpr milliseconds kStartWait = 45s;
constexpr milliseconds kOrphanWait = 5s;
constexpr milliseconds kOrphanPoll = 250ms;
constexpr milliseconds kStopGrace = 3s;
constexpr milliseconds kPortReleaseWait = 5s;
constexpr milliseconds kPortReleasePoll = 25ms;
constexpr milliseconds kVersionBound = 5s;
// PHP's built-in server handles one request at a time per worker: with a
// few, a long import leaves the others to answer.
constexpr char kWorkers[] = "4";

// GET /index.php answers 200-399 within 4 s, redirects on this server
// followed.
bool Healthy(int64_t port) {
  const auto deadline = Clock::now() + kProbeTimeout;
  std::string target = "/index.php";
  const std::string self = fmt::format("http://127.0.0.1:{}", port);
  for (int hop = 0; hop < 10; ++hop) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    auto reply = httpx::GetLoopback(static_cast<int>(port), target, left);
    if (!reply) return false;
    if (reply->status < 300 || reply->status > 399 || reply->location.empty()) {
      return reply->status >= 200 && reply->status <= 399;
    }
    std::string next = reply->location;
    if (next.starts_with(self)) next = next.substr(self.size());
    // A redirect elsewhere is an answer of this server all the same.
    if (!next.starts_with("/")) return true;
    target = next;
  }
  return false;
}

// Whether the process is PHP's built-in server of this root's phpMyAdmin
// on 127.0.0.1:<port>.
bool IsOurServer(int pid, int64_t port, const PhpMyAdminPaths& paths) {
  const std::vector<std::string> args = platform::ProcessArguments(pid);
  const std::string listen = fmt::format("127.0.0.1:{}", port);
  const std::string app = paths.app_dir.lexically_normal().string();
  bool listens = false;
  bool serves = false;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-S" && args[i + 1] == listen) listens = true;
    if (args[i] == "-t" && fs::path(args[i + 1]).lexically_normal().string() == app) serves = true;
  }
  return listens && serves;
}

// Ends the workers of an ended server that are still around: PHP's workers
// share its process group but not its end (a server killed on its own, by
// a crash or by the agent's death, leaves them serving the port).
void EndLeftWorkers(const fs::path& root, int pgid, int64_t port) {
  auto table = platform::ListProcesses();
  if (!table) return;
  const PhpMyAdminPaths paths(root);
  for (const auto& p : *table) {
    if (p.pgid == pgid && IsOurServer(p.pid, port, paths)) {
      (void)platform::KillProcessGroup(pgid, platform::Signal::kKill);  // gone is fine
      return;
    }
  }
}

Result<int64_t> FindAvailablePort(int64_t start) {
  if (start <= 0) start = kPhpMyAdminDefaultPort;
  for (int64_t port = start; port < start + kPortSearch && port <= 65535; ++port) {
    if (ports::IsPortFree(static_cast<int>(port))) return port;
  }
  return Fail(ErrorKind::kUnavailable,
              fmt::format("could not find a free phpMyAdmin port starting at {}", start));
}

// The accounts whose connections phpMyAdmin's router answers, as the API's
// frame answers them: root, the agent's own account and the session
// account (the desktop user's browser). Any other local account is refused
// on its connection, whatever cookie it replays. Resolved at each start of
// the server.
std::vector<std::string> BrowserAccounts(const fs::path& root) {
  std::vector<unsigned> accounts = {0, platform::OwnAccount()};
  if (auto session = platform::SessionAccountFor(root); session) {
    accounts.push_back(session->uid);
  } else {
    log::Printf("warn: phpMyAdmin answers only root and the agent's account: {}",
                session.error().message());
  }
  std::ranges::sort(accounts);
  std::vector<std::string> out;
  for (unsigned a : accounts) {
    if (out.empty() || out.back() != std::to_string(a)) out.push_back(std::to_string(a));
  }
  return out;
}

std::vector<std::string> ServerEnvironment(const PhpMyAdminPaths& paths) {
  std::vector<std::string> env;
  for (auto& entry : platform::EnvironmentEntries()) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (name == "PHPRC" || name == "PHP_CLI_SERVER_WORKERS" ||
        name == kPhpMyAdminAccountsVariable) {
      continue;
    }
    env.push_back(std::move(entry));
  }
  for (const auto& variable : platform::PhpProcessVariables()) {
    const std::string_view name = std::string_view(variable).substr(0, variable.find('='));
    std::erase_if(env,
                  [&](const std::string& e) { return e.starts_with(std::string(name) + "="); });
    env.push_back(variable);
  }
  env.push_back(std::string("PHP_CLI_SERVER_WORKERS=") + kWorkers);
  env.push_back("PHPRC=" + paths.conf_dir.string());
  env.push_back(std::string(kPhpMyAdminAccountsVariable) + "=" +
                Join(BrowserAccounts(paths.root), ","));
  return env;
}

}  // namespace

// A started server and the signal of its end, which a watcher thread raises.
struct Service::Process {
  int pid = 0;
  Mutex mu;
  CondVar ended_cv{mu};
  bool ended GUARDED_BY(mu) = false;

  bool Ended() {
    MutexLock lock(mu);
    return ended;
  }
  // Waits up to `bound` for the end; true when it came.
  bool WaitEnded(milliseconds bound) {
    MutexLock lock(mu);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!ended) {
      if (!ended_cv.WaitUntil(deadline)) return ended;
    }
    return true;
  }
};

Service::Service(config::Store& config) : config_(config) {}

// The server, if one runs, ends with the job or the clean-up's ShutDown.
Service::~Service() = default;

fs::path Service::Root() const { return config_.AppRoot(); }

bool Service::ServingLocked() {
  if (!process_ || port_ <= 0) return false;
  if (Healthy(port_)) return true;
  return !process_->Ended() && ports::PidByPort(static_cast<int>(port_)) == process_->pid;
}

// Ends the recorded server and forgets it. PHP's workers share the server's
// process group, which is ended with it.
Status Service::StopLocked() {
  Status result;
  if (process_ && !process_->Ended()) {
    result = platform::KillProcessGroup(process_->pid, platform::Signal::kTerminate);
    if (result && !process_->WaitEnded(kStopGrace)) {
      result = platform::KillProcessGroup(process_->pid, platform::Signal::kKill);
      if (result && !process_->WaitEnded(kStopGrace)) {
        result = Fail(ErrorKind::kTimeout,
                      fmt::format("phpMyAdmin runtime (PID {}) did not end", process_->pid));
      }
    }
  }
  // The server's port is known only once it answered; a start that failed
  // left no port to search the workers by.
  if (process_ && port_ > 0) EndLeftWorkers(Root(), process_->pid, port_);
  process_.reset();
  port_ = 0;
  started_ = {};
  return result;
}

// Starts the server on `port` and waits until it answers.
Status Service::StartLocked(int64_t port) {
  const fs::path root = Root();
  const PhpMyAdminPaths paths(root);
  if (auto s = EnsurePhpMyAdminPhpIni(root); !s) {
    return Fail(std::move(s.error()).Wrap("ensure phpMyAdmin php.ini"));
  }
  std::error_code ec;
  if (!fs::exists(paths.php, ec)) {
    return Fail(ErrorKind::kNotFound, "phpMyAdmin runtime " + paths.php.filename().string() +
                                          " not found under " + paths.php.string());
  }
  if (!fs::exists(paths.index_php, ec)) {
    return Fail(ErrorKind::kNotFound, "phpMyAdmin 5 not found under " + paths.app_dir.string());
  }
  if (auto s = EnsurePhpMyAdminRouter(root); !s) {
    return Fail(std::move(s.error()).Wrap("write phpMyAdmin router"));
  }
  if (auto s = platform::MakeDirs(root / "logs"); !s) return s;
  // A new server starts with no browser let in: the sessions of an earlier
  // one, and keys no browser used, are void.
  if (auto s = DropPhpMyAdminAccess(root); !s) return s;

  platform::SpawnOptions options;
  options.program = paths.php;
  options.args = {"-c",
                  paths.php_ini.string(),
                  "-S",
                  fmt::format("127.0.0.1:{}", port),
                  "-t",
                  paths.app_dir.string(),
                  paths.router.string()};
  options.work_dir = paths.runtime_dir;
  options.env = ServerEnvironment(paths);
  options.stdout_file = paths.runtime_log;
  options.stderr_file = paths.error_log;
  // Its own account, not the servers' one every site's PHP runs as: the
  // database password it reads must stay out of the sites' reach.
  options.user = platform::ServiceUser(platform::ServiceAccount::kPhpMyAdmin);
  auto child = platform::Spawn(options);
  if (!child) return Fail(std::move(child.error()).Wrap("start phpMyAdmin runtime"));
  if (auto s = proc::AssignPIDToJob(child->pid); !s) {
    log::Printf("warn: failed to assign phpMyAdmin runtime to job object: {}", s.error().message());
  }
  auto process = std::make_shared<Process>();
  process->pid = child->pid;
  std::thread([process] {
    (void)platform::WaitChild(process->pid);  // the end is all that matters here
    MutexLock lock(process->mu);
    process->ended = true;
    process->ended_cv.SignalAll();
  }).detach();
  process_ = process;

  // PHP listens within milliseconds; phpMyAdmin's first page takes longer.
  const auto deadline = Clock::now() + kStartWait;
  const auto fast_until = Clock::now() + 2s;
  for (;;) {
    if (Healthy(port)) break;
    const milliseconds poll = Clock::now() < fast_until ? 25ms : 250ms;
    if (process->WaitEnded(poll)) {
      (void)StopLocked();  // it has ended; only the record goes
      return Fail(ErrorKind::kInternal,
                  fmt::format("phpMyAdmin process exited before it started responding on port "
                              "{} - check phpmyadmin-runtime-error.log",
                              port));
    }
    if (Clock::now() >= deadline) {
      (void)StopLocked();  // the reported failure is the time-out, not the stop
      return Fail(
          ErrorKind::kTimeout,
          fmt::format("phpMyAdmin didn't respond on port {} within {} - this can happen "
                      "on the first run while antivirus scans {}; try opening it again",
                      port, text::FormatDuration(kStartWait), paths.php.filename().string()));
    }
  }
  port_ = port;
  started_ = std::chrono::system_clock::now();
  return {};
}

Result<int64_t> Service::EnsureLocked() {
  if (shut_down_) return Fail(ErrorKind::kUnavailable, "the agent is shutting down");
  const fs::path root = Root();
  auto file = ReadPhpMyAdminServersFile(root);
  if (!file) return Fail(std::move(file.error()));
  const int64_t saved = file->runtime.port;
  if (process_) {
    if (ServingLocked()) return port_;
    (void)StopLocked();  // a server that no longer serves is replaced either way
  }
  auto port = FindAvailablePort(saved);
  if (!port) return Fail(std::move(port.error()));
  if (auto s = StartLocked(*port); !s) return Fail(std::move(s.error()));
  if (*port != saved) {
    Status s = EditPhpMyAdminServersFile(root, [&](PhpMyAdminServersFile& f) -> Result<bool> {
      f.runtime.port = *port;
      return true;
    });
    if (!s) {
      (void)StopLocked();  // the save's failure is the one reported
      return Fail(std::move(s.error()));
    }
  }
  return *port;
}

boost::json::object ToJson(const PhpMyAdminStatus& status) {
  boost::json::object o;
  o["running"] = status.running;
  if (status.port != 0) o["port"] = status.port;
  if (!status.php_version.empty()) o["phpVersion"] = status.php_version;
  o["startedAt"] = status.started_at ? text::FormatRFC3339(*status.started_at, text::Zone::kLocal,
                                                           text::Precision::kNanos)
                                     : std::string("0001-01-01T00:00:00Z");
  o["needsRestart"] = status.needs_restart;
  o["phpIniPath"] = status.php_ini_path;
  o["configIncPath"] = status.config_inc_path;
  o["runtimeLogPath"] = status.runtime_log_path;
  o["errorLogPath"] = status.error_log_path;
  o["uploadsDir"] = status.uploads_dir;
  return o;
}

Result<PhpMyAdminOpening> Service::Prepare(const config::Config& doc, std::string_view db_id) {
  MutexLock prepare(prepare_mu_);
  const fs::path root = Root();
  if (auto s = EnsurePhpMyAdminFiles(root); !s) return Fail(std::move(s.error()));
  if (auto s = EnsurePhpMyAdminPhpIni(root); !s) return Fail(std::move(s.error()));
  if (auto s = EnsurePhpMyAdminConfig(root); !s) return Fail(std::move(s.error()));
  auto server = WritePhpMyAdminServerConfig(root, doc, db_id);
  if (!server) return Fail(std::move(server.error()));
  auto port = Ensure();
  if (!port) return Fail(std::move(port.error()));
  return PhpMyAdminOpening{*server, *port};
}

Result<int64_t> Service::Ensure() {
  MutexLock lock(service_mu_);
  return EnsureLocked();
}

Result<int64_t> Service::Restart() {
  // Each step's time goes to the log: a restart that takes long says where.
  auto since = [last = Clock::now()]() mutable {
    const auto now = Clock::now();
    const auto ms = std::chrono::duration_cast<milliseconds>(now - last).count();
    last = now;
    return ms;
  };
  MutexLock lock(service_mu_);
  const auto locked = since();
  const int64_t port = port_;
  if (auto s = StopLocked(); !s) {
    log::Printf("warn: phpMyAdmin restart: {}", s.error().message());
  }
  const auto stopped = since();
  // PHP's workers hold the listening socket too and leave it a moment after
  // the server has ended: the new server takes the same port once they
  // have, else the port search would move it on at every restart.
  if (port > 0) {
    const auto deadline = Clock::now() + kPortReleaseWait;
    while (!ports::IsPortFree(static_cast<int>(port)) && Clock::now() < deadline) {
      std::this_thread::sleep_for(kPortReleasePoll);
    }
  }
  log::Printf("phpMyAdmin restart: lock {} ms, stop {} ms, port {} ms", locked, stopped, since());
  auto started = EnsureLocked();
  log::Printf("phpMyAdmin restart: start {} ms{}", since(), started ? "" : " (failed)");
  return started;
}

Status Service::Stop() {
  MutexLock lock(service_mu_);
  return StopLocked();
}

Status Service::ShutDown() {
  MutexLock lock(service_mu_);
  shut_down_ = true;
  return StopLocked();
}

PhpMyAdminStatus Service::GetStatus() {
  PhpMyAdminStatus status;
  std::chrono::system_clock::time_point started;
  {
    MutexLock lock(service_mu_);
    status.running = ServingLocked();
    status.port = port_;
    started = started_;
  }
  const PhpMyAdminPaths paths(Root());
  platform::SpawnOptions probe;
  probe.program = paths.php;
  probe.args = {"-n", "-r", "echo PHP_VERSION;"};
  probe.work_dir = paths.runtime_dir;
  if (auto ran = platform::RunCommand(probe, kVersionBound);
      ran && ran->status.code == 0 && !ran->status.signaled()) {
    status.php_version = std::string(TrimSpace(ran->out));
  }
  status.php_ini_path = paths.php_ini.string();
  status.config_inc_path = paths.config.string();
  status.runtime_log_path = paths.runtime_log.string();
  status.error_log_path = paths.error_log.string();
  status.uploads_dir = paths.uploads_dir.string();
  if (status.running) {
    status.started_at = started;
    std::error_code ec;
    const auto modified = fs::last_write_time(paths.php_ini, ec);
    if (!ec) {
      const auto modified_sys = std::chrono::file_clock::to_sys(modified);
      status.needs_restart = modified_sys > started;
    }
  }
  return status;
}

Status Service::AutoStartIfInitialized() {
  MutexLock prepare(prepare_mu_);
  const fs::path root = Root();
  if (auto s = MigratePhpMyAdminState(root); !s) return s;
  auto file = ReadPhpMyAdminServersFile(root);
  if (!file) return Fail(std::move(file.error()));
  if (!file->runtime.initialized) return {};
  if (auto s = EnsurePhpMyAdminPhpIni(root); !s) return s;
  if (auto s = EnsurePhpMyAdminConfig(root); !s) return s;
  auto port = Ensure();
  if (!port) return Fail(std::move(port.error()));
  return {};
}

Status Service::StopOrphanedRuntime() {
  const fs::path root = Root();
  // A failed move (phpMyAdmin's account missing, a file of the wrong kind)
  // must not keep an orphan on the port: the preparation reports it again.
  if (auto s = MigratePhpMyAdminState(root); !s) {
    log::Printf("warn: phpMyAdmin state: {}", s.error().message());
  }
  auto file = ReadPhpMyAdminServersFile(root);
  if (!file) return {};
  const int64_t port = file->runtime.port;
  // Nothing of ours listens where a loopback listener can be opened (ours
  // listens on the loopback address or on every address); the check costs
  // a bind, where asking who listens reads the system's socket tables.
  if (ports::IsPortFree(static_cast<int>(port))) return {};
  const ports::PortUser holder = ports::WhoUsesPort(static_cast<int>(port));
  if (holder.pid <= 0 || ToLower(holder.name).find("php") == std::string::npos) return {};
  if (!IsOurServer(holder.pid, port, PhpMyAdminPaths(root))) {
    log::Printf("leaving {} (PID {}) on phpMyAdmin's port {}: not this root's phpMyAdmin",
                holder.name, holder.pid, port);
    return {};
  }
  log::Printf("stopping orphaned phpMyAdmin runtime on port {}: PID {} ({})", port, holder.pid,
              holder.name);
  // Workers whose server is gone are nobody's children: they go with their
  // group, looked up before the holder ends.
  const auto holder_info = platform::ReadProcess(holder.pid);
  (void)platform::KillProcessTree(holder.pid, 1s);  // the port wait below tells the outcome
  if (holder_info) EndLeftWorkers(root, holder_info->pgid, port);
  const auto deadline = Clock::now() + kOrphanWait;
  while (!ports::IsPortFree(static_cast<int>(port)) && Clock::now() < deadline) {
    std::this_thread::sleep_for(kOrphanPoll);
  }
  return {};
}

}  // namespace zentrova::phpmyadmin
