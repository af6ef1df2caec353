#include "status/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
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
#include "platform/peer_account.h"
#include "ports/ports.h"
#include "serverctl/serverctl.h"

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

std::vector<int64_t> ProbedPorts(const config::Config& doc) {
  std::vector<int64_t> out;
  for (const config::InstanceList& list : config::InstanceLists()) {
    for (const config::InstanceRef& inst : list.refs(doc)) {
      out.insert(out.end(), inst.listen_ports.begin(), inst.listen_ports.end());
    }
  }
  return out;
}

// Whether php-cgi listens on the web server's socket.
bool SocketListens(const Inputs& in, const config::WebServerInstance& w) {
  const std::string socket = config::FastCgiSocket(w);
  return !socket.empty() && in.socket_listening && in.socket_listening(socket);
}

// A site's stored list; a site without domains reads null.
boost::json::value Domains(const std::vector<std::string>& domains) {
  if (domains.empty()) return nullptr;
  boost::json::array out;
  for (const auto& d : domains) out.emplace_back(d);
  return out;
}

boost::json::object Php(const config::PHPConfig& php) {
  return json::Sorted({{"binPath", php.bin_path},
                       {"binaryId", php.binary_id},
                       {"enabled", php.enabled},
                       {"iniPath", php.ini_path},
                       {"mode", php.mode},
                       {"version", php.version}});
}

boost::json::object Node(const config::NodeConfig& node) {
  return json::Sorted({{"binPath", node.bin_path},
                       {"binaryId", node.binary_id},
                       {"enabled", node.enabled},
                       {"rootDir", node.root_dir},
                       {"version", node.version}});
}

boost::json::object WebServer(const config::WebServerInstance& w,
                              const std::vector<config::Site>& all_sites, bool running,
                              const std::string& start_failure) {
  boost::json::array sites;
  for (const auto& s : all_sites) {
    if (s.web_server_id != w.id) continue;
    sites.emplace_back(json::Sorted(
        {{"domains", Domains(s.domains)}, {"id", s.id}, {"name", s.name}, {"path", s.path}}));
  }
  return json::Sorted({{"color", w.color},
                       {"configPath", w.config_path},
                       {"docRoot", w.doc_root},
                       {"id", w.id},
                       {"lastRunning", w.last_running},
                       {"lastStartError", start_failure},
                       {"logsDir", w.logs_dir},
                       {"mailServerId", w.mail_server_id},
                       {"name", w.name},
                       {"php", Php(w.php)},
                       {"pid", 0},
                       {"ports", boost::json::object{{"http", w.ports.http}}},
                       {"running", running},
                       {"sites", std::move(sites)},
                       {"type", w.type},
                       {"version", w.version},
                       {"vhostsPath", w.vhosts_path}});
}

boost::json::object Database(const config::DatabaseInstance& d, bool running) {
  return json::Sorted({{"binPath", d.bin_path},
                       {"color", d.color},
                       {"dataDir", d.data_dir},
                       {"id", d.id},
                       {"instanceDir", d.instance_dir},
                       {"lastRunning", d.last_running},
                       {"logsDir", d.logs_dir},
                       {"myIniPath", d.ini_path},
                       {"name", d.name},
                       {"pid", 0},
                       {"port", d.port},
                       {"running", running},
                       {"tmpDir", d.tmp_dir},
                       {"type", d.type},
                       {"version", d.version}});
}

boost::json::object MailServer(const config::MailServerInstance& m, bool running) {
  return json::Sorted({{"binPath", m.bin_path},
                       {"color", m.color},
                       {"httpPort", m.http_port},
                       {"id", m.id},
                       {"instanceDir", m.instance_dir},
                       {"lastRunning", m.last_running},
                       {"logsDir", m.logs_dir},
                       {"name", m.name},
                       {"running", running},
                       {"smtpPort", m.smtp_port},
                       {"version", m.version}});
}

