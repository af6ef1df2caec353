#pragma once

// The agent's job object: every server it starts is assigned to it, and it
// ends them all when it is closed at the clean-up or when the agent ends for
// any reason, even SIGKILL (see platform/job.h for how). Without a job,
// servers are started outside any job and survive the agent.
//
// The job is one process-wide value, read and written atomically: all three
// functions are safe to call from any thread.

#include "base/error.h"

namespace zentrova::proc {

// Creates the job. When one exists already it is kept and this succeeds.
Status InitJobObject();

// Closes the job, which ends every process assigned to it, and forgets it.
// Waits (bounded, about 3 s) until that is done. Does nothing without a job.
void CloseJobObject();

// Puts the process, with its whole process group, into the job. Does nothing
// and succeeds when there is no job.
Status AssignPIDToJob(int pid);

}  // namespace zentrova::proc
