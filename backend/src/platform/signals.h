#pragma once

// Interrupt and terminate requests. Call BlockTerminationSignals on the main
// thread before any other thread starts, so that every thread inherits the
// block and only WaitForTerminationSignal sees them.

#include <string>

namespace zentrova::platform {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and ignores SIGPIPE
// (a write to a closed socket is an error value, not a crash). Children get
// default signal handling back when they are started.
void BlockTerminationSignals();

// Waits for the first interrupt or terminate request; returns its name
// ("SIGINT"). Later requests stay blocked and are ignored.
std::string WaitForTerminationSignal();

// The name of the signal with this number as the system numbers them
// (ExitStatus::signal): "SIGKILL" for 9; "" for a number the system has no
// name for.
std::string SignalName(int number);

}  // namespace zentrova::platform
