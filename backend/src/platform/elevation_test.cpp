/*
 * Runs RunElevated against small shell scripts that play the elevating program, so no prompt
 * appears. Each case rewrites the script that ZENTROVA_ELEVATE names; the variable belongs to the
 * whole process and is cleared again after the loop.
 */
#include "platform/elevation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/test_support.h"

namespace zentrova::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WriteText;

// The execute permission is added after writing, as the system will not start a script without it.
void Script(const fs::path& path, const std::string& body) {
  WriteText(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms(0755));
}

TEST(Elevation, Outcomes) {
  testing::TempDir dir;
  fs::path program = dir.path() / "program";
  // Printing the arguments shows that they arrive in order, and 4 is a code that no fake elevator
  // gives by itself.
  Script(program, "echo \"ran $*\"\nexit 4\n");
  fs::path elevate = dir.path() / "elevate";

  ::unsetenv("ZENTROVA_ELEVATE");
  EXPECT_EQ(ElevationProgram(), ::geteuid() == 0 ? fs::path() : fs::path("/usr/bin/pkexec"));

  struct Case {
    const char* name;
    std::string body;
    ElevationOutcome outcome;
    int code;
    std::string output;
  };
  // The approving script replaces itself with its arguments, so the program's code 4 comes
  // through. The last one writes to standard error, which must show up in output too.
  const Case cases[] = {
      {"approved", "exec \"$@\"\n", ElevationOutcome::kRan, 4, "ran a b\n"},
      {"declined", "exit 126\n", ElevationOutcome::kDeclined, 126, ""},
      {"not authorised", "echo no >&2\nexit 127\n", ElevationOutcome::kFailed, 127, "no\n"},
  };
  for (const auto& c : cases) {
    Script(elevate, c.body);
    ::setenv("ZENTROVA_ELEVATE", elevate.c_str(), 1);
    auto run = RunElevated(program, {"a", "b"}, 10s);
    ASSERT_TRUE(run) << c.name << ": " << run.error().message();
    EXPECT_EQ(run->outcome, c.outcome) << c.name;
    EXPECT_EQ(run->status.code, c.code) << c.name;
    EXPECT_EQ(run->output, c.output) << c.name;
  }
  ::unsetenv("ZENTROVA_ELEVATE");

  // For other accounts this would start the real pkexec.
  if (::geteuid() == 0) {  // root runs the program itself
    auto run = RunElevated(program, {"x"}, 10s);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->outcome, ElevationOutcome::kRan);
    EXPECT_EQ(run->output, "ran x\n");
  }
}

}  // namespace
}  // namespace zentrova::platform
