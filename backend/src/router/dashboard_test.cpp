/*
 * Checks the router's own pages from both ends. Document() goes through BuildFromConfig to pin how
 * a configuration becomes an IndexModel, and models, built that way or by hand in WithSites, go
 * through IndexJSON, ServeZentrovaData, ServeIndex and MailServersSectionHTML to pin the bytes
 * sent out. Page checks look for exact HTML fragments with Has and Count, so a change of spacing,
 * attribute order or wording in the rendering has to be made here too. Tests that build the model
 * from a configuration or render the whole page use DashboardTest, whose SetUp fixes the
 * environment first; the colour and mail section tests run without it.
 */
#include "router/dashboard.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

namespace zentrova::router {
namespace {

// Counts matches that do not overlap, as each search resumes behind the last match. The needle
// must not be empty: the position would never advance and the loop never end.
size_t Count(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

bool Has(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// Gives the first header whose name matches exactly, case included. A missing header and one with
// an empty value both come back as "", so compare with a non-empty value to prove that a header is
// there.
std::string Header(const LocalResponse& res, std::string_view name) {
  for (const auto& [k, v] : res.headers) {
    if (k == name) return v;
  }
  return "";
}

// The environment the rendering reads: the product site and the alias domain.
class DashboardTest : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. The expected docs links carry this site URL and the
  // expected LAN links end in nip.io, so values from the developer's shell must not leak in: the 1
  // makes setenv replace an existing value. Nothing restores the variables afterwards.
  void SetUp() override {
    ::setenv("ZENTROVA_SITE_URL", "https://www.zentrova.example", 1);
    ::unsetenv("ZENTROVA_WILDCARD_DNS_DOMAIN");
  }
};

// Fills just the fields that each test site needs; path, ssl and directory listing keep their
// defaults until the caller sets them.
config::Site Site(std::string id, std::string name, std::vector<std::string> domains,
                  std::string web) {
  config::Site s;
  s.id = std::move(id);
  s.name = std::move(name);
  s.domains = std::move(domains);
  s.web_server_id = std::move(web);
  return s;
}

// The input of the model tests, made irregular on purpose: padded values, mixed case, blank names,
// and entries that must not reach the model. The expectations in ModelFromTheConfiguration depend
// on nearly every value here, so change both together.
config::Config Document() {
  config::Config doc;
  config::WebServerInstance beta, plain, idle;
  // The padding on this server's values must be gone in the model, and its type is expected in
  // lower case too: " Nginx " becomes "nginx". Its HTTP port is left unset, and the model is
  // expected to say 80.
  beta.id = "web-b";
  beta.name = " Beta ";
  beta.type = " Nginx ";
  beta.color = " #fff ";
  beta.mail_server_id = " mail-1 ";
  beta.php = {.enabled = true, .version = " 8.2 "};
  // Has no name, so its id "web-a" is expected as its label, both in the server list and on its
  // sites.
  plain.id = "web-a";
  plain.type = "apache";
  plain.color = "#123456";
  plain.ports.http = 8081;
  // A version with PHP switched off: the model is expected to drop "8.1" and carry an empty
  // version.
  plain.php = {.enabled = false, .version = "8.1"};
  // No site refers to this server; it must still be listed, with a site count of 0.
  idle.id = "web-c";
  idle.name = "Gamma";
  idle.ports.http = 9000;
  doc.web_servers = {beta, plain, idle};

  auto zeta = Site("s1", "Zeta", {"Zeta.test", " WWW.zeta.test ", " "}, "web-b");
  zeta.path = "/srv/zeta";
  zeta.ssl = {true, true};
  zeta.allow_directory_listing = true;
  auto forced_plain = Site("s5", "Mid", {"c.test"}, "web-a");
  forced_plain.ssl = {false, true};
  // Of these six, s2, s5 and s1 are expected in the model, in that order. A site without a usable
  // domain or without a known server is left out, and an empty server id counts as unknown.
  doc.sites = {
      zeta,
      Site("s2", "", {"b.test"}, "web-a"),
      Site("s3", "Orphan", {"orphan.test"}, "web-x"),  // no such server
      Site("s4", "Blank", {" ", ""}, "web-a"),         // no domain
      Site("s6", "Unbound", {"u.test"}, ""),
      forced_plain,
  };

  config::MailServerInstance inbox, no_web, other;
  inbox.id = "mail-1";
  inbox.name = " Inbox ";
  inbox.color = "#000";
  inbox.smtp_port = 1025;
  inbox.http_port = 8025;
  // Has no HTTP port, so there is no inbox page to link to, and the expected list leaves it out.
  // The next one has no name and shows its id instead.
  no_web.id = "mail-2";
  no_web.smtp_port = 1027;
  other.id = "mail-3";
  other.smtp_port = 1026;
  other.http_port = 8026;
  doc.mail_servers = {inbox, no_web, other};

  doc.preferences.lan.enabled = true;
  doc.preferences.localhost = {true, " /srv/local ", " web-a "};
  return doc;
}

TEST_F(DashboardTest, ModelFromTheConfiguration) {
  IndexModel got = BuildFromConfig(Document(), std::string("192.168.1.20")).index;

  EXPECT_EQ(got.version, "1");
  EXPECT_EQ(got.localhost, (IndexLocalhost{true, "/srv/local", "web-a", "http://localhost/"}));
  EXPECT_TRUE(got.lan_enabled);
  EXPECT_EQ(got.lan_ip, "192.168.1.20");

  // Blank name: by primary domain, which also puts it before the named ones.
  std::vector<IndexSite> sites = {
      {.id = "s2",
       .name = "",
       .domains = {"b.test"},
       .primary_domain = "b.test",
       .web_server_id = "web-a",
       .web_server_label = "web-a",
       .web_server_type = "apache",
       .web_server_color = "#123456",
       .http_port = 8081,
       .backend_url = "http://127.0.0.1:8081",
       .url = "http://b.test/",
       .lan_url = "http://b-test.192-168-1-20.nip.io/"},
      {.id = "s5",
       .name = "Mid",
       .domains = {"c.test"},
       .primary_domain = "c.test",
       .web_server_id = "web-a",
       .web_server_label = "web-a",
       .web_server_type = "apache",
       .web_server_color = "#123456",
       .http_port = 8081,
       .backend_url = "http://127.0.0.1:8081",
       .url = "http://c.test/",
       .lan_url = "http://c-test.192-168-1-20.nip.io/"},
      {.id = "s1",
       .name = "Zeta",
       .domains = {"www.zeta.test", "zeta.test"},
       .primary_domain = "www.zeta.test",
       .root_path = "/srv/zeta",
       .web_server_id = "web-b",
       .web_server_label = "Beta",
       .web_server_type = "nginx",
       .web_server_color = "#fff",
       .php_enabled = true,
       .php_version = "8.2",
       .http_port = 80,
       .backend_url = "http://127.0.0.1:80",
       .https_enabled = true,
       .force_https = true,
       .allow_directory_listing = true,
       .url = "https://www.zeta.test/",
       .lan_url = "http://zeta-test.192-168-1-20.nip.io/"},
  };
  // Ends the test on a wrong count, since the loop below indexes both lists by the length of the
  // expected one.
  ASSERT_EQ(got.sites.size(), sites.size());
  for (size_t i = 0; i < sites.size(); ++i) EXPECT_EQ(got.sites[i], sites[i]) << sites[i].id;

  // Ordered by label, not as configured. Site counts cover only sites that made it into the model:
  // web-a has 2, from s2 and s5, although s4 names it as well.
  std::vector<IndexWebServer> web = {
      {"web-b", "Beta", "nginx", "#fff", 80, true, "8.2", 1, "mail-1"},
      {"web-c", "Gamma", "", "", 9000, false, "", 0, ""},
      {"web-a", "web-a", "apache", "#123456", 8081, false, "", 2, ""},
  };
  EXPECT_EQ(got.web_servers, web);

  std::vector<IndexMailServer> mail = {
      {"mail-1", "Inbox", "#000", 8025, 1025, "http://127.0.0.1:8025/",
       "http://192.168.1.20:8025/"},
      {"mail-3", "mail-3", "", 8026, 1026, "http://127.0.0.1:8026/", "http://192.168.1.20:8026/"},
  };
  EXPECT_EQ(got.mail_servers, mail);
}

// The preference and the address are separate inputs: lan_enabled follows the preference, while
// LAN links need an address. With none known, both settings must give empty links, never ones with
// a hole where the address belongs.
TEST_F(DashboardTest, NoLanLinksWithoutAnAddress) {
  for (bool lan : {false, true}) {
    auto doc = Document();
    doc.preferences.lan.enabled = lan;
    IndexModel got = BuildFromConfig(doc, std::nullopt).index;
    EXPECT_EQ(got.lan_enabled, lan);
    EXPECT_EQ(got.lan_ip, "");
    for (const auto& s : got.sites) EXPECT_EQ(s.lan_url, "") << s.id;
    for (const auto& m : got.mail_servers) EXPECT_EQ(m.lan_url, "") << m.id;
  }
}

TEST_F(DashboardTest, JsonWireForm) {
  EXPECT_EQ(IndexJSON(BuildFromConfig(config::Config{}, std::nullopt).index),
            R"({"version":"1","localhost":{"enabled":false,"path":"","webServerID":"",)"
            R"("url":"http://localhost/"},"sites":null,"webServers":null,"mailServers":null,)"
            R"("lanEnabled":false})"
            "\n");

  config::Config doc;
  config::WebServerInstance web;
  web.id = "w";
  web.name = "A&B";
  web.type = "Apache";
  web.ports.http = 8080;
  web.php = {.enabled = true, .version = "8.3"};
  doc.web_servers = {web};
  auto site = Site("s", "<Shop>", {"shop.test"}, "w");
  site.path = "/srv/shop";
  doc.sites = {site};
  config::MailServerInstance mail;
  mail.id = "m";
  mail.smtp_port = 1025;
  mail.http_port = 8025;
  doc.mail_servers = {mail};
  doc.preferences.lan.enabled = true;
  // The web server has no mail server, so its object ends at sitesCount without a mailServerId
  // key. The unnamed mail server appears under its id "m".
  EXPECT_EQ(IndexJSON(BuildFromConfig(doc, std::string("10.0.0.5")).index),
            R"({"version":"1","localhost":{"enabled":false,"path":"","webServerID":"",)"
            R"("url":"http://localhost/"},"sites":[{"id":"s","name":"\u003cShop\u003e",)"
            R"("domains":["shop.test"],"primaryDomain":"shop.test","rootPath":"/srv/shop",)"
            R"("webServerID":"w","webServerLabel":"A\u0026B","webServerType":"apache",)"
            R"("webServerColor":"","phpEnabled":true,"phpVersion":"8.3","httpPort":8080,)"
            R"("backendURL":"http://127.0.0.1:8080","httpsEnabled":false,"forceHttps":false,)"
            R"("allowDirectoryListing":false,"url":"http://shop.test/",)"
            R"("lanURL":"http://shop-test.10-0-0-5.nip.io/"}],"webServers":[{"id":"w",)"
            R"("name":"A\u0026B","type":"apache","color":"","httpPort":8080,"phpEnabled":true,)"
            R"("phpVersion":"8.3","sitesCount":1}],"mailServers":[{"id":"m","name":"m","color":"",)"
            R"("httpPort":8025,"smtpPort":1025,"url":"http://127.0.0.1:8025/",)"
            R"("lanURL":"http://10.0.0.5:8025/"}],"lanEnabled":true,"lanIP":"10.0.0.5"})"
            "\n");
}

TEST_F(DashboardTest, DataEndpointMethods) {
  IndexModel index;
  // Taken from IndexJSON itself, so this test shows that GET passes that text on unchanged; the
  // form of the text is JsonWireForm's concern.
  const std::string json = IndexJSON(index);
  struct Case {
    const char* method;
    int status;
    std::string body;
  } cases[] = {
      {"GET", 200, json},
      {"HEAD", 200, ""},
      {"POST", 405, "method not allowed\n"},
      {"PUT", 405, "method not allowed\n"},
      {"get", 405, "method not allowed\n"},
  };
  for (const auto& c : cases) {
    LocalResponse res = ServeZentrovaData(c.method, index);
    EXPECT_EQ(res.status, c.status) << c.method;
    EXPECT_EQ(res.body, c.body) << c.method;
    if (c.status == 200) {
      EXPECT_EQ(Header(res, "Content-Type"), "application/json; charset=utf-8") << c.method;
      EXPECT_EQ(Header(res, "Cache-Control"), "no-store") << c.method;
      EXPECT_EQ(Header(res, "X-Zentrova-Endpoint"), "localhost-data") << c.method;
    } else {
      EXPECT_EQ(Header(res, "Content-Type"), "text/plain; charset=utf-8") << c.method;
    }
  }
}

// Builds the model directly, without BuildFromConfig, so a test can put in values as it likes. The
// url field stays empty: the page's domain links are expected to come from the domains and
// https_enabled.
IndexModel WithSites(size_t n) {
  IndexModel index;
  for (size_t i = 0; i < n; ++i) {
    IndexSite s;
    s.id = "s" + std::to_string(i);
    s.name = "Site " + std::to_string(i);
    s.domains = {"site" + std::to_string(i) + ".test"};
    s.primary_domain = s.domains.front();
    s.web_server_id = "web-a";
    s.backend_url = "http://127.0.0.1:8080";
    index.sites.push_back(s);
  }
  return index;
}

// The cases sit on both sides of each limit: 4 and 5 sites for the script, 8 and 9 for the search
// row. From 5 to 8 sites the page therefore has the script but no search field.
TEST_F(DashboardTest, PageThresholds) {
  struct Case {
    size_t sites;
    bool search_row, script;
  } cases[] = {
      {0, false, false}, {4, false, false}, {5, false, true}, {8, false, true}, {9, true, true}};
  for (const auto& c : cases) {
    LocalResponse res = ServeIndex(WithSites(c.sites));
    const std::string& page = res.body;
    SCOPED_TRACE(c.sites);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(Header(res, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(Has(page, "No sites yet"), c.sites == 0);
    EXPECT_EQ(Has(page, "class=\"scrollBox\""), c.sites > 0);
    EXPECT_EQ(Has(page, "id=\"sitesGrid\""), c.sites > 0);
    EXPECT_EQ(Has(page, "id=\"siteSearchEmpty\">No sites match your search.<"), c.sites > 0);
    EXPECT_EQ(Has(page, "<input class=\"searchInput\" id=\"siteSearch\""), c.search_row);
    EXPECT_EQ(Has(page, "placeholder=\"Search sites by name or domain…\""), c.search_row);
    EXPECT_EQ(Has(page, "function filterSites()"), c.script);
    EXPECT_EQ(Count(page, "data-search=\""), c.sites);
    // Without sites the page still has one card, the "No sites yet" hint, hence the minimum of 1.
    EXPECT_EQ(Count(page, "class=\"card\""), std::max<size_t>(c.sites, 1));
  }
}

TEST_F(DashboardTest, PageParts) {
  IndexModel index = WithSites(1);
  index.sites[0].root_path = "/srv/site0";
  index.sites[0].web_server_label = "Apache A";
  // php_enabled is not set here, and the "PHP 8.2" pill is expected all the same.
  index.sites[0].php_version = "8.2";
  index.sites[0].https_enabled = true;
  index.sites[0].lan_url = "http://site0-test.10-0-0-5.nip.io/";
  std::string page = ServeIndex(index).body;
  // Neighbouring literals join into one fragment and only a comma ends it, so a forgotten comma
  // turns two expectations into one long text that is never found.
  for (const char* want :
       {"<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
        "<title>Zentrova</title>",
        "</style>\n</head>\n<body>\n<div class=\"header\"></div>\n<div class=\"container\">",
        "<div class=\"logo\">Zentrova Router <span class=\"kbd\">localhost</span></div>",
        "<h1>Zentrova</h1>",
        "This is the local router that listens on port <span class=\"kbd\">80</span> and "
        "forwards your domains to the right web server instance. Pick a site below or learn "
        "how routing works.</p>",
        "<a class=\"btn\" href=\"https://www.zentrova.example/docs/advanced/"
        "vhosts-and-routing\">Routing docs</a>",
        "<a class=\"btn secondary\" href=\"https://www.zentrova.example/\">"
        "www.zentrova.example</a>",
        "<h2>Sites</h2>", "<div class=\"title\">Site 0</div>",
        "Folder: <span class=\"kbd\">/srv/site0</span> <span "
        "class=\"kbd\">http://127.0.0.1:8080</span>",
        "<span class=\"pill pillStrong\"><span class=\"pillDot\"></span>Apache A</span>"
        "<span class=\"pill\">PHP 8.2</span>",
        "<a class=\"domainLink\" href=\"https://site0.test/\"><span class=\"domainLeft\">"
        "<span class=\"kbd\">https</span> site0.test</span><span class=\"badge\">open "
        "→</span></a>",
        "<a class=\"domainLink\" href=\"http://site0-test.10-0-0-5.nip.io/\"><span "
        "class=\"domainLeft\"><span class=\"kbd\">LAN</span> "
        "http://site0-test.10-0-0-5.nip.io/</span>",
        "<div class=\"footer\">Unknown hosts from other devices still return <span "
        "class=\"kbd\">404</span> so your local setup stays private.</div>",
        // The style sheet's stated values.
        "#070a14", "#505b8140", "#393e4f", "rgba(255,255,255,.92)", "rgba(255,255,255,.70)",
        "rgba(255,255,255,.55)", "#7dd3fc", "max-width:1100px", "@media (min-width:900px)",
        "max-height:62vh", ".noMatches{display:none", ".pillDot{display:none",
        "box-sizing:border-box", "</body>\n</html>\n"}) {
    EXPECT_TRUE(Has(page, want)) << want;
  }
  EXPECT_FALSE(Has(page, "Mail Servers"));

  // The flag alone switches the footer; no LAN address is set in this model.
  index.lan_enabled = true;
  EXPECT_TRUE(Has(ServeIndex(index).body,
                  "<div class=\"footer\">LAN access is on - this dashboard and the LAN links above "
                  "are reachable from other devices on this network. Unknown hosts still return "
                  "<span class=\"kbd\">404</span>.</div>"));
  EXPECT_TRUE(Has(ServeIndex(IndexModel{}).body,
                  "<div class=\"meta\">Create a site in Zentrova, add a domain (e.g. <span "
                  "class=\"kbd\">myapp.test</span>), and it’ll appear here.</div>"));
}

TEST_F(DashboardTest, BlankNameShowsTheFirstDomain) {
  IndexModel index = WithSites(1);
  index.sites[0].name = "  ";
  index.sites[0].domains = {"a.test", "B.test"};
  std::string page = ServeIndex(index).body;
  EXPECT_TRUE(Has(page, "<div class=\"title\">a.test</div>"));
  // The search text is the shown title followed by every domain, all in lower case. With a blank
  // name the title is a.test, so that domain comes twice.
  EXPECT_TRUE(Has(page, "data-search=\"a.test a.test b.test\""));
}

// Puts markup into each value that the page prints, in text as well as inside attributes, where a
// bare quote would end the attribute early.
TEST_F(DashboardTest, ConfigurationValuesAreEscaped) {
  IndexModel index = WithSites(1);
  IndexSite& s = index.sites[0];
  s.name = "<script>alert(1)</script>";
  s.domains = {"x\"><img src=x onerror=alert(2)>.test"};
  s.root_path = "/srv/'a'&b";
  s.web_server_label = "<b>web</b>";
  s.web_server_color = "\"><script>alert(3)</script>";
  s.php_version = "<i>8</i>";
  IndexMailServer m{"m", "<u>mail</u>", "#fff\"><i>", 8025, 1025, "http://127.0.0.1:8025/\"><i>",
                    ""};
  index.mail_servers = {m};
  std::string page = ServeIndex(index).body;

  // Holds only because the page's own HTML has none of these tags. One site keeps it below the
  // limit for the search script; with 5 or more the page would bring its own script tag and the
  // first check would fail.
  for (const char* raw : {"<script", "<img", "<b>", "<i>", "<u>", "'a'"}) {
    EXPECT_FALSE(Has(page, raw)) << raw;
  }
  for (const char* want :
       {"<div class=\"title\">&lt;script&gt;alert(1)&lt;/script&gt;</div>",
        "data-search=\"&lt;script&gt;alert(1)&lt;/script&gt; x&#34;&gt;&lt;img src=x "
        "onerror=alert(2)&gt;.test\"",
        "href=\"http://x&#34;&gt;&lt;img src=x onerror=alert(2)&gt;.test/\"",
        "<span class=\"kbd\">/srv/&#39;a&#39;&amp;b</span>",
        "<span class=\"pill pillStrong\"><span class=\"pillDot\"></span>&lt;b&gt;web&lt;/b&gt;",
        "PHP &lt;i&gt;8&lt;/i&gt;", "&lt;u&gt;mail&lt;/u&gt;"}) {
    EXPECT_TRUE(Has(page, want)) << want;
  }
  // Searches the whole page, so the site's pill and the mail server's pill are both covered: each
  // was given a colour that SanitizeHexColor turns into "".
  EXPECT_FALSE(Has(page, "style=")) << "a colour that is no hex colour gives no style";
  EXPECT_TRUE(Has(IndexJSON(index), R"("name":"\u003cscript\u003ealert(1)\u003c/script\u003e")"));
}

// The two functions differ on purpose in what they take: "fff" is no valid colour for a style, yet
// its contrast is computed. For #ABCDEF the brightness is (171*299 + 205*587 + 239*114) / 1000,
// about 198, which is above 125 and gives black text. Only one "#" is skipped, so "##fff" is no
// colour and falls back to white.
TEST(ColourTest, HexAndContrast) {
  struct Case {
    const char* in;
    const char* sanitized;
    const char* text;
  } cases[] = {
      {"#fff", "#fff", "#000000"},
      {"#000", "#000", "#ffffff"},
      {" #ABCDEF ", "#ABCDEF", "#000000"},
      {"#7d7d7d", "#7d7d7d", "#ffffff"},  // 125: not above
      {"#7e7e7e", "#7e7e7e", "#000000"},
      {"red", "", "#ffffff"},
      {"#12345", "", "#ffffff"},
      {"#1234567", "", "#ffffff"},
      {"fff", "", "#000000"},
      {"#ggg", "", "#ffffff"},
      {"", "", "#ffffff"},
      {"##fff", "", "#ffffff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeHexColor(c.in), c.sanitized) << c.in;
    EXPECT_EQ(ContrastTextColor(c.in), c.text) << c.in;
  }
}

// Reaches the pill through the mail section. A valid colour, trimmed, becomes the background, and
// the text colour follows its contrast; black text goes with weight 500, white with 400. An
// invalid colour must drop the whole style attribute, not just the background.
TEST(ColourTest, PillStyle) {
  struct Case {
    const char* color;
    const char* pill;
  } cases[] = {
      {"#fff",
       "<span class=\"pill pillStrong\" style=\"background:#fff; border-color: "
       "rgba(255,255,255,.18); color:#000000; font-weight:500\"><span "
       "class=\"pillDot\"></span>Mailpit</span>"},
      {" #000 ",
       "<span class=\"pill pillStrong\" style=\"background:#000; border-color: "
       "rgba(255,255,255,.18); color:#ffffff; font-weight:400\"><span "
       "class=\"pillDot\"></span>Mailpit</span>"},
      {"red", "<span class=\"pill pillStrong\"><span class=\"pillDot\"></span>Mailpit</span>"},
      {"#12345", "<span class=\"pill pillStrong\"><span class=\"pillDot\"></span>Mailpit</span>"},
  };
  for (const auto& c : cases) {
    IndexMailServer m{"m", "Inbox", c.color, 8025, 1025, "http://127.0.0.1:8025/", ""};
    EXPECT_TRUE(Has(MailServersSectionHTML({m}), c.pill)) << c.color;
  }
}

TEST(MailSectionTest, Parts) {
  EXPECT_EQ(MailServersSectionHTML({}), "");
  IndexMailServer m{
      "m", "Inbox", "", 8025, 1025, "http://127.0.0.1:8025/", "http://10.0.0.5:8025/"};
  std::string html = MailServersSectionHTML({m});
  for (const char* want : {
           "<div class=\"section\">\n<h2>Mail Servers</h2>\n<div class=\"grid\">",
           "<div class=\"title\">✉ Inbox</div>",
           "<div class=\"meta\">smtp <span class=\"kbd\">127.0.0.1:1025</span></div>",
           "<a class=\"domainLink\" href=\"http://127.0.0.1:8025/\"><span "
           "class=\"domainLeft\"><span class=\"kbd\">http</span> "
           "http://127.0.0.1:8025/</span><span class=\"badge\">open inbox →</span></a>",
           "<a class=\"domainLink\" href=\"http://10.0.0.5:8025/\"><span "
           "class=\"domainLeft\"><span class=\"kbd\">LAN</span> "
           "http://10.0.0.5:8025/</span><span class=\"badge\">open →</span></a>",
       }) {
    EXPECT_TRUE(Has(html, want)) << want;
  }
}

}  // namespace
}  // namespace zentrova::router
