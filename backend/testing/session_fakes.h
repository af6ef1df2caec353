#pragma once

// Stand-ins for the programs the agent starts in the user's session (editors,
// terminals). For its lifetime: a folder of fakes is the whole PATH, a display
// is set (DISPLAY=:99, no WAYLAND_DISPLAY), no session user is named and the
// session home is a folder of its own. Each fake, when started, records how:
// its account, working folder, PATH, the terminal title and tip variables,
// its whole environment and its arguments. Changes this process's
// environment: one per test.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace zentrova::testing {

// A temporary folder (mode 0755) whose every folder up to / belongs to root
// and is writable by nobody else, so that the session's program check
// (platform::CheckSessionProgram) accepts root's programs in it — a folder
// under /tmp never qualifies. Under /run when this process is root, else
// under /tmp. Removed with its contents at the end of the scope.
class ProgramDir {
 public:
  ProgramDir();
  ~ProgramDir();
  ProgramDir(const ProgramDir&) = delete;
  ProgramDir& operator=(const ProgramDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class SessionFakes {
 public:
  SessionFakes();

  // An executable fake named `name` in the PATH folder (a ProgramDir);
  // returns its path.
  std::filesystem::path Add(const std::string& name);

  // Names `user` (an existing account, e.g. "nobody") as the session user
  // and gives the session home to it, as a user's home belongs to the user.
  void UseAccount(const std::string& user);

  struct Record {
    // "uid", "cwd", "PATH", "TITLE", "TIP".
    std::map<std::string, std::string> values;
    // The program's whole environment.
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
  };
  // The record of the next fake that ran, waited for up to 10 s (a failed
  // expectation when none came), then removed.
  Record Wait() const;

  const std::filesystem::path& bin() const { return bin_.path(); }
  const std::filesystem::path& home() const { return home_dir_.path(); }

 private:
  ProgramDir bin_;
  TempDir record_dir_;
  TempDir home_dir_;
  ScopedEnv path_;
  ScopedEnv display_;
  ScopedEnv wayland_;
  ScopedEnv user_;
  ScopedEnv home_;
};

}  // namespace zentrova::testing
