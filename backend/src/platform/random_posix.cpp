/*
 * Fills byte spans from getrandom and renders them as hexadecimal; a failed read reaches
 * RandomHex's caller as an error, never as partial text.
 */
#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "platform/random.h"

namespace zentrova::platform {

Status RandomBytes(std::span<unsigned char> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("getrandom", errno));
    }
    // getrandom may return fewer bytes than asked for, so the next round continues behind them.
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> RandomHex(size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::vector<unsigned char> bytes(n);
  if (auto s = RandomBytes(bytes); !s) return Fail(std::move(s.error()));
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    // 0xa7 gives 'a', then '7'.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace zentrova::platform
