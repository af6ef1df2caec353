/*
 * Checks the php.ini edits without running PHP: table tests compare the results of the text
 * functions byte for byte, and fixture tests run the file functions on php.ini files in a
 * temporary root folder. An OPcache module there is just an empty file, and inode numbers tell a
 * rewritten file from one left alone. The file tests repeat most edits to show that a second run
 * changes nothing. The last test lets several threads edit one php.ini, so it counts lines instead
 * of comparing whole texts.
 */
#include "runtimes/php_ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtimes/version.h"
#include "testing/test_support.h"

namespace zentrova::runtimes {
namespace {
namespace fs = std::filesystem;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Spelled out here instead of built from kOpcacheComment, so a change to the wording in the header
// makes these tests fail.
constexpr char kComment[] =
    "; OPcache - added by Zentrova. Delete or edit these lines to use your own settings.\n";
// The settings that follow zend_extension, in the order they are written. One case below drops the
// first line by pointer arithmetic, so opcache.enable=1 has to stay first.
constexpr char kKeys[] =
    "opcache.enable=1\n"
    "opcache.enable_cli=0\n"
    "opcache.validate_timestamps=1\n"
    "opcache.revalidate_freq=0\n"
    "opcache.memory_consumption=192\n"
    "opcache.max_accelerated_files=20000\n";

// The expected file when all OPcache lines are appended. The caller passes everything up to and
// including the section header with its line feed; the "\n" added here is then the empty line
// between the header and the comment.
std::string All(std::string_view before) {
  return std::string(before) + "\n" + kComment + "zend_extension=opcache\n" + kKeys;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(std::string_view text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(FirstVersionMatchTest, Cases) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"php-8.2.27-Win32-vs16-x64", "8.2.27"},
      {"php", ""},
      {"MariaDB 10.11", "10.11"},
      {"PHP 8.3.14 (cli) (built: Nov 19 2024)", "8.3.14"},
      {"v1.2.3.4", "1.2.3"},
      {"x12.0y", "12.0"},
      {"8.", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FirstVersionMatch(c.text), c.want) << c.text;
}

TEST(IniKeyIsSetTest, Cases) {
  struct Case {
    const char* text;
    bool want;
  };
  // The key must be followed by "=" on its own line, with only blanks or tabs between:
  // opcache.enable_cli does not pass for opcache.enable, and an "=" on the next line does not
  // count.
  const Case cases[] = {
      {"opcache.enable=1", true},      {"[PHP]\n  \tOPCACHE.Enable \t= 0\n", true},
      {"opcache.enable =", true},      {";opcache.enable=1\n", false},
      {"; opcache.enable=1\n", false}, {"opcache.enable_cli=0\n", false},
      {"opcacheXenable=1\n", false},  // the dot is not a wildcard
      {"opcache.enable\n=1\n", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IniKeyIsSet(c.text, "opcache.enable"), c.want) << c.text;
}

TEST(EnsureIniSettingTest, Cases) {
  struct Case {
    const char* name;
    std::string text, key, value, want;
  };
  // The results follow from the pattern. Its leading \s* can start at an empty line, so in
  // "a=1\n\n \nlog_errors=Off" the match begins right after "a=1\n" and swallows both blank lines.
  // Its .* takes a carriage return as well, which is why the replaced CRLF line ends with a line
  // feed only. Empty text does not end with a line feed, so one is written before the appended
  // setting.
  const Case cases[] = {
      {"key in any case, written as given", "[PHP]\nLOG_ERRORS = Off\nx=1\n", "log_errors", "On",
       "[PHP]\nlog_errors=On\nx=1\n"},
      {"every occurrence", "log_errors=Off\na=1\n  log_errors\t= Off ; old\n", "log_errors", "On",
       "log_errors=On\na=1\nlog_errors=On\n"},
      {"blank lines above the key go with it", "a=1\n\n \nlog_errors=Off\nb=2\n", "log_errors",
       "On", "a=1\nlog_errors=On\nb=2\n"},
      {"commented key: appended", ";log_errors=On\n", "log_errors", "On",
       ";log_errors=On\nlog_errors=On\n"},
      {"longer key: appended", "log_errors_max_len=1024\n", "log_errors", "On",
       "log_errors_max_len=1024\nlog_errors=On\n"},
      {"no final line feed", "a=1", "log_errors", "On", "a=1\nlog_errors=On\n"},
      {"empty text", "", "log_errors", "On", "\nlog_errors=On\n"},
      {"CRLF: the replaced line ends with a line feed only", "a=1\r\nlog_errors=Off\r\nb=2\r\n",
       "log_errors", "On", "a=1\r\nlog_errors=On\nb=2\r\n"},
      {"special characters of the key are literal", "opcacheXenable=0\nopcache.enable=0\n",
       "opcache.enable", "1", "opcacheXenable=0\nopcache.enable=1\n"},
      {"backslashes and $ of the value are literal", "error_log=old\n", "error_log",
       R"("C:\Zentrova\logs\0\1$1.log")", "error_log=\"C:\\Zentrova\\logs\\0\\1$1.log\"\n"},
      {"backslash value appended", "", "include_path", R"(".;C:\php\pear")",
       "\ninclude_path=\".;C:\\php\\pear\"\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EnsureIniSetting(c.text, c.key, c.value), c.want) << c.name;
  }
}

TEST(EnsureLastIniSettingTest, Cases) {
  struct Case {
    const char* name;
    std::string text, value, want;
  };
  // Line breaks are stripped from the end of the text only. In the CRLF case "b=2" therefore loses
  // its carriage return while "a=1" keeps its own. The empty lines after "x=1" in the first case
  // disappear the same way.
  const Case cases[] = {
      {"active line moved last, comment kept",
       "[PHP]\nerror_log = /var/log/php.log\n;error_log = syslog\nx=1\n\n\n", "\"/r/p.log\"",
       "[PHP]\n;error_log = syslog\nx=1\nerror_log=\"/r/p.log\"\n"},
      {"every active line dropped", "ERROR_LOG=a\nx=1\n  error_log = b\n", "v",
       "x=1\nerror_log=v\n"},
      {"already last", "a=1\nerror_log=v\n", "v", "a=1\nerror_log=v\n"},
      {"CRLF: untouched lines keep their carriage returns", "a=1\r\nerror_log=x\r\nb=2\r\n", "v",
       "a=1\r\nb=2\nerror_log=v\n"},
      {"empty text", "", "v", "\nerror_log=v\n"},
      {"backslashes literal", "x=1", R"("C:\Zentrova\logs\php-fallback\php-8.3.log")",
       "x=1\nerror_log=\"C:\\Zentrova\\logs\\php-fallback\\php-8.3.log\"\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EnsureLastIniSetting(c.text, "error_log", c.value), c.want) << c.name;
  }
}

// A root folder with PHP runtime folders under bin/.
class PhpIniFiles : public ::testing::Test {
 protected:
  // An empty opcache.so is enough, since the extension is looked up by file name and not loaded.
  // Calling this again for an existing folder is fine, but a module file made earlier stays there.
  fs::path Php(const std::string& name, bool opcache) {
    fs::path dir = dir_.path() / "bin" / name;
    fs::create_directories(dir / "ext");
    if (opcache) WriteText(dir / "ext/opcache.so", "");
    return dir;
  }
  fs::path root() const { return dir_.path(); }
  fs::path LogDir() const { return dir_.path() / "logs/php-fallback"; }

 private:
  TempDir dir_;
};

TEST_F(PhpIniFiles, EnsureOPcacheEnabled) {
  struct Case {
    const char* name;
    bool opcache;
    std::optional<std::string> ini;   // nullopt: no php.ini
    std::optional<std::string> want;  // nullopt: unchanged and not rewritten
  };
  // A commented-out key attracts its setting only outside the product's section: under [opcache]
  // the new line lands right after it, while the same line under [Zentrova] is passed over and the
  // setting goes to the end of the file. The value in the comment does not matter, as ";
  // opcache.enable_cli = 1" is followed by opcache.enable_cli=0. An existing header is not
  // repeated even when another section follows it; the lines then go to the end of the text, after
  // [Other].
  const Case cases[] = {
      {"missing section", true, "[PHP]\nengine=On\n", All("[PHP]\nengine=On\n\n[Zentrova]\n")},
      {"header earlier, no final line feed", true, "[Zentrova]\nx=1\n[Other]\ny=2",
       All("[Zentrova]\nx=1\n[Other]\ny=2\n")},
      {"empty file", true, "", All("\n\n[Zentrova]\n")},
      {"all there, other values left alone", true,
       "zend_extension=php_opcache.dll\nopcache.enable=0\nopcache.enable_cli=1\n"
       "  OPCACHE.validate_timestamps = 0\nopcache.revalidate_freq=2\n"
       "opcache.memory_consumption=64\nopcache.max_accelerated_files=100\n",
       std::nullopt},
      {"a full path does not count as loading it", true,
       "[PHP]\nzend_extension=\"C:\\php\\ext\\php_opcache.dll\"\n",
       All("[PHP]\nzend_extension=\"C:\\php\\ext\\php_opcache.dll\"\n\n[Zentrova]\n")},
      {"commented key still added", true,
       std::string("[Zentrova]\n  zend_extension = 'opcache.so'  \n;opcache.enable=1\n") +
           (kKeys + std::string_view(kKeys).find('\n') + 1),
       std::string("[Zentrova]\n  zend_extension = 'opcache.so'  \n;opcache.enable=1\n") +
           (kKeys + std::string_view(kKeys).find('\n') + 1) + "\n" + kComment +
           "opcache.enable=1\n"},
      {"after the commented-out lines of PHP's sample, the rest appended", true,
       "[opcache]\n;zend_extension=opcache\n;opcache.enable=1\n; opcache.enable_cli = 1\n",
       std::string(
           "[opcache]\n;zend_extension=opcache\nzend_extension=opcache\n;opcache.enable=1\n"
           "opcache.enable=1\n; opcache.enable_cli = 1\nopcache.enable_cli=0\n\n[Zentrova]\n\n") +
           kComment +
           "opcache.validate_timestamps=1\nopcache.revalidate_freq=0\n"
           "opcache.memory_consumption=192\nopcache.max_accelerated_files=20000\n"},
      {"CRLF lines untouched", true, "[PHP]\r\nengine=On\r\n",
       All("[PHP]\r\nengine=On\r\n\n[Zentrova]\n")},
      {"no OPcache extension in ext", false, "[PHP]\n", std::nullopt},
      {"missing php.ini", true, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name doubles as the folder name. Names must differ, or a case without OPcache could
    // find the opcache.so of an earlier one.
    fs::path dir = Php(c.name, c.opcache);
    fs::path ini = dir / "php.ini";
    unsigned long before = 0;
    if (c.ini) {
      WriteText(ini, *c.ini);
      // A mode other than the 0644 the other tests expect, so the check further down can tell a
      // kept mode from a default one.
      fs::permissions(ini, fs::perms(0600));
      // A write puts a new file in place of the old one, which changes the inode. The same inode
      // afterwards shows that no write took place, which equal text alone would not.
      before = testing::StateOf(ini).inode;
    }
    // Blanks around the folder and an empty php.ini path exercise the trimming and the fallback to
    // php.ini in that folder.
    ASSERT_TRUE(EnsureOPcacheEnabled(" " + dir.string() + " ", ""));
    if (!c.ini) {
      EXPECT_FALSE(fs::exists(ini));
    } else if (!c.want) {
      EXPECT_EQ(ReadText(ini), *c.ini);
      EXPECT_EQ(testing::StateOf(ini).inode, before) << "rewritten";
    } else {
      EXPECT_EQ(ReadText(ini), *c.want);
      EXPECT_EQ(fs::status(ini).permissions(), fs::perms(0600)) << "the user's mode is kept";
      // Runs on its own output, now with both paths given plainly. Settings added by the first run
      // have to be recognised as set, or each run would add them again.
      ASSERT_TRUE(EnsureOPcacheEnabled(dir, ini));
      EXPECT_EQ(ReadText(ini), *c.want) << "second run changed it";
    }
  }
  EXPECT_TRUE(EnsureOPcacheEnabled("  ", "/nonexistent/php.ini")) << "no PHP folder: nothing to do";
}

TEST_F(PhpIniFiles, EnsurePHPFallbackLogForIni) {
  struct Case {
    const char* name;
    const char* folder;
    const char* version;
    std::optional<std::string> ini;  // nullopt: no php.ini
    std::string want;                // {log}: the log path
    const char* log;
  };
  // Missing settings are appended in a fixed order: log_errors, error_reporting, then error_log as
  // the last line. A set key stays whatever its value, so log_errors = Off survives. An error_log
  // under /logs/php-fallback/ counts as the product's own and is replaced, while /var/log/php.log
  // stays where it is. " UNKNOWN " is trimmed and matched in any case; the folder name "php" holds
  // no version either, which leaves php-unknown.log.
  const Case cases[] = {
      {"version from the folder name; the developer's values stay", "php-8.2.27-Win32-vs16-x64",
       "unknown",
       "[PHP]\nlog_errors = Off\n;error_log = php_errors.log\nerror_reporting = E_ALL & "
       "~E_DEPRECATED\n",
       "[PHP]\nlog_errors = Off\n;error_log = php_errors.log\nerror_reporting = E_ALL & "
       "~E_DEPRECATED\nerror_log=\"{log}\"\n",
       "php-8.2.27.log"},
      {"no version anywhere", "php", " UNKNOWN ", "x=1",
       "x=1\nlog_errors=On\nerror_reporting=E_ALL\nerror_log=\"{log}\"\n", "php-unknown.log"},
      {"the given version wins", "php-8.2.27", " 8.3.14 ", "x=1\n",
       "x=1\nlog_errors=On\nerror_reporting=E_ALL\nerror_log=\"{log}\"\n", "php-8.3.14.log"},
      {"the developer's own error log stays", "php-8.3", "",
       "[PHP]\nerror_log = /var/log/php.log\n; error_log = syslog\nerror_reporting=E_ALL\n",
       "[PHP]\nerror_log = /var/log/php.log\n; error_log = syslog\nerror_reporting=E_ALL\n"
       "log_errors=On\n",
       "php-8.3.log"},
      {"another fallback log is replaced and moved last", "php-8.3", "",
       "[PHP]\nERROR_LOG = \"/old/logs/php-fallback/php-8.3.log\"\n; error_log = syslog\n"
       "log_errors=On\nerror_reporting=E_ALL\n\n[Zentrova]\nx=1\n\n",
       "[PHP]\n; error_log = syslog\nlog_errors=On\nerror_reporting=E_ALL\n\n[Zentrova]\nx=1\n"
       "error_log=\"{log}\"\n",
       "php-8.3.log"},
      {"CRLF", "php-8.2", "8.2.1", "[PHP]\r\nlog_errors=Off\r\nmemory_limit=128M\r\n",
       "[PHP]\r\nlog_errors=Off\r\nmemory_limit=128M\r\nerror_reporting=E_ALL\nerror_log=\"{log}"
       "\"\n",
       "php-8.2.1.log"},
      {"missing php.ini", "php-8.1", "8.1.0", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The root is shared by all cases. Without this, a log folder left by an earlier case would
    // satisfy the check for its creation and fail the one for a missing php.ini.
    fs::remove_all(root() / "logs");
    fs::path dir = Php(c.folder, false);
    fs::path ini = dir / "php.ini";
    if (c.ini) WriteText(ini, *c.ini);
    ASSERT_TRUE(EnsurePHPFallbackLogForIniUnder(root(), dir.string() + "\t", "", c.version));
    if (!c.ini) {
      EXPECT_FALSE(fs::exists(ini));
      EXPECT_FALSE(fs::exists(root() / "logs")) << "a log folder for a missing php.ini";
      continue;
    }
    std::string want = c.want;
    if (const size_t at = want.find("{log}"); at != std::string::npos) {
      // 5 is the length of "{log}". The real path is known only at run time because the root is a
      // temporary folder.
      want.replace(at, 5, (LogDir() / c.log).string());
    }
    EXPECT_EQ(ReadText(ini), want);
    // Holds for the case that keeps the developer's error_log as well: the folder is made although
    // no line points to it.
    EXPECT_TRUE(fs::is_directory(LogDir()));
    EXPECT_EQ(fs::status(ini).permissions(), fs::perms(0644));

    // Settled: the second run leaves the file alone.
    const auto before = testing::StateOf(ini).inode;
    ASSERT_TRUE(EnsurePHPFallbackLogForIniUnder(root(), dir, ini, c.version));
    EXPECT_EQ(ReadText(ini), want);
    EXPECT_EQ(testing::StateOf(ini).inode, before) << "an unchanged file was rewritten";
  }
}

TEST_F(PhpIniFiles, UnsafeValuesAreRefused) {
  fs::path dir = Php("php-8.2", false);
  WriteText(dir / "php.ini", "x=1\n");
  // Each breaks the allowed character set in its own way: a quote and a line feed would end the
  // value and start another setting, slashes would lead out of the log folder, then a blank, and
  // "${HOME}", which PHP expands inside a quoted value.
  for (const char* version :
       {"8.2\"\nauto_prepend_file=/tmp/x", "../../8.2", "8.2 beta", "${HOME}"}) {
    auto status = EnsurePHPFallbackLogForIniUnder(root(), dir, "", version);
    ASSERT_FALSE(status) << version;
    EXPECT_EQ(status.error().kind(), ErrorKind::kBadInput);
  }
  // The version is fine here; the double quote in the root folder alone makes the log path
  // unusable.
  auto status = EnsurePHPFallbackLogForIniUnder(root() / "a\"b", dir, "", "8.2");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind(), ErrorKind::kBadInput);
  EXPECT_EQ(ReadText(dir / "php.ini"), "x=1\n");
  // The values are checked before anything is created, so a refusal leaves no folder behind, not
  // even the odd root itself.
  EXPECT_FALSE(fs::exists(root() / "logs"));
  EXPECT_FALSE(fs::exists(root() / "a\"b"));

  // No root folder known.
  status = EnsurePHPFallbackLogForIniUnder("", dir, "", "8.2");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "root folder not known");
  EXPECT_EQ(ReadText(dir / "php.ini"), "x=1\n");
}

TEST_F(PhpIniFiles, WritesThroughASymbolicLink) {
  fs::path dir = Php("php-8.2", true);
  fs::path target = root() / "shared.ini";
  WriteText(target, "[PHP]\n");
  // Replacing a file by renaming over the link would turn the link into a regular file and leave
  // shared.ini unedited. The link must survive both edits, and the text must arrive in its target.
  fs::create_symlink(target, dir / "php.ini");
  ASSERT_TRUE(EnsureOPcacheEnabled(dir, ""));
  ASSERT_TRUE(EnsurePHPFallbackLogForIniUnder(root(), dir, "", "8.2"));
  EXPECT_TRUE(fs::is_symlink(dir / "php.ini"));
  // Built in the order of the two calls: the OPcache block with its new header first, then the two
  // logging settings, and error_log last.
  EXPECT_EQ(
      ReadText(target),
      EnsureLastIniSetting(All("[PHP]\n\n[Zentrova]\n") + "log_errors=On\nerror_reporting=E_ALL\n",
                           "error_log", "\"" + (LogDir() / "php-8.2.log").string() + "\""));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
}

TEST_F(PhpIniFiles, EnsurePHPBinaryFallbackLog) {
  fs::path dir = Php("php-8.2", false);
  fs::path other = root() / "instance.ini";
  struct Case {
    const char* name;
    Binary binary;
    fs::path edited;  // empty: nothing edited
  };
  // The log is named after the record's 8.2.9, not the 8.2 in the folder name. A record with its
  // own ini_path leaves the folder's php.ini alone, and one with neither a root folder nor an
  // executable succeeds without touching a file.
  const Case cases[] = {
      {"PHP record, its root folder",
       {.kind = "PHP", .version = "8.2.9", .root_dir = dir.string() + " "},
       dir / "php.ini"},
      {"blank root folder: the executable's folder",
       {.kind = "php", .version = "8.2.9", .root_dir = " ", .executable = (dir / "php").string()},
       dir / "php.ini"},
      {"its own php.ini",
       {.kind = "php", .version = "8.2.9", .root_dir = dir.string(), .ini_path = other.string()},
       other},
      {"not PHP", {.kind = "node", .version = "8.2.9", .root_dir = dir.string()}, {}},
      {"no folder at all", {.kind = "php", .version = "8.2.9"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are reset for each case, so an edit to the wrong one shows up as well as a
    // missing edit.
    WriteText(dir / "php.ini", "x=1\n");
    WriteText(other, "x=1\n");
    ASSERT_TRUE(EnsurePHPBinaryFallbackLogUnder(root(), c.binary));
    for (const fs::path& ini : {dir / "php.ini", other}) {
      // An empty expected path equals neither file, so both must then be unchanged.
      const bool edited = ini == c.edited;
      EXPECT_EQ(ReadText(ini) != "x=1\n", edited) << ini;
      if (edited) {
        EXPECT_TRUE(ReadText(ini).ends_with("\nerror_log=\"" +
                                            (LogDir() / "php-8.2.9.log").string() + "\"\n"));
      }
    }
  }
}

// Concurrent edits of one php.ini keep each other's lines.
TEST_F(PhpIniFiles, ConcurrentEditsOfOneFile) {
  fs::path dir = Php("php-8.2", true);
  // One round might happen to run the threads one after another; repeating it from a bare "[PHP]"
  // file gives overlaps more chances to occur.
  for (int round = 0; round < 10; ++round) {
    WriteText(dir / "php.ini", "[PHP]\n");
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // i is copied because the loop changes it while threads are still starting; the rest
      // outlives the threads, which are joined within the round.
      threads.emplace_back([&, i] {
        if (i % 2 == 0) {
          EXPECT_TRUE(EnsureOPcacheEnabled(dir, ""));
        } else {
          EXPECT_TRUE(EnsurePHPFallbackLogForIniUnder(root(), dir, "", "8.2"));
        }
      });
    }
    for (auto& t : threads) t.join();
    const std::string text = ReadText(dir / "php.ini");
    // The order of the lines depends on which thread came first, so only counts are fixed. A lost
    // edit would give 0, and an edit based on stale text could give 2.
    EXPECT_EQ(Count(text, kComment), 1u) << text;
    EXPECT_EQ(Count(text, "zend_extension=opcache\n"), 1u) << text;
    EXPECT_EQ(Count(text, "log_errors=On\n"), 1u) << text;
    EXPECT_EQ(Count(text, "error_log="), 1u) << text;
  }
}

}  // namespace
}  // namespace zentrova::runtimes
