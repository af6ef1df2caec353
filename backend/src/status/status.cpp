#include "status/status.h"

#include <boost/json/array.hpp>

#include "base/json.h"
#include "buildinfo/buildinfo.h"
#include "config/store.h"
#include "config/to_json.h"

namespace zentrova::status {
namespace {

template <class T>
boost::json::array List(const std::vector<T>& items) {
  boost::json::array out;
  for (const auto& item : items) out.push_back(config::ToJson(item));
  return out;
}

}  // namespace

boost::json::object Build(const proxyctl::ProxyControl* proxy) {
  config::Config cfg = config::Snapshot();
  buildinfo::Info info = buildinfo::Get();
  boost::json::object doc;
  doc["build"] = {
      {"version", info.version}, {"commit", info.commit}, {"buildDate", info.build_date}};
  doc["daemon"] = {{"apiPort", cfg.daemon.api_port}};
  doc["preferences"] = config::ToJson(cfg.preferences);
  if (proxy != nullptr) doc["router"] = proxyctl::ToJson(proxy->Health());
  doc["sites"] = List(cfg.sites);
  doc["webServers"] = List(cfg.web_servers);
  doc["databases"] = List(cfg.databases);
  doc["mailServers"] = List(cfg.mail_servers);
  doc["cacheServers"] = List(cfg.cache_servers);
  return json::Sorted(std::move(doc));
}

}  // namespace zentrova::status
