#pragma once

// The process-wide shutdown hook: the entry stores its clean-up here once it
// exists, and the routes that end the agent run it before exiting.

#include <functional>

namespace zentrova::agent {

// Stores the hook, replacing an earlier one. Thread-safe.
void SetShutdownHook(std::function<void()> hook);

// Runs the stored hook, if any, on the calling thread. The hook lock is held
// only while the slot is read, never while the hook runs.
void RunShutdownHook();

// Ends the process at once with the code, without static destructors: the
// clean-up has already run, and worker threads may still be inside handlers.
[[noreturn]] void ExitProcess(int code);

// Blocks the calling thread for good: for a thread with nothing left to do
// once something else has taken over ending the process (the main thread
// after the restart route closed the API on purpose).
[[noreturn]] void WaitForExit();

}  // namespace zentrova::agent
