/*
 * Checks signal names against the system's constants, and that numbers without a signal, 0 and
 * 1000, give an empty name.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace zentrova::platform {
namespace {

TEST(SignalName, NamesAsTheSystemNumbersThem) {
  EXPECT_EQ(SignalName(SIGKILL), "SIGKILL");
  EXPECT_EQ(SignalName(SIGTERM), "SIGTERM");
  EXPECT_EQ(SignalName(SIGSEGV), "SIGSEGV");
  EXPECT_EQ(SignalName(0), "");
  EXPECT_EQ(SignalName(1000), "");
}

}  // namespace
}  // namespace zentrova::platform
