#pragma once

// The agent's one reverse proxy: ports 80 and 443, routes built from the
// configuration, listeners that keep retrying a busy port and report who
// holds it, certificates chosen per server name.

#include <boost/json/object.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/records.h"
#include "router/proxy.h"
#include "router/routes.h"
#include "router/tls_manager.h"

namespace zentrova::router {

struct TlsCallbackState;

struct ListenerHealth {
  bool ok = false;
  std::string blocked_process;
  int blocked_pid = 0;
  std::string error;
};

struct RouterHealth {
  ListenerHealth http;
  ListenerHealth https;
};

// {"http":{"ok":...,"blockedProcess":...,"blockedPid":...,"error":...},"https":...}
// with the three last keys left out when empty.
boost::json::object ToJson(const RouterHealth& health);

struct RouterOptions {
  int http_port = 80;
  int https_port = 443;
  int bind_attempts = 4;
  std::chrono::milliseconds bind_interval{500};
  std::chrono::milliseconds retry_interval{std::chrono::seconds(5)};
  ProxyOptions proxy;
  TLSManagerOptions tls;
  // Answers /__zentrova/index.json and /__zentrova/status.json on the local
  // names, and the dashboard page; the dashboard fills these in.
  std::function<LocalResponse(const IndexModel&, std::string_view path)> data_endpoint;
  std::function<LocalResponse(const IndexModel&)> dashboard;
};

class Router {
 public:
  // Builds routes and the certificate manager (without one, HTTPS stays down
  // and every Reload tries again). Binds nothing.
  static std::shared_ptr<Router> NewRouter(const config::Config& doc, RouterOptions options = {});
  ~Router();

  // Binds the ports that need it (first bind: up to 4 attempts 500 ms apart,
  // both ports at once) and returns when those attempts have ended; a port
  // that stays busy is retried every 5 s in the background.
  void StartListeners(const config::Config& doc);

  // Rebuilds routes, brings certificates up to date and rebinds when the LAN
  // setting changed. Calls are serialised.
  void Reload(const config::Config& doc);

  RouterHealth Health() const;

  // The answer to one request head (used by both listeners).
  Decision Route(const RequestHead& head) const;

 private:
  struct Listener;
  explicit Router(RouterOptions options);
  void Rebuild(const config::Config& doc);
  void BindPort(bool https);
  void Serve(bool https, ListenSocket socket, std::shared_ptr<boost::asio::ssl::context> tls,
             bool recovered);
  std::string BindHost() const;
  void RecordListenFailure(bool https, int port, const std::string& error);
  void StartRetryLoop(bool https);
  std::shared_ptr<boost::asio::ssl::context> TLSConfig();
  Listener& ListenerOf(bool https);

  const RouterOptions options_;
  ProxyEngine engine_;
  std::mutex reload_mu_;  // one Reload at a time

  mutable std::shared_mutex mu_;
  std::shared_ptr<const BuiltRoutes> built_;  // guarded by mu_
  std::shared_ptr<TLSManager> tls_mgr_;       // guarded by mu_
  bool bound_lan_ = false;                    // guarded by mu_
  RouterHealth health_;                       // guarded by mu_
  std::unique_ptr<Listener> http_, https_;    // guarded by mu_ (the pointers' targets too)
  bool stopping_ = false;                     // guarded by mu_
  std::condition_variable_any stop_cv_;
  std::vector<std::thread> retry_threads_;  // guarded by mu_
};

// The process-wide router, set once at start-up; empty before.
std::shared_ptr<Router> Current();
void SetCurrent(std::shared_ptr<Router> router);

}  // namespace zentrova::router
