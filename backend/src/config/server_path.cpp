/*
 * Screens a folder path byte by byte for use inside a quoted configuration value, and fails at the
 * first byte refused; an empty path passes.
 */
#include "config/server_path.h"

#include <string>

#include "base/text.h"

namespace zentrova::config {

Status CheckServerPath(std::string_view path, Semicolon semicolon) {
  const bool refuse_semicolon = semicolon == Semicolon::kRefuse;
  for (char c : path) {
    // Unsigned, since a signed char would put UTF-8 bytes from 0x80 up below 0x20.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '"' || c == '$' || (refuse_semicolon && c == ';')) {
      return Fail(ErrorKind::kBadInput,
                  "path " + text::Quote(path) + " cannot be used: it holds a double quote, " +
                      (refuse_semicolon ? "\"$\", \";\"" : "\"$\"") + " or a control character");
    }
  }
  return {};
}

}  // namespace zentrova::config
