#pragma once

// How YAML readers take an unquoted scalar. The reader uses it to decide
// whether a plain value fits an integer or boolean field (the way Go's
// yaml.v3 resolves plain scalars, which the file format was defined with);
// the writer uses it to quote texts that some reader would take for
// something else.

#include <cstdint>
#include <string_view>

namespace zentrova::config {

enum class ScalarKind { kNull, kBool, kInt, kUint, kFloat, kTimestamp, kText };

struct ResolvedScalar {
  ScalarKind kind = ScalarKind::kText;
  bool boolean = false;   // kBool
  int64_t integer = 0;    // kInt
  uint64_t uinteger = 0;  // kUint: above the int64 range
  double floating = 0;    // kFloat
};

// Resolves a plain (unquoted, untagged) scalar as yaml.v3 does: the YAML 1.2
// core forms, integers as Go's ParseInt with base prefixes (0x, 0o, 0b, and 0
// for octal) after underscores are removed, and date-time stamps.
ResolvedScalar ResolvePlainScalar(std::string_view s);

// The short tag of a resolved kind as errors print it ("!!int").
std::string_view ShortTag(ScalarKind kind);

// True when a YAML 1.1 or 1.2 reader would read the text, written plain, as
// anything but that text: null, a boolean (1.1's yes/no/on/off/y/n in every
// case form included), an integer (base 60 included), a float, a time stamp,
// or the merge and value keys "<<" and "=".
bool ReadsAsNonText(std::string_view s);

}  // namespace zentrova::config
