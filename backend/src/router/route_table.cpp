/*
 * Turns a configuration into a host-to-backend route table plus a sorted model of sites and
 * servers, and picks the router's action for a request. BuildFromConfig fills both in one pass
 * over sites, then servers, then the localhost preference. Decide normalises the Host header,
 * checks it against the TLS server name, and then tries data endpoints, the table and the
 * dashboard in that order. Nothing here keeps state between calls: the table and model are passed
 * in by const reference, so both should come from the same build.
 */
#include "router/route_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "base/strings.h"
#include "lan/lan.h"
#include "ports/ports.h"
#include "router/ca.h"

namespace zentrova::router {

namespace {

// Port 0 stands for the default, 80. Other values pass through unchecked, so the caller filters
// out invalid ports before routing.
int64_t HttpPortOf(const config::WebServerInstance& web) {
  return web.ports.http == 0 ? int64_t{80} : web.ports.http;
}

std::string NameOr(std::string_view name, const std::string& id) {
  std::string trimmed(TrimSpace(name));
  return trimmed.empty() ? id : trimmed;
}

std::string PhpVersionOf(const config::PHPConfig& php) {
  return php.enabled ? std::string(TrimSpace(php.version)) : "";
}

IndexSite SiteEntry(const config::Site& site, const config::WebServerInstance& web,
                    std::vector<std::string> domains, std::string lan_url) {
  std::sort(domains.begin(), domains.end());
  IndexSite entry;
  entry.id = site.id;
  entry.name = site.name;
  // Copied before the list is moved away on the next line.
  entry.primary_domain = domains.front();
  entry.domains = std::move(domains);
  entry.root_path = site.path;
  entry.web_server_id = web.id;
  entry.web_server_label = NameOr(web.name, web.id);
  entry.web_server_type = ToLower(TrimSpace(web.type));
  entry.web_server_color = TrimSpace(web.color);
  entry.php_enabled = web.php.enabled;
  entry.php_version = PhpVersionOf(web.php);
  entry.http_port = HttpPortOf(web);
  entry.backend_url = "http://127.0.0.1:" + std::to_string(entry.http_port);
  entry.https_enabled = site.ssl.enabled;
  entry.force_https = site.ssl.enabled && site.ssl.force_https;
  entry.allow_directory_listing = site.allow_directory_listing;
  entry.url = (entry.https_enabled ? "https://" : "http://") + entry.primary_domain + "/";
  entry.lan_url = std::move(lan_url);
  return entry;
}

// The page's site order. It is no strict weak ordering (a named site, an
// unnamed one and another named one can each come before the next), which
// std::sort does not allow; an insertion sort gives an order for any input
// and the sorted one for consistent input. Site lists are short.
void SortSites(std::vector<IndexSite>& sites) {
  // Example of a cycle: "a" at z.test comes before "b" at c.test by name, "b" before an unnamed
  // site at m.test by domain, and that one before "a" by domain.
  auto before = [](const IndexSite& a, const IndexSite& b) {
    if (!a.name.empty() && !b.name.empty() && a.name != b.name) return a.name < b.name;
    return a.primary_domain < b.primary_domain;
  };
  for (size_t i = 1; i < sites.size(); ++i) {
    // j > 0 is tested first, so sites[j - 1] stays in range. Equal entries are not swapped and
    // keep their configuration order.
    for (size_t j = i; j > 0 && before(sites[j], sites[j - 1]); --j) {
      std::swap(sites[j], sites[j - 1]);
    }
  }
}

template <typename T>
void SortByName(std::vector<T>& list) {
  // Stable, so entries with the same name keep their configuration order.
  std::stable_sort(list.begin(), list.end(),
                   [](const T& a, const T& b) { return a.name < b.name; });
}

// What the stopped page calls a site: its name, else its first domain.
std::string SiteLabel(const config::Site& site, const std::vector<std::string>& domains) {
  std::string name(TrimSpace(site.name));
  return name.empty() ? domains.front() : name;
}

}  // namespace

bool HostRoute::operator==(const HostRoute& other) const {
  // Two null pages, or one shared page, match by pointer. If just one side is null, the pages
  // differ and neither pointer is dereferenced.
  const bool same_page =
      refused_page == other.refused_page ||
      (refused_page && other.refused_page && *refused_page == *other.refused_page);
  return port == other.port && upstream_host == other.upstream_host &&
         ssl_enabled == other.ssl_enabled && force_https == other.force_https &&
         tls_port_in_host == other.tls_port_in_host && https_address == other.https_address &&
         same_page;
}

std::string StoppedServerPage(std::string_view site, std::string_view server) {
  // This is a fmt format string: literal CSS braces must be doubled, and {0} and {1} are the site
  // and the server. fmt::runtime leaves the check to run time, so a single stray brace would
  // compile and then throw when a page is built.
  static constexpr std::string_view kPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{0} — web server stopped</title>
<style>body{{margin:0;font:16px/1.5 system-ui,sans-serif;background:#f4f5f7;color:#1d2330}}main{{max-width:560px;margin:12vh auto;padding:24px 28px;background:#fff;border-radius:8px;box-shadow:0 1px 4px rgba(0,0,0,.12)}}h1{{font-size:20px;margin:0 0 12px}}p{{margin:8px 0}}@media (prefers-color-scheme:dark){{body{{background:#11141c;color:#e6e8ee}}main{{background:#1b2030}}}}</style>
</head>
<body>
<main>
<h1>{0} is not running</h1>
<p>Its web server, <strong>{1}</strong>, is stopped.</p>
<p>Start it on the <strong>Web Servers</strong> page of Zentrova, then reload this page.</p>
</main>
</body>
</html>
)";
  // Escaping happens here, so callers pass plain text; text escaped beforehand would be escaped
  // twice.
  return fmt::format(fmt::runtime(kPage), EscapeHTML(site), EscapeHTML(server));
}

// Order matters because a later assignment to a host replaces an earlier one: the localhost and
// LAN address routes come last and win over a site that lists the same name. The site list must
// also be complete before sites are counted per server.
BuiltRoutes BuildFromConfig(const config::Config& doc, const std::optional<std::string>& lan_ip) {
  BuiltRoutes built;
  IndexModel& index = built.index;
  const bool lan = doc.preferences.lan.enabled;
  // From here on, an empty address means there is no LAN access, whether it is off or no address
  // is known.
  const std::string address = lan && lan_ip ? *lan_ip : "";
  index.lan_enabled = lan;
  index.lan_ip = address;

  // A web server whose port is not a TCP port gets no routes.
  std::map<std::string, const config::WebServerInstance*, std::less<>> servers;
  // The map points into doc, so it must not outlive this call. emplace keeps the first of two
  // servers with the same id.
  for (const auto& web : doc.web_servers) {
    if (web.ports.http == 0 || ports::IsValidPort(web.ports.http)) servers.emplace(web.id, &web);
  }

  for (const auto& site : doc.sites) {
    // Without this test, a site with no server could match a server whose id is empty.
    if (site.web_server_id.empty()) continue;
    auto server = servers.find(site.web_server_id);
    if (server == servers.end()) continue;
    const config::WebServerInstance& web = *server->second;
    const int64_t port = HttpPortOf(web);
    std::vector<std::string> domains;
    for (const auto& domain : site.domains) {
      // Keys get the same trimming and lower-casing as NormalizeHost, so that Decide's exact
      // lookup finds them.
      std::string key = ToLower(TrimSpace(domain));
      if (!key.empty()) domains.push_back(std::move(key));
    }
    if (domains.empty()) continue;
    // One page is shared by the site's domain routes and its LAN alias. SiteLabel runs before
    // SiteEntry sorts the domains, so an unnamed site is labelled with its first configured
    // non-blank domain.
    const auto page = std::make_shared<const std::string>(
        StoppedServerPage(SiteLabel(site, domains), NameOr(web.name, web.id)));
    const bool apache = EqualFold(TrimSpace(web.type), "apache");
    for (const std::string& key : domains) {
      // If two sites list the same domain, the later site gets the route. upstream_host stays
      // empty, which keeps the client's own Host.
      built.routes[key] = HostRoute{.port = port,
                                    .ssl_enabled = site.ssl.enabled,
                                    .force_https = site.ssl.enabled && site.ssl.force_https,
                                    .tls_port_in_host = apache,
                                    .refused_page = page,
                                    .https_address = apache && site.ssl.enabled};
    }
    std::string lan_url;
    if (!address.empty() && !site.domains.empty()) {
      // The alias comes from the first domain as configured, not from the filtered list; if that
      // one is blank, the site gets no alias.
      std::string first(TrimSpace(site.domains.front()));
      if (!first.empty()) {
        std::string alias = lan::WildcardDNSHost(first, address);
        // The three false values are ssl_enabled, force_https and tls_port_in_host, so the alias
        // is served over plain HTTP without a redirect even when the site forces HTTPS.
        built.routes[alias] = HostRoute{port, "", false, false, false, page};
        lan_url = "http://" + alias + "/";
      }
    }
    index.sites.push_back(SiteEntry(site, web, std::move(domains), std::move(lan_url)));
  }

  for (const auto& web : doc.web_servers) {
    IndexWebServer entry;
    entry.id = web.id;
    entry.name = NameOr(web.name, web.id);
    entry.type = ToLower(TrimSpace(web.type));
    entry.color = TrimSpace(web.color);
    entry.http_port = HttpPortOf(web);
    entry.php_enabled = web.php.enabled;
    entry.php_version = PhpVersionOf(web.php);
    // Counts indexed sites, so a site skipped above for lack of a usable domain is not included.
    entry.sites_count =
        std::count_if(index.sites.begin(), index.sites.end(),
                      [&](const IndexSite& s) { return s.web_server_id == web.id; });
    entry.mail_server_id = TrimSpace(web.mail_server_id);
    index.web_servers.push_back(std::move(entry));
  }
  for (const auto& mail : doc.mail_servers) {
    if (mail.http_port <= 0) continue;
    IndexMailServer entry;
    entry.id = mail.id;
    entry.name = NameOr(mail.name, mail.id);
    entry.color = TrimSpace(mail.color);
    entry.http_port = mail.http_port;
    entry.smtp_port = mail.smtp_port;
    const std::string port = std::to_string(mail.http_port);
    entry.url = "http://127.0.0.1:" + port + "/";
    if (!address.empty()) entry.lan_url = "http://" + address + ":" + port + "/";
    index.mail_servers.push_back(std::move(entry));
  }

  const auto& lh = doc.preferences.localhost;
  index.localhost.enabled = lh.enabled;
  index.localhost.path = TrimSpace(lh.path);
  index.localhost.web_server_id = TrimSpace(lh.web_server_id);
  if (lh.enabled) {
    // If no usable server has this id, no route is added here, and Decide can fall through to the
    // dashboard for "localhost".
    auto server = servers.find(TrimSpace(lh.web_server_id));
    if (server != servers.end()) {
      const config::WebServerInstance& web = *server->second;
      HostRoute route{HttpPortOf(web),
                      "localhost-zv",
                      false,
                      false,
                      false,
                      std::make_shared<const std::string>(
                          StoppedServerPage("localhost", NameOr(web.name, web.id)))};
      built.routes["localhost"] = route;
      if (!address.empty()) built.routes[address] = route;
    }
  }

  SortSites(index.sites);
  SortByName(index.web_servers);
  SortByName(index.mail_servers);
  return built;
}

// "A.test:8080" becomes "a.test" and "[::1]:443" becomes "::1".
std::string NormalizeHost(std::string_view host_header) {
  std::string_view host = host_header;
  // host:port, [v6]:port; anything else is taken whole.
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    // The length test guards the read after the bracket. For "[::1]:443" the bracket is at 4, so
    // the host is the 3 characters from 1.
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':') {
      host = host.substr(1, close - 1);
    }
  } else {
    auto colon = host.find(':');
    // A second colon means a bare IPv6 address such as "::1", which has no port to cut off.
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

namespace {

// The empty test keeps an empty host from matching an unknown LAN address. The comparison is
// exact, so host must already be normalised.
bool IsLanAddress(const IndexModel& index, std::string_view host) {
  return index.lan_enabled && !index.lan_ip.empty() && host == index.lan_ip;
}

}  // namespace

std::optional<std::string> RedirectPath(std::string_view target) {
  if (target.starts_with('/')) return std::string(target);
  // Absolute form: scheme "://" authority, then path and query.
  auto colon = target.find("://");
  // An empty target stops at the npos test, so target[0] is read only when a character exists. The
  // cast is needed because isalpha is undefined for negative char values.
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(target[0]))) {
    return std::nullopt;
  }
  for (char c : target.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
  }
  std::string_view rest = target.substr(colon + 3);
  rest = rest.substr(0, rest.find('#'));
  auto path = rest.find_first_of("/?");
  if (path == std::string_view::npos) return std::string("/");
  std::string out(rest.substr(path));
  if (out.front() == '?') out.insert(0, "/");
  return out;
}

