#include "runtimes/php_ini.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/gcc12_string_copies.h"
#include "base/regex_splice.h"
#include "base/strings.h"
#include "platform/files.h"
#include "platform/server_traits.h"
#include "runtimes/version.h"

namespace zentrova::runtimes {
namespace fs = std::filesystem;

namespace {

struct OpcacheSetting {
  std::string_view key;
  std::string_view value;
};

// In the order they are written.
constexpr std::array<OpcacheSetting, 6> kOpcacheSettings = {{
    {"opcache.enable", "1"},
    {"opcache.enable_cli", "0"},
    {"opcache.validate_timestamps", "1"},
    {"opcache.revalidate_freq", "0"},
    {"opcache.memory_consumption", "192"},
    {"opcache.max_accelerated_files", "20000"},
}};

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

// One line of a php.ini as a setting: "key = value" (active) or
// ";key = value" (commented out; any number of ";" and blanks before the
// key). The key is lower-cased; the value is trimmed.
struct LineSetting {
  bool commented = false;
  std::string key;
  std::string value;
};

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

std::optional<LineSetting> ParseLine(std::string_view line) {
  LineSetting parsed;
  line = TrimSpace(line);
  if (line.starts_with(';')) {
    parsed.commented = true;
    while (line.starts_with(';')) line = TrimSpace(line.substr(1));
  }
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view key = TrimSpace(line.substr(0, eq));
  if (key.empty() || !std::ranges::all_of(key, IsKeyChar)) return std::nullopt;
  parsed.key = ToLower(key);
  parsed.value = std::string(TrimSpace(line.substr(eq + 1)));
  return parsed;
}

// A value as PHP reads it, for comparing: a trailing comment, surrounding
// quotes and case aside.
std::string Normalized(std::string_view value) {
  std::string_view v = TrimSpace(value);
  if (!v.starts_with('"') && !v.starts_with('\'')) v = TrimSpace(v.substr(0, v.find(';')));
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return ToLower(v);
}

// A module as extension lines name it: "php_opcache.dll", "'opcache.so'",
// "opcache" are all "opcache".
ZENTROVA_GCC12_STRING_COPIES_BEGIN
std::string ModuleName(std::string_view value) {
  std::string name = Normalized(value);
  if (name.starts_with("php_")) name.erase(0, 4);
  for (std::string_view suffix : {".so", ".dll"}) {
    if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
  }
  return name;
}
ZENTROVA_GCC12_STRING_COPIES_END

bool IsModuleKey(std::string_view key) { return key == "extension" || key == "zend_extension"; }

// Whether the parsed line sets `key` (for module keys: names `value`'s
// module).
bool SetsKey(const LineSetting& line, std::string_view key, std::string_view value) {
  if (line.key != ToLower(key)) return false;
  return !IsModuleKey(line.key) || ModuleName(line.value) == ModuleName(value);
}

// The lines of the product's section, from its header to the next header.
struct Span {
  size_t begin = 0;
  size_t end = 0;
};

bool IsSectionHeader(std::string_view line) {
  line = TrimSpace(line);
  return line.starts_with('[') && line.ends_with(']');
}

std::optional<Span> ProductSpan(const std::vector<std::string>& lines) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (TrimSpace(lines[i]) != kZentrovaSection) continue;
    size_t end = i + 1;
    while (end < lines.size() && !IsSectionHeader(lines[end])) ++end;
    return Span{i, end};
  }
  return std::nullopt;
}

bool Inside(const std::optional<Span>& span, size_t i) {
  return span && i >= span->begin && i < span->end;
}

// The first line outside the product's section that sets the key (active or
// commented, as asked).
std::optional<size_t> FindOutside(const std::vector<std::string>& lines, std::string_view key,
                                  std::string_view value, bool commented) {
  const std::optional<Span> span = ProductSpan(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (Inside(span, i)) continue;
    auto parsed = ParseLine(lines[i]);
    if (parsed && parsed->commented == commented && SetsKey(*parsed, key, value)) return i;
  }
  return std::nullopt;
}

// Where a line appended to the product's section goes: after its last line
// that is not empty; the end of the text (before its final line feed)
// without a section.
size_t SectionEnd(const std::vector<std::string>& lines) {
  const std::optional<Span> span = ProductSpan(lines);
  size_t end = span ? span->end : lines.size();
  const size_t floor = span ? span->begin + 1 : 0;
  while (end > floor && TrimSpace(lines[end - 1]).empty()) --end;
  return end;
}

// SetAtUsualLine on lines; false when the key has no usual line (nothing
// was changed then).
bool PlaceAtUsualLine(std::vector<std::string>& lines, std::string_view key,
                      std::string_view value) {
  const std::string line = Line(key, value);
  if (auto active = FindOutside(lines, key, value, false)) {
    lines[*active] = line;
    return true;
  }
  if (auto commented = FindOutside(lines, key, value, true)) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*commented + 1), line);
    return true;
  }
  return false;
}

