// zentrova-install [--programs <folder>] <root>: lays out the root folder
// from the system's packages and places the programs
// (install::InstallRoot) and, as root, the agent's restart task
// (install::WriteAgentTask); a root folder it makes when run through sudo or
// pkexec, with the configuration and the sites, belongs to the invoking
// account (install::HandNewRootTo). Then it makes the first-run database usable
// (instances::PrepareFirstRunDatabase: its data folder, my.ini and accounts,
// once; an installation that lacks them gets them on its next run). Exit 0
// when done, 1 on a failure (its message on standard error; running the
// command again retries), 2 on a wrong command line.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/log.h"
#include "install/install.h"
#include "instances/create.h"
#include "platform/paths.h"
#include "platform/session.h"
#include "proc/job_object.h"

namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "usage: zentrova-install [--programs <folder>] <root folder>\n"
    "  Lays out (or refreshes) the root folder: runtime folders in bin/ from the\n"
    "  system's packages, tools/, binaries.yaml, the first-run setup, and the\n"
    "  programs: zentrova-agent, zentrova-hosts and Zentrova into <root>/agent,\n"
    "  zova into <root>/cli, each replaced by rename when it changed; as root, the\n"
    "  task the agent's restart runs to start <root>/agent/zentrova-agent again.\n"
    "  Run through sudo or pkexec, a new root folder, its Zentrova.yaml and its\n"
    "  sites/ belong to the user who ran it (the session account).\n"
    "  --programs <folder>  where those programs are taken from, each when it is\n"
    "                       there (default: the installer's own folder)\n";

struct CommandLine {
  fs::path root;
  std::optional<fs::path> programs;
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
    } else if (!arg.empty() && arg[0] != '-' && line.root.empty()) {
      line.root = arg;
    } else {
      return std::nullopt;
    }
  }
  if (line.root.empty()) return std::nullopt;
  return line;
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
      std::fprintf(stderr, "zentrova-install: %s\n", self.error().message().c_str());
      return 1;
    }
    programs = self->parent_path();
  }
  // Run through sudo or pkexec, a new installation is the invoking user's:
  // they are its session account. An existing one keeps its owner.
  auto invoker = zentrova::platform::InvokingAccount();
  if (!invoker) {
    std::fprintf(stderr, "zentrova-install: %s\n", invoker.error().message().c_str());
    return 1;
  }
  std::error_code exists_ec;
  const bool fresh = !fs::exists(fs::symlink_status(root, exists_ec));
  if (auto s = zentrova::install::InstallRoot(root, programs); !s) {
    std::fprintf(stderr, "zentrova-install: %s\n", s.error().message().c_str());
    return 1;
  }
  if (fresh && *invoker) {
    if (auto s = zentrova::install::HandNewRootTo(root, **invoker); !s) {
      std::fprintf(stderr, "zentrova-install: %s\n", s.error().message().c_str());
      return 1;
    }
  }
  // The agent's restart starts it again through this task.
  if (auto s = zentrova::install::WriteAgentTask(root); !s) {
    std::fprintf(stderr, "zentrova-install: %s\n", s.error().message().c_str());
    return 1;
  }
  // The database's temporary server belongs to this run: should the
  // installer die, the job ends it.
  if (auto s = zentrova::proc::InitJobObject(); !s) {
    zentrova::log::Printf("warn: job object: {}", s.error().message());
  }
  if (auto s = zentrova::instances::PrepareFirstRunDatabase(root); !s) {
    std::fprintf(stderr, "zentrova-install: prepare db-default: %s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}
