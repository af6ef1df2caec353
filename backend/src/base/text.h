#pragma once

// Exact text forms that stored files, peers and the pages rely on. They follow
// the forms of the Go standard library, which the wire formats were defined
// with: %q quoting, durations ("10s", "1m0s") and RFC 3339 times.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zentrova::text {

// Double-quoted with backslash escapes, as Go's strconv.Quote (and "%q")
// writes it: printable UTF-8 kept, \a \b \f \n \r \t \v, other control and
// non-printable characters as \xNN, \uNNNN or \UNNNNNNNN, invalid bytes as \xNN.
std::string Quote(std::string_view s);

// A duration as Go's time.Duration.String writes it: "0s", "300ms", "1.5s",
// "10s", "1m0s", "2h3m4.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

enum class Zone { kUTC, kLocal };
enum class Precision { kSeconds, kNanos };

// RFC 3339: "2026-12-14T13:05:09Z" or with trimmed nanoseconds
// ("2026-12-14T13:05:09.12Z"); local times carry their offset ("+01:00").
std::string FormatRFC3339(std::chrono::system_clock::time_point t, Zone zone = Zone::kUTC,
                          Precision precision = Precision::kSeconds);

// A time as the calendar and clock show it in the zone, with the part of the
// second in nanoseconds and the zone's offset from UTC in seconds.
struct CivilTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  long utc_offset = 0;
};
CivilTime ToCivil(std::chrono::system_clock::time_point t, Zone zone);

// Reads the forms FormatRFC3339 writes (any fraction of a second, "Z" or an
// offset "+hh:mm"/"-hh:mm"); nullopt for anything else.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string ValidUTF8(std::string_view s);

}  // namespace zentrova::text
