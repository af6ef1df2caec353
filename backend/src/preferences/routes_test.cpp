/*
 * Sends requests to the preference routes and checks the replies, the configuration file
 * afterwards and the follow-up steps that ran. The fixture registers the routes with recording
 * steps, so refreshes, restarts and LAN rewrites land in vectors, and reloads in a fake proxy. A
 * test seeds the document with Change, may plant failures by step name, sends its request with
 * Call and reads the file back with Stored. The recordings outlive a request, so the tables that
 * plant failures reseed the document and clear the vectors for each row, and count reloads as a
 * difference.
 */
#include "preferences/routes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "apps/apps.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "config/store.h"
#include "config/yaml_read.h"
#include "testing/route_fixture.h"
#include "testing/session_fakes.h"
#include "testing/test_support.h"

namespace zentrova::preferences {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadText;
using testing::WriteText;

// Replies are compared byte for byte, so it matters that this text has no trailing newline while
// the next one has.
constexpr char kUsePost[] = "use POST";
constexpr char kNotAllowed[] = "method not allowed\n";

// Records every reload with the LAN and localhost state it was given.
class FakeProxy final : public proxyctl::ProxyControl {
 public:
  void Reload(const config::Config& doc) override {
    MutexLock lock(mu_);
    // Copies the preferences only, so what is recorded keeps the state of that moment whatever
    // happens to the document later.
    reloads_.push_back(doc.preferences);
  }
  proxyctl::ProxyHealth Health() const override { return {}; }
  void ForgetIdleConnections() override {}
  // Returns a copy made under the lock, so the caller can go through it without holding anything.
  std::vector<config::Preferences> reloads() const {
    MutexLock lock(mu_);
    return reloads_;
  }

 private:
  // Mutable so that the const reader above can lock it.
  mutable Mutex mu_;
  std::vector<config::Preferences> reloads_ GUARDED_BY(mu_);
};

// The step functions below hold a plain pointer to this fixture, so no request may still be
// running when it is destroyed; a test that sends requests from threads has to join them first.
class PreferenceRoutesTest : public testing::RouteFixture {
 protected:
  // The body runs after all members are built, so the proxy and the restore status exist when
  // Register gets them. Register takes the steps by value, so they must all be filled in before
  // that call.
  PreferenceRoutesTest() {
    PreferenceSteps steps;
    steps.refresh_vhosts = [this](const config::Config& doc,
                                  const config::WebServerInstance& web) -> Status {
      MutexLock lock(mu_);
      // The suffix is the flag of the document handed to the step, which proves it saw the new
      // state: switching localhost off must record "web-a=off", not "web-a=on".
      refreshed_.push_back(web.id + (doc.preferences.localhost.enabled ? "=on" : "=off"));
      // The call is recorded before its outcome is looked up, so a refresh that fails still shows
      // in the list.
      return Outcome("refresh " + web.id);
    };
    steps.restart_web = [this](const std::string& id) -> Status {
      MutexLock lock(mu_);
      restarted_.push_back(id);
      return Outcome("restart " + id);
    };
    steps.restart_mail = [this](const std::string& id) -> Status {
      MutexLock lock(mu_);
      // Web and mail restarts share one list, which also fixes the order between the two kinds;
      // the prefix tells them apart, as in "web-c", "mail mail-a".
      restarted_.push_back("mail " + id);
      // The failure key has no "mail " prefix: for mail-a it is "restart mail-a", so a web server
      // and a mail server with the same id would share a planted failure.
      return Outcome("restart " + id);
    };
    steps.apply_lan = [this](const config::Config& doc) -> Status {
      // The hook runs before the mutex is taken, because it may block for long and locks the same
      // mutex itself. It has to be set before any request starts, since it is read here without a
      // lock.
      if (apply_lan_hook_) return apply_lan_hook_(doc);
      MutexLock lock(mu_);
      applied_lan_.push_back(doc.preferences.lan.enabled);
      return Outcome("apply lan");
    };
    Register(mux_, store(), proxy_, restore_, steps);
  }

  // The failure planted for a step, or success.
  Status Outcome(const std::string& step) {
    // The steps call this with the mutex held. The lookup needs the exact step text, such as
    // "restart web-a", and the planted value becomes the error text that the replies are expected
    // to quote.
    auto it = failures_.find(step);
    if (it == failures_.end()) return {};
    return Fail(ErrorKind::kInternal, it->second);
  }

