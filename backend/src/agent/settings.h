#pragma once

// Settings of the agent that are not part of the configuration document.

#include <chrono>
#include <string>

namespace zentrova::agent {

struct Settings {
  // The origin of the desktop program's pages, the only origin the API
  // accepts from a browser ($ZENTROVA_PAGE_ORIGIN, default "zentrova://app").
  std::string page_origin;
  // How long an idle API handler thread is kept for the next request
  // ($ZENTROVA_API_THREAD_IDLE_MS, default 10 s: longer than the pages'
  // slowest poll, so an open window keeps its threads).
  std::chrono::milliseconds api_thread_idle{std::chrono::seconds(10)};
};

Settings SettingsFromEnvironment();

}  // namespace zentrova::agent
