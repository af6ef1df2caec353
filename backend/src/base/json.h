#pragma once

// JSON in the exact wire form the pages and stored files rely on (the form of
// Go's encoding/json): object members in the order they were inserted (build
// map-shaped objects with Sorted), "<", ">" and "&" as \u003c \u003e \u0026,
// U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD, and one line
// feed after the value.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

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

}  // namespace zentrova::json
