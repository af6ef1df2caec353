#pragma once

// The agent's one reverse proxy: ports 80 and 443, routes built from the
// configuration, listeners that keep retrying a busy port and report who
// holds it, certificates chosen per server name.
//
// Threads: NewRouter starts the certificate loader, which loads or makes the
// authority (then calls TLSManagerOptions::on_authority) and ends; TLSConfig
// and Reload wait for it and the destructor joins it first. StartListeners
// binds port 80 on the caller and 443 on a thread of its own, which goes on
// to wait for the certificates before it serves (connections wait in the
// port's queue); a port that stays busy gets one retry loop. The 443 thread
// and the retry loops are joined by the next StartListeners and by the
// destructor, which also stops a waiting loop.
//
// Locks: reload_mu_ (one Reload at a time) is taken before mu_. mu_ guards
// the route table and dashboard (swapped whole), the certificate manager
// pointer, the ports held for a server's move, the listeners with their
// health, and the stopping flag. Requests
// and handshakes hold it only to copy the route table's pointer; it is never
// held while calling the certificate manager, asking who holds a port or
// closing a replaced server.

#include <chrono>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/reach.h"
#include "base/thread_annotations.h"
#include "config/records.h"
#include "proxyctl/proxy_control.h"
#include "router/proxy.h"
#include "router/route_table.h"
#include "router/tls_manager.h"

namespace zentrova::router {

using proxyctl::ListenerHealth;
using proxyctl::ProxyHealth;

struct RouterOptions {
  int http_port = 80;
  int https_port = 443;
  int bind_attempts = 4;
  std::chrono::milliseconds bind_interval{500};
  std::chrono::milliseconds retry_interval{std::chrono::seconds(5)};
  ProxyOptions proxy;
  TLSManagerOptions tls;
};

class Router final : public proxyctl::ProxyControl {
 public:
  // Builds routes and starts loading the certificate manager on a thread of
  // its own (without one, HTTPS stays down and every Reload tries again).
  // Binds nothing.
  static std::shared_ptr<Router> NewRouter(const config::Config& doc, RouterOptions options = {});
  ~Router() override;

  // Binds the ports that need it (first bind: up to 4 attempts 500 ms apart,
  // both ports at once) and returns when those attempts have ended; a port
  // that stays busy is retried every 5 s in the background. A bound port
  // serves once its listener is set up: 443 waits for the certificate
  // manager, its connections in the port's queue until then.
  void StartListeners(const config::Config& doc) EXCLUDES(mu_);

  // Rebuilds routes, brings certificates up to date and rebinds when the LAN
  // setting changed. Calls are serialised.
  void Reload(const config::Config& doc) EXCLUDES(reload_mu_, mu_) override;

  // The listeners' health; a serving 443 also tells why a host has no
  // certificate ("certificate for <host>: <error>", ok stays true) or why
  // none has ("TLS config unavailable: certificate authority: <error>",
  // ok false).
  ProxyHealth Health() const EXCLUDES(mu_) override;

  // Also asks, off the I/O threads, who holds the routed web servers' ports
  // now (a server started or stopped): ProxyEngine::CheckWebServers.
  void ForgetIdleConnections() override EXCLUDES(mu_);

  // Requests routed to `port` wait while the handle lives (a port change's
  // move; several holds of one port add up).
  std::shared_ptr<void> HoldPort(int port) EXCLUDES(mu_) override;

  // The answer to one request head (used by both listeners).
  Decision Route(const RequestHead& head) const EXCLUDES(mu_);

  // Returns once the certificate manager NewRouter started loading is
  // loaded or has failed: the local authority is then loaded or made (and
  // TLSManagerOptions::on_authority has been called).
  void WaitForTLSManager() const;

 private:
  struct Listener;
  // Which bind a listener came from: the first one, or its port's retry loop
  // (logged as a recovery).
  enum class Bind { kFirst, kRetry };
  explicit Router(RouterOptions options);
  void Rebuild(const config::Config& doc) EXCLUDES(mu_);
  void BindPort(Scheme scheme, std::latch& attempts_ended) EXCLUDES(mu_);
  void Serve(Scheme scheme, ListenSocket socket, TlsContextMaker tls, Bind bind) EXCLUDES(mu_);
  std::string BindHost() const EXCLUDES(mu_);
  void RecordListenFailure(Scheme scheme, int port, const std::string& error) EXCLUDES(mu_);
  void StartRetryLoop(Scheme scheme) EXCLUDES(mu_);
  // What makes a 443 server's TLS context for each I/O thread; null when
  // there is no certificate manager. Waits for the one NewRouter started
  // loading.
  TlsContextMaker TLSConfig() EXCLUDES(mu_);
  // A 443 server's TLS context for the I/O thread whose library context is
  // `libctx`: its certificate callback serves the names the route table
  // offers TLS for, with the manager's certificates decoded for that thread.
  Result<std::shared_ptr<boost::asio::ssl::context>> NewThreadContext(
      std::shared_ptr<TLSManager> manager, ossl_lib_ctx_st* libctx);
  Listener& ListenerOf(Scheme scheme) REQUIRES(mu_);

  const RouterOptions options_;
  ProxyEngine engine_;
  Mutex reload_mu_ ACQUIRED_BEFORE(mu_);  // one Reload at a time

  mutable SharedMutex mu_;
  std::shared_ptr<const BuiltRoutes> built_ GUARDED_BY(mu_);
  std::shared_ptr<TLSManager> tls_mgr_ GUARDED_BY(mu_);
  std::map<int, int> held_ports_ GUARDED_BY(mu_);  // port -> holds
  Reach bound_reach_ GUARDED_BY(mu_) = Reach::kLoopback;
  ProxyHealth health_ GUARDED_BY(mu_);
  // The listeners, with their retry loops (the router's own threads, stopped
  // and joined by the destructor).
  std::unique_ptr<Listener> http_ GUARDED_BY(mu_) PT_GUARDED_BY(mu_);
  std::unique_ptr<Listener> https_ GUARDED_BY(mu_) PT_GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  WriterCondVar stop_cv_{mu_};  // the retry loops wait on it between attempts
  // Ready once the manager NewRouter started loading is in tls_mgr_ or has
  // failed; set before the router is shared, read-only afterwards.
  std::shared_future<void> tls_loaded_;
  std::jthread tls_loader_;  // joined first by the destructor
};

}  // namespace zentrova::router
