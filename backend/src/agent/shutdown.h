#pragma once

// The end of the agent's process. The clean-up that comes before it is the
// entry's own, handed to whoever may end the agent (the exit and restart
// routes, the update's exit, the signal watcher).

namespace zentrova::agent {

// Ends the process at once with the code, without static destructors: the
// clean-up has already run, and worker threads may still be inside handlers.
[[noreturn]] void ExitProcess(int code);

// Blocks the calling thread for good: for a thread with nothing left to do
// once something else has taken over ending the process (the main thread
// after the restart route closed the API on purpose).
[[noreturn]] void WaitForExit();

}  // namespace zentrova::agent
