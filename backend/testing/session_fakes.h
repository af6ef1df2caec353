#pragma once

// Stand-ins for the programs the agent starts in the user's session (editors,
// terminals). For its lifetime: a folder of fakes is the whole PATH, a display
// is set (DISPLAY=:99, no WAYLAND_DISPLAY), no session user is named and the
// session home is a folder of its own. Each fake, when started, records how:
// its account, working folder, PATH, the terminal title and tip variables
// and its arguments. Changes this process's environment: one per test.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testing/test_support.h"

namespace zentrova::testing {

class SessionFakes {
 public:
  SessionFakes();

  // An executable fake named `name` in the PATH folder; returns its path.
  std::filesystem::path Add(const std::string& name);

  struct Record {
    // "uid", "cwd", "PATH", "TITLE", "TIP".
    std::map<std::string, std::string> values;
    std::vector<std::string> args;
  };
  // The record of the next fake that ran, waited for up to 10 s (a failed
  // expectation when none came), then removed.
  Record Wait() const;

  const std::filesystem::path& bin() const { return bin_.path(); }
  const std::filesystem::path& home() const { return home_dir_.path(); }

 private:
  TempDir bin_;
  TempDir record_dir_;
  TempDir home_dir_;
  ScopedEnv path_;
  ScopedEnv display_;
  ScopedEnv wayland_;
  ScopedEnv out_;
  ScopedEnv user_;
  ScopedEnv home_;
};

}  // namespace zentrova::testing
