#include "config/yaml_write.h"

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "config/schema.h"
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
  static constexpr std::string_view kAlwaysIndicators = "#,[]{}&*!|>'\"%@`";
  if (kAlwaysIndicators.find(s.front()) != std::string_view::npos) return true;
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

class Writer {
 public:
  std::string Take() { return std::move(out_); }

  // Writes the keys of a record, the first one after `first_prefix` (the
  // indentation, or the list item's dash) and the others at `indent`.
  template <Record R>
  void Keys(const R& rec, int indent, const std::string& first_prefix) {
    bool first = true;
    ForEachField<R>([&](const auto& field) {
      const auto& value = rec.*field.member;
      if (field.emit == Emit::kJsonOnly) return;
      if (field.emit == Emit::kOmitEmpty && IsEmpty(value)) return;
      out_ += first ? first_prefix : std::string(indent, ' ');
      first = false;
      out_ += field.key;
      out_ += ':';
      Value(value, indent);
    });
  }

 private:
  template <class T>
  static bool WritesNoKeys(const T& rec) {
    bool none = true;
    ForEachField<T>([&](const auto& field) {
      if (field.emit == Emit::kAlways) none = false;
      if (field.emit == Emit::kOmitEmpty && !IsEmpty(rec.*field.member)) none = false;
    });
    return none;
  }

  // The value of a key written at column `key_col`, from just after its colon
  // to the end of its last line.
  void Value(const std::string& v, int) { out_ += ' ' + YamlText(v) + '\n'; }
  void Value(bool v, int) { out_ += v ? " true\n" : " false\n"; }
  void Value(int64_t v, int) { out_ += ' ' + std::to_string(v) + '\n'; }

  template <class T>
  void Value(const std::vector<T>& list, int key_col) {
    if (list.empty()) {
      out_ += " []\n";
      return;
    }
    out_ += '\n';
    std::string dash = std::string(key_col + 4, ' ') + "- ";
    for (const auto& item : list) {
      if constexpr (Record<T>) {
        if (WritesNoKeys(item)) {
          out_ += dash + "{}\n";
        } else {
          Keys(item, key_col + 6, dash);
        }
      } else {
        out_ += dash + YamlText(item) + '\n';
      }
    }
  }

  template <Record R>
  void Value(const R& rec, int key_col) {
    if (WritesNoKeys(rec)) {
      out_ += " {}\n";
      return;
    }
    out_ += '\n';
    Keys(rec, key_col + 4, std::string(key_col + 4, ' '));
  }

  std::string out_;
};

}  // namespace

std::string YamlText(std::string_view text) {
  std::string valid = text::ValidUTF8(text);
  return NeedsQuotes(valid) ? DoubleQuoted(valid) : valid;
}

std::string EncodeYaml(const Config& doc) {
  Writer w;
  w.Keys(doc, 0, "");
  std::string out = w.Take();
  return out.empty() ? "{}\n" : out;
}

}  // namespace zentrova::config
