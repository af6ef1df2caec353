#include <ostream>
#include <string>

#include "platform/paths.h"
#include "platform/tasks.h"
#include "zentrova-hosts/config.h"
#include "zentrova-hosts/refresh.h"

namespace zentrova::hosts {
namespace {

// A failed installation fails closed: whatever it wrote, and an earlier
// task's sudo rule and root's copy of the helper, are removed, so no rule
// is left to run as root what this installation did not finish. The words
// that say so, for the failure's line.
std::string RemovedAfterFailure() {
  auto removed = platform::RemoveHostsTask();
  if (!removed) return " (removing the hosts task failed: " + removed.error().message() + ")";
  return " (the hosts task and its sudo rule are removed)";
}

}  // namespace

int RunTaskInstall(const std::string& config_flag, std::ostream& err) {
  auto executable = platform::ExecutablePath();
  auto config_path = ResolveConfigPath(config_flag, executable);
  if (!config_path) {
    err << "task-install: " << config_path.error().message() << "\n";
    return kExitFailed;
  }
  if (!executable) {
    err << "task-install: cannot resolve executable path: " << executable.error().message() << "\n";
    return kExitFailed;
  }
  // The task runs root's own copy of this program, never the file in the
  // user's folder that was started now.
  auto task = platform::InstallHostsTask("/proc/self/exe", *config_path);
  if (!task) {
    err << "task-install: failed: " << task.error().message() << RemovedAfterFailure() << "\n";
    return IsAccessDenied(task.error()) ? kExitDenied : kExitFailed;
  }
  // The run that the change waiting for this installation takes its
  // result from.
  if (auto s = platform::RunTask(platform::kHostsTask); !s) {
    err << "task-install: the task was stored but does not run: " << s.error().message()
        << RemovedAfterFailure() << "\n";
    return kExitFailed;
  }
  return kExitOK;
}

}  // namespace zentrova::hosts
