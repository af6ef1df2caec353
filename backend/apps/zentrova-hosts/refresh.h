#pragma once

// The commands of zentrova-hosts: `refresh` (the site domains into the hosts
// file, the local authority into the trusted roots, the resolver cache
// flushed, the status file written) and `task-install` (the stored task that
// lets the agent run `refresh` with administrative rights).

#include <filesystem>
#include <iosfwd>
#include <string>

#include "base/error.h"

namespace zentrova::hosts {

// The program's exit codes (the task the agent runs is platform::kHostsTask).
inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitDenied = 5;

// A failure that administrative rights would have avoided.
bool IsAccessDenied(const Error& error);

struct RefreshOptions {
  std::string config_flag;  // --config as given
  std::string run_id;       // --runid
  bool flush = true;        // not --no-flushdns
};

// One refresh run; returns the exit code (0, 1 or 5). Writes the status file
// on every path, failed runs included: agent/hosts_last_run.json in the
// configuration's folder, or beside the program while that folder or its
// account is unknown; a failure's text also goes to `err`, as does a status
// file that could not be written. Site domains the hosts file cannot hold are
// listed in the status file, not written. Runs of the same program do not
// overlap: a second waits for the first.
//
// The configuration's folder belongs to the session account
// (platform::SessionAccountFor), which must be the account that started the
// run through sudo or pkexec when one did. When this program is root and
// that account another one, the account's files (the configuration, the
// authority's certificate, the status file) are read and written with its
// rights (platform::ActAsAccount), so a link or FIFO it planted leads only
// where it may go itself, and the status file is its own; the hosts file and
// the machine's trust store are written as root. Of the account's files only
// valid domains and one checked certificate are taken, and no message
// carries their content.
int RunRefresh(const RefreshOptions& options, std::ostream& err);

// Stores the task (platform::InstallHostsTask): a root-owned copy of this
// program in the task store with "refresh", "--config" and the cleaned
// configuration path, granted to the account that owns the configuration's
// folder; then runs it once (a failure to start it is only a warning).
// Returns 0, 1 or 5.
int RunTaskInstall(const std::string& config_flag, std::ostream& err);

}  // namespace zentrova::hosts
