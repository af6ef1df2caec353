#pragma once

// What an engine shows of its instances in the two documents that list every
// engine: the rows of GET /v1/status (status/status.h) and its section of
// the usage snapshot (analytics/payload.h). Each engine fills these in its
// own package and hands them over in its registry entry; the status and the
// snapshot add what every kind shares and include no engine.
//
// Thread safety: the functions are called from any thread at the same time
// and read only the document they are given.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/records.h"

namespace zentrova::serverctl {

// One instance's row in the status document.
struct StatusRow {
  // The kind's own fields; the status adds "running" and, while another
  // program holds one of the instance's ports, "heldBy", and sorts the keys.
  boost::json::object fields;
  // The instance runs only while a server also listens on `socket` (a web
  // server's php-cgi); with an empty `socket` it never runs.
  bool needs_socket = false;
  std::string socket;
};

// The text of an instance's last failed start, by id ("" for none).
using StartFailureLookup = std::function<std::string(const std::string& id)>;

// An engine's array in the status document.
struct StatusRows {
  // The document's key ("webServers").
  std::string_view key;
  // One row per record of the engine's list (EngineEntry::records), in the
  // list's order. `start_failure` is never null. An engine without this
  // function has no array in the document.
  std::function<std::vector<StatusRow>(const config::Config& doc,
                                       const StartFailureLookup& start_failure)>
      rows;
};

// An engine's section of the usage snapshot: counts, versions and kinds,
// never names, paths or addresses.
struct AnalyticsSection {
  // The snapshot's key ("web_servers").
  std::string_view key;
  // The key the section follows in the snapshot's record order: one of the
  // shared sections ("sites", "node") or another engine's section.
  std::string_view after;
  // None: the engine has no section.
  std::function<boost::json::object(const config::Config& doc)> build;
};

// The snapshot's forms, shared by every section: trimmed and lower-cased
// kinds, versions as distinct trimmed values in byte-wise order.
std::string Normalized(std::string_view s);

class VersionSet {
 public:
  // Adds the trimmed value; blank ones are left out.
  void Add(std::string_view v);
  boost::json::array Json() const;

 private:
  std::set<std::string> values_;  // std::string's order is byte-wise
};

// Counts and versions by a normalised type: every key counted also has a
// version list, empty when none of its instances has a version.
class ByType {
 public:
  void Add(std::string_view type, std::string_view version);
  boost::json::object Counts() const;
  boost::json::object Versions() const;

 private:
  std::map<std::string, int64_t> counts_;
  std::map<std::string, VersionSet> versions_;
};

}  // namespace zentrova::serverctl
