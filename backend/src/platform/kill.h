#pragma once

// Ending a process with everything it started (the stand-in of
// `taskkill /PID <pid> /T /F`).

#include <chrono>

#include "base/error.h"

namespace zentrova::platform {

// Sends SIGTERM to the process and every descendant, waits up to `grace` for
// all of them to end (a zombie counts as ended), then SIGKILLs what is left.
// Refuses (ErrorKind::kDenied) pid <= 1, the agent itself and its ancestors.
// A process that is already gone is success.
Status KillProcessTree(int pid, std::chrono::milliseconds grace);

}  // namespace zentrova::platform
