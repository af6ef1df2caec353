#pragma once

// Around a function whose string copies GCC 12 warns of wrongly when it
// optimises: it follows a std::string copy inlined from libstdc++
// (char_traits.h's memcpy or memset) into a branch the sizes rule out and
// reports an access past the short-string buffer or beyond any object's
// size, under whichever of its four access warnings is on (-Warray-bounds,
// -Wstringop-overflow, -Wstringop-overread, -Wrestrict: with one off, the
// same copy is reported by the next). The copies are plain std::string
// operations; which functions draw the warning changes with inlining (the
// precompiled header alone changes it, and the benchmarks' -O3 build draws it
// in other functions than -O2), so each one that does in the run command's,
// the test command's or the benchmarks' build is marked, and other compilers
// and other warnings are untouched.
//
//   ZENTROVA_GCC12_STRING_COPIES_BEGIN
//   std::string Joined(...) { ... }
//   ZENTROVA_GCC12_STRING_COPIES_END

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#define ZENTROVA_GCC12_STRING_COPIES_BEGIN                                            \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Warray-bounds\"") \
      _Pragma("GCC diagnostic ignored \"-Wstringop-overflow\"")                       \
          _Pragma("GCC diagnostic ignored \"-Wstringop-overread\"")                   \
              _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define ZENTROVA_GCC12_STRING_COPIES_END _Pragma("GCC diagnostic pop")
#else
#define ZENTROVA_GCC12_STRING_COPIES_BEGIN
#define ZENTROVA_GCC12_STRING_COPIES_END
#endif
