/*
 * Turns a Config into YAML text and chooses how a single text is spelled. EncodeYaml leaves the
 * layout to the record codec. YamlText repairs the UTF-8, then asks NeedsQuotes and returns the
 * text plain or through DoubleQuoted. Both helpers share MustEscape, so a character that must be
 * escaped also forces the quotes in which escapes work.
 */
#include "config/yaml_write.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "config/yaml_codec.h"
#include "config/yaml_scalar.h"

namespace zentrova::config {
namespace {

// Characters that YAML does not allow raw in a plain scalar, or that a YAML
// 1.1 reader takes for a line break, or a byte order mark.
bool MustEscape(char32_t r) {
  if (r < 0x20 || r == 0x7F) return true;
  if (r >= 0x80 && r <= 0x9F) return true;
  return r == 0x2028 || r == 0x2029 || r == 0xFEFF || r == 0xFFFE || r == 0xFFFF;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool NeedsQuotes(std::string_view s) {
  if (s.empty() || ReadsAsNonText(s)) return true;
  if (IsBlank(s.front()) || IsBlank(s.back())) return true;
  // These matter only as the first character; "a,b" can stay plain.
  static constexpr std::string_view kAlwaysIndicators = "#,[]{}&*!|>'\"%@`";
  if (kAlwaysIndicators.find(s.front()) != std::string_view::npos) return true;
  // These three are indicators only when alone or before a blank, so "-a" stays plain.
  if ((s.front() == '-' || s.front() == '?' || s.front() == ':') &&
      (s.size() == 1 || IsBlank(s[1]))) {
    return true;
  }
  if (s.starts_with("---") || s.starts_with("...")) return true;
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  if (s.back() == ':') return true;
  for (size_t i = 0; i < s.size();) {
    auto d = utf8::Decode(s.substr(i));
    if (MustEscape(d.rune)) return true;
    i += d.size;
  }
  return false;
}

std::string DoubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto d = utf8::Decode(s.substr(i));
    char32_t r = d.rune;
    switch (r) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case 0x00:
        out += "\\0";
        break;
      case 0x07:
        out += "\\a";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0B:
        out += "\\v";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02X}", static_cast<unsigned>(r));
        } else if (MustEscape(r)) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(r));
        } else {
          out.append(s.substr(i, d.size));
        }
    }
    i += d.size;
  }
  out += '"';
  return out;
}

}  // namespace

std::string YamlText(std::string_view text) {
  // The repair comes first so that the check and the output see the same characters; "bad\xFF" is
  // written with U+FFFD in place of the byte.
  std::string valid = text::ValidUTF8(text);
  return NeedsQuotes(valid) ? DoubleQuoted(valid) : valid;
}

std::string EncodeYaml(const Config& doc) { return EncodeYamlRecord(doc); }

}  // namespace zentrova::config
