#include "zentrova-hosts/refresh.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <ostream>

#include "base/text.h"
#include "platform/account_scope.h"
#include "platform/file_lock.h"
#include "platform/hosts.h"
#include "platform/paths.h"
#include "platform/session.h"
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

// The accounts of a run: `files`, the owner of the configuration's folder,
// whose files the run reads and writes (none: root's own); `session`, whose
// browsers learn the authority (platform::SessionAccountFor). When this
// program runs as root for another account, what it does on that account's
// files is done with the account's rights (AsUser), so that nothing the
// owner planted there (a link, a FIFO) makes root read or write what the
// owner may not. An account that started the run through sudo or pkexec
// must be that owner: one user's run never acts on another user's folder.
struct RunAccounts {
  std::optional<platform::SessionAccount> files;
  platform::SessionAccount session;
};

Result<RunAccounts> RunAccount(const fs::path& config_path) {
  fs::path root = config_path.parent_path();
  if (root.empty()) root = ".";
  auto session = platform::SessionAccountFor(root);
  if (!session) return Fail(session.error());
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return Fail(ErrnoError("stat " + root.string(), errno));
  RunAccounts accounts{.files = std::nullopt, .session = *session};
  if (st.st_uid != 0) {
    if (st.st_uid == session->uid) {
      accounts.files = *session;
    } else {
      auto owner = platform::FindAccount(st.st_uid);
      if (!owner) return Fail(owner.error().Wrap("owner of " + root.string()));
      accounts.files = std::move(*owner);
    }
  }
  auto invoker = platform::InvokingAccount();
  if (!invoker) return Fail(invoker.error());
  if (*invoker && accounts.files && (*invoker)->uid != accounts.files->uid) {
    return Fail(ErrorKind::kDenied, root.string() + " belongs to " + accounts.files->user +
                                        ", not to " + (*invoker)->user + ", who started this run");
  }
  return accounts;
}

// Runs `step` with the file-system rights of `user` when this program is
// root and the user another account (platform::ActAsAccount), else with its
// own. Nothing inside may start a process or a thread.
template <typename Step>
auto AsUser(const std::optional<platform::SessionAccount>& user, Step step) -> decltype(step()) {
  std::optional<platform::ActAsAccount> scope;
  if (user) {
    auto begun = platform::ActAsAccount::Begin(*user);
    if (!begun) return Fail(std::move(begun.error()));
    scope.emplace(std::move(*begun));
  }
  return step();
}

// Takes one of a run's turns, `step` ("refresh", "trust"). As root, on a
// file only root may open, beside the program (.<program>.<step>.lock, made
// 0600): another account that could open the lock could hold every run up,
// and the program and its folder are open to all. A run as another account
// writes only what that account may, and takes its turn on `open_file`, a
// file it can open.
Result<platform::InterProcessLock> TakeTurn(const fs::path& executable, std::string_view step,
                                            const fs::path& open_file) {
  if (::geteuid() != 0) return platform::LockInterProcess(open_file, kOverlapBound);
  const fs::path file = executable.parent_path() /
                        ("." + executable.filename().string() + "." + std::string(step) + ".lock");
  return platform::LockInterProcess(file, kOverlapBound, platform::LockFileMissing::kCreatePrivate);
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
  // Beside the program until the configuration's folder and its account are
  // known; then in that folder's agent/ (the program itself may be root's
  // copy in the task store), written as that account.
  fs::path status_path = StatusPath(executable);
  std::optional<platform::SessionAccount> user;
  std::optional<platform::SessionAccount> session;
  auto config_path = ResolveConfigPath(options.config_flag, executable);
  std::optional<Error> account_error;
  if (config_path) {
    if (auto accounts = RunAccount(*config_path); accounts) {
      user = std::move(accounts->files);
      session = std::move(accounts->session);
      status_path = StatusPathIn(*config_path);
    } else {
      account_error = std::move(accounts.error());
    }
  }

  // Without its status file the run's outcome would be told only by the exit
  // code: say so.
  auto write_status = [&] {
    status.finished_at = Now();
    if (auto s = AsUser(user, [&] { return WriteStatus(status_path, status); }); !s) {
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
  // turns at the hosts file, so neither reads one the other is writing in
  // place.
  std::optional<platform::InterProcessLock> turn;
  if (executable) {
    auto lock = TakeTurn(*executable, "refresh", *executable);
    if (!lock)
      return finish_failed(kExitFailed, "failed to update hosts file: " + lock.error().message());
    turn.emplace(std::move(*lock));
  }

  if (!config_path) return finish_failed(kExitFailed, config_path.error().message());
  status.config_path = config_path->string();

  if (account_error) {
    return finish_failed(kExitFailed, "failed to load config: " + account_error->message());
  }

  auto config = AsUser(user, [&] { return LoadConfig(*config_path); });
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

  // The block is written: a run waiting for its turn goes on now, and does
  // not wait for the trust step below, which is slow on a fresh machine.
  turn.reset();

  bool any_https = false;
  for (const auto& site : config->sites) any_https = any_https || site.ssl_enabled;
  // One trust step at a time, on a lock of its own: a run waits here for
  // another one's trust step, with its hosts block already written, and then
  // finds the authority trusted. One that waits too long leaves the step to
  // the other run and says so.
  std::optional<platform::InterProcessLock> trusting;
  if (any_https && executable) {
    auto lock = TakeTurn(*executable, "trust", executable->parent_path());
    if (lock) {
      trusting.emplace(std::move(*lock));
    } else {
      any_https = false;
      status.warnings.push_back("the authority's trust was left to another run: " +
                                lock.error().message());
    }
  }
  if (any_https) {
    // Read as the user, trusted as root; the browser step starts certutil as
    // the account itself, outside any scope.
    auto ca = AsUser(user, [&] { return ReadLocalCA(ZentrovaCAPath(*config, *config_path)); });
    if (!ca) {
      status.warnings.push_back("failed to trust Zentrova CA: " + ca.error().message());
    } else {
      if (auto s = TrustLocalMachineCAIfNeeded(*ca); !s) {
        status.warnings.push_back("failed to trust Zentrova CA: " + s.error().message());
      }
      // Browsers on Linux read the user's own databases, not the machine's
      // store; their failure is a warning like the machine's.
      auto browsers = TrustLocalCAInSessionBrowsers(*session, *ca);
      status.browser_trust = std::move(browsers.done);
      for (auto& w : browsers.warnings) status.warnings.push_back(std::move(w));
    }
  }

  if (options.flush) platform::FlushDNSCache();

  status.ok = true;
  status.exit_code = kExitOK;
  write_status();
  return kExitOK;
}

}  // namespace zentrova::hosts
