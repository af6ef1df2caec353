// The sites routes served in process over a temporary root, with the slow
// steps after a change (web server restart, hosts helper) replaced by
// recording fakes.

#include "sites/routes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>
#include <vector>

#include "config/store.h"
#include "platform/elevation.h"
#include "runtimes/registry.h"
#include "sites/hosts_trigger.h"
#include "testing/route_fixture.h"
#include "testing/test_support.h"

namespace zentrova::sites {
namespace {
namespace fs = std::filesystem;
using testing::ReadText;
using testing::WriteText;

// Marks a folder immutable while alive: nothing can be created, renamed or
// removed in it, by root either, as on a read-only file system.
class ImmutableFolder {
 public:
  // The descriptor is kept for the object's whole life, so the destructor clears the flag on the
  // same folder that was marked, without looking the path up again.
  explicit ImmutableFolder(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {
    int flags = 0;
    // The chain stops at the first failure: open, read the present flags, then write them back
    // with the immutable bit added. The other flags are kept, and set_ becomes true only when the
    // last ioctl succeeds.
    set_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
           (flags |= FS_IMMUTABLE_FL, ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
  }
  ~ImmutableFolder() {
    int flags = 0;
    // Clears the bit only if this object set it, and reads the flags again so that the others stay
    // as they are. Without this step the temporary root could not be emptied after the test.
    if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would share the descriptor, so the flag would be cleared and the descriptor closed
  // twice.
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;

  // False where the file system has no such flag or the process lacks the right to set it; a test
  // must check this before it relies on saves failing.
  bool set() const { return set_; }

 private:
  int fd_;
  bool set_ = false;
};

// Fixture that registers the sites routes with two fakes. Both fakes append to calls_, one shared
// list, so a test can check the order of restarts and hosts runs as well as their number. What the
// fakes answer is set through restart_result_ and hosts_result_.
class SitesRoutesTest : public testing::RouteFixture {
 protected:
  SitesRoutesTest() {
    Register(mux_, store(), web_, nullptr,
             {.restart =
                  [this](const std::string& id) {
                    // Recorded before the result is returned, so a restart that is told to fail
                    // still shows up in calls_.
                    calls_.push_back("restart " + id);
                    return restart_result_;
                  },
              .refresh_hosts =
                  [this](const config::Config&) {
                    calls_.push_back("hosts");
                    return hosts_result_;
                  }});
  }

  void SetUp() override {
    RouteFixture::SetUp();
    // Replaces the server list before each test, so every test starts with exactly web-a and
    // web-b, on different ports.
    ASSERT_TRUE(store().Mutate([this](config::Config& doc) -> Status {
      doc.web_servers = {Web("web-a"), Web("web-b")};
      return {};
    }));
  }

  config::WebServerInstance Web(const std::string& id) const {
    config::WebServerInstance web;
    web.id = id;
    web.name = id;
    web.type = "apache";
    web.ports.http = id == "web-a" ? 8080 : 8081;
    const fs::path conf = root() / "instances/web" / id / "conf";
    web.config_path = (conf / "httpd.conf").string();
    web.vhosts_path = (conf / "sites-enabled/vhosts.conf").string();
    // Makes the folders for the virtual hosts file but writes no configuration; no Apache runs
    // here, since the restart is a fake.
    fs::create_directories(conf / "sites-enabled");
    return web;
  }

  // The path must match the vhosts_path that Web() builds, or the tests would look at a file the
  // routes do not write.
  std::string Vhosts(const std::string& id) const {
    return ReadText(root() / "instances/web" / id / "conf/sites-enabled/vhosts.conf");
  }

  // Adds a site; returns its id.
  std::string Add(const std::string& domain, const std::string& web = "web-a") {
    // The folder is sites/<domain> under the root; later edits in the tests name the same path to
    // leave the folder where it is. A refused add answers plain text, so the parse below throws
    // and ends the test as well.
    auto w = Call("/v1/sites/add-new", "POST",
                  R"({"domain":")" + domain + R"(","siteRoot":")" +
                      (root() / "sites" / domain).string() + R"(","webServerID":")" + web + "\"}");
    EXPECT_EQ(w.status, 200) << w.body;
    return std::string(boost::json::parse(w.body).at("siteId").as_string());
  }

  // A copy of the saved sites, in the order they were added; the tests index into it on that
  // basis.
  static std::vector<config::Site> Sites() { return store().Snapshot().sites; }

  webengine::State web_;  // unused: the restart is the test's
  std::vector<std::string> calls_;
  // Both results start as success, so a test sets one only when it wants that step to fail.
  Status restart_result_;
  Status hosts_result_;
};

// Rejected bodies come first, while the site list is still empty, so one check after the loop
// shows that none of them saved a site or reached a fake.
TEST_F(SitesRoutesTest, AddValidatesAndNormalises) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;
  };
  const std::string dir = (root() / "s").string();
  // One character over the limit of 63 for a single label.
  const std::string long_label(64, 'a');
  // Each body breaks one rule. In the case over 253, the five labels of 50 are fine by themselves,
  // but with four dots and ".test" they make 250 + 4 + 5 = 259 characters. The backslash case
  // holds two in the JSON text, which decode to a single one at the end of the folder.
  const Case cases[] = {
      {"empty body", "", 400, "invalid json body\n"},
      {"wrong type", R"({"domain":5,"siteRoot":"/x"})", 400, "invalid json body\n"},
      {"ssl not an object", R"({"domain":"a.test","siteRoot":"/x","ssl":true})", 400,
       "invalid json body\n"},
      {"missing domain", R"({"siteRoot":"/x"})", 400, "domain and siteRoot are required\n"},
      {"one label", R"({"domain":"localhost","siteRoot":"/x"})", 400, "invalid domain format\n"},
      {"underscore", R"({"domain":"my_site.test","siteRoot":"/x"})", 400,
       "invalid domain format\n"},
      {"label over 63", R"({"domain":")" + long_label + R"(.test","siteRoot":"/x"})", 400,
       "invalid domain format\n"},
      {"over 253 in all",
       R"({"domain":")" + std::string(50, 'a') + "." + std::string(50, 'b') + "." +
           std::string(50, 'c') + "." + std::string(50, 'd') + "." + std::string(50, 'e') +
           R"(.test","siteRoot":"/x"})",
       400, "invalid domain format\n"},
      {"an IP address", R"({"domain":"10.0.0.1","siteRoot":"/x"})", 400, "invalid domain format\n"},
      {"label ending in a hyphen", R"({"domain":"blog-.test","siteRoot":"/x"})", 400,
       "invalid domain format\n"},
      {"folder ending in a backslash", R"({"domain":"a.test","siteRoot":")" + dir + R"(\\"})", 400,
       "siteRoot must not hold a backslash: folders are separated by \"/\"\n"},
      {"relative folder", R"({"domain":"a.test","siteRoot":"sites/a"})", 400,
       "siteRoot must be a full absolute path\n"},
      {"folder that would end its quotes", R"({"domain":"a.test","siteRoot":"/srv/a\"b"})", 400,
       "path \"/srv/a\\\"b\" cannot be used: it holds a double quote, \"$\" or a control "
       "character\n"},
      {"folder with a line break", R"({"domain":"a.test","siteRoot":"/srv/a\nb"})", 400,
       "path \"/srv/a\\nb\" cannot be used: it holds a double quote, \"$\" or a control "
       "character\n"},
  };
  for (const auto& c : cases) {
    auto w = Call("/v1/sites/add-new", "POST", c.body);
    EXPECT_EQ(w.status, c.status) << c.name;
    // The whole reply is compared, with its closing newline, so a body turned down by a different
    // rule than the intended one fails the test even though the status is 400 too.
    EXPECT_EQ(w.body, c.reply) << c.name;
  }
  EXPECT_TRUE(Sites().empty());
  EXPECT_TRUE(calls_.empty());

  // Stored lower-cased and trimmed, the folder in clean form, forceHttps
  // only with HTTPS.
  auto w = Call("/v1/sites/add-new", "POST",
                R"({"domain":"  Blog.Test ","siteRoot":")" + dir + R"(/x/../blog/",)" +
                    R"("ssl":{"enabled":false,"forceHttps":true},"allowDirectoryListing":true})");
  ASSERT_EQ(w.status, 200) << w.body;
  auto reply = boost::json::parse(w.body).as_object();
  // The folder was sent as dir/x/../blog/ and comes back without the detour and the closing slash.
  EXPECT_EQ(reply.at("path").as_string(), dir + "/blog");
  // The request asked for forceHttps with HTTPS off; the reply shows it turned off, and the stored
  // site is checked for the same below.
  EXPECT_EQ(boost::json::serialize(reply.at("ssl")), R"({"enabled":false,"forceHttps":false})");
  const auto sites = Sites();
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0].domains, std::vector<std::string>{"blog.test"});
  EXPECT_EQ(sites[0].name, "blog.test");
  EXPECT_EQ(sites[0].path, dir + "/blog");
  EXPECT_TRUE(sites[0].id.starts_with("site-"));
  // "site-" takes 5 characters, which leaves 32 for the part that tells sites apart.
  EXPECT_EQ(sites[0].id.size(), 37u);
  EXPECT_FALSE(sites[0].ssl.force_https);
  // No web server: no vhosts, no restart; the hosts helper runs.
  EXPECT_EQ(calls_, std::vector<std::string>{"hosts"});
  EXPECT_TRUE(fs::exists(dir + "/blog/index.php"));
}

