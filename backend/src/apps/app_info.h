#pragma once

// The records of the applications package: a detected application and the
// user's stored choice of one.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"

namespace zentrova::apps {

// A stored choice (`id`, `name`, `path`); the id "custom" marks a program the
// user picked by path, an empty id means no choice was made. The
// configuration document stores it, so the record lives in config.
using AppChoice = config::AppChoice;
// The stored terminal, logs editor and code editor.
using PreferredApps = config::PreferredApps;

// An application as detected on this machine. Never stored in the
// configuration file.
struct AppInfo {
  std::string id;
  std::string name;        // display name
  bool available = false;  // a program file was found
  std::string exe;         // full path of that program; empty when not found
  bool operator==(const AppInfo&) const = default;
};

// {"id", "name", "available", "exe"} in that order; "exe" left out when empty.
boost::json::object ToJson(const AppInfo& app);
boost::json::array ToJson(const std::vector<AppInfo>& apps);

// The id of a choice the user made by picking a program file.
inline constexpr std::string_view kCustomId = "custom";

}  // namespace zentrova::apps
