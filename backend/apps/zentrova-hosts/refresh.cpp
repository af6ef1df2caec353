#include "zentrova-hosts/refresh.h"

#include <chrono>
#include <optional>
#include <ostream>

#include "base/text.h"
#include "platform/file_lock.h"
#include "platform/hosts.h"
#include "platform/paths.h"
#include "platform/tasks.h"
#include "zentrova-hosts/config.h"
#include "zentrova-hosts/hosts_block.h"
#include "zentrova-hosts/status.h"
#include "zentrova-hosts/trust.h"

namespace zentrova::hosts {
namespace fs = std::filesystem;

namespace {

// How long a run waits for an earlier one to finish. The agent waits 60 s at
// most for a status file.
constexpr std::chrono::seconds kOverlapBound{45};

std::string Now() {
  return text::FormatRFC3339(std::chrono::system_clock::now(), text::Zone::kLocal,
                             text::Precision::kNanos);
}

}  // namespace

bool IsAccessDenied(const Error& error) { return error.kind() == ErrorKind::kDenied; }

int RunRefresh(const RefreshOptions& options, std::ostream& err) {
  RunStatus status;
  status.started_at = Now();
  status.run_id = options.run_id;
  status.hosts_path = platform::HostsFilePath().string();
  status.environment = BuildEnvironment();
  auto executable = platform::ExecutablePath();
  // The status goes to the agent folder of the root folder the run is for:
  // the program itself may be root's copy in the task store.
  auto config_path = ResolveConfigPath(options.config_flag, executable);
  fs::path status_path =
      config_path ? config_path->parent_path() / "agent" / kStatusFile : StatusPath(executable);

  // Without its status file the run's outcome would be told only by the exit
  // code: say so.
  auto write_status = [&] {
    status.finished_at = Now();
    if (auto s = WriteStatus(status_path, status); !s) {
      err << "cannot write status file: " << s.error().message() << "\n";
    }
  };
  auto finish_failed = [&](int code, std::string error) {
    status.exit_code = code;
    status.error = std::move(error);
    err << status.error << "\n";
    write_status();
    return code;
  };

  // Runs started close together (the task-install run and the agent's) take
  // turns, so neither reads a hosts file the other is writing in place.
  std::optional<platform::InterProcessLock> turn;
  if (executable) {
    auto lock = platform::LockInterProcess(*executable, kOverlapBound);
    if (!lock)
      return finish_failed(kExitFailed, "failed to update hosts file: " + lock.error().message());
    turn.emplace(std::move(*lock));
  }

  if (!config_path) return finish_failed(kExitFailed, config_path.error().message());
  status.config_path = config_path->string();

  auto config = LoadConfig(*config_path);
  if (!config)
    return finish_failed(kExitFailed, "failed to load config: " + config.error().message());

  auto names = UniqueDomains(*config);
  status.domains = std::move(names.domains);
  status.skipped = std::move(names.skipped);
  if (auto s = WriteBlock(platform::HostsFilePath(), status.domains); !s) {
    if (IsAccessDenied(s.error())) {
      return finish_failed(kExitDenied, "access denied writing hosts file (admin required)");
    }
    return finish_failed(kExitFailed, "failed to update hosts file: " + s.error().message());
  }

  bool any_https = false;
  for (const auto& site : config->sites) any_https = any_https || site.ssl_enabled;
  if (any_https) {
    if (auto s = TrustLocalMachineCAIfNeeded(*config, *config_path); !s) {
      status.warnings.push_back("failed to trust Zentrova CA: " + s.error().message());
    }
    // Browsers on Linux read the user's own databases, not the machine's
    // store; their failure is a warning like the machine's.
    auto browsers = TrustLocalCAInSessionBrowsers(*config, *config_path);
    status.browser_trust = std::move(browsers.done);
    for (auto& w : browsers.warnings) status.warnings.push_back(std::move(w));
  }

  if (options.flush) platform::FlushDNSCache();

  status.ok = true;
  status.exit_code = kExitOK;
  write_status();
  return kExitOK;
}

}  // namespace zentrova::hosts
