/*
 * Checks the text of the generated vhost files and the helpers behind it, using documents built in
 * memory. Tests on the fixture render through RenderVHosts in a temporary folder of their own and
 * look at the returned text or at the folders and rules files it leaves behind. The refresh and
 * migration tests write real files under one root folder that they share, so each uses file names
 * of its own there. The nginx rules tests call the parsing functions of site_rules.h directly on
 * small texts and files.
 */
#include "webfiles/vhosts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/log.h"
#include "config/store.h"
#include "platform/log_file.h"
#include "testing/test_support.h"
#include "webfiles/site_rules.h"

namespace zentrova::webfiles {
namespace {
namespace fs = std::filesystem;
using testing::ReadText;

// Compares with testdata/<name>; ZENTROVA_UPDATE_GOLDEN=1 rewrites the file
// instead (review the diff before committing it).
void ExpectGolden(const std::string& name, const std::string& actual) {
  fs::path file = fs::path(ZENTROVA_WEBFILES_TESTDATA) / name;
  // Only the presence of the variable counts, so even an empty value or "0" rewrites the file. The
  // comparison below still runs, then against the text just written.
  if (std::getenv("ZENTROVA_UPDATE_GOLDEN")) testing::WriteText(file, actual);
  EXPECT_EQ(actual, ReadText(file)) << name;
}

// The one ssl flag turns on both HTTPS and its forcing. A test that needs HTTPS without forcing
// clears force_https on the returned site.
config::Site MakeSite(std::string id, std::vector<std::string> domains, std::string path,
                      std::string web, bool listing = false, bool ssl = false) {
  config::Site s;
  s.id = std::move(id);
  // Copied from s.id because the parameter has already been moved from.
  s.name = s.id;
  s.domains = std::move(domains);
  s.path = std::move(path);
  s.web_server_id = std::move(web);
  s.allow_directory_listing = listing;
  s.ssl.enabled = ssl;
  s.ssl.force_https = ssl;
  return s;
}

config::WebServerInstance MakeWeb(std::string id, std::string type, int64_t port) {
  config::WebServerInstance w;
  // Built before id and type are moved away below. "web-b" with "nginx" gives
  // /r/instances/web/web-b/conf/nginx.conf; the leading /r is what Fixture::Render swaps for the
  // real test folder.
  w.config_path = "/r/instances/web/" + id + "/conf/" + type + ".conf";
  w.id = std::move(id);
  w.type = std::move(type);
  w.ports.http = port;
  return w;
}

// Several sites on two servers, listing on and off, HTTPS on and off, a site
// without a path, a blank first domain and the custom-localhost block.
config::Config Document(bool lan) {
  config::Config doc;
  doc.preferences.lan.enabled = lan;
  // The folder is padded with blanks on purpose, and the app is routed to web-b, the nginx server.
  doc.preferences.localhost = {true, " /srv/localhost-app ", "web-b"};
  // web-a gets sites 1, 3, 4 and 6; web-b gets sites 2 and 5. With the localhost app, web-b's file
  // has three server blocks, the number the body limit test counts, so a site added to web-b
  // changes that test and the golden file.
  doc.sites = {
      MakeSite("site-1", {"Blog.test", " www.blog.test "}, "/srv/blog", "web-a", true, true),
      MakeSite("site-2", {"shop.test"}, "C:\\Sites\\shop", "web-b", true),
      MakeSite("site-3", {"nopath.test"}, "  ", "web-a"),
      MakeSite("site-4", {" ", "b.test"}, "/srv/b", "web-a"),
      MakeSite("site-5", {"api.test"}, "/srv/api", "web-b", false, true),
      MakeSite("site-6", {}, "/srv/none", "web-a"),
  };
  // The order matters: tests pick the server by index, 0 for Apache and 1 for nginx.
  doc.web_servers = {MakeWeb("web-a", "apache", 8080), MakeWeb("web-b", "nginx", 8081)};
  return doc;
}

// googletest builds a new fixture for each test, so log folders and rules files left by one test
// are not seen by the next.
struct Fixture : ::testing::Test {
  testing::TempDir dir;
  // The "/r" given here is a placeholder; Render puts the real folder in its place.
  VHostContext Ctx(std::optional<std::string> ip = std::nullopt) { return {"/r", std::move(ip)}; }
  // Instance folders and log folders lie under the test's root, shown as /r.
  std::string Render(config::Config doc, size_t web, VHostContext ctx) {
    // The document and the context are taken by value, so the paths changed here stay out of the
    // caller's copy and a test can render the same document several times.
    ctx.app_root = dir.path();
    for (auto& w : doc.web_servers) {
      // Replaces the two characters "/r" and keeps the slash after them: /r/instances/web/w
      // becomes <dir>/instances/web/w. Other paths, such as PHP's bin_path, are not translated.
      if (w.config_path.starts_with("/r/")) w.config_path.replace(0, 2, dir.path().string());
    }
    auto text = RenderVHosts(doc, doc.web_servers[web], ctx);
    // A failed render is reported here but does not stop the test, so the code below falls back to
    // an empty text instead of reading a missing value.
    EXPECT_TRUE(text) << text.error().message();
    std::string out = text ? *text : "";
    // The temporary folder is not a fixed name, so its path is turned back into /r wherever it
    // occurs; without this the golden files could not match. Each pass replaces one occurrence and
    // searches again from the start, until none is left.
    for (size_t pos; (pos = out.find(dir.path().string())) != std::string::npos;) {
      out.replace(pos, dir.path().string().size(), "/r");
    }
    return out;
  }
};

TEST_F(Fixture, ApacheFileMatchesGolden) {
  auto doc = Document(false);
  // Document routes the localhost app to web-b; moving it here gets its block into the Apache
  // golden file as well.
  doc.preferences.localhost.web_server_id = "web-a";
  ExpectGolden("apache_vhosts.conf", Render(doc, 0, Ctx()));
  // Rendering itself makes the log folders. "Blog.test" is lower-cased for its folder, and site-4,
  // whose first domain is blank, gets a folder named after b.test.
  EXPECT_TRUE(fs::is_directory(dir.path() / "logs/sites/blog.test"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "logs/sites/b.test"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "logs/sites/localhost"));
}

TEST_F(Fixture, NginxFileMatchesGolden) {
  const fs::path rules = dir.path() / "instances/web/web-b/conf/site-rules";
  // Has to exist before the render, which would otherwise make a commented file of that name.
  testing::WriteText(rules / "api.test.conf", "location ^~ /data/ { deny all; }\n");
  ExpectGolden("nginx_vhosts.conf", Render(Document(false), 1, Ctx()));
  // Each server block's own rules file: made when missing, the user's kept.
  EXPECT_TRUE(ReadText(rules / "shop.test.conf").starts_with("# nginx rules of shop.test "));
  EXPECT_TRUE(
      ReadText(rules / "localhost.conf").starts_with("# nginx rules of the custom localhost app "));
  EXPECT_EQ(ReadText(rules / "api.test.conf"), "location ^~ /data/ { deny all; }\n");
}

// The router brings LAN visitors by the alias; the server itself stays on
// loopback.
TEST_F(Fixture, LanAccessAddsTheAliasAndTheServerStaysOnLoopback) {
  std::string nginx = Render(Document(true), 1, Ctx("192.168.1.20"));
  EXPECT_NE(
      nginx.find("    listen 127.0.0.1:8081;\n    server_name shop.test shop-test.192-168-1-20."),
      std::string::npos)
      << nginx;
  std::string apache = Render(Document(true), 0, Ctx("192.168.1.20"));
  // The LAN alias (plain HTTP) is in the plain block only, not in the block
  // of the router's HTTPS.
  EXPECT_NE(apache.find("\t\t\tServerName Blog.test\n\t\t\tServerAlias "
                        "www.blog.test\n\t\t\tServerAlias blog-test.192-168-1-20."),
            std::string::npos)
      << apache;
  // DocumentRoot directly after the www alias is what shows that no LAN alias stands in the HTTPS
  // block.
  EXPECT_NE(apache.find("\t\t\tServerName https://Blog.test:443\n\t\t\tServerAlias "
                        "www.blog.test\n\t\t\tDocumentRoot"),
            std::string::npos)
      << apache;
  EXPECT_NE(apache.find("<VirtualHost *:8080>"), std::string::npos);
  // No alias for a site whose first stored domain is blank.
  EXPECT_NE(apache.find("\t\t\tServerName b.test\n\t\t\tDocumentRoot"), std::string::npos)
      << apache;
  // LAN on but no address found: no alias.
  std::string none = Render(Document(true), 1, Ctx());
  // The semicolon right after shop.test is the check: an alias would stand between them.
  EXPECT_NE(none.find("    server_name shop.test;\n"), std::string::npos);
}

// Apache's REQUEST_SCHEME is the block's: the file listens on the
// forwarded-HTTPS address too, where each site with HTTPS (forced or not)
// has a block naming the scheme; every site has a plain block, and no
// block prepends PHP.
TEST_F(Fixture, ApacheBlocksNameTheForwardedScheme) {
  config::Config doc;
  config::WebServerInstance web = MakeWeb("web-a", "apache", 8080);
  // PHP is switched on so that the check for auto_prepend_file at the end looks at a server that
  // has PHP.
  web.php = {.enabled = true, .mode = "module", .bin_path = "/r/bin/php-8.2/php"};
  doc.web_servers = {web};
  doc.sites = {MakeSite("both", {"both.test"}, "/srv/both", "web-a", false, true),
               MakeSite("forced", {"forced.test"}, "/srv/forced", "web-a", false, true),
               MakeSite("plain", {"plain.test"}, "/srv/plain", "web-a")};
  // MakeSite set both flags; clearing this one leaves both.test with HTTPS that is optional, while
  // forced.test keeps it forced. Both must get the second block.
  doc.sites[0].ssl.force_https = false;
  const std::string text = Render(doc, 0, Ctx());
  EXPECT_NE(text.find("\nListen 127.0.0.2:8080\n"), std::string::npos) << text;
  for (const char* name : {"both.test", "forced.test", "plain.test"}) {
    EXPECT_NE(text.find(std::string("<VirtualHost *:8080>\n\t\t\tServerName ") + name + "\n"),
              std::string::npos)
        << name << text;
  }
  for (const char* name : {"both.test", "forced.test"}) {
    EXPECT_NE(text.find(std::string("<VirtualHost 127.0.0.2:8080>\n\t\t\tServerName https://") +
                        name + ":443\n"),
              std::string::npos)
        << name << text;
  }
  EXPECT_EQ(text.find("https://plain.test"), std::string::npos) << text;
  EXPECT_EQ(text.find("auto_prepend_file"), std::string::npos) << text;
}

TEST_F(Fixture, PortsAndTypes) {
  config::Config doc;
  // The type is matched despite blanks and capitals, and port 0 stands for the default, port 80.
  doc.web_servers = {MakeWeb("w", " Nginx ", 0)};
  doc.sites = {MakeSite("s", {"x.test"}, "/x", "w")};
  std::string text = Render(doc, 0, Ctx());
  EXPECT_NE(text.find("listen 127.0.0.1:80;"), std::string::npos);
  // PHP goes to php-cgi's socket in the instance folder, whatever the port.
  const std::string pass = "fastcgi_pass   \"unix:/r/instances/web/w/run/php-cgi.sock\";";
  EXPECT_NE(text.find(pass), std::string::npos) << text;
  doc.web_servers[0].ports.http = 8081;
  EXPECT_NE(Render(doc, 0, Ctx()).find(pass), std::string::npos);
  doc.web_servers[0].type = "apache";
  doc.web_servers[0].ports.http = 0;
  EXPECT_NE(Render(doc, 0, Ctx()).find("<VirtualHost *:80>"), std::string::npos);
  // An unknown type is not an error: the render succeeds with an empty text, as Render itself
  // expects success.
  doc.web_servers[0].type = "caddy";
  EXPECT_EQ(Render(doc, 0, Ctx()), "");
  // Without sites the Apache file still has its header and the Listen line for forwarded HTTPS.
  // The port there is 80 because the port was set to 0 above.
  doc.sites.clear();
  doc.web_servers[0].type = "apache";
  EXPECT_EQ(Render(doc, 0, Ctx()),
            "# This file is managed by Zentrova. Manual edits may be overwritten.\n\n"
            "# The requests the router received over HTTPS\nListen 127.0.0.2:80\n\n");
}

// A blank name and a name of refused characters differ: "  " is trimmed to nothing and gives
// "unknown-site", while "***" is one run and gives "-". The two UTF-8 bytes of "é" are also one
// run, hence a single "-" in "-.test".
TEST(SafeLogFolderNameTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"My_Site.test", "my-site.test"},
               {"  ", "unknown-site"},
               {"***", "-"},
               {"a  b", "a-b"},
               {"x.TEST", "x.test"},
               {"é.test", "-.test"}};
  for (const auto& c : cases) EXPECT_EQ(SafeLogFolderName(c.in), c.want) << c.in;
}

