/*
 * Picks the first version number of two or three parts out of a text: "v8.2.10-dev" gives
 * "8.2.10", "build 7" gives "".
 */
#include "runtimes/version.h"

#include <re2/re2.h>

namespace zentrova::runtimes {

std::string FirstVersionMatch(std::string_view text) {
  static const RE2 re(R"(\d+\.\d+(\.\d+)?)");
  re2::StringPiece found;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &found,
                1)) {
    return "";
  }
  return std::string(found.data(), found.size());
}

}  // namespace zentrova::runtimes
