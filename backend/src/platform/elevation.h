#pragma once

// Running a program with administrative rights (the stand-in of a consent
// prompt): a process that already runs as root starts it directly; any other
// asks through pkexec, which shows the prompt.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace zentrova::platform {

enum class ElevationOutcome {
  kRan,       // the program ran; its own exit code is in `status`
  kDeclined,  // the user declined the prompt (pkexec's exit code 126)
  kFailed,    // no authorisation could be obtained, or the elevation failed
};

struct ElevatedRun {
  ElevationOutcome outcome = ElevationOutcome::kFailed;
  ExitStatus status;   // of the program, or of the elevation program
  std::string output;  // standard output and error, interleaved
};

// The program that elevates: $ZENTROVA_ELEVATE when set (an absolute path,
// used even by root: tests put a fake there), else /usr/bin/pkexec; empty
// when the process is root and nothing is set: the program then runs
// directly.
std::filesystem::path ElevationProgram();

// The error of a declined prompt, for callers that pass it on unchanged
// through their steps: kCancelled "elevation declined". IsDeclinedElevation
// tells it by its kind, which no other step of an elevated run gives (a
// refused permission is kDenied).
Error DeclinedElevation();
bool IsDeclinedElevation(const Error& error);

// Runs `program` (an absolute path) with `args` elevated and waits for it
// within `bound` (which includes the time the user takes at the prompt).
// Errors: the elevation program or the program could not be started, or the
// bound ran out (kTimeout; the whole group is killed).
Result<ElevatedRun> RunElevated(const std::filesystem::path& program,
                                const std::vector<std::string>& args,
                                std::chrono::milliseconds bound);

}  // namespace zentrova::platform
