#include "runtimes/php_ini.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/regex_splice.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/server_traits.h"
#include "runtimes/version.h"

namespace zentrova::runtimes {
namespace fs = std::filesystem;

namespace {

struct IniSetting {
  std::string_view key;
  std::string_view value;
};

// In the order they are written.
constexpr std::array<IniSetting, 6> kOpcacheSettings = {{
    {"opcache.enable", "1"},
    {"opcache.enable_cli", "0"},
    {"opcache.validate_timestamps", "1"},
    {"opcache.revalidate_freq", "0"},
    {"opcache.memory_consumption", "192"},
    {"opcache.max_accelerated_files", "20000"},
}};

constexpr std::string_view kOpcacheExtensionLine = "zend_extension=opcache";

// A line that loads OPcache by name: zend_extension=opcache, php_opcache.dll,
// "opcache.so", ... A full path does not count.
const RE2& LoadsOpcache() {
  static const RE2 re(
      R"re((?im)^[ \t]*zend_extension[ \t]*=[ \t]*["']?(?:php_)?opcache(?:\.dll|\.so)?["']?[ \t]*$)re");
  return re;
}

// `(?im)^\s*<key>\s*=.*$`: the start of a line, any white space (blank lines
// above included), the key in any case, "=" and the rest of the line.
RE2 KeyLinePattern(std::string_view key) {
  return RE2("(?im)^\\s*" + RE2::QuoteMeta(re2::StringPiece(key.data(), key.size())) + "\\s*=.*$");
}

re2::StringPiece Piece(std::string_view text) { return re2::StringPiece(text.data(), text.size()); }

fs::path Trimmed(const fs::path& path) { return fs::path(std::string(TrimSpace(path.string()))); }

// The php.ini a call works on: the given path, else php.ini in the PHP folder.
fs::path IniFile(const fs::path& php_dir, const fs::path& ini_path) {
  return ini_path.empty() ? php_dir / "php.ini" : ini_path;
}

// The last element of a path, trailing separators ignored (Go's filepath.Base).
std::string BaseName(const fs::path& path) {
  std::string s = path.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s).filename().string();
}

// Letters, digits and ". _ + -": a version fit for a file name and for the
// quoted error_log value.
bool IsSafeVersion(std::string_view version) {
  return std::ranges::all_of(version, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '_' || c == '+' || c == '-';
  });
}

