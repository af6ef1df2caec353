#include "platform/session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "testing/test_support.h"

namespace zentrova::platform {
namespace {
namespace fs = std::filesystem;

using testing::ScopedEnv;

TEST(SessionAccountTest, ChoosesTheAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "the choice applies to an agent running as root";
  testing::TempDir root;
  ScopedEnv user("ZENTROVA_SESSION_USER", std::nullopt);
  ScopedEnv home("ZENTROVA_SESSION_HOME", std::nullopt);

  auto own = SessionAccountFor(root.path());
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->uid, 0u);
  EXPECT_TRUE(own->is_agent);

  ASSERT_EQ(::chown(root.path().c_str(), 65534, 65534), 0);
  auto owner = SessionAccountFor(root.path());
  ASSERT_TRUE(owner) << owner.error().message();
  EXPECT_EQ(owner->user, "nobody");
  EXPECT_FALSE(owner->is_agent);
  EXPECT_EQ(owner->home, "/nonexistent");

  ScopedEnv set("ZENTROVA_SESSION_USER", "root");
  ScopedEnv moved("ZENTROVA_SESSION_HOME", "/tmp/session-home");
  auto named = SessionAccountFor(root.path());
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->user, "root");
  EXPECT_EQ(named->home, "/tmp/session-home");

  ScopedEnv unknown("ZENTROVA_SESSION_USER", "no-such-account-here");
  auto missing = SessionAccountFor(root.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);
  EXPECT_EQ(missing.error().message(), "no account no-such-account-here for the session user");
}

TEST(StartInSessionTest, NeedsADisplay) {
  testing::TempDir root;
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", "");
  auto started = StartInSession({.program = "/bin/true"}, root.path());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(started.error().message(), kNoGraphicalSession);
}

TEST(StartInSessionTest, IdentityAndExtraVariables) {
  testing::TempDir root;
  testing::TempDir home;
  ScopedEnv display("DISPLAY", ":7");
  ScopedEnv user("ZENTROVA_SESSION_USER", std::nullopt);
  ScopedEnv session_home("ZENTROVA_SESSION_HOME", home.path().string());
  const fs::path out = root.path() / "env";
  auto started = StartInSession(
      {.program = "/bin/sh",
       .args = {"-c",
                "printf '%s|%s|%s\\n' \"$HOME\" \"$DISPLAY\" \"$EXTRA\" > \"$OUT.part\" && "
                "/bin/mv \"$OUT.part\" \"$OUT\""},
       .env = {"EXTRA=a b$c", "OUT=" + out.string()}},
      root.path());
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(testing::WaitForFirstLine(out, std::chrono::seconds(10)),
            home.path().string() + "|:7|a b$c");
}

}  // namespace
}  // namespace zentrova::platform
