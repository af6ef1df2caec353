#pragma once

// Limits every reader of Zentrova.yaml keeps alike: the agent, zova and the
// hosts helper, which has its own reader and links only platform and base.

#include <cstddef>
#include <cstdint>

namespace zentrova {

// Far above any real configuration (a few hundred sites take some hundred
// kilobytes): a larger file is not one, and is refused before it is read.
inline constexpr std::size_t kMaxConfigFileBytes = std::size_t{16} << 20;

// The lowest API port the agent listens on. The agent's installed program may
// bind the router's 80 and 443, and must lend that right to no other port.
inline constexpr std::int64_t kMinApiPort = 1024;

}  // namespace zentrova