void AppendToSection(std::vector<std::string>& lines, const std::string& line) {
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(SectionEnd(lines)), line);
}

// The text with the missing OPcache lines at their usual lines, the rest
// appended under their comment (and the product's section header when the
// text has none); nullopt when none is missing.
Result<std::optional<std::string>> WithOpcacheLines(std::string_view text) {
  std::vector<IniSetting> missing;
  for (IniSetting& setting : OpcacheSettings()) {
    const bool present = setting.key == "zend_extension"
                             ? RE2::PartialMatch(Piece(text), LoadsOpcache())
                             : IniKeyIsSet(text, setting.key);
    if (!present) missing.push_back(std::move(setting));
  }
  if (missing.empty()) return std::nullopt;

  std::string out(text);
  if (out.empty() || out.back() != '\n') out += '\n';
  if (out.find(kZentrovaSection) == std::string::npos) {
    out += '\n';
    out += kZentrovaSection;
    out += '\n';
  }
  std::vector<std::string> lines = Split(out, '\n');
  std::vector<std::string> rest;
  for (const IniSetting& setting : missing) {
    if (!PlaceAtUsualLine(lines, setting.key, setting.value)) {
      rest.push_back(Line(setting.key, setting.value));
    }
  }
  out = Join(lines, "\n");
  if (rest.empty()) return out;
  out += '\n';
  out += kOpcacheComment;
  out += '\n';
  for (const std::string& line : rest) {
    out += line;
    out += '\n';
  }
  return out;
}

// An error_log value that names a fallback log of the product's.
bool IsFallbackLog(std::string_view value) {
  std::string path = Normalized(value);
  std::ranges::replace(path, '\\', '/');
  return path.find("/logs/php-fallback/") != std::string::npos;
}

// Whether an active line names another error log than a fallback one.
bool HasOwnErrorLog(std::string_view text) {
  for (const std::string& line : Split(text, '\n')) {
    auto parsed = ParseLine(line);
    if (parsed && !parsed->commented && parsed->key == "error_log" &&
        !IsFallbackLog(parsed->value)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::vector<IniSetting> OpcacheSettings() {
  std::vector<IniSetting> settings = {{"zend_extension", std::string("opcache")}};
  for (const OpcacheSetting& s : kOpcacheSettings)
    settings.push_back({s.key, std::string(s.value)});
  return settings;
}

std::string SetAtUsualLine(std::string_view text, std::string_view key, std::string_view value) {
  std::vector<std::string> lines = Split(text, '\n');
  if (!PlaceAtUsualLine(lines, key, value)) AppendToSection(lines, Line(key, value));
  return Join(lines, "\n");
}

std::string MoveSectionSettingsToUsualLines(std::string_view text, std::string_view sample,
                                            const std::vector<IniSetting>& managed) {
  std::vector<std::string> lines = Split(text, '\n');
  if (!ProductSpan(lines)) return std::string(text);
  const std::vector<std::string> sample_lines = Split(sample, '\n');
  for (const IniSetting& setting : managed) {
    const Span span = *ProductSpan(lines);
    std::vector<size_t> in_section;
    for (size_t i = span.begin + 1; i < span.end; ++i) {
      auto parsed = ParseLine(lines[i]);
      if (parsed && !parsed->commented && SetsKey(*parsed, setting.key, setting.value)) {
        in_section.push_back(i);
      }
    }
    // A key with no usual line stays in the section.
    if (in_section.empty() || !(FindOutside(lines, setting.key, setting.value, false) ||
                                FindOutside(lines, setting.key, setting.value, true))) {
      continue;
    }
    // PHP takes the last line of a key.
    const std::string used = ParseLine(lines[in_section.back()])->value;
    for (auto it = in_section.rbegin(); it != in_section.rend(); ++it) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    if (auto usual = FindOutside(lines, setting.key, setting.value, false);
        usual && Normalized(used) == Normalized(setting.value)) {
      std::optional<std::string> sample_value;
      for (const std::string& line : sample_lines) {
        auto parsed = ParseLine(line);
        if (parsed && !parsed->commented && SetsKey(*parsed, setting.key, setting.value)) {
          sample_value = parsed->value;
          break;
        }
      }
      const std::string edited = ParseLine(lines[*usual])->value;
      // The developer changed the usual line, which the section overrode.
      if (!sample_value || Normalized(*sample_value) != Normalized(edited)) continue;
    }
    PlaceAtUsualLine(lines, setting.key, used);
  }
  return Join(lines, "\n");
}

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

    // The developer's own values stay; only what is missing is added.
    std::string out(text);
    for (std::string_view key : {"log_errors", "error_reporting"}) {
      if (!IniKeyIsSet(out, key))
        out = EnsureIniSetting(out, key, key == "log_errors" ? "On" : "E_ALL");
    }
    if (!HasOwnErrorLog(out)) out = EnsureLastIniSetting(out, "error_log", "\"" + log_path + "\"");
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
