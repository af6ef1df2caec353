#pragma once

#include <cstddef>
#include <string_view>

namespace zentrova::utf8 {

struct Decoded {
  char32_t rune = 0;
  size_t size = 1;     // bytes consumed; 1 for an invalid byte
  bool valid = false;  // false for an invalid or truncated sequence
};

// Decodes the first UTF-8 sequence of s (s must not be empty). Overlong forms,
// surrogates and values above U+10FFFF are invalid.
inline Decoded Decode(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  size_t need;
  char32_t r;
  char32_t min;
  if ((c0 & 0xE0) == 0xC0) {
    need = 2, r = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    need = 3, r = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    need = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  if (s.size() < need) return {};
  for (size_t i = 1; i < need; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {};
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {};
  return {r, need, true};
}

}  // namespace zentrova::utf8
