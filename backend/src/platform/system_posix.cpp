#include <cstdlib>

#include "platform/system.h"

namespace zentrova::platform {

HostSystem Host() { return HostSystem::kLinux; }

std::string Environment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

}  // namespace zentrova::platform
