/*
 * Stores named commands as JSON definition files and starts them later, directly when the process
 * is root and through sudo otherwise. WriteTask turns a definition into a file and, for another
 * account, a sudoers rule; ReadTask checks and parses that file, and RunTask starts what it says.
 * CommandLine builds the words for both the rule and the run, so the two agree as long as the
 * definition is unchanged. The store and sudoers folders are looked up from the environment on
 * each call, so installing, running and removing must see the same settings.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdlib>
#include <thread>

#include "base/gcc12_string_copies.h"
#include "base/json.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system.h"
#include "platform/tasks.h"

namespace zentrova::platform {
namespace fs = std::filesystem;

namespace {

// Absolute paths, so PATH has no say in which program runs.
constexpr char kSudo[] = "/usr/bin/sudo";
constexpr char kVisudo[] = "/usr/sbin/visudo";
constexpr char kEnv[] = "/usr/bin/env";
// Bounds the visudo check and the question to sudo, not the task itself.
constexpr auto kSudoBound = std::chrono::seconds(20);

// Owned by root or by us, and writable by nobody else.
Status CheckTrusted(const fs::path& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is seen as one and refused below instead
  // of being followed.
  if (::lstat(path.c_str(), &st) != 0) return Fail(ErrnoError("stat " + path.string(), errno));
  bool owner_ok = st.st_uid == 0 || st.st_uid == ::geteuid();
  // Mode 0644 has none of the bits 022 and passes; 0664 leaves 020, the group's write bit, and is
  // refused.
  bool mode_ok = (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && !S_ISLNK(st.st_mode);
  if (!owner_ok || !mode_ok) {
    return Fail(ErrorKind::kDenied,
                "task store: " + path.string() + " is not trusted (owner or mode)");
  }
  return {};
}

// The program and every folder up to / belong to root and only root may
// change them: a command root runs for another account must be root's.
// Sticky folders such as /tmp do not qualify.
Status CheckRootOwnedPath(const fs::path& program) {
  // Climbs one folder at a time: whoever can write a folder can replace what lies in it, so the
  // program's own mode is not enough. A relative path never reaches a root and ends in the stat
  // error of the empty path.
  fs::path at = program;
  while (true) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return Fail(ErrnoError("stat " + at.string(), errno));
    if (S_ISLNK(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Fail(ErrorKind::kDenied, "task program " + program.string() + ": " + at.string() +
                                          " may be changed by another account than root");
    }
    if (at == at.root_path()) return {};
    at = at.parent_path();
  }
}

// A word of a sudoers command line: the characters that are plain there, and
// the few that a backslash makes plain.
Result<std::string> SudoersWord(std::string_view word) {
  std::string out;
  // Words are joined by spaces in the rule, where an empty one would vanish.
  if (word.empty()) return Fail(ErrorKind::kBadInput, "an empty argument cannot go in a sudo rule");
  for (char c : word) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == '@' || c == '%';
    if (plain) {
      out.push_back(c);
    } else if (c == '=' || c == ':' || c == ',') {
      // These characters have a meaning in sudoers: "A=1" becomes "A\=1". A backslash in the input
      // is not among them and is refused.
      out.push_back('\\');
      out.push_back(c);
    } else {
      return Fail(ErrorKind::kBadInput,
                  "\"" + std::string(word) +
                      "\" cannot go in a sudo rule: use letters, digits and /._+@%=:,- only");
    }
  }
  return out;
}

bool PlainAccountName(std::string_view user) {
  // A leading "-" is refused although the loop allows one later: "web-1" passes, "-web" does not.
  if (user.empty() || user.size() > 32 || user[0] == '-') return false;
  for (char c : user) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The command line a task runs: its settings go through env, so that sudo,
// which clears the environment, runs them too and the rule names them.
std::vector<std::string> CommandLine(const TaskDefinition& task) {
  // With env {"A=1"}, program "/p/x" and argument "refresh" the line is "/usr/bin/env A=1 /p/x
  // refresh"; without settings it starts at the program. A change of this order or form makes the
  // rules already written stop matching.
  std::vector<std::string> line;
  if (!task.env.empty()) {
    line.emplace_back(kEnv);
    line.insert(line.end(), task.env.begin(), task.env.end());
  }
  line.push_back(task.program.string());
  line.insert(line.end(), task.args.begin(), task.args.end());
  return line;
}

fs::path GrantFile(std::string_view name) {
  // Takes what follows the last backslash, or the whole name when there is none. sudo skips files
  // with a dot in their name, so every character but letters and digits becomes "-":
  // "\Zentrova\My.Task" gives "zentrova-my-task".
  std::string last(
      name.substr(name.rfind('\\') == std::string_view::npos ? 0 : name.rfind('\\') + 1));
  std::string file = "zentrova-";
  for (char c : ToLower(last))
    file.push_back((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '-');
  return SudoersDir() / file;
}

std::string AccountName(uid_t uid) {
  if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
  // An id without an account entry is given as its number.
  return std::to_string(uid);
}

}  // namespace

fs::path TaskStoreDir() {
  const char* dir = std::getenv("ZENTROVA_TASK_DIR");
  if (dir && *dir) return fs::path(dir);
  return "/var/lib/zentrova/tasks";
}

fs::path SudoersDir() {
  const char* dir = std::getenv("ZENTROVA_SUDOERS_DIR");
  if (dir && *dir) return fs::path(dir);
  return "/etc/sudoers.d";
}

Result<fs::path> TaskFile(std::string_view name) {
  fs::path rel;
  for (const auto& part : Split(name, '\\')) {
    // "\Zentrova\HostsUpdate" splits into "", "Zentrova" and "HostsUpdate"; the empty start is
    // skipped. An empty part after a name, as in "a\\b" or "a\", is an error.
    if (part.empty() && rel.empty()) continue;  // a leading backslash
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string::npos) {
      return Fail(ErrorKind::kBadInput, "bad task name: " + std::string(name));
    }
    rel /= part;
  }
  if (rel.empty()) return Fail(ErrorKind::kBadInput, "bad task name: " + std::string(name));
  // Appended as text, so a dot in the name stays: "a.b" becomes "a.b.task".
  return TaskStoreDir() / (rel.string() + ".task");
}

fs::path TaskProgramPath(std::string_view file_name) {
  // Only the last component counts: "x/helper" becomes programs/helper.
  return TaskStoreDir() / "programs" / fs::path(file_name).filename();
}

Result<fs::path> InstallTaskProgram(const fs::path& source, std::string_view file_name) {
  fs::path target = TaskProgramPath(file_name);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Fail(ErrnoError("mkdir " + target.parent_path().string(), ec.value()));
  // create_directories obeys the umask; under 077 the folders would be closed to the account that
  // runs the task. The walk ends at the store and leaves the folders above it alone.
  for (fs::path dir = target.parent_path();; dir = dir.parent_path()) {
    ::chmod(dir.c_str(), 0755);
    if (dir == TaskStoreDir() || dir == dir.root_path()) break;
  }
  auto bytes = ReadFile(source);
  if (!bytes) return Fail(bytes.error().Wrap("copy " + source.string()));
  if (auto s = WriteFileAtomic(target, *bytes, 0755, FileAccess::kAsRequested); !s) {
    // The error names the source even when writing the target failed.
    return Fail(s.error().Wrap("copy " + source.string()));
  }
  return target;
}

ZENTROVA_GCC12_STRING_COPIES_BEGIN
Result<std::string> SudoRule(const std::string& user, const TaskDefinition& task) {
  if (!PlainAccountName(user)) {
    return Fail(ErrorKind::kBadInput, "\"" + user + "\" is not an account name a sudo rule takes");
  }
  // For the account "web" and the line "/p/x refresh" this gives "web ALL=(root) NOPASSWD: /p/x
  // refresh".
  std::string rule = user + " ALL=(root) NOPASSWD:";
  for (const auto& word : CommandLine(task)) {
    auto escaped = SudoersWord(word);
    if (!escaped) return Fail(escaped.error());
    rule += " " + *escaped;
  }
  return rule;
}
ZENTROVA_GCC12_STRING_COPIES_END

Status WriteTask(std::string_view name, const TaskDefinition& task, const std::string& grant_user) {
  auto file = TaskFile(name);
  if (!file) return Fail(file.error());
  // The rule is made and the program's path checked before anything is written, so a refused grant
  // leaves the store as it was.
  std::optional<std::string> rule;
  if (!grant_user.empty() && grant_user != "root") {
    auto made = SudoRule(grant_user, task);
    if (!made) return Fail(made.error().Wrap("grant " + std::string(name)));
    if (auto s = CheckRootOwnedPath(task.program); !s) return s;
    rule = std::move(*made);
  }
  std::error_code ec;
  fs::create_directories(file->parent_path(), ec);
  if (ec) return Fail(ErrnoError("mkdir " + file->parent_path().string(), ec.value()));
  // Readable by everyone (an agent without privileges runs the tasks),
  // writable only by the owner.
  ::chmod(TaskStoreDir().c_str(), 0755);
  ::chmod(file->parent_path().c_str(), 0755);
  boost::json::array args;
  for (const auto& a : task.args) args.emplace_back(a);
  boost::json::array env;
  for (const auto& e : task.env) env.emplace_back(e);
  // ReadTask reads these same keys; "program" and "args" are required there, the other two may be
  // missing.
  boost::json::object doc{{"program", task.program.string()},
                          {"args", std::move(args)},
                          {"workDir", task.work_dir.string()},
                          {"env", std::move(env)}};
  auto text = json::Encode(doc);
  if (!text) return Fail(text.error());
  // Ours and 0644 whatever the old file was: ReadTask trusts it by that.
  if (auto s = WriteFileAtomic(*file, *text, 0644, FileAccess::kAsRequested); !s) return s;
  if (!rule) return {};

  const fs::path grant = GrantFile(name);
  const std::string content = "# Written by Zentrova's installation: " + grant_user +
                              " may run this one command as root without a password.\n" + *rule +
                              "\n";
  // A broken rule file would break sudo for the whole machine: it is checked
  // under another name (visudo reads names with a dot nowhere), then renamed.
  fs::create_directories(grant.parent_path(), ec);
  // In the same folder as the final file, so that the rename stays within one file system and
  // replaces the old rule in one step.
  const fs::path checked = grant.parent_path() / ("." + grant.filename().string() + ".new");
  if (auto s = WriteFileAtomic(checked, content, 0440, FileAccess::kAsRequested); !s) {
    return Fail(s.error().Wrap("grant " + std::string(name)));
  }
  if (fs::exists(kVisudo, ec)) {
    auto check = RunCommand({.program = kVisudo, .args = {"-c", "-q", "-f", checked.string()}},
                            kSudoBound, Capture::kCombined);
    if (!check || check->status.code != 0) {
      fs::remove(checked, ec);
      return Fail(ErrorKind::kInternal, "grant " + std::string(name) + ": visudo refused the rule" +
                                            (check ? ": " + check->out : ""));
    }
  }
  if (::rename(checked.c_str(), grant.c_str()) != 0) {
    // Kept before the clean-up, which may change errno.
    int err = errno;
    fs::remove(checked, ec);
    return Fail(ErrnoError("grant " + std::string(name) + ": rename " + grant.string(), err));
  }
  return {};
}

Status RemoveTask(std::string_view name) {
  auto file = TaskFile(name);
  if (!file) return Fail(file.error());
  // The grant first: it is what lets another account run the command as root.
  std::error_code ec;
  // Removing a file that does not exist is no error. When the grant cannot be removed, the
  // definition stays and the error is returned.
  fs::remove(GrantFile(name), ec);
  if (ec) return Fail(ErrnoError("remove " + GrantFile(name).string(), ec.value()));
  fs::remove(*file, ec);
  if (ec) return Fail(ErrnoError("remove " + file->string(), ec.value()));
  return {};
}

Result<TaskDefinition> ReadTask(std::string_view name) {
  auto file = TaskFile(name);
  if (!file) return Fail(file.error());
  auto text = ReadFile(*file);
  if (!text) return Fail(text.error().Wrap("read task " + std::string(name)));
  if (auto s = CheckTrusted(*file); !s) return Fail(s.error());
  // The folder counts as well, since write access to it is enough to swap the file.
  if (auto s = CheckTrusted(file->parent_path()); !s) return Fail(s.error());
  auto doc = json::ParseObject(*text);
  if (!doc) return Fail(doc.error().Wrap("task " + std::string(name)));
  TaskDefinition task;
  try {
    // at() throws for a missing key and the as_ calls for a value of another kind; both end in the
    // "bad definition" error below.
    task.program = std::string(doc->at("program").as_string());
    for (const auto& a : doc->at("args").as_array()) task.args.emplace_back(a.as_string());
    if (const auto* w = json::Find(*doc, "workDir")) task.work_dir = std::string(w->as_string());
    if (const auto* e = json::Find(*doc, "env")) {
      for (const auto& v : e->as_array()) task.env.emplace_back(v.as_string());
    }
  } catch (const std::exception&) {
    return Fail(ErrorKind::kBadInput, "task " + std::string(name) + ": bad definition");
  }
  // A relative path would depend on the working directory of whoever runs the task.
  if (!task.program.is_absolute()) {
    return Fail(ErrorKind::kBadInput,
                "task " + std::string(name) + ": program path is not absolute");
  }
  return task;
}

TaskDefinition HostsTask(const fs::path& program, const fs::path& config) {
  TaskDefinition task{.program = program, .args = {"refresh", "--config", config.string()}};
  for (const char* name : {"ZENTROVA_HOSTS_FILE", "ZENTROVA_TRUST_DIR", "ZENTROVA_TRUST_BUNDLE",
                           "ZENTROVA_TRUST_UPDATE", "ZENTROVA_SESSION_HOME"}) {
    // Read when the task is built and stored with it; a later run uses the stored values. Unset
    // and empty settings are left out.
    if (const char* value = std::getenv(name); value && *value) {
      task.env.push_back(std::string(name) + "=" + value);
    }
  }
  return task;
}

Result<TaskDefinition> InstallHostsTask(const fs::path& helper, const fs::path& config) {
  struct stat st {};
  // A bare file name such as "config.json" has no parent path and means the current folder, whose
  // owner is the one that gets the grant.
  const fs::path folder = config.parent_path().empty() ? fs::path(".") : config.parent_path();
  if (::lstat(folder.c_str(), &st) != 0) {
    return Fail(ErrnoError("stat " + folder.string(), errno));
  }
  auto copy = InstallTaskProgram(helper, kHostsHelper);
  if (!copy) return Fail(copy.error());
  // Names the copy in the store, not `helper`: the grant requires a program that only root can
  // change.
  TaskDefinition task = HostsTask(*copy, config);
  // An empty user makes WriteTask write no rule, as root needs none.
  const std::string user = st.st_uid == 0 ? "" : AccountName(st.st_uid);
  if (auto s = WriteTask(kHostsTask, task, user); !s) return Fail(s.error());
  return task;
}

Status RemoveHostsTask() {
  std::string failed;
  // The failure is kept rather than returned, so the copy of the helper is removed even when the
  // task could not be.
  if (auto s = RemoveTask(kHostsTask); !s) failed = s.error().message();
  std::error_code ec;
  const fs::path program = TaskProgramPath(kHostsHelper);
  fs::remove(program, ec);
  if (ec) {
    // Two failures read "<first>; remove <copy>: <reason>", a single one has no separator.
    failed += (failed.empty() ? "" : "; ") + ("remove " + program.string() + ": " + ec.message());
  }
  if (!failed.empty()) return Fail(ErrorKind::kInternal, failed);
  return {};
}

Status RunTask(std::string_view name) {
  auto task = ReadTask(name);
  if (!task) return Fail(task.error());
  SpawnOptions options;
  const auto line = CommandLine(*task);
  // The effective user decides, as it is the one the started command would run as.
  if (::geteuid() == 0) {
    options.program = line.front();
    options.args.assign(line.begin() + 1, line.end());
  } else {
    // Asked first, so that a missing or stale grant is an error here rather
    // than a run that never reports.
    SpawnOptions ask{.program = kSudo, .args = {"-n", "-l", "--"}};
    ask.args.insert(ask.args.end(), line.begin(), line.end());
    auto asked = RunCommand(ask, kSudoBound, Capture::kCombined);
    if (!asked) return Fail(asked.error().Wrap("run task " + std::string(name)));
    if (asked->status.code != 0) {
      return Fail(ErrorKind::kDenied, "task " + std::string(name) + ": sudo does not let " +
                                          AccountName(::geteuid()) +
                                          " run it: " + std::string(TrimSpace(asked->out)));
    }
    options.program = kSudo;
    options.args = {"-n", "--"};
    options.args.insert(options.args.end(), line.begin(), line.end());
  }
  // Taken from the task's program, since options.program may be env or sudo by now.
  options.work_dir = task->work_dir.empty() ? task->program.parent_path() : task->work_dir;
  options.lifetime = Lifetime::kOutlivesAgent;
  auto child = Spawn(options);
  if (!child) return Fail(child.error().Wrap("run task " + std::string(name)));
  // Nobody awaits the task, but it is our child until it ends: reap it then,
  // so a long-running agent collects no zombies. Detached: the reaper holds
  // nothing but the pid, and a task may outlive the agent.
  std::thread([pid = child->pid] { (void)WaitChild(pid); }).detach();
  return {};
}

}  // namespace zentrova::platform
