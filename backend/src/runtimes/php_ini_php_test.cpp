// The php.ini settings against the real PHP of the test kit: the edited file
// still loads, OPcache is loaded by the added line and PHP's errors land in
// the fallback log under the root folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "config/store.h"
#include "platform/process.h"
#include "platform/server_traits.h"
#include "runtimes/php_ini.h"
#include "testing/server_kit.h"
#include "testing/test_support.h"

namespace zentrova::runtimes {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

platform::CommandResult RunPhp(const fs::path& php_dir, std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.program = php_dir / "php";
  options.args = std::move(args);
  options.work_dir = php_dir;
  // Only the given php.ini: no conf.d of the distribution.
  std::vector<std::string> env = platform::PhpProcessVariables();
  env.push_back("PATH=/usr/bin:/bin");
  options.env = env;
  auto result = platform::RunCommand(options, 20s);
  EXPECT_TRUE(result) << (result ? "" : result.error().message());
  return result ? *result : platform::CommandResult{};
}

TEST(PhpIniWithRealPhpTest, OPcacheLoadsAndErrorsReachTheFallbackLog) {
  testing::TempDir dir;
  const fs::path php = dir.path() / "bin/php-8.2.x";
  testing::MakePhpRuntime(php);
  ASSERT_TRUE(fs::exists(php / "php") && fs::exists(php / "ext"))
      << "PHP is missing: install it with scripts/setup-deps.sh --test (as root)";
  const fs::path ini = php / "php.ini";

  // The public functions take the root folder from the loaded configuration.
  testing::WriteText(dir.path() / "Zentrova.yaml", "daemon:\n    apiPort: 1\n");
  ASSERT_TRUE(config::InitProcessStore(dir.path()));
  ASSERT_TRUE(config::ProcessStore().Load());
  ASSERT_EQ(config::AppRoot(), dir.path());

  platform::CommandResult before = RunPhp(php, {"-c", ini.string(), "-m"});
  ASSERT_EQ(before.status.code, 0) << before.err;
  ASSERT_EQ(before.out.find("Zend OPcache"), std::string::npos)
      << "loaded before the edit: the test proves nothing";

  ASSERT_TRUE(OpcacheAvailable(php));
  ASSERT_TRUE(EnsureOPcacheEnabled(php, ini));
  ASSERT_TRUE(EnsurePHPFallbackLogForIni(php, "", "unknown"));
  const fs::path log = dir.path() / "logs/php-fallback/php-8.2.log";
  const std::string text = testing::ReadText(ini);
  ASSERT_NE(text.find("\nzend_extension=opcache\n"), std::string::npos) << text;
  ASSERT_TRUE(text.ends_with("\nerror_log=\"" + log.string() + "\"\n")) << text;

  platform::CommandResult modules = RunPhp(php, {"-c", ini.string(), "-m"});
  EXPECT_EQ(modules.status.code, 0) << modules.err;
  EXPECT_NE(modules.out.find("Zend OPcache"), std::string::npos) << modules.out;
  EXPECT_EQ(modules.err, "");
  EXPECT_FALSE(fs::exists(log)) << "nothing went wrong yet";

  platform::CommandResult warn =
      RunPhp(php, {"-c", ini.string(), "-r", R"(trigger_error("x", E_USER_WARNING);)"});
  EXPECT_EQ(warn.status.code, 0) << warn.err;
  ASSERT_TRUE(fs::exists(log));
  EXPECT_NE(testing::ReadText(log).find("PHP Warning:  x in Command line code on line 1"),
            std::string::npos)
      << testing::ReadText(log);
}

}  // namespace
}  // namespace zentrova::runtimes
