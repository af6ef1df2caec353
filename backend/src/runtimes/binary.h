#pragma once

// The runtime registry's record: one runtime binary (PHP, Node, Apache,
// nginx, MySQL, MariaDB, Mailpit, Redis, Memcached) known to the agent.
//
// It has two wire forms: the YAML of binaries.yaml (registry.h) and the JSON
// of the runtime routes (ToJson). The catalogue fields (source_url, checksum,
// size_bytes) exist only in JSON and are never stored.

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace zentrova::runtimes {

struct Binary {
  std::string id;
  std::string kind;    // php, node, webserver, database, mailserver, cacheServer
  std::string engine;  // php, node, apache, nginx, mysql, mariadb, mailpit, redis, memcached
  std::string version;
  bool managed_by_zentrova = false;
  bool is_custom = false;
  std::string root_dir;
  std::string status;  // "installed" on every record the agent writes
  std::string external_id;
  std::string catalog_source;  // "local" or the custom catalogue's address
  std::string platform;
  std::string executable;
  std::string data_dir;
  std::string ini_path;
  std::string tmp_dir;
  std::string logs_dir;
  std::string config_path;
  std::string extensions_dir;
  std::string npm_version;
  int64_t default_port = 0;
  // Catalogue fields: JSON only.
  std::string source_url;
  std::string checksum;
  int64_t size_bytes = 0;

  bool operator==(const Binary&) const = default;
};

using Binaries = std::vector<Binary>;

// The JSON form of the runtime routes: capitalised keys in field order, the
// lowerCamelCase ones (isCustom, externalId, catalogSource, sourceUrl,
// checksum, sizeBytes) left out when empty.
boost::json::object ToJson(const Binary& b);
boost::json::array ToJson(const Binaries& list);

}  // namespace zentrova::runtimes
