#pragma once

// How a site terminal is opened on Windows, as text: the start scripts, the
// Git Bash command line, the WezTerm setting, each launcher's arguments and
// the command-line quoting of a new console. Pure functions, built on every
// system (zentrova::platform_windows) so they stay tested here.
//
// Every folder, version and text goes in as literal text for the program
// that reads it: no character of a value ends a string early, runs a command
// or expands a variable. A value holding a control character (a line break
// would start a new command) is refused with kBadInput "<what> holds a
// control character", as is a double quote in a folder of the batch script,
// which no Windows folder name has.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zentrova::platform::windows {

// A site terminal as the scripts need it, folders as Windows paths.
struct TerminalSite {
  std::string site_folder;
  std::string php_folder;   // the folder of the site's PHP program
  std::string node_folder;  // empty when the site has no Node
  std::string cli_folder;   // where the zova shim lives
  std::string title;        // the greeting's first line
  std::string tip;          // its second line
};

// The script names in the "zentrova-shell" temporary folder.
inline constexpr char kCmdScriptName[] = "zv-site.bat";
inline constexpr char kPowerShellScriptName[] = "zv-site.ps1";

// zv-site.bat: five lines ended by CR LF.
Result<std::string> CmdScript(const TerminalSite& in);

// zv-site.ps1: five lines ended by LF.
Result<std::string> PowerShellScript(const TerminalSite& in);

// The one line Git Bash runs with -lc (folders in MSYS form).
Result<std::string> GitBashLine(const TerminalSite& in);

// The --config value of WezTerm that puts the folders in front of PATH.
Result<std::string> WezTermSetting(const TerminalSite& in);

// D:\sites\demo -> /d/sites/demo.
std::string WinToMsys(std::string_view path);

// A value for inside double quotes of bash: \ " $ ` each after a backslash.
std::string ShEscape(std::string_view text);

// One argument by the standard Windows command-line rules: enclosed in
// double quotes when empty or holding a blank, a tab or a double quote, with
// the backslashes before a quote (and before the closing quote) doubled and
// each quote escaped.
std::string QuoteArg(std::string_view arg);

// The program and its arguments, each quoted, joined by single blanks.
std::string CommandLine(const std::vector<std::string>& argv);

// The arguments after each launcher's program.
std::vector<std::string> WindowsTerminalArgs(const TerminalSite& in, const std::string& ps1_path);
std::vector<std::string> PowerShellArgs(const std::string& ps1_path);
std::vector<std::string> CmdArgs(const std::string& bat_path);
Result<std::vector<std::string>> GitBashArgs(const TerminalSite& in);
Result<std::vector<std::string>> WezTermArgs(const TerminalSite& in);
std::vector<std::string> AlacrittyArgs(const TerminalSite& in);
std::vector<std::string> ConEmuArgs(const TerminalSite& in);

}  // namespace zentrova::platform::windows
