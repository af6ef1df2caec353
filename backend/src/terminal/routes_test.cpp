/*
 * Drives the terminal routes from request to started program. Each test gets a configuration with
 * four sites and a set of fake programs in place of real terminals. A request goes through the
 * registered handlers, and a started fake leaves a record of its arguments, working folder and
 * variables, which the test waits for and compares. Refusals are checked by status and exact body.
 * The install-path tests look at the profile in the fake home instead, and some tests are skipped
 * unless they run as root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "config/store.h"
#include "platform/process.h"
#include "platform/session.h"
#include "terminal/launch.h"
#include "terminal/terminal.h"
#include "testing/route_fixture.h"
#include "testing/session_fakes.h"
#include "testing/test_support.h"

namespace zentrova::terminal {
namespace {
namespace fs = std::filesystem;
using testing::ReadText;
using testing::StateOf;
using testing::TempDir;
using testing::WriteText;

// JSON replies end with a line feed, which exact comparisons must include.
constexpr char kOk[] = "{\"ok\":true}\n";

using Record = testing::SessionFakes::Record;

using testing::ScopedEnv;

// The base fixture supplies the mux, the store and a root folder; this class adds the routes, the
// fake session and the sites. A test must add its fakes before it sends a request, because the
// host's terminals are looked up while the request is handled.
class TerminalRoutesTest : public testing::RouteFixture {
 protected:
  TerminalRoutesTest() { Register(mux_, store()); }

  void SetUp() override {
    RouteFixture::SetUp();
    // The folder name is full of shell characters, so a test that compares the working folder also
    // shows that no shell took the name apart.
    site_folder_ = root() / "sites/a&b $x `y` 'q'";
    fs::create_directories(site_folder_);
    Change([&](config::Config& doc) {
      doc.preferences.approot = root().string();
      config::WebServerInstance web;
      web.id = "web-nginx-1";
      web.php.enabled = true;
      web.php.bin_path = "/opt/php-8.3.12/php-cgi";
      web.php.version = "8.3.12";
      // Copied after the first server is filled in, so the two differ only in id and in PHP being
      // off. The sites below are made the same way, each changing just what its test is about.
      config::WebServerInstance off = web;
      off.id = "web-off";
      off.php.enabled = false;
      doc.web_servers = {web, off};
      config::Site site;
      site.id = "Shop";
      site.path = site_folder_.string();
      site.web_server_id = web.id;
      site.node.enabled = true;
      site.node.root_dir = "/opt/node-20";
      site.node.version = "20.11.0";
      // Node stays enabled with a version but has no folder, the case in which neither PATH nor
      // the title may mention Node.
      config::Site bare = site;
      bare.id = "bare";
      bare.node.root_dir.clear();
      config::Site no_php = site;
      no_php.id = "nophp";
      no_php.web_server_id = "web-off";
      config::Site lost = site;
      lost.id = "lost";
      // Names a server that is not in the list, which must be answered like a server with PHP off.
      lost.web_server_id = "web-gone";
      doc.sites = {site, bare, no_php, lost};
    });
  }

  // Edits the stored configuration through Mutate, the same call the program uses, so the next
  // request sees the change. The ASSERT leaves only this helper on failure, not the test that
  // called it.
  static void Change(const std::function<void(config::Config&)>& fn) {
    ASSERT_TRUE(store().Mutate([&](config::Config& doc) -> Status {
      fn(doc);
      return {};
    }));
  }

  fs::path Fake(const std::string& name) { return fakes_.Add(name); }

  // Call it once after each successful open: the record is written by the started program, which
  // runs apart from the request.
  Record Wait() const { return fakes_.Wait(); }

  // The ids are pasted into the JSON without escaping, so they must hold no quote or backslash.
  // Bodies that are malformed or lack a member go through Call directly.
  httpx::Response Open(const std::string& site, const std::string& terminal) const {
    return Call("/v1/terminals/open", "POST",
                "{\"siteId\":\"" + site + "\",\"terminalId\":\"" + terminal + "\"}");
  }

  fs::path Profile() const { return fakes_.home() / ".profile"; }

  testing::SessionFakes fakes_;
  fs::path site_folder_;
};

TEST_F(TerminalRoutesTest, OtherMethods) {
  auto w = Call("/v1/terminals", "POST");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.body, "method not allowed\n");
  // The POST routes answer a wrong method with "use POST" and no line feed, unlike the list route
  // above.
  for (const char* route : {"/v1/terminals/open", "/v1/terminals/cli/install-path"}) {
    w = Call(route, "GET");
    EXPECT_EQ(w.status, 405) << route;
    EXPECT_EQ(w.body, "use POST") << route;
  }
}

TEST_F(TerminalRoutesTest, ListsTheHostsTerminals) {
  // With kitty as the sole fake, the reply shows both shapes of an entry: "exe" is present just
  // for the available terminal. The order of the list is part of the expectation.
  const fs::path kitty = Fake("kitty");
  auto w = Call("/v1/terminals", "GET");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.body,
            "{\"terminals\":["
            "{\"id\":\"gnomeTerminal\",\"name\":\"GNOME Terminal\",\"available\":false},"
            "{\"id\":\"konsole\",\"name\":\"Konsole\",\"available\":false},"
            "{\"id\":\"xfce4Terminal\",\"name\":\"Xfce Terminal\",\"available\":false},"
            "{\"id\":\"wezterm\",\"name\":\"WezTerm\",\"available\":false},"
            "{\"id\":\"alacritty\",\"name\":\"Alacritty\",\"available\":false},"
            "{\"id\":\"kitty\",\"name\":\"kitty\",\"available\":true,\"exe\":\"" +
                kitty.string() +
                "\"},"
                "{\"id\":\"tilix\",\"name\":\"Tilix\",\"available\":false},"
                "{\"id\":\"xterm\",\"name\":\"XTerm\",\"available\":false}]}\n");
}

TEST_F(TerminalRoutesTest, OpensInTheSiteFolderWithTheSitesPath) {
  Fake("xterm");
  auto w = Open("Shop", "xterm");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, kOk);
  Record rec = Wait();
  EXPECT_EQ(rec.values["cwd"], site_folder_.string());
  // The PHP entry is the folder of the configured php-cgi, not the program itself. The inherited
  // part is the fixed session PATH, so the PATH of the test process must not show up.
  EXPECT_EQ(rec.values["PATH"], "/opt/php-8.3.12:/opt/node-20:" + (root() / "cli").string() + ":" +
                                    platform::kSessionPath);
  EXPECT_EQ(rec.values["TITLE"], "Zentrova | PHP 8.3.12 | Node 20.11.0");
  EXPECT_EQ(rec.values["TIP"], kTipText);
  // The xterm form has no folder argument, so the working folder checked above can come only from
  // how the process was started.
  EXPECT_EQ(rec.args, (std::vector<std::string>{"-e", "/bin/sh", "-c", kGreetAndShell}));
}

TEST_F(TerminalRoutesTest, NodeWithoutAFolderIsLeftOut) {
  Fake("xterm");
  auto w = Open("bare", "xterm");
  ASSERT_EQ(w.status, 200) << w.body;
  Record rec = Wait();
  EXPECT_EQ(rec.values["PATH"],
            "/opt/php-8.3.12:" + (root() / "cli").string() + ":" + platform::kSessionPath);
  // The site still stores version 20.11.0, but without a folder it is not passed on, so the title
  // doesn't announce a Node that PATH lacks.
  EXPECT_EQ(rec.values["TITLE"], "Zentrova | PHP 8.3.12");
}

TEST_F(TerminalRoutesTest, AutomaticChoice) {
  // xterm is added first on purpose: kitty must win by the host's order, not by the order of
  // installation.
  Fake("xterm");
  Fake("kitty");
  // Nothing preferred: the host's order, where kitty comes before xterm.
  auto w = Open("Shop", "auto");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Wait().args, (std::vector<std::string>{"--directory", site_folder_.string(), "/bin/sh",
                                                   "-c", kGreetAndShell}));

  // A custom terminal the table does not know only starts in the folder.
  const fs::path mine = Fake("myterm");
  Change([&](config::Config& doc) {
    doc.preferences.preferred_apps.terminal = {"custom", "My terminal", mine.string()};
  });
  // The body has no terminalId at all, which must lead to the automatic choice just as "auto"
  // does.
  w = Call("/v1/terminals/open", "POST", "{\"siteId\":\"Shop\"}");
  ASSERT_EQ(w.status, 200) << w.body;
  Record rec = Wait();
  // The id "custom" has no argument form, so the program gets no greeting command. The folder and
  // the title still reach it, through the working folder and the environment.
  EXPECT_TRUE(rec.args.empty());
  EXPECT_EQ(rec.values["cwd"], site_folder_.string());
  EXPECT_EQ(rec.values["TITLE"], "Zentrova | PHP 8.3.12 | Node 20.11.0");

  // A preferred terminal that is gone: the host's order again.
  fs::remove(mine);
  // The stored choice still names the removed program. It is passed over without an error, and
  // "--directory" identifies kitty's form.
  w = Open("Shop", "");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Wait().args[0], "--directory");
}

TEST_F(TerminalRoutesTest, Failures) {
  Fake("xterm");
  struct Case {
    std::string name, body, want;
  };
  // Each row fails at a different check or by a different route to it. The rows for bad site ids
  // need no terminalId, since the site is checked before a terminal is chosen. Ids are compared
  // exactly, so "shop" does not find "Shop".
  const Case cases[] = {
      {"unknown site", R"({"siteId":"nope"})", "site not found\n"},
      {"site id in another case", R"({"siteId":"shop"})", "site not found\n"},
      {"PHP turned off", R"({"siteId":"nophp"})", "site has no PHP enabled\n"},
      {"no such web server", R"({"siteId":"lost"})", "site has no PHP enabled\n"},
      {"terminal not installed", R"({"siteId":"Shop","terminalId":"wezterm"})",
       "terminal not available: wezterm\n"},
      {"no site id", R"({"terminalId":"xterm"})", "siteId is required\n"},
      {"not JSON", "{", "invalid json body\n"},
      {"site id not a text", R"({"siteId":3})", "invalid json body\n"},
  };
  for (const Case& c : cases) {
    auto w = Call("/v1/terminals/open", "POST", c.body);
    EXPECT_EQ(w.status, 400) << c.name;
    EXPECT_EQ(w.body, c.want) << c.name;
  }
  // With the last fake gone, the automatic choice runs through the whole order and finds nothing.
  fs::remove(fakes_.bin() / "xterm");
  auto w = Open("Shop", "auto");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "no supported terminal found\n");
}

// A PHP program stored without a folder once put an empty entry first on
// PATH (the site folder, to the shell); a relative site folder would be an
// option to the terminal.
TEST_F(TerminalRoutesTest, StoredValuesMakeNoEmptyPathEntryAndNoOption) {
  Fake("xterm");
  Change([&](config::Config& doc) {
    // The parent folder of "php-cgi" is empty. Site "bare" has no Node folder either, so the cli
    // folder must become the first entry, with no colon before it.
    doc.web_servers[0].php.bin_path = "php-cgi";
    config::Site option = doc.sites[0];
    option.id = "option";
    // Left unchecked, this path would reach a terminal as an argument starting with dashes. It has
    // to be refused before anything is started.
    option.path = "--working-directory=/tmp";
    doc.sites.push_back(option);
  });
  auto w = Open("bare", "xterm");
  ASSERT_EQ(w.status, 200) << w.body;
  const std::string path = Wait().values["PATH"];
  EXPECT_EQ(path, (root() / "cli").string() + ":" + platform::kSessionPath);
  // Checks the session PATH's own entries too, which the comparison above takes as given.
  for (const std::string& entry : Split(path, ':')) EXPECT_TRUE(entry.starts_with('/')) << path;

  w = Open("option", "xterm");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "site folder is not an absolute path: --working-directory=/tmp\n");
}

// A preferred terminal that another account came to own since it was chosen
// is not started.
TEST_F(TerminalRoutesTest, ATerminalAnotherAccountCanChangeIsNotStarted) {
  // Changing the owner of a file to another account needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "the program is given to another account";
  const fs::path mine = Fake("myterm");
  Change([&](config::Config& doc) {
    doc.preferences.preferred_apps.terminal = {"custom", "My terminal", mine.string()};
  });
  // The owner changes after the choice is stored, so the check has to happen at start time. The
  // refusal must also be final: the request fails rather than falling back to another terminal.
  ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
  auto w = Open("Shop", "auto");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, mine.string() +
                        ": the program and its folders must belong to root and be writable by no "
                        "other account\n");
}

TEST_F(TerminalRoutesTest, WithoutADisplayNothingStarts) {
  // The site and xterm both resolve, so the request gets as far as the start, and the reason given
  // there must reach the reply unchanged.
  ScopedEnv no_display("DISPLAY", std::nullopt);
  Fake("xterm");
  auto w = Open("Shop", "xterm");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, std::string(platform::kNoGraphicalSession) + "\n");
}

TEST_F(TerminalRoutesTest, AsRootTheTerminalRunsAsTheSessionUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root runs programs as another account";
  // The checks expect "nobody" to have the id 65534, as the file owner checks further down do; on
  // a host that numbers it otherwise they would fail.
  ScopedEnv user("ZENTROVA_SESSION_USER", "nobody");
  Fake("xterm");
  auto w = Open("Shop", "xterm");
  ASSERT_EQ(w.status, 200) << w.body;
  Record rec = Wait();
  EXPECT_EQ(rec.values["uid"], "65534");
  EXPECT_EQ(rec.values["cwd"], site_folder_.string());
}

// ---- install-path

TEST_F(TerminalRoutesTest, InstallPathAddsTheBlockOnce) {
  const std::string before = "# my profile\nexport EDITOR=vim\n";
  // It ends without a line feed, so the comparisons below also catch a rewrite that tidies up the
  // text after the block.
  const std::string after = "if [ -d \"$HOME/bin\" ]; then PATH=\"$HOME/bin:$PATH\"; fi";
  WriteText(Profile(), before);
  const std::string cli = (root() / "cli").string();

  auto w = Call("/v1/terminals/cli/install-path", "POST");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, "{\"ok\":true,\"changed\":true,\"path\":\"" + cli + "\",\"message\":\"Added " +
                        cli + " to your user PATH. Open a new terminal window to use zova.\"}\n");
  const std::string block =
      std::string(kCliBlockBegin) + "\nexport PATH='" + cli + "':\"$PATH\"\n" + kCliBlockEnd + "\n";
  // The new block goes after the user's own lines, which stay untouched.
  EXPECT_EQ(ReadText(Profile()), before + block);

  WriteText(Profile(), before + block + after);
  // Taken after the test's own write, so a difference can come only from the second call, which
  // must leave the file alone.
  const auto state = StateOf(Profile());
  w = Call("/v1/terminals/cli/install-path", "POST");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body, "{\"ok\":true,\"changed\":false,\"path\":\"" + cli +
                        "\",\"message\":\"PATH already contains " + cli + ".\"}\n");
  EXPECT_EQ(StateOf(Profile()), state);

  // Another root folder: its block takes the old one's place.
  TempDir moved;
  // The block now sits between two pieces of user text, so this tells replacing from appending:
  // the new folder must appear in the same place, with the old block gone.
  Change([&](config::Config& doc) { doc.preferences.approot = moved.path().string(); });
  w = Call("/v1/terminals/cli/install-path", "POST");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_NE(w.body.find("\"changed\":true"), std::string::npos);
  EXPECT_EQ(ReadText(Profile()), before + kCliBlockBegin + "\nexport PATH='" +
                                     (moved.path() / "cli").string() + "':\"$PATH\"\n" +
                                     kCliBlockEnd + "\n" + after);
}

TEST_F(TerminalRoutesTest, InstallPathFolderStaysLiteralInALoginShell) {
  // The single quote is the hard part: the profile puts the folder in single quotes, so a quote
  // inside the name would end them early and let the shell expand the rest.
  const std::string approot = (root() / "it's $HOME `id` \"x\" & more").string();
  Change([&](config::Config& doc) { doc.preferences.approot = approot; });
  auto w = Call("/v1/terminals/cli/install-path", "POST");
  ASSERT_EQ(w.status, 200) << w.body;

  platform::SpawnOptions options;
  options.program = "/bin/bash";
  // With -l bash acts as a login shell and reads the profile found under HOME, which is set below
  // to the fake home. The block is thus tested by running it, not by comparing its text.
  options.args = {"-lc", "printf '%s' \"$PATH\""};
  options.env = std::vector<std::string>{"HOME=" + fakes_.home().string()};
  auto run = platform::RunCommand(options, std::chrono::seconds(10));
  ASSERT_TRUE(run) << run.error().message();
  // The folder must come first, ahead of whatever PATH held before, for its programs to win.
  EXPECT_TRUE(run->out.starts_with(approot + "/cli:")) << run->out;
}

TEST_F(TerminalRoutesTest, InstallPathRefusals) {
  WriteText(Profile(), "export EDITOR=vim\n");
  const auto state = StateOf(Profile());
  // Inside the profile the line feed would be harmless within quotes to a shell but breaks the
  // one-line form of the block, so the folder is refused with 400 and shown with the feed escaped.
  Change([&](config::Config& doc) { doc.preferences.approot = "/tmp/zv\nrm -rf ~"; });
  auto w = Call("/v1/terminals/cli/install-path", "POST");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body,
            "failed to update PATH: the folder \"/tmp/zv\\nrm -rf ~/cli\" holds a control "
            "character; not added to PATH\n");
  // A refusal must leave the profile exactly as it was, not half written.
  EXPECT_EQ(StateOf(Profile()), state);

  // Blanks alone are trimmed to nothing, so the route answers by itself and never gets to the
  // profile.
  Change([&](config::Config& doc) { doc.preferences.approot = "  "; });
  w = Call("/v1/terminals/cli/install-path", "POST");
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "preferences.approot is empty; cannot derive cli path\n");
  EXPECT_EQ(StateOf(Profile()), state);
}

TEST_F(TerminalRoutesTest, InstallPathForAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root acts for another account";
  fakes_.UseAccount("nobody");
  auto w = Call("/v1/terminals/cli/install-path", "POST");
  ASSERT_EQ(w.status, 200) << w.body;
  struct stat st {};
  ASSERT_EQ(::stat(Profile().c_str(), &st), 0);
  // Root creates the file here, yet it must belong to the user, who could not edit it otherwise.
  // The mask keeps the special bits as well, so 0644 means that none of them is set.
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // The user's link is never written through with the agent's rights.
  TempDir elsewhere;
  WriteText(elsewhere.path() / "target", "keep\n");
  // The profile written by the first call has to go, since a link can't be created over an
  // existing name.
  fs::remove(Profile());
  fs::create_symlink(elsewhere.path() / "target", Profile());
  w = Call("/v1/terminals/cli/install-path", "POST");
  // The link is a problem of the host and not of the request, hence 500 and not 400.
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body,
            "failed to update PATH: " + Profile().string() + " is a symbolic link; not changed\n");
  EXPECT_EQ(ReadText(elsewhere.path() / "target"), "keep\n");
}

}  // namespace
}  // namespace zentrova::terminal
