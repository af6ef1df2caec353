#include "agent/settings.h"

#include <cstdlib>

#include "base/strings.h"

namespace zentrova::agent {

Settings SettingsFromEnvironment() {
  Settings s;
  const char* origin = std::getenv("ZENTROVA_PAGE_ORIGIN");
  s.page_origin =
      origin && !TrimSpace(origin).empty() ? std::string(TrimSpace(origin)) : "zentrova://app";
  return s;
}

}  // namespace zentrova::agent
