#pragma once

// Error values for failures the environment can cause (a port in use, a bad
// file, a server that dies, bad input). Our code returns them; it throws only
// for broken invariants.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace zentrova {

// What kind of failure an error is; handlers map it to a status code.
enum class ErrorKind {
  kInternal,       // 500
  kBadInput,       // 400
  kNotFound,       // 404
  kConflict,       // 409
  kUnprocessable,  // 422
  kDenied,         // a refused permission
  kTimeout,        // a bounded wait ran out
  kCancelled,      // the caller asked to stop, or the user declined an elevation prompt
  kUnavailable,    // a peer could not be reached
};

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // Prefixes the failing step: Wrap("start nginx") gives "start nginx: <message>".
  // The kind is kept, so a handler still sees what went wrong.
  Error Wrap(std::string_view step) const& {
    return Error(kind_, std::string(step) + ": " + message_);
  }
  Error Wrap(std::string_view step) && {
    message_.insert(0, std::string(step) + ": ");
    return std::move(*this);
  }

 private:
  ErrorKind kind_;
  std::string message_;
};

// A value or the Error that stopped it: std::expected<T, Error>, but
// [[nodiscard]], so a caller that drops one gets a compiler warning (an error in
// our build). A failure is handled, logged, or dropped with a (void) and the
// reason beside it. Builds from whatever builds a std::expected<T, Error> (a
// value, Fail(...), std::unexpected) and from a std::expected<T, Error> itself.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  constexpr Result() = default;
  constexpr Result(const Base& other) : Base(other) {}
  constexpr Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(std::in_place, kind, std::move(message));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// The message of an errno value in the form Go prints it ("no such file or
// directory"): strerror's text with its first letter lower-cased.
std::string ErrnoText(int err);

// "<op>: <errno text>", kind kInternal unless the errno says otherwise
// (ENOENT: kNotFound, EACCES/EPERM: kDenied, EADDRINUSE: kConflict).
Error ErrnoError(std::string_view op, int err);

}  // namespace zentrova
