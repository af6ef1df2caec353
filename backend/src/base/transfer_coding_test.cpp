/*
 * Runs the refusal function over a table of field lists, each with the status it must give.
 */
#include "base/transfer_coding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentrova {
namespace {

TEST(TransferCodingRefusal, Table) {
  struct Case {
    std::vector<std::string_view> fields;
    int want;
  };
  const Case cases[] = {
      {{}, 0},
      {{"chunked"}, 0},
      {{"Chunked"}, 0},
      {{" chunked ,"}, 0},  // empty list elements do not count
      {{"gzip, chunked"}, 501},
      {{"gzip", "chunked"}, 501},
      {{"xchunked"}, 400},
      {{"gzip"}, 400},
      {{""}, 400},
      {{"chunked, gzip"}, 400},
      {{"chunked", "chunked"}, 400},
      {{"chunked, chunked"}, 400},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Brackets show where one field ends: {"gzip", "chunked"} prints as [gzip][chunked], {"gzip,
    // chunked"} as [gzip, chunked].
    for (auto f : c.fields) shown += "[" + std::string(f) + "]";
    EXPECT_EQ(TransferCodingRefusal(c.fields), c.want) << shown;
  }
}

}  // namespace
}  // namespace zentrova