TEST_F(SitesRoutesTest, TheFolderGetsAWelcomePageOnlyWhenEmpty) {
  const fs::path with_file = root() / "full";
  // A hidden file is enough to make the folder count as not empty, so it must get no page.
  WriteText(with_file / ".hidden", "x");
  const fs::path empty = root() / "empty";
  fs::create_directories(empty);
  // Three starting points: a folder with content, an empty one that exists, and one whose parents
  // a and b are missing too.
  for (const auto& [domain, dir] : {std::pair{"full.test", with_file},
                                    {"empty.test", empty},
                                    {"new.test", root() / "a/b/new"}}) {
    auto w =
        Call("/v1/sites/add-new", "POST",
             R"({"domain":")" + std::string(domain) + R"(","siteRoot":")" + dir.string() + "\"}");
    ASSERT_EQ(w.status, 200) << w.body;
  }
  EXPECT_FALSE(fs::exists(with_file / "index.php"));
  // This text stands in the heading of kWelcomePage; changing the wording there breaks this check.
  EXPECT_NE(ReadText(empty / "index.php").find("site is running"), std::string::npos);
  EXPECT_TRUE(fs::exists(root() / "a/b/new/index.php"));
}

// A change whose configuration cannot be saved takes back the folders and
// the welcome page it made, and nothing that existed before.
TEST_F(SitesRoutesTest, AnUnsavedChangeLeavesNoFolderBehind) {
  // Added while saving still works: the edit case needs a stored site, and the add also creates
  // the sites folder that the cases build in.
  const std::string id = Add("blog.test");
  const fs::path sites = root() / "sites";
  WriteText(sites / "full/notes.txt", "mine");
  fs::create_directories(sites / "empty");
  const std::string yaml_before = ReadText(root() / "Zentrova.yaml");
  // The flag covers the root folder itself, not those below it. Folders can therefore still be
  // made under sites, and the change gets as far as replacing Zentrova.yaml in the root, which
  // fails. The object is declared last so that its destructor lifts the flag before the fixture is
  // torn down.
  ImmutableFolder read_only(root());
  if (!read_only.set()) GTEST_SKIP() << "the file system takes no immutable flag";

  struct Case {
    const char* name;
    std::string route;
    fs::path folder;
    std::vector<fs::path> gone;
    std::vector<fs::path> stay;
  };
  // The paths in gone must not exist after the failed request and those in stay must. In the first
  // case a, b and new are all created by the request, so checking that a is gone covers the three
  // levels, while sites was there before.
  const Case cases[] = {
      {"add, new folders", "add-new", sites / "a/b/new", {sites / "a"}, {sites}},
      {"add, an empty folder",
       "add-new",
       sites / "empty",
       {sites / "empty/index.php"},
       {sites / "empty"}},
      {"add, a folder with files",
       "add-new",
       sites / "full",
       {sites / "full/index.php"},
       {sites / "full/notes.txt"}},
      {"edit, a new folder",
       "edit",
       sites / "moved",
       {sites / "moved"},
       {sites / "blog.test/index.php"}},
  };
  for (const auto& c : cases) {
    // One body serves both routes; siteId is there for the edit. All cases can use new.test
    // because no save succeeds: had one been kept, the next case would get 409 for a taken domain
    // instead of 500.
    auto w = Call("/v1/sites/" + c.route, "POST",
                  R"({"siteId":")" + id + R"(","domain":"new.test","siteRoot":")" +
                      c.folder.string() + "\"}");
    EXPECT_EQ(w.status, 500) << c.name;
    EXPECT_TRUE(w.body.starts_with("failed to save site: ")) << c.name << ": " << w.body;
    // The message must name the file that could not be saved.
    EXPECT_NE(w.body.find((root() / "Zentrova.yaml").string()), std::string::npos)
        << c.name << ": " << w.body;
    for (const auto& p : c.gone) EXPECT_FALSE(fs::exists(p)) << c.name << ": " << p;
    for (const auto& p : c.stay) EXPECT_TRUE(fs::exists(p)) << c.name << ": " << p;
  }
  EXPECT_EQ(ReadText(sites / "full/notes.txt"), "mine");
  // The file on disk is byte for byte what it was before the four failed requests.
  EXPECT_EQ(ReadText(root() / "Zentrova.yaml"), yaml_before);
}

