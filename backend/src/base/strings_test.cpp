/*
 * Checks the trimming, splitting, folding, comparing and shell quoting helpers on literal inputs,
 * and Sha256Hex from base/digest.h on two texts with well-known digests. The cases lean on edges:
 * empty text, blanks at both ends and inputs that differ in length.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <string>

#include "base/digest.h"

namespace zentrova {
namespace {

TEST(StringsTest, TrimFieldsFold) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("   "), "");
  // Runs of blanks of different widths, leading and trailing ones included, must yield exactly
  // five fields.
  auto f = Fields("  TCP    0.0.0.0:80   0.0.0.0:0  LISTENING  4 ");
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0], "TCP");
  EXPECT_EQ(f[4], "4");
  EXPECT_TRUE(EqualFold("Bearer", "bEARER"));
  EXPECT_FALSE(EqualFold("Bearer", "Bearer "));
}

TEST(StringsTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  // A common prefix is not enough: the lengths differ.
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

TEST(ShellQuoteTest, Cases) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/zv/cli", "'/zv/cli'"},
      {"", "''"},
      {"/a'b/cli", "'/a'\\''b/cli'"},
      {"/$HOME `id` \"x\"", "'/$HOME `id` \"x\"'"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellQuote(c.in), c.want) << c.in;
}

TEST(Digest, Sha256HexOfKnownTexts) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zentrova
