/*
 * Looks up header fields and decodes query parameters. Fields sit in a vector, so lookups are
 * scans that ignore case and repeated fields stay countable. QueryParam decodes the raw query anew
 * at each call.
 */
#include "httpx/message.h"

#include <algorithm>

#include "base/strings.h"

namespace zentrova::httpx {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "a+b%20c" into "a b c". An incomplete or non-hex escape, such as "%2" at the end or "%zz",
// is kept as it stands.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

// The view points into the stored field, so a later Set or Add may leave it dangling.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return EqualFold(f.first, name); });
}

size_t Headers::Count(std::string_view name) const {
  return static_cast<size_t>(std::count_if(
      fields_.begin(), fields_.end(), [&](const auto& f) { return EqualFold(f.first, name); }));
}

void Headers::Set(std::string_view name, std::string_view value) {
  std::erase_if(fields_, [&](const auto& f) { return EqualFold(f.first, name); });
  fields_.emplace_back(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(name, value);
}

std::string Request::QueryParam(std::string_view name) const {
  // Split before decoding, so an escaped "%26" stays inside its value: "a=1%262" gives "1&2".
  for (const auto& pair : Split(query, '&')) {
    auto eq = pair.find('=');
    std::string key = QueryUnescape(std::string_view(pair).substr(0, eq));
    if (key == name) {
      return eq == std::string::npos ? "" : QueryUnescape(std::string_view(pair).substr(eq + 1));
    }
  }
  return {};
}

}  // namespace zentrova::httpx
