#include "testing/session_fakes.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "base/strings.h"

namespace zentrova::testing {
namespace {

namespace fs = std::filesystem;

// Written whole by a rename, so a reader never sees half a record. It looks
// nothing up on PATH: the PATH it gets may be a site's. Where it writes is
// part of its text: a session program gets none of the agent's variables.
std::string FakeProgram(const fs::path& out) {
  return R"sh(#!/bin/sh
out=')sh" +
         out.string() + R"sh('
{
  printf '%s\n' "uid=$(/usr/bin/id -u)"
  printf '%s\n' "cwd=$(pwd -P)"
  printf '%s\n' "PATH=$PATH"
  printf '%s\n' "TITLE=$ZENTROVA_TERMINAL_TITLE"
  printf '%s\n' "TIP=$ZENTROVA_TERMINAL_TIP"
  /usr/bin/env | /usr/bin/sed 's/^/env./'
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
} > "$out.part" && /bin/mv "$out.part" "$out"
)sh";
}

}  // namespace

ProgramDir::ProgramDir() {
  std::string tmpl = ::geteuid() == 0 ? "/run/zentrova-test-XXXXXX" : "/tmp/zentrova-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed: " + tmpl);
  ::chmod(tmpl.c_str(), 0755);
  path_ = tmpl;
}

ProgramDir::~ProgramDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

SessionFakes::SessionFakes()
    : path_("PATH", bin_.path().string()),
      display_("DISPLAY", ":99"),
      wayland_("WAYLAND_DISPLAY", std::nullopt),
      user_("ZENTROVA_SESSION_USER", std::nullopt),
      home_("ZENTROVA_SESSION_HOME", home_dir_.path().string()) {
  // A fake may run as another account.
  fs::permissions(record_dir_.path(), fs::perms::all);
}

fs::path SessionFakes::Add(const std::string& name) {
  const fs::path file = bin_.path() / name;
  WriteText(file, FakeProgram(record_dir_.path() / "record"));
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return file;
}

void SessionFakes::UseAccount(const std::string& user) {
  const passwd* pw = ::getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr) << "no account " << user;
  ASSERT_EQ(::chown(home_dir_.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
  // user_ puts the old value back at the end.
  ASSERT_EQ(::setenv("ZENTROVA_SESSION_USER", user.c_str(), 1), 0);
}

SessionFakes::Record SessionFakes::Wait() const {
  const fs::path file = record_dir_.path() / "record";
  EXPECT_NE(WaitForFirstLine(file, std::chrono::seconds(10)), "") << "the program was not started";
  Record rec;
  for (const std::string& line : Split(ReadText(file), '\n')) {
    const size_t eq = line.find('=');
    if (line.starts_with("arg=")) {
      rec.args.push_back(line.substr(4));
    } else if (line.starts_with("env.") && eq != std::string::npos) {
      rec.env[line.substr(4, eq - 4)] = line.substr(eq + 1);
    } else if (eq != std::string::npos) {
      rec.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  fs::remove(file);
  return rec;
}

}  // namespace zentrova::testing
