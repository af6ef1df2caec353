// zova: the command-line shim that runs a site's own PHP, Composer and Node
// tools from inside the site's folder (see zova/shim.h).

#include <iostream>
#include <string>
#include <vector>

#include "zova/shim.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const int code = zentrova::zova::Main(args, std::cout, std::cerr);
  std::cout.flush();
  return code;
}