boost::json::object CacheServer(const config::CacheServerInstance& c, bool running) {
  return json::Sorted({{"binPath", c.bin_path},
                       {"color", c.color},
                       {"confPath", c.conf_path},
                       {"engine", c.engine},
                       {"id", c.id},
                       {"instanceDir", c.instance_dir},
                       {"lastRunning", c.last_running},
                       {"logsDir", c.logs_dir},
                       {"name", c.name},
                       {"port", c.port},
                       {"running", running},
                       {"version", c.version}});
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

// What holds an open port when it is not one of Zentrova's servers ("port
// 8080 held by node (PID 42)"); "" when it is. Finding a socket's process
// reads every process's descriptors, which a status poll must not do each
// time: the answer is kept for the listening sockets it was found for, which
// stay the same while the same server listens.
std::string ForeignHolder(int port) {
  static Mutex mu;
  static std::map<std::pair<int, std::vector<std::uint64_t>>, std::string> known GUARDED_BY(mu);
  auto inodes = platform::ListeningSocketInodes(port);
  if (inodes && !inodes->empty()) {
    MutexLock lock(mu);
    if (auto it = known.find({port, *inodes}); it != known.end()) return it->second;
  }
  std::string text;
  const serverctl::PortHolder holder = serverctl::HolderOf(port);
  if (holder.pid > 0 && serverctl::StartedForAny(holder.pid)) {
    text.clear();
  } else if (holder.pid > 0) {
    text = serverctl::HeldByText(port, holder);
  } else if (auto accounts = platform::LoopbackListenerAccounts(port);
             accounts && !accounts->empty()) {
    text = fmt::format("port {} held by a program of {}", port,
                       platform::AccountName(accounts->front()));
  } else {
    text = fmt::format("port {} held by another program", port);
  }
  if (inodes && !inodes->empty()) {
    MutexLock lock(mu);
    if (known.size() >= 1024) known.clear();  // ports whose sockets are long gone
    known[{port, *inodes}] = text;
  }
  return text;
}

}  // namespace

bool PortOpen(int64_t port) {
  return ports::IsValidPort(port) &&
         platform::CanConnectLoopback(static_cast<int>(port), kProbeBound);
}

// The entry with "heldBy" when another program holds one of the server's
// ports while the server is stopped.
boost::json::object WithHolder(boost::json::object entry, bool running, const Inputs& in,
                               std::initializer_list<int64_t> server_ports) {
  if (running || !in.held_by) return entry;
  for (int64_t port : server_ports) {
    if (!ports::IsValidPort(port)) continue;
    if (std::string held = in.held_by(static_cast<int>(port)); !held.empty()) {
      entry["heldBy"] = held;
      return json::Sorted(std::move(entry));
    }
  }
  return entry;
}

boost::json::object BuildFrom(const config::Config& doc, const Inputs& in) {
  const PortProbes probes(ProbedPorts(doc), in.probe);

  std::string lan_ip;
  if (doc.preferences.lan.enabled && in.detect_lan_ip) lan_ip = in.detect_lan_ip().value_or("");

  boost::json::array web_servers;
  for (const auto& w : doc.web_servers) {
    // A server whose PHP runs in php-cgi runs only with it: without, every
    // PHP page fails.
    const bool running = (probes.Open(w.ports.http) || probes.Open(w.ports.https)) &&
                         (!config::FastCgiWanted(w) || SocketListens(in, w));
    web_servers.emplace_back(
        WithHolder(WebServer(w, doc.sites, running, in.start_failure ? in.start_failure(w.id) : ""),
                   running, in, {w.ports.http, w.ports.https}));
  }
  boost::json::array databases;
  for (const auto& d : doc.databases) {
    const bool running = probes.Open(d.port);
    databases.emplace_back(WithHolder(Database(d, running), running, in, {d.port}));
  }
  boost::json::array mail_servers;
  for (const auto& m : doc.mail_servers) {
    const bool running = probes.Open(m.smtp_port) || probes.Open(m.http_port);
    mail_servers.emplace_back(
        WithHolder(MailServer(m, running), running, in, {m.smtp_port, m.http_port}));
  }
  boost::json::array cache_servers;
  for (const auto& c : doc.cache_servers) {
    const bool running = probes.Open(c.port);
    cache_servers.emplace_back(WithHolder(CacheServer(c, running), running, in, {c.port}));
  }
  boost::json::array sites;
  for (const auto& s : doc.sites) sites.emplace_back(SiteEntry(s, lan_ip));

  return json::Sorted({{"build", json::Sorted({{"buildDate", in.build.build_date},
                                               {"commit", in.build.commit},
                                               {"version", in.build.version}})},
                       {"cacheServers", std::move(cache_servers)},
                       {"daemon", boost::json::object{{"apiPort", doc.daemon.api_port}}},
                       {"databases", std::move(databases)},
                       {"mailServers", std::move(mail_servers)},
                       {"preferences", PreferencesEntry(doc.preferences, lan_ip)},
                       {"router", proxyctl::ToJson(in.router)},
                       {"sites", std::move(sites)},
                       {"webServers", std::move(web_servers)}});
}

boost::json::object Build(const config::Store& config, const proxyctl::ProxyControl* proxy,
                          std::function<std::string(const std::string& web_id)> start_failure) {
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
  in.probe = [held](int port) {
    if (!PortOpen(port)) return false;
    std::string text = ForeignHolder(port);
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
  in.socket_listening = [](const std::string& socket) {
    return platform::UnixSocketListening(socket);
  };
  in.detect_lan_ip = [] { return lan::DetectIP(); };
  in.start_failure = std::move(start_failure);
  if (proxy != nullptr) in.router = proxy->Health();
  in.build = buildinfo::Get();
  return BuildFrom(*doc, in);
}

}  // namespace zentrova::status