TEST_F(SitesRoutesTest, AddRegeneratesRestartsAndRunsTheHelperInOrder) {
  Add("blog.test");
  // The restart comes before the hosts helper, and each runs once for one add.
  EXPECT_EQ(calls_, (std::vector<std::string>{"restart web-a", "hosts"}));
  EXPECT_NE(Vhosts("web-a").find("blog.test"), std::string::npos) << Vhosts("web-a");

  // A name that differs only in case is taken.
  auto w = Call("/v1/sites/add-new", "POST",
                R"({"domain":"BLOG.test","siteRoot":")" + (root() / "x").string() + "\"}");
  // Domains are compared in lower case, so BLOG.test collides with the stored blog.test.
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(w.body, "domain already exists in Zentrova.yaml\n");

  // An unknown web server: saved, 422, no helper.
  calls_.clear();
  w = Call("/v1/sites/add-new", "POST",
           R"({"domain":"other.test","webServerID":"web-z","siteRoot":")" +
               (root() / "o").string() + "\"}");
  EXPECT_EQ(w.status, 422);
  EXPECT_EQ(w.body, "site created but web environment not found in Zentrova.yaml\n");
  // blog.test and other.test: the site is saved before its web server is looked up, so the 422
  // does not undo it.
  EXPECT_EQ(Sites().size(), 2u);
  EXPECT_TRUE(calls_.empty());

  // Stays in force for the rest of the test, so the next add fails at its restart.
  restart_result_ = Fail(ErrorKind::kInternal, "boom");
  w = Call("/v1/sites/add-new", "POST",
           R"({"domain":"third.test","webServerID":"web-a","siteRoot":")" +
               (root() / "t").string() + "\"}");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "site created but failed to restart web server: boom\n");
  EXPECT_EQ(Sites().size(), 3u) << "the site stays saved";
}

