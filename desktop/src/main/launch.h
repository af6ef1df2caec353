#pragma once

// Starting programs that outlive the desktop program: the agent (as this
// program's own account, watched while it starts up), the update
// installer (directly, or as root through the elevation program) and the
// desktop's opener for paths and addresses. Every
// program started here gets only descriptors 0-2 of this program, so the
// web engine's sockets and shared memory never outlive it. Thread-safe: the
// functions may run on any thread; a WatchedProgram is used by one thread.

#include <QString>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "main/status.h"

namespace zentrova::desktop {

// The soft limit on open descriptors (bounded), read before a fork for
// CloseOnExecFrom3.
int DescriptorLimit();

// Marks every descriptor from 3 up close-on-exec, so a program exec'd next
// gets only 0-2. Async-signal-safe: runs in forked children; walks up to
// `limit` where the kernel lacks close_range's close-on-exec mode.
void CloseOnExecFrom3(int limit);

// Starts `program` with `args` (each one argument, never through a shell) in
// `work_dir`, detached: its own session, standard streams on /dev/null, no
// other descriptor of this program, not awaited, outliving this program.
// The error is strerror's text for a failed chdir or exec.
Status StartDetached(const std::filesystem::path& program, const std::filesystem::path& work_dir,
                     const std::vector<std::string>& args);

// Starts `program` with `args` in `work_dir` as root, detached: through the
// elevation program ($ZENTROVA_ELEVATE when set, an absolute path; else
// /usr/bin/pkexec, which asks the user) and start-stop-daemon, which starts
// it in the background and returns. Returns once it has started, or the user
// declined. Nothing of this program passes to the prompt or the program.
// Errors, with `what` naming the program: "<what> start declined" (the user
// declined), "Failed to start <what>: pkexec did not start" (no elevation
// here), "Failed to start <what>: no answer at the prompt" (5 minutes),
// "Failed to start <what>: exit code <n>".
Status StartElevatedDetached(const std::filesystem::path& program,
                             const std::filesystem::path& work_dir,
                             const std::vector<std::string>& args, const std::string& what);

// Opens `target` (a path or an address) with the desktop's opener, xdg-open
// found on PATH, in a session of its own with standard input and output on
// /dev/null: what it starts (a file manager, a browser) may outlive this
// program and holds none of its other descriptors, so the web engine's
// helpers end with this program. `done` is called once, on the GUI thread:
// success when the opener ended with 0 or still runs after 1.5 s, else
// "cannot open <target>: xdg-open exited with 4: <its last error line>",
// "cannot open <target>: no opener (xdg-open is not installed)". GUI thread
// only.
void OpenWithDesktop(const QString& target, const std::function<void(const Status&)>& done);

// A program started as this program's own account and watched while it
// starts up: its own session, standard input and output on /dev/null,
// standard error on a pipe read here, no other descriptor of this program.
// It is this program's child. When the object ends, a detached thread takes
// the pipe and the child over: it reads the pipe until it closes (the
// program's writes never block, never fail while this program runs) and
// then collects the exit, so the program never lingers as a zombie; it
// outlives this program like a StartDetached one. Move-only.
class WatchedProgram {
 public:
  // Starts `program` with `args` (never through a shell) in `work_dir`. The
  // error is "<program>: <strerror's text>" for a failed chdir or exec.
  static Result<WatchedProgram> Start(const std::filesystem::path& program,
                                      const std::filesystem::path& work_dir,
                                      const std::vector<std::string>& args);

  WatchedProgram(WatchedProgram&& other) noexcept;
  WatchedProgram& operator=(WatchedProgram&&) = delete;
  ~WatchedProgram();

  // How the program ended ("exit code 3", "signal 9 (Killed)"), or none
  // while it runs. Once ended, what it wrote is read until the pipe closes
  // (at most 1 s), so LastLines has all of it.
  std::optional<std::string> Ended();

  // The last `count` non-empty lines the program wrote to standard error
  // (the last 16 KiB are kept; a line longer than 400 bytes is cut there).
  std::vector<std::string> LastLines(size_t count);

 private:
  WatchedProgram(int pid, int stderr_fd) : pid_(pid), stderr_fd_(stderr_fd) {}
  // Appends what the pipe holds now (waits up to `wait_ms` for more, until
  // it closes); closes it at its end.
  void ReadOutput(int wait_ms);

  int pid_ = -1;        // -1 once collected
  int stderr_fd_ = -1;  // read end, non-blocking; -1 once closed
  std::string ended_;   // Ended()'s text once collected
  std::string output_;  // the tail of standard error
};

}  // namespace zentrova::desktop
