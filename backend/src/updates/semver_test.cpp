/*
 * Checks version parsing, comparison and the character check, then the byte formatter and the
 * changelog selection, by means of tables and small lists. Each table loop streams its input into
 * the assertion, so a failure names the case that broke.
 */
#include "updates/semver.h"

#include <gtest/gtest.h>

#include "updates/download.h"
#include "updates/feed.h"

namespace zentrova::updates {
namespace {

TEST(Semver, Parse) {
  // Only the first dash cuts, so "rc-1" stays whole, and only one "v" is dropped, so "vv1.0.0"
  // fails. The number of twenty nines does not fit in int64_t.
  struct Case {
    const char* text;
    bool ok;
    int64_t major, minor, patch;
    const char* label;
  } cases[] = {
      {"1.9.0", true, 1, 9, 0, ""},
      {"v1.9.0", true, 1, 9, 0, ""},
      {"v 1.9.0 ", true, 1, 9, 0, ""},
      {"1.9", true, 1, 9, 0, ""},
      {"2", true, 2, 0, 0, ""},
      {"1..3", true, 1, 0, 3, ""},
      {"1.2.3.4", true, 1, 2, 3, ""},
      {"+1.+2.3", true, 1, 2, 3, ""},
      {"1.-2.3", true, 1, 0, 0, "2.3"},
      {"1.9.0-beta.10", true, 1, 9, 0, "beta.10"},
      {"1.9.0-rc-1", true, 1, 9, 0, "rc-1"},
      {"", false, 0, 0, 0, ""},
      {"v", false, 0, 0, 0, ""},
      {"dev", false, 0, 0, 0, ""},
      {"1.x.0", false, 0, 0, 0, ""},
      {"1.9.0b", false, 0, 0, 0, ""},
      {"99999999999999999999.0.0", false, 0, 0, 0, ""},
      {"vv1.0.0", false, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto v = ParseSemver(c.text);
    // ASSERT ends the test on a mismatch, so the checks below never read an empty optional.
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (!v) continue;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->prerelease, c.label) << c.text;
  }
}

TEST(Semver, Compare) {
  // "1.9.10" against "1.9.9" shows that parts compare as numbers; as text the order would be
  // reversed.
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.8.2", "1.9.0", -1},
      {"1.9.0", "1.8.2", 1},
      {"v1.9.0", "1.9.0", 0},
      {"1.9", "1.9.0", 0},
      {"1.10.0", "1.9.0", 1},
      {"1.9.10", "1.9.9", 1},
      {"2.0.0", "1.99.99", 1},
      {"1.9.0-beta", "1.9.0", -1},
      {"1.9.0", "1.9.0-beta", 1},
      {"1.9.0-beta.10", "1.9.0-beta.9", -1},  // labels compare byte-wise
      {"1.9.0-alpha", "1.9.0-beta", -1},
      {"1.9.0-beta", "1.9.0-beta", 0},
      {"dev", "1.9.0", 0},
      {"1.9.0", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareSemver(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(Semver, PlainVersion) {
  for (const char* ok : {"1.9.0", "1.9.0-beta.1", "1.9.0+build.5", "V2"}) {
    EXPECT_TRUE(IsPlainVersion(ok)) << ok;
  }
  // The last case needs std::string with a length, because a plain C string would end before the
  // zero byte.
  for (const std::string& bad : std::vector<std::string>{
           "", "1/9", "..", "1..9", "1\\9", "1 9", "1.9\n", "1.9;x", "ü", std::string("1\0", 2)}) {
    EXPECT_FALSE(IsPlainVersion(bad)) << bad;
  }
}

TEST(Updates, FormatBytes) {
  // The values sit on the unit borders. 1048575 is one byte short of a megabyte: divided by 1024
  // it is 1023.999, which rounds to "1024.0" while the unit stays KB.
  struct Case {
    int64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},
      {1536, "1.5 KB"},    {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},
      {5242880, "5.0 MB"}, {1073741824, "1.0 GB"}, {1610612736, "1.5 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.n), c.text) << c.n;
}

std::vector<ChangelogEntry> Changelog(std::initializer_list<const char*> versions) {
  std::vector<ChangelogEntry> list;
  for (const char* v : versions) list.push_back(ChangelogEntry{.version = v});
  return list;
}

std::vector<std::string> Versions(const ChangelogRange& r) {
  std::vector<std::string> out;
  for (const auto& e : r.entries) out.push_back(e.version);
  return out;
}

TEST(Updates, ChangelogRange) {
  // The lower bound is left out and the upper one included: "1.8.2" is dropped, "1.9.0" is kept,
  // and the unreadable "bogus" is not selected.
  auto r = SelectRange(Changelog({"1.8.1", "1.8.2", "1.8.3", "1.9.0", "1.9.1", "bogus"}), "1.8.2",
                       "1.9.0");
  EXPECT_EQ(Versions(r), (std::vector<std::string>{"1.8.3", "1.9.0"}));
  EXPECT_FALSE(r.truncated);

  // Document order, not version order; at most five.
  r = SelectRange(
      Changelog({"1.9.0", "1.8.3", "1.8.4", "1.8.5", "1.8.6", "1.8.7", "1.8.8", "1.8.9"}), "1.8.2",
      "1.9.0");
  EXPECT_EQ(Versions(r), (std::vector<std::string>{"1.9.0", "1.8.3", "1.8.4", "1.8.5", "1.8.6"}));
  EXPECT_TRUE(r.truncated);

  // A lower bound that is no version selects nothing, although the upper bound is valid.
  r = SelectRange(Changelog({"1.8.3", "1.9.0"}), "dev", "1.9.0");
  EXPECT_TRUE(r.entries.empty());
}

}  // namespace
}  // namespace zentrova::updates
