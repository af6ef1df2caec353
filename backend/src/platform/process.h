#pragma once

// Starting child processes. Every child:
//  - starts in a session and process group of its own (setsid), so a
//    terminal's Ctrl+C does not reach it and its whole group can be ended;
//  - has standard input and output on /dev/null, standard error on /dev/null
//    or on a pipe the caller drains;
//  - gets default signal handling and an empty signal mask;
//  - inherits no other descriptor of ours (everything above 2 is closed in the
//    child before exec), so servers never hold the agent's sockets;
//  - is started with an argument vector, never through a shell.
// Children that end with the agent are forked from one long-lived spawner
// thread with PR_SET_PDEATHSIG, so they get SIGKILL when the agent dies for any
// reason, even SIGKILL; the job (proc) also ends their whole group.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/fd.h"

namespace zentrova::platform {

enum class StderrMode { kNull, kPipe };
enum class Lifetime { kEndsWithAgent, kOutlivesAgent };

struct SpawnOptions {
  std::filesystem::path program;                // no search-path lookup
  std::vector<std::string> args;                // after the program name
  std::filesystem::path work_dir;               // empty: the agent's own
  std::optional<std::vector<std::string>> env;  // "KEY=VALUE"; nullopt: ours
  StderrMode stderr_mode = StderrMode::kNull;
  Lifetime lifetime = Lifetime::kEndsWithAgent;
};

struct Child {
  int pid = 0;
  UniqueFd stderr_pipe;  // read end, close-on-exec; valid with StderrMode::kPipe
};

// Starts the program. A program that cannot be executed (missing, not
// executable) is an error here, not a child that exits with 127.
Result<Child> Spawn(const SpawnOptions& options);

struct ExitStatus {
  int code = 0;    // the exit code when the process exited
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool signaled() const { return signal != 0; }
};

// Blocks until the child has ended and reaps it.
Result<ExitStatus> WaitChild(int pid);

}  // namespace zentrova::platform