TEST_F(SitesRoutesTest, DeclinedPromptIsItsOwnReply) {
  // The declined prompt has its own error, which the routes tell apart from other helper failures:
  // it gives 405 and a text of its own, where kInternal further down gives 500.
  hosts_result_ = Fail(platform::DeclinedElevation());
  auto w = Call("/v1/sites/add-new", "POST",
                R"({"domain":"blog.test","webServerID":"web-a","siteRoot":")" +
                    (root() / "b").string() + "\"}");
  EXPECT_EQ(w.status, 405);
  EXPECT_TRUE(w.body.starts_with("Site created successfully but you declined Zentrova")) << w.body;
  // Reading the id here also shows that the site was saved in spite of the 405.
  const std::string id = Sites().at(0).id;

  w = Call("/v1/sites/edit", "POST",
           R"({"siteId":")" + id + R"(","domain":"blog.test","webServerID":"web-a","siteRoot":")" +
               (root() / "b").string() + "\"}");
  EXPECT_EQ(w.status, 405);
  EXPECT_TRUE(w.body.starts_with("Site updated successfully but you declined Zentrova")) << w.body;

  // From here on the helper fails for an ordinary reason instead of a declined prompt.
  hosts_result_ = Fail(ErrorKind::kInternal, "no helper");
  w = Call("/v1/sites/remove", "POST", R"({"siteId":")" + id + "\"}");
  EXPECT_EQ(w.status, 200) << "a removal stands whatever the helper says";
  w = Call("/v1/sites/add-new", "POST",
           R"({"domain":"c.test","siteRoot":")" + (root() / "c").string() + "\"}");
  // This site names no web server, so the hosts step is the only one of the two fakes that can
  // cause the 500.
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body,
            "site created but failed to update local system settings (retried at the next site "
            "change or agent start): no helper\n");
  // The first site was removed above, so the last entry is c.test.
  w = Call("/v1/sites/edit", "POST",
           R"({"siteId":")" + Sites().back().id + R"(","domain":"c.test","siteRoot":")" +
               (root() / "c").string() + "\"}");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body,
            "site updated but failed to update local system settings (retried at the next site "
            "change or agent start): no helper\n");
}

