#include "proc/job_object.h"

#include <atomic>
#include <memory>

#include "platform/job.h"

namespace zentrova::proc {
namespace {

// Shared ownership: a caller still assigning keeps the job alive while the
// clean-up closes it; Close makes its Assign fail instead of racing it.
std::atomic<std::shared_ptr<platform::Job>> g_job;

}  // namespace

Status InitJobObject() {
  if (g_job.load()) return {};
  auto created = platform::CreateJob();
  if (!created) return Fail(created.error());
  std::shared_ptr<platform::Job> job = std::move(*created);
  std::shared_ptr<platform::Job> none;
  // Should another thread have won the race, ours is closed here, empty.
  g_job.compare_exchange_strong(none, job);
  return {};
}

void CloseJobObject() {
  if (std::shared_ptr<platform::Job> job = g_job.exchange(nullptr)) job->Close();
}

Status AssignPIDToJob(int pid) {
  std::shared_ptr<platform::Job> job = g_job.load();
  if (!job) return {};
  return job->Assign(pid);
}

}  // namespace zentrova::proc
