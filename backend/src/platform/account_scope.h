#pragma once

// File-system access with the rights of the session account, for files the
// agent makes or changes on the user's behalf (a site folder and its welcome
// page, a file to open in the user's editor, the login profile).
//
// An agent that runs as root would otherwise open, create and rename these
// with root's rights, following whatever link another account planted on the
// way. Inside an ActAsAccount scope the kernel checks every open, mkdir,
// rename and link followed by the calling thread against the account's
// rights, and what the thread creates belongs to the account, as if the user
// had done it: a link that leads to a folder the user may not write simply
// fails with "permission denied".
//
// Only the calling thread changes: its file-system user and group and its
// supplementary groups (the process's real and effective ids and the other
// threads keep root's rights). The scope ends with the object, on the same
// thread; scopes do not nest. Nothing inside a scope may start a process or a
// thread, which would take the account's identity along.

#include <vector>

#include "base/error.h"
#include "platform/session.h"

namespace zentrova::platform {

class ActAsAccount {
 public:
  // Acts as `account` until the object is destroyed when this process is
  // root and the account is another one; else changes nothing (the agent's
  // own rights already are the account's). kInternal "act as <user>: ..."
  // when the identity cannot be taken (nothing is changed then) or when the
  // calling thread is already inside a scope.
  static Result<ActAsAccount> Begin(const SessionAccount& account);

  ActAsAccount(ActAsAccount&& other) noexcept;
  ActAsAccount& operator=(ActAsAccount&&) = delete;
  ActAsAccount(const ActAsAccount&) = delete;
  ActAsAccount& operator=(const ActAsAccount&) = delete;

  // Gives the thread back root's file-system identity and groups. A thread
  // that cannot get them back ends the process: it would go on with rights
  // nobody expects it to have.
  ~ActAsAccount();

  // Whether the thread acts as another account (false: nothing was changed).
  bool active() const { return active_; }

 private:
  ActAsAccount() = default;

  bool active_ = false;
  unsigned old_fsuid_ = 0;
  unsigned old_fsgid_ = 0;
  std::vector<unsigned> old_groups_;
  bool was_dumpable_ = true;
};

}  // namespace zentrova::platform
