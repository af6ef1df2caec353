/*
 * Works out which YAML type an unquoted scalar has, so that a reader can type it and a writer
 * knows when to quote it. ResolvePlainScalar tries fixed words first, then time stamps, integers
 * and floats, and leaves kText when nothing fits. ReadsAsNonText asks it first and then matches a
 * wider pattern of forms that other readers take as typed. The patterns are function-local
 * statics, compiled on first use and shared by later calls.
 */
#include "config/yaml_scalar.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>

namespace zentrova::config {
namespace {

constexpr std::string_view kTrueWords[] = {"true", "True", "TRUE"};
constexpr std::string_view kFalseWords[] = {"false", "False", "FALSE"};
constexpr std::string_view kNullWords[] = {"", "~", "null", "Null", "NULL"};

template <size_t N>
bool OneOf(std::string_view s, const std::string_view (&words)[N]) {
  for (auto w : words) {
    if (s == w) return true;
  }
  return false;
}

// Gives 99 for a character that is no digit. That is above any base used here, so the caller's one
// test, d >= base, rejects foreign characters as well as digits too large for the base.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

enum class ParseError { kNone, kSyntax, kRange };

// Go's strconv.ParseUint(s, 0, 64): no sign; "0x", "0o", "0b" prefixes, a
// leading 0 alone meaning octal.
ParseError ParseUint0(std::string_view s, uint64_t& out) {
  if (s.empty()) return ParseError::kSyntax;
  int base = 10;
  if (s[0] == '0') {
    // A prefix counts only with at least one character after it: "0x" alone gets p = 0, goes to
    // the octal branch and fails on the x. Setting bit 0x20 folds the letter to lower case.
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    if (p == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (p == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      // "017" leaves "17", which gives 1 * 8 + 7 = 15; "0" leaves nothing, so the loop is skipped
      // and n stays 0.
      base = 8, s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    int d = DigitValue(c);
    if (d >= base) return ParseError::kSyntax;
    // The test has to come before the multiplication, which would wrap. The loop goes on after an
    // overflow, so a bad digit further on still gives kSyntax rather than kRange.
    if (n > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) overflow = true;
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (overflow) return ParseError::kRange;
  out = n;
  return ParseError::kNone;
}

// Go's strconv.ParseInt(s, 0, 64).
ParseError ParseInt0(std::string_view s, int64_t& out) {
  if (s.empty()) return ParseError::kSyntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  if (auto err = ParseUint0(s, u); err != ParseError::kNone) return err;
  // The negative side reaches one further: 2^63 is out of range without a minus sign, but with one
  // it gives INT64_MIN.
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && u >= kCutoff) return ParseError::kRange;
  if (neg && u > kCutoff) return ParseError::kRange;
  out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return ParseError::kNone;
}

// A finite double, as Go's ParseFloat gives it without a range error.
std::optional<double> ParseFinite(const std::string& s) {
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Refuses a string that strtod read only in part, and an overflow such as 1e400, which comes
  // back as infinity.
  if (end != s.c_str() + s.size() || std::isinf(v)) return std::nullopt;
  return v;
}

const RE2& YamlStyleFloat() {
  static const RE2 re(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  return re;
}

const RE2& LeadingDotFloat() {
  static const RE2 re(R"(\.[0-9]+([eE][-+]?[0-9]+)?)");
  return re;
}

// The time stamps yaml.v3 accepts: a date with one- or two-digit month and
// day, optionally followed by a time ("T"/"t" with a zone, or a blank
// without one).
const RE2& Timestamp() {
  static const RE2 re(
      R"([0-9]{4}-[0-9]{1,2}-[0-9]{1,2})"
      R"(|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}[Tt][0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}(\.[0-9]+)?(Z|[-+][0-9]{2}:[0-9]{2}))"
      R"(|[0-9]{4}-[0-9]{1,2}-[0-9]{1,2} [0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}(\.[0-9]+)?)");
  return re;
}

// The YAML 1.1 and 1.2 implicit types beyond what yaml.v3 resolves. The 1.1
// float form follows the widely used reading ([0-9_] after the point), so a
// version such as 2.4.43 stays plain.
const RE2& OtherImplicitTypes() {
  // The pieces join into one pattern, so a piece that opens a new alternative has to begin with
  // "|".
  static const RE2 re(
      // 1.1 booleans
      R"(y|Y|yes|Yes|YES|n|N|no|No|NO|on|On|ON|off|Off|OFF)"
      // 1.1 integers, base 60 included
      R"(|[-+]?0b[0-1_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+)"
      R"(|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+)"
      // 1.1 floats
      R"(|[-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)?|\.[0-9_]+([eE][-+][0-9]+)?)"
      R"(|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))"
      // 1.2 core integers and floats
      R"(|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+)"
      R"(|[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)"
      // 1.1 time stamps
      R"(|[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])"
      R"(|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?([Tt]|[ \t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9])"
      R"((\.[0-9]*)?([ \t]*(Z|[-+][0-9][0-9]?(:[0-9][0-9])?))?)"
      // 1.1 merge and value keys
      R"(|<<|=)");
  return re;
}

}  // namespace

ResolvedScalar ResolvePlainScalar(std::string_view s) {
  ResolvedScalar r;
  if (OneOf(s, kNullWords)) {
    r.kind = ScalarKind::kNull;
    return r;
  }
  if (OneOf(s, kTrueWords) || OneOf(s, kFalseWords)) {
    r.kind = ScalarKind::kBool;
    r.boolean = OneOf(s, kTrueWords);
    return r;
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    r.kind = ScalarKind::kFloat;
    r.floating = NAN;
    return r;
  }
  for (std::string_view inf : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) {
    if (s == inf) {
      r.kind = ScalarKind::kFloat;
      r.floating = INFINITY;
      return r;
    }
  }
  for (std::string_view inf : {"-.inf", "-.Inf", "-.INF"}) {
    if (s == inf) {
      r.kind = ScalarKind::kFloat;
      r.floating = -INFINITY;
      return r;
    }
  }

  char first = s[0];
  // A leading dot is settled here: the text is a float such as ".5" or it stays kText.
  if (first == '.') {
    if (RE2::FullMatch(s, LeadingDotFloat())) {
      if (auto v = ParseFinite(std::string(s))) {
        r.kind = ScalarKind::kFloat;
        r.floating = *v;
      }
    }
    return r;
  }
  bool digit = first >= '0' && first <= '9';
  if (!digit && first != '+' && first != '-') return r;

  if (digit && RE2::FullMatch(s, Timestamp())) {
    r.kind = ScalarKind::kTimestamp;
    return r;
  }
  std::string plain;
  for (char c : s) {
    if (c != '_') plain.push_back(c);
  }
  if (ParseInt0(plain, r.integer) == ParseError::kNone) {
    r.kind = ScalarKind::kInt;
    return r;
  }
  // Reached with a valid number only when it does not fit int64: 9223372036854775808 is 2^63,
  // fails ParseInt0 with kRange and becomes kUint.
  if (ParseUint0(plain, r.uinteger) == ParseError::kNone) {
    r.kind = ScalarKind::kUint;
    return r;
  }
  // Also takes digits that both integer parsers refused: "08" is not octal and becomes 8.0, and an
  // integer beyond 64 bits becomes a float.
  if (RE2::FullMatch(plain, YamlStyleFloat())) {
    if (auto v = ParseFinite(plain)) {
      r.kind = ScalarKind::kFloat;
      r.floating = *v;
    }
  }
  return r;
}

std::string_view ShortTag(ScalarKind kind) {
  switch (kind) {
    case ScalarKind::kNull:
      return "!!null";
    case ScalarKind::kBool:
      return "!!bool";
    case ScalarKind::kInt:
    // Both integer kinds share a tag, so a value too large for int64 is still reported as !!int.
    case ScalarKind::kUint:
      return "!!int";
    case ScalarKind::kFloat:
      return "!!float";
    case ScalarKind::kTimestamp:
      return "!!timestamp";
    case ScalarKind::kText:
      return "!!str";
  }
  return "!!str";
}

bool ReadsAsNonText(std::string_view s) {
  if (ResolvePlainScalar(s).kind != ScalarKind::kText) return true;
  // "yes" and "190:20:30" are kText to ResolvePlainScalar and are caught only by this pattern.
  return RE2::FullMatch(s, OtherImplicitTypes());
}

}  // namespace zentrova::config
