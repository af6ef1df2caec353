/*
 * Tests loading against zlib, a real system library, and against a name that does not exist.
 */
#include "platform/shared_library.h"

#include <gtest/gtest.h>

namespace zentrova::platform {
namespace {

TEST(SharedLibrary, OpensTheSystemsBuildAndFindsItsSymbols) {
  auto z = SharedLibrary::Open("z", 1);
  ASSERT_TRUE(z) << z.error().message();
  EXPECT_EQ(z->file(), "libz.so.1");

  auto version = z->Symbol("zlibVersion");
  ASSERT_TRUE(version) << version.error().message();
  // Symbol returns an untyped address. Calling through it shows that it leads to the real
  // function.
  auto* call = reinterpret_cast<const char* (*)()>(*version);
  EXPECT_STRNE(call(), "");

  auto missing = z->Symbol("zentrova_no_such_symbol");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "libz.so.1 has no symbol zentrova_no_such_symbol");
}

TEST(SharedLibrary, AMissingLibraryIsNamedInTheError) {
  auto missing = SharedLibrary::Open("zentrova-no-such-library", 7);
  ASSERT_FALSE(missing);
  // Just the prefix is compared, because the rest is the loader's own text.
  EXPECT_TRUE(
      missing.error().message().starts_with("cannot load libzentrova-no-such-library.so.7: "))
      << missing.error().message();
}

}  // namespace
}  // namespace zentrova::platform
