/*
 * Checks the environment lookups against variables set in this very process, and the process id
 * against getpid.
 */
#include "platform/system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "platform/process_table.h"

namespace zentrova::platform {
namespace {

TEST(Environment, UnsetIsToldFromEmpty) {
  ::setenv("ZENTROVA_TEST_EMPTY", "", 1);
  ::setenv("ZENTROVA_TEST_SET", "a=b", 1);
  ::unsetenv("ZENTROVA_TEST_UNSET");

  EXPECT_EQ(LookupEnvironment("ZENTROVA_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(LookupEnvironment("ZENTROVA_TEST_SET"), std::optional<std::string>("a=b"));
  EXPECT_EQ(LookupEnvironment("ZENTROVA_TEST_UNSET"), std::nullopt);
  // Environment folds unset into "", the difference LookupEnvironment keeps.
  EXPECT_EQ(Environment("ZENTROVA_TEST_UNSET"), "");

  std::vector<std::string> entries = EnvironmentEntries();
  auto has = [&](const std::string& entry) {
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
  };
  EXPECT_TRUE(has("ZENTROVA_TEST_EMPTY="));
  // The value holds a "=" of its own: only the first one separates name from value.
  EXPECT_TRUE(has("ZENTROVA_TEST_SET=a=b"));
  // Matched by prefix, so an entry with whatever value would be found.
  EXPECT_TRUE(std::none_of(entries.begin(), entries.end(), [](const std::string& e) {
    return e.starts_with("ZENTROVA_TEST_UNSET=");
  }));
  ::unsetenv("ZENTROVA_TEST_EMPTY");
  ::unsetenv("ZENTROVA_TEST_SET");
}

TEST(ProcessTable, CurrentProcessIDIsOurs) { EXPECT_EQ(CurrentProcessID(), ::getpid()); }

}  // namespace
}  // namespace zentrova::platform