// A value between double quotes in php.ini ends at a quote and expands
// ${...}; control characters would break the line.
bool IsSafeQuotedValue(std::string_view value) {
  return std::ranges::none_of(value, [](char c) {
    return c == '"' || c == '$' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

std::string Line(std::string_view key, std::string_view value) {
  std::string line(key);
  line += '=';
  line += value;
  return line;
}

// The text with the missing OPcache lines appended under their comment (and
// the product's section header when the text has none); nullopt when none is
// missing.
Result<std::optional<std::string>> WithOpcacheLines(std::string_view text) {
  std::vector<std::string> lines;
  if (!RE2::PartialMatch(Piece(text), LoadsOpcache())) lines.emplace_back(kOpcacheExtensionLine);
  for (const IniSetting& setting : kOpcacheSettings) {
    if (!IniKeyIsSet(text, setting.key)) lines.push_back(Line(setting.key, setting.value));
  }
  if (lines.empty()) return std::nullopt;

  std::string out(text);
  if (out.empty() || out.back() != '\n') out += '\n';
  if (out.find(kZentrovaSection) == std::string::npos) {
    out += '\n';
    out += kZentrovaSection;
    out += '\n';
  }
  out += '\n';
  out += kOpcacheComment;
  out += '\n';
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

bool OpcacheAvailable(const fs::path& php_dir) {
  const fs::path dir = Trimmed(php_dir);
  if (dir.empty()) return false;
  for (const fs::path& file : platform::OpcacheModuleFiles()) {
    std::error_code ec;
    if (fs::exists(dir / file, ec)) return true;
  }
  return false;
}

bool IniKeyIsSet(std::string_view text, std::string_view key) {
  key = TrimSpace(key);
  const RE2 re("(?im)^[ \\t]*" + RE2::QuoteMeta(Piece(key)) + "[ \\t]*=");
  return RE2::PartialMatch(Piece(text), re);
}

Status EnsureOPcacheEnabled(const fs::path& php_dir_arg, const fs::path& ini_arg) {
  const fs::path php_dir = Trimmed(php_dir_arg);
  if (php_dir.empty()) return {};
  if (!OpcacheAvailable(php_dir)) return {};
  const fs::path ini = IniFile(php_dir, Trimmed(ini_arg));

  return platform::EditFile(ini, platform::MissingFile::kLeave, WithOpcacheLines);
}

Status EnsurePHPFallbackLogForIniUnder(const fs::path& root_arg, const fs::path& php_dir_arg,
                                       const fs::path& ini_arg, std::string_view version_arg) {
  const fs::path php_dir = Trimmed(php_dir_arg);
  if (php_dir.empty()) return {};
  const fs::path ini = IniFile(php_dir, Trimmed(ini_arg));

  // Runs only for a php.ini that exists: a missing one is left alone
  // whatever the version or root folder.
  auto edit = [&](std::string_view text) -> Result<std::optional<std::string>> {
    std::string version(TrimSpace(version_arg));
    if (version.empty() || EqualFold(version, "unknown"))
      version = FirstVersionMatch(BaseName(php_dir));
    if (version.empty()) version = "unknown";
    if (!IsSafeVersion(version)) {
      return Fail(ErrorKind::kBadInput, "invalid PHP version \"" + version + "\"");
    }

    const fs::path root = Trimmed(root_arg);
    if (root.empty()) return Fail(ErrorKind::kInternal, "root folder not known");
    const fs::path log_dir = root / "logs" / "php-fallback";
    std::string log_path = (log_dir / ("php-" + version + ".log")).string();
    std::ranges::replace(log_path, '\\', '/');
    if (!IsSafeQuotedValue(log_path)) {
      return Fail(ErrorKind::kBadInput, "PHP fallback log path not usable in php.ini: " + log_path);
    }
    if (auto made = platform::MakeDirs(log_dir); !made) return Fail(std::move(made).error());

    std::string out = EnsureIniSetting(text, "log_errors", "On");
    out = EnsureIniSetting(out, "error_reporting", "E_ALL");
    out = EnsureLastIniSetting(out, "error_log", "\"" + log_path + "\"");
    // An unchanged file is not rewritten: a search of the bin folder runs
    // this for every PHP runtime each time.
    if (out == text) return std::nullopt;
    return out;
  };
  return platform::EditFile(ini, platform::MissingFile::kLeave, edit);
}

Status EnsurePHPBinaryFallbackLogUnder(const fs::path& root, const Binary& binary) {
  if (!EqualFold(TrimSpace(binary.kind), "php")) return {};
  fs::path php_dir(std::string(TrimSpace(binary.root_dir)));
  const std::string_view executable = TrimSpace(binary.executable);
  if (php_dir.empty() && !executable.empty()) php_dir = fs::path(executable).parent_path();
  return EnsurePHPFallbackLogForIniUnder(root, php_dir, binary.ini_path, binary.version);
}

std::string EnsureIniSetting(std::string_view text, std::string_view key, std::string_view value) {
  key = TrimSpace(key);
  value = TrimSpace(value);
  const std::string line = Line(key, value);
  const RE2 re = KeyLinePattern(key);

  // Every match replaced by the line as it is (no rewrite escapes).
  if (auto replaced = regex::ReplaceAll(re, text, line)) return std::move(*replaced);
  std::string out(text);
  if (out.empty() || out.back() != '\n') out += '\n';
  out += line;
  out += '\n';
  return out;
}

std::string EnsureLastIniSetting(std::string_view text, std::string_view key,
                                 std::string_view value) {
  key = TrimSpace(key);
  value = TrimSpace(value);
  const RE2 re = KeyLinePattern(key);

  std::string out;
  bool first = true;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!RE2::PartialMatch(Piece(line), re)) {
      if (!first) out += '\n';
      out.append(line);
      first = false;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
  out += '\n';
  out += Line(key, value);
  out += '\n';
  return out;
}

}  // namespace zentrova::runtimes
