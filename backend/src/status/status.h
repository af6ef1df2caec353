#pragma once

// The status document of GET /v1/status, which the desktop program's probe and
// both pages read.

#include <boost/json/object.hpp>

#include "proxyctl/proxy_control.h"

namespace zentrova::status {

// Keys in sorted order: build, cacheServers, daemon, databases, mailServers,
// preferences, router (the listener health of `proxy`, left out when it is
// null), sites, webServers. Reads the configuration through a snapshot;
// never fails.
boost::json::object Build(const proxyctl::ProxyControl* proxy);

}  // namespace zentrova::status
