#include <grp.h>
#include <sys/fsuid.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/account_scope.h"

namespace zentrova::platform {
namespace {

// Whether this thread is inside a scope: a nested one would give back the
// account's identity, not root's, when it ends.
thread_local bool t_acting = false;

// glibc's setgroups changes the groups of every thread of the process (as
// POSIX asks); the system call itself changes only the calling thread's.
int SetThreadGroups(const std::vector<gid_t>& groups) {
  return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.data()));
}

Result<std::vector<gid_t>> CurrentGroups() {
  const int count = ::getgroups(0, nullptr);
  if (count < 0) return Fail(ErrnoError("getgroups", errno));
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = ::getgroups(count, groups.data());
  if (got < 0) return Fail(ErrnoError("getgroups", errno));
  groups.resize(static_cast<size_t>(got));
  return groups;
}

Result<std::vector<gid_t>> AccountGroups(const SessionAccount& account) {
  std::vector<gid_t> groups(32);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(account.user.c_str(), account.gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      return groups;
    }
    if (count <= static_cast<int>(groups.size())) {
      return Fail(ErrorKind::kInternal, "the groups of " + account.user + " cannot be read");
    }
    groups.resize(static_cast<size_t>(count));
  }
}

// setfsuid and setfsgid report the previous id, never a failure: the id is
// set when asking again returns it.
bool SetFsUid(uid_t uid) {
  ::setfsuid(uid);
  return static_cast<uid_t>(::setfsuid(uid)) == uid;
}

bool SetFsGid(gid_t gid) {
  ::setfsgid(gid);
  return static_cast<gid_t>(::setfsgid(gid)) == gid;
}

[[noreturn]] void CannotRestore(const char* what) {
  std::fprintf(stderr, "fatal: a thread cannot give up the session account's identity: %s\n", what);
  std::abort();
}

}  // namespace

Result<ActAsAccount> ActAsAccount::Begin(const SessionAccount& account) {
  ActAsAccount scope;
  if (::geteuid() != 0 || account.is_agent || account.uid == 0) return scope;
  const std::string what = "act as " + account.user;
  if (t_acting) {
    return Fail(ErrorKind::kInternal, what + ": this thread already acts as an account");
  }
  auto groups = AccountGroups(account);
  if (!groups) return Fail(std::move(groups.error()).Wrap(what));
  auto old_groups = CurrentGroups();
  if (!old_groups) return Fail(std::move(old_groups.error()).Wrap(what));

  // An invalid id changes nothing and reports the current one.
  scope.old_fsuid_ = static_cast<unsigned>(::setfsuid(static_cast<uid_t>(-1)));
  scope.old_fsgid_ = static_cast<unsigned>(::setfsgid(static_cast<gid_t>(-1)));
  scope.old_groups_.assign(old_groups->begin(), old_groups->end());
  // A change of the file-system ids makes the process undumpable
  // (fs.suid_dumpable); the end of the scope puts the flag back.
  scope.was_dumpable_ = ::prctl(PR_GET_DUMPABLE) == 1;

  if (SetThreadGroups(*groups) != 0) return Fail(ErrnoError(what + ": setgroups", errno));
  // From here on the destructor puts everything back.
  scope.active_ = true;
  t_acting = true;
  // The group first: once the user id is the account's, the thread may no
  // longer have the right to pick any group.
  if (!SetFsGid(account.gid)) {
    return Fail(ErrorKind::kInternal, what + ": setfsgid " + std::to_string(account.gid));
  }
  if (!SetFsUid(account.uid)) {
    return Fail(ErrorKind::kInternal, what + ": setfsuid " + std::to_string(account.uid));
  }
  return scope;
}

ActAsAccount::ActAsAccount(ActAsAccount&& other) noexcept
    : active_(std::exchange(other.active_, false)),
      old_fsuid_(other.old_fsuid_),
      old_fsgid_(other.old_fsgid_),
      old_groups_(std::move(other.old_groups_)),
      was_dumpable_(other.was_dumpable_) {}

ActAsAccount::~ActAsAccount() {
  if (!active_) return;
  // The user id first: it brings back the capabilities that the group and
  // the groups need.
  if (!SetFsUid(old_fsuid_)) CannotRestore("setfsuid");
  if (!SetFsGid(old_fsgid_)) CannotRestore("setfsgid");
  const std::vector<gid_t> groups(old_groups_.begin(), old_groups_.end());
  if (SetThreadGroups(groups) != 0) CannotRestore("setgroups");
  if (was_dumpable_) (void)::prctl(PR_SET_DUMPABLE, 1);  // best effort: only core dumps need it
  t_acting = false;
}

}  // namespace zentrova::platform
