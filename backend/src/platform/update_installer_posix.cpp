#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "base/strings.h"
#include "platform/elevation.h"
#include "platform/process.h"
#include "platform/update_installer.h"

namespace zentrova::platform {
namespace fs = std::filesystem;

namespace {

// Debian's daemon starter (package dpkg, always installed): with
// --background it forks, starts a new session, puts the standard streams on
// /dev/null, closes every other descriptor and execs the program, while the
// starter itself returns at once. So an elevated start returns as soon as
// the installer runs, and the installer does not hold the pipe the elevation
// collects its output through.
constexpr char kDaemonStarter[] = "/sbin/start-stop-daemon";

}  // namespace

std::string UpdateInstallerFileName(std::string_view version) {
  return "Zentrova-" + std::string(version) + "-linux-x86_64.run";
}

std::string_view UpdateInstallerFeedKey() { return "linuxInstaller"; }

InstallerLaunch UpdateInstallerLaunchFor(const fs::path& install_dir) {
  // The effective ids decide, as they decide what the installer may write.
  return ::faccessat(AT_FDCWD, install_dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0
             ? InstallerLaunch::kDirect
             : InstallerLaunch::kElevated;
}

Status StartUpdateInstaller(const fs::path& installer, const std::vector<std::string>& args,
                            InstallerLaunch launch) {
  if (launch == InstallerLaunch::kDirect) {
    SpawnOptions options;
    options.program = installer;
    options.args = args;
    options.lifetime = Lifetime::kOutlivesAgent;
    auto child = Spawn(options);
    if (!child) return Fail(child.error().Wrap("start installer"));
    // Reaped by a detached thread: it holds only the pid, and the installer
    // usually outlives the agent, whose exit ends the thread.
    std::thread([pid = child->pid] {
      (void)WaitChild(pid); /* its exit code is the installer's business */
    }).detach();
    return {};
  }

  std::vector<std::string> starter_args = {"--start", "--background", "--exec", installer.string(),
                                           "--"};
  starter_args.insert(starter_args.end(), args.begin(), args.end());
  auto run = RunElevated(kDaemonStarter, starter_args, kElevatedInstallerBound);
  if (!run) return Fail(run.error().Wrap("start installer"));
  switch (run->outcome) {
    case ElevationOutcome::kDeclined:
      return Fail(ErrorKind::kCancelled, "installer start declined");
    case ElevationOutcome::kFailed:
      return Fail(ErrorKind::kInternal,
                  "start installer: elevation failed: " + std::string(TrimSpace(run->output)));
    case ElevationOutcome::kRan:
      break;
  }
  if (run->status.signaled() || run->status.code != 0) {
    return Fail(
        ErrorKind::kInternal,
        "start installer: " + std::string(TrimSpace(run->output)) +
            (run->status.signaled() ? " (killed by a signal)"
                                    : " (exit status " + std::to_string(run->status.code) + ")"));
  }
  return {};
}

}  // namespace zentrova::platform
