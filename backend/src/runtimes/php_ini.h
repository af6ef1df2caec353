#pragma once

// The settings every php.ini Zentrova manages carries: OPcache switched on
// with fixed development-friendly values, and a fallback error log under the
// root folder, so PHP errors always land in a file.
//
// These functions edit an existing php.ini and never create one: a missing
// file is left missing (and no log folder is made for it). Every path and
// the version are trimmed of surrounding white space first; an empty php.ini
// path means php.ini in the PHP folder.
//
// Each file function edits through platform::EditFile, which holds
// platform::FileMutex(php.ini) from its read to its write, so edits of one
// php.ini by concurrent callers (a search of the bin folder, a php.ini
// repair, the instance wiring) do not lose each other's lines; callers must
// not hold that lock themselves. A write replaces the
// file atomically (platform::WriteFileAtomic; a symbolic link's target is
// replaced) and keeps its owner and mode. Read, folder and write failures are
// returned as they are.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "runtimes/binary.h"

namespace zentrova::runtimes {

// The header line of the product's own section.
inline constexpr std::string_view kZentrovaSection = "[Zentrova]";
// Written above the OPcache lines this package adds.
inline constexpr std::string_view kOpcacheComment =
    "; OPcache - added by Zentrova. Delete or edit these lines to use your own settings.";

// True when one of platform::OpcacheModuleFiles() exists in the PHP folder.
bool OpcacheAvailable(const std::filesystem::path& php_dir);

// A php.ini setting as the product writes it: key=value.
struct IniSetting {
  std::string_view key;
  std::string value;
};

// The OPcache lines, in order: zend_extension=opcache, opcache.enable=1,
// opcache.enable_cli=0, opcache.validate_timestamps=1,
// opcache.revalidate_freq=0, opcache.memory_consumption=192,
// opcache.max_accelerated_files=20000.
std::vector<IniSetting> OpcacheSettings();

// Adds what is missing of OpcacheSettings() (the zend_extension line unless
// a line already loads OPcache by name; a key set to another value is left
// alone) where a developer looks for it: right after its commented-out
// line in PHP's sample layout (";zend_extension=opcache",
// ";opcache.enable=1", ...). What has no such line is appended at the end of
// the file under a comment line. The header "[Zentrova]" is appended first
// when the text holds none. Nothing to add: the file is not written. An
// empty PHP folder, a folder without the OPcache extension or a missing
// php.ini: nothing is done.
Status EnsureOPcacheEnabled(const std::filesystem::path& php_dir,
                            const std::filesystem::path& ini_path);

// Sets key=value at its usual line: outside the product's section (from
// its "[Zentrova]" header to the next section header), the first active
// line that sets the key becomes key=value; without one, key=value goes
// right after the first commented-out line of the key (";key = ...");
// without that either, at the end of the product's section (before its
// trailing empty lines), else of the text. For "extension" and
// "zend_extension", which a php.ini repeats, only lines naming the same
// module (quotes, "php_" and ".so"/".dll" aside) count.
std::string SetAtUsualLine(std::string_view text, std::string_view key, std::string_view value);

// Moves each setting of `managed` that the product's section sets to its
// usual line, so that the line a developer edits is the one PHP uses. The
// section's lines of the key are removed; the value PHP used (the last of
// them) goes to the usual line (SetAtUsualLine), except when that value is
// the product's (`managed`'s) and the active usual line differs from what
// PHP's sample `sample` says there (values compared without quotes, case or
// trailing comment; a key missing from the sample counts as differing): the
// developer's own edit then stays. Without a product section the text is
// returned as it is.
std::string MoveSectionSettingsToUsualLines(std::string_view text, std::string_view sample,
                                            const std::vector<IniSetting>& managed);

// True when a line sets the key: optional blanks or tabs, the key (any case),
// optional blanks or tabs, "=". A commented-out key does not count.
bool IniKeyIsSet(std::string_view text, std::string_view key);

// Sets log_errors=On and error_reporting=E_ALL where no active line sets
// them (appended), and makes error_log="<root>/logs/php-fallback/
// php-<version>.log" the last line of the file, creating that folder,
// unless an active error_log line names another file than a fallback log
// (a path with "/logs/php-fallback/"): the developer's own settings stay. The
// version is `version` unless it is empty or "unknown" (any case); then the
// first version in the PHP folder's own name, else "unknown". A version of
// other characters than letters, digits and ". _ + -", or a log path that
// could break the quoted value (a double quote, "$", control characters), is
// refused with kBadInput and the file is left alone. The file is written only when its text
// changes. An empty root folder `root` is an error.
Status EnsurePHPFallbackLogForIniUnder(const std::filesystem::path& root,
                                       const std::filesystem::path& php_dir,
                                       const std::filesystem::path& ini_path,
                                       std::string_view version);

// EnsurePHPFallbackLogForIniUnder for a PHP runtime record (kind "php", any
// case; other records: nothing is done): its RootDir, or when that is blank
// the folder of its Executable, with its IniPath and Version.
Status EnsurePHPBinaryFallbackLogUnder(const std::filesystem::path& root, const Binary& binary);

// Sets the key everywhere, or appends it. Every match of
// `(?im)^\s*<key>\s*=.*$` (the key matched in any case; \s also takes the
// line breaks of blank lines directly above it) is replaced by key=value;
// with no match, key=value and a line feed are appended, after a line feed
// when the text does not end with one. The value goes in literally.
std::string EnsureIniSetting(std::string_view text, std::string_view key, std::string_view value);

// Makes key=value the last line: every line that sets the key (the pattern
// above, on the line alone) is dropped, trailing carriage returns and line
// feeds are removed, then a line feed, key=value and a line feed follow.
std::string EnsureLastIniSetting(std::string_view text, std::string_view key,
                                 std::string_view value);

}  // namespace zentrova::runtimes
