// The php.ini settings against the real PHP of the test kit: the edited file
// still loads, OPcache is loaded by the added line and PHP's errors land in
// the fallback log under the root folder.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/strings.h"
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

// Whether a module is a Zend extension (Xdebug, OPcache), which PHP loads
// only through zend_extension=: its library exports zend_extension_entry.
bool IsZendExtension(const fs::path& module) {
  return testing::ReadText(module).find("zend_extension_entry") != std::string::npos;
}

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
// without a warning, and any other installed one can be turned on; the
// product's values are in force at their usual lines; a second pass keeps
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
  for (std::string_view name : ProductExtensionNames()) {
    // Debian ships some as separate packages (scripts/setup-deps.sh installs
    // them): those present must load.
    const bool present = fs::exists(php / "ext" / (std::string(name) + ".so"));
    const bool built_in = name == "openssl" || name == "sodium";
    if (!present && !built_in) continue;
    // php -m names some in capitals (PDO, Phar, SimpleXML).
    EXPECT_NE(ToLower(modules.out).find("\n" + std::string(name) + "\n"), std::string::npos)
        << name << " is not loaded:\n"
        << modules.out;
  }
  EXPECT_NE(modules.out.find("\nmysqli\n"), std::string::npos) << modules.out;

  // What Debian's PHP loads from php-common, posix among them (Composer and
  // Laravel's artisan need it).
  platform::CommandResult pid = RunPhp(php, {"-c", ini.string(), "-r", "echo posix_getpid();"});
  EXPECT_EQ(pid.status.code, 0) << pid.out << pid.err;
  EXPECT_GT(std::atoi(pid.out.c_str()), 1) << pid.out << pid.err;

  // Every other module installed on this machine (apcu, readline, Xdebug,
  // ...) is in the folder's ext/ and loads once a line names it.
  std::error_code ec;
  for (fs::directory_iterator it(php / "ext", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().stem().string();
    if (it->path().extension() != ".so" || name == "opcache" ||
        ToLower(modules.out).find("\n" + name + "\n") != std::string::npos) {
      continue;
    }
    // As a developer's line names it: a Zend extension through
    // zend_extension=, with its path.
    const std::string line =
        IsZendExtension(it->path()) ? "zend_extension=" + it->path().string() : "extension=" + name;
    const fs::path more = dir.path() / "more.ini";
    testing::WriteText(more, testing::ReadText(ini) + "\n" + line + "\n");
    platform::CommandResult loaded = RunPhp(php, {"-c", more.string(), "-m"});
    EXPECT_NE(ToLower(loaded.out).find("\n" + name + "\n"), std::string::npos)
        << name << ": " << loaded.out << loaded.err;
    EXPECT_EQ(loaded.out.find("Warning"), std::string::npos) << name << ": " << loaded.out;
  }

  auto memory = [&] {
    return RunPhp(php, {"-c", ini.string(), "-r", "echo ini_get('memory_limit');"}).out;
  };
  EXPECT_EQ(memory(), "512M");

  // The product's value stands at PHP's own line, the only one: the user's
  // edit there is what PHP uses, and survives another layout of the folder.
  std::string text = testing::ReadText(ini);
  const auto at = text.find("\nmemory_limit=512M\n");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find("memory_limit=", at + 2), std::string::npos) << "a second line overrides";
  EXPECT_LT(at, text.find("\n[Zentrova]\n")) << "not at its usual line";
  text.replace(at + 1, 17, "memory_limit=640M");
  testing::WriteText(ini, text);
  testing::MakePhpRuntime(php);
  EXPECT_EQ(testing::ReadText(ini), text);
  EXPECT_EQ(memory(), "640M");
}

// A php.ini an earlier release made, whose trailing section overrode the
// usual lines: the developer's edit of memory_limit there did nothing. Once
// brought in line, that edit is what PHP uses and the product's other values
// stay in force, now at their usual lines.
TEST(PhpIniWithRealPhpTest, AnEarlierSectionBroughtInLineLetsTheUsualLineCount) {
  testing::TempDir dir;
  const fs::path php = dir.path() / "bin/php-8.2.x";
  testing::MakePhpRuntime(php);
  ASSERT_TRUE(fs::exists(php / "php")) << testing::MissingServerPrograms();
  const fs::path ini = php / "php.ini";
  std::string text = testing::ReadText(php / "php.ini-development");
  const size_t at = text.find("\nmemory_limit = 128M\n");
  ASSERT_NE(at, std::string::npos);
  text.replace(at + 1, 20, "memory_limit = 1G");
  text +=
      "\n[Zentrova]\n; Generated by Zentrova - safe defaults for local development\n"
      "display_errors=On\nupload_max_filesize=50M\nmemory_limit=512M\ndate.timezone=UTC\n";
  testing::WriteText(ini, text);
  auto get = [&](const char* key) {
    return RunPhp(php, {"-c", ini.string(), "-r", fmt::format("echo ini_get('{}');", key)}).out;
  };
  ASSERT_EQ(get("memory_limit"), "512M")
      << "the section does not override: the test proves nothing";

  ASSERT_TRUE(BringProductSettingsInLine(dir.path(), php, ini));
  EXPECT_EQ(get("memory_limit"), "1G");
  EXPECT_EQ(get("upload_max_filesize"), "50M");
  EXPECT_EQ(get("date.timezone"), "UTC");
  const std::string after = testing::ReadText(ini);
  EXPECT_NE(after.find("\nupload_max_filesize=50M\n"), std::string::npos);
  EXPECT_LT(after.find("\nupload_max_filesize=50M\n"), after.find("\n[Zentrova]\n")) << after;
}

// The extensions of Debian's php-common and php-xml packages (the .ini files
// the packages install on this machine) are all loaded by the product's
// php.ini.
TEST(PhpIniWithRealPhpTest, DebiansCommonExtensionsAreAllEnabled) {
  std::vector<std::string> debian;
  std::error_code ec;
  for (const fs::path dir : {"/usr/share/php8.2-common/common", "/usr/share/php8.2-xml/xml"}) {
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".ini") debian.push_back(it->path().stem().string());
    }
  }
  if (debian.empty()) GTEST_SKIP() << "php8.2-common is not installed";
  const std::vector<std::string_view> names = ProductExtensionNames();
  for (const std::string& name : debian) {
    EXPECT_NE(std::ranges::find(names, name), names.end()) << name << " is not enabled";
  }
}

}  // namespace
}  // namespace zentrova::runtimes
