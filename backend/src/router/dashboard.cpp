/*
 * Turns the router's index model into two replies, a JSON document and a complete HTML page, both
 * built in memory as strings. The JSON path converts the model struct by struct into one object
 * tree and encodes it in a single step. The page path appends fixed head and style text, then the
 * sections in reading order, each made by a helper that returns finished markup. Text from the
 * model has to pass through EscapeHTML on its way into the page, because the small markup helpers
 * paste some of their arguments in unchanged. Nothing is kept between calls, so a reply depends on
 * the model passed in and the build's product site URL.
 */
#include "router/dashboard.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/json.h"
#include "base/strings.h"
#include "buildinfo/buildinfo.h"

namespace zentrova::router {
namespace {

namespace bj = boost::json;

// ---- JSON ----

bj::value StringList(const std::vector<std::string>& items) {
  // An empty list is encoded as null, not as [], so a reader of the JSON has to accept null
  // wherever a list may stand.
  if (items.empty()) return nullptr;
  bj::array out;
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

// Builds a JSON array by calling to_json on each item in order; an empty vector gives null, the
// same rule StringList follows.
template <typename T, typename F>
bj::value ListOf(const std::vector<T>& items, F to_json) {
  if (items.empty()) return nullptr;
  bj::array out;
  for (const auto& item : items) out.emplace_back(to_json(item));
  return out;
}

// Leaves the key out altogether when the value is empty, so for these fields a reader tests for
// presence, not for an empty string.
void PutIfSet(bj::object& o, std::string_view key, const std::string& value) {
  if (!value.empty()) o[key] = value;
}

// The key spellings are what readers of the JSON match on, so renaming one changes the format.
// Empty strings are still written here, such as phpVersion for a site without a version; lanURL
// alone is dropped when empty.
bj::object SiteJSON(const IndexSite& s) {
  bj::object o;
  o["id"] = s.id;
  o["name"] = s.name;
  o["domains"] = StringList(s.domains);
  o["primaryDomain"] = s.primary_domain;
  o["rootPath"] = s.root_path;
  o["webServerID"] = s.web_server_id;
  o["webServerLabel"] = s.web_server_label;
  o["webServerType"] = s.web_server_type;
  o["webServerColor"] = s.web_server_color;
  o["phpEnabled"] = s.php_enabled;
  o["phpVersion"] = s.php_version;
  o["httpPort"] = s.http_port;
  o["backendURL"] = s.backend_url;
  o["httpsEnabled"] = s.https_enabled;
  o["forceHttps"] = s.force_https;
  o["allowDirectoryListing"] = s.allow_directory_listing;
  o["url"] = s.url;
  PutIfSet(o, "lanURL", s.lan_url);
  return o;
}

// The key is mailServerId here, while other keys end in ID, as in webServerID. JSON keys are
// case-sensitive, so the difference has to be kept.
bj::object WebServerJSON(const IndexWebServer& w) {
  bj::object o;
  o["id"] = w.id;
  o["name"] = w.name;
  o["type"] = w.type;
  o["color"] = w.color;
  o["httpPort"] = w.http_port;
  o["phpEnabled"] = w.php_enabled;
  o["phpVersion"] = w.php_version;
  o["sitesCount"] = w.sites_count;
  PutIfSet(o, "mailServerId", w.mail_server_id);
  return o;
}

bj::object MailServerJSON(const IndexMailServer& m) {
  bj::object o;
  o["id"] = m.id;
  o["name"] = m.name;
  o["color"] = m.color;
  o["httpPort"] = m.http_port;
  o["smtpPort"] = m.smtp_port;
  o["url"] = m.url;
  PutIfSet(o, "lanURL", m.lan_url);
  return o;
}

// Builds the root object: the nested localhost object, the three lists through ListOf with their
// converters, and lanIP only when it is set.
bj::object ModelJSON(const IndexModel& index) {
  bj::object localhost;
  localhost["enabled"] = index.localhost.enabled;
  localhost["path"] = index.localhost.path;
  localhost["webServerID"] = index.localhost.web_server_id;
  localhost["url"] = index.localhost.url;

  bj::object o;
  o["version"] = index.version;
  // Moved because localhost is not needed again, which spares a deep copy of the object.
  o["localhost"] = std::move(localhost);
  o["sites"] = ListOf(index.sites, SiteJSON);
  o["webServers"] = ListOf(index.web_servers, WebServerJSON);
  o["mailServers"] = ListOf(index.mail_servers, MailServerJSON);
  o["lanEnabled"] = index.lan_enabled;
  PutIfSet(o, "lanIP", index.lan_ip);
  return o;
}

// ---- the page ----

// Site cards beyond which the page offers the search row, and the filter
// script behind it.
constexpr size_t kSearchRowAbove = 8;
// Has to stay at or below kSearchRowAbove: the search input calls filterSites() on each keystroke,
// and a page with the row but without the script would fail there.
constexpr size_t kFilterScriptAbove = 4;

// Appended directly to the product site URL, so it needs its leading slash.
constexpr std::string_view kDocsPath = "/docs/advanced/vhosts-and-routing";

// Leaves the head element open; kStyle has to follow it, since that text closes the head and opens
// the body.
constexpr std::string_view kHead =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<title>Zentrova</title>\n";

// Ends the head and opens the body.
constexpr std::string_view kStyle = R"(<style>
:root{--bg:#070a14;--panel:#505b8140;--border:#393e4f;--text:rgba(255,255,255,.92);--muted:rgba(255,255,255,.70);--faint:rgba(255,255,255,.55);--link:#7dd3fc;--ring:rgba(125,211,252,.45)}
*,*::before,*::after{box-sizing:border-box}
html,body{margin:0;padding:0}
body{min-height:100vh;background:var(--bg);color:var(--text);font-family:system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;font-size:15px;line-height:1.5}
a{color:var(--link);text-decoration:none}
a:focus-visible,input:focus-visible{outline:2px solid var(--link);outline-offset:2px;box-shadow:0 0 0 4px var(--ring)}
.header{height:3px;background:linear-gradient(90deg,transparent,var(--link),transparent);opacity:.6}
.container{max-width:1100px;margin:0 auto;padding:32px 20px 48px}
.hero{max-width:780px;margin:0 auto 36px;padding:32px 28px;text-align:center;background:var(--panel);border:1px solid var(--border);border-radius:20px;box-shadow:0 24px 60px rgba(0,0,0,.45)}
.logo{display:inline-flex;align-items:center;gap:8px;padding:5px 14px;border:1px solid var(--border);border-radius:999px;font-size:13px;color:var(--muted)}
h1{margin:16px 0 8px;font-size:36px;letter-spacing:-.02em}
h2{margin:0 0 14px;font-size:18px}
.subtitle{max-width:620px;margin:0 auto;color:var(--muted)}
.actions{display:flex;flex-wrap:wrap;justify-content:center;gap:12px;margin-top:24px}
.btn{display:inline-block;padding:10px 18px;border:1px solid var(--link);border-radius:10px;background:var(--link);color:#06121f;font-weight:600;transition:transform .12s ease,filter .12s ease,background .12s ease}
.btn:hover{filter:brightness(1.08);transform:translateY(-1px)}
.btn:active{filter:brightness(.95);transform:translateY(1px)}
.btn.secondary{background:transparent;border-color:var(--border);color:var(--text)}
.btn.secondary:hover{background:var(--panel)}
.section{margin-top:32px}
.grid{display:grid;grid-template-columns:1fr;gap:14px}
@media (min-width:900px){.grid{grid-template-columns:1fr 1fr}}
.card{min-width:0;padding:16px;background:var(--panel);border:1px solid var(--border);border-radius:14px}
.cardTop{display:flex;align-items:flex-start;justify-content:space-between;gap:12px}
.cardTop>div:first-child{min-width:0}
.title{font-size:16px;font-weight:600;overflow-wrap:anywhere}
.meta{margin-top:6px;font-size:13px;color:var(--faint);overflow-wrap:anywhere}
.pills{display:flex;flex-wrap:wrap;justify-content:flex-end;gap:6px}
.pill{display:inline-flex;align-items:center;gap:6px;padding:3px 10px;border:1px solid var(--border);border-radius:999px;font-size:12px;color:var(--muted);white-space:nowrap}
.pillStrong{color:var(--text)}
.pillDot{display:none}
.domains{display:flex;flex-direction:column;gap:8px;margin-top:14px}
.domainLink{display:flex;align-items:center;gap:10px;width:100%;padding:8px 12px;border:1px solid var(--border);border-radius:10px;background:rgba(255,255,255,.03);transition:border-color .12s ease,background .12s ease}
.domainLink:hover{border-color:var(--link);background:rgba(125,211,252,.08)}
.domainLeft{display:flex;align-items:center;gap:8px;min-width:0;overflow-wrap:anywhere}
.badge{flex:none;margin-left:auto;font-size:12px;color:var(--muted)}
.kbd{display:inline-block;padding:1px 6px;border:1px solid var(--border);border-radius:6px;background:rgba(255,255,255,.06);font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,"Liberation Mono",monospace;font-size:12px;color:var(--text)}
.searchRow{margin-bottom:14px}
.searchInput{width:100%;padding:10px 14px;border:1px solid var(--border);border-radius:10px;background:var(--panel);color:var(--text);font:inherit}
.searchInput::placeholder{color:var(--faint)}
.scrollBox{max-height:62vh;overflow-y:auto;padding-right:4px}
.noMatches{display:none;padding:16px;text-align:center;color:var(--faint)}
.footer{margin-top:40px;text-align:center;font-size:12px;color:var(--faint)}
</style>
</head>
<body>
)";

// Shows the cards whose data-search holds the query, and the empty line when
// none does.
constexpr std::string_view kFilterScript = R"(<script>
function filterSites() {
  var input = document.getElementById('siteSearch');
  var query = input ? input.value.trim().toLowerCase() : '';
  var grid = document.getElementById('sitesGrid');
  if (!grid) return;
  var cards = grid.getElementsByClassName('card');
  var visible = 0;
  for (var i = 0; i < cards.length; i++) {
    var text = (cards[i].getAttribute('data-search') || '').toLowerCase();
    var show = query === '' || text.indexOf(query) !== -1;
    cards[i].style.display = show ? '' : 'none';
    if (show) visible++;
  }
  var empty = document.getElementById('siteSearchEmpty');
  if (empty) empty.style.display = visible === 0 ? 'block' : 'none';
}
</script>
)";

// Pastes its argument in as markup, so the caller escapes anything that comes from the model; the
// fixed texts such as "80" need no escaping.
std::string Kbd(std::string_view escaped) {
  return "<span class=\"kbd\">" + std::string(escaped) + "</span>";
}

// The host name of an absolute URL: no scheme, user, port or path.
std::string HostNameOf(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 address contains colons itself, so it is taken from between its brackets before the
  // port is cut: "[::1]:80" gives "::1".
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(1, rest.find(']') - 1));
  return std::string(rest.substr(0, rest.find(':')));
}

// A web server's or mail catcher's label chip, coloured when the colour is a
// hex colour.
std::string Pill(std::string_view color, std::string_view label) {
  std::string out = "<span class=\"pill pillStrong\"";
  // Only a colour that SanitizeHexColor accepts reaches the style attribute. For any other value
  // the attribute is omitted and the chip keeps the look of its style classes.
  if (std::string hex = SanitizeHexColor(color); !hex.empty()) {
    const std::string text = ContrastTextColor(hex);
    out += " style=\"" +
           EscapeHTML("background:" + hex + "; border-color: rgba(255,255,255,.18); color:" + text +
                      "; font-weight:" + (text == "#000000" ? "500" : "400")) +
           "\"";
  }
  out += "><span class=\"pillDot\"></span>" + EscapeHTML(label) + "</span>";
  return out;
}

// Makes one clickable row. The address and the text are escaped here, but chip and badge go in as
// markup, so callers should pass only fixed text or text already escaped for those two.
std::string DomainLink(std::string_view href, std::string_view chip, std::string_view text,
                       std::string_view badge) {
  return "<a class=\"domainLink\" href=\"" + EscapeHTML(href) + "\"><span class=\"domainLeft\">" +
         Kbd(chip) + " " + EscapeHTML(text) + "</span><span class=\"badge\">" + std::string(badge) +
         "</span></a>\n";
}

// Builds one site's card: title, optional folder line, server and PHP chips, then one link per
// domain and one for the LAN address if there is one. The "card" class and the data-search
// attribute are what the filter script looks for.
std::string SiteCard(const IndexSite& site) {
  // A site whose name is blank is shown under its first domain; with no domains either, the title
  // stays empty.
  std::string display(TrimSpace(site.name));
  if (display.empty() && !site.domains.empty()) display = site.domains.front();

  // Holds the name and all domains in lower case, so one substring test finds a site by either. A
  // site "Shop" with the domains shop.test and api.shop.test gets "shop shop.test api.shop.test".
  std::string out = "<div class=\"card\" data-search=\"" +
                    EscapeHTML(ToLower(display + " " + Join(site.domains, " "))) + "\">\n";
  out += "<div class=\"cardTop\">\n<div>\n<div class=\"title\">" + EscapeHTML(display) + "</div>\n";
  const bool has_root = !TrimSpace(site.root_path).empty();
  // The line appears when either value is more than white space, so a site with only a backend URL
  // still gets one.
  if (has_root || !TrimSpace(site.backend_url).empty()) {
    out += "<div class=\"meta\">Folder: ";
    if (has_root) out += Kbd(EscapeHTML(site.root_path));
    if (!site.backend_url.empty()) out += " " + Kbd(EscapeHTML(site.backend_url));
    out += "</div>\n";
  }
  out += "</div>\n<div class=\"pills\">";
  // Falls back to the server's id when its label is blank, so the chip does not end up without
  // text.
  out +=
      Pill(site.web_server_color,
           TrimSpace(site.web_server_label).empty() ? site.web_server_id : site.web_server_label);
  if (!TrimSpace(site.php_version).empty()) {
    out += "<span class=\"pill\">PHP " + EscapeHTML(site.php_version) + "</span>";
  }
  out += "</div>\n</div>\n<div class=\"domains\">\n";
  // One scheme serves all domains of the site, both in the address and as the chip. The links name
  // no port, so the browser uses the scheme's default one.
  const std::string_view scheme = site.https_enabled ? "https" : "http";
  for (const auto& domain : site.domains) {
    out += DomainLink(std::string(scheme) + "://" + domain + "/", scheme, domain, "open →");
  }
  if (!site.lan_url.empty()) out += DomainLink(site.lan_url, "LAN", site.lan_url, "open →");
  out += "</div>\n</div>\n";
  return out;
}

// Without sites it shows a hint card and neither grid nor search row. Otherwise the ids
// siteSearch, sitesGrid and siteSearchEmpty tie this markup to the filter script and have to be
// changed in both places together.
std::string SitesSection(const std::vector<IndexSite>& sites) {
  std::string out = "<div class=\"section\">\n<h2>Sites</h2>\n";
  if (sites.empty()) {
    out +=
        "<div class=\"card\"><div class=\"title\">No sites yet</div>"
        "<div class=\"meta\">Create a site in Zentrova, add a domain (e.g. " +
        Kbd("myapp.test") + "), and it’ll appear here.</div></div>\n";
  } else {
    if (sites.size() > kSearchRowAbove) {
      out +=
          "<div class=\"searchRow\"><input class=\"searchInput\" id=\"siteSearch\" type=\"text\" "
          "placeholder=\"Search sites by name or domain…\" autocomplete=\"off\" "
          "oninput=\"filterSites()\"></div>\n";
    }
    // The script searches for cards inside this element only, so the mail server cards, which also
    // have the class "card", are left alone by a search.
    out += "<div class=\"scrollBox\">\n<div class=\"grid\" id=\"sitesGrid\">\n";
    for (const auto& site : sites) out += SiteCard(site);
    out +=
        "</div>\n<div class=\"noMatches\" id=\"siteSearchEmpty\">No sites match your "
        "search.</div>\n</div>\n";
  }
  out += "</div>\n";
  return out;
}

std::string Hero() {
  // Expected without a trailing slash, because both kDocsPath and the plain "/" are added behind
  // it. The second button shows only the host name, taken from the same URL.
  const std::string site = buildinfo::ProductSiteURL();
  std::string out = "<div class=\"hero\">\n<div class=\"logo\">Zentrova Router " +
                    Kbd("localhost") + "</div>\n<h1>Zentrova</h1>\n";
  out += "<p class=\"subtitle\">This is the local router that listens on port " + Kbd("80") +
         " and forwards your domains to the right web server instance. Pick a site below or "
         "learn how routing works.</p>\n";
  out += "<div class=\"actions\"><a class=\"btn\" href=\"" +
         EscapeHTML(site + std::string(kDocsPath)) +
         "\">Routing docs</a><a class=\"btn secondary\" href=\"" + EscapeHTML(site + "/") + "\">" +
         EscapeHTML(HostNameOf(site)) + "</a></div>\n</div>\n";
  return out;
}

// Chooses the wording only; whether other devices can reach the router is not decided here.
std::string Footer(bool lan) {
  if (lan) {
    return "<div class=\"footer\">LAN access is on - this dashboard and the LAN links above are "
           "reachable from other devices on this network. Unknown hosts still return " +
           Kbd("404") + ".</div>\n";
  }
  return "<div class=\"footer\">Unknown hosts from other devices still return " + Kbd("404") +
         " so your local setup stays private.</div>\n";
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Valid only for characters IsHexDigit accepts. Setting bit 0x20 turns an upper-case letter into
// its lower-case form, so "C" and "c" both give 12.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

}  // namespace

std::string IndexJSON(const IndexModel& index) {
  // Encode fails only for numbers JSON cannot hold; the model has none.
  auto encoded = json::Encode(ModelJSON(index));
  // Keeps the body valid JSON even if encoding should fail.
  return encoded ? *encoded : "null\n";
}

// Answers GET and HEAD with the same status and headers, and any other method with 405 in plain
// text.
LocalResponse ServeZentrovaData(std::string_view method, const IndexModel& index) {
  if (method != "GET" && method != "HEAD") {
    return LocalResponse{
        405,
        {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
        "method not allowed\n"};
  }
  // no-store keeps browsers from reusing an old answer, so each request shows the model as it is
  // at that moment.
  LocalResponse res{200,
                    {{"Content-Type", "application/json; charset=utf-8"},
                     {"Cache-Control", "no-store"},
                     {"X-Zentrova-Endpoint", "localhost-data"}},
                    ""};
  // HEAD leaves the body empty and skips the encoding work.
  if (method == "GET") res.body = IndexJSON(index);
  return res;
}

// Puts the page together in document order; the opening tags in kHead and kStyle and the container
// div are closed by the pieces appended at the end. The method of the request is not looked at
// here.
LocalResponse ServeIndex(const IndexModel& index) {
  std::string page;
  // An estimate that saves reallocations, 18432 bytes for ten sites; the string still grows when
  // the page is longer.
  page.reserve(8192 + 1024 * index.sites.size());
  page += kHead;
  page += kStyle;
  page += "<div class=\"header\"></div>\n<div class=\"container\">\n";
  page += Hero();
  page += SitesSection(index.sites);
  page += MailServersSectionHTML(index.mail_servers);
  page += Footer(index.lan_enabled);
  page += "</div>\n";
  if (index.sites.size() > kFilterScriptAbove) page += kFilterScript;
  page += "</body>\n</html>\n";
  return LocalResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(page)};
}

// Returns an empty string without mail servers, so the heading disappears as well, unlike the
// Sites section, which then shows a hint.
std::string MailServersSectionHTML(const std::vector<IndexMailServer>& mail_servers) {
  if (mail_servers.empty()) return "";
  std::string out = "<div class=\"section\">\n<h2>Mail Servers</h2>\n<div class=\"grid\">\n";
  for (const auto& mail : mail_servers) {
    out += "<div class=\"card\">\n<div class=\"cardTop\">\n<div>\n<div class=\"title\">✉ " +
           EscapeHTML(mail.name) + "</div>\n<div class=\"meta\">smtp " +
           Kbd("127.0.0.1:" + std::to_string(mail.smtp_port)) + "</div>\n</div>\n";
    // The chip's label is fixed; the server's own name stands in the card's title, and only the
    // chip's colour comes from the model.
    out += "<div class=\"pills\">" + Pill(mail.color, "Mailpit") + "</div>\n</div>\n";
    out += "<div class=\"domains\">\n" + DomainLink(mail.url, "http", mail.url, "open inbox →");
    if (!mail.lan_url.empty()) out += DomainLink(mail.lan_url, "LAN", mail.lan_url, "open →");
    out += "</div>\n</div>\n";
  }
  out += "</div>\n</div>\n";
  return out;
}

// Returns the trimmed colour when it is "#" followed by exactly three or six hex digits, otherwise
// an empty string. Pill relies on this to keep other text out of its style attribute, so loosening
// the check affects that too.
std::string SanitizeHexColor(std::string_view color) {
  std::string_view c = TrimSpace(color);
  // Tested first, so front() below is never called on an empty view. The lengths count the "#", as
  // in "#0af" and "#7dd3fc".
  if (c.size() != 4 && c.size() != 7) return "";
  if (c.front() != '#') return "";
  for (char d : c.substr(1)) {
    if (!IsHexDigit(d)) return "";
  }
  return std::string(c);
}

// Picks black or white text for a background colour. Unlike SanitizeHexColor it also takes a
// colour without "#", and anything it cannot read gives white.
std::string ContrastTextColor(std::string_view color) {
  std::string_view c = TrimSpace(color);
  if (!c.empty() && c.front() == '#') c.remove_prefix(1);
  std::string hex(c);
  // Doubles each digit of the short form, as CSS does: "0af" becomes "00aaff".
  if (hex.size() == 3) hex = {c[0], c[0], c[1], c[1], c[2], c[2]};
  if (hex.size() != 6) return "#ffffff";
  int rgb[3];
  for (int i = 0; i < 3; ++i) {
    if (!IsHexDigit(hex[2 * i]) || !IsHexDigit(hex[2 * i + 1])) return "#ffffff";
    rgb[i] = HexValue(hex[2 * i]) * 16 + HexValue(hex[2 * i + 1]);
  }
  // Weighted brightness from 0 to 255 in whole numbers, green counting most and blue least; the
  // weights add up to 1000. "#7dd3fc" is 125, 211, 252 and gives 189960 / 1000 = 189, so black
  // text; "#505b81" gives 92, so white.
  const int brightness = (299 * rgb[0] + 587 * rgb[1] + 114 * rgb[2]) / 1000;
  // Exactly 125 still gets white text: "#7d7d7d" gives white, "#7e7e7e" black.
  return brightness > 125 ? "#000000" : "#ffffff";
}

}  // namespace zentrova::router
