// zentrova-install [--programs <folder>] [--user <account>] [--refresh-hosts] <root>:
// lays out the root folder from the system's packages and places the
// programs (install::InstallRoot), then makes the first-run database usable
// (dbengine::PrepareFirstRunDatabase: its data folder, my.ini and accounts,
// once; an installation that lacks them gets them on its next run; one made
// now is marked as needing no start-up securing).
//
// Who owns what: the installation belongs to its session account, the
// account that ran the installer through sudo or pkexec (or --user). Run as
// root for such an account, the installer hands the root folder to it whole
// (an earlier installation's files owned by root or by service accounts
// too), lays everything out as that account (it runs itself as the account
// for that), and keeps for root only what root must: the agent's program,
// root's and allowed to bind ports 80 and 443, and the hosts helper's task
// (a root-owned copy of the helper in the task store and the sudo rule that
// lets the account run exactly its refresh). As root with nobody else, all
// is root's as before. --refresh-hosts then runs the hosts task once.
//
// What root trusts of the path: as root, the root folder is found walking
// from / one name at a time, never through a link (another account could
// have placed one to lead root elsewhere), and must not be, hold or lie in
// the task store. A folder of root's is handed to the account only when it
// holds an earlier installation (Zentrova.yaml and agent/). A refusal
// removes the hosts task's sudo rule, its definition and root's copy of the
// helper before it reports, so that no earlier rule runs as root what the
// refused path leads to; so does every later failure as root (the layout as
// the account, the agent's program, the task itself).
// Exit 0 when done, 1 on a failure (its message on standard error; running
// the command again retries), 2 on a wrong command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/log.h"
#include "config/records.h"
#include "dbengine/creation.h"
#include "install/install.h"
#include "migrations/migrations.h"
#include "platform/ownership.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/session.h"
#include "platform/system.h"
#include "platform/tasks.h"
#include "proc/job_object.h"

namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "usage: zentrova-install [--programs <folder>] [--user <account>] [--refresh-hosts]\n"
    "                        <root folder>\n"
    "  Lays out (or refreshes) the root folder: runtime folders in bin/ from the\n"
    "  system's packages, tools/, binaries.yaml, the first-run setup, and the\n"
    "  programs: zentrova-agent, zentrova-hosts and Zentrova into <root>/agent,\n"
    "  zova into <root>/cli, each replaced by rename when it changed.\n"
    "  Run as root through sudo or pkexec, the root folder and everything in it\n"
    "  belong to the user who ran it (the session account), who runs Zentrova;\n"
    "  root keeps the agent's program (allowed to bind ports 80 and 443) and the\n"
    "  hosts helper's task, which that user may run through sudo.\n"
    "  --programs <folder>  where those programs are taken from, each when it is\n"
    "                       there (default: the installer's own folder)\n"
    "  --user <account>     the session account (default: the one that ran sudo\n"
    "                       or pkexec; root when none did)\n"
    "  --refresh-hosts      as root, run the hosts task once at the end\n";

struct CommandLine {
  fs::path root;
  std::optional<fs::path> programs;
  std::optional<std::string> user;
  bool refresh_hosts = false;
};

// Either option order; a folder never starts with '-', so a forgotten value
// is not taken for one.
std::optional<CommandLine> Parse(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--programs" && !line.programs && i + 1 < argc && argv[i + 1][0] != '\0' &&
        argv[i + 1][0] != '-') {
      line.programs = argv[++i];
    } else if (arg == "--user" && !line.user && i + 1 < argc && argv[i + 1][0] != '\0' &&
               argv[i + 1][0] != '-') {
      line.user = argv[++i];
    } else if (arg == "--refresh-hosts") {
      line.refresh_hosts = true;
    } else if (!arg.empty() && arg[0] != '-' && line.root.empty()) {
      line.root = arg;
    } else {
      return std::nullopt;
    }
  }
  if (line.root.empty()) return std::nullopt;
  return line;
}

int Failed(const std::string& message) {
  std::fprintf(stderr, "zentrova-install: %s\n", message.c_str());
  return 1;
}