  // A failed ASSERT leaves only this helper, not the test that called it, and it compiles only
  // because the function returns void.
  static void Change(const std::function<void(config::Config&)>& fn) {
    ASSERT_TRUE(store().Mutate([&](config::Config& doc) -> Status {
      fn(doc);
      return {};
    }));
  }

  // The document as the file holds it now.
  static config::Config Stored() {
    config::Config doc;
    // Decodes the file instead of asking the store, so a change that stayed in memory would be
    // noticed. It is an EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(config::DecodeYaml(ReadText(root() / "Zentrova.yaml"), doc));
    return doc;
  }

  // The running mark decides which servers a LAN change restarts. The localhost tests leave it
  // false and still expect restarts.
  static config::WebServerInstance Web(const std::string& id, bool running = false) {
    config::WebServerInstance web;
    web.id = id;
    web.type = "nginx";
    web.last_running = running;
    return web;
  }

  static config::MailServerInstance Mail(const std::string& id, bool running) {
    config::MailServerInstance mail;
    mail.id = id;
    mail.last_running = running;
    return mail;
  }

  // The routes share ownership, and the fixture keeps its own pointer to read the recorded
  // reloads.
  std::shared_ptr<FakeProxy> proxy_ = std::make_shared<FakeProxy>();
  RestoreStatus restore_;
  // Guards the recordings while requests overlap. The tests touch them without it only before a
  // request starts or after it has returned.
  Mutex mu_;
  // Maps a step name to its error text; the keys in use are "refresh <id>", "restart <id>" and
  // "apply lan".
  std::map<std::string, std::string> failures_;
  std::vector<std::string> refreshed_;
  std::vector<std::string> restarted_;
  std::vector<bool> applied_lan_;
  // When set, it replaces the whole LAN step: nothing goes into applied_lan_ and planted failures
  // are not consulted.
  std::function<Status(const config::Config&)> apply_lan_hook_;
};

// One request with the exact status and body expected for it, any trailing newline included.
struct Case {
  std::string path;
  std::string method;
  std::string body;
  int status;
  std::string reply;
};

TEST_F(PreferenceRoutesTest, RefusedRequestsChangeNothing) {
  // The server web-a lets the localhost rows get past the server check to the fault they are
  // about, and the stored "tray" would be lost visibly if a refused request wrote an empty value.
  Change([](config::Config& doc) {
    doc.web_servers.push_back(Web("web-a"));
    doc.preferences.close_action = "tray";
  });
  testing::TempDir dir;
  WriteText(dir.path() / "file.txt", "x");
  const std::string folder = dir.path().string();
  const std::string file = (dir.path() / "file.txt").string();
  // Several rows also fix which check comes first or how far it reaches. A custom app with a blank
  // path gets the path error although its category is wrong too. The method "get" is refused, so
  // methods are case-sensitive. A path holding "$" or a quote is refused even when localhost is
  // disabled or "enabled" is absent. The 5000-letter name exists to make the file lookup itself
  // fail, which has its own text, apart from "does not exist".
  const Case cases[] = {
      {"/v1/theme/change-theme", "GET", "", 405, kUsePost},
      {"/v1/preferences/localhost/update", "PUT", "", 405, kUsePost},
      {"/v1/preferences/startup/update", "GET", "", 405, kUsePost},
      {"/v1/preferences/startup-restore/status", "POST", "", 405, kNotAllowed},
      {"/v1/preferences/close/update", "get", "", 405, kUsePost},
      {"/v1/preferences/lan/update", "GET", "", 405, kUsePost},
      {"/v1/apps/terminals", "POST", "", 405, kNotAllowed},
      {"/v1/apps/logs-editors", "POST", "", 405, kNotAllowed},
      {"/v1/apps/code-editors", "DELETE", "", 405, kNotAllowed},
      {"/v1/preferences/preferred-apps/update", "GET", "", 405, kUsePost},

      {"/v1/theme/change-theme", "POST", "", 400, "invalid JSON body: incomplete JSON\n"},
      {"/v1/theme/change-theme", "POST", "[1]", 400,
       "invalid JSON body: cannot unmarshal array into an object\n"},
      {"/v1/theme/change-theme", "POST", R"({"theme":1})", 400,
       "invalid JSON body: cannot unmarshal number into field theme of type string\n"},
      {"/v1/preferences/lan/update", "POST", R"({"enabled":"yes"})", 400,
       "invalid JSON body: cannot unmarshal string into field enabled of type bool\n"},
      {"/v1/preferences/startup/update", "POST", "{", 400, "invalid JSON body: incomplete JSON\n"},
      {"/v1/theme/change-theme", "POST", R"({"theme":"blue"})", 400,
       "theme must be \"light\" or \"dark\"\n"},
      {"/v1/theme/change-theme", "POST", "{}", 400, "theme must be \"light\" or \"dark\"\n"},
      {"/v1/preferences/close/update", "POST", R"({"closeAction":"Tray"})", 400,
       "closeAction must be \"\", \"tray\", or \"stop\"\n"},

      {"/v1/preferences/localhost/update", "POST", R"({"enabled":true,"webServerID":"web-a"})", 400,
       "localhost path is required when custom localhost is enabled\n"},
      {"/v1/preferences/localhost/update", "POST",
       R"({"enabled":true,"path":")" + folder + R"(","webServerID":"  "})", 400,
       "localhost webServerID is required when custom localhost is enabled\n"},
      {"/v1/preferences/localhost/update", "POST",
       R"({"enabled":true,"path":")" + folder + R"(/none","webServerID":"web-a"})", 400,
       "localhost path does not exist\n"},
      {"/v1/preferences/localhost/update", "POST",
       R"({"enabled":true,"path":")" + file + R"(","webServerID":"web-a"})", 400,
       "localhost path must be a folder\n"},
      {"/v1/preferences/localhost/update", "POST",
       R"({"enabled":true,"path":"/)" + std::string(5000, 'a') + R"(","webServerID":"web-a"})", 400,
       "failed to check localhost path: file name too long\n"},
      {"/v1/preferences/localhost/update", "POST",
       R"({"enabled":true,"path":")" + folder + R"(","webServerID":"web-b"})", 400,
       "selected localhost web server does not exist\n"},
      {"/v1/preferences/localhost/update", "POST",
       R"({"enabled":true,"path":"sites/app","webServerID":"web-a"})", 400,
       "localhost path must be a full absolute path\n"},
      {"/v1/preferences/localhost/update", "POST", R"({"enabled":false,"path":"/srv/a$b"})", 400,
       "path \"/srv/a$b\" cannot be used: it holds a double quote, \"$\" or a control "
       "character\n"},
      {"/v1/preferences/localhost/update", "POST", R"({"path":"/srv/a\"b"})", 400,
       "path \"/srv/a\\\"b\" cannot be used: it holds a double quote, \"$\" or a control "
       "character\n"},

