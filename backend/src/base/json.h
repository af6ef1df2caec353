#pragma once

// JSON in the exact wire form the pages and stored files rely on (the form of
// Go's encoding/json): object members in the order they were inserted (build
// map-shaped objects with Sorted), "<", ">" and "&" as \u003c \u003e \u0026,
// U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD, and one line
// feed after the value.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"

namespace zentrova::json {

// Fails only for values JSON cannot hold (NaN, infinities).
Result<std::string> Encode(const boost::json::value& value);

// Encode's text laid out for files people read: every member and element
// on a line of its own, indented two blanks per level, ": " after a key,
// an empty object or array as {} or []; no line feed after the value.
Result<std::string> EncodeIndented(const boost::json::value& value);

// The object with its members sorted by key, as a map is encoded.
boost::json::object Sorted(boost::json::object object);

// Request bodies: parses text that must hold one JSON object.
Result<boost::json::object> ParseObject(std::string_view text);

// Member lookup as request bodies are decoded: an exact key first, else the
// first key equal without regard to case. Null when absent.
const boost::json::value* Find(const boost::json::object& object, std::string_view key);

// ---- Request bodies decoded once into a typed struct.
//
// The struct names its members once, in a static Members() returning a tuple
// of Member{key, &Struct::field}:
//
//   struct SwitchRequest {
//     std::string site_id;
//     bool restart = false;
//     static constexpr auto Members() {
//       return std::tuple{json::Member{"siteId", &SwitchRequest::site_id},
//                         json::Member{"restart", &SwitchRequest::restart}};
//     }
//   };
//   auto req = json::DecodeBody<SwitchRequest>(r.body);
//
// A body is one JSON object. Keys are matched as Find matches them, other keys
// are ignored, a member that is absent or null keeps the field's default.
// Field types: std::string (a JSON text, taken as sent), bool, int64_t (a
// whole number within 64 bits: no fraction), std::optional of those (set when
// the member is present and not null), and a struct that names its own
// members (a JSON object). Members are read in the order Members() lists them;
// the first one of another type stops the decoding.

template <class S, class F>
struct Member {
  std::string_view key;
  F S::*field;
};
// Spelled out for compilers without deduction for aggregates (clang 16, which
// checks the lock annotations).
template <class S, class F>
Member(std::string_view, F S::*) -> Member<S, F>;

// Why a body did not decode. `message` is the decoder's wording, as a route
// that passes it on shows it; the other parts let a route word it its own way.
struct BodyError {
  enum class Reason {
    kSyntax,     // not JSON: the parser's message ("incomplete JSON", ...)
    kNotObject,  // "cannot unmarshal <found> into an object"
    kMismatch,   // "cannot unmarshal <found> into field <key> of type <want>"
  };
  Reason reason = Reason::kSyntax;
  std::string message{};
  // kMismatch: the member, "outer.inner" when nested.
  std::string key{};
  // kNotObject, kMismatch: "object", "array", "string", "bool", "number" or "null".
  std::string_view found{};
};

// A decoded struct or why it did not decode; [[nodiscard]] as Result is.
template <class T>
class [[nodiscard]] Decoded : public std::expected<T, BodyError> {
  using Base = std::expected<T, BodyError>;

 public:
  using Base::Base;
  constexpr Decoded(Base&& other) : Base(std::move(other)) {}
};

// What a body of `null` is: refused as not an object, or read as {}.
enum class NullBody { kRefused, kEmpty };

namespace detail {

std::string_view KindName(const boost::json::value& v);
BodyError Mismatch(std::string_view key, const boost::json::value& v, std::string_view want);
std::expected<boost::json::object, BodyError> ParseBody(std::string_view text, NullBody null);

// Each reads a present, non-null member; `key` names it in the failure.
std::optional<BodyError> ReadField(std::string_view key, const boost::json::value& v,
                                   std::string& out);
std::optional<BodyError> ReadField(std::string_view key, const boost::json::value& v, bool& out);
std::optional<BodyError> ReadField(std::string_view key, const boost::json::value& v, int64_t& out);

template <class T>
concept Described = requires {
  T::Members();
};

template <class T, class... M>
std::optional<BodyError> ReadMembers(const boost::json::object& object, std::string_view prefix,
                                     const std::tuple<M...>& members, T& out);

template <Described F>
std::optional<BodyError> ReadField(std::string_view key, const boost::json::value& v, F& out) {
  if (!v.is_object()) return Mismatch(key, v, "object");
  return ReadMembers(v.get_object(), key, F::Members(), out);
}

template <class F>
std::optional<BodyError> ReadField(std::string_view key, const boost::json::value& v,
                                   std::optional<F>& out) {
  F field{};
  if (auto failed = ReadField(key, v, field)) return failed;
  out = std::move(field);
  return std::nullopt;
}

template <class T, class... M>
std::optional<BodyError> ReadMembers(const boost::json::object& object, std::string_view prefix,
                                     const std::tuple<M...>& members, T& out) {
  std::optional<BodyError> failed;
  auto read = [&](const auto& member) {
    if (failed) return;
    const boost::json::value* v = Find(object, member.key);
    if (v == nullptr || v->is_null()) return;
    if (prefix.empty()) {
      failed = ReadField(member.key, *v, out.*member.field);
    } else {
      failed =
          ReadField(std::string(prefix) + "." + std::string(member.key), *v, out.*member.field);
    }
  };
  std::apply([&](const auto&... member) { (read(member), ...); }, members);
  return failed;
}

}  // namespace detail

// Decodes a request body's text by members given here, for a struct whose
// keys differ between routes (the instance id's key, say).
template <class T, class... M>
Decoded<T> DecodeBody(std::string_view text, const std::tuple<M...>& members,
                      NullBody null = NullBody::kRefused) {
  auto object = detail::ParseBody(text, null);
  if (!object) return std::unexpected(std::move(object.error()));
  T out{};
  if (auto failed = detail::ReadMembers(*object, "", members, out)) {
    return std::unexpected(std::move(*failed));
  }
  return out;
}

// Decodes a request body's text by the struct's own Members().
template <detail::Described T>
Decoded<T> DecodeBody(std::string_view text, NullBody null = NullBody::kRefused) {
  return DecodeBody<T>(text, T::Members(), null);
}

}  // namespace zentrova::json
