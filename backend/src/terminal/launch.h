#pragma once

// What a site terminal is opened with, and how each terminal of the Linux
// table is told to run the greeting and the user's shell in the site folder.
// Pure functions: no file, process or configuration is touched.
//
// Nothing the configuration holds is ever spliced into a command text: the
// title and the tip travel in environment variables that one constant
// command prints, and folders are arguments of their own.

#include <string>
#include <string_view>
#include <vector>

namespace zentrova::terminal {

// The inputs gathered once per open.
struct LaunchInputs {
  std::string site_folder;
  std::string php_folder;  // the folder of the web server's PHP program
  std::string php_version;
  std::string node_folder;   // empty when the site has no Node
  std::string node_version;  // empty when the site has no Node
  std::string cli_folder;    // <approot>/cli, where the zova shim lives
  bool operator==(const LaunchInputs&) const = default;
};

inline constexpr char kTipText[] =
    "Tip: prefix any command with 'zova' (e.g. zova npm install) to get this same site-scoped "
    "PHP/Node from any terminal window.";

// "Zentrova | PHP <version>", then " | Node <version>" when the site has a
// Node version.
std::string TitleText(const LaunchInputs& in);

// The variables the greeting reads.
inline constexpr char kTitleVariable[] = "ZENTROVA_TERMINAL_TITLE";
inline constexpr char kTipVariable[] = "ZENTROVA_TERMINAL_TIP";

// The shell command every terminal runs: prints the title and the tip from
// the environment, then replaces itself by the user's interactive shell. A
// constant: it holds no single quote, so it also fits inside '...' for the
// terminals that take one command text.
inline constexpr char kGreetAndShell[] =
    "printf \"%s\\n%s\\n\" \"$ZENTROVA_TERMINAL_TITLE\" \"$ZENTROVA_TERMINAL_TIP\"; "
    "exec \"${SHELL:-/bin/bash}\" -i";

// The arguments after the terminal program that open it in `site_folder`
// running /bin/sh -c kGreetAndShell, for each terminal id of the Linux
// table; an id without a form of its own (a custom terminal) gets none and
// only starts in the site folder.
std::vector<std::string> LinuxTerminalArgs(std::string_view id, const std::string& site_folder);

// The variables set over the session environment: PATH = PHP folder, Node
// folder (when the site has one), cli folder, then the entries of
// `inherited_path`, joined by ':' — every empty or relative entry left out,
// since the shell would look those up in the site folder; the title and the
// tip; PWD = the site folder. "NAME=value" each.
std::vector<std::string> TerminalEnvironment(const LaunchInputs& in,
                                             std::string_view inherited_path);

}  // namespace zentrova::terminal
