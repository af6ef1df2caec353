// The php.ini settings against the real PHP of the test kit: the edited file
// still loads, OPcache is loaded by the added line and PHP's errors land in
// the fallback log under the root folder.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/server_traits.h"
#include "runtimes/php_ini.h"
#include "runtimes/php_setup.h"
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
  // The distribution's sample, without the lines the layout added.
  const fs::path ini = php / "php.ini";
  fs::copy_file(php / "php.ini-development", ini, fs::copy_options::overwrite_existing);

  platform::CommandResult before = RunPhp(php, {"-c", ini.string(), "-m"});
  ASSERT_EQ(before.status.code, 0) << before.err;
  ASSERT_EQ(before.out.find("Zend OPcache"), std::string::npos)
      << "loaded before the edit: the test proves nothing";

  ASSERT_TRUE(OpcacheAvailable(php));
  ASSERT_TRUE(EnsureOPcacheEnabled(php, ini));
  ASSERT_TRUE(EnsurePHPFallbackLogForIniUnder(dir.path(), php, "", "unknown"));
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

// The runtime folder's php.ini as the layout makes it: every extension the
// product needs that this PHP offers loads, with the modules they need first,
// without a warning; the product's section is in force; a second pass keeps
// the user's edits.
TEST(PhpIniWithRealPhpTest, TheRuntimePhpIniLoadsTheProductExtensionsOnce) {
  testing::TempDir dir;
  const fs::path php = dir.path() / "bin/php-8.2.x";
  testing::MakePhpRuntime(php);
  ASSERT_TRUE(fs::exists(php / "php")) << testing::MissingServerPrograms();
  const fs::path ini = php / "php.ini";
  ASSERT_TRUE(fs::exists(ini));

  platform::CommandResult modules = RunPhp(php, {"-c", ini.string(), "-m"});
  EXPECT_EQ(modules.status.code, 0) << modules.err;
  EXPECT_EQ(modules.err, "");
  EXPECT_EQ(modules.out.find("Warning"), std::string::npos) << modules.out;
  for (std::string_view name : kProductExtensions) {
    // Debian ships some as separate packages (scripts/setup-deps.sh installs
    // them): those present must load.
    const bool present = fs::exists(php / "ext" / (std::string(name) + ".so"));
    const bool built_in = name == "openssl" || name == "sodium";
    if (!present && !built_in) continue;
    EXPECT_NE(modules.out.find("\n" + std::string(name) + "\n"), std::string::npos)
        << name << " is not loaded:\n"
        << modules.out;
  }
  EXPECT_NE(modules.out.find("\nmysqli\n"), std::string::npos) << modules.out;

  auto memory = [&] {
    return RunPhp(php, {"-c", ini.string(), "-r", "echo ini_get('memory_limit');"}).out;
  };
  EXPECT_EQ(memory(), "512M");

  // The user's edit survives another layout of the folder.
  std::string text = testing::ReadText(ini);
  const auto at = text.find("memory_limit=512M");
  ASSERT_NE(at, std::string::npos);
  text.replace(at, 17, "memory_limit=640M");
  testing::WriteText(ini, text);
  testing::MakePhpRuntime(php);
  EXPECT_EQ(testing::ReadText(ini), text);
  EXPECT_EQ(memory(), "640M");
}

}  // namespace
}  // namespace zentrova::runtimes
