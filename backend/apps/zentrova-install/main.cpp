// zentrova-install <root>: lays out the root folder from the system's
// packages (install::InstallRoot), then makes the first-run database usable
// (instances::PrepareFirstRunDatabase: its data folder, my.ini and accounts,
// once; an installation that lacks them gets them on its next run). Exit 0
// when done, 1 on a failure (its message on standard error; running the
// command again retries), 2 on a wrong command line.
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/log.h"
#include "install/install.h"
#include "instances/create.h"
#include "proc/job_object.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]).empty() || argv[1][0] == '-') {
    std::fputs("usage: zentrova-install <root folder>\n", stderr);
    return 2;
  }
  const std::filesystem::path root = std::filesystem::absolute(argv[1]).lexically_normal();
  if (auto s = zentrova::install::InstallRoot(root); !s) {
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
