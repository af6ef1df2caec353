#pragma once

// Errors as values in the desktop program: a value or the text that says
// why there is none. The text is what a page's rejected promise or ui.log
// shows, so it is the error's whole description. [[nodiscard]], so a
// dropped failure is visible: it is handled, logged, or dropped with a
// (void) and the reason beside it.
//
// The program builds apart from the backend packages (it links none of
// them), so this is its own small form of the backend's Result/Status.

#include <expected>
#include <string>
#include <utility>

namespace zentrova::desktop {

template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
  using Base = std::expected<T, std::string>;

 public:
  using Base::Base;
  constexpr Result() = default;
  constexpr Result(const Base& other) : Base(other) {}
  constexpr Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<std::string> Fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace zentrova::desktop