bool ServesHostOverTLS(const IndexModel& index, std::string_view host,
                       std::string_view server_name) {
  const std::string name = ServerNameOf(server_name);
  if (name == "localhost") return IsLocalHost(host) || IsLanAddress(index, host);
  // Shortens the local view only; Decide still looks up the route with the host as normalised.
  if (host.ends_with('.')) host.remove_suffix(1);
  return host == name;
}

RouteDecision Decide(const RouteTable& routes, const IndexModel& index,
                     std::string_view host_header, std::string_view target, Scheme scheme,
                     std::string_view server_name) {
  RouteDecision d;
  d.host = NormalizeHost(host_header);
  // Comes before the endpoints and routes, so a mismatched host gets neither data nor a proxy
  // route over this connection.
  if (scheme == Scheme::kHttps && !ServesHostOverTLS(index, d.host, server_name)) {
    d.action = Action::kMisdirected;
    return d;
  }
  const bool local = IsLocalHost(d.host) || IsLanAddress(index, d.host);
  std::string_view path = target.substr(0, target.find('?'));
  path = TrimSpace(path);
  // Tested before the routes, so a custom localhost server cannot hide these two paths.
  if (local && (path == "/__zentrova/index.json" || path == "/__zentrova/status.json")) {
    d.action = Action::kDataEndpoint;
    return d;
  }
  if (auto it = routes.find(d.host); it != routes.end()) {
    // The scheme test prevents a redirect loop: the request that follows the redirect arrives over
    // HTTPS and is proxied.
    if (it->second.ssl_enabled && it->second.force_https && scheme == Scheme::kHttp) {
      auto path_and_query = RedirectPath(target);
      if (!path_and_query) {
        d.action = Action::kBadTarget;
        return d;
      }
      d.action = Action::kRedirect;
      d.location = "https://" + d.host + *path_and_query;
      return d;
    }
    d.action = Action::kProxy;
    // A copy, so the decision does not depend on the table's lifetime; the page text itself is
    // shared.
    d.route = it->second;
    return d;
  }
  d.action = local ? Action::kDashboard : Action::kUnknownHost;
  return d;
}

// The name is looked up as given, so it must already be lower case and without a port. "localhost"
// is accepted before the lookup because its built route has ssl_enabled false, or may not exist.
Status TLSOffered(const RouteTable& routes, std::string_view name) {
  if (name == "localhost") return {};
  auto it = routes.find(std::string(name));
  if (it != routes.end() && it->second.ssl_enabled) return {};
  return Fail(ErrorKind::kDenied, "router: TLS not offered for host " + std::string(name));
}

}  // namespace zentrova::router
