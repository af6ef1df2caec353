#include "status/status.h"

#include <algorithm>
#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "config/instance_lists.h"
#include "config/store.h"
#include "config/to_json.h"
#include "lan/lan.h"
#include "platform/net.h"
#include "ports/ports.h"
#include "serverctl/registry.h"
#include "serverctl/serverctl.h"
#include "serverctl/started.h"

namespace zentrova::status {
namespace {

// The answers of one build's probes, each distinct port probed once.
class PortProbes {
 public:
  // Probes every valid port of `candidates` concurrently: a few helper
  // threads and the calling one take ports from a shared counter, so at
  // most kMaxProbesInFlight probes run at a time and all are done when this
  // returns.
  PortProbes(std::vector<int64_t> candidates, const std::function<bool(int)>& probe) {
    for (int64_t port : candidates) {
      if (ports::IsValidPort(port)) ports_.push_back(static_cast<int>(port));
    }
    std::sort(ports_.begin(), ports_.end());
    ports_.erase(std::unique(ports_.begin(), ports_.end()), ports_.end());
    open_.assign(ports_.size(), 0);
    if (!probe) return;  // nothing to ask: every port reads closed

    std::atomic<std::size_t> next{0};
    auto work = [&] {
      for (std::size_t i = next.fetch_add(1); i < ports_.size(); i = next.fetch_add(1)) {
        open_[i] = probe(ports_[i]) ? 1 : 0;
      }
    };
    std::vector<std::jthread> helpers;
    const std::size_t threads = std::min(ports_.size(), kMaxProbesInFlight);
    for (std::size_t k = 1; k < threads; ++k) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no thread to be had: the threads we have do the rest
      }
    }
    work();
  }  // helpers joined here

  // Whether the port accepted a connection; a port that was not probed
  // (0, negative, above 65535) did not.
  bool Open(int64_t port) const {
    if (!ports::IsValidPort(port)) return false;
    auto it = std::lower_bound(ports_.begin(), ports_.end(), static_cast<int>(port));
    return it != ports_.end() && *it == port && open_[it - ports_.begin()] != 0;
  }

 private:
  std::vector<int> ports_;  // sorted, unique
  std::vector<char> open_;  // open_[i]: ports_[i] answered
};

// The instances of every engine, in the registry's order, each list in
// configuration order; none without a registry.
std::vector<std::vector<config::InstanceRef>> InstancesOf(const config::Config& doc,
                                                          const serverctl::Registry* engines) {
  std::vector<std::vector<config::InstanceRef>> out;
  if (engines == nullptr) return out;
  for (const serverctl::EngineEntry& e : engines->All()) out.push_back(e.records->refs(doc));
  return out;
}

std::vector<int64_t> ProbedPorts(const std::vector<std::vector<config::InstanceRef>>& lists) {
  std::vector<int64_t> out;
  for (const auto& list : lists) {
    for (const config::InstanceRef& inst : list) {
      out.insert(out.end(), inst.listen_ports.begin(), inst.listen_ports.end());
    }
  }
  return out;
}

// A site's stored list; a site without domains reads null.
boost::json::value Domains(const std::vector<std::string>& domains) {
  if (domains.empty()) return nullptr;
  boost::json::array out;
  for (const auto& d : domains) out.emplace_back(d);
  return out;
}

boost::json::object Node(const config::NodeConfig& node) {
  return json::Sorted({{"binPath", node.bin_path},
                       {"binaryId", node.binary_id},
                       {"enabled", node.enabled},
                       {"rootDir", node.root_dir},
                       {"version", node.version}});
}

// Plain HTTP without a port, also for a site with HTTPS: the router answers
// the alias name on port 80.
std::string LanURL(const config::Site& s, const std::string& lan_ip) {
  if (lan_ip.empty() || s.domains.empty() || s.domains.front().empty()) return "";
  return "http://" + lan::WildcardDNSHost(s.domains.front(), lan_ip) + "/";
}

boost::json::object SiteEntry(const config::Site& s, const std::string& lan_ip) {
  return json::Sorted(
      {{"WebServerID", s.web_server_id},
       {"allowDirectoryListing", s.allow_directory_listing},
       {"domains", Domains(s.domains)},
       {"id", s.id},
       {"lanURL", LanURL(s, lan_ip)},
       {"name", s.name},
       {"node", Node(s.node)},
       {"path", s.path},
       {"ssl", json::Sorted({{"enabled", s.ssl.enabled}, {"forceHttps", s.ssl.force_https}})}});
}

// The record in its own order with the detected address filled in. An
// application's name and path are left out when empty here, as in the file,
// while config::ToJson writes them always.
boost::json::object PreferencesEntry(config::Preferences prefs, const std::string& lan_ip) {
  prefs.lan.detected_ip = lan_ip;
  boost::json::object out = config::ToJson(prefs);
  if (auto* apps = out.if_contains("preferredApps"); apps != nullptr && apps->is_object()) {
    for (auto& app : apps->as_object()) {
      if (!app.value().is_object()) continue;
      auto& fields = app.value().as_object();
      for (std::string_view key : {"name", "path"}) {
        const auto* v = fields.if_contains(key);
        if (v != nullptr && v->is_string() && v->as_string().empty()) fields.stable_erase(key);
      }
    }
  }
  return out;
}

