/*
 * Starts a program with administrative rights and turns the way the run ended into an outcome.
 * ElevationProgram chooses the program that elevates, or none, and RunElevated builds the command
 * line to match. The exit status is read as the elevation's own verdict only when such a program
 * was used.
 */
#include <unistd.h>

#include <cstdlib>

#include "platform/elevation.h"

namespace zentrova::platform {
namespace fs = std::filesystem;

namespace {

// pkexec's own exit codes; any other is the program's.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

}  // namespace

fs::path ElevationProgram() {
  const char* program = std::getenv("ZENTROVA_ELEVATE");
  // An empty value counts as unset.
  if (program && *program) return fs::path(program);
  if (::geteuid() == 0) return {};
  return "/usr/bin/pkexec";
}

Result<ElevatedRun> RunElevated(const fs::path& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds bound) {
  fs::path elevator = ElevationProgram();
  SpawnOptions options;
  if (elevator.empty()) {
    options.program = program;
    options.args = args;
  } else {
    // The elevating program gets the real one as its first argument, followed by args, each as a
    // separate string with no shell in between.
    options.program = elevator;
    options.args.push_back(program.string());
    options.args.insert(options.args.end(), args.begin(), args.end());
  }
  auto run = RunCommand(options, bound, Capture::kCombined);
  if (!run) return Fail(run.error());

  ElevatedRun result;
  result.status = run->status;
  result.output = std::move(run->out);
  result.outcome = ElevationOutcome::kRan;
  // In a direct run, exit code 126 or 127 is the program's own and the outcome stays kRan.
  if (!elevator.empty()) {
    if (run->status.signaled() || run->status.code == kPkexecNotAuthorized) {
      result.outcome = ElevationOutcome::kFailed;
    } else if (run->status.code == kPkexecDismissed) {
      result.outcome = ElevationOutcome::kDeclined;
    }
  }
  return result;
}

Error DeclinedElevation() { return Error(ErrorKind::kCancelled, "elevation declined"); }

bool IsDeclinedElevation(const Error& error) { return error.kind() == ErrorKind::kCancelled; }

}  // namespace zentrova::platform
