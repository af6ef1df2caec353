#pragma once

// The task store: named commands saved by a privileged installer and started
// on demand without privileges (the stand-in of scheduled tasks). A task is a
// definition file in the store folder; its name's backslash-separated parts
// ("\Zentrova\HostsUpdate") become folders and a file name.
//
// Because a stored command runs as root, a definition is trusted only when it
// and its folder belong to root or to us and nobody else can write them, and
// the program it names is a copy of root's in the store (InstallTaskProgram),
// never a file of the account that asks for the run.
//
// How a task runs: a process that is root starts the command itself; any
// other asks sudo, which runs exactly the stored command line for the
// account the installer granted it to (a rule in the sudoers folder, written
// beside the definition) and nothing else, without a password.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zentrova::platform {

struct TaskDefinition {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path work_dir;  // empty: the program's folder
  // "NAME=value" settings the command runs with (the installer's own, never
  // the caller's: sudo starts the command with a clean environment).
  std::vector<std::string> env;
};

// The store folder: $ZENTROVA_TASK_DIR when set, else /var/lib/zentrova/tasks.
std::filesystem::path TaskStoreDir();

// The sudoers folder grants are written to: $ZENTROVA_SUDOERS_DIR when set,
// else /etc/sudoers.d (the folder sudo reads; tests bind a private one there).
std::filesystem::path SudoersDir();

// The definition file of a task name; kBadInput for a name with ".." or an
// empty part.
Result<std::filesystem::path> TaskFile(std::string_view name);

// Where the store keeps root's copy of a program a task runs:
// <store>/programs/<file name>.
std::filesystem::path TaskProgramPath(std::string_view file_name);

// Copies `source` (this process's own image when it names /proc/self/exe) to
// TaskProgramPath(file_name): owned by this process (root), mode 0755,
// folders 0755, replaced by rename. Returns the copy's path.
Result<std::filesystem::path> InstallTaskProgram(const std::filesystem::path& source,
                                                 std::string_view file_name);

// Writes the definition (mode 0644, folder 0755: anyone may read it, only its
// owner may change it), replacing an existing one. With a `grant_user` other
// than root, also lets that account run exactly this command line as root
// through sudo: the rule file SudoersDir()/zentrova-<name's last part in
// lower case> (0440), checked with visudo before it replaces the old one.
// kBadInput when the command line holds what a rule cannot say exactly (a
// white-space, a wildcard or a quote) or the account's name is not a plain
// one; kDenied when the program or a folder on its way could be changed by
// another account than root.
Status WriteTask(std::string_view name, const TaskDefinition& task,
                 const std::string& grant_user = "");

// Removes a task's definition and its grant; nothing when neither exists.
Status RemoveTask(std::string_view name);

// Reads a definition; kNotFound when the task does not exist, kDenied when
// its file or folder could have been written by someone else.
Result<TaskDefinition> ReadTask(std::string_view name);

// The sudo rule line that lets `user` run the task's command line.
// kBadInput as WriteTask says.
Result<std::string> SudoRule(const std::string& user, const TaskDefinition& task);

// The hosts helper's task: root's copy `program` of the helper runs
// "refresh --config <config>" with the settings of this process that the
// helper reads (where the hosts file and the trust store are, when set).
inline constexpr char kHostsTask[] = "\\Zentrova\\HostsUpdate";
TaskDefinition HostsTask(const std::filesystem::path& program, const std::filesystem::path& config);

// The hosts helper's file name.
inline constexpr char kHostsHelper[] = "zentrova-hosts";

// What the installation and the helper's task-install do: `helper` copied
// into the store as kHostsHelper (InstallTaskProgram), the hosts task written for `config`
// and granted to the owner of the configuration's folder when that is not
// root. Returns the task.
Result<TaskDefinition> InstallHostsTask(const std::filesystem::path& helper,
                                        const std::filesystem::path& config);

// Undoes InstallHostsTask, the sudo rule first: the task, its grant and
// root's copy of the helper are removed, so that no earlier rule runs as
// root what an installation that failed may have left. Every step is tried;
// the error names each that failed ("...; remove <copy>: ...").
Status RemoveHostsTask();

// Starts the task's command detached: it does not end with the agent and is
// not awaited. Returns once the program has been started. Not root: the
// command goes through `sudo -n`, after `sudo -n -l` said the account may run
// it (kDenied "task <name>: sudo does not let <user> run it: <sudo's words>"
// when the grant is missing or names another command line).
Status RunTask(std::string_view name);

}  // namespace zentrova::platform
