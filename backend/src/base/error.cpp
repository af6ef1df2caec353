/*
 * Turns errno values into the message and kind an Error carries. ErrnoError puts the operation
 * before ErrnoText's wording, so ENOENT under "open x" gives "open x: no such file or directory"
 * with kNotFound.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace zentrova {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may not be buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // tolower is undefined for negative values other than EOF, hence the cast.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error ErrnoError(std::string_view op, int err) {
  ErrorKind kind = ErrorKind::kInternal;
  switch (err) {
    case ENOENT:
      kind = ErrorKind::kNotFound;
      break;
    case EACCES:
    case EPERM:
      kind = ErrorKind::kDenied;
      break;
    case EADDRINUSE:
      kind = ErrorKind::kConflict;
      break;
    case ETIMEDOUT:
      kind = ErrorKind::kTimeout;
      break;
    default:
      break;
  }
  return Error(kind, std::string(op) + ": " + ErrnoText(err));
}

}  // namespace zentrova
