#pragma once

// The command-line shim `zova`: run from inside a site's folder, it starts
// that site's own PHP, Composer, Node, npm, npx, corepack, yarn or pnpm, or
// tells which PHP or Node would run. It finds the root folder from its own
// place (it lies in <root>/cli), reads Zentrova.yaml itself — never writing
// it and never calling the agent — and picks the site of the current folder.
//
// Exit codes: 0 for help texts and a successful `which`; the tool's own once
// a tool runs (the tool replaces the shim's process); 1 when the tool cannot
// be started; 2 for every failure before that (root folder, configuration,
// site match, no site, PHP or Node missing, Composer download, unknown
// command). Messages go to `err`, one line each; help texts to `out`.

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zentrova::zova {

inline constexpr int kExitOK = 0;
inline constexpr int kExitCannotRun = 1;
inline constexpr int kExitFailed = 2;

// The words of the command table, in its order, and whether the help lists
// each (a word it leaves out runs the same as one it lists).
struct CommandWord {
  std::string_view word;
  bool in_help = true;
};
std::vector<CommandWord> CommandWords();

// The help text on `out`, printed from the command table, ending with an empty line; `cli_folder`
// is where it tells to place composer.phar (the folder of the running shim).
void PrintHelp(std::ostream& out, const std::filesystem::path& cli_folder);

// The whole program for the arguments after its path. Returns the exit code
// unless a tool took over the process.
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zentrova::zova
