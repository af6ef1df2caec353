#pragma once

// The status document of GET /v1/status, which the desktop program's probe and
// both pages read.

#include <boost/json/object.hpp>

namespace zentrova::status {

// Keys in sorted order: build, cacheServers, daemon, databases, mailServers,
// preferences, router (listener health, once the router exists), sites,
// webServers. Reads the configuration through a snapshot;
// never fails.
boost::json::object Build();

}  // namespace zentrova::status
