#pragma once

// The document's instance lists, one per engine, seen alike: what the
// packages that go over every instance (port conflicts, the status probes,
// the runtimes in use, the restore) read of a record, whatever its kind. The
// file form keeps one list per kind (webServers, databases, mailServers,
// cacheServers); the table is derived from the document's schema
// (config/schema.h), where each instance record gives its word, noun and
// InstanceRef, and an engine's registry entry (serverctl/registry.h) names
// its list by `word`.
//
// Thread safety: the table is built once, on first use, and only read.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "config/instance_ref.h"
#include "config/records.h"

namespace zentrova::config {

struct InstanceList {
  // "web", "db", "mail", "cache": a PortConflict's kind and the key of the
  // started servers' file.
  std::string_view word;
  // "web server", "database", "mail server", "cache server".
  std::string_view noun;
  // The list's records in configuration order.
  std::function<std::vector<InstanceRef>(const Config& doc)> refs;
};

// Every list of the document, in the file's order (Schema<Config>): web
// servers, databases, mail servers, cache servers.
const std::vector<InstanceList>& InstanceLists();

// The list of `word`; aborts for a word no list has (a programming error).
const InstanceList& ListOf(std::string_view word);

// The instance of any list, other than `skip_id`, assigned `port`, with its
// list; the lists are read in InstanceLists' order. None for a port of 0 or
// less.
struct AssignedInstance {
  const InstanceList* list = nullptr;
  InstanceRef instance;
};
std::optional<AssignedInstance> AssignedPort(const Config& doc, int64_t port,
                                             std::string_view skip_id);

}  // namespace zentrova::config
