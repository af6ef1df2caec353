#include <unistd.h>

#include <cstdlib>

#include "platform/system.h"

extern char** environ;

namespace zentrova::platform {

HostSystem Host() { return HostSystem::kLinux; }

std::string Environment(std::string_view name) {
  return LookupEnvironment(name).value_or(std::string());
}

std::optional<std::string> LookupEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

}  // namespace zentrova::platform
