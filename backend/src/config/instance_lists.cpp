#include "config/instance_lists.h"

#include <cstdlib>
#include <optional>

namespace zentrova::config {
namespace {

// The list of `Instance` in the document, each record seen through `ref`.
template <class Instance>
std::function<std::vector<InstanceRef>(const Config&)> Refs(std::vector<Instance> Config::*list,
                                                            InstanceRef (*ref)(const Instance&)) {
  return [list, ref](const Config& doc) {
    std::vector<InstanceRef> out;
    out.reserve((doc.*list).size());
    for (const Instance& inst : doc.*list) out.push_back(ref(inst));
    return out;
  };
}

InstanceRef WebRef(const WebServerInstance& w) {
  return {.id = w.id,
          .name = w.name,
          .last_running = w.last_running,
          .assigned_ports = {w.ports.http},
          .listen_ports = {w.ports.http, w.ports.https},
          .binary_ids = {w.php.binary_id},
          .paths = {w.bin_path, w.config_path, w.php.bin_path, w.php.ini_path}};
}

InstanceRef DatabaseRef(const DatabaseInstance& d) {
  return {.id = d.id,
          .name = d.name,
          .last_running = d.last_running,
          .assigned_ports = {d.port},
          .listen_ports = {d.port},
          .binary_ids = {},
          .paths = {d.bin_path, d.data_dir, d.ini_path}};
}

InstanceRef MailRef(const MailServerInstance& m) {
  return {.id = m.id,
          .name = m.name,
          .last_running = m.last_running,
          .assigned_ports = {m.smtp_port, m.http_port},
          .listen_ports = {m.smtp_port, m.http_port},
          .binary_ids = {},
          .paths = {m.bin_path}};
}

InstanceRef CacheRef(const CacheServerInstance& c) {
  return {.id = c.id,
          .name = c.name,
          .last_running = c.last_running,
          .assigned_ports = {c.port},
          .listen_ports = {c.port},
          .binary_ids = {},
          .paths = {c.bin_path, c.conf_path}};
}

}  // namespace

const std::vector<InstanceList>& InstanceLists() {
  static const std::vector<InstanceList> lists{
      {.word = "web", .noun = "web server", .refs = Refs(&Config::web_servers, &WebRef)},
      {.word = "db", .noun = "database", .refs = Refs(&Config::databases, &DatabaseRef)},
      {.word = "mail", .noun = "mail server", .refs = Refs(&Config::mail_servers, &MailRef)},
      {.word = "cache", .noun = "cache server", .refs = Refs(&Config::cache_servers, &CacheRef)},
  };
  return lists;
}

const InstanceList& ListOf(std::string_view word) {
  for (const InstanceList& list : InstanceLists()) {
    if (list.word == word) return list;
  }
  std::abort();  // every engine's word has a list
}

std::optional<AssignedInstance> AssignedPort(const Config& doc, int64_t port,
                                             std::string_view skip_id) {
  if (port <= 0) return std::nullopt;
  for (const InstanceList& list : InstanceLists()) {
    for (InstanceRef& inst : list.refs(doc)) {
      if (inst.id == skip_id) continue;
      for (int64_t assigned : inst.assigned_ports) {
        if (assigned == port) return AssignedInstance{&list, std::move(inst)};
      }
    }
  }
  return std::nullopt;
}

}  // namespace zentrova::config
