#pragma once

// The task store: named commands saved by a privileged installer and started
// on demand without privileges (the stand-in of scheduled tasks). A task is a
// definition file in the store folder; its name's backslash-separated parts
// ("\Zentrova\HostsUpdate", "Zentrova Agent") become folders and a file name.
//
// Because a stored command runs with the rights of whoever stored it, a
// definition is trusted only when it and its folder belong to root or to us
// and nobody else can write them.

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
};

// The task that starts the agent again: written by the installation, run by
// the agent's restart.
inline constexpr char kAgentTask[] = "Zentrova Agent";

// The store folder: $ZENTROVA_TASK_DIR when set, else /var/lib/zentrova/tasks.
std::filesystem::path TaskStoreDir();

// Whether this process may write the store: it is the privileged
// installer's (root's), which is what lets an unprivileged agent trust it.
bool MayWriteTasks();

// The definition file of a task name; kBadInput for a name with ".." or an
// empty part.
Result<std::filesystem::path> TaskFile(std::string_view name);

// Writes the definition (mode 0644, folder 0755: anyone may read and run it,
// only its owner may change it), replacing an existing one.
Status WriteTask(std::string_view name, const TaskDefinition& task);

// Reads a definition; kNotFound when the task does not exist, kDenied when
// its file or folder could have been written by someone else.
Result<TaskDefinition> ReadTask(std::string_view name);

// Starts the task's command detached: it does not end with the agent and is
// not awaited. Returns once the program has been started. A valid
// `handed_listener` (a listening socket) is handed to the program as
// sockets.h describes (descriptor 3, kHandedListenerVariable), so that its
// port stays taken from the giver to the program.
Status RunTask(std::string_view name, int handed_listener = -1);

}  // namespace zentrova::platform