TEST_F(SitesRoutesTest, EditMovesASiteBetweenServers) {
  const std::string id = Add("blog.test", "web-a");
  Add("shop.test", "web-b");
  // Written straight into the store, since the request bodies used here carry one domain and no
  // Node settings. It sets up what the edit must replace (the second domain) and what it must keep
  // (the Node).
  ASSERT_TRUE(store().Mutate([&](config::Config& doc) -> Status {
    doc.sites[0].domains.push_back("www.blog.test");
    doc.sites[0].node.enabled = true;
    return {};
  }));
  // Drops what the two adds recorded, so that the list below holds the edit's calls alone.
  calls_.clear();

  // Keeping the first domain in another case skips the duplicate test.
  auto w = Call("/v1/sites/edit", "POST",
                R"({"siteId":" )" + id + R"( ","domain":"BLOG.test","webServerID":"web-b",)" +
                    R"("siteRoot":")" + (root() / "sites/blog.test").string() + "\"}");
  ASSERT_EQ(w.status, 200) << w.body;
  // The new server is restarted first, then the one the site left, and the hosts helper runs once
  // at the end. The id was sent with spaces around it and still found the site.
  EXPECT_EQ(calls_, (std::vector<std::string>{"restart web-b", "restart web-a", "hosts"}));
  EXPECT_EQ(Vhosts("web-a").find("blog.test"), std::string::npos) << Vhosts("web-a");
  EXPECT_NE(Vhosts("web-b").find("blog.test"), std::string::npos) << Vhosts("web-b");
  const auto site = Sites().at(0);
  EXPECT_EQ(site.domains, std::vector<std::string>{"blog.test"});
  EXPECT_EQ(site.name, "blog.test");
  EXPECT_TRUE(site.node.enabled) << "node stays";

  // Another site's domain, or a second domain of its own, is taken.
  w = Call("/v1/sites/edit", "POST",
           R"({"siteId":")" + id + R"(","domain":"shop.test","siteRoot":"/x"})");
  // shop.test belongs to the site on web-b, so the id of the edited site does not excuse it.
  EXPECT_EQ(w.status, 409);
  w = Call("/v1/sites/edit", "POST", R"({"siteId":"site-none","domain":"x.test","siteRoot":"/x"})");
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "site not found\n");
  w = Call("/v1/sites/edit", "POST", R"({"domain":"x.test","siteRoot":"/x"})");
  EXPECT_EQ(w.body, "siteId is required\n");

  // A failed restart is reported in the text, with 200, and no helper run.
  calls_.clear();
  // The fake fails for both servers. The site now moves back from web-b to web-a, so the labels
  // "new" and "old" in the reply are the other way round from the first edit.
  restart_result_ = Fail(ErrorKind::kInternal, "down");
  w = Call("/v1/sites/edit", "POST",
           R"({"siteId":")" + id + R"(","domain":"blog.test","webServerID":"web-a","siteRoot":")" +
               (root() / "sites/blog.test").string() + "\"}");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "site updated but some vhosts updates failed: restart (new web-a): down; "
            "restart (old web-b): down\n");
  // The old server is restarted although the new one has already failed; both errors are then
  // joined in one reply.
  EXPECT_EQ(calls_, (std::vector<std::string>{"restart web-a", "restart web-b"}));
}

