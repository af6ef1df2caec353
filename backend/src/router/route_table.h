#pragma once

// The router's route table and its request dispatch, as plain values: which
// backend serves a host name, and what the router does with one request.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "config/records.h"

namespace zentrova::router {

// One route: the web server on 127.0.0.1:<port>.
struct HostRoute {
  int64_t port = 0;
  std::string upstream_host;  // Host sent upstream; empty: the client's own
  bool ssl_enabled = false;
  bool force_https = false;
  // The server takes the request's port from its Host (Apache, and so its
  // PHP's SERVER_PORT): a forwarded HTTPS request's Host names port 443.
  bool tls_port_in_host = false;
  // The page answered when the server does not run (StoppedServerPage);
  // null for none. Compared by its text.
  std::shared_ptr<const std::string> refused_page;
  // The server takes the requests that came over HTTPS on its
  // forwarded-HTTPS address (kForwardedHttpsAddress): Apache, for a site
  // with HTTPS.
  bool https_address = false;
  bool operator==(const HostRoute& other) const;
};

// Host name (lower case) to route.
using RouteTable = std::unordered_map<std::string, HostRoute>;

// The dashboard's model, built with the routes (see dashboard.h for its JSON
// form: the field names in camelCase, unless a comment names the key). The
// router itself reads only the LAN fields.

// The custom-localhost preference as configured.
struct IndexLocalhost {
  bool enabled = false;
  std::string path;           // trimmed
  std::string web_server_id;  // "webServerID", trimmed
  std::string url = "http://localhost/";
  bool operator==(const IndexLocalhost&) const = default;
};

// A site that received at least one route.
struct IndexSite {
  std::string id;
  std::string name;                  // as stored
  std::vector<std::string> domains;  // non-blank, trimmed, lower-cased, in byte order
  std::string primary_domain;        // domains.front()
  std::string root_path;             // "rootPath": the site's path as stored
  std::string web_server_id;         // "webServerID"
  std::string web_server_label;      // the server's trimmed name, else its id
  std::string web_server_type;       // trimmed, lower-cased
  std::string web_server_color;      // trimmed
  bool php_enabled = false;
  std::string php_version;  // trimmed; empty when PHP is off
  int64_t http_port = 0;    // the server's port, 80 for 0
  std::string backend_url;  // "backendURL": "http://127.0.0.1:<port>"
  bool https_enabled = false;
  bool force_https = false;
  bool allow_directory_listing = false;
  std::string url;      // "http[s]://<primary domain>/"
  std::string lan_url;  // "lanURL": "http://<LAN alias>/"; empty without one
  bool operator==(const IndexSite&) const = default;
};

// Every web server of the configuration.
struct IndexWebServer {
  std::string id;
  std::string name;   // trimmed, else the id
  std::string type;   // trimmed, lower-cased
  std::string color;  // trimmed
  int64_t http_port = 0;
  bool php_enabled = false;
  std::string php_version;     // trimmed; empty when PHP is off
  int64_t sites_count = 0;     // entries of IndexModel::sites on this server
  std::string mail_server_id;  // "mailServerId", trimmed; left out when empty
  bool operator==(const IndexWebServer&) const = default;
};

// A mail server with an HTTP port above 0.
struct IndexMailServer {
  std::string id;
  std::string name;   // trimmed, else the id
  std::string color;  // trimmed
  int64_t http_port = 0;
  int64_t smtp_port = 0;
  std::string url;      // "http://127.0.0.1:<http port>/"
  std::string lan_url;  // "lanURL": "http://<LAN address>:<http port>/"; empty without LAN
  bool operator==(const IndexMailServer&) const = default;
};

// Lists in the page's order: sites by name when both names are set and
// differ, else by primary domain; web and mail servers by name; all by bytes.
struct IndexModel {
  std::string version = "1";
  IndexLocalhost localhost;
  std::vector<IndexSite> sites;
  std::vector<IndexWebServer> web_servers;
  std::vector<IndexMailServer> mail_servers;
  bool lan_enabled = false;
  std::string lan_ip;  // "lanIP": the detected address while LAN is on; else empty
  bool operator==(const IndexModel&) const = default;
};

struct BuiltRoutes {
  RouteTable routes;
  IndexModel index;
};

// The route table from a configuration copy: every domain of a site bound to
// an existing web server, the LAN alias of each routed site when LAN access
// is on and `lan_ip` is known, and "localhost" (and the LAN address) for the
// custom-localhost web server with the upstream Host "localhost-zv". Each
// route carries the page for its server being stopped, made once per site
// here (StoppedServerPage). The dashboard model comes from the same pass:
// the routed sites, every web server, the mail servers with an HTTP port,
// sorted.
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
  kUnknownHost,   // 404 "Zentrova router: unknown host <host>"
  kMisdirected,   // 421: over TLS, a host the connection's certificate is not for
  kBadTarget,     // 400: a redirect from a target that is no path
};

struct RouteDecision {
  Action action = Action::kUnknownHost;
  std::string host;      // the normalised host
  std::string location;  // kRedirect
  HostRoute route;       // kProxy
};

// The dispatch of one request, in the router's order: over TLS, a host the
// connection's certificate was not chosen for is misdirected (see
// ServesHostOverTLS); then data endpoints on local names, a route (301 to
// HTTPS when forced and the request came in plain), the dashboard for other
// local names, else unknown host. `server_name` is the TLS client's server
// name as sent (ignored for plain requests).
//
// The redirect's Location is "https://" + the normalised host + the target's
// path and query: an origin-form target ("/...") as it is, an absolute-form
// one ("http://other/p?q") by its path and query only ("/p?q", "/" when it
// has no path). Any other target ("@evil.test/", "*") is kBadTarget, so the
// Location can never name another host.
RouteDecision Decide(const RouteTable& routes, const IndexModel& index,
                     std::string_view host_header, std::string_view target, Scheme scheme,
                     std::string_view server_name = {});

// The path and query of a request target for a redirect (see Decide);
// nullopt for a target that is neither origin-form nor absolute-form.
std::optional<std::string> RedirectPath(std::string_view target);

// Whether a request for `host` (normalised) may be served on a TLS
// connection whose client named `server_name`: the host must be the name the
// certificate was chosen for (ca.h's ServerNameOf, one trailing dot of the host
// ignored); a connection with the localhost certificate (server name
// "localhost" or none) serves only the local names (localhost, 127.0.0.1,
// ::1, and the LAN address while LAN access is on). Otherwise a site without
// HTTPS, or another site, would be served under a certificate that is not
// its own.
bool ServesHostOverTLS(const IndexModel& index, std::string_view host,
                       std::string_view server_name);

// The HTML page for a request to a site whose web server is stopped: it
// names the site and the server (both escaped), says the server is stopped
// and that it starts from the Web Servers page of Zentrova.
std::string StoppedServerPage(std::string_view site, std::string_view server);

// Only hosts with an HTTPS site (and localhost) are offered TLS; the error is
// "router: TLS not offered for host <name>".
Status TLSOffered(const RouteTable& routes, std::string_view name);

}  // namespace zentrova::router
