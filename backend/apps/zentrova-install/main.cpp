// zentrova-install <root>: lays out the root folder from the system's
// packages (install::InstallRoot). Exit 0 when done, 1 on a failure (its
// message on standard error), 2 on a wrong command line.
#include <cstdio>
#include <filesystem>
#include <string>

#include "install/install.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]).empty() || argv[1][0] == '-') {
    std::fputs("usage: zentrova-install <root folder>\n", stderr);
    return 2;
  }
  if (auto s = zentrova::install::InstallRoot(argv[1]); !s) {
    std::fprintf(stderr, "zentrova-install: %s\n", s.error().message().c_str());
    return 1;
  }
  return 0;
}
