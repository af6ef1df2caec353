/*
 * Takes process ids, ports and image names out of the text that netstat and tasklist print.
 * ParseListeningPID walks the table line by line, checks both address columns through AddrPort and
 * reads the process id with Atoi, the number reader AddrPort also uses. ParseTasklistImage works
 * alone on one CSV row. Nothing is kept between calls, and input that does not fit gives 0,
 * nullopt or an empty string.
 */
#include "platform/windows/tool_output.h"

#include <charconv>
#include <limits>

#include "base/strings.h"

namespace zentrova::platform::windows {
namespace {

// A line with its line feed must fit in netstat's reading buffer.
constexpr size_t kMaxLineWithFeed = 65536;

// Decimal integer with an optional sign and nothing else, as Go's strconv.Atoi
// reads it.
std::optional<std::int64_t> Atoi(std::string_view s) {
  bool negative = false;
  // from_chars takes no plus sign, so the sign is removed by hand. The unsigned parse then refuses
  // a second one, as in "+-5".
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  // kMax + 1 is the magnitude of the smallest int64, which has no positive counterpart to negate,
  // so it is returned directly.
  if (magnitude > kMax + 1) return std::nullopt;
  return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
}

}  // namespace

std::optional<std::int64_t> AddrPort(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return Atoi(address.substr(colon + 1));
}

std::int64_t ParseListeningPID(std::string_view text, std::int64_t port) {
  size_t start = 0;
  while (start < text.size()) {
    size_t feed = text.find('\n', start);
    size_t end = feed == std::string_view::npos ? text.size() : feed;
    if (end - start + 1 > kMaxLineWithFeed) return 0;
    std::string_view line = text.substr(start, end - start);
    // Moved on before the checks, so that each continue below goes to the next line.
    start = end + 1;

    auto fields = Fields(line);
    if (fields.size() < 5 || !EqualFold(fields[0], "TCP")) continue;
    auto foreign = AddrPort(fields[2]);
    if (!foreign || *foreign != 0) continue;
    auto local = AddrPort(fields[1]);
    if (!local || *local != port) continue;
    if (auto pid = Atoi(fields.back())) return *pid;
  }
  return 0;
}

std::string ParseTasklistImage(std::string_view output) {
  std::string_view row = TrimSpace(output);
  if (!row.starts_with('"')) return "";
  // Without a comma, find gives npos and substr keeps the whole row.
  std::string_view first = row.substr(0, row.find(','));
  while (first.starts_with('"')) first.remove_prefix(1);
  while (first.ends_with('"')) first.remove_suffix(1);
  return std::string(first);
}

}  // namespace zentrova::platform::windows
