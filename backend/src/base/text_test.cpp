/*
 * Pins the exact output of quoting, duration and time formatting, time parsing and UTF-8 repair.
 * Most tests run a table of inputs and expected texts; the time tests start from one fixed
 * instant, 2026-12-02T13:05:09Z, and shift it by small amounts. One last check reads the current
 * time back from its own local form.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace zentrova::text {
namespace {
using namespace std::chrono_literals;

TEST(QuoteTest, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFFutf8", R"("bad\xffutf8")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
  };
  // Covers named escapes, hex escapes for control and invalid bytes, and a non-printable character
  // above ASCII.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(DurationTest, MatchesGoForm) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  } cases[] = {
      {0ns, "0s"},      {999ns, "999ns"}, {1500ns, "1.5\xC2\xB5s"},
      {300ms, "300ms"}, {1500ms, "1.5s"}, {10s, "10s"},
      {60s, "1m0s"},    {90s, "1m30s"},   {3723500ms, "1h2m3.5s"},
      {-2s, "-2s"},     {150ms, "150ms"}, {2h, "2h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want);
}

TEST(RFC3339Test, UTCSecondsAndTrimmedNanos) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1'796'216'709)) + 120ms;
  // The default precision drops the 120 ms; the next check keeps them as ".12".
  EXPECT_EQ(FormatRFC3339(t), "2026-12-02T13:05:09Z");
  EXPECT_EQ(FormatRFC3339(t, Zone::kUTC, Precision::kNanos), "2026-12-02T13:05:09.12Z");
  auto whole = std::chrono::system_clock::time_point(std::chrono::seconds(1'796'216'709));
  EXPECT_EQ(FormatRFC3339(whole, Zone::kUTC, Precision::kNanos), "2026-12-02T13:05:09Z");
}

TEST(RFC3339Test, ParsesWhatIsWrittenAndNothingElse) {
  using std::chrono::system_clock;
  const auto base = system_clock::time_point(std::chrono::seconds(1'796'216'709));
  struct Case {
    std::string text;
    std::optional<system_clock::time_point> want;
  };
  // 14:35:09+01:30 and 08:05:09-05:00 both name 13:05:09 UTC. The refused texts have a blank for
  // the "T", no zone, a dot without digits, an impossible day or trailing text.
  const Case cases[] = {
      {"2026-12-02T13:05:09Z", base},
      {"2026-12-02T13:05:09.12Z", base + 120ms},
      {"2026-12-02T13:05:09.000000001Z", base + 1ns},
      {"2026-12-02T14:35:09.5+01:30", base + 500ms},
      {"2026-12-02T08:05:09-05:00", base},
      {"2026-12-02 13:05:09Z", std::nullopt},
      {"2026-12-02T13:05:09", std::nullopt},
      {"2026-12-02T13:05:09.Z", std::nullopt},
      {"2026-02-30T13:05:09Z", std::nullopt},
      {"2026-12-02T13:05:09Zx", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRFC3339(c.text), c.want) << c.text;
  auto now = system_clock::now();
  // Holds in any local zone whose offset is whole minutes, as the parser subtracts the offset that
  // was written.
  EXPECT_EQ(ParseRFC3339(FormatRFC3339(now, Zone::kLocal, Precision::kNanos)),
            std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
}

TEST(ValidUTF8Test, ReplacesInvalidBytes) {
  EXPECT_EQ(ValidUTF8("ok\xC3\xA9"), "ok\xC3\xA9");
  // The literal is split because "b" is a hex digit and would otherwise extend the \xFF escape.
  EXPECT_EQ(ValidUTF8("a\xFF"
                      "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(ValidUTF8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

}  // namespace
}  // namespace zentrova::text
