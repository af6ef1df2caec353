#pragma once

// The status document of GET /v1/status, which the desktop program's probe,
// the main window (every 5 s), the raw status dialog and the tray read: the
// preferences, every server instance with a live `running` flag, every site
// with its LAN link, the reverse proxy's listener health, the API port and
// the running build. Assembled afresh for each request; nothing is cached
// and nothing is written.
//
// Wire form (json::Encode): every document and entry object has its keys in
// byte order; only `preferences` and `router` keep their record order. Every
// key is always present except the record fields left out when empty
// (`detectedIP`, an application's `name` and `path`, a listener's
// `blockedProcess`, `blockedPid` and `error`). Lists are arrays in
// configuration order, [] when empty; a site's `domains` is null when it
// holds no domain. Texts are copied as stored.
//
//   top level     build{buildDate,commit,version}, daemon{apiPort},
//                 preferences, router{http,https}, sites, and one array per
//                 engine of the registry under its status key
//                 (serverctl::StatusRows: cacheServers, databases,
//                 mailServers, webServers)
//   engine row    the fields its engine gives (each engine's report.h: the
//                 web server's, database's, mail server's and cache
//                 server's), running, and heldBy (below)
//   site          WebServerID, allowDirectoryListing, domains, id, lanURL,
//                 name, node{binPath,binaryId,enabled,rootDir,version}, path,
//                 ssl{enabled,forceHttps}
//
// `running` is true when any of the instance's listening ports
// (config::InstanceRef::listen_ports) accepts a connection and, for a row
// whose engine names a socket (serverctl::StatusRow), a server listens on
// it; a port of 0 or less is never probed. `heldBy` names what holds the
// first of a stopped instance's ports another program holds. `lanURL` is
// "http://<lan::WildcardDNSHost(first domain, LAN address)>/" when LAN access is on, an address was
// found and the first domain is not empty; otherwise "".
//
// Thread safety: every function may be called from any thread at the same
// time; each call builds its own document. Building never fails: a failed
// probe reads as not running, a missing LAN address as no link.

#include <boost/json/object.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "buildinfo/buildinfo.h"
#include "config/records.h"
#include "config/store.h"
#include "proxyctl/proxy_control.h"
#include "serverctl/registry.h"

namespace zentrova::status {

// How long one port probe may take.
inline constexpr std::chrono::milliseconds kProbeBound{300};

// At most this many probes are in flight during one build, on the calling
// thread and threads of the build's own, which are joined before the
// document is assembled; a configuration with more distinct ports probes
// them in waves.
inline constexpr std::size_t kMaxProbesInFlight = 32;

// True when a TCP connection to 127.0.0.1:port succeeds within kProbeBound;
// the connection is closed at once without sending anything. A port outside
// 1-65535 is closed without any attempt.
bool PortOpen(int64_t port);

// What the document needs besides the configuration copy.
struct Inputs {
  // Whether one of Zentrova's servers accepts connections on a loopback
  // port. Called only for ports 1-65535, each distinct port once per build,
  // from several threads at the same time; each call should end within about
  // kProbeBound.
  std::function<bool(int port)> probe;
  // For a port the probe said no to: what holds it when another program
  // does ("port 8080 held by node (PID 42)"), "" otherwise. Called after
  // every probe has answered; null: nothing is named.
  std::function<std::string(int port)> held_by;
  // Whether a server listens on the unix socket at that path (php-cgi's),
  // read from the kernel's socket table, not by connecting. Called for the
  // web servers whose PHP runs in php-cgi, on the building thread; null:
  // nobody listens.
  std::function<bool(const std::string& socket)> socket_listening;
  // The machine's LAN address, nullopt when there is none. Called once,
  // and only when LAN access is on.
  std::function<std::optional<std::string>()> detect_lan_ip;
  // Whether an instance's server ended by itself (a crash, a kill behind the
  // agent's back; serverctl::StartedServers::EndedByItself), asked only of
  // a stopped one: its entry then says "endedByItself": true. Null: none did.
  std::function<bool(serverctl::Kind kind, const std::string& id)> ended_by_itself;
  // The text of an instance's last failed start, by id, for every engine;
  // null: each engine's own (its entry's last_start_failure).
  std::function<std::string(const std::string& id)> start_failure;
  // The engines whose instances the document lists, each under its status
  // key; null: none (the document then holds no engine's array).
  const serverctl::Registry* engines = nullptr;
  // The reverse proxy's listeners; all false when there is no proxy.
  proxyctl::ProxyHealth router;
  // The running build.
  buildinfo::Info build;
};

// The document over a configuration copy and the given inputs. All port
// probes run at once (at most kMaxProbesInFlight at a time), so with every
// probe bounded the probes take about one bound together, whatever the
// number of stopped servers; the result is the one probing them in turn
// would give.
boost::json::object BuildFrom(const config::Config& doc, const Inputs& in);

// The document of the running agent: BuildFrom over a copy of `config`,
// the rows of `engines` (which must outlive the call),
// PortOpen of a port whose holder Zentrova started (serverctl::ForeignHolder
// over the registry's record of the servers started; a server is stopped
// while another program, or workers its killed master left, hold its port,
// which its entry names in "heldBy"), platform::UnixSocketListening, lan::DetectIP, the health of
// `proxy` (may be null: both listeners then read {"ok":false}), each
// engine's last start failures and buildinfo::Get().
// The configuration lock is held only while the copy is taken; probes and
// LAN detection run without any lock.
boost::json::object Build(const config::Store& config, const serverctl::Registry& engines,
                          const proxyctl::ProxyControl* proxy);

}  // namespace zentrova::status
