/*
 * Checks how a configuration becomes a table of routes by host name, and how that table then
 * settles requests and TLS handshakes. Doc assembles a sample configuration with Site,
 * BuildFromConfig turns it and an optional LAN address into routes and a dashboard index, and
 * Decide and TLSOffered are then asked about hosts against that result. The functions are called
 * directly, with no listener or web server running. Tests build their own configuration, so one
 * can change its copy without affecting another.
 */
#include "router/route_table.h"

#include <gtest/gtest.h>

#include "router/ca.h"

namespace zentrova::router {
namespace {

// Leaves the site's name unset, so the expected stopped pages below use the first domain, as in
// Page("blog.test", "web-a").
config::Site Site(std::string id, std::vector<std::string> domains, std::string web, bool ssl,
                  bool force) {
  config::Site s;
  s.id = std::move(id);
  s.domains = std::move(domains);
  s.web_server_id = std::move(web);
  s.ssl = {ssl, force};
  return s;
}

// Allocates a new string on each call, so a route that equals an expected one built from this
// matches by the page's text, not by its pointer.
std::shared_ptr<const std::string> Page(std::string_view site, std::string_view server) {
  return std::make_shared<const std::string>(StoppedServerPage(site, server));
}

// The values are deliberately untidy: mixed case, padded names and ids, a blank domain, and a site
// whose server "web-x" does not exist. Tests that expect clean routes from this rely on the
// builder to normalize them.
config::Config Doc(bool lan, bool custom_localhost) {
  config::Config doc;
  config::WebServerInstance a, b;
  a.id = "web-a";
  a.type = "nginx";
  a.ports.http = 8080;
  b.id = "web-b";
  b.type = " Apache ";
  // Zero stands for an unset port: the routes to web-b are expected on port 80.
  b.ports.http = 0;
  doc.web_servers = {a, b};
  doc.sites = {
      Site("s1", {"Blog.test", " www.blog.test "}, "web-a", true, true),
      Site("s2", {"shop.test"}, "web-b", true, false),
      Site("s3", {"plain.test"}, "web-a", false, true),
      Site("s4", {"orphan.test"}, "web-x", true, true),
      Site("s5", {" "}, "web-a", false, false),
      Site("s6", {"blog.test"}, "web-b", false, false),  // a later site's route stands
  };
  // Drops s6, so blog.test belongs to s1 alone and keeps port 8080. The duplicate-domain check
  // adds such a site back itself.
  doc.sites.pop_back();
  doc.preferences.lan.enabled = lan;
  doc.preferences.localhost = {custom_localhost, "/srv/app", " web-b "};
  return doc;
}

TEST(BuildFromConfigTest, RoutesOfSitesLanAliasesAndCustomLocalhost) {
  auto built = BuildFromConfig(Doc(true, true), std::string("192.168.1.20"));
  const auto& r = built.routes;
  // Each route carries the page for its site's server being stopped.
  const auto blog = Page("blog.test", "web-a");
  EXPECT_EQ(r.at("blog.test"), (HostRoute{8080, "", true, true, false, blog}));
  EXPECT_EQ(r.at("www.blog.test"), (HostRoute{8080, "", true, true, false, blog}));
  // Compares the pointers themselves, unlike the route comparisons above: both domains of s1 must
  // share one page object.
  EXPECT_EQ(r.at("blog.test").refused_page, r.at("www.blog.test").refused_page) << "one per site";
  // Apache takes the request's port from the Host, and the HTTPS requests
  // of a site with HTTPS on its forwarded-HTTPS address: its routes say so.
  EXPECT_EQ(r.at("shop.test"),
            (HostRoute{80, "", true, false, true, Page("shop.test", "web-b"), true}));
  EXPECT_EQ(r.at("plain.test"),
            (HostRoute{8080, "", false, false, false, Page("plain.test", "web-a")}))
      << "forced without HTTPS";
  EXPECT_EQ(r.count("orphan.test"), 0u);
  // The alias is blog.test and the LAN address with their dots turned into dashes, placed under
  // nip.io. HTTPS and its forcing are both off here although s1 has them on, so the alias is
  // proxied over plain HTTP instead of being redirected.
  EXPECT_EQ(r.at("blog-test.192-168-1-20.nip.io"),
            (HostRoute{8080, "", false, false, false, blog}));
  const auto local = Page("localhost", "web-b");
  EXPECT_EQ(r.at("localhost"), (HostRoute{80, "localhost-zv", false, false, false, local}));
  EXPECT_EQ(r.at("192.168.1.20"), (HostRoute{80, "localhost-zv", false, false, false, local}));
  // Differs from the route just matched in its page alone, which proves that route equality takes
  // the page into account.
  EXPECT_NE(r.at("localhost"), (HostRoute{80, "localhost-zv", false, false, false, blog}));
  // The loopback addresses get no route even with a custom localhost, which leaves them free to
  // reach the dashboard.
  EXPECT_EQ(r.count("127.0.0.1"), 0u);
  EXPECT_EQ(r.count("::1"), 0u);
  EXPECT_TRUE(built.index.lan_enabled);
  EXPECT_EQ(built.index.lan_ip, "192.168.1.20");

  // A later site claiming the same domain, whatever its letter case, replaces the earlier route:
  // blog.test moves from s1's 8080 to web-b's 80.
  auto later = Doc(false, false);
  later.sites.push_back(Site("s6", {"BLOG.test"}, "web-b", false, false));
  EXPECT_EQ(BuildFromConfig(later, std::nullopt).routes.at("blog.test").port, 80);
}

TEST(BuildFromConfigTest, AWebServerWhosePortIsNoTcpPortGetsNoRoutes) {
  // 65536 is the first value above the TCP range. Narrowed to 16 bits, 70000 would pass as port
  // 4464, so the range has to be checked on the wide value.
  for (int64_t port : {int64_t{70000}, int64_t{65536}, int64_t{-1}}) {
    config::Config doc;
    config::WebServerInstance web;
    web.id = "web-a";
    web.ports.http = port;
    doc.web_servers = {web};
    doc.sites = {Site("s1", {"blog.test"}, "web-a", false, false)};
    doc.preferences.localhost = {true, "/srv/app", "web-a"};
    // Empty means that the custom localhost route is dropped along with the site's.
    EXPECT_TRUE(BuildFromConfig(doc, std::nullopt).routes.empty()) << port;
  }
}

TEST(NormalizeHostTest, Table) {
  // Brackets go only together with a port: "[::1]:80" gives "::1" but "[::1]" stays as it is. A
  // bare "::1" must not lose its last group as if it were a port, and a trailing dot is kept here,
  // while ServerNameOf removes it.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"Blog.TEST:8080", "blog.test"}, {"[::1]:80", "::1"},       {"[::1]", "[::1]"},
               {" Shop.test ", "shop.test"},    {"a.test.", "a.test."},    {"::1", "::1"},
               {"127.0.0.1:443", "127.0.0.1"},  {"localhost", "localhost"}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeHost(c.in), c.want) << c.in;
}

TEST(DecideTest, DispatchOrder) {
  auto with_localhost = BuildFromConfig(Doc(true, true), std::string("192.168.1.20"));
  auto plain = BuildFromConfig(Doc(false, false), std::nullopt);
  struct Case {
    const char* name;
    // Points at one of the two locals above, which must outlive the table.
    const BuiltRoutes* built;
    std::string host, target;
    Scheme scheme;
    Action want;
    std::string location;
    std::string server_name = "";  // of the TLS connection
  } cases[] = {
      {"forced https redirect", &plain, "Blog.test:8080", "/a?b=1", Scheme::kHttp,
       Action::kRedirect, "https://blog.test/a?b=1"},
      {"forced over tls proxies", &plain, "blog.test", "/", Scheme::kHttps, Action::kProxy, "",
       "blog.test"},
      {"https not forced", &plain, "shop.test", "/", Scheme::kHttp, Action::kProxy, ""},
      {"forced without https", &plain, "plain.test", "/", Scheme::kHttp, Action::kProxy, ""},
      {"unknown host", &plain, "nope.test", "/", Scheme::kHttp, Action::kUnknownHost, ""},
      {"orphan site", &plain, "orphan.test", "/", Scheme::kHttp, Action::kUnknownHost, ""},
      {"dashboard localhost", &plain, "localhost:80", "/", Scheme::kHttp, Action::kDashboard, ""},
      {"dashboard v6", &plain, "[::1]:80", "/", Scheme::kHttp, Action::kDashboard, ""},
      {"data on 127.0.0.1", &plain, "127.0.0.1", "/__zentrova/status.json", Scheme::kHttp,
       Action::kDataEndpoint, ""},
      {"data with query", &plain, "localhost", "/__zentrova/index.json?x=1", Scheme::kHttp,
       Action::kDataEndpoint, ""},
      {"data path on a site", &plain, "shop.test", "/__zentrova/index.json", Scheme::kHttp,
       Action::kProxy, ""},
      {"custom localhost", &with_localhost, "localhost", "/", Scheme::kHttp, Action::kProxy, ""},
      {"custom localhost keeps data", &with_localhost, "localhost", "/__zentrova/status.json",
       Scheme::kHttp, Action::kDataEndpoint, ""},
      {"127.0.0.1 keeps dashboard", &with_localhost, "127.0.0.1", "/", Scheme::kHttp,
       Action::kDashboard, ""},
      {"lan address to custom localhost", &with_localhost, "192.168.1.20", "/", Scheme::kHttp,
       Action::kProxy, ""},
      {"lan alias", &with_localhost, "blog-test.192-168-1-20.nip.io", "/", Scheme::kHttp,
       Action::kProxy, ""},
      {"lan address is not local without lan", &plain, "192.168.1.20", "/", Scheme::kHttp,
       Action::kUnknownHost, ""},
  };
  // The location is compared for every case, so an action other than a redirect must leave it
  // empty.
  for (const auto& c : cases) {
    RouteDecision d =
        Decide(c.built->routes, c.built->index, c.host, c.target, c.scheme, c.server_name);
    EXPECT_EQ(d.action, c.want) << c.name;
    EXPECT_EQ(d.location, c.location) << c.name;
  }
  // The table does not look at the chosen route, so this checks that the decision carries its
  // upstream host. Router::Route forwards that name and rewrites Location headers when it is not
  // empty.
  EXPECT_EQ(Decide(with_localhost.routes, with_localhost.index, "localhost", "/", Scheme::kHttp)
                .route.upstream_host,
            "localhost-zv");
}

TEST(TlsGateTest, OnlyHttpsSitesAndLocalhost) {
  auto built = BuildFromConfig(Doc(true, true), std::string("192.168.1.20"));
  EXPECT_EQ(ServerNameOf(" Blog.Test. "), "blog.test");
  EXPECT_EQ(ServerNameOf(""), "localhost");
  EXPECT_TRUE(TLSOffered(built.routes, "blog.test"));
  // Localhost is offered TLS although its route has HTTPS off, so this cannot rest on the route's
  // flag alone.
  EXPECT_TRUE(TLSOffered(built.routes, "localhost"));
  EXPECT_EQ(TLSOffered(built.routes, "plain.test").error().message(),
            "router: TLS not offered for host plain.test");
  // Refused because the alias route has HTTPS off, even though blog.test itself is offered TLS.
  EXPECT_FALSE(TLSOffered(built.routes, "blog-test.192-168-1-20.nip.io"));
  EXPECT_FALSE(TLSOffered(built.routes, "nope.test"));
}

// The stopped page names a site by its name (else its first domain) and its
// server by its name (else its id), escaped.
TEST(BuildFromConfigTest, StoppedPageNamesSiteAndServer) {
  config::Config doc = Doc(false, false);
  doc.web_servers[0].name = " Main \"nginx\" ";
  doc.sites[0].name = "Blog <dev> & co";
  const auto built = BuildFromConfig(doc, std::nullopt);
  // Refers to a string owned by the route table, so built has to stay alive while page is used.
  const std::string& page = *built.routes.at("www.blog.test").refused_page;
  // StoppedServerPage takes raw names and escapes them itself; escaping them beforehand would do
  // it twice. The server's name arrives trimmed.
  EXPECT_EQ(page, StoppedServerPage("Blog <dev> & co", "Main \"nginx\""));
  for (const char* want :
       {"<title>Blog &lt;dev&gt; &amp; co \u2014 web server stopped</title>",
        "<h1>Blog &lt;dev&gt; &amp; co is not running</h1>",
        "<p>Its web server, <strong>Main &#34;nginx&#34;</strong>, is stopped.</p>",
        "<p>Start it on the <strong>Web Servers</strong> page of Zentrova, then reload this "
        "page.</p>"}) {
    EXPECT_NE(page.find(want), std::string::npos) << want << "\n" << page;
  }
  EXPECT_EQ(page.find("<dev>"), std::string::npos);
}

}  // namespace
}  // namespace zentrova::router