// An instance's row: its engine's fields with "running" and, while it is
// stopped, "heldBy" when another program holds one of its ports and
// "endedByItself" when its server ended without being asked to.
boost::json::object Row(serverctl::StatusRow row, serverctl::Kind kind,
                        const config::InstanceRef& instance, const PortProbes& probes,
                        const Inputs& in) {
  const bool any_open =
      std::ranges::any_of(instance.listen_ports, [&](int64_t port) { return probes.Open(port); });
  const bool running =
      any_open && (!row.needs_socket ||
                   (!row.socket.empty() && in.socket_listening && in.socket_listening(row.socket)));
  boost::json::object entry = std::move(row.fields);
  entry["running"] = running;
  if (!running && in.ended_by_itself && in.ended_by_itself(kind, instance.id)) {
    entry["endedByItself"] = true;
  }
  if (!running && in.held_by) {
    for (int64_t port : instance.listen_ports) {
      if (!ports::IsValidPort(port)) continue;
      if (std::string held = in.held_by(static_cast<int>(port)); !held.empty()) {
        entry["heldBy"] = held;
        break;
      }
    }
  }
  return json::Sorted(std::move(entry));
}

}  // namespace

bool PortOpen(int64_t port) {
  return ports::IsValidPort(port) &&
         platform::CanConnectLoopback(static_cast<int>(port), kProbeBound);
}

boost::json::object BuildFrom(const config::Config& doc, const Inputs& in) {
  const auto instances = InstancesOf(doc, in.engines);
  const PortProbes probes(ProbedPorts(instances), in.probe);

  std::string lan_ip;
  if (doc.preferences.lan.enabled && in.detect_lan_ip) lan_ip = in.detect_lan_ip().value_or("");

  boost::json::object out{{"build", json::Sorted({{"buildDate", in.build.build_date},
                                                  {"commit", in.build.commit},
                                                  {"version", in.build.version}})},
                          {"daemon", boost::json::object{{"apiPort", doc.daemon.api_port}}},
                          {"preferences", PreferencesEntry(doc.preferences, lan_ip)},
                          {"router", proxyctl::ToJson(in.router)}};
  if (in.engines != nullptr) {
    const serverctl::StartFailureLookup no_failure = [](const std::string&) {
      return std::string();
    };
    for (std::size_t k = 0; k < in.engines->All().size(); ++k) {
      const serverctl::EngineEntry& engine = in.engines->All()[k];
      if (!engine.status.rows) continue;
      const serverctl::StartFailureLookup& failure = in.start_failure ? in.start_failure
                                                     : engine.last_start_failure
                                                         ? engine.last_start_failure
                                                         : no_failure;
      std::vector<serverctl::StatusRow> rows = engine.status.rows(doc, failure);
      if (rows.size() != instances[k].size()) std::abort();  // one row per record
      boost::json::array list;
      for (std::size_t i = 0; i < rows.size(); ++i) {
        list.emplace_back(Row(std::move(rows[i]), engine.kind, instances[k][i], probes, in));
      }
      out[engine.status.key] = std::move(list);
    }
  }
  boost::json::array sites;
  for (const auto& s : doc.sites) sites.emplace_back(SiteEntry(s, lan_ip));
  out["sites"] = std::move(sites);
  return json::Sorted(std::move(out));
}

boost::json::object Build(const config::Store& config, const serverctl::Registry& engines,
                          const proxyctl::ProxyControl* proxy) {
  const std::shared_ptr<const config::Config> doc = config.Published();
  Inputs in;
  // A server runs when what listens on its port is a process Zentrova
  // started: the developer's own "npm run dev", the system's MariaDB or
  // another account's program on a stopped server's port is not it, and is
  // named instead.
  struct Held {
    Mutex mu;
    std::map<int, std::string> text GUARDED_BY(mu);
  };
  auto held = std::make_shared<Held>();
  in.probe = [held, &started = engines.Started()](int port) {
    if (!PortOpen(port)) return false;
    std::string text = serverctl::ForeignHolder(started, port);
    if (text.empty()) return true;
    MutexLock lock(held->mu);
    held->text[port] = std::move(text);
    return false;
  };
  in.held_by = [held](int port) {
    MutexLock lock(held->mu);
    auto it = held->text.find(port);
    return it == held->text.end() ? std::string() : it->second;
  };
  in.ended_by_itself = [&started = engines.Started()](serverctl::Kind kind, const std::string& id) {
    return started.EndedByItself(kind, id);
  };
  in.socket_listening = [](const std::string& socket) {
    return platform::UnixSocketListening(socket);
  };
  in.detect_lan_ip = [] { return lan::DetectIP(); };
  in.engines = &engines;
  if (proxy != nullptr) in.router = proxy->Health();
  in.build = buildinfo::Get();
  return BuildFrom(*doc, in);
}

}  // namespace zentrova::status
