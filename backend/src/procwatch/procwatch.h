#pragma once

// Starting a server detached and watching it: its standard error is collected
// while it runs and its end is recorded in a Monitor, from which the engines
// build the report of a server that died during start-up.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "platform/process.h"

namespace zentrova::procwatch {

// How a server's console is created on Windows (no extra flag,
// DETACHED_PROCESS, CREATE_NO_WINDOW). Every server here starts detached, in
// a session of its own and without a terminal, whatever is asked.
enum class Console { kDefault, kDetached, kNoWindow };

// What is known of a started process.
struct MonitorState {
  bool exited = false;
  // The exit code as an unsigned 32-bit value; 0 until known, and when a
  // signal ended the process.
  uint32_t exit_code = 0;
  int signal = 0;            // the signal that ended the process, 0 when it exited
  std::string stderr_lines;  // the last 20 lines of standard error, filled at the end
  // "exit status 1", "signal: killed", or the error of waiting; none for a
  // zero exit.
  std::optional<Error> wait_error;
};

// The watch record of one started process. Written once by its waiter when
// the process has ended, read from any thread. Never reset.
class Monitor {
 public:
  // A copy taken under the monitor's lock.
  MonitorState Snapshot() const;

  // Records the end: the exit status (or the error of waiting) and the last
  // 20 lines of `collected_stderr`. The first call wins; it is the waiter's.
  void RecordExit(const Result<platform::ExitStatus>& status, std::string_view collected_stderr);

 private:
  mutable Mutex mu_;
  MonitorState state_ GUARDED_BY(mu_);
};

struct Started {
  int pid = 0;
  std::shared_ptr<Monitor> monitor;
};

// Starts the program with the arguments, in `work_dir` (empty: the agent's
// own), with `env` ("KEY=VALUE"; nullopt: the agent's), standard input and
// output on /dev/null. The process is put into the job object (an error there
// is ignored: it then runs outside the job) and is watched by a thread of its
// own, which reads its standard error continuously, keeping the last 64 KiB,
// reaps it and fills the Monitor. The caller never waits for the process.
// With `user`, it runs as that account (platform::SpawnOptions::user). Its
// open-file limit is the most the system allows (the soft limit raised to
// the hard one).
// With `stdin_fd`, the program's standard input is that descriptor
// (platform::SpawnOptions::stdin_fd).
// Errors: "empty bin" for an empty path, else the start error unchanged
// ("fork/exec /x/nginx: no such file or directory").
Result<Started> StartDetached(const std::filesystem::path& exe,
                              const std::vector<std::string>& args,
                              const std::filesystem::path& work_dir,
                              const std::optional<std::vector<std::string>>& env, Console console,
                              const std::string& user = {}, int stdin_fd = -1);

// "exit code 1"; for the Windows status codes of an image that cannot be
// loaded, "exit code 3221225781 (DLL not found) - this usually means ...".
// A non-zero `signal` describes the death by that signal instead: "killed by
// signal 9 (SIGKILL)".
std::string DescribeExit(int64_t code, int signal = 0);

// The text of the error of waiting for a process that did not exit with 0,
// as Go prints it: "exit status 1", "exit status 0xc0000135" (hexadecimal
// from 65536 on), "signal: killed", "signal: aborted (core dumped)".
std::string WaitErrorText(uint32_t code, int signal = 0, bool core_dumped = false);

// The report of a process that ended during start-up, or nullopt while it
// runs (or without a monitor):
//   "nginx (pid=42) exited during startup: exit code 1\n--- nginx stderr ---\n<lines>"
// and, when it wrote nothing to standard error, the wait error in
// parentheses: "... exited during startup: exit code 3 (exit status 3)".
std::optional<Error> CrashDuringStartupError(std::string_view name, int pid,
                                             const std::shared_ptr<Monitor>& monitor);
std::optional<Error> CrashDuringStartupError(std::string_view name, int pid,
                                             const MonitorState& state);

// The last `count` lines of the text with white space trimmed from both ends,
// joined with line feeds; carriage returns inside lines stay.
std::string LastLines(std::string_view text, int count);

}  // namespace zentrova::procwatch
