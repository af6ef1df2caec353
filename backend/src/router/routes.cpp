/*
 * Turns the configuration into a table from host name to local web server and decides from it what
 * happens to each request. BuildFromConfig fills the table with lower-case keys, and Decide
 * normalises the Host value the same way before its lookup. For TLS, ServerNameOf prepares the
 * client's name and TLSOffered checks it against the same table. The functions share no state: the
 * table and index are passed in.
 */
#include "router/routes.h"

#include <map>

#include "base/strings.h"
#include "lan/lan.h"
#include "ports/ports.h"

namespace zentrova::router {

BuiltRoutes BuildFromConfig(const config::Config& doc, const std::optional<std::string>& lan_ip) {
  BuiltRoutes built;
  const bool lan = doc.preferences.lan.enabled;
  // Empty when LAN access is off or the address is unknown, so one test on it covers both cases
  // below.
  const std::string address = lan && lan_ip ? *lan_ip : "";
  built.index.lan_enabled = lan;
  built.index.lan_ip = address;

  // A web server whose port is not a TCP port gets no routes.
  std::map<std::string, const config::WebServerInstance*, std::less<>> servers;
  for (const auto& web : doc.web_servers) {
    // Port 0 is accepted and means 80. For a repeated id emplace keeps the first server. The map
    // points into `doc`, so it must not outlive this call.
    if (web.ports.http == 0 || ports::IsValidPort(web.ports.http)) servers.emplace(web.id, &web);
  }
  auto port_of = [](const config::WebServerInstance& web) {
    return web.ports.http == 0 ? int64_t{80} : web.ports.http;
  };

  for (const auto& site : doc.sites) {
    if (site.web_server_id.empty()) continue;
    auto server = servers.find(site.web_server_id);
    if (server == servers.end()) continue;
    const int64_t port = port_of(*server->second);
    bool routed = false;
    for (const auto& domain : site.domains) {
      std::string key = ToLower(TrimSpace(domain));
      if (key.empty()) continue;
      // Assignment overwrites, so when two sites claim a domain the later one wins.
      built.routes[key] =
          HostRoute{port, "", site.ssl.enabled, site.ssl.enabled && site.ssl.force_https};
      routed = true;
    }
    if (!routed) continue;
    // Only the first domain gets a LAN alias, and it is served without TLS or a redirect.
    if (!address.empty() && !site.domains.empty()) {
      std::string first(TrimSpace(site.domains.front()));
      if (!first.empty())
        built.routes[lan::WildcardDNSHost(first, address)] = HostRoute{port, "", false, false};
    }
  }

  const auto& lh = doc.preferences.localhost;
  if (lh.enabled) {
    auto server = servers.find(TrimSpace(lh.web_server_id));
    if (server != servers.end()) {
      HostRoute route{port_of(*server->second), "localhost-zv", false, false};
      // Runs after the sites, so it replaces a site's own "localhost" route.
      built.routes["localhost"] = route;
      if (!address.empty()) built.routes[address] = route;
    }
  }
  return built;
}

std::string NormalizeHost(std::string_view host_header) {
  std::string_view host = host_header;
  // host:port, [v6]:port; anything else is taken whole.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':') {
      // "[::1]:443" becomes "::1".
      host = host.substr(1, close - 1);
    }
  } else {
    auto colon = host.find(':');
    // A single colon marks a port: "a.test:8080" becomes "a.test", while "::1" has more and stays
    // whole.
    if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos) {
      host = host.substr(0, colon);
    }
  }
  return ToLower(TrimSpace(host));
}

bool IsLocalHost(std::string_view host) {
  std::string h = ToLower(TrimSpace(host));
  return h == "localhost" || h == "127.0.0.1" || h == "::1";
}

RouteDecision Decide(const RouteTable& routes, const IndexModel& index,
                     std::string_view host_header, std::string_view target, Scheme scheme) {
  RouteDecision d;
  d.host = NormalizeHost(host_header);
  const bool local =
      IsLocalHost(d.host) || (index.lan_enabled && !index.lan_ip.empty() && d.host == index.lan_ip);
  std::string_view path = target.substr(0, target.find('?'));
  path = TrimSpace(path);
  // Tested before the routes, so a custom "localhost" route cannot hide the data endpoints.
  if (local && (path == "/__zentrova/index.json" || path == "/__zentrova/status.json")) {
    d.action = Action::kDataEndpoint;
    return d;
  }
  if (auto it = routes.find(d.host); it != routes.end()) {
    // Requests that came over TLS pass on to the proxy; redirecting them too would loop.
    if (it->second.ssl_enabled && it->second.force_https && scheme == Scheme::kHttp) {
      d.action = Action::kRedirect;
      d.location = "https://" + d.host + std::string(target);
      return d;
    }
    d.action = Action::kProxy;
    d.route = it->second;
    return d;
  }
  d.action = local ? Action::kDashboard : Action::kUnknownHost;
  return d;
}

std::string ServerNameOf(std::string_view sni) {
  std::string name = ToLower(TrimSpace(sni));
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name.empty() ? "localhost" : name;
}

Status TLSOffered(const RouteTable& routes, std::string_view name) {
  // Accepted without a route, which also covers clients that sent no name.
  if (name == "localhost") return {};
  auto it = routes.find(std::string(name));
  if (it != routes.end() && it->second.ssl_enabled) return {};
  return Fail(ErrorKind::kDenied, "router: TLS not offered for host " + std::string(name));
}

}  // namespace zentrova::router
