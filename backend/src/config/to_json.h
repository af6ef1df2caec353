#pragma once

// Records as JSON objects (the status document and the preference replies):
// members in record order under the file's key names, every field written
// (an empty list as []), nested records and lists converted; the LAN
// preference's detected address appears as "detectedIP" only when set.
// Pure functions, safe from any thread.

#include <boost/json/object.hpp>

#include "config/records.h"

namespace zentrova::config {

boost::json::object ToJson(const Config& doc);
boost::json::object ToJson(const Preferences& prefs);
boost::json::object ToJson(const DaemonConfig& daemon);
boost::json::object ToJson(const Site& site);
boost::json::object ToJson(const WebServerInstance& instance);
boost::json::object ToJson(const DatabaseInstance& instance);
boost::json::object ToJson(const MailServerInstance& instance);
boost::json::object ToJson(const CacheServerInstance& instance);
boost::json::object ToJson(const PreferredApps& apps);
boost::json::object ToJson(const AppChoice& app);

}  // namespace zentrova::config
