/*
 * Writes and reads the exact text forms of strings, durations and times. Quote and ValidUTF8 both
 * walk their input with utf8::Decode and treat a byte that fails to decode as a unit of its own.
 * FormatDuration builds on FormatFrac, and FormatRFC3339 on ToCivil, which splits a time into
 * calendar fields, nanoseconds and an offset; ParseRFC3339 goes the other way by fixed character
 * positions. The functions share no state of their own.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <ctime>

#include "base/utf8.h"

namespace zentrova::text {
namespace {

// Writes the lowest `digits` hex digits, highest first and zero-padded: 0x1 with two digits gives
// "01". Higher bits are dropped.
void AppendHex(std::string& out, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(value >> (4 * i)) & 0xF]);
}

// Go's strconv.IsPrint, approximated: control and format characters, unassigned
// surrogates and the non-characters are not printable.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r > 0x10FFFF) return false;
  return true;
}

// Formats v (units of 10^-prec) with trailing zeros of the fraction dropped.
std::string FormatFrac(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) <= prec) digits.insert(0, prec + 1 - digits.size(), '0');
  std::string whole = digits.substr(0, digits.size() - prec);
  std::string frac = digits.substr(digits.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    auto decoded = utf8::Decode(s.substr(i));
    if (!decoded.valid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      // One byte is skipped, so decoding resumes at the next one and valid text after a bad byte
      // is kept.
      i += 1;
      continue;
    }
    char32_t r = decoded.rune;
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(r)) {
          // Copies the source bytes, so nothing has to be encoded again.
          out.append(s.substr(i, decoded.size));
        } else if (r < 0x80) {
          out += "\\x";
          AppendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          AppendHex(out, r, 4);
        } else {
          out += "\\U";
          AppendHex(out, r, 8);
        }
    }
    i += decoded.size;
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // The magnitude of INT64_MIN does not fit int64; uint64 holds it.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  // Below one second the unit is the largest that leaves a whole part of at least 1, as 1500 ns
  // gives 1.5 µs.
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = FormatFrac(u, 3) + "\xC2\xB5s";  // µs
    } else {
      out = FormatFrac(u, 6) + "ms";
    }
  } else {
    uint64_t secs_total = u / 1'000'000'000ULL;
    uint64_t frac = u % 1'000'000'000ULL;
    uint64_t secs = secs_total % 60;
    uint64_t mins_total = secs_total / 60;
    // Seconds and fraction go in together as nanoseconds. For 3723.5 s, secs is 3 and frac
    // 500,000,000, which gives "3.5s"; the 62 whole minutes then put "1h2m" in front.
    std::string s = FormatFrac(secs * 1'000'000'000ULL + frac, 9) + "s";
    if (mins_total > 0) {
      uint64_t mins = mins_total % 60;
      uint64_t hours = mins_total / 60;
      s = std::to_string(mins) + "m" + s;
      // Minutes are already in front by now, even when zero: two hours read "2h0m0s".
      if (hours > 0) s = std::to_string(hours) + "h" + s;
    }
    out = s;
  }
  return neg ? "-" + out : out;
}

CivilTime ToCivil(std::chrono::system_clock::time_point t, Zone zone) {
  auto since = t.time_since_epoch();
  // Rounds down, not toward zero, so nanos stays non-negative before 1970: -0.5 s becomes second
  // -1 plus 500,000,000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (zone == Zone::kUTC) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  return CivilTime{
      .year = tm.tm_year + 1900,
      .month = tm.tm_mon + 1,
      .day = tm.tm_mday,
      .hour = tm.tm_hour,
      .minute = tm.tm_min,
      .second = tm.tm_sec,
      .nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count(),
      .utc_offset = zone == Zone::kUTC ? 0 : tm.tm_gmtoff};
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t, Zone zone, Precision precision) {
  CivilTime c = ToCivil(t, zone);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  // A nonzero value also ensures that the loop trimming zeros stops at some digit.
  if (precision == Precision::kNanos && c.nanos != 0) {
    // Nine digits keep the leading zeros: 1 ns is "000000001", while 120,000,000 trims to "12".
    std::string frac = fmt::format("{:09}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long offset = c.utc_offset;
  // A local zone that stands at UTC is written as "Z" too.
  if (offset == 0) {
    out += "Z";
  } else {
    char sign = offset < 0 ? '-' : '+';
    long abs = offset < 0 ? -offset : offset;
    // An offset of 5400 s gives 01 and 90 % 60 = 30, so "+01:30".
    out += fmt::format("{}{:02}:{:02}", sign, abs / 3600, (abs / 60) % 60);
  }
  return out;
}

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  // Reads exactly `len` digits at `pos`; nullopt if the text ends early or holds anything else,
  // signs and blanks included.
  auto number = [&](std::size_t pos, std::size_t len) -> std::optional<int> {
    if (pos + len > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  auto sep = [&](std::size_t pos, char c) { return pos < s.size() && s[pos] == c; };
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || !sep(4, '-') || !sep(7, '-') ||
      !(sep(10, 'T') || sep(10, 't')) || !sep(13, ':') || !sep(16, ':')) {
    return std::nullopt;
  }
  year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                      std::chrono::day(static_cast<unsigned>(*day))};
  // ok() refuses days such as February 30. Second 60 is let through for leap seconds, and the sum
  // below carries it into the next minute.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::size_t pos = 19;
  nanoseconds frac{0};
  if (sep(pos, '.')) {
    std::size_t start = ++pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // For ".12" this adds 100,000,000 and 20,000,000 ns. After nine digits scale is 0, so
      // further digits are read but add nothing.
      frac += nanoseconds((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  seconds offset{0};
  if (sep(pos, 'Z') || sep(pos, 'z')) {
    ++pos;
  } else if (sep(pos, '+') || sep(pos, '-')) {
    auto oh = number(pos + 1, 2), om = number(pos + 4, 2);
    if (!oh || !om || !sep(pos + 3, ':')) return std::nullopt;
    offset = hours(*oh) + minutes(*om);
    if (s[pos] == '-') offset = -offset;
    // Past the sign and "hh:mm", six characters.
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // The fields are local to the offset, so subtracting it gives UTC: 14:35:09+01:30 is 13:05:09Z.
  sys_time<nanoseconds> t =
      sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second) + frac - offset;
  return time_point_cast<system_clock::duration>(t);
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto decoded = utf8::Decode(s.substr(i));
    if (!decoded.valid) {
      // One U+FFFD stands for each rejected byte, so a three-byte encoded surrogate becomes three
      // of them.
      out += "\xEF\xBF\xBD";
      i += 1;
      continue;
    }
    out.append(s.substr(i, decoded.size));
    i += decoded.size;
  }
  return out;
}

}  // namespace zentrova::text