using zentrova::Fail;
using zentrova::Status;
namespace platform = zentrova::platform;

// The hosts task's sudo rule, its definition and root's copy of the helper,
// removed; what failed is returned in words ("" when all went).
std::string RemoveHostsTask() {
  auto removed = platform::RemoveHostsTask();
  return removed ? std::string() : removed.error().message();
}

// `message` with what became of the hosts task after it was removed.
std::string WithHostsTaskRemoved(const std::string& message) {
  const std::string failed = RemoveHostsTask();
  return message + (failed.empty() ? " (the hosts task and its sudo rule are removed until an "
                                     "installation succeeds)"
                                   : " (removing the hosts task failed: " + failed + ")");
}

// A refusal as root fails closed: nothing of the hosts task is left to run.
int Refused(const std::string& message) {
  return Failed(WithHostsTaskRemoved("refused: " + message));
}

// Any other failure as root once the path has passed the checks fails closed
// too: an installation that stopped half way (its layout as the account
// failed, or the folder changed under it) keeps no earlier rule that lets
// the account run, as root, a helper for what the folder holds now.
int FailedClosed(const std::string& message) {
  if (::geteuid() != 0) return Failed(message);
  return Failed(WithHostsTaskRemoved(message));
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The root folder (open as `folder`) is not the task store, holds it or lies
// in it: that store is root's alone. Compared by the folders themselves, up
// from each, so no path's links matter.
Status OutsideTheTaskStore(int folder, const fs::path& root) {
  const fs::path store = fs::absolute(platform::TaskStoreDir()).lexically_normal();
  struct stat own {};
  if (::fstat(folder, &own) != 0) return Fail(zentrova::ErrnoError("stat " + root.string(), errno));
  for (fs::path at = store;; at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0 && SameFile(st, own)) {
      return Fail(zentrova::ErrorKind::kDenied, root.string() + (at == store ? " is" : " holds") +
                                                    " the task store " + store.string() +
                                                    ", which stays root's");
    }
    if (at == at.root_path() || !at.has_relative_path()) break;
  }
  struct stat kept {};
  if (::stat(store.c_str(), &kept) != 0) return {};
  platform::UniqueFd up(::dup(folder));
  struct stat at = own;
  while (up.valid()) {
    if (SameFile(at, kept)) {
      return Fail(zentrova::ErrorKind::kDenied, root.string() + " lies in the task store " +
                                                    store.string() + ", which stays root's");
    }
    platform::UniqueFd parent(::openat(up.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (!parent.valid() || ::fstat(parent.get(), &above) != 0 || SameFile(above, at)) break;
    at = above;
    up = std::move(parent);
  }
  return {};
}

// A folder of root's handed to an account must hold an earlier installation
// (its configuration and its agent folder, neither a link): nothing else of
// root's becomes the account's.
Status AnEarlierInstallation(int folder, const fs::path& root, const std::string& user) {
  struct stat config {};
  struct stat agent {};
  if (::fstatat(folder, "Zentrova.yaml", &config, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(config.st_mode) && ::fstatat(folder, "agent", &agent, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(agent.st_mode)) {
    return {};
  }
  return Fail(zentrova::ErrorKind::kDenied,
              root.string() +
                  " belongs to root and holds no earlier installation "
                  "(Zentrova.yaml and agent/): it is not handed to " +
                  user);
}

// The layout and the first-run database, as the account this process runs as.
Status LayOut(const fs::path& root, const fs::path& programs) {
  if (auto s = zentrova::install::InstallRoot(root, programs); !s) return s;
  // The database's temporary server belongs to this run: should the
  // installer die, the job ends it.
  if (auto s = zentrova::proc::InitJobObject(); !s) {
    zentrova::log::Printf("warn: job object: {}", s.error().message());
  }
  auto prepared = zentrova::dbengine::PrepareFirstRunDatabase(root);
  if (!prepared) return Fail(prepared.error().Wrap("prepare db-default"));
  // Prepared now, it needs none of the securing an earlier release's
  // database gets at the agent's start, which would start it once more
  // before the agent answers its first start.
  if (*prepared) {
    if (auto s =
            zentrova::migrations::MarkDatabaseSecured(root, zentrova::config::kDefaultDatabaseId);
        !s) {
      zentrova::log::Printf("warn: {}", s.error().message());
    }
  }
  return {};
}

// As root for the session account: the root folder becomes the account's
// whole, the installer lays it out as the account, and the agent's program
// is placed as root's, allowed the low ports.
// `folder` is the root folder, open.
Status InstallFor(const zentrova::platform::SessionAccount& account, const fs::path& root,
                  int folder, const fs::path& programs) {
  const fs::path agent = platform::ExecutableName("zentrova-agent");
  std::error_code ec;
  // An earlier installation's files (root's, the service accounts') are
  // handed over too, once: the account runs everything from now on.
  auto kept = platform::HandTreeTo(folder, root, account, {fs::path("agent") / agent});
  if (!kept) return Fail(kept.error());
  for (const auto& path : *kept) {
    if (path != fs::path("agent") / agent) {
      zentrova::log::Printf("warn: {} has other names (hard links): left as it is",
                            (root / path).string());
    }
  }
  // The layout, as the account: nothing root does follows the account's links.
  zentrova::platform::SpawnOptions as_user;
  as_user.program = "/proc/self/exe";
  as_user.args = {"--programs", programs.string(), "--user", "root", root.string()};
  as_user.user = account.user;
  as_user.work_dir = "/";
  as_user.env =
      std::vector<std::string>{"HOME=" + account.home.string(), "USER=" + account.user,
                               "LOGNAME=" + account.user, "PATH=/usr/local/bin:/usr/bin:/bin"};
  // The installer's own settings (tests point some at folders of theirs).
  for (const auto& entry : platform::EnvironmentEntries()) {
    if (entry.starts_with("ZENTROVA_") || entry.starts_with("LANG=")) as_user.env->push_back(entry);
  }
  auto ran = platform::RunCommand(as_user, std::chrono::minutes(15), platform::Capture::kCombined);
  if (!ran) return Fail(ran.error().Wrap("lay out as " + account.user));
  std::fputs(ran->out.c_str(), stderr);
  if (ran->status.code != 0) {
    return Fail(zentrova::ErrorKind::kInternal, "lay out as " + account.user + " failed");
  }
  // Root's program in the account's folder: the account may replace it, but
  // what it puts there binds no low port.
  if (fs::is_regular_file(programs / agent, ec)) {
    if (auto s = platform::PlaceLowPortProgram(programs / agent, root / "agent", agent.string(),
                                               account.uid);
        !s) {
      return s;
    }
  }
  return {};
}

// The hosts helper among the programs to install.
fs::path HostsHelperIn(const fs::path& programs) {
  return programs / platform::ExecutableName(platform::kHostsHelper);
}

// Root's own parts: the hosts helper's task (and its grant), the restart
// task of earlier releases removed, and the hosts refresh when asked.
Status PrivilegedParts(const fs::path& root, const fs::path& programs, bool refresh) {
  if (auto s = platform::RemoveTask("Zentrova Agent"); !s) {
    zentrova::log::Printf("warn: {}", s.error().message());
  }
  const fs::path helper = HostsHelperIn(programs);
  std::error_code ec;
  if (!fs::is_regular_file(helper, ec)) return {};
  auto task = platform::InstallHostsTask(helper, root / "Zentrova.yaml");
  if (!task) {
    // An earlier rule must not go on running what may no longer be root's.
    return Fail(task.error().kind(), "hosts task: " + task.error().message());
  }
  if (!refresh) return {};
  platform::SpawnOptions run{.program = task->program, .args = task->args};
  run.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  run.env->insert(run.env->end(), task->env.begin(), task->env.end());
  auto ran = platform::RunCommand(run, std::chrono::seconds(90), platform::Capture::kCombined);
  if (!ran || ran->status.code != 0) {
    std::fprintf(stderr, "warning: the hosts file was not updated (see %s)\n",
                 (root / "agent" / "hosts_last_run.json").c_str());
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const auto line = Parse(argc, argv);
  if (!line) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const fs::path root = fs::absolute(line->root).lexically_normal();
  fs::path programs;
  if (line->programs) {
    programs = fs::absolute(*line->programs).lexically_normal();
    std::error_code ec;
    if (!fs::is_directory(programs, ec)) {
      std::fprintf(stderr, "zentrova-install: --programs %s: not a folder\n", programs.c_str());
      return 2;
    }
  } else {
    auto self = platform::ExecutablePath();
    if (!self) {
      return Failed(self.error().message());
    }
    programs = self->parent_path();
  }
  // As root, the root folder is found without following a link; missing,
  // it is made so once the account is known.
  const bool as_root = ::geteuid() == 0;
  std::optional<platform::OpenedFolder> folder;
  struct stat existing {};
  bool exists = false;
  if (as_root) {
    auto found = platform::OpenFolderWithoutLinks(root, false);
    if (found) {
      folder = std::move(*found);
      exists = ::fstat(folder->fd.get(), &existing) == 0;
    } else if (found.error().kind() != zentrova::ErrorKind::kNotFound) {
      return Refused(found.error().message() + ": give the root folder's own path, without links");
    }
  } else {
    exists = ::lstat(root.c_str(), &existing) == 0;
  }
  // The session account: --user; else the owner of an existing root folder
  // when that is not root (another user's sudo does not take it over); else
  // whoever ran sudo or pkexec.
  std::optional<platform::SessionAccount> account;
  if (line->user) {
    if (*line->user != "root") {
      auto named = platform::FindAccount(*line->user);
      if (!named) return Failed(named.error().message());
      account = std::move(*named);
    }
  } else if (exists && existing.st_uid != 0) {
    auto owner = platform::FindAccount(existing.st_uid);
    if (!owner) return Failed(owner.error().message() + " (owner of " + root.string() + ")");
    account = std::move(*owner);
  } else {
    auto invoker = platform::InvokingAccount();
    if (!invoker) return Failed(invoker.error().message());
    account = *invoker;
  }

  if (as_root && account) {
    // The hosts task's sudo rule names the configuration file: a path it
    // cannot hold is refused before anything is made.
    std::error_code ec;
    if (fs::is_regular_file(HostsHelperIn(programs), ec)) {
      const auto task = platform::HostsTask(platform::TaskProgramPath(platform::kHostsHelper),
                                            root / "Zentrova.yaml");
      if (auto rule = platform::SudoRule(account->user, task); !rule) {
        return Refused(rule.error().message());
      }
    }
  }
  if (as_root) {
    // Nothing is made in the store: its path compared as given, then the
    // folder itself.
    const fs::path store = fs::absolute(platform::TaskStoreDir()).lexically_normal();
    const fs::path inside = root.lexically_relative(store);
    if (!inside.empty() && *inside.begin() != "..") {
      return Refused(root.string() + " lies in the task store " + store.string() +
                     ", which stays root's");
    }
    if (!folder) {
      auto made = platform::OpenFolderWithoutLinks(root, true);
      if (!made) {
        return Refused(made.error().message() + ": give the root folder's own path, without links");
      }
      folder = std::move(*made);
      if (::fstat(folder->fd.get(), &existing) != 0) {
        return FailedClosed(zentrova::ErrnoError("stat " + root.string(), errno).message());
      }
    }
    if (auto s = OutsideTheTaskStore(folder->fd.get(), root); !s) {
      return Refused(s.error().message());
    }
    if (account && !folder->made && existing.st_uid == 0) {
      if (auto s = AnEarlierInstallation(folder->fd.get(), root, account->user); !s) {
        return Refused(s.error().message());
      }
    }
  }
  if (account && as_root) {
    if (auto s = InstallFor(*account, root, folder->fd.get(), programs); !s) {
      return FailedClosed(s.error().message());
    }
  } else if (auto s = LayOut(root, programs); !s) {
    return FailedClosed(s.error().message());
  }
  if (as_root) {
    if (auto s = PrivilegedParts(root, programs, line->refresh_hosts); !s) {
      return FailedClosed(s.error().message());
    }
  }
  return 0;
}
