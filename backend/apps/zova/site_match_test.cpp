// The selector, the path form and the site match, on documents made here.

#include "zova/site_match.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace zentrova::zova {
namespace {

// Covers both ways a number can be refused: by its characters, as in "env+2" and "env2x", and by
// its value, as in "env0" and the eleven-digit number that overflows int. "Env02" shows that
// leading zeros do not change the number.
TEST(ZovaSelectorTest, Words) {
  struct Case {
    std::string_view arg;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"env1", 1},
      {"ENV2", 2},
      {"Env02", 2},
      {"env0", std::nullopt},
      {"env", std::nullopt},
      {"env2x", std::nullopt},
      {"env+2", std::nullopt},
      {"env 2", std::nullopt},
      {" env2", std::nullopt},
      {"env99999999999", std::nullopt},
      {"php", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseEnvSelector(c.arg), c.want) << c.arg;
}

TEST(ZovaSelectorTest, HelpWords) {
  // " HELP " needs both the trimming and the lower-casing to pass.
  for (auto word : {"-h", "-H", "--help", " HELP ", "/?", "help"})
    EXPECT_TRUE(IsHelp(word)) << word;
  // An empty argument is not a request for help, and neither is a help word with its dashes or
  // slash missing.
  for (auto word : {"-help", "h", "?", ""}) EXPECT_FALSE(IsHelp(word)) << word;
}

// Each pair isolates one rule of the cleaning. "/../a" and "../a/.." belong together: a rooted
// path cannot rise above the root, while a relative one keeps the ".." it cannot resolve.
TEST(ZovaNormPathTest, Forms) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"/", "/"},
      {"//", "/"},
      {"/srv/Site/", "/srv/Site"},
      {" /srv//a/./b/../c ", "/srv/a/c"},
      {"/../a", "/a"},
      {"sites", "sites"},
      {"./sites/", "sites"},
      {"../a/..", ".."},
      {"a/..", "."},
      // Backslashes are ordinary name characters here, and case counts.
      {"/srv/a\\b", "/srv/a\\b"},
      {"/Srv/A", "/Srv/A"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormPath(c.in), c.want) << c.in;
}

config::Site MakeSite(std::string id, std::string path, std::vector<std::string> domains) {
  config::Site site;
  site.id = std::move(id);
  // The name repeats the id, so the reports expected below show ids where a real site would show
  // its name.
  site.name = site.id;
  site.path = std::move(path);
  site.domains = std::move(domains);
  return site;
}

// Reduces the matches to ids in their given order, so that comparisons check the sorting as well
// as the selection.
std::vector<std::string> Ids(const std::vector<const config::Site*>& sites) {
  std::vector<std::string> ids;
  for (const auto* s : sites) ids.push_back(s->id);
  return ids;
}

config::Config Doc() {
  config::Config doc;
  // The order is deliberately unsorted: twin-b stands before twin-a, so a result in document order
  // would fail. twin-a and twin-c share path and domains, which leaves only the id to order them.
  // Other tests address these sites by index, so a new site belongs at the end.
  doc.sites = {
      MakeSite("outer", "/r/sites/outer", {"outer.test"}),
      MakeSite("inner", "/r/sites/outer/inner/", {"inner.test"}),
      MakeSite("twin-b", "/r/sites/shared", {"b.test"}),
      MakeSite("twin-a", "/r/sites/shared", {"a.test", "z.test"}),
      MakeSite("twin-c", "/r/sites/shared", {"a.test", "z.test"}),
      MakeSite("empty", "", {"empty.test"}),
      MakeSite("upper", "/r/sites/Upper", {"upper.test"}),
  };
  return doc;
}

