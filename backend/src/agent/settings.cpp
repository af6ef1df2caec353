#include "agent/settings.h"

#include "base/strings.h"
#include "platform/system.h"

namespace zentrova::agent {

Settings SettingsFromEnvironment() {
  Settings s;
  const std::string origin = platform::Environment("ZENTROVA_PAGE_ORIGIN");
  s.page_origin = !TrimSpace(origin).empty() ? std::string(TrimSpace(origin)) : "zentrova://app";
  return s;
}

}  // namespace zentrova::agent
