#include "procwatch/procwatch.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"
#include "proc/job_object.h"

namespace zentrova::procwatch {
namespace {

// Only the last lines are ever read, but a server may write a great deal
// while it runs: keep a bounded tail.
constexpr size_t kStderrTailBytes = 64 * 1024;
constexpr int kStderrLines = 20;
// How long output is awaited after the process has ended, when processes it
// left behind still hold its standard error.
constexpr auto kDrainBound = std::chrono::milliseconds(200);

class Tail {
 public:
  void Append(std::string_view chunk) {
    text_.append(chunk);
    // Trim in batches, not on every chunk.
    if (text_.size() > 2 * kStderrTailBytes) text_.erase(0, text_.size() - kStderrTailBytes);
  }
  std::string_view text() const {
    std::string_view all = text_;
    return all.size() > kStderrTailBytes ? all.substr(all.size() - kStderrTailBytes) : all;
  }

 private:
  std::string text_;
};

void Watch(platform::Child child, const std::shared_ptr<Monitor>& monitor) {
  Tail tail;
  platform::WatchChild(
      std::move(child), [&](std::string_view chunk) { tail.Append(chunk); },
      [&](const Result<platform::ExitStatus>& status) { monitor->RecordExit(status, tail.text()); },
      kDrainBound);
}

}  // namespace

MonitorState Monitor::Snapshot() const {
  MutexLock lock(mu_);
  return state_;
}

void Monitor::RecordExit(const Result<platform::ExitStatus>& status,
                         std::string_view collected_stderr) {
  std::string lines = LastLines(collected_stderr, kStderrLines);
  MutexLock lock(mu_);
  if (state_.exited) return;
  state_.exited = true;
  state_.stderr_lines = std::move(lines);
  if (!status) {
    state_.wait_error = status.error();
    return;
  }
  state_.exit_code = static_cast<uint32_t>(status->code);
  state_.signal = status->signal;
  if (status->code != 0 || status->signaled()) {
    state_.wait_error = Error(ErrorKind::kInternal,
                              WaitErrorText(state_.exit_code, status->signal, status->core_dumped));
  }
}

Result<Started> StartDetached(const std::filesystem::path& exe,
                              const std::vector<std::string>& args,
                              const std::filesystem::path& work_dir,
                              const std::optional<std::vector<std::string>>& env, Console console,
                              const std::string& user, int stdin_fd) {
  (void)console;  // every child is detached here
  if (exe.empty()) return Fail(ErrorKind::kBadInput, "empty bin");

  platform::SpawnOptions options;
  options.program = exe;
  options.args = args;
  options.work_dir = work_dir;
  options.env = env;
  options.stderr_mode = platform::StderrMode::kPipe;
  options.lifetime = platform::Lifetime::kEndsWithAgent;
  // Apache holds two log files per site, nginx, php-cgi and MariaDB a
  // descriptor per client: a login session's 1,024 is met at a few hundred.
  options.open_files = platform::OpenFiles::kMostAllowed;
  options.user = user;
  options.stdin_fd = stdin_fd;
  // Into the job before the server runs: an agent killed at any moment
  // leaves none of its processes behind.
  options.on_started = [&exe](int pid) {
    if (auto s = proc::AssignPIDToJob(pid); !s) {
      // The server runs all the same, but the agent's exit will not end it.
      log::Printf("warn: {} (PID {}) runs outside the agent's job: {}", exe.string(), pid,
                  s.error().message());
    }
  };
  auto child = platform::Spawn(options);
  if (!child) return Fail(child.error());
  int pid = child->pid;

  auto monitor = std::make_shared<Monitor>();
  try {
    // Detached on purpose: the waiter belongs to the server process, not to
    // a caller. It shares the Monitor, owns the pipe and ends when the server
    // has ended (and its left-behind processes have closed the pipe); the
    // job's close at the agent's clean-up ends the server at the latest.
    std::thread(Watch, std::move(*child), monitor).detach();
  } catch (const std::system_error& e) {
    // Unwatched, the process could not be reaped nor its pipe drained. The
    // kill cannot be refused for a child's own group, and the wait only
    // reaps: the failure to answer with is the watcher's.
    (void)platform::KillProcessGroup(pid, platform::Signal::kKill);
    (void)platform::WaitChild(pid);
    return Fail(ErrorKind::kInternal, std::string("watch process: ") + e.what());
  }
  return Started{pid, std::move(monitor)};
}

}  // namespace zentrova::procwatch
