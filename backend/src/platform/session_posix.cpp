/*
 * Finds the account of the user's desktop session, starts programs in that session and edits files
 * in the account's home folder. Lookups go through AccountEntry, which keeps a failed lookup apart
 * from an account that does not exist; callers turn the latter into their own error text.
 * StartInSession chains the steps: display, account, program check, fresh environment, spawn, and
 * then either WatchStart or a plain waiter, so that one detached thread reaps the child. Nothing
 * is shared between calls except the process environment and the account database, which are read
 * anew.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "platform/account_scope.h"
#include "platform/process.h"
#include "platform/program_file.h"
#include "platform/session.h"
#include "platform/system.h"

namespace zentrova::platform {
namespace fs = std::filesystem;

namespace {

// One account entry, looked up by name or by id. nullopt: no such account.
class AccountEntry {
 public:
  static Result<std::optional<SessionAccount>> ByName(const std::string& name) {
    return Look([&](passwd* pw, char* buf, size_t size, passwd** found) {
      return ::getpwnam_r(name.c_str(), pw, buf, size, found);
    });
  }
  static Result<std::optional<SessionAccount>> ById(uid_t uid) {
    return Look([&](passwd* pw, char* buf, size_t size, passwd** found) {
      return ::getpwuid_r(uid, pw, buf, size, found);
    });
  }

 private:
  // Runs the given getpw*_r call and turns its entry into a SessionAccount. An error is a failure,
  // while success with a null `found` is an empty optional, so callers test the result twice:
  // first for the error, then for the account.
  template <class Lookup>
  static Result<std::optional<SessionAccount>> Look(const Lookup& lookup) {
    passwd pw{};
    passwd* found = nullptr;
    std::string buffer(16384, '\0');
    int err = 0;
    // ERANGE means the entry did not fit, so the buffer doubles, from 16384 to 32768 bytes and on,
    // until the answer is something else.
    while ((err = lookup(&pw, buffer.data(), buffer.size(), &found)) == ERANGE) {
      buffer.resize(buffer.size() * 2);
    }
    if (err != 0) return Fail(ErrnoError("look up account", err));
    if (found == nullptr) return std::optional<SessionAccount>();
    SessionAccount account;
    // The entry's pointers lead into `buffer`, which dies with this function, so each text is
    // copied into the account. Home and shell may be null, which a string cannot be built from.
    account.user = pw.pw_name;
    account.uid = pw.pw_uid;
    account.gid = pw.pw_gid;
    account.home = pw.pw_dir ? pw.pw_dir : "";
    account.shell = pw.pw_shell ? pw.pw_shell : "";
    account.is_agent = pw.pw_uid == ::geteuid();
    return std::optional<SessionAccount>(std::move(account));
  }
};

// The first rule that applies decides: the agent's own account when it is not root, then the
// setting, then the owner of the root folder. A setting that names no account is an error and does
// not fall back to the owner.
Result<SessionAccount> ChooseAccount(const fs::path& root_folder) {
  const uid_t me = ::geteuid();
  if (me != 0) {
    auto own = AccountEntry::ById(me);
    if (!own) return Fail(own.error());
    if (!*own) return Fail(ErrorKind::kNotFound, "no account with id " + std::to_string(me));
    return std::move(**own);
  }
  const std::string setting(TrimSpace(Environment("ZENTROVA_SESSION_USER")));
  if (!setting.empty()) {
    auto named = AccountEntry::ByName(setting);
    if (!named) return Fail(named.error());
    if (!*named)
      return Fail(ErrorKind::kNotFound, "no account " + setting + " for the session user");
    return std::move(**named);
  }
  struct stat st {};
  if (::stat(root_folder.c_str(), &st) != 0) {
    return Fail(ErrnoError("stat " + root_folder.string(), errno));
  }
  // `me` is 0 by now, so a folder of root's gives root's own entry, and one owned by 1000 gives
  // account 1000. stat follows links, so the owner is that of the folder a link leads to.
  const uid_t uid = st.st_uid != 0 ? st.st_uid : me;
  auto owner = AccountEntry::ById(uid);
  if (!owner) return Fail(owner.error());
  if (!*owner) {
    return Fail(ErrorKind::kNotFound, "no account with id " + std::to_string(uid) + " (owner of " +
                                          root_folder.string() + ")");
  }
  return std::move(**owner);
}

// Replaces or adds NAME=value in `env`.
void SetEntry(std::vector<std::string>& env, std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  for (std::string& existing : env) {
    // The size test keeps the index below in range, and the "=" test demands the whole name:
    // "LANG=C" does not replace "LANGUAGE=de".
    if (existing.size() > name.size() && existing.compare(0, name.size(), name) == 0 &&
        existing[name.size()] == '=') {
      existing = entry;
      return;
    }
  }
  env.emplace_back(entry);
}

// The variables of the agent's environment that describe the user's desktop
// session rather than the agent.
bool IsSessionVariable(std::string_view entry) {
  static constexpr std::string_view kNames[] = {
      "DISPLAY",         "WAYLAND_DISPLAY",          "XAUTHORITY",
      "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "LANG"};
  const std::string_view name = entry.substr(0, entry.find('='));
  // Without a "=" the name is the whole entry, which is no variable at all.
  if (name.size() == entry.size()) return false;
  if (name.starts_with("LC_")) return true;
  for (std::string_view known : kNames) {
    if (name == known) return true;
  }
  return false;
}

// The filter lets none of the names added below through, so plain appending makes no duplicates.
// Entries of the program's own must be set afterwards with SetEntry, which replaces in place.
std::vector<std::string> SessionEnvironment(const SessionAccount& account) {
  std::vector<std::string> env;
  for (std::string& entry : EnvironmentEntries()) {
    if (IsSessionVariable(entry)) env.push_back(std::move(entry));
  }
  env.push_back("HOME=" + account.home.string());
  env.push_back("USER=" + account.user);
  env.push_back("LOGNAME=" + account.user);
  if (!account.shell.empty()) env.push_back("SHELL=" + account.shell);
  env.push_back(std::string("PATH=") + kSessionPath);
  return env;
}

bool HasDisplay() {
  return !Environment("DISPLAY").empty() || !Environment("WAYLAND_DISPLAY").empty();
}

}  // namespace

Result<std::optional<SessionAccount>> InvokingAccount() {
  if (::geteuid() != 0) return std::optional<SessionAccount>();
  // Kept beside the value so that messages name the variable it came from, and so that SUDO_USER
  // is compared with an id from SUDO_UID alone.
  std::string variable = "PKEXEC_UID";
  std::string value(TrimSpace(Environment("PKEXEC_UID")));
  if (value.empty()) {
    variable = "SUDO_UID";
    value = std::string(TrimSpace(Environment("SUDO_UID")));
  }
  if (value.empty()) return std::optional<SessionAccount>();
  unsigned uid = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), uid);
  // The whole text must be a number that fits: "1000x" stops before the end, while "-5" and
  // "4294967296" fail in from_chars.
  if (ec != std::errc() || end != value.data() + value.size()) {
    return Fail(ErrorKind::kBadInput, variable + " is not an account id: " + value);
  }
  if (uid == 0) return std::optional<SessionAccount>();
  auto entry = AccountEntry::ById(uid);
  if (!entry) return Fail(entry.error());
  if (!*entry) {
    return Fail(ErrorKind::kNotFound,
                "no account with id " + std::to_string(uid) + " (" + variable + ")");
  }
  const std::string named(TrimSpace(Environment("SUDO_USER")));
  if (variable == "SUDO_UID" && !named.empty() && named != (*entry)->user) {
    return Fail(ErrorKind::kBadInput,
                "SUDO_USER " + named + " is not the account of SUDO_UID " + value);
  }
  return std::optional<SessionAccount>(std::move(**entry));
}

Result<SessionAccount> FindAccount(const std::string& name) {
  auto found = AccountEntry::ByName(name);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(ErrorKind::kNotFound, "no account " + name);
  return std::move(**found);
}

Result<SessionAccount> FindAccount(unsigned uid) {
  auto found = AccountEntry::ById(uid);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(ErrorKind::kNotFound, "no account with id " + std::to_string(uid));
  return std::move(**found);
}

Result<SessionAccount> SessionAccountFor(const fs::path& root_folder) {
  auto account = ChooseAccount(root_folder);
  if (!account) return account;
  // Replaces the home of whichever account was chosen, the agent's own included; name, ids and
  // shell stay. An empty variable counts as unset.
  if (auto home = LookupEnvironment("ZENTROVA_SESSION_HOME"); home && !home->empty()) {
    account->home = *home;
  }
  return account;
}

namespace {

// The last non-blank line of a program's error output, at most 300 bytes.
std::string LastLine(std::string_view text) {
  // Trimmed before the search, or the newline that usually ends the output would make the last
  // line empty: "a\nb\n" gives "b".
  std::string_view rest = TrimSpace(text);
  const size_t cut = rest.find_last_of('\n');
  std::string_view line = TrimSpace(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
  return std::string(line.substr(0, 300));
}

// Watches a started session program for `program.watch`, from a detached
// thread that reads its error output and reaps it: an end with a failure
// within the window is the start's error; a program still running then (or
// whose end cannot be told) has started.
Status WatchStart(const SessionProgram& program, Child child) {
  // Shared by this call and the watching thread, which may go on long after the window closes; the
  // shared_ptr keeps it alive for both. `mu` guards the fields below it.
  struct Outcome {
    std::mutex mu;
    std::condition_variable ended_cv;
    bool ended = false;
    std::optional<ExitStatus> exit;
    std::string output;
  };
  auto outcome = std::make_shared<Outcome>();
  try {
    std::thread([outcome, child = std::move(child)]() mutable {
      WatchChild(
          std::move(child),
          [&outcome](std::string_view chunk) {
            std::lock_guard lock(outcome->mu);
            // The size is tested before the append, so the text may pass the limit by one chunk;
            // later chunks are dropped and memory stays bounded.
            if (outcome->output.size() < 16384) outcome->output.append(chunk);
          },
          [&outcome](const Result<ExitStatus>& end) {
            std::lock_guard lock(outcome->mu);
            // Set even when the exit status could not be read; `exit` then stays empty, and the
            // start counts as good.
            outcome->ended = true;
            if (end) outcome->exit = *end;
            outcome->ended_cv.notify_all();
          },
          std::chrono::milliseconds(200));
    }).detach();
  } catch (const std::system_error& e) {
    // The program is running already, so a thread that cannot be created is a warning and not a
    // failed start.
    log::Printf("warn: session program {} is not watched: {}", program.program.string(), e.what());
    return {};
  }
  std::unique_lock lock(outcome->mu);
  // The wait releases the lock, which lets the callbacks in. The predicate covers an end that came
  // before the wait as well as spurious wakeups; false means that the window passed with the
  // program still running.
  if (!outcome->ended_cv.wait_for(lock, program.watch, [&] { return outcome->ended; })) return {};
  if (!outcome->exit) return {};
  const ExitStatus exit = *outcome->exit;
  if (!exit.signaled() && exit.code == 0) return {};
  // Gives, for example, "opener exited with 3: no application found", with the last part left out
  // when there was no error output.
  std::string text = program.program.filename().string() +
                     (exit.signaled() ? " was ended by signal " + std::to_string(exit.signal)
                                      : " exited with " + std::to_string(exit.code));
  if (std::string line = LastLine(outcome->output); !line.empty()) text += ": " + line;
  return Fail(ErrorKind::kInternal, std::move(text));
}

}  // namespace

Status StartInSession(const SessionProgram& program, const fs::path& root_folder) {
  if (!HasDisplay()) return Fail(ErrorKind::kUnavailable, kNoGraphicalSession);
  auto account = SessionAccountFor(root_folder);
  if (!account) return Fail(account.error());

  // Checked again right before the start: the preference was checked when it
  // was set, but the file or a folder above it may have changed since.
  if (auto safe = CheckSessionProgram(program.program, *account); !safe) return safe;

  std::vector<std::string> env = SessionEnvironment(*account);
  // Applied last, so the program's entries win: "PATH=/opt/bin" takes the place of the
  // kSessionPath entry.
  for (const std::string& entry : program.env) SetEntry(env, entry);

  SpawnOptions options;
  options.program = program.program;
  options.args = program.args;
  options.work_dir = program.work_dir;
  options.env = std::move(env);
  options.lifetime = Lifetime::kOutlivesAgent;
  // Piped when WatchStart will read it. A pipe that nobody drains would fill up and block a
  // program that writes much to it.
  if (program.watch.count() > 0) options.stderr_mode = StderrMode::kPipe;
  if (!account->is_agent) options.user = account->user;
  auto child = Spawn(options);
  if (!child) return Fail(child.error());
  // The child moves to WatchStart, whose thread reaps it, so the waiter below must not run as
  // well: a pid can be waited for once.
  if (program.watch.count() > 0) return WatchStart(program, std::move(*child));
  // The program is ours until it ends: reap it then. Detached, since the
  // user's editor or terminal may well outlive the agent; the waiter holds
  // nothing but the pid.
  try {
    std::thread([pid = child->pid] { (void)WaitChild(pid); }).detach();
  } catch (const std::system_error& e) {
    log::Printf("warn: session program {} will not be reaped: {}", child->pid, e.what());
  }
  return {};
}

Status EditSessionFile(const SessionAccount& account, const std::string& name,
                       const TextEdit& edit) {
  // With the account's rights throughout: the checks below cannot stop a link
  // swapped in right after them, but the kernel then refuses whatever the
  // user may not do, and a file made here belongs to the user.
  auto scope = ActAsAccount::Begin(account);
  // Without the account's rights nothing is edited. `scope` has to live until EditFile has
  // returned, since its lifetime covers both the checks and the write.
  if (!scope) return Fail(std::move(scope.error()));
  const fs::path path = account.home / name;
  struct stat st {};
  // lstat looks at the link itself, where stat would report the owner of its target and hide the
  // link. A missing file passes on to EditFile, which starts from empty text; other errors end
  // here.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!account.is_agent && S_ISLNK(st.st_mode)) {
      return Fail(ErrorKind::kDenied, path.string() + " is a symbolic link; not changed");
    }
    if (!account.is_agent && st.st_uid != account.uid) {
      return Fail(ErrorKind::kDenied, path.string() + " belongs to another account; not changed");
    }
  } else if (errno != ENOENT) {
    return Fail(ErrnoError("stat " + path.string(), errno));
  }
  return EditFile(path, MissingFile::kEditEmpty, edit, 0644);
}

}  // namespace zentrova::platform
