/*
 * Checks the bounded polling helper and the runner that puts one test in a process of its own.
 * WaitUntil is driven by a table that counts how often the condition is asked, then by a condition
 * that turns true with time. The runner is pointed back at this same program: a disabled case
 * passes or fails by what its environment variables say, and the outer case checks the text that
 * comes back.
 */
#include "testing/test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace zentrova::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(WaitUntilTest, AnswersAndAsks) {
  struct Case {
    const char* name;
    std::chrono::milliseconds bound;
    int true_from;  // the answer that is the first true one; 0: never
    bool want;
    int min_asks;
    int max_asks;
  };
  const Case cases[] = {
      {"true at once", 1s, 1, true, 1, 1},
      {"true at once, no time", 0ms, 1, true, 1, 1},
      {"no time: asked once", 0ms, 0, false, 1, 1},
      {"true on the fourth", 5s, 4, true, 4, 4},
      // A pause of the machine may let the whole bound pass before the
      // first ask comes back.
      {"never true: asked until the bound", 50ms, 0, false, 1, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asks = 0;
    const auto start = Clock::now();
    // The ask is counted before it is compared, so a true_from of 4 answers false three times and
    // true on the fourth. Zero needs the second check, as every count is at least 0.
    const bool got = WaitUntil(
        c.bound, [&] { return ++asks >= c.true_from && c.true_from > 0; }, 10ms);
    EXPECT_EQ(got, c.want);
    EXPECT_GE(asks, c.min_asks);
    EXPECT_LE(asks, c.max_asks);
    // Giving up is right only once the whole bound has passed; a true answer may come sooner.
    if (!c.want) {
      EXPECT_GE(Clock::now() - start, c.bound);
    }
  }
}

TEST(WaitUntilTest, MeetsAConditionThatArrivesLate) {
  const auto ready_at = Clock::now() + 30ms;
  EXPECT_TRUE(WaitUntil(
      30s, [&] { return Clock::now() >= ready_at; }, 1ms));
  EXPECT_LT(Clock::now() - ready_at, 10s) << "not at the bound";
}

// Run by the test below only: passes when asked to, as the account asked.
TEST(RunTestInOwnProcessTest, DISABLED_Inner) {
  const char* want = std::getenv("ZENTROVA_INNER_WANT");
  // Fatal, because the next line builds a std::string from the pointer.
  ASSERT_NE(want, nullptr);
  EXPECT_EQ(std::string(want), "pass");
  const char* uid = std::getenv("ZENTROVA_INNER_UID");
  if (uid != nullptr) EXPECT_EQ(std::to_string(::geteuid()), uid);
}

TEST(RunTestInOwnProcessTest, SaysWhetherTheTestRanAndPassed) {
  const std::string inner = "RunTestInOwnProcessTest.DISABLED_Inner";
  EXPECT_EQ(RunTestInOwnProcess(inner, {{"ZENTROVA_INNER_WANT", "pass"}}), "");
  EXPECT_EQ(RunTestInOwnProcess(inner, {{"ZENTROVA_INNER_WANT", "fail"}}),
            inner + " exited with status 1");
  EXPECT_EQ(RunTestInOwnProcess("RunTestInOwnProcessTest.DISABLED_Nothing", {}),
            "RunTestInOwnProcessTest.DISABLED_Nothing did not run");
  // Only root can switch to another account.
  if (::geteuid() == 0) {
    EXPECT_EQ(
        RunTestInOwnProcess(
            inner,
            {{"ZENTROVA_INNER_WANT", "pass"}, {"ZENTROVA_INNER_UID", "65534"}, {"TMPDIR", "/tmp"}},
            65534),
        "");
  }
}

}  // namespace
}  // namespace zentrova::testing