TEST_F(Fixture, ValuesThatWouldInjectDirectivesAreRefused) {
  // Each case pairs one bad value with a good one, so a refusal can only come from the bad one.
  struct Case {
    std::string path;
    std::string domain;
  } cases[] = {
      {"/srv/a\"\n<Directory />", "a.test"}, {"/srv/$document_root", "a.test"},
      {"/srv/line\nbreak", "a.test"},        {"/srv/ok", "a.test;\n    root /"},
      {"/srv/ok", "a.test b.test"},
  };
  for (const auto& c : cases) {
    config::Config doc;
    doc.web_servers = {MakeWeb("w", "nginx", 8080)};
    doc.sites = {MakeSite("s", {c.domain}, c.path, "w")};
    auto text = RenderVHosts(doc, doc.web_servers[0], {dir.path(), std::nullopt});
    ASSERT_TRUE(text) << text.error().message();
    // The refused site is the only one, so the file must be exactly the header. Comparing the
    // whole text also catches a fragment of the value that a search for one directive would miss.
    EXPECT_EQ(*text, "# This file is managed by Zentrova. Manual edits may be overwritten.\n\n")
        << c.path << " " << c.domain;
  }
  // The path rule is narrow: blanks, "#", ";" and braces pass, although they mean something in
  // nginx's syntax. A domain may hold "*" and "_".
  EXPECT_TRUE(CheckServerPath("/srv/my site (1)/#public;{x}"));
  EXPECT_TRUE(CheckDomain("*.my_site-1.test"));
}

