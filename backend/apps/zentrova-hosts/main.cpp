// zentrova-hosts: the helper that alone writes the hosts file and adds the
// local certificate authority to the machine's trusted roots. It runs with
// administrative rights (through the stored task, or elevated for
// `task-install`), keeps no log and reports through its exit code, its
// status file and standard error.

#include <iostream>
#include <string>
#include <vector>

#include "zentrova-hosts/command_line.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = zentrova::hosts::Main(args, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
