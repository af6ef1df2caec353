/*
 * Builds the JSON form of runtime records. The list overload calls the single-record one for each
 * element and keeps the list's order, so an empty list gives an empty array.
 */
#include "runtimes/binary.h"

#include <boost/json/array.hpp>

namespace zentrova::runtimes {

boost::json::object ToJson(const Binary& b) {
  boost::json::object o;
  // boost::json::object keeps insertion order, so the order of these assignments is the key order
  // clients see.
  o["ID"] = b.id;
  o["Kind"] = b.kind;
  o["Engine"] = b.engine;
  o["Version"] = b.version;
  o["ManagedByZentrova"] = b.managed_by_zentrova;
  if (b.is_custom) o["isCustom"] = true;
  o["RootDir"] = b.root_dir;
  o["Status"] = b.status;
  if (!b.external_id.empty()) o["externalId"] = b.external_id;
  if (!b.catalog_source.empty()) o["catalogSource"] = b.catalog_source;
  o["Platform"] = b.platform;
  o["Executable"] = b.executable;
  o["DataDir"] = b.data_dir;
  o["IniPath"] = b.ini_path;
  o["TmpDir"] = b.tmp_dir;
  o["LogsDir"] = b.logs_dir;
  o["ConfigPath"] = b.config_path;
  o["ExtensionsDir"] = b.extensions_dir;
  o["NpmVersion"] = b.npm_version;
  // Written even when it is 0, unlike sizeBytes below, which is left out at 0.
  o["DefaultPort"] = b.default_port;
  if (!b.source_url.empty()) o["sourceUrl"] = b.source_url;
  if (!b.checksum.empty()) o["checksum"] = b.checksum;
  if (b.size_bytes != 0) o["sizeBytes"] = b.size_bytes;
  return o;
}

boost::json::array ToJson(const Binaries& list) {
  boost::json::array a;
  a.reserve(list.size());
  for (const auto& b : list) a.push_back(ToJson(b));
  return a;
}

}  // namespace zentrova::runtimes
