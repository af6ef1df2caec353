/*
 * Settles which accounts the servers run as on a POSIX system and prepares the files those
 * accounts need. Names come from environment variables or defaults; an empty one means that the
 * process is not root, and no change of account takes place: HandToUser then succeeds without
 * touching anything, and ServingAccounts skips it. Owners are changed through open descriptors, so
 * that what was checked is what is changed. No state is kept between calls.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/gcc12_string_copies.h"
#include "base/strings.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/posix_internal.h"
#include "platform/server_traits.h"
#include "platform/session.h"

namespace zentrova::platform {

// Empty unless the process is root. A variable set to blanks counts as unset, and the name is
// trimmed: " web " gives "web".
std::string ServerUser() {
  if (::geteuid() != 0) return "";
  const char* user = std::getenv("ZENTROVA_SERVER_USER");
  if (user && !TrimSpace(user).empty()) return std::string(TrimSpace(user));
  return "www-data";
}

namespace {

struct Account {
  uid_t uid;
  gid_t gid;
};

// getpwnam_r reports a missing account as success with a null result, so both are tested. The
// entry's strings point into the local buffer; the two ids are copied out and stay valid.
Result<Account> AccountNamed(const std::string& user) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(user.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || !found) {
    return Fail(ErrorKind::kNotFound, "no account " + user + " for the servers");
  }
  return Account{found->pw_uid, found->pw_gid};
}

// Removes the entry `name` of the open folder when a root master must not
// open it: a link, anything but a regular file, or a file with another name
// elsewhere. A folder stays (the server reports it).
Status ClearLogName(int folder, const std::string& name, const std::filesystem::path& dir) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return Fail(ErrnoError("remove " + (dir / name).string(), errno));
  }
  if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1)) return {};
  // Takes away this name alone: a link's target and a file's other names stay. An entry that
  // vanished in the meantime is already in the wanted state.
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
    return Fail(ErrnoError("remove " + (dir / name).string(), errno));
  }
  return {};
}

}  // namespace

Status HandToUser(const std::filesystem::path& dir, const std::string& user) {
  if (user.empty()) return {};
  auto account = AccountNamed(user);
  if (!account) return Fail(std::move(account.error()));
  const std::string what = "chown " + dir.string() + " to " + user;
  auto opened = posix::OpenNoForeignLinks(dir, posix::MissingFolders::kFail, what);
  if (!opened) return Fail(std::move(opened.error()));
  // What was opened is what is handed over: a folder, or a file with no
  // other name. A hard link planted in a folder the account can write would
  // hand it the file of every other name (one of root's, outside the root
  // folder); a device or socket is no server's file.
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return Fail(ErrnoError(what, errno));
  // The link count is tested for regular files alone, because a folder commonly has several links
  // through "." and the ".." of its subfolders.
  if (!S_ISDIR(st.st_mode) && !(S_ISREG(st.st_mode) && st.st_nlink == 1)) {
    return Fail(ErrorKind::kDenied,
                what + ": " +
                    (S_ISREG(st.st_mode) ? "the file has other names (hard links)"
                                         : "not a folder or a regular file"));
  }
  // The empty path with AT_EMPTY_PATH acts on the descriptor itself, which also works for one
  // opened with O_PATH, where fchown fails.
  if (::fchownat(opened->get(), "", account->uid, account->gid, AT_EMPTY_PATH) != 0) {
    return Fail(ErrnoError(what, errno));
  }
  return {};
}

Status HandToServerUser(const std::filesystem::path& dir) { return HandToUser(dir, ServerUser()); }

// The order matters under root: the folder is taken back first and names are cleared after that,
// since an account that can still write the folder could put a link back. The first error ends the
// work with earlier steps done. With an empty server_user the server files' names are cleared but
// no file is created.
Status PrepareRootLogsFolder(const std::filesystem::path& dir,
                             const std::vector<std::string>& master_files,
                             const std::vector<std::string>& server_files,
                             const std::string& server_user) {
  if (auto s = MakeDirs(dir); !s) return s;
  const std::string take_back = "take back " + dir.string();
  auto path_fd = posix::OpenNoForeignLinks(dir, posix::MissingFolders::kFail, take_back);
  if (!path_fd) return Fail(std::move(path_fd.error()));
  // Reopened relative to the descriptor, so it is the same folder whatever happens to the path.
  // fchown and fchmod need a descriptor opened without O_PATH.
  UniqueFd folder(::openat(path_fd->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return Fail(ErrnoError(take_back, errno));
  if (::geteuid() == 0) {
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) return Fail(ErrnoError(take_back, errno));
    // A root-owned folder that neither group nor others can write is left alone. Otherwise mode
    // 0777 becomes 0755, and 02775 becomes 0755 too.
    if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      // Owner first: the mode is then set by its new owner, and a set-group
      // bit cleared by the change stays cleared.
      if (::fchown(folder.get(), 0, 0) != 0 ||
          ::fchmod(folder.get(), st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH | S_ISGID)) != 0) {
        return Fail(ErrnoError(take_back, errno));
      }
    }
  }
  for (const std::string& name : master_files) {
    if (auto s = ClearLogName(folder.get(), name, dir); !s) return s;
  }
  const std::string& user = server_user;
  for (const std::string& name : server_files) {
    if (auto s = ClearLogName(folder.get(), name, dir); !s) return s;
    if (user.empty()) continue;
    const std::string hand = "hand " + (dir / name).string() + " to " + user;
    auto account = AccountNamed(user);
    if (!account) return Fail(std::move(account.error()).Wrap(hand));
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from hanging on a fifo
    // without a reader. An existing log keeps its text.
    UniqueFd file(::openat(folder.get(), name.c_str(),
                           O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                           0644));
    if (!file.valid()) return Fail(ErrnoError(hand, errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return Fail(ErrnoError(hand, errno));
    if (!S_ISREG(st.st_mode)) return Fail(ErrnoError(hand, EINVAL));
    // Skipped when both ids match already, so a repeated run leaves the file's change time alone.
    if ((st.st_uid != account->uid || st.st_gid != account->gid) &&
        ::fchown(file.get(), account->uid, account->gid) != 0) {
      return Fail(ErrnoError(hand, errno));
    }
  }
  return {};
}

ZENTROVA_GCC12_STRING_COPIES_BEGIN
PhpAccount SitesPhpAccount(const std::filesystem::path& root_folder) {
  if (::geteuid() != 0) return {};
  // A failed lookup and a root session account both fall through to the server account. The "#"
  // form is how Apache takes a group by number: id 65534 becomes "#65534", with no group name
  // needed.
  if (auto account = SessionAccountFor(root_folder); account && account->uid != 0) {
    return {.user = account->user, .apache_group = "#" + std::to_string(account->gid)};
  }
  return {.user = ServerUser()};
}
ZENTROVA_GCC12_STRING_COPIES_END

std::vector<unsigned> ServingAccounts(const std::filesystem::path& root_folder) {
  // Names without an account entry and a failed session lookup are left out of the list rather
  // than reported.
  std::vector<unsigned> accounts = {0, ::geteuid()};
  auto add = [&accounts](const std::string& user) {
    if (user.empty()) return;
    if (auto account = AccountNamed(user); account) accounts.push_back(account->uid);
  };
  add(ServerUser());
  for (ServiceAccount service :
       {ServiceAccount::kDatabase, ServiceAccount::kMemcached, ServiceAccount::kPhpMyAdmin,
        ServiceAccount::kRedis, ServiceAccount::kMail}) {
    add(ServiceUser(service));
  }
  if (!root_folder.empty()) {
    if (auto session = SessionAccountFor(root_folder); session) accounts.push_back(session->uid);
  }
  // unique drops adjacent repeats, so the sort comes first. Under root the list begins as 0, 0,
  // and mail repeats the server account when its variable is unset.
  std::sort(accounts.begin(), accounts.end());
  accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
  return accounts;
}

std::string ServiceUser(ServiceAccount service) {
  if (::geteuid() != 0) return "";
  struct Default {
    const char* variable;
    const char* user;
  };
  Default account{"ZENTROVA_DB_USER", "mysql"};
  switch (service) {
    case ServiceAccount::kDatabase:
      break;
    case ServiceAccount::kMemcached:
      account = {"ZENTROVA_MEMCACHED_USER", "memcache"};
      break;
    case ServiceAccount::kPhpMyAdmin:
      account = {"ZENTROVA_PHPMYADMIN_USER", "zentrova-pma"};
      break;
    case ServiceAccount::kRedis:
      account = {"ZENTROVA_REDIS_USER", "redis"};
      break;
    case ServiceAccount::kMail:
      // Null means no default name of its own: the function then ends with ServerUser.
      account = {"ZENTROVA_MAIL_USER", nullptr};
      break;
  }
  const char* set = std::getenv(account.variable);
  if (set && !TrimSpace(set).empty()) return std::string(TrimSpace(set));
  return account.user ? std::string(account.user) : ServerUser();
}

ApacheTraits Apache() {
  ApacheTraits traits;
  // mod_php is not thread-safe here: prefork.
  traits.mpm = {"mpm_prefork_module", "modules/mod_mpm_prefork.so"};
  // Debian's apache2 carries these compiled in (apache2 -l).
  traits.builtin_modules = {"log_config_module", "logio_module",    "version_module",
                            "unixd_module",      "watchdog_module", "so_module"};
  traits.required_modules = {{"authz_core_module", "modules/mod_authz_core.so"}};
  traits.runtime_dir_in_logs = true;
  traits.types_config = "conf/mime.types";
  // Apache refuses to serve as root; its children switch to this account.
  traits.user = ServerUser();
  traits.group = traits.user;
  traits.path_separator = '/';
  return traits;
}

std::vector<std::string> PhpProcessVariables() { return {"PHP_INI_SCAN_DIR="}; }

std::vector<std::filesystem::path> OpcacheModuleFiles() { return {"ext/opcache.so"}; }

std::string PortDiagnosisCommand() { return "ss -ltnp"; }

// Works on the text alone: "/srv/a/../b/./c" becomes "/srv/b/c" without a look at the disk, so
// links are not resolved and the path need not exist.
std::string NativePath(const std::filesystem::path& path) {
  return path.lexically_normal().string();
}

}  // namespace zentrova::platform
