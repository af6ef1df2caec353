#pragma once

// Version texts of the update feed ("1.9.0", "v1.10.2", "1.9.0-beta.2") and
// their order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zentrova::updates {

struct Semver {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
  std::string prerelease;  // the text after the first "-"; empty for a release
};

// One leading "v" and then surrounding white space removed; the text after
// the first "-" is the pre-release label; the core is split at every ".",
// each part empty or a decimal integer (a sign allowed) that fits in 64 bits;
// the first three parts are major, minor and patch (missing or empty parts
// count as 0, further parts are ignored). nullopt for an empty text or a part
// that is not such a number.
std::optional<Semver> ParseSemver(std::string_view text);

// -1, 0 or 1 as `a` is lower than, equal to or greater than `b`: the numbers
// first; with equal numbers a release is greater than a pre-release, and two
// labels compare byte-wise. A text that does not parse makes the two equal
// (so a development build "dev" is never behind).
int CompareSemver(std::string_view a, std::string_view b);

// Whether a feed's version text (already trimmed) may stand in a file name:
// not empty, only ASCII letters, digits, ".", "+" and "-", no "..".
bool IsPlainVersion(std::string_view version);

}  // namespace zentrova::updates
