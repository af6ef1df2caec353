/*
 * Reads two environment variables into the agent's settings; a blank origin or an unusable idle
 * time leaves the default.
 */
#include "agent/settings.h"

#include <charconv>

#include "base/strings.h"
#include "platform/system.h"

namespace zentrova::agent {

Settings SettingsFromEnvironment() {
  Settings s;
  const std::string origin = platform::Environment("ZENTROVA_PAGE_ORIGIN");
  s.page_origin = !TrimSpace(origin).empty() ? std::string(TrimSpace(origin)) : "zentrova://app";
  const std::string idle = platform::Environment("ZENTROVA_API_THREAD_IDLE_MS");
  long long ms = 0;
  auto [end, ec] = std::from_chars(idle.data(), idle.data() + idle.size(), ms);
  // The whole text must be one positive number: "250ms", " 250", "0" and an empty value all keep
  // 10 s.
  if (ec == std::errc() && end == idle.data() + idle.size() && ms > 0) {
    s.api_thread_idle = std::chrono::milliseconds(ms);
  }
  return s;
}

}  // namespace zentrova::agent
