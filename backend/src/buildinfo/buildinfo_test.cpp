/*
 * Runs Resolve with a map in place of the environment and a fixed time in place of the clock, so
 * the expected texts hold on every machine and day.
 */
#include "buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <map>

namespace zentrova::buildinfo {
namespace {

EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  // Captured by value, since the lookup is called after vars has gone out of scope.
  return [vars](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// 20789 whole days and 47109 s after the epoch: 2026-12-02, 13:05:09 UTC.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'796'216'709));

TEST(BuildInfoTest, DevBuildTakesEnvironmentAndNow) {
  auto env = FakeEnv({{"ZENTROVA_VERSION", " 1.9.0 "},
                      {"ZENTROVA_COMMIT", "abc1234"},
                      {"ZENTROVA_BUILD_DATE", "NOW"}});
  Info got = Resolve({"dev", "", ""}, env, kNow);
  EXPECT_EQ(got.version, "1.9.0");
  EXPECT_EQ(got.commit, "abc1234");
  EXPECT_EQ(got.build_date, "2026-12-02T13:05:09Z");
}

TEST(BuildInfoTest, ReleaseBuildIgnoresEnvironment) {
  auto env = FakeEnv({{"ZENTROVA_VERSION", "9.9.9"}, {"ZENTROVA_COMMIT", "zzz"}});
  Info got = Resolve({" 1.8.2 ", "0a1b2c3", "2026-01-01T00:00:00Z"}, env, kNow);
  EXPECT_EQ(got.version, "1.8.2");
  EXPECT_EQ(got.commit, "0a1b2c3");
  EXPECT_EQ(got.build_date, "2026-01-01T00:00:00Z");
}

TEST(BuildInfoTest, EmptyValuesReadAsPlaceholders) {
  // The blank commit must be trimmed to nothing before it can become "none".
  Info got = Resolve({"", " ", ""}, FakeEnv({}), kNow);
  EXPECT_EQ(got.version, "dev");
  EXPECT_EQ(got.commit, "none");
  EXPECT_EQ(got.build_date, "unknown");
}

}  // namespace
}  // namespace zentrova::buildinfo
