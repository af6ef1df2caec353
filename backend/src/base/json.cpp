/*
 * Writes Boost.JSON values as text and reads request bodies back. Append walks a value recursively
 * and adds to one string, with AppendString and AppendDouble handling the forms that need care;
 * Encode ends that text with a line feed, and EncodeIndented lays the same text out again. On the
 * way in, ParseBody yields the object, Find picks members from it, and the ReadField overloads
 * check a member's type before writing the field. Failures come back as values: Error from
 * encoding and ParseObject, BodyError from body decoding.
 */
#include "base/json.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"

namespace zentrova::json {
namespace {

// ASCII bytes are handled one at a time; other bytes are decoded first and copied as a whole
// sequence only when valid. Object keys pass through here too, so they get the same escapes as
// string values.
void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    auto decoded = utf8::Decode(s.substr(i));
    if (!decoded.valid) {
      out += "\\ufffd";
      // Only one byte is skipped, so decoding resumes right after it and "x\xFFy" keeps its "y".
      ++i;
      continue;
    }
    if (decoded.rune == 0x2028 || decoded.rune == 0x2029) {
      out += decoded.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, decoded.size));
    }
    i += decoded.size;
  }
  out.push_back('"');
}

// Go writes floats in the shortest form that reads back the same value,
// as a plain decimal between 1e-6 and 1e21 and with an exponent otherwise
// (the exponent without leading zeros: 1e-7, 1e+21).
Status AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    return Fail(ErrorKind::kInternal, "json: unsupported value: " + std::to_string(d));
  }
  char buf[64];
  double abs = std::fabs(d);
  // Zero is also below 1e-6 but must stay plain, or it would come out as 0e+0.
  bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    size_t e = text.find('e');
    // to_chars writes at least two exponent digits, so there is at most one leading zero to drop;
    // e + 2 steps over the "e" and the sign. 1e+21 has none and stays as it is.
    if (e != std::string::npos && e + 2 < text.size() && text[e + 2] == '0') {
      text.erase(e + 2, 1);  // e-07 -> e-7
    }
  }
  out += text;
  return {};
}

// On failure `out` keeps whatever was written before the bad value, so the callers discard it and
// pass on only the error.
Status Append(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return {};
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return {};
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      return {};
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return {};
    case boost::json::kind::double_:
      return AppendDouble(out, v.get_double());
    case boost::json::kind::string:
      AppendString(out, v.get_string());
      return {};
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (auto s = Append(out, item); !s) return s;
      }
      out.push_back(']');
      return {};
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& member : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, member.key());
        out.push_back(':');
        if (auto s = Append(out, member.value()); !s) return s;
      }
      out.push_back('}');
      return {};
    }
  }
  return {};
}

}  // namespace

Result<std::string> Encode(const boost::json::value& value) {
  std::string out;
  if (auto s = Append(out, value); !s) return Fail(s.error());
  out.push_back('\n');
  return out;
}

// Works on Append's compact text, where a bracket, comma or colon outside a string is structure.
// It therefore only has to track whether it is inside a string and how deep it is.
Result<std::string> EncodeIndented(const boost::json::value& value) {
  std::string compact;
  if (auto s = Append(compact, value); !s) return Fail(s.error());
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  auto new_line = [&] {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  bool in_string = false;
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        // The escaped character is copied together with its backslash, so \" does not end the
        // string. Append never leaves a backslash last, so the index stays in range.
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        // An empty container is written whole and its closing bracket consumed here, so depth is
        // neither raised nor lowered for it.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out.push_back(compact[++i]);
        } else {
          ++depth;
          new_line();
        }
        break;
      case '}':
      case ']':
        // Depth drops before the line break, which puts the closing bracket level with the line
        // that opened it.
        --depth;
        new_line();
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        new_line();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Keys compare byte by byte, so upper case sorts before lower case. Only this object's own members
// are reordered; nested objects keep their order.
boost::json::object Sorted(boost::json::object object) {
  std::vector<std::pair<std::string, boost::json::value>> members;
  members.reserve(object.size());
  for (auto& m : object) members.emplace_back(std::string(m.key()), std::move(m.value()));
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  boost::json::object out;
  out.reserve(members.size());
  // The object keeps insertion order, so adding the members in sorted order is what fixes the
  // encoded order.
  for (auto& [k, v] : members) out.emplace(k, std::move(v));
  return out;
}

Result<boost::json::object> ParseObject(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return Fail(ErrorKind::kBadInput, "invalid JSON: " + ec.message());
  if (!v.is_object()) return Fail(ErrorKind::kBadInput, "invalid JSON: expected an object");
  return std::move(v.get_object());
}

const boost::json::value* Find(const boost::json::object& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) return &it->value();
  // The fallback takes the first match in insertion order: with "ID" and "Id" present, looking up
  // "id" finds whichever was inserted first.
  for (const auto& m : object) {
    if (EqualFold(m.key(), key)) return &m.value();
  }
  return nullptr;
}

namespace detail {

// Returns views of string literals, so BodyError's `found` stays valid after the parsed value is
// gone. Signed, unsigned and floating numbers all count as "number".
std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::null:
      return "null";
    default:
      return "number";
  }
}

BodyError Mismatch(std::string_view key, const boost::json::value& v, std::string_view want) {
  const std::string_view found = KindName(v);
  return {.reason = BodyError::Reason::kMismatch,
          .message = "cannot unmarshal " + std::string(found) + " into field " + std::string(key) +
                     " of type " + std::string(want),
          .key = std::string(key),
          .found = found};
}

std::expected<boost::json::object, BodyError> ParseBody(std::string_view text, NullBody null) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec)
    return std::unexpected(
        BodyError{.reason = BodyError::Reason::kSyntax, .message = ec.message()});
  // Must come before the object check, which would refuse null; the empty object then leaves the
  // struct's fields at their defaults.
  if (v.is_null() && null == NullBody::kEmpty) return boost::json::object{};
  if (!v.is_object()) {
    const std::string_view found = KindName(v);
    return std::unexpected(
        BodyError{.reason = BodyError::Reason::kNotObject,
                  .message = "cannot unmarshal " + std::string(found) + " into an object",
                  .found = found});
  }
  return std::move(v.get_object());
}

std::optional<BodyError> ReadField(std::string_view key, const boost::json::value& v,
                                   std::string& out) {
  // The type is checked before `out` is touched, so a mismatch leaves the field as it was; the
  // other overloads do the same.
  if (!v.is_string()) return Mismatch(key, v, "string");
  out = std::string(v.get_string());
  return std::nullopt;
}

std::optional<BodyError> ReadField(std::string_view key, const boost::json::value& v, bool& out) {
  if (!v.is_bool()) return Mismatch(key, v, "bool");
  out = v.get_bool();
  return std::nullopt;
}

// A fraction, or a number beyond 64 bits, is no whole number here.
std::optional<BodyError> ReadField(std::string_view key, const boost::json::value& v,
                                   int64_t& out) {
  // The parser picks the kind from the number's text: 80.5 is stored as a double and
  // 18446744073709551615 as uint64, so both are refused.
  if (!v.is_int64()) return Mismatch(key, v, "int64");
  out = v.get_int64();
  return std::nullopt;
}

}  // namespace detail

}  // namespace zentrova::json
