#pragma once

// The router's route table and its request dispatch, as plain values: which
// backend serves a host name, and what the router does with one request.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "config/records.h"

namespace zentrova::router {

// One route: the web server on 127.0.0.1:<port>.
struct HostRoute {
  int64_t port = 0;
  std::string upstream_host;  // Host sent upstream; empty: the client's own
  bool ssl_enabled = false;
  bool force_https = false;
  bool operator==(const HostRoute&) const = default;
};

// Host name (lower case) to route.
using RouteTable = std::unordered_map<std::string, HostRoute>;

// What the dashboard shows; built with the routes. The router itself reads
// only the LAN fields.
struct IndexModel {
  bool lan_enabled = false;
  std::string lan_ip;
};

struct BuiltRoutes {
  RouteTable routes;
  IndexModel index;
};

// The route table from a configuration copy: every domain of a site bound to
// an existing web server, the LAN alias of each routed site when LAN access
// is on and `lan_ip` is known, and "localhost" (and the LAN address) for the
// custom-localhost web server with the upstream Host "localhost-zv".
BuiltRoutes BuildFromConfig(const config::Config& doc, const std::optional<std::string>& lan_ip);

// The host part of a Host value (brackets of an IPv6 address removed),
// trimmed and lower-cased; no trailing dot is removed.
std::string NormalizeHost(std::string_view host_header);

// "localhost", "127.0.0.1" or "::1".
bool IsLocalHost(std::string_view host);

// How a request reached the router: plain on the HTTP port, or over TLS on
// the HTTPS port.
enum class Scheme { kHttp, kHttps };

enum class Action {
  kDataEndpoint,  // /__zentrova/index.json or status.json on a local name
  kRedirect,      // 301 to `location`
  kProxy,         // forward to `route`
  kDashboard,     // the dashboard page
  kUnknownHost,   // 502 "Zentrova router: unknown host <host>"
};

struct RouteDecision {
  Action action = Action::kUnknownHost;
  std::string host;      // the normalised host
  std::string location;  // kRedirect
  HostRoute route;       // kProxy
};

// The dispatch of one request, in the router's order: data endpoints on
// local names, a route (301 to HTTPS when forced and the request came in
// plain), the dashboard for other local names, else unknown host.
RouteDecision Decide(const RouteTable& routes, const IndexModel& index,
                     std::string_view host_header, std::string_view target, Scheme scheme);

// The name a TLS client asked for: trimmed, lower-cased, one trailing dot
// removed; "localhost" when it sent none.
std::string ServerNameOf(std::string_view sni);

// Only hosts with an HTTPS site (and localhost) are offered TLS; the error is
// "router: TLS not offered for host <name>".
Status TLSOffered(const RouteTable& routes, std::string_view name);

}  // namespace zentrova::router
