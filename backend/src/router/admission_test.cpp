/*
 * Checks the trim decision against a table of closed, recent and peak counts on both sides of its
 * two limits.
 */
#include "router/admission.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace zentrova::router {
namespace {

TEST(TimeToTrim, OnlyOnceTheConnectionsOpenStayedLowAfterManyClosed) {
  struct Case {
    const char* what;
    std::size_t closed, recent, peak;
    bool trim;
  } cases[] = {
      {"a flood of 3,000 has ended", 3000, 2, 3000, true},
      {"the flood ended within the last interval", 3000, 3000, 3000, false},
      {"a stream of short connections that dipped below half at the look", 50000, 64, 64, false},
      {"half of the peak stayed open", 300, 32, 64, true},
      {"just over half stayed open", 300, 33, 64, false},
      {"too few closed since the last trim", kTrimAfterClosed - 1, 0, 3000, false},
  };
  // The limit of half is inclusive: with a peak of 64, 32 open still trims and 33 does not.
  for (const Case& c : cases) {
    EXPECT_EQ(TimeToTrim(c.closed, c.recent, c.peak), c.trim) << c.what;
  }
}

}  // namespace
}  // namespace zentrova::router