// One root folder, loaded into its own store, for the refresh and migration
// tests of this program.
config::Store& RootStore() {
  // dir must stay declared before store: members are initialised in that order, and store is built
  // from dir's path.
  struct Root {
    testing::TempDir dir;
    config::Store store{dir.path()};
  };
  // Built once, on the first call, and then shared, so files and document changes made by one test
  // remain for the later ones. The YAML file has to be written before Load.
  static Root* root = [] {
    auto* r = new Root();
    testing::WriteText(r->dir.path() / "Zentrova.yaml", "daemon:\n    apiPort: 39055\n");
    EXPECT_TRUE(r->store.Load());
    return r;
  }();
  return root->store;
}

fs::path Root() { return RootStore().AppRoot(); }

TEST(RefreshTest, WritesWholeFileAndKeepsItOnError) {
  fs::path file = Root() / "vhosts.conf";
  testing::WriteText(file, "old\n");
  // A file where the site's log folder should be.
  testing::WriteText(Root() / "logs/sites/blocked.test", "");
  // The empty file at logs/sites/blocked.test stands where the log folder has to be made, so the
  // refresh fails before the vhost file is replaced. The "old" text shows that nothing was
  // written.
  config::Config doc;
  doc.web_servers = {MakeWeb("w", "apache", 8080)};
  doc.web_servers[0].vhosts_path = file.string();
  doc.sites = {MakeSite("s", {"blocked.test"}, "/srv/a", "w")};
  EXPECT_FALSE(RefreshWebServerVHosts(Root(), doc, doc.web_servers[0]));
  EXPECT_EQ(ReadText(file), "old\n");
  // Only the domain changes, which moves the log folder away from the obstacle; the same call then
  // succeeds.
  doc.sites[0].domains = {"a.test"};
  ASSERT_TRUE(RefreshWebServerVHosts(Root(), doc, doc.web_servers[0]));
  EXPECT_TRUE(ReadText(file).starts_with("# This file is managed by Zentrova."));
  EXPECT_NE(ReadText(file).find("ErrorLog \"" + (Root() / "logs/sites/a.test/error.log").string()),
            std::string::npos);
  // Checks the mode exactly: the owner may read and write, everyone else only read.
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0644));

  doc.web_servers[0].vhosts_path.clear();
  EXPECT_TRUE(RefreshWebServerVHosts(Root(), doc, doc.web_servers[0]))
      << "no path: nothing to write";
  doc.web_servers[0].vhosts_path = (Root() / "missing/vhosts.conf").string();
  EXPECT_FALSE(RefreshWebServerVHosts(Root(), doc, doc.web_servers[0]))
      << "the folder is not created";
}

