#pragma once

// The user's desktop session: the account that sees the programs the agent
// opens for the user (editors, terminals) and owns the files the agent edits
// on the user's behalf (the login profile).
//
// An agent that runs as root never shows the user a program running as root:
// such programs run as the session account, with its identity variables and
// the display variables of the agent's environment, and only when nobody but
// root and that account can change the program. An agent that runs as the
// user starts them as itself.
//
// Every function may be called from any thread; nothing is cached, so a
// change of the settings below takes effect at the next call.
//
// Settings:
//   $ZENTROVA_SESSION_USER  the session account when the agent runs as root
//                           (default: the owner of the root folder when that
//                           is not root, else the agent's own account);
//                           ignored when the agent is not root.
//   $ZENTROVA_SESSION_HOME  the session account's home folder (default: the
//                           one of its account entry); tests point it at a
//                           temporary folder.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/files.h"

namespace zentrova::platform {

struct SessionAccount {
  std::string user;  // the account's name
  unsigned uid = 0;
  unsigned gid = 0;
  std::filesystem::path home;  // $ZENTROVA_SESSION_HOME, else the account's
  std::string shell;           // its login shell; empty when none is recorded
  // The agent's own account: programs start without a change of account and
  // files are written as the agent writes its own.
  bool is_agent = true;
};

// The account that ran this process through sudo or pkexec, when this
// process is root: $PKEXEC_UID, else $SUDO_UID (with $SUDO_USER, which must
// name the same account when set). None when not root, when neither is set,
// or when it names root. kNotFound "no account with id <uid> (<variable>)"
// for a number without an account; kBadInput for a value that is no number
// or a SUDO_USER that names another account.
Result<std::optional<SessionAccount>> InvokingAccount();

// An account by name, or by id, as SessionAccountFor gives one. kNotFound
// "no account <name>" or "no account with id <uid>" when there is none.
Result<SessionAccount> FindAccount(const std::string& name);
Result<SessionAccount> FindAccount(unsigned uid);

// The session account for the root folder `root_folder` (see Settings).
// kNotFound "no account <name> for the session user" for a setting that
// names no account; "no account with id <uid> (owner of <root>)" when the
// owner has no account entry; the error of inspecting the root folder.
Result<SessionAccount> SessionAccountFor(const std::filesystem::path& root_folder);

// A program to show the user.
struct SessionProgram {
  std::filesystem::path program;   // full path; no search-path lookup
  std::vector<std::string> args;   // after the program name, each passed as is
  std::filesystem::path work_dir;  // empty: the agent's own
  // "NAME=value" entries set over the session environment (see below).
  std::vector<std::string> env;
  // How long the start is watched: a program that ends within it with a
  // failure (a desktop opener that finds no program for the file ends at
  // once) makes the start an error naming its exit and its last error line.
  // A program still running then counts as started. 0: not watched.
  std::chrono::milliseconds watch{0};
};

// The error when the agent knows no display to show a program on.
inline constexpr char kNoGraphicalSession[] =
    "no graphical session: DISPLAY and WAYLAND_DISPLAY are unset in the agent's environment";

// The PATH of a session program whose `env` sets none: the agent's own PATH
// (root's, when it runs as root) is not the user's.
inline constexpr char kSessionPath[] = "/usr/local/bin:/usr/bin:/bin";

// Starts the program in the session of the account SessionAccountFor gives
// for `root_folder`, detached: it outlives the agent, runs in a session of
// its own with standard input, output and error on /dev/null, from an
// argument vector, never through a shell, and is reaped by a detached waiter
// when it ends.
//
// Only a program CheckSessionProgram (program_file.h) accepts for the account
// is started, checked right before the start: the file may have changed
// since it was chosen.
//
// Its environment is built afresh, never the agent's (which may hold tokens
// and the agent's own settings): the display and session variables as the
// agent has them (DISPLAY, WAYLAND_DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR,
// DBUS_SESSION_BUS_ADDRESS, LANG, LC_*); HOME (the account's home as above),
// USER and LOGNAME for the account and SHELL its login shell when one is
// recorded; PATH kSessionPath; then `program.env` over that. The same holds
// when the agent runs as the user itself.
//
// Only the start is reported, never what the program does afterwards:
// kUnavailable kNoGraphicalSession when neither DISPLAY nor WAYLAND_DISPLAY
// is set (nothing is started); the account's error; CheckSessionProgram's
// error (kDenied for a program another account could change); the start's
// error ("fork/exec <program>: ...", "chdir <folder>: ...").
Status StartInSession(const SessionProgram& program, const std::filesystem::path& root_folder);

// Changes the file `name` (one step, no separator) in the account's home
// folder through EditFile (MissingFile::kEditEmpty: a missing file is edited
// from empty; nullopt from `edit` leaves it untouched). An existing file keeps
// its owner and mode; a new one is 0644. For another account than the
// agent's, a file that is a symbolic link or belongs to someone else is
// refused (kDenied "<path> is a symbolic link; not changed", "<path> belongs
// to another account; not changed"), and the whole edit runs with the
// account's rights (ActAsAccount, account_scope.h): a link swapped in after
// that check leads only where the user may write anyway, and a new file
// belongs to the account.
Status EditSessionFile(const SessionAccount& account, const std::string& name,
                       const TextEdit& edit);

}  // namespace zentrova::platform
