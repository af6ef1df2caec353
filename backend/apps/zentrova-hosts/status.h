#pragma once

// The status file every refresh run leaves in the root folder's agent folder
// (hosts_last_run.json), which the agent waits for.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "zentrova-hosts/config.h"

namespace zentrova::hosts {

inline constexpr char kStatusFile[] = "hosts_last_run.json";

// Fields in the file's order; empty texts and lists are left out.
struct RunStatus {
  std::string run_id;
  std::string mode = "refresh";
  std::string config_path;
  std::string started_at;
  std::string finished_at;
  bool ok = false;
  std::string error;
  std::vector<std::string> warnings;
  std::vector<std::string> browser_trust;  // what the browser step did
  std::vector<std::string> domains;
  std::vector<SkippedDomain> skipped;  // {"domain": ..., "reason": ...} each
  std::string hosts_path;
  int64_t exit_code = 1;
  std::string environment;
};

// One JSON object, two-space indentation, one member per line, no line
// break after the closing brace.
std::string EncodeStatus(const RunStatus& status);

// The system and processor the program was built for, as "linux/amd64".
std::string BuildEnvironment();

// hosts_last_run.json in the executable's folder; the bare name when the
// executable's path is unknown.
std::filesystem::path StatusPath(const Result<std::filesystem::path>& executable);

// agent/hosts_last_run.json in the configuration file's folder (the root
// folder), where the agent waits for it.
std::filesystem::path StatusPathIn(const std::filesystem::path& config_path);

// Writes the file whole (a temporary file renamed over it, mode 0644; its
// folder made 0755 when missing), so a reader never sees half of it. Where
// the folder takes no new file but the file itself may be written (an
// unprivileged run beside a program that only an administrator may replace),
// the file is rewritten in place; its reader reads a half-written file again.
// Links are followed only as platform/files.h's rule says, for both ways.
// Errors: the atomic write's, when the file could not be written either way.
Status WriteStatus(const std::filesystem::path& path, const RunStatus& status);

}  // namespace zentrova::hosts
