#pragma once

// A job: a set of processes that ends when the job is closed or when the
// program that created it ends for any reason, SIGKILL included (the Windows
// job object with kill-on-close). Needed because PR_SET_PDEATHSIG reaches only
// the direct child: the workers of a server's master process would survive.
//
// Here a job records process groups. A guardian process, this program
// started again at the job's first Assign, holds the records; when the job is closed or its
// creator dies, it sends SIGTERM to every recorded group, SIGKILL about a
// second later to the groups still there, and exits. Assign a process that
// leads its own group (every child of Spawn does): its whole group, later
// children included, belongs to the job.

#include <memory>

#include "base/error.h"

namespace zentrova::platform {

class Job {
 public:
  virtual ~Job() = default;  // closes the job

  // Adds the process group of `pid`. Fails for a process that is gone, for
  // the caller's own group, when the job is closed, or its guardian cannot be
  // started or is gone.
  // Thread-safe.
  virtual Status Assign(int pid) = 0;

  // Takes the group of `pid` (or the group `pid` led, when it is gone) out of
  // the job: closing the job leaves it alone. Thread-safe.
  virtual Status Remove(int pid) = 0;

  // Ends every recorded group and waits, at most about 3 s, for that to be
  // done. Later Assign calls fail; later
  // Close calls do nothing. Thread-safe.
  virtual void Close() = 0;
};

// Creates an empty job. Its guardian starts with the first Assign, which
// fails when the guardian cannot be started; it keeps no descriptor of the
// caller's but its end of the record socket.
Result<std::unique_ptr<Job>> CreateJob();

}  // namespace zentrova::platform
