#pragma once

// Edits of configuration text at RE2 match offsets. The replacement always
// goes in literally: RE2's own rewrite would read the backslashes of a path
// as escapes. Every search sees the whole text, so ^ and \b judge the
// character before where the search starts.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace zentrova::regex {

// A match as offsets into the text, [begin, end).
struct Span {
  size_t begin = 0;
  size_t end = 0;

  bool operator==(const Span&) const = default;
};

// The leftmost match that lies inside [from, to) of the text (`to` beyond
// the text means its end); nullopt when there is none or from > to.
std::optional<Span> FirstMatch(const re2::RE2& re, std::string_view text, size_t from = 0,
                               size_t to = std::string_view::npos);

// Successive non-overlapping matches, leftmost first. After an empty match
// the next search starts one character further.
std::vector<Span> AllMatches(const re2::RE2& re, std::string_view text);

// The text with each span (in order, not overlapping) replaced by what
// `replace` makes of its matched text; the index counts the spans.
std::string Splice(std::string_view text, const std::vector<Span>& spans,
                   const std::function<std::string(size_t index, std::string_view match)>& replace);

// The text with every match replaced by `make(matched text)`; nullopt when
// nothing matches.
std::optional<std::string> ReplaceEach(const re2::RE2& re, std::string_view text,
                                       const std::function<std::string(std::string_view)>& make);

// The text with every match replaced by `with`; nullopt when nothing
// matches.
std::optional<std::string> ReplaceAll(const re2::RE2& re, std::string_view text,
                                      std::string_view with);

}  // namespace zentrova::regex
