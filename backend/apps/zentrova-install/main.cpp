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
// Exit 0 when done, 1 on a failure (its message on standard error; running
// the command again retries), 2 on a wrong command line.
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
Status InstallFor(const zentrova::platform::SessionAccount& account, const fs::path& root,
                  const fs::path& programs) {
  namespace platform = zentrova::platform;
  const fs::path agent = platform::ExecutableName("zentrova-agent");
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) {
    fs::create_directories(root, ec);
    if (ec) return Fail(zentrova::ErrnoError("mkdir " + root.string(), ec.value()));
  }
  // An earlier installation's files (root's, the service accounts') are
  // handed over too, once: the account runs everything from now on.
  auto kept = platform::HandTreeTo(root, account, {fs::path("agent") / agent});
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

// Root's own parts: the hosts helper's task (and its grant), the restart
// task of earlier releases removed, and the hosts refresh when asked.
Status PrivilegedParts(const fs::path& root, const fs::path& programs, bool refresh) {
  namespace platform = zentrova::platform;
  if (auto s = platform::RemoveTask("Zentrova Agent"); !s) {
    zentrova::log::Printf("warn: {}", s.error().message());
  }
  const fs::path helper = programs / platform::ExecutableName(platform::kHostsHelper);
  std::error_code ec;
  if (!fs::is_regular_file(helper, ec)) return {};
  auto task = platform::InstallHostsTask(helper, root / "Zentrova.yaml");
  if (!task) return Fail(task.error().Wrap("hosts task"));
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
    auto self = zentrova::platform::ExecutablePath();
    if (!self) {
      return Failed(self.error().message());
    }
    programs = self->parent_path();
  }
  // The session account: --user; else the owner of an existing root folder
  // when that is not root (another user's sudo does not take it over); else
  // whoever ran sudo or pkexec.
  std::optional<zentrova::platform::SessionAccount> account;
  struct stat existing {};
  if (line->user) {
    if (*line->user != "root") {
      auto named = zentrova::platform::FindAccount(*line->user);
      if (!named) return Failed(named.error().message());
      account = std::move(*named);
    }
  } else if (::lstat(root.c_str(), &existing) == 0 && existing.st_uid != 0) {
    auto owner = zentrova::platform::FindAccount(existing.st_uid);
    if (!owner) return Failed(owner.error().message() + " (owner of " + root.string() + ")");
    account = std::move(*owner);
  } else {
    auto invoker = zentrova::platform::InvokingAccount();
    if (!invoker) return Failed(invoker.error().message());
    account = *invoker;
  }

  if (account && ::geteuid() == 0) {
    if (auto s = InstallFor(*account, root, programs); !s) return Failed(s.error().message());
  } else if (auto s = LayOut(root, programs); !s) {
    return Failed(s.error().message());
  }
  if (::geteuid() == 0) {
    if (auto s = PrivilegedParts(root, programs, line->refresh_hosts); !s) {
      return Failed(s.error().message());
    }
  }
  return 0;
}
