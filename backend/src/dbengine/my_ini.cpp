// The port line of an instance's my.ini.

#include <optional>

#include "base/strings.h"
#include "dbengine/dbengine.h"

namespace zentrova::dbengine {
namespace {

bool IsComment(std::string_view trimmed) {
  return trimmed.starts_with('#') || trimmed.starts_with(';');
}

}  // namespace

std::string ReplaceIniPortText(std::string_view text, int64_t port) {
  const std::string port_line = "port=" + std::to_string(port);
  std::vector<std::string> lines = Split(text, '\n');

  for (auto& line : lines) {
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty() || IsComment(trimmed)) continue;
    // "port = 3306" is not a port line here: only "port=" right away.
    if (StartsWithFold(trimmed, "port=")) {
      line = port_line;
      return Join(lines, "\n");
    }
  }

  if (ToLower(text).find("[mysqld]") == std::string::npos) {
    lines.insert(lines.begin(), port_line);
    return Join(lines, "\n");
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (StartsWithFold(TrimSpace(lines[i]), "[mysqld]")) {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, port_line);
      break;
    }
  }
  return Join(lines, "\n");
}

}  // namespace zentrova::dbengine