TEST_F(SitesRoutesTest, RemoveByIdOrAnyDomain) {
  const std::string blog = Add("blog.test");
  const std::string shop = Add("shop.test");
  // Gives shop.test a second domain, so that a removal by a name other than the first can be
  // tried.
  ASSERT_TRUE(store().Mutate([&](config::Config& doc) -> Status {
    doc.sites[1].domains.push_back("www.shop.test");
    return {};
  }));
  auto w = Call("/v1/sites/remove", "POST", R"({})");
  EXPECT_EQ(w.body, "provide siteId or domain\n");
  // With an id, only the id counts.
  w = Call("/v1/sites/remove", "POST", R"({"siteId":"site-x","domain":"blog.test"})");
  // blog.test exists, yet the unknown id decides: there is no falling back to the domain.
  EXPECT_EQ(w.status, 404);
  calls_.clear();
  w = Call("/v1/sites/remove", "POST", R"({"domain":" WWW.Shop.test"})");
  // The domain was sent with a leading space and capitals, and it is the site's second one. It is
  // trimmed, lower-cased and matched against all of the site's domains, and the whole site goes,
  // not just that name.
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body,
            R"({"domains":["shop.test","www.shop.test"],"ok":true,"removed":")" + shop + "\"}\n");
  // The site is already gone from the store, but the server it was on must still be restarted to
  // stop serving it.
  EXPECT_EQ(calls_, (std::vector<std::string>{"restart web-a", "hosts"}));
  ASSERT_EQ(Sites().size(), 1u);
  EXPECT_EQ(Sites()[0].id, blog);
  EXPECT_EQ(Vhosts("web-a").find("shop.test"), std::string::npos);
}

TEST_F(SitesRoutesTest, NodeSwitch) {
  const std::string id = Add("blog.test");
  // The version has spaces inside its quotes to show that they are trimmed in the reply. The PHP
  // entry is there to be refused as the wrong kind.
  WriteText(runtimes::BinariesPath(root()),
            "binaries:\n"
            "  - id: node-20\n    kind: node\n    version: \" 20.1.0 \"\n"
            "    executable: /opt/node/bin/node\n    rootDir: /opt/node\n"
            "  - id: php-8\n    kind: php\n");
  calls_.clear();
  auto w = Call("/v1/sites/node/switch", "POST",
                R"({"siteId":")" + id + R"(","nodeBinaryId":" node-20 "})");
  ASSERT_EQ(w.status, 200) << w.body;
  // Both the requested id and the registry's version come back without their spaces.
  EXPECT_EQ(w.body, R"({"nodeBinaryId":"node-20","nodeVersion":"20.1.0","ok":true,"siteId":")" +
                        id + "\"}\n");
  const auto node = Sites()[0].node;
  EXPECT_TRUE(node.enabled);
  EXPECT_EQ(node.bin_path, "/opt/node/bin/node");
  EXPECT_EQ(node.root_dir, "/opt/node");
  EXPECT_EQ(node.binary_id, "node-20");
  // Switching Node only changes the stored site; neither the web server nor the hosts helper is
  // touched.
  EXPECT_TRUE(calls_.empty()) << "nothing else happens";

  w = Call("/v1/sites/node/switch", "POST", R"({"siteId":")" + id + R"(","nodeBinaryId":"php-8"})");
  // The id exists in the registry, but with another kind, and gets 404 with a text that says so.
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "binary \"php-8\" is kind \"php\", not node\n");
  w = Call("/v1/sites/node/switch", "POST", R"({"siteId":")" + id + R"(","nodeBinaryId":"none"})");
  EXPECT_EQ(w.body, "node binary not found: none\n");

  // No nodeBinaryId at all means "no Node": the reply has empty values, and the site's settings go
  // back to their defaults.
  w = Call("/v1/sites/node/switch", "POST", R"({"siteId":")" + id + R"("})");
  EXPECT_EQ(w.body, R"({"nodeBinaryId":"","nodeVersion":"","ok":true,"siteId":")" + id + "\"}\n");
  EXPECT_EQ(Sites()[0].node, config::NodeConfig{});
}

