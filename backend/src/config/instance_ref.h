#pragma once

// One instance of any kind as the generic readers (config/instance_lists.h)
// see it. Each instance record's schema (config/schema.h) says how its
// fields map onto this.

#include <cstdint>
#include <string>
#include <vector>

namespace zentrova::config {

// Copies of the record's fields.
struct InstanceRef {
  std::string id;
  std::string name;
  bool last_running = false;
  // The ports no other instance may be configured on (web servers: http
  // only, as their https port is the router's).
  std::vector<int64_t> assigned_ports;
  // The ports the server listens on while it runs: any of them open reads
  // running.
  std::vector<int64_t> listen_ports;
  // The runtimes the record refers to: binary ids and paths (blank ones
  // included; readers skip them).
  std::vector<std::string> binary_ids;
  std::vector<std::string> paths;
};

}  // namespace zentrova::config
