/*
 * Finds RE2 matches as byte offsets and rebuilds a text around them. ReplaceAll wraps its fixed
 * text in a callback for ReplaceEach, which gathers spans through AllMatches, a loop over
 * FirstMatch, and hands them to Splice. No state is kept between calls, and spans fit the text
 * they were found in.
 */
#include "base/regex_splice.h"

#include <re2/re2.h>

namespace zentrova::regex {

std::optional<Span> FirstMatch(const re2::RE2& re, std::string_view text, size_t from, size_t to) {
  if (to > text.size()) to = text.size();
  re2::StringPiece found;
  if (from > to || !re.Match(re2::StringPiece(text.data(), text.size()), from, to,
                             re2::RE2::UNANCHORED, &found, 1)) {
    return std::nullopt;
  }
  // The match points into the text's own buffer, so the pointer difference is its offset.
  const size_t begin = static_cast<size_t>(found.data() - text.data());
  return Span{begin, begin + found.size()};
}

std::vector<Span> AllMatches(const re2::RE2& re, std::string_view text) {
  std::vector<Span> spans;
  size_t pos = 0;
  // `<=` allows an empty match at the very end: "x*" on "ab" matches at 0, 1 and 2.
  while (pos <= text.size()) {
    auto span = FirstMatch(re, text, pos);
    if (!span) break;
    spans.push_back(*span);
    // Without the extra step an empty match would be found at the same place forever.
    pos = span->end > span->begin ? span->end : span->end + 1;
  }
  return spans;
}

std::string Splice(std::string_view text, const std::vector<Span>& spans,
                   const std::function<std::string(size_t, std::string_view)>& replace) {
  std::string out;
  out.reserve(text.size() + 64);
  size_t at = 0;
  for (size_t i = 0; i < spans.size(); ++i) {
    // Needs ordered spans: with begin below `at` the unsigned difference wraps and the whole rest
    // is copied.
    out.append(text.substr(at, spans[i].begin - at));
    out.append(replace(i, text.substr(spans[i].begin, spans[i].end - spans[i].begin)));
    at = spans[i].end;
  }
  out.append(text.substr(at));
  return out;
}

std::optional<std::string> ReplaceEach(const re2::RE2& re, std::string_view text,
                                       const std::function<std::string(std::string_view)>& make) {
  const std::vector<Span> spans = AllMatches(re, text);
  if (spans.empty()) return std::nullopt;
  return Splice(text, spans, [&](size_t, std::string_view match) { return make(match); });
}

std::optional<std::string> ReplaceAll(const re2::RE2& re, std::string_view text,
                                      std::string_view with) {
  return ReplaceEach(re, text, [&](std::string_view) { return std::string(with); });
}

}  // namespace zentrova::regex
