/*
 * Turns application records into JSON; the list form calls the single form for each element, so
 * both keep one key order.
 */
#include "apps/app_info.h"

namespace zentrova::apps {

boost::json::object ToJson(const AppInfo& app) {
  boost::json::object out;
  out["id"] = app.id;
  out["name"] = app.name;
  out["available"] = app.available;
  if (!app.exe.empty()) out["exe"] = app.exe;
  return out;
}

boost::json::array ToJson(const std::vector<AppInfo>& apps) {
  boost::json::array out;
  out.reserve(apps.size());
  for (const AppInfo& app : apps) out.push_back(ToJson(app));
  return out;
}

}  // namespace zentrova::apps
