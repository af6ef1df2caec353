#pragma once

// Starting child processes. Every child:
//  - starts in a session and process group of its own (setsid), so a
//    terminal's Ctrl+C does not reach it and its whole group can be ended;
//  - has standard input and output on /dev/null (RunCommand collects the
//    output and may feed standard input from memory), standard error on
//    /dev/null or on a pipe the caller drains;
//  - gets default signal handling and an empty signal mask;
//  - inherits no other descriptor of ours (everything above 2 is closed in the
//    child before exec), so servers never hold the agent's sockets;
//  - is started with an argument vector, never through a shell.
// Children that end with the agent are forked from one long-lived spawner
// thread with PR_SET_PDEATHSIG, so they get SIGKILL when the agent dies for any
// reason, even SIGKILL; the job (proc) also ends their whole group.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/fd.h"

namespace zentrova::platform {

enum class StderrMode { kNull, kPipe };
enum class Lifetime { kEndsWithAgent, kOutlivesAgent };
// The child's open-file limit: this process's, or its soft limit raised to
// the hard one (a server that holds two log files per site must not run out
// at a few hundred sites).
enum class OpenFiles { kInherited, kMostAllowed };

struct SpawnOptions {
  std::filesystem::path program;                // no search-path lookup
  std::vector<std::string> args;                // after the program name
  std::filesystem::path work_dir;               // empty: the agent's own
  std::optional<std::vector<std::string>> env;  // "KEY=VALUE"; nullopt: ours
  StderrMode stderr_mode = StderrMode::kNull;
  Lifetime lifetime = Lifetime::kEndsWithAgent;
  OpenFiles open_files = OpenFiles::kInherited;
  // RunCommand only: the child's standard input, written from memory through
  // a pipe while the output is collected, and closed after the last byte (so
  // a secret in it never lands on a command line or in a file). nullopt:
  // /dev/null. Spawn ignores it.
  std::optional<std::string> stdin_data;
  // Spawn only: standard output, and standard error (which then ignores
  // `stderr_mode`), appended to these files, created with mode 0644 when
  // missing; empty: /dev/null. A file that cannot be opened fails the start
  // ("open <file>: <reason>").
  std::filesystem::path stdout_file;
  std::filesystem::path stderr_file;
  // The account the program runs as: its user, primary group and
  // supplementary groups; empty: the agent's own. Only root can change it
  // (another caller gets kDenied); an unknown account is kNotFound
  // "no account <user>".
  std::string user;
  // Spawn only: a descriptor the program gets as its descriptor 3 (no longer
  // close-on-exec there), e.g. a listening socket handed on; -1: none.
  int pass_fd = -1;
  // Spawn only: a descriptor the program gets as its standard input instead
  // of /dev/null (FastCGI's way of handing a listening socket to a program);
  // -1: /dev/null. The caller keeps its own and closes it.
  int stdin_fd = -1;
  // Called with the child's process id once it leads its own group and
  // before it runs the program, which waits for the call to return (on the
  // thread that forks: it must not spawn through Spawn itself); e.g. to put
  // the group into the agent's job, so that nothing the program starts can
  // escape an agent killed meanwhile. Empty: nothing.
  std::function<void(int pid)> on_started;
};

struct Child {
  int pid = 0;
  UniqueFd stderr_pipe;  // read end, close-on-exec; valid with StderrMode::kPipe
};

// Starts the program. A program that cannot be executed (missing, not
// executable) is an error here, not a child that exits with 127: "fork/exec
// /usr/sbin/nginx: no such file or directory"; a working folder that cannot
// be entered gives "chdir <folder>: <reason>". The caller owns the child: it
// must reap it (WaitChild, WatchChild) and drain its pipe. Safe to call from
// any thread; kEndsWithAgent starts are handed to the spawner thread and
// wait for it.
Result<Child> Spawn(const SpawnOptions& options);

struct ExitStatus {
  int code = 0;  // the exit code when the process exited
  // The system's number of the signal that ended it (signals.h's SignalName
  // names it), 0 when it exited.
  int signal = 0;
  bool core_dumped = false;
  bool signaled() const { return signal != 0; }
};

// Blocks until the child has ended and reaps it.
Result<ExitStatus> WaitChild(int pid);

// What KillProcessGroup sends.
enum class Signal {
  kTerminate,  // a request to end, which the program may handle (SIGTERM)
  kKill,       // the end at once, which no program can refuse (SIGKILL)
};

// Asks one server process to reread its configuration and replace its
// workers while it keeps its listening sockets: Apache's graceful restart
// (SIGUSR1 to its master; the stand-in of `httpd -k graceful`). Refuses
// pid <= 1 and this process; a process that is gone is kNotFound.
Status RequestGracefulRestart(int pid);

// Asks nginx's master to open its log files again, under their names (the
// stand-in of `nginx -s reopen`: SIGUSR1 to the master), after they were
// renamed. Refuses pid <= 1 and this process; a process that is gone is
// kNotFound.
Status RequestLogReopen(int pid);

// Sends the signal to every process of the group (kill(-pgid, ...)). A group
// that is already gone is not an error. Refuses groups 0 and 1 and the
// caller's own group.
Status KillProcessGroup(int pgid, Signal signal);

// Whether a process of the group still exists (a zombie counts until it is
// reaped). While one does, the group's number is given to no new process.
bool ProcessGroupExists(int pgid);

// Watches a started child to its end, from the calling thread (which it
// blocks): reads `child.stderr_pipe` as the child writes, so the child never
// blocks on a full pipe, handing each chunk to `on_output`, and reaps the
// child. `on_end` is called once, with the exit status (or the error of
// waiting), when the child has ended and the output written until then has
// been read. Processes the child left behind may still hold the pipe: output
// is then awaited for at most `drain_bound` before `on_end`, and afterwards
// read and discarded until every writer has closed it, when WatchChild
// returns. Without a pipe it returns once the child is reaped. Callbacks run
// on the calling thread.
void WatchChild(Child child, const std::function<void(std::string_view)>& on_output,
                const std::function<void(const Result<ExitStatus>&)>& on_end,
                std::chrono::milliseconds drain_bound);

// How RunCommand collects the two output streams.
enum class Capture {
  kSeparate,  // standard output to `out`, standard error to `err`
  kCombined,  // both, interleaved as written, to `out`
};

struct CommandResult {
  ExitStatus status;  // a non-zero exit is a result, not an error
  std::string out;
  std::string err;
};

// Each stream keeps at most this many bytes (the first ones); the rest is
// read and dropped so the program never blocks on a full pipe.
inline constexpr size_t kMaxCommandOutput = 1 << 20;

// Runs a short helper program (a configuration test, a version probe) to its
// end and collects its output. `options.stderr_mode` is not used. When the
// program has not ended within `bound`, its whole process group is killed
// with SIGKILL, reading stops and the result is a kTimeout error "<program>
// timed out after 3s". When the program ended but processes it left behind
// still hold its output open at the bound, the group is killed and the result
// is what was read. With `options.stdin_data`, the text is written to the
// program's standard input as it reads it (never blocking the collection of
// its output); a program that ends or closes its input before reading all of
// it just gets less. Safe to call from any thread.
Result<CommandResult> RunCommand(const SpawnOptions& options, std::chrono::milliseconds bound,
                                 Capture capture = Capture::kSeparate);

}  // namespace zentrova::platform
