#pragma once

// The system's cryptographically secure random source.

#include <span>
#include <string>

#include "base/error.h"

namespace zentrova::platform {

// Fills `out` from the system's secure random source.
Status RandomBytes(std::span<unsigned char> out);

// `n` random bytes as 2n lower-case hexadecimal digits, high half first.
Result<std::string> RandomHex(size_t n);

}  // namespace zentrova::platform