// A hand-edited domain or folder that would change what the file says costs
// only its own site.
TEST(RefreshTest, LeavesOutAnOddSiteAndWritesTheOthers) {
  fs::path file = Root() / "odd-vhosts.conf";
  fs::path log_file = Root() / "odd.log";
  testing::WriteText(file, "old\n");
  config::Config doc;
  doc.web_servers = {MakeWeb("w", "nginx", 8080)};
  doc.web_servers[0].vhosts_path = file.string();
  // Lies under the test root because rendering an nginx site makes its site-rules folder beside
  // the configuration file.
  doc.web_servers[0].config_path = (Root() / "instances/web/w/conf/nginx.conf").string();
  // The first site has one good domain and one with the UTF-8 bytes of "ü". One refused domain
  // drops the whole site, so its good alias must be missing from the file too.
  doc.sites = {MakeSite("odd", {"good-alias.test", "m\xC3\xBCnchen.test"}, "/srv/odd", "w"),
               MakeSite("good", {"good.test"}, "/srv/good", "w"),
               MakeSite("odd-path", {"path.test"}, "/srv/a\"\n", "w")};
  ASSERT_TRUE(platform::OpenLogFile(log_file));
  auto refreshed = RefreshWebServerVHosts(Root(), doc, doc.web_servers[0]);
  // Closed before the assertion, which would leave the test with the log still open if it failed.
  log::CloseFile();
  ASSERT_TRUE(refreshed) << refreshed.error().message();

  std::string text = ReadText(file);
  EXPECT_NE(text.find("    server_name good.test;\n"), std::string::npos) << text;
  // "nchen" is the plain-letter end of the refused domain, so it is found whatever becomes of the
  // "ü". "(odd" covers the ids of both left-out sites, odd and odd-path, as a block's heading
  // shows them.
  for (const char* left_out : {"good-alias.test", "nchen", "path.test", "(odd"}) {
    EXPECT_EQ(text.find(left_out), std::string::npos) << left_out << "\n" << text;
  }
  std::string logged = ReadText(log_file);
  EXPECT_NE(logged.find(" warn: vhosts(w): site odd left out: domain \"m\xC3\xBCnchen.test\" "
                        "cannot be used: only letters, digits, \".\", \"-\", \"_\" and \"*\" "
                        "are allowed\n"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find(" warn: vhosts(w): site odd-path left out: path "), std::string::npos)
      << logged;
}

// nginx refuses a body larger than its limit before PHP sees it: the limit
// of every server block follows the post_max_size of the php.ini the
// server's PHP reads, never below 50M.
TEST_F(Fixture, NginxBodyLimitFollowsPhpPostMaxSize) {
  struct Case {
    const char* name;
    std::optional<std::string> ini;  // nullopt: no php.ini
    const char* want;
  };
  // 50M is 52428800 bytes, so 52428801 is just above the floor and, being no whole number of
  // kilobytes, stays in bytes. 60001K is above the floor too (51200K) but not a multiple of 1024,
  // so it stays in K, while 102400k divides to 100M and 2G becomes 2048M.
  const Case cases[] = {
      {"no php.ini", std::nullopt, "50M"},
      {"no post_max_size", "[PHP]\nmemory_limit = 512M\n", "50M"},
      {"below the floor", "post_max_size = 8M\n", "50M"},
      {"megabytes", "post_max_size = 210M\n", "210M"},
      {"lower-case suffix, quoted, commented", "post_max_size = \"210m\" ; bigger\n", "210M"},
      {"gigabytes", "post_max_size=2G\n", "2048M"},
      {"kilobytes", "post_max_size = 60001K\n", "60001K"},
      {"bytes", "post_max_size = 52428801\n", "52428801"},
      {"whole megabytes in kilobytes", "post_max_size = 102400k\n", "100M"},
      {"zero: unlimited", "post_max_size = 0\n", "0"},
      {"negative: unlimited", "post_max_size = -1\n", "0"},
      {"too large to count: unlimited", "post_max_size = 99999999999999G\n", "0"},
      {"not a size", "post_max_size = lots\n", "50M"},
      {"the last line counts, comments do not",
       "post_max_size = 100M\n;post_max_size = 900M\npost_max_size = 300M\n", "300M"},
      {"a per-folder section does not count",
       "post_max_size = 120M\n[PATH=/srv/x]\npost_max_size = 900M\n[PHP]\n", "120M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Document(false);
    config::WebServerInstance& web = doc.web_servers[1];
    web.php.enabled = true;
    // No iniPath is set, so the php.ini beside this program is the one that counts.
    web.php.bin_path = (dir.path() / "php/php").string();
    // Clears the file of the case before, so that a case with nullopt really runs without one.
    fs::remove(dir.path() / "php/php.ini");
    if (c.ini) testing::WriteText(dir.path() / "php/php.ini", *c.ini);
    const std::string text = Render(doc, 1, Ctx());
    const std::string want = std::string("client_max_body_size ") + c.want + ";\n";
    // Every server block of the file: the site's and the localhost app's.
    size_t blocks = 0;
    for (size_t at = 0; (at = text.find("client_max_body_size ", at)) != std::string::npos; ++at) {
      // The compared text includes the semicolon and line end, so a longer number or another
      // suffix does not pass.
      EXPECT_EQ(text.compare(at, want.size(), want), 0) << text.substr(at, 40);
      ++blocks;
    }
    // Two sites, shop.test and api.test, plus the localhost app. The count keeps the loop from
    // passing when the directive is missing from a block.
    EXPECT_EQ(blocks, 3u) << text;
  }
}

TEST(NginxRulesTest, WhatOwnsTheRootLocation) {
  // A "location /" counts in any spelling of the prefix form: extra blanks, "^~" or quotes. nginx
  // refuses a second one in the same server block, which is why the answer matters. "= /" and
  // regular expressions are other kinds of location that can stand beside it, and one nested in
  // another location does not belong to the server block.
  const std::pair<const char*, bool> cases[] = {
      {"location / { try_files $uri /index.php$is_args$args; }", true},
      {"# comment\nlocation   /   {\n  proxy_pass http://127.0.0.1:3000;\n}\n", true},
      {"location ^~ / { deny all; }", true},
      {"location \"/\" { return 204; }", true},
      {"location = / { return 204; }", false},
      {"location /app/ { return 204; }", false},
      {"location ~ ^/ { return 204; }", false},
      {"# location / { }\n", false},
      {"location /x {\n  location / { }\n}\n", false},
      {"add_header X-A \"location / {\";", false},
      {"", false},
  };
  for (const auto& [text, owns] : cases) {
    EXPECT_EQ(NginxRulesOwnRoot(text), owns) << text;
  }
  EXPECT_FALSE(NginxRulesHaveDirectives("# nothing\n   \n# at all"));
  EXPECT_TRUE(NginxRulesHaveDirectives("# one\nreturn 204;"));
  // A word without its semicolon still counts as a directive, so a broken file is not taken for an
  // empty one.
  EXPECT_TRUE(NginxRulesHaveDirectives("stray"));
}

// What would change where or as whom the server runs is refused in the
// rules file and in what it includes, at any depth; words that merely
// contain a refused name, comments and quoted texts are not.
TEST(NginxRulesTest, DirectivesThatMoveTheServerAreRefused) {
  testing::TempDir dir;
  const fs::path conf = dir.path() / "conf";
  testing::WriteText(conf / "extra/port.conf", "\n  listen 8089;\n");
  testing::WriteText(conf / "extra/fine.conf", "add_header X-A b;\n");
  // Includes itself, so the case that reaches it also shows that following includes comes to an
  // end.
  testing::WriteText(conf / "loop.conf", "include loop.conf;\n");
  // Builds the whole expected message, with the file and line where the directive stands. For an
  // include that is the included file, not the rules file that names it.
  auto refused = [](std::string_view name, const fs::path& file, int line) {
    return "\"" + std::string(name) +
           "\" is not allowed in a site's rules file: it changes where or as whom the web "
           "server runs (in " +
           file.string() + ":" + std::to_string(line) + ")";
  };
  const fs::path rules = conf / "site-rules/a.test.conf";
  const struct {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"# listen 80;\nlocation / { return 204; }\n", std::nullopt},
      {"add_header X-Listen \"listen 80;\";\nlisten_backlog on;\n", std::nullopt},
      {"\n\nlisten 0.0.0.0:8089;\n", refused("listen", rules, 3)},
      {"location /x {\n  user nobody;\n}\n", refused("user", rules, 2)},
      {"pid /tmp/x.pid;", refused("pid", rules, 1)},
      {"location / {\n  return 204;\n}\nworker_processes 4;\n",
       refused("worker_processes", rules, 4)},
      {"include extra/fine.conf;\ninclude \"extra/*.conf\";\n",
       refused("listen", conf / "extra/port.conf", 2)},
      {"include " + (conf / "extra/port.conf").string() + ";\n",
       refused("listen", conf / "extra/port.conf", 2)},
      {"include extra/fine.conf;\ninclude loop.conf;\ninclude missing.conf;\n", std::nullopt},
  };
  for (const auto& c : cases) {
    testing::WriteText(rules, c.text);
    EXPECT_EQ(RefusedNginxRulesDirective(rules, conf), c.want) << c.text;
  }
  // A rules file that does not exist has nothing to refuse.
  EXPECT_EQ(RefusedNginxRulesDirective(conf / "site-rules/none.conf", conf), std::nullopt);
}

// A left-out rules file is said in the block, and read back for the status.
TEST(NginxRulesTest, LeftOutLinesReadBack) {
  // Three blocks at two indents: a.test and the localhost app have their rules left out, b.test
  // includes its file as usual and so must not be in the result.
  const std::string text =
      "# --- Zentrova site: a.test (site-a) ---\nserver {\n" +
      LeftOutRulesLine("    ", "/r/conf/site-rules/a.test.conf", "nginx: [emerg] bad\nthing") +
      "}\n# --- Zentrova site: b.test (site-b) ---\nserver {\n    include \"b\";\n}\n"
      "# --- Zentrova custom localhost app ---\n\tserver {\n" +
      LeftOutRulesLine("\t\t", "/r/conf/site-rules/localhost.conf", "nginx: [emerg] x") + "\t}\n";
  // The id comes from the heading above the block, or is "localhost" for the custom app. The line
  // break in the first reason comes back as a blank, since the note has to fit on one comment
  // line.
  EXPECT_EQ(LeftOutRulesOf(text),
            (std::vector<LeftOutRules>{
                {"site-a", "/r/conf/site-rules/a.test.conf", "nginx: [emerg] bad thing"},
                {"localhost", "/r/conf/site-rules/localhost.conf", "nginx: [emerg] x"}}));
}

TEST(RefreshTest, SiteLogsMigrationReportsEveryFailureInOrder) {
  const fs::path root = Root();
  ASSERT_TRUE(RootStore().Mutate([&](config::Config& doc) -> Status {
    // The server that works stands between two whose folders do not exist. That shows the
    // migration carries on after a failure and still writes the files it can.
    doc.web_servers = {MakeWeb("web-x", "apache", 8080), MakeWeb("web-ok", "nginx", 8081),
                       MakeWeb("web-y", "nginx", 8082)};
    doc.web_servers[0].vhosts_path = (root / "gone-x/vhosts.conf").string();
    doc.web_servers[1].vhosts_path = (root / "ok-vhosts.conf").string();
    doc.web_servers[2].vhosts_path = (root / "gone-y/vhosts.conf").string();
    return {};
  }));
  auto s = RunSiteLogsMigration(root, RootStore().Snapshot());
  ASSERT_FALSE(s);
  std::string msg = s.error().message();
  // The first failure has to open the message and the second to follow after "; ", which fixes the
  // order as that of the document. A server that succeeded is not mentioned.
  EXPECT_TRUE(msg.starts_with("vhosts(web-x): write ")) << msg;
  EXPECT_NE(msg.find("; vhosts(web-y): write "), std::string::npos) << msg;
  EXPECT_EQ(msg.find("web-ok"), std::string::npos) << msg;
  EXPECT_TRUE(fs::exists(root / "ok-vhosts.conf"));
}

}  // namespace
}  // namespace zentrova::webfiles
