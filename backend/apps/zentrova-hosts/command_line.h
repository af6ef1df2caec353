#pragma once

// The command line: flags read wherever they stand (before or after the
// command word), the command word, and the table of commands.

#include <iosfwd>
#include <string>
#include <vector>

namespace zentrova::hosts {

struct CommandLine {
  std::string config;     // --config
  std::string run_id;     // --runid
  bool no_flush = false;  // --no-flushdns
  std::string command;    // the first word that is no flag or flag value, trimmed, lower case
};

// Reads the arguments (without the program name). A flag is written with one
// or two dashes; a text flag takes its value after "=" or as the next
// argument; "--" ends the flags. A flag that is not defined, a text flag
// without a value or a bad switch value: the message and the flag list on
// `err`, exit code 2 in `exit_code`. A help request as a flag (-h, -help,
// --help): the flag list on `err`, exit code 0. Otherwise `exit_code` stays
// unset (-1).
struct ParseResult {
  CommandLine line;
  int exit_code = -1;
};
ParseResult ParseCommandLine(const std::vector<std::string>& args, std::ostream& err);

// The usage text on `out`, ending with an empty line.
void PrintHelp(std::ostream& out);

// The whole program: parse, dispatch, the exit code.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zentrova::hosts