      {"/v1/preferences/preferred-apps/update", "POST",
       R"({"category":"nope","id":" custom ","path":"  "})", 400,
       "path is required for a custom app\n"},
      {"/v1/preferences/preferred-apps/update", "POST", R"({"category":"Terminal","id":"kitty"})",
       400, "category must be \"terminal\", \"logsEditor\", or \"codeEditor\"\n"},
  };
  // Taken after the seeding and compared after each row, so an unwanted write is reported for the
  // request that caused it.
  const std::string before = ReadText(root() / "Zentrova.yaml");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    httpx::Response w = Call(c.path, c.method, c.body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.reply);
    EXPECT_EQ(ReadText(root() / "Zentrova.yaml"), before);
  }
  // The recordings are not cleared in this test, so one look at the end covers all the rows.
  EXPECT_TRUE(refreshed_.empty());
  EXPECT_TRUE(restarted_.empty());
  EXPECT_TRUE(applied_lan_.empty());
  EXPECT_TRUE(proxy_->reloads().empty());
}

// The rows run in order on one document and build on each other: the last one clears the terminal
// and still expects the "vscode" choice that the row before it stored.
TEST_F(PreferenceRoutesTest, ChangesAreStoredTrimmedAndEchoed) {
  Change([](config::Config& doc) {
    // A stored terminal choice shows that updating the code editor leaves the other categories
    // alone and that the reply lists all three.
    doc.preferences.preferred_apps.terminal = {"kitty", "Kitty", "/usr/bin/kitty"};
  });
  struct StoredCase {
    std::string path;
    std::string body;
    std::string reply;
    std::function<void(const config::Preferences&)> check;
  };
  // The rows also show how lenient the input is: keys match in any letter case ("THEME"), unknown
  // keys are ignored, and a body of null counts as an empty object, which sets the flag to false.
  // Themes are lowercased as well as trimmed, so "  Dark " becomes "dark". In replies an empty
  // name or path is left out, while an empty id is written as {"id":""}.
  const StoredCase cases[] = {
      {"/v1/theme/change-theme", R"({"THEME":"  Dark "})", R"({"preferences":{"theme":"dark"}})",
       [](const config::Preferences& p) { EXPECT_EQ(p.theme, "dark"); }},
      {"/v1/theme/change-theme", R"({"theme":"LIGHT","other":[1]})",
       R"({"preferences":{"theme":"light"}})",
       [](const config::Preferences& p) { EXPECT_EQ(p.theme, "light"); }},
      {"/v1/preferences/close/update", R"({"closeAction":" tray "})",
       R"({"preferences":{"closeAction":"tray"}})",
       [](const config::Preferences& p) { EXPECT_EQ(p.close_action, "tray"); }},
      {"/v1/preferences/close/update", "{}", R"({"preferences":{"closeAction":""}})",
       [](const config::Preferences& p) { EXPECT_EQ(p.close_action, ""); }},
      {"/v1/preferences/startup/update", R"({"restorePreviousServices":true})",
       R"({"startup":{"restorePreviousServices":true}})",
       [](const config::Preferences& p) { EXPECT_TRUE(p.startup.restore_previous_services); }},
      {"/v1/preferences/startup/update", "null", R"({"startup":{"restorePreviousServices":false}})",
       [](const config::Preferences& p) { EXPECT_FALSE(p.startup.restore_previous_services); }},
      {"/v1/preferences/localhost/update",
       R"({"enabled":false,"path":" /srv/app ","webServerID":" nowhere "})",
       R"({"localhost":{"enabled":false,"path":"/srv/app","webServerID":"nowhere"}})",
       [](const config::Preferences& p) {
         // While localhost is disabled, a server id that names nothing is accepted and stored,
         // only trimmed.
         EXPECT_EQ(p.localhost, (config::LocalhostPreferences{false, "/srv/app", "nowhere"}));
       }},
      {"/v1/preferences/preferred-apps/update",
       R"({"category":" codeEditor ","id":" vscode ","name":" VS Code "})",
       R"({"preferredApps":{"terminal":{"id":"kitty","name":"Kitty","path":"/usr/bin/kitty"},)"
       R"("logsEditor":{"id":""},"codeEditor":{"id":"vscode","name":"VS Code"}}})",
       [](const config::Preferences& p) {
         EXPECT_EQ(p.preferred_apps.code_editor, (config::AppChoice{"vscode", "VS Code", ""}));
       }},
      {"/v1/preferences/preferred-apps/update",
       R"({"category":"terminal","id":"","name":"","path":""})",
       R"({"preferredApps":{"terminal":{"id":""},"logsEditor":{"id":""},)"
       R"("codeEditor":{"id":"vscode","name":"VS Code"}}})",
       [](const config::Preferences& p) {
         EXPECT_EQ(p.preferred_apps.terminal, config::AppChoice{});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    httpx::Response w = Call(c.path, "POST", c.body);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, c.reply + "\n");
    // Checked straight after its own request, because a later row may overwrite the same
    // preference.
    c.check(Stored().preferences);
  }
  // The localhost row leaves localhost disabled and still reloads the proxy once.
  EXPECT_TRUE(proxy_->reloads().size() == 1) << "only the localhost change reloads";
}

TEST_F(PreferenceRoutesTest, StatusAndDetectedLists) {
  // No restore has been started on the fixture's status object, so both flags are false.
  EXPECT_EQ(Call("/v1/preferences/startup-restore/status", "GET").body,
            "{\"running\":false,\"hasRun\":false}\n");
  // The expected lists come from the same detection functions, run on this machine, so the test
  // holds whichever applications are installed.
  const std::pair<std::string, std::function<std::vector<apps::AppInfo>()>> lists[] = {
      {"/v1/apps/terminals", apps::DetectTerminals},
      {"/v1/apps/logs-editors", apps::DetectLogsEditors},
      {"/v1/apps/code-editors", apps::DetectCodeEditors},
  };
  for (const auto& [path, detect] : lists) {
    httpx::Response w = Call(path, "GET");
    EXPECT_EQ(w.status, 200) << path;
    EXPECT_EQ(w.body, *json::Encode(boost::json::object{{"apps", apps::ToJson(detect())}})) << path;
  }
}

// Runs the ownership rules twice: first with root as the only accepted owner, then with the
// session account set to nobody, whose own programs and folders become acceptable too.
TEST_F(PreferenceRoutesTest, PreferredProgramMustBeOneOnlyRootOrTheSessionAccountCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "the programs are given to other accounts";
  // Has to be the uid of the account named "nobody" further down, or the second table would refuse
  // the files given to it.
  constexpr uid_t kNobody = 65534;
  // The two folders differ in what lies above them: a root-owned 0755 program is accepted under
  // this one and refused under the temporary one.
  testing::ProgramDir dir;
  testing::TempDir under_tmp;
  // The mode is set with chmod after the file is written, because the umask would strip bits such
  // as group write at creation. The owner's number is used for the group as well.
  auto make = [&](const fs::path& folder, const std::string& name, mode_t mode, uid_t owner = 0) {
    const fs::path p = folder / name;
    WriteText(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), mode);
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    return p.string();
  };
  auto folder = [&](const std::string& name, mode_t mode, uid_t owner = 0) {
    const fs::path p = dir.path() / name;
    fs::create_directory(p);
    ::chmod(p.c_str(), mode);
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    return p;
  };
  // The modes differ from the good 0755 by single rights: 0775 adds group write, 0757 adds write
  // for others, 0644 has no execute bit, and 0700 shows that a program need not be open to others.
  const std::string good = make(dir.path(), "good", 0755);
  const std::string owner_only = make(dir.path(), "owner-only", 0700);
  const std::string plain = make(dir.path(), "plain", 0644);
  const std::string group_writable = make(dir.path(), "group-writable", 0775);
  const std::string world_writable = make(dir.path(), "world-writable", 0757);
  const std::string nobodys = make(dir.path(), "nobodys", 0755, kNobody);
  // The program itself is root's and not writable by others, but anyone may write in its folder;
  // the sticky bit in 01777 does not make that acceptable.
  const std::string in_open_folder = make(folder("open", 01777), "tool", 0755);
  const std::string in_nobodys_folder = make(folder("nobodys-folder", 0755, kNobody), "tool", 0755);
  const std::string in_tmp = make(under_tmp.path(), "tool", 0755);
  // The links put the weak spot in different places: at the target, in the folder that holds the
  // link, and in a folder reached through a link in the middle of the path.
  fs::create_symlink(world_writable, dir.path() / "link-to-world-writable");
  fs::create_symlink(good, dir.path() / "link-to-good");
  fs::create_symlink(good, dir.path() / "open/link-to-good");
  fs::create_symlink(dir.path() / "open", dir.path() / "link-to-open");
  // A folder with 0755 has execute bits but is no program, so the bits alone must not be enough.
  folder("folder", 0755);

  // This refusal is prefixed with the path as it was sent; for a link that is the link's own path,
  // not its target.
  const std::string refused_for_root =
      ": the program and its folders must belong to root and be "
      "writable by no other account\n";
  // The fixed text, with no path in front, answers paths that are relative, absent, a folder or
  // not executable.
  const std::string not_a_program =
      "path must be an absolute path to an executable file that only its owner can change\n";
  struct Program {
    std::string path;
    std::string refusal;  // empty: accepted
  };
  const Program cases[] = {
      {good, ""},
      {owner_only, ""},
      {(dir.path() / "link-to-good").string(), ""},
      {"good", not_a_program},
      {"./bin/tool", not_a_program},
      {(dir.path() / "missing").string(), not_a_program},
      {(dir.path() / "folder").string(), not_a_program},
      {plain, not_a_program},
      {group_writable, group_writable + refused_for_root},
      {world_writable, world_writable + refused_for_root},
      {(dir.path() / "link-to-world-writable").string(),
       (dir.path() / "link-to-world-writable").string() + refused_for_root},
      {nobodys, nobodys + refused_for_root},
      {in_open_folder, in_open_folder + refused_for_root},
      {in_nobodys_folder, in_nobodys_folder + refused_for_root},
      {in_tmp, in_tmp + refused_for_root},
      // A link whose folder another account can write may be swapped.
      {(dir.path() / "open/link-to-good").string(),
       (dir.path() / "open/link-to-good").string() + refused_for_root},
      {(dir.path() / "link-to-open/tool").string(),
       (dir.path() / "link-to-open/tool").string() + refused_for_root},
  };
  auto check = [&](const Program& c) {
    SCOPED_TRACE(c.path);
    // Clears the choice left by an accepted case, so each case starts from the same preferences.
    Change([](config::Config& doc) { doc.preferences.preferred_apps = {}; });
    const std::string before = ReadText(root() / "Zentrova.yaml");
    // The path is sent with a space on each side, while the refusals and the stored value are
    // expected without them.
    httpx::Response w =
        Call("/v1/preferences/preferred-apps/update", "POST",
             R"({"category":"terminal","id":"custom","name":"Mine","path":" )" + c.path + R"( "})");
    if (c.refusal.empty()) {
      EXPECT_EQ(w.status, 200) << w.body;
      // An accepted link is stored as the link, not resolved to the program behind it.
      EXPECT_EQ(Stored().preferences.preferred_apps.terminal,
                (config::AppChoice{"custom", "Mine", c.path}));
    } else {
      EXPECT_EQ(w.status, 400);
      EXPECT_EQ(w.body, c.refusal);
      EXPECT_EQ(ReadText(root() / "Zentrova.yaml"), before);
    }
  };
  // Has to run before the session user is set: the file owned by nobody is refused here and
  // accepted in the second table.
  for (const auto& c : cases) check(c);

  // The session account's own programs are as good as root's; a third
  // account's are not.
  testing::ScopedEnv session_user("ZENTROVA_SESSION_USER", "nobody");
  // Uid 1 is neither root nor the session account, so this file is refused although its mode is
  // fine.
  const std::string daemons = make(dir.path(), "daemons", 0755, 1);
  const Program for_nobody[] = {
      {good, ""},
      {nobodys, ""},
      {in_nobodys_folder, ""},
      {daemons, daemons + ": the program and its folders must belong to root or nobody and be "
                          "writable by no other account\n"},
  };
  for (const auto& c : for_nobody) check(c);
}

