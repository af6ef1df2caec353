#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/strings.h"
#include "platform/process.h"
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
  template <class Lookup>
  static Result<std::optional<SessionAccount>> Look(const Lookup& lookup) {
    passwd pw{};
    passwd* found = nullptr;
    std::string buffer(16384, '\0');
    int err = 0;
    while ((err = lookup(&pw, buffer.data(), buffer.size(), &found)) == ERANGE) {
      buffer.resize(buffer.size() * 2);
    }
    if (err != 0) return Fail(ErrnoError("look up account", err));
    if (found == nullptr) return std::optional<SessionAccount>();
    SessionAccount account;
    account.user = pw.pw_name;
    account.uid = pw.pw_uid;
    account.gid = pw.pw_gid;
    account.home = pw.pw_dir ? pw.pw_dir : "";
    account.shell = pw.pw_shell ? pw.pw_shell : "";
    account.is_agent = pw.pw_uid == ::geteuid();
    return std::optional<SessionAccount>(std::move(account));
  }
};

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
    if (existing.size() > name.size() && existing.compare(0, name.size(), name) == 0 &&
        existing[name.size()] == '=') {
      existing = entry;
      return;
    }
  }
  env.emplace_back(entry);
}

bool HasDisplay() {
  return !Environment("DISPLAY").empty() || !Environment("WAYLAND_DISPLAY").empty();
}

}  // namespace

Result<SessionAccount> SessionAccountFor(const fs::path& root_folder) {
  auto account = ChooseAccount(root_folder);
  if (!account) return account;
  if (auto home = LookupEnvironment("ZENTROVA_SESSION_HOME"); home && !home->empty()) {
    account->home = *home;
  }
  return account;
}

Status StartInSession(const SessionProgram& program, const fs::path& root_folder) {
  if (!HasDisplay()) return Fail(ErrorKind::kUnavailable, kNoGraphicalSession);
  auto account = SessionAccountFor(root_folder);
  if (!account) return Fail(account.error());

  // The agent's environment already holds the display variables (DISPLAY,
  // WAYLAND_DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS)
  // as they were given to it; only the identity changes with the account.
  std::vector<std::string> env = EnvironmentEntries();
  SetEntry(env, "HOME=" + account->home.string());
  SetEntry(env, "USER=" + account->user);
  SetEntry(env, "LOGNAME=" + account->user);
  if (!account->is_agent && !account->shell.empty()) SetEntry(env, "SHELL=" + account->shell);
  for (const std::string& entry : program.env) SetEntry(env, entry);

  SpawnOptions options;
  options.program = program.program;
  options.args = program.args;
  options.work_dir = program.work_dir;
  options.env = std::move(env);
  options.lifetime = Lifetime::kOutlivesAgent;
  if (!account->is_agent) options.user = account->user;
  auto child = Spawn(options);
  if (!child) return Fail(child.error());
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
  const fs::path path = account.home / name;
  bool existed = false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    existed = true;
    if (!account.is_agent && S_ISLNK(st.st_mode)) {
      return Fail(ErrorKind::kDenied, path.string() + " is a symbolic link; not changed");
    }
    if (!account.is_agent && st.st_uid != account.uid) {
      return Fail(ErrorKind::kDenied, path.string() + " belongs to another account; not changed");
    }
  } else if (errno != ENOENT) {
    return Fail(ErrnoError("stat " + path.string(), errno));
  }
  bool wrote = false;
  auto status = EditFile(
      path, MissingFile::kEditEmpty,
      [&](std::string_view old) -> Result<std::optional<std::string>> {
        auto text = edit(old);
        if (text && *text) wrote = true;
        return text;
      },
      0644);
  if (!status) return status;
  if (wrote && !existed && !account.is_agent && ::geteuid() == 0) {
    if (::lchown(path.c_str(), account.uid, account.gid) != 0) {
      return Fail(ErrnoError("chown " + path.string(), errno));
    }
  }
  return {};
}

}  // namespace zentrova::platform
