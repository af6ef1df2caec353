#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdlib>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sockets.h"
#include "platform/system.h"
#include "platform/tasks.h"

namespace zentrova::platform {
namespace fs = std::filesystem;

namespace {

// Owned by root or by us, and writable by nobody else.
Status CheckTrusted(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat " + path.string(), errno));
  bool owner_ok = st.st_uid == 0 || st.st_uid == ::geteuid();
  bool mode_ok = (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && !S_ISLNK(st.st_mode);
  if (!owner_ok || !mode_ok) {
    return Fail(ErrorKind::kDenied,
                "task store: " + path.string() + " is not trusted (owner or mode)");
  }
  return {};
}

}  // namespace

fs::path TaskStoreDir() {
  const char* dir = std::getenv("ZENTROVA_TASK_DIR");
  if (dir && *dir) return fs::path(dir);
  return "/var/lib/zentrova/tasks";
}

Result<fs::path> TaskFile(std::string_view name) {
  fs::path rel;
  for (const auto& part : Split(name, '\\')) {
    if (part.empty() && rel.empty()) continue;  // a leading backslash
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) {
      return Fail(ErrorKind::kBadInput, "bad task name: " + std::string(name));
    }
    rel /= part;
  }
  if (rel.empty()) return Fail(ErrorKind::kBadInput, "bad task name: " + std::string(name));
  return TaskStoreDir() / (rel.string() + ".task");
}

bool MayWriteTasks() { return ::geteuid() == 0; }

Status WriteTask(std::string_view name, const TaskDefinition& task) {
  auto file = TaskFile(name);
  if (!file) return Fail(file.error());
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  if (ec) return Fail(ErrnoError("mkdir " + file->parent_path().string(), ec.value()));
  // Readable by everyone (an agent without privileges runs the tasks),
  // writable only by the owner.
  ::chmod(TaskStoreDir().c_str(), 0755);
  ::chmod(file->parent_path().c_str(), 0755);
  boost::json::array args;
  for (const auto& a : task.args) args.emplace_back(a);
  boost::json::object doc{{"program", task.program.string()},
                          {"args", std::move(args)},
                          {"workDir", task.work_dir.string()}};
  auto text = json::Encode(doc);
  if (!text) return Fail(text.error());
  // Ours and 0644 whatever the old file was: ReadTask trusts it by that.
  return WriteFileAtomic(*file, *text, 0644, FileAccess::kAsRequested);
}

Result<TaskDefinition> ReadTask(std::string_view name) {
  auto file = TaskFile(name);
  if (!file) return Fail(file.error());
  auto text = ReadFile(*file);
  if (!text) return Fail(text.error().Wrap("read task " + std::string(name)));
  if (auto s = CheckTrusted(*file); !s) return Fail(s.error());
  if (auto s = CheckTrusted(file->parent_path()); !s) return Fail(s.error());
  auto doc = json::ParseObject(*text);
  if (!doc) return Fail(doc.error().Wrap("task " + std::string(name)));
  TaskDefinition task;
  try {
    task.program = std::string(doc->at("program").as_string());
    for (const auto& a : doc->at("args").as_array()) task.args.emplace_back(a.as_string());
    if (const auto* w = json::Find(*doc, "workDir")) task.work_dir = std::string(w->as_string());
  } catch (const std::exception&) {
    return Fail(ErrorKind::kBadInput, "task " + std::string(name) + ": bad definition");
  }
  if (!task.program.is_absolute()) {
    return Fail(ErrorKind::kBadInput,
                "task " + std::string(name) + ": program path is not absolute");
  }
  return task;
}

Status RunTask(std::string_view name, int handed_listener) {
  auto task = ReadTask(name);
  if (!task) return Fail(task.error());
  SpawnOptions options;
  options.program = task->program;
  options.args = task->args;
  if (handed_listener >= 0) {
    options.pass_fd = handed_listener;
    options.env = EnvironmentEntries();
    std::erase_if(*options.env, [](const std::string& entry) {
      return entry.starts_with(std::string(kHandedListenerVariable) + "=");
    });
    options.env->push_back(std::string(kHandedListenerVariable) + "=3");
  }
  options.work_dir = task->work_dir.empty() ? task->program.parent_path() : task->work_dir;
  options.lifetime = Lifetime::kOutlivesAgent;
  auto child = Spawn(options);
  if (!child) return Fail(child.error().Wrap("run task " + std::string(name)));
  // Nobody awaits the task, but it is our child until it ends: reap it then,
  // so a long-running agent collects no zombies. Detached: the reaper holds
  // nothing but the pid, and a task may outlive the agent (the restart's new
  // agent does), so no owner of ours could wait for it.
  std::thread([pid = child->pid] { (void)WaitChild(pid); }).detach();
  return {};
}

}  // namespace zentrova::platform
