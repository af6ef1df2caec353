#include "testing/session_fakes.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/strings.h"

namespace zentrova::testing {
namespace {

namespace fs = std::filesystem;

// Written whole by a rename, so a reader never sees half a record. It looks
// nothing up on PATH: the PATH it gets may be a site's.
constexpr char kFakeProgram[] = R"sh(#!/bin/sh
out="$ZENTROVA_FAKE_OUT"
{
  printf '%s\n' "uid=$(/usr/bin/id -u)"
  printf '%s\n' "cwd=$(pwd -P)"
  printf '%s\n' "PATH=$PATH"
  printf '%s\n' "TITLE=$ZENTROVA_TERMINAL_TITLE"
  printf '%s\n' "TIP=$ZENTROVA_TERMINAL_TIP"
  for a in "$@"; do printf 'arg=%s\n' "$a"; done
} > "$out.part" && /bin/mv "$out.part" "$out"
)sh";

}  // namespace

SessionFakes::SessionFakes()
    : path_("PATH", bin_.path().string()),
      display_("DISPLAY", ":99"),
      wayland_("WAYLAND_DISPLAY", std::nullopt),
      out_("ZENTROVA_FAKE_OUT", (record_dir_.path() / "record").string()),
      user_("ZENTROVA_SESSION_USER", std::nullopt),
      home_("ZENTROVA_SESSION_HOME", home_dir_.path().string()) {
  // A fake may run as another account.
  fs::permissions(record_dir_.path(), fs::perms::all);
}

fs::path SessionFakes::Add(const std::string& name) {
  const fs::path file = bin_.path() / name;
  WriteText(file, kFakeProgram);
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  return file;
}

SessionFakes::Record SessionFakes::Wait() const {
  const fs::path file = record_dir_.path() / "record";
  EXPECT_NE(WaitForFirstLine(file, std::chrono::seconds(10)), "") << "the program was not started";
  Record rec;
  for (const std::string& line : Split(ReadText(file), '\n')) {
    if (line.starts_with("arg=")) {
      rec.args.push_back(line.substr(4));
    } else if (const size_t eq = line.find('='); eq != std::string::npos) {
      rec.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  fs::remove(file);
  return rec;
}

}  // namespace zentrova::testing
