#include "base/regex_splice.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <string>
#include <vector>

#include "base/reach.h"

namespace zentrova::regex {
namespace {

// Every match replaced by "[<index>:<match>]", so a case shows which spans
// were found, in which order, and that the text between them is kept.
std::string Marked(std::string_view text, const std::vector<Span>& spans) {
  return Splice(text, spans, [](size_t i, std::string_view match) {
    return "[" + std::to_string(i) + ":" + std::string(match) + "]";
  });
}

TEST(RegexSpliceTest, AllMatchesAndSplice) {
  struct Case {
    const char* name;
    const char* pattern;
    std::string text;
    std::string marked;
  };
  const Case cases[] = {
      {"no match", "(?m)^listen", "server {}\n", "server {}\n"},
      {"several, text between kept", "(?m)^root .*$", "root a\nx\nroot b",
       "[0:root a]\nx\n[1:root b]"},
      // A search that starts inside a line still sees the character before it:
      // the second "a" is not at the start of a line.
      {"^ judges the text before the search", "(?m)^a", "aa\na", "[0:a]a\n[1:a]"},
      {"\\b judges the text before the search", R"(\bx)", "xx x", "[0:x]x [1:x]"},
      {"empty matches step on", "x*", "ab", "[0:]a[1:]b[2:]"},
      {"\\s takes the blank line above and the CR", R"((?m)^\s*Listen\s+\d+\s*$)",
       "A\n\nListen 80\r\nB", "A\n[0:\nListen 80\r]\nB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RE2 re(c.pattern);
    ASSERT_TRUE(re.ok());
    EXPECT_EQ(Marked(c.text, AllMatches(re, c.text)), c.marked);
  }
}

TEST(RegexSpliceTest, FirstMatchWindow) {
  struct Case {
    size_t from;
    size_t to;
    std::optional<Span> want;
  };
  const RE2 re("b");
  const std::string text = "abcb";
  const Case cases[] = {
      {0, std::string::npos, Span{1, 2}},
      {2, std::string::npos, Span{3, 4}},
      {2, 100, Span{3, 4}},
      {0, 1, std::nullopt},  // a match must end inside the window
      {2, 3, std::nullopt},
      {3, 2, std::nullopt},  // from beyond to
      {5, 9, std::nullopt},  // from beyond the text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.from << ".." << c.to);
    EXPECT_EQ(FirstMatch(re, text, c.from, c.to), c.want);
  }
}

// Replacements go in as they are: backslashes and "\1" are no rewrite
// escapes, and "$" no group reference.
TEST(RegexSpliceTest, ReplaceAllIsLiteral) {
  const RE2 re(R"re((?im)^\s*DocumentRoot\s+"[^"]*"\s*$)re");
  const std::string text = "A\nDocumentRoot \"x\"\nB\ndocumentroot \"y\"";
  const std::string with = R"(DocumentRoot "C:\www\1$0")";
  EXPECT_EQ(ReplaceAll(re, text, with), "A\n" + with + "\nB\n" + with);
  EXPECT_EQ(ReplaceAll(re, "nothing here", with), std::nullopt);

  const auto upper = ReplaceEach(RE2("[a-z]+"), "ab-cd", [](std::string_view m) {
    return std::string(m) + std::to_string(m.size());
  });
  EXPECT_EQ(upper, "ab2-cd2");
  EXPECT_EQ(ReplaceEach(RE2("z"), "ab", [](std::string_view) { return std::string("!"); }),
            std::nullopt);
}

TEST(ReachTest, BindAddressOfThePreference) {
  EXPECT_EQ(BindAddress(ReachFor(true)), "0.0.0.0");
  EXPECT_EQ(BindAddress(ReachFor(false)), "127.0.0.1");
  static_assert(ReachFor(true) == Reach::kLan && ReachFor(false) == Reach::kLoopback);
}

}  // namespace
}  // namespace zentrova::regex