TEST(ZovaSiteMatchTest, OneFolder) {
  const config::Config doc = Doc();
  struct Case {
    std::string_view dir;
    std::vector<std::string> want;
  };
  // The cases cover both directions of the match. At "/r/sites/outer" the site there and the one
  // inside it both score 14 and tie; one level into inner, the longer path wins alone.
  // "/r/sites/out" and "/r/sites/outerx" share only leading text with a site's path and must match
  // nothing. "/r/sites/upper" fails because letter case counts.
  const Case cases[] = {
      // The folder is one site's and holds another's: both, by domains.
      {"/r/sites/outer", {"inner", "outer"}},
      {"/r/sites/outer/src/x", {"outer"}},
      {"/r/sites/outer/inner/src", {"inner"}},
      {"/r/sites/outer/inner", {"inner"}},
      {"/r/sites/outer/", {"inner", "outer"}},
      {"/r/sites/shared/x", {"twin-a", "twin-c", "twin-b"}},
      // A folder holding several sites: all of them, by domains, then id.
      {"/r/sites", {"twin-a", "twin-c", "twin-b", "inner", "outer", "upper"}},
      {"/r/sites/upper", {}},
      {"/r/sites/Upper", {"upper"}},
      {"/r/sites/out", {}},
      {"/r/sites/outerx", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(FindSiteForCwd(doc, c.dir)), c.want) << c.dir;
}

TEST(ZovaSiteMatchTest, ClimbStopsAboveTheSitesFolder) {
  const config::Config doc = Doc();
  // Starts two levels below the site; the first folder already matches because the site encloses
  // it, so no climbing is needed.
  EXPECT_EQ(Ids(FindSiteForCwdClimb(doc, "/r/sites/outer/a/b", "/r/sites")),
            std::vector<std::string>{"outer"});
  // Below the sites folder, no site: the climb reaches the sites folder.
  EXPECT_EQ(Ids(FindSiteForCwdClimb(doc, "/r/sites/none/deep", "/r/sites")).size(), 6u);
  // Outside it only the folder itself is tried.
  EXPECT_TRUE(FindSiteForCwdClimb(doc, "/elsewhere/x", "/r/sites").empty());
  // A relative sites folder (no approot): the same.
  EXPECT_TRUE(FindSiteForCwdClimb(doc, "/r/sites/none/deep", "sites").empty());

  // With a single site the climb ends in one clear match: "/r/sites/other/x" and "/r/sites/other"
  // match nothing, then "/r/sites" matches because the site lies below it. The trailing slash on
  // the sites folder must not disturb the boundary check.
  config::Config one;
  one.sites = {MakeSite("only", "/r/sites/only", {"only.test"})};
  EXPECT_EQ(Ids(FindSiteForCwdClimb(one, "/r/sites/other/x", "/r/sites/")),
            std::vector<std::string>{"only"});
}

// Checks the whole text, including that the folder line repeats the caller's spelling with its
// trailing slash, while the matching used the normalised form.
TEST(ZovaSiteMatchTest, AmbiguityReport) {
  config::Config doc = Doc();
  config::WebServerInstance web;
  web.id = "web-a";
  web.php.version = "8.2.7";
  doc.web_servers = {web};
  // Index 3 is twin-a and index 2 is twin-b in Doc's order. twin-c is given no web server here and
  // must also show "unknown".
  doc.sites[3].web_server_id = "web-a";
  doc.sites[2].web_server_id = "WEB-A";  // ids are compared exactly
  std::ostringstream err;
  PrintAmbiguousSitesError(doc, FindSiteForCwd(doc, "/r/sites/shared"), "/r/sites/shared/", err);
  EXPECT_EQ(err.str(),
            "zova: multiple sites match this folder \u2014 cannot pick a PHP version "
            "automatically.\n"
            "  folder: /r/sites/shared/\n"
            "  [1] twin-a  (domains: a.test, z.test, php: 8.2.7)  -> run with env1\n"
            "  [2] twin-c  (domains: a.test, z.test, php: unknown)  -> run with env2\n"
            "  [3] twin-b  (domains: b.test, php: unknown)  -> run with env3\n"
            "Use env1, env2, ... before the command to pick which one, e.g.: zova env2 php -v\n");
}

// Two sites on one folder, as one application on Apache and on nginx: the
// command runs when both would run the same PHP or the same Node.
TEST(ZovaSiteChoiceTest, TwoSitesOnOneFolder) {
  // The Apache side stays fixed; each case starts from an identical copy for nginx and changes
  // only what it is about.
  config::WebServerInstance apache;
  apache.id = "apache";
  apache.mail_server_id = "mail";
  apache.php = {.enabled = true, .bin_path = "/r/bin/php-8.2/php", .version = "8.2.7"};
  config::MailServerInstance mail;
  mail.id = "mail";
  mail.smtp_port = 1025;
  config::NodeConfig node20{.enabled = true, .root_dir = "/r/bin/node-20", .version = "20.1.0"};

  // A case names the tool asked for, since the same difference matters for one tool and not for
  // another.
  struct Case {
    const char* name;
    SiteTool tool;
    // Changes to the nginx site's web server and to its Node.
    std::function<void(config::WebServerInstance&, config::NodeConfig&)> change;
    bool ambiguous;
  };
  const auto same = [](config::WebServerInstance&, config::NodeConfig&) {};
  // The cases come in contrasting groups. A path spelled differently must not count as a
  // difference, while another program, another php.ini or PHP turned off must. A PHP difference
  // may not stop npm, and a Node difference may not stop PHP.
  const Case cases[] = {
      {"same PHP", SiteTool::kPhp, same, false},
      {"same PHP program, path written differently", SiteTool::kPhp,
       [](auto& web, auto&) { web.php.bin_path = " /r/bin/php-8.2/php "; }, false},
      {"PHP of another runtime", SiteTool::kPhp,
       [](auto& web, auto&) { web.php = {.enabled = true, .bin_path = "/r/bin/php-8.3/php"}; },
       true},
      {"the same program with another php.ini", SiteTool::kPhp,
       [](auto& web, auto&) { web.php.ini_path = "/r/inst/nginx/php.ini"; }, true},
      {"mail into another catcher: the chosen site's own", SiteTool::kPhp,
       [](auto& web, auto&) { web.mail_server_id = ""; }, false},
      {"PHP turned off on one", SiteTool::kPhp, [](auto& web, auto&) { web.php.enabled = false; },
       true},
      {"PHP differs, npm runs", SiteTool::kNode,
       [](auto& web, auto&) { web.php.bin_path = "/r/bin/php-8.3/php"; }, false},
      {"same Node folder, written with a trailing slash", SiteTool::kNode,
       [](auto&, auto& node) { node.root_dir = "/r/bin/node-20/"; }, false},
      {"another Node", SiteTool::kNode, [](auto&, auto& node) { node.root_dir = "/r/bin/node-22"; },
       true},
      {"no Node on one", SiteTool::kNode, [](auto&, auto& node) { node = {}; }, true},
      {"Node differs, PHP runs", SiteTool::kPhp,
       [](auto&, auto& node) { node.root_dir = "/r/bin/node-22"; }, false},
      {"nothing of a site", SiteTool::kNone,
       [](auto& web, auto& node) {
         // Both PHP and Node now differ from the Apache site, yet kNone must still give the first
         // match.
         web.php.enabled = false;
         node = {};
       },
       false},
  };
  for (const Case& c : cases) {
    config::Config doc;
    doc.mail_servers = {mail};
    // The copy is made anew in each round, so no change leaks into the next case.
    config::WebServerInstance nginx = apache;
    nginx.id = "nginx";
    config::NodeConfig nginx_node = node20;
    c.change(nginx, nginx_node);
    doc.web_servers = {apache, nginx};
    // The two paths differ by a trailing slash and must still tie at a score of 12. The nginx site
    // is listed first but sorts second, because "app-a.test" comes before "app-n.test".
    doc.sites = {MakeSite("app-nginx", "/r/sites/app", {"app-n.test"}),
                 MakeSite("app-apache", "/r/sites/app/", {"app-a.test"})};
    doc.sites[0].web_server_id = "nginx";
    doc.sites[0].node = nginx_node;
    doc.sites[1].web_server_id = "apache";
    doc.sites[1].node = node20;
    const auto matches = FindSiteForCwd(doc, "/r/sites/app/public");
    // ASSERT stops here if the matches are wrong, as the choice checked below would then mean
    // nothing.
    ASSERT_EQ(Ids(matches), (std::vector<std::string>{"app-apache", "app-nginx"})) << c.name;
    const SiteChoice choice = ChooseSite(doc, matches, c.tool);
    EXPECT_EQ(choice.ambiguous, c.ambiguous) << c.name;
    // The pointer itself is compared: the chosen site must be the record in the document, and an
    // ambiguous choice must leave it null.
    EXPECT_EQ(choice.site, c.ambiguous ? nullptr : matches.front()) << c.name;
  }
}

// Two sites whose PHP shares a version but is not the same PHP: the report
// names what tells them apart.
TEST(ZovaSiteChoiceTest, TheReportNamesTheRealDifference) {
  config::Config doc;
  config::WebServerInstance apache;
  apache.id = "apache";
  apache.php = {.enabled = true, .bin_path = "/r/bin/php-8.2/php", .version = "8.2.7"};
  // The copy keeps the program and the version, so the php.ini set below is the only difference
  // between the two.
  config::WebServerInstance nginx = apache;
  nginx.id = "nginx";
  nginx.php.ini_path = "/r/inst/nginx/php.ini";
  doc.web_servers = {apache, nginx};
  doc.sites = {MakeSite("app-nginx", "/r/sites/app", {"app-n.test"}),
               MakeSite("app-apache", "/r/sites/app", {"app-a.test"})};
  doc.sites[0].web_server_id = "nginx";
  doc.sites[1].web_server_id = "apache";
  const auto matches = FindSiteForCwd(doc, "/r/sites/app");
  // The report is meant for sites that differ, so the test first makes sure that these do.
  ASSERT_TRUE(ChooseSite(doc, matches, SiteTool::kPhp).ambiguous);
  std::ostringstream err;
  PrintAmbiguousSitesError(doc, matches, "/r/sites/app", err);
  // Both lines carry the long form, because each site finds the other with the same version and a
  // different PHP. The Apache line shows the php.ini beside the program, although no ini_path was
  // set for it.
  EXPECT_EQ(err.str(),
            "zova: multiple sites match this folder \u2014 cannot pick a PHP version "
            "automatically.\n"
            "  folder: /r/sites/app\n"
            "  [1] app-apache  (domains: app-a.test, php: 8.2.7 at /r/bin/php-8.2/php with "
            "/r/bin/php-8.2/php.ini)  -> run with env1\n"
            "  [2] app-nginx  (domains: app-n.test, php: 8.2.7 at /r/bin/php-8.2/php with "
            "/r/inst/nginx/php.ini)  -> run with env2\n"
            "Use env1, env2, ... before the command to pick which one, e.g.: zova env2 php -v\n");
}

TEST(ZovaSiteChoiceTest, NodeReportNamesEachSitesNode) {
  config::Config doc = Doc();
  // Index 3 is twin-a and index 4 is twin-c; twin-b is left without Node.
  doc.sites[3].node = {.enabled = true, .root_dir = "/r/bin/node-20", .version = "20.1.0"};
  // Without a version this Node must show as "unknown", not "none": having a folder is what
  // decides whether a site has Node.
  doc.sites[4].node = {.enabled = true, .root_dir = "/r/bin/node-x"};
  std::ostringstream err;
  const auto matches = FindSiteForCwd(doc, "/r/sites/shared");
  // The compared folders are "/r/bin/node-20", "/r/bin/node-x" and an empty one, so the second
  // match already differs from the first.
  EXPECT_TRUE(ChooseSite(doc, matches, SiteTool::kNode).ambiguous);
  PrintAmbiguousSitesError(doc, matches, "/r/sites/shared", err, SiteTool::kNode);
  EXPECT_EQ(err.str(),
            "zova: multiple sites match this folder \u2014 cannot pick a Node version "
            "automatically.\n"
            "  folder: /r/sites/shared\n"
            "  [1] twin-a  (domains: a.test, z.test, node: 20.1.0)  -> run with env1\n"
            "  [2] twin-c  (domains: a.test, z.test, node: unknown)  -> run with env2\n"
            "  [3] twin-b  (domains: b.test, node: none)  -> run with env3\n"
            "Use env1, env2, ... before the command to pick which one, e.g.: zova env2 npm -v\n");
}

}  // namespace
}  // namespace zentrova::zova
