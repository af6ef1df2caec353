/*
 * Builds JSON objects from records by walking each record's field table, so key names and order
 * come from the schema. Object visits the fields and hands each value to Convert, which wraps
 * scalars, loops over lists and calls Object again for nested records. Each ToJson overload starts
 * that recursion for one record type.
 */
#include "config/to_json.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "config/schema.h"

namespace zentrova::config {
namespace {

boost::json::value Convert(const std::string& v) { return boost::json::value(v); }
boost::json::value Convert(bool v) { return boost::json::value(v); }
boost::json::value Convert(int64_t v) { return boost::json::value(v); }

// Declared ahead because the list overload below calls it, while its own body needs the Convert
// overloads.
template <Record R>
boost::json::object Object(const R& rec);

template <class T>
boost::json::value Convert(const std::vector<T>& list) {
  boost::json::array out;
  out.reserve(list.size());
  for (const auto& item : list) {
    if constexpr (Record<T>) {
      out.emplace_back(Object(item));
    } else {
      out.emplace_back(Convert(item));
    }
  }
  return out;
}

template <Record R>
boost::json::value Convert(const R& rec) {
  return Object(rec);
}

template <Record R>
boost::json::object Object(const R& rec) {
  boost::json::object out;
  ForEachField<R>([&](const auto& field) {
    const auto& value = rec.*field.member;
    // Only kJsonOnly fields vanish when empty; an empty kOmitEmpty field is still written here,
    // unlike in the YAML writer. Insertion order becomes the output order.
    if (field.emit == Emit::kJsonOnly && IsEmpty(value)) return;
    out[field.key] = Convert(value);
  });
  return out;
}

}  // namespace

boost::json::object ToJson(const Config& doc) { return Object(doc); }
boost::json::object ToJson(const Preferences& prefs) { return Object(prefs); }
boost::json::object ToJson(const DaemonConfig& daemon) { return Object(daemon); }
boost::json::object ToJson(const Site& site) { return Object(site); }
boost::json::object ToJson(const WebServerInstance& instance) { return Object(instance); }
boost::json::object ToJson(const DatabaseInstance& instance) { return Object(instance); }
boost::json::object ToJson(const MailServerInstance& instance) { return Object(instance); }
boost::json::object ToJson(const CacheServerInstance& instance) { return Object(instance); }
boost::json::object ToJson(const PreferredApps& apps) { return Object(apps); }
boost::json::object ToJson(const AppChoice& app) { return Object(app); }

}  // namespace zentrova::config