// A new site gets the only or newest installed Node, none without one; an
// edit keeps the site's Node as it is.
TEST_F(SitesRoutesTest, AddAssignsTheDefaultNode) {
  // Added before a registry file is written; the edit at the end of the test comes back to this
  // site.
  const std::string none = Add("bare.test");
  EXPECT_EQ(Sites()[0].node, config::NodeConfig{}) << "no registry: no Node";
  // The PHP entry has the highest version in the file, so picking by version without looking at
  // the kind would show up here.
  WriteText(runtimes::BinariesPath(root()),
            "binaries:\n"
            "  - id: node-18\n    kind: node\n    version: 18.19.0\n"
            "    executable: /opt/node18/bin/node\n    rootDir: /opt/node18\n"
            "  - id: php-8\n    kind: php\n    version: 99.0.0\n");
  const std::string only = Add("only.test");
  EXPECT_EQ(Sites()[1].id, only);
  EXPECT_EQ(Sites()[1].node, (config::NodeConfig{.enabled = true,
                                                 .bin_path = "/opt/node18/bin/node",
                                                 .root_dir = "/opt/node18",
                                                 .version = "18.19.0",
                                                 .binary_id = "node-18"}));
  // node-22 stands between the other two, so neither the first nor the last entry is the right
  // answer; the version must decide.
  WriteText(runtimes::BinariesPath(root()),
            "binaries:\n"
            "  - id: node-18\n    kind: node\n    version: 18.19.0\n    rootDir: /opt/node18\n"
            "  - id: node-22\n    kind: node\n    version: 22.1.0\n    rootDir: /opt/node22\n"
            "  - id: node-20\n    kind: node\n    version: 20.11.1\n    rootDir: /opt/node20\n");
  Add("newest.test");
  EXPECT_EQ(Sites()[2].node.binary_id, "node-22");
  auto w = Call("/v1/sites/edit", "POST",
                R"({"siteId":")" + none + R"(","domain":"bare.test","siteRoot":")" +
                    (root() / "sites/bare.test").string() + R"(","webServerID":"web-a"})");
  ASSERT_EQ(w.status, 200) << w.body;
  // Three Nodes are installed by now, and a new site would get node-22; the edited one still has
  // none.
  EXPECT_EQ(Sites()[0].node, config::NodeConfig{}) << "edit keeps the Node";
}

TEST_F(SitesRoutesTest, OnlyPost) {
  for (const char* path :
       {"/v1/sites/add-new", "/v1/sites/edit", "/v1/sites/remove", "/v1/sites/node/switch"}) {
    auto w = Call(path, "GET");
    EXPECT_EQ(w.status, 405) << path;
    // The text matters as much as the status, since a declined prompt is answered with 405 too.
    EXPECT_EQ(w.body, "method not allowed\n") << path;
  }
}

}  // namespace
}  // namespace zentrova::sites
