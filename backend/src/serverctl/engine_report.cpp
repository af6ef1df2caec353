/*
 * Tallies instances by type and renders the counts and version lists as JSON, keys in the maps'
 * sorted order.
 */
#include "serverctl/engine_report.h"

#include "base/strings.h"

namespace zentrova::serverctl {

std::string Normalized(std::string_view s) { return ToLower(TrimSpace(s)); }

void VersionSet::Add(std::string_view v) {
  std::string_view t = TrimSpace(v);
  if (!t.empty()) values_.emplace(t);
}

boost::json::array VersionSet::Json() const {
  boost::json::array a;
  for (const auto& v : values_) a.emplace_back(v);
  return a;
}

void ByType::Add(std::string_view type, std::string_view version) {
  // " Nginx " and "nginx" share one key.
  std::string key = Normalized(type);
  ++counts_[key];
  // Indexing creates the set even when Add drops a blank version, so both maps hold the same keys.
  versions_[key].Add(version);
}

boost::json::object ByType::Counts() const {
  boost::json::object o;
  for (const auto& [k, n] : counts_) o[k] = n;
  return o;
}

boost::json::object ByType::Versions() const {
  boost::json::object o;
  for (const auto& [k, v] : versions_) o[k] = v.Json();
  return o;
}

}  // namespace zentrova::serverctl