// Checks that a LAN change updates the server files first, then restarts the servers marked
// running, web before mail, and reloads the proxy once; if the files cannot be updated, nothing
// after that step happens.
TEST_F(PreferenceRoutesTest, LanChangeRestartsTheServersMarkedRunning) {
  struct LanCase {
    std::string name;
    std::vector<config::WebServerInstance> webs;
    std::vector<config::MailServerInstance> mails;
    std::map<std::string, std::string> failures;
    std::string body;
    int status;
    std::string reply;
    std::vector<std::string> restarted;
    size_t reloads;
  };
  // The "attempted" lists are null when no server is marked, while the result lists are then empty
  // arrays. In the second row web-a fails to restart, yet web-c and mail-a are still restarted and
  // the status stays 200 with the failure listed. That row also sets false over false, so an
  // unchanged value still runs all the steps.
  const LanCase cases[] = {
      {"none marked",
       {Web("web-a"), Web("web-b")},
       {Mail("mail-a", false)},
       {},
       R"({"enabled":true})",
       200,
       R"({"attemptedRestart":null,"attemptedRestartMail":null,"failedRestart":[],)"
       R"("failedRestartMail":[],"lan":{"enabled":true},"restarted":[],"restartedMail":[]})"
       "\n",
       {},
       1},
      {"marked ones only, a failure reported",
       {Web("web-a", true), Web("web-b"), Web("web-c", true)},
       {Mail("mail-a", true), Mail("mail-b", false)},
       {{"restart web-a", "stop failed"}},
       R"({"Enabled":false})",
       200,
       R"({"attemptedRestart":["web-a","web-c"],"attemptedRestartMail":["mail-a"],)"
       R"("failedRestart":[{"error":"stop failed","id":"web-a"}],"failedRestartMail":[],)"
       R"("lan":{"enabled":false},"restarted":["web-c"],"restartedMail":["mail-a"]})"
       "\n",
       {"web-a", "web-c", "mail mail-a"},
       1},
      {"files not updated: nothing restarted",
       {Web("web-a", true)},
       {},
       {{"apply lan", "nginx.conf: permission denied"}},
       R"({"enabled":true})",
       500,
       "LAN preference saved but failed to update web server configs: nginx.conf: permission "
       "denied\n",
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Change([&](config::Config& doc) {
      doc.web_servers = c.webs;
      doc.mail_servers = c.mails;
      doc.preferences.lan.enabled = false;
    });
    failures_ = c.failures;
    restarted_.clear();
    applied_lan_.clear();
    // The fake proxy's list only grows, so the reloads of this row are the difference from here.
    const size_t reloads_before = proxy_->reloads().size();

    httpx::Response w = Call("/v1/preferences/lan/update", "POST", c.body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.reply);
    EXPECT_EQ(restarted_, c.restarted);
    // Reads the wanted flag from the body text, which works as long as "true" appears only in rows
    // that enable LAN access.
    const bool enabled = c.body.find("true") != std::string::npos;
    // Exactly one call with the new flag, also in the row where that call fails.
    EXPECT_EQ(applied_lan_, std::vector<bool>{enabled});
    EXPECT_EQ(Stored().preferences.lan.enabled, enabled) << "saved, failure or not";
    EXPECT_EQ(proxy_->reloads().size() - reloads_before, c.reloads);
  }
}

// Checks which servers a localhost change touches: the one that served it before, if it was
// enabled, then the one that serves it now, if it is enabled, and a server that is both only once.
TEST_F(PreferenceRoutesTest, LocalhostChangeRefreshesAndRestartsTheAffectedServers) {
  testing::TempDir app;
  const std::string folder = app.path().string();
  struct LocalhostCase {
    std::string name;
    config::LocalhostPreferences before;
    std::string body;
    std::map<std::string, std::string> failures;
    int status;
    std::string reply;
    std::vector<std::string> refreshed;
    std::vector<std::string> restarted;
  };
  // The reply shared by the rows that succeed in moving localhost to web-b; the id is expected
  // trimmed even where the body pads it with spaces.
  const std::string ok_b = R"({"localhost":{"enabled":true,"path":")" + folder +
                           R"(","webServerID":"web-b"}})"
                           "\n";
  // The failure rows show that each server is finished before the next begins. When restarting
  // web-a fails, only "web-a=on" has been refreshed: the order is refresh web-a, restart web-a,
  // then web-b, and the first error ends it. The other rows show that a stored id is trimmed
  // before it is matched (" web-a "), that an id naming no server is skipped, and that a server
  // named in a disabling request is left alone.
  const LocalhostCase cases[] = {
      {"disabled, the body naming another server",
       {true, "/srv/old", " web-a "},
       R"({"enabled":false,"path":"","webServerID":"web-b"})",
       {},
       200,
       R"({"localhost":{"enabled":false,"path":"","webServerID":"web-b"}})"
       "\n",
       {"web-a=off"},
       {"web-a"}},
      {"moved from one server to another",
       {true, "/srv/old", "web-a"},
       R"({"enabled":true,"path":")" + folder + R"(","webServerID":" web-b "})",
       {},
       200,
       ok_b,
       {"web-a=on", "web-b=on"},
       {"web-a", "web-b"}},
      {"the same server once",
       {true, folder, "web-b"},
       R"({"enabled":true,"path":")" + folder + R"(","webServerID":"web-b"})",
       {},
       200,
       ok_b,
       {"web-b=on"},
       {"web-b"}},
      {"enabled from disabled, a previous id ignored",
       {false, "", "web-a"},
       R"({"enabled":true,"path":")" + folder + R"(","webServerID":"web-b"})",
       {},
       200,
       ok_b,
       {"web-b=on"},
       {"web-b"}},
      {"disabled and staying so",
       {false, "", "web-a"},
       R"({"enabled":false})",
       {},
       200,
       R"({"localhost":{"enabled":false,"path":"","webServerID":""}})"
       "\n",
       {},
       {}},
      {"a previous id that names no server",
       {true, "/srv/old", "gone"},
       R"({"enabled":true,"path":")" + folder + R"(","webServerID":"web-b"})",
       {},
       200,
       ok_b,
       {"web-b=on"},
       {"web-b"}},
      {"the vhost file fails",
       {true, "/srv/old", "web-a"},
       R"({"enabled":true,"path":")" + folder + R"(","webServerID":"web-b"})",
       {{"refresh web-a", "disk full"}},
       500,
       "localhost settings saved but failed to refresh web server: refresh vhosts for web-a: "
       "disk full\n",
       {"web-a=on"},
       {}},
      {"the restart fails",
       {true, "/srv/old", "web-a"},
       R"({"enabled":true,"path":")" + folder + R"(","webServerID":"web-b"})",
       {{"restart web-a", "webengine stop failed (500)"}},
       500,
       "localhost settings saved but failed to refresh web server: restart web server web-a: "
       "webengine stop failed (500)\n",
       {"web-a=on"},
       {"web-a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Writes the earlier state straight into the document, past the route's checks, so it can hold
    // a folder that need not exist and an id with spaces around it.
    Change([&](config::Config& doc) {
      doc.web_servers = {Web("web-a"), Web("web-b")};
      doc.preferences.localhost = c.before;
    });
    failures_ = c.failures;
    refreshed_.clear();
    restarted_.clear();
    const size_t reloads_before = proxy_->reloads().size();

    httpx::Response w = Call("/v1/preferences/localhost/update", "POST", c.body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.reply);
    EXPECT_EQ(refreshed_, c.refreshed);
    EXPECT_EQ(restarted_, c.restarted);
    const auto reloads = proxy_->reloads();
    // One reload for a success, also when localhost was and stays disabled; none when a refresh or
    // restart failed.
    EXPECT_EQ(reloads.size() - reloads_before, c.status == 200 ? 1u : 0u);
    if (c.status == 200) {
      // The proxy must have been given the localhost settings that were saved, not those from
      // before the change.
      EXPECT_EQ(reloads.back().localhost, Stored().preferences.localhost);
    } else {
      // Fixed values are enough here because both failing rows ask for the same folder and web-b.
      EXPECT_EQ(Stored().preferences.localhost,
                (config::LocalhostPreferences{true, folder, "web-b"}))
          << "saved all the same";
    }
  }
}

TEST_F(PreferenceRoutesTest, OverlappingLanChangesEndInTheLastState) {
  // The first change's follow-ups are held while the second one is saved;
  // the second's follow-ups must come after them and see its own state.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  std::vector<bool> seen;
  apply_lan_hook_ = [&](const config::Config& doc) -> Status {
    // The exchange returns true for exactly one caller, so only the first request blocks, and the
    // promise is not set a second time, which would throw.
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    // Locked only after the wait. Held during it, this mutex would keep the two changes in turn by
    // itself, and the test would no longer prove that the routes do.
    MutexLock lock(mu_);
    // The first call still records true, although the store already holds false by then, because
    // it works on the copy it was handed before the wait.
    seen.push_back(doc.preferences.lan.enabled);
    return {};
  };

  std::thread on([&] {
    EXPECT_EQ(Call("/v1/preferences/lan/update", "POST", R"({"enabled":true})").status, 200);
  });
  // The second change starts only once the first is inside its LAN step and so already saved;
  // started together, either could be saved last.
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  std::thread off([&] {
    EXPECT_EQ(Call("/v1/preferences/lan/update", "POST", R"({"enabled":false})").status, 200);
  });
  // Wait until the second change is saved, then let the first one go on.
  testing::WaitUntil(
      10s, [] { return !store().Snapshot().preferences.lan.enabled; }, 5ms);
  // Getting here shows that saving does not wait for the follow-ups, since the second change was
  // stored while the first was still held. The condition could not hold too early, because the
  // first change had already set the flag to true.
  release.set_value();
  on.join();
  off.join();

  EXPECT_FALSE(Stored().preferences.lan.enabled);
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
  const auto reloads = proxy_->reloads();
  // Both changes reload the proxy, and the later reload must carry the final state, since that is
  // the one the proxy is left with.
  ASSERT_EQ(reloads.size(), 2u);
  EXPECT_FALSE(reloads.back().lan.enabled);
}

}  // namespace
}  // namespace zentrova::preferences
