#pragma once

// What other packages may ask of the agent's reverse proxy without linking
// it: reload the routes after a configuration change, and read the health
// of its two listeners. The router implements it; the agent's entry hands
// its one router to the routes that need it.

#include <boost/json/object.hpp>
#include <memory>
#include <string>

#include "config/records.h"

namespace zentrova::proxyctl {

struct ListenerHealth {
  bool ok = false;
  std::string blocked_process;
  int blocked_pid = 0;
  std::string error;
};

struct ProxyHealth {
  ListenerHealth http;
  ListenerHealth https;
};

// {"http":{"ok":...,"blockedProcess":...,"blockedPid":...,"error":...},"https":...}
// with the three last keys left out when empty.
boost::json::object ToJson(const ProxyHealth& health);

// Every member may be called from any thread.
class ProxyControl {
 public:
  virtual ~ProxyControl() = default;

  // Rebuilds the routes from `doc`, brings certificates up to date and
  // rebinds when the LAN setting changed; returns when that is done. Calls
  // are serialised.
  virtual void Reload(const config::Config& doc) = 0;

  // The listeners as they are now.
  virtual ProxyHealth Health() const = 0;

  // Lets go of every idle connection kept to a web server, after one reread
  // its files: an old worker waiting on a kept connection would answer its
  // next request from the old ones. Requests forwarded after this returns
  // go over new connections; the old ones are closed as their threads next
  // look at them.
  virtual void ForgetIdleConnections() = 0;

  // Holds the requests for the server on `port` while it moves to another
  // port: from now until the returned handle is let go, requests routed to
  // `port` wait (a bounded time) and then go where the routes send them,
  // so a request that arrives between the server's stop on the old port
  // and the Reload naming the new one reaches the server on the new port
  // (or on the old one again, when the move fails) instead of failing.
  // The holder lets go after that Reload. Default: no hold (null).
  virtual std::shared_ptr<void> HoldPort(int port) {
    (void)port;
    return nullptr;
  }
};

}  // namespace zentrova::proxyctl
