#pragma once

// Reply helpers shared by the handlers.

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpx/message.h"

namespace zentrova::httpx {

// A JSON reply: Content-Type "application/json", the value in the wire form of
// base/json.h followed by a line feed. A value that cannot be encoded is
// logged ("JSON encode error (<type>): <error>") and answered 500 "failed to
// encode JSON" in the error form.
void Json(Response& w, int status, const boost::json::value& value,
          std::string_view type_name = "json.Value");

// The error form: Content-Type "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff", the message and one line feed.
void Error(Response& w, int status, std::string_view message);

// The one text a request body carries, as the routes that act on one id read
// it: the body must be one JSON object; `key` is matched without regard to
// case, other keys are ignored; the value is trimmed of white space. Answers
// 400 "invalid json body" (not such an object, or the value is not a text) or
// 400 "<key> is required" (missing, null or blank) itself and returns nothing
// then.
std::optional<std::string> RequiredBodyText(const Request& r, Response& w, std::string_view key);

// The status code an error kind is answered with (400, 404, 409, 422, 500...).
int StatusFor(ErrorKind kind);

// `e` in the error form, with the status its kind maps to (StatusFor) and its
// message as the body. A route that answers some kind with another status or
// text says so at its own call, before it falls back on this.
void ReplyError(Response& w, const zentrova::Error& e);

}  // namespace zentrova::httpx
