#pragma once

// Settings of the agent that are not part of the configuration document.

#include <string>

namespace zentrova::agent {

struct Settings {
  // The origin of the desktop program's pages, the only origin the API
  // accepts from a browser ($ZENTROVA_PAGE_ORIGIN, default "zentrova://app").
  std::string page_origin;
};

Settings SettingsFromEnvironment();

}  // namespace zentrova::agent
