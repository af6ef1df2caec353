/*
 * Fills a Response as JSON or as plain error text, and reads the single text some requests carry.
 * Failures in both Json and RequiredBodyText end in Error, so they share one form.
 */
#include "httpx/reply.h"

#include <tuple>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"

namespace zentrova::httpx {

void Error(Response& w, int status, std::string_view message) {
  // Replaces status and body but leaves other headers alone, so those the frame set earlier
  // remain.
  w.status = status;
  w.headers.Set("Content-Type", "text/plain; charset=utf-8");
  w.headers.Set("X-Content-Type-Options", "nosniff");
  w.body.assign(message);
  w.body.push_back('\n');
}

void Json(Response& w, int status, const boost::json::value& value, std::string_view type_name) {
  // Encoded before `w` is touched, so a failure can still choose its own status.
  auto encoded = json::Encode(value);
  if (!encoded) {
    log::Printf("JSON encode error ({}): {}", type_name, encoded.error().message());
    Error(w, 500, "failed to encode JSON");
    return;
  }
  w.status = status;
  w.headers.Set("Content-Type", "application/json");
  w.body = std::move(*encoded);
}

int StatusFor(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kBadInput:
      return 400;
    case ErrorKind::kNotFound:
      return 404;
    case ErrorKind::kConflict:
      return 409;
    case ErrorKind::kUnprocessable:
      return 422;
    case ErrorKind::kDenied:
      return 403;
    case ErrorKind::kTimeout:
      return 504;
    case ErrorKind::kUnavailable:
      return 502;
    case ErrorKind::kInternal:
    case ErrorKind::kCancelled:
      return 500;
  }
  return 500;
}

void ReplyError(Response& w, const zentrova::Error& e) {
  Error(w, StatusFor(e.kind()), e.message());
}

namespace {
// The one member RequiredBodyText reads, under whatever key its route names.
struct BodyText {
  std::string text;
};
}  // namespace

// When this returns nothing, `w` already holds the reply and the caller should just return.
std::optional<std::string> RequiredBodyText(const Request& r, Response& w, std::string_view key) {
  auto body = json::DecodeBody<BodyText>(r.body, std::tuple{json::Member{key, &BodyText::text}});
  if (!body) {
    Error(w, 400, "invalid json body");
    return std::nullopt;
  }
  // Trimmed before the emptiness test, so "  " counts as missing and " a " yields "a".
  std::string trimmed(TrimSpace(body->text));
  if (trimmed.empty()) {
    Error(w, 400, std::string(key) + " is required");
    return std::nullopt;
  }
  return trimmed;
}

}  // namespace zentrova::httpx
