/*
 * Runs the edits of a web server's main configuration file on small texts, then whole instance
 * preparations, all in temporary folders and without starting a server. Most tests hand a table of
 * texts and an edit to one runner, which writes the input, applies the edit twice and compares
 * text, inode and mode after each run, so a needless rewrite fails as surely as a wrong text.
 * Edits that take an instance record are first wrapped to take a path, the record being built
 * around the file under test. The error tests also compare inodes, to show that a refused edit
 * wrote nothing. The preparation tests share a fixture that holds only stock base files and look
 * at the folders, owners and files that come out.
 */
#include "webfiles/instance_files.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/server_traits.h"
#include "testing/test_support.h"
#include "webfiles/stock_files.h"

namespace zentrova::webfiles {
namespace {
namespace fs = std::filesystem;

using Edit = std::function<Status(const fs::path&)>;

using testing::FileState;

// Who must own a folder the servers write: the server account when there is
// one (the tests run as root), else this process.
uid_t ServerOwner() {
  const std::string user = platform::ServerUser();
  if (user.empty()) return ::geteuid();
  const passwd* account = ::getpwnam(user.c_str());
  // An account name the system does not know gives -1, which is no file's owner, so the comparison
  // in the test fails instead of matching root's uid 0 by accident.
  return account ? account->pw_uid : static_cast<uid_t>(-1);
}

// A failed stat is recorded as a test failure, but the function still returns, with uid 0 from the
// zeroed struct. ASSERT_EQ cannot be used here, since it returns without a value.
uid_t Owner(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

// Mode 0600, which an edit keeps; a write shows as a new inode (the file is
// replaced, never written in place).
void WriteInput(const fs::path& path, const std::string& text) {
  testing::WriteText(path, text);
  // 0600 differs from the 0644 a new file gets, so a replacement that loses the old file's mode
  // shows up in RunTable's mode check.
  fs::permissions(path, fs::perms(0600));
}

// The two optional texts say whether a write happens, not just what the file holds: nullopt
// demands the same inode. Set `twice` only where the first run's output is not yet stable, as when
// an appended line has blanks around it that the next run's pattern takes away.
struct Case {
  std::string name;
  std::string input;
  // The text after one run; nullopt: the file is not written.
  std::optional<std::string> once;
  // The text a second run writes; nullopt: the second run writes nothing.
  std::optional<std::string> twice = std::nullopt;
};

// Runs `edit` twice on each input, the second time on the first run's output. This checks both the
// result and that the edit settles, since preparing an instance again must not pile up lines. Each
// case has a temporary folder of its own, so no case sees another's file.
void RunTable(const std::vector<Case>& cases, const Edit& edit) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path path = dir.path() / "server.conf";
    WriteInput(path, c.input);
    const FileState before = testing::StateOf(path);

    auto status = edit(path);
    ASSERT_TRUE(status) << status.error().message();
    const FileState after = testing::StateOf(path);
    EXPECT_EQ(after.text, c.once.value_or(c.input));
    // Both sides are booleans. With `once` set the right side is false and the inode must have
    // changed; with nullopt it is true and the inode must be the old one. A write of identical
    // bytes therefore fails too, which the text comparison above would miss.
    EXPECT_EQ(after.inode == before.inode, !c.once.has_value());
    EXPECT_EQ(after.mode, 0600u);

    status = edit(path);
    ASSERT_TRUE(status) << status.error().message();
    const FileState again = testing::StateOf(path);
    // Without `twice` the expected text is what the first run left, not the input, and the inode
    // check below then wants no second write.
    EXPECT_EQ(again.text, c.twice.value_or(after.text));
    EXPECT_EQ(again.inode == after.inode, !c.twice.has_value());
  }
}

// No test makes these folders: the paths matter only as text in the expected results.
// PrepareTest::Record replaces all three with paths inside its temporary folder.
constexpr char kDocRoot[] = "/srv/z/sites";
constexpr char kVhosts[] = "/srv/z/instances/web/w1/conf/sites-enabled/vhosts.conf";
constexpr char kLogs[] = "/srv/z/instances/web/w1/logs";

// Fills the record fields the edits under test read. The id "w1" also stands in the paths above,
// but nothing derives one from the other, so a change has to be made in both places.
config::WebServerInstance Instance(const std::string& type, const fs::path& config_path) {
  config::WebServerInstance inst;
  inst.id = "w1";
  inst.type = type;
  inst.doc_root = kDocRoot;
  inst.config_path = config_path.string();
  inst.vhosts_path = kVhosts;
  inst.logs_dir = kLogs;
  inst.ports.http = 8080;
  return inst;
}

// An edit that takes the instance, run on the file under test.
Edit OnInstance(const std::string& type,
                std::function<Status(const config::WebServerInstance&)> f) {
  // Captures by value, because the returned Edit outlives the arguments of OnInstance. The record
  // is built anew at each call, since its config path is the file the runner has just made.
  return [=](const fs::path& path) { return f(Instance(type, path)); };
}

// The blanks before the mark go with it, while line ends and the spelling of the directive stay,
// as the "\r\n" case shows. The module name has to match as a whole word: "rewrite_modules" is not
// taken for "rewrite_module", and the missing module is not added.
TEST(ApacheEditsTest, EnableModule) {
  RunTable(
      {
          {"commented line uncommented without the blanks before the mark",
           "ServerRoot x\n  #LoadModule rewrite_module modules/mod_rewrite.so\n"
           "#LoadModule ssl_module modules/mod_ssl.so\n",
           "ServerRoot x\nLoadModule rewrite_module modules/mod_rewrite.so\n"
           "#LoadModule ssl_module modules/mod_ssl.so\n"},
          {"any case, blanks after the mark", "\t# loadmodule Rewrite_Module  m.so\r\nEnd",
           "loadmodule Rewrite_Module  m.so\r\nEnd"},
          {"already active: not written", "LoadModule rewrite_module modules/mod_rewrite.so\n",
           std::nullopt},
          {"module absent: byte for byte unchanged",
           "#LoadModule rewrite_modules x.so\n#LoadModule ssl_module modules/mod_ssl.so\n",
           std::nullopt},
      },
      [](const fs::path& p) { return PatchApacheEnableModule(p, "rewrite_module"); });
}

// The edit sets the SRVROOT variable and leaves the ServerRoot line itself alone. When absent, the
// Define goes to the top, so it stands before the lines that expand ${SRVROOT}. The pattern also
// takes blank lines around a match: "A", an empty line, the Define, an empty line and "B" become
// three lines.
TEST(ApacheEditsTest, ServerRoot) {
  const std::string line = "Define SRVROOT \"/srv/z/bin/apache\"";
  RunTable(
      {
          {"absent: put in front", "ServerRoot \"${SRVROOT}\"\n",
           line + "\nServerRoot \"${SRVROOT}\"\n"},
          {"two lines, any case: both replaced, a commented one kept",
           "Define SRVROOT \"/a\"\n#Define SRVROOT \"/c\"\n  define srvroot \"/b\"  \nListen 80\n",
           line + "\n#Define SRVROOT \"/c\"\n" + line + "\nListen 80\n"},
          {"the blank lines around a match go with it", "A\n\nDefine SRVROOT \"/a\"\n\nB\n",
           "A\n" + line + "\nB\n"},
      },
      [](const fs::path& p) { return PatchApacheServerRoot(p, "/srv/z/bin/apache"); });
}

// The Directory section of the stock htdocs folder has to follow the document root. Otherwise the
// new root would fall under the "/" section, whose "Require all denied" would refuse every
// request. Sections for other folders, such as "/var/www", are kept, and so is a comment after the
// section's opening tag.
TEST(ApacheEditsTest, DocRoot) {
  RunTable(
      {
          {"absent: put in front; htdocs Directory repointed, \"/\" kept",
           "<Directory />\n    Require all denied\n</Directory>\n"
           "  <Directory \"${SRVROOT}/HTDOCS\"> # stock\n    Options Indexes\n</Directory>\n",
           "DocumentRoot \"/srv/z/sites\"\n<Directory />\n    Require all denied\n</Directory>\n"
           "<Directory \"/srv/z/sites\"> # stock\n    Options Indexes\n</Directory>\n"},
          {"present: replaced; other Directory sections kept",
           "DocumentRoot \"${SRVROOT}/htdocs\"\n<Directory \"/var/www\">\n</Directory>\n",
           "DocumentRoot \"/srv/z/sites\"\n<Directory \"/var/www\">\n</Directory>\n"},
      },
      OnInstance("apache", PatchApacheDocRoot));
}

// The pattern takes the blanks in front of the directive, so a replaced line starts at the margin.
// That is why the appended section, written with four blanks, is written once more by the second
// run and is stable only after that. In the first case the line is at the margin after one run,
// and the second run writes nothing.
TEST(ApacheEditsTest, DirectoryIndex) {
  RunTable(
      {
          {"present: replaced",
           "<IfModule dir_module>\n    DirectoryIndex index.html\n</IfModule>\n",
           "<IfModule dir_module>\nDirectoryIndex index.php index.html index.htm\n</IfModule>\n"},
          {"absent: a dir_module section appended, its indentation taken by the second run",
           "Listen 80\n",
           "Listen 80\n\n<IfModule dir_module>\n    DirectoryIndex index.php index.html "
           "index.htm\n</IfModule>\n",
           "Listen 80\n\n<IfModule dir_module>\nDirectoryIndex index.php index.html "
           "index.htm\n</IfModule>\n"},
      },
      PatchApacheDirectoryIndex);
}

// The instance's own path ends in vhosts.conf as well, so the edit has to tell its own line from
// the foreign ones before it comments anything out; else a second run would switch off what the
// first one added. The mark goes in front of the whole line, indentation included. The
// httpd-ssl.conf include does not name a vhosts file and stays active.
TEST(ApacheEditsTest, VhostsInclude) {
  const std::string own = std::string("Include \"") + kVhosts + "\"";
  RunTable(
      {
          {"other vhosts includes commented out, exactly one own line",
           "Listen 80\nInclude \"/old/conf/sites-enabled/vhosts.conf\"\n"
           "  IncludeOptional conf/extra/VHOSTS.conf\nInclude conf/extra/httpd-ssl.conf\n",
           "Listen 80\n# Include \"/old/conf/sites-enabled/vhosts.conf\"\n"
           "#   IncludeOptional conf/extra/VHOSTS.conf\nInclude conf/extra/httpd-ssl.conf\n"
           "\n\n# Zentrova instance vhosts\n" +
               own},
          {"own line present: not written", "Listen 80\n  " + own + "  \n", std::nullopt},
      },
      OnInstance("apache", PatchInstanceVhostsInclude));
}

// A replaced CustomLog loses its old format and condition: "combined env=!x" becomes plain
// "common". Appended lines get an empty line before them, which the second run's pattern takes
// away, hence the third text of the last case.
TEST(ApacheEditsTest, Logs) {
  const std::string error = std::string("ErrorLog \"") + kLogs + "/error.log\"";
  const std::string access = std::string("CustomLog \"") + kLogs + "/access.log\" common";
  RunTable(
      {
          {"both replaced, commented ones kept",
           "ErrorLog \"logs/error.log\"\nLogLevel warn\n#ErrorLog \"x\"\n"
           "CustomLog \"logs/access.log\" combined env=!x\n",
           error + "\nLogLevel warn\n#ErrorLog \"x\"\n" + access + "\n"},
          {"absent: appended, their blank lines taken by the second run", "Listen 80\n",
           "Listen 80\n\n" + error + "\n\n" + access + "\n",
           "Listen 80\n" + error + "\n" + access + "\n"},
      },
      [](const fs::path& p) { return PatchApacheLogs(p, kLogs); });
}

// The expected texts are put together from platform::Apache(), the same traits the edit uses, so
// the test holds on systems with other module lists, accounts or MIME tables.
TEST(ApacheEditsTest, Platform) {
  const platform::ApacheTraits traits = platform::Apache();
  auto load = [](const platform::ApacheModule& m) {
    return "LoadModule " + m.name + " " + m.file + "\n";
  };
  std::string required;  // each put right after ServerRoot: the last one first
  // With required modules A and B, A is put after ServerRoot first and B then goes between
  // ServerRoot and A, so the file reads B, A. Walking the list backwards gives the same order.
  for (auto it = traits.required_modules.rbegin(); it != traits.required_modules.rend(); ++it) {
    required += load(*it);
  }
  // The directives in the order the edit appends them when none is there. The first case cannot
  // use this string: its PidFile is replaced where it stands and so comes ahead of
  // DefaultRuntimeDir.
  std::string added;
  if (traits.runtime_dir_in_logs) added += std::string("DefaultRuntimeDir \"") + kLogs + "\"\n";
  added += std::string("PidFile \"") + kLogs + "/httpd.pid\"\n";
  if (!traits.types_config.empty()) added += "TypesConfig " + traits.types_config + "\n";
  if (!traits.user.empty()) added += "User " + traits.user + "\nGroup " + traits.group + "\n";
  // at() throws on an empty list, so a platform without built-in modules fails the test here
  // instead of reading past the end.
  const std::string builtin = traits.builtin_modules.at(0);

  // The first case uses mpm_event_module as the foreign MPM and so relies on traits.mpm being a
  // different one. Its input, like the second one's, ends without a newline, and the expected text
  // shows that the last line gets one before anything follows it.
  RunTable(
      {
          {"missing modules after ServerRoot, the MPM uncommented, another MPM and a built-in "
           "module commented out, the pid file replaced",
           "ServerRoot \"/r\"\nListen 80\n  # " + load(traits.mpm) +
               "LoadModule mpm_event_module modules/mod_mpm_event.so\n"
               "LoadModule " +
               builtin + " modules/x.so\nPidFile /old.pid",
           "ServerRoot \"/r\"\n" + required + "Listen 80\n" + load(traits.mpm) +
               "# LoadModule mpm_event_module modules/mod_mpm_event.so\n# LoadModule " + builtin +
               " modules/x.so\nPidFile \"" + kLogs + "/httpd.pid\"\n" +
               (traits.runtime_dir_in_logs ? std::string("DefaultRuntimeDir \"") + kLogs + "\"\n"
                                           : "") +
               (traits.types_config.empty() ? "" : "TypesConfig " + traits.types_config + "\n") +
               (traits.user.empty() ? ""
                                    : "User " + traits.user + "\nGroup " + traits.group + "\n")},
          {"no ServerRoot: modules at the top", "Listen 80",
           required + load(traits.mpm) + "Listen 80\n" + added},
          {"everything present: not written",
           load(traits.mpm) + required + added + "#User nobody\n", std::nullopt},
      },
      [](const fs::path& p) { return PatchApachePlatform(p, kLogs); });
}

// The root directive is rewritten at every level, since one left in a location would override the
// document root there. Whatever indentation a line had, the new one gets four blanks; the
// commented "#root x;" is not touched.
TEST(NginxEditsTest, DocRootAndLogs) {
  RunTable(
      {
          {"every active root replaced, quoted",
           "location / {\n            root   html;\n}\nlocation = /50x.html {\n  root\thtml;\n}\n"
           "#root x;\n",
           "location / {\n    root \"/srv/z/sites\";\n}\nlocation = /50x.html {\n"
           "    root \"/srv/z/sites\";\n}\n#root x;\n"},
          {"absent: appended, its blank line taken by the second run", "events {}\n",
           "events {}\n\n    root \"/srv/z/sites\";\n", "events {}\n    root \"/srv/z/sites\";\n"},
      },
      [](const fs::path& p) { return PatchNginxDocRoot(p, kDocRoot); });

  // Unlike root, a log directive that is missing is not added: a file with commented ones only
  // stays unwritten. The format name goes with the old line, so "main" is gone from the new
  // access_log.
  RunTable(
      {
          {"active logs replaced, quoted",
           "error_log  logs/error.log;\nhttp {\n    access_log  logs/access.log main;\n}\n",
           std::string("    error_log \"") + kLogs + "/error.log\";\nhttp {\n    access_log \"" +
               kLogs + "/access.log\";\n}\n"},
          {"commented ones only: not written", "#error_log logs/error.log;\n#access_log x;\n",
           std::nullopt},
      },
      [](const fs::path& p) { return PatchNginxLogs(p, kLogs); });
}

// The edit first takes out include lines that name vhosts.conf, then puts its own just before the
// closing brace of the http block. That brace is found by matching pairs: the server block's brace
// comes earlier and the events block's later, and neither may be taken. nginx resolves the
// relative path against the folder of its main file.
TEST(NginxEditsTest, VhostsInclude) {
  RunTable(
      {
          {"include outside the http block moved in, any case",
           "Include /x/VHOSTS.conf ;  # old\nhttp {\n    server {\n    }\n}\n",
           "http {\n    server {\n    }\n\n    include sites-enabled/vhosts.conf;\n}\n"},
          {"the first \"http\" stands in a comment above the block",
           "# the http block follows\nhttp {\n    server { listen 80; }\n}\nevents {\n}\n",
           "# the http block follows\nhttp {\n    server { listen 80; }\n\n"
           "    include sites-enabled/vhosts.conf;\n}\nevents {\n}\n"},
          {"vhosts.conf named elsewhere inside the block: the include is not put back",
           "http {\n    # see vhosts.conf\n    include sites-enabled/vhosts.conf;\n}\n",
           "http {\n    # see vhosts.conf\n}\n"},
      },
      OnInstance("nginx", PatchNginxVhostsInclude));
}

// The file under test lies in a folder right under /tmp (testing::TempDir),
// which stands for its instance folder's conf: the instance folder is /tmp.
constexpr char kPhpLocation[] =
    "\n"
    "    location ~ \\.php$ {\n"
    "        root           \"/srv/z/sites\";\n"
    "        fastcgi_pass   \"unix:/tmp/run/php-cgi.sock\";\n"
    "        fastcgi_index  index.php;\n"
    "        fastcgi_param  SCRIPT_FILENAME  $document_root$fastcgi_script_name;\n"
    "        include        fastcgi_params;\n"
    "        fastcgi_param  HTTPS            $zentrova_https;\n"
    "        fastcgi_param  SERVER_PORT      $zentrova_server_port;\n"
    "    }\n"
    "\n";

// The target is the first server block inside http, found past a comment that says "server {" and
// past the braces of a map block. The location goes before that block's own closing brace, after
// the nested "location /", and the second server block stays as it was. A second run finds the
// location it added and writes nothing.
TEST(NginxEditsTest, PhpLocation) {
  RunTable(
      {
          {"inside the first server block of the http block, to php-cgi's socket",
           "# server { in a comment }\nhttp {\n    map $a $b {\n    }\n    server {\n"
           "        location / {\n        }\n    }\n    server {\n    }\n}\n",
           "# server { in a comment }\nhttp {\n    map $a $b {\n    }\n    server {\n"
           "        location / {\n        }\n" +
               std::string(kPhpLocation) + "    }\n    server {\n    }\n}\n"},
          {"an active PHP location: not written",
           "http {\n    server {\n        location ~ \\.php$ {\n        }\n    }\n}\n",
           std::nullopt},
          {"a commented-out example does not count: PHP would be handed out as text",
           "http {\n    server {\n        #location ~ \\.php$ {\n        #}\n    }\n}\n",
           "http {\n    server {\n        #location ~ \\.php$ {\n        #}\n" +
               std::string(kPhpLocation) + "    }\n}\n"},
      },
      OnInstance("nginx", [](const config::WebServerInstance& inst) {
        // An empty runtime will do, since nothing in the expected location comes from it: the root
        // and the socket path both follow from the instance.
        return PatchNginxPHPFastCGI(inst, runtimes::Binary{});
      }));
}

// nginx accepts daemon and pid only at the top level and the temp paths only inside http, so the
// edit has two places to insert: the start of the file and right after the opening brace of http.
// An active directive counts as present whatever its value, so "daemon on;" stays, while the
// commented "#daemon on;" does not count.
TEST(NginxEditsTest, Platform) {
  // The order in which the edit writes the five lines. When some exist already, the missing ones
  // keep this order and go in front of them, as the second case shows.
  const std::string temps =
      "    client_body_temp_path temp/client_body_temp;\n"
      "    proxy_temp_path temp/proxy_temp;\n"
      "    fastcgi_temp_path temp/fastcgi_temp;\n"
      "    uwsgi_temp_path temp/uwsgi_temp;\n"
      "    scgi_temp_path temp/scgi_temp;\n";
  RunTable(
      {
          {"all missing: top level and inside the http block",
           "#daemon on;\nevents {}\nhttp {\n    server {\n    }\n}\n",
           "daemon off;\npid logs/nginx.pid;\n#daemon on;\nevents {}\nhttp {\n" + temps +
               "    server {\n    }\n}\n"},
          {"only the missing ones",
           "daemon on;\nhttp {\n    proxy_temp_path /t/p;\n    scgi_temp_path  /t/s 1;\n}\n",
           "pid logs/nginx.pid;\ndaemon on;\nhttp {\n"
           "    client_body_temp_path temp/client_body_temp;\n"
           "    fastcgi_temp_path temp/fastcgi_temp;\n"
           "    uwsgi_temp_path temp/uwsgi_temp;\n"
           "    proxy_temp_path /t/p;\n    scgi_temp_path  /t/s 1;\n}\n"},
          {"the stock file has them all: not written", webfiles::StockNginxConf(), std::nullopt},
      },
      PatchNginxPlatform);
}

// Edits that fail leave the file as it was.
TEST(EditErrorsTest, FileUnchanged) {
  // Carries its own edit, unlike Case, because the failures of three different edits share one
  // table.
  struct ErrorCase {
    std::string name;
    std::string input;
    Edit edit;
    std::string message;  // "<path>" stands for the file's path
  };
  const Edit vhosts = OnInstance("nginx", PatchNginxVhostsInclude);
  const Edit php = OnInstance("nginx", [](const config::WebServerInstance& inst) {
    return PatchNginxPHPFastCGI(inst, runtimes::Binary{});
  });
  // The first input has an include the edit would take out before it looks for the end of the http
  // block. That the file still holds it afterwards shows that the changes are made on the text in
  // memory and written only when the whole edit succeeds. In the third input the word "http" in a
  // comment is enough to get past "no http block found" and fail on the missing brace.
  const std::vector<ErrorCase> cases = {
      {"unclosed http block", "include vhosts.conf;\nhttp {\n    server {\n    }\n", vhosts,
       "patchNginxVhostsInclude: unbalanced http block in <path>"},
      {"no http", "events {}\n", vhosts, "patchNginxVhostsInclude: no http block found in <path>"},
      {"no brace after http", "events {}\n# http\n", vhosts,
       "patchNginxVhostsInclude: no '{' after http in <path>"},
      {"PHP location without a server block", "http {\n    include mime.types;\n}\n", php,
       "patchNginxPHPFastCGI: no server block found in <path>"},
      {"PHP location: a server block outside http only", "server {\n}\nhttp {\n}\n", php,
       "patchNginxPHPFastCGI: no server block found in <path>"},
      {"platform: temp paths without an http block", "events {}\n", PatchNginxPlatform,
       "PatchNginxPlatform: no http block found in <path>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path path = dir.path() / "nginx.conf";
    WriteInput(path, c.input);
    const FileState before = testing::StateOf(path);
    auto status = c.edit(path);
    ASSERT_FALSE(status);
    std::string message = c.message;
    // 6 is the length of "<path>". Each message has to contain that mark: without it find returns
    // npos and replace throws std::out_of_range.
    message.replace(message.find("<path>"), 6, path.string());
    EXPECT_EQ(status.error().message(), message);
    const FileState after = testing::StateOf(path);
    EXPECT_EQ(after.text, before.text);
    // The same inode rules out that the old text was written back into a new file.
    EXPECT_EQ(after.inode, before.inode);
  }
}

// A path that could change what the file says is refused before the file is
// read: the edit writes nothing.
TEST(EditErrorsTest, UnsafePathsRefused) {
  // Each value breaks out of its place in another way: a double quote ends the quoted path, "$"
  // starts a variable, ";" ends an nginx directive, and a newline starts a line of its own.
  const std::vector<std::string> unsafe = {"/srv/a\"b", "/srv/$HOME", "/srv/a;b", "/srv/a\nb"};
  for (const auto& bad : unsafe) {
    SCOPED_TRACE(bad);
    // The edits that write a path taken from their arguments. PatchNginxVhostsInclude is not among
    // them, since the include it writes is a fixed relative name. An edit that starts to write
    // such a path belongs in this list.
    const std::vector<Edit> edits = {
        [&](const fs::path& p) { return PatchApacheServerRoot(p, bad); },
        [&](const fs::path& p) { return PatchApacheLogs(p, bad); },
        [&](const fs::path& p) { return PatchApachePlatform(p, bad); },
        [&](const fs::path& p) { return PatchNginxDocRoot(p, bad); },
        [&](const fs::path& p) { return PatchNginxLogs(p, bad); },
        [&](const fs::path& p) {
          config::WebServerInstance inst = Instance("apache", p);
          inst.doc_root = bad;
          return PatchApacheDocRoot(inst);
        },
        [&](const fs::path& p) {
          config::WebServerInstance inst = Instance("apache", p);
          inst.vhosts_path = bad;
          return PatchInstanceVhostsInclude(inst);
        },
        [&](const fs::path& p) {
          config::WebServerInstance inst = Instance("nginx", p);
          inst.doc_root = bad;
          return PatchNginxPHPFastCGI(inst, runtimes::Binary{});
        },
    };
    for (size_t i = 0; i < edits.size(); ++i) {
      // The edits have no names here, so a failure shows the position in the list, counted from 0:
      // 0 is PatchApacheServerRoot and 7 is PatchNginxPHPFastCGI.
      SCOPED_TRACE(i);
      testing::TempDir dir;
      const fs::path path = dir.path() / "server.conf";
      // The text has an http block with a server block, so the nginx PHP edit would succeed on it
      // with a proper path. The kind checked below then tells the refusal of the path from any
      // other failure.
      WriteInput(path, "http {\n    server {\n    }\n}\n");
      const FileState before = testing::StateOf(path);
      auto status = edits[i](path);
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().kind(), ErrorKind::kBadInput);
      EXPECT_EQ(testing::StateOf(path).inode, before.inode);
    }
  }
}

TEST(CopyFileTest, NewFileIs0644AndFolderMade) {
  testing::TempDir dir;
  testing::WriteText(dir.path() / "src.conf", "a\nb\n");
  // With the umask cleared, the mode seen below is the one CopyFile asks for; under the common
  // umask 022 a file made with 0666 would also come out as 0644. The umask belongs to the whole
  // process, so it is put back before the first ASSERT, which could leave the test early.
  const mode_t old_umask = ::umask(0);
  auto status = CopyFile(dir.path() / "src.conf", dir.path() / "x/y/dst.conf");
  ::umask(old_umask);
  ASSERT_TRUE(status) << status.error().message();
  const FileState copied = testing::StateOf(dir.path() / "x/y/dst.conf");
  EXPECT_EQ(copied.text, "a\nb\n");
  EXPECT_EQ(copied.mode, 0644u);

  // A missing source must not leave an empty destination behind, which a server would later read
  // as its configuration.
  auto missing = CopyFile(dir.path() / "none.conf", dir.path() / "z/dst.conf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::kNotFound);
  EXPECT_FALSE(fs::exists(dir.path() / "z/dst.conf"));
}

// All three files get the same commented line, so the nginx one staying commented shows that the
// type decides, not the content. The type is written "APACHE" to cover the comparison in any case.
TEST(AccessCompatTest, EveryApacheInstance) {
  testing::TempDir dir;
  const std::string commented = "#LoadModule access_compat_module modules/mod_access_compat.so\n";
  config::Config doc;
  for (const char* id : {"a1", "n1", "a2"}) {
    config::WebServerInstance web = Instance(id[0] == 'a' ? "APACHE" : "nginx", dir.path() / id);
    web.id = id;
    testing::WriteText(web.config_path, commented);
    doc.web_servers.push_back(web);
  }
  ASSERT_TRUE(ApplyAccessCompatToAllApacheWebServers(&doc));
  // substr(1) drops the "#" in front, which is all the edit may change.
  EXPECT_EQ(testing::ReadText(dir.path() / "a1"), commented.substr(1));
  EXPECT_EQ(testing::ReadText(dir.path() / "n1"), commented);
  EXPECT_EQ(testing::ReadText(dir.path() / "a2"), commented.substr(1));

  // Index 2 is "a2", the last record. The file of "a1" has its module active by now, so it passes
  // without a write and the run gets as far as the missing file, whose id the message has to name.
  doc.web_servers[2].config_path = (dir.path() / "missing").string();
  auto status = ApplyAccessCompatToAllApacheWebServers(&doc);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message().starts_with("enable mod_access_compat for a2: "))
      << status.error().message();
  EXPECT_EQ(ApplyAccessCompatToAllApacheWebServers(nullptr).error().message(),
            "nil config passed to instances manager");
}

// Preparations from runtime folders holding only the stock base files.
class PrepareTest : public ::testing::Test {
 protected:
  // Sets only the root folder and the base file of each runtime, which is what a preparation
  // without PHP needs here.
  void SetUp() override {
    apache_.root_dir = (dir_.path() / "bin/apache").string();
    apache_.config_path = (dir_.path() / "bin/apache/conf/httpd.conf").string();
    testing::WriteText(apache_.config_path, webfiles::StockHttpdConf(apache_.root_dir));
    nginx_.root_dir = (dir_.path() / "bin/nginx").string();
    nginx_.config_path = (dir_.path() / "bin/nginx/conf/nginx.conf").string();
    testing::WriteText(nginx_.config_path, webfiles::StockNginxConf());
    // The one companion file the nginx runtime has. NginxLayout uses it to see a companion copied,
    // and the absence of fastcgi.conf to see one skipped.
    testing::WriteText(dir_.path() / "bin/nginx/conf/mime.types", "types {}\n");
  }

  // Only builds the record and makes nothing on disk. Tests rely on this when they take a missing
  // "instances" folder as proof that a preparation was refused before it wrote. A type other than
  // nginx, "lighttpd" included, gets an httpd.conf path.
  config::WebServerInstance Record(const std::string& type) const {
    const fs::path inst = dir_.path() / "instances/web/w1";
    config::WebServerInstance web =
        Instance(type, inst / "conf" / (EqualsNginx(type) ? "nginx.conf" : "httpd.conf"));
    web.doc_root = (dir_.path() / "sites").string();
    web.vhosts_path = (inst / "conf/sites-enabled/vhosts.conf").string();
    web.logs_dir = (inst / "logs").string();
    return web;
  }
  // Knows just the two spellings the tests use; a test with a third one, such as "Nginx", would be
  // given the Apache runtime and file name.
  static bool EqualsNginx(const std::string& type) { return type == "nginx" || type == "NGINX"; }
  // Returns a reference to the fixture's member, so a test that wants to change the runtime has to
  // copy it first.
  const runtimes::Binary& Runtime(const std::string& type) const {
    return EqualsNginx(type) ? nginx_ : apache_;
  }

  testing::TempDir dir_;
  runtimes::Binary apache_, nginx_;
};

TEST_F(PrepareTest, TypeChoosesThePreparation) {
  struct TypeCase {
    std::string type;
    std::string error;  // "": prepared
    std::string marker;
  };
  for (const TypeCase& c : std::vector<TypeCase>{
           {"Apache", "", "Include \""},
           {"NGINX", "", "include sites-enabled/vhosts.conf;"},
           {"lighttpd", "unsupported web server engine \"lighttpd\"", ""},
       }) {
    SCOPED_TRACE(c.type);
    const config::WebServerInstance web = Record(c.type);
    auto status = PrepareWebServerInstanceFilesystem(config::Config{}, fs::path(), &web,
                                                     Reach::kLoopback, Runtime(c.type), {});
    if (!c.error.empty()) {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().message(), c.error);
      // The type is checked before the first folder is made. This relies on the removal at the end
      // of the loop body, since the earlier cases did make the folder.
      EXPECT_FALSE(fs::exists(dir_.path() / "instances"));
      continue;
    }
    ASSERT_TRUE(status) << status.error().message();
    // The marker tells which preparation ran: the Apache include has a capital letter and a quoted
    // path, the nginx one a relative path and a semicolon.
    EXPECT_NE(testing::ReadText(web.config_path).find(c.marker), std::string::npos);
    fs::remove_all(dir_.path() / "instances");
  }
  EXPECT_EQ(PrepareWebServerInstanceFilesystem(config::Config{}, fs::path(), nullptr,
                                               Reach::kLoopback, {}, {})
                .error()
                .message(),
            "nil web server instance");
}

TEST_F(PrepareTest, NginxPortZeroKeepsBaseListen) {
  config::WebServerInstance web = Record("nginx");
  web.ports.http = 0;
  ASSERT_TRUE(PrepareWebServerInstanceFilesystem(config::Config{}, fs::path(), &web, Reach::kLan,
                                                 nginx_, {}));
  const std::string conf = testing::ReadText(web.config_path);
  EXPECT_NE(conf.find("\n        listen       80;\n"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("0.0.0.0"), std::string::npos) << conf;
}

TEST_F(PrepareTest, NginxLayout) {
  const config::WebServerInstance web = Record("nginx");
  const fs::path conf = fs::path(web.config_path).parent_path();
  // An existing companion and vhosts file stay as they are.
  testing::WriteText(conf / "fastcgi_params", "mine\n");
  // Stands for a vhosts file that already lists sites: preparing the instance again must not
  // replace it with an empty one.
  testing::WriteText(web.vhosts_path, "# sites\n");
  ASSERT_TRUE(PrepareWebServerInstanceFilesystem(config::Config{}, fs::path(), &web,
                                                 Reach::kLoopback, nginx_, {}));
  // The folders that the temp path directives name, relative to the instance folder. They belong
  // to the server account because nginx's workers, which run under it, write there, while the logs
  // folder checked below stays with the process that prepares the instance.
  for (const char* temp :
       {"client_body_temp", "proxy_temp", "fastcgi_temp", "uwsgi_temp", "scgi_temp"}) {
    EXPECT_TRUE(fs::is_directory(conf.parent_path() / "temp" / temp)) << temp;
    EXPECT_EQ(Owner(conf.parent_path() / "temp" / temp), ServerOwner()) << temp;
  }
  EXPECT_TRUE(fs::is_directory(web.logs_dir));
  EXPECT_EQ(Owner(web.logs_dir), ::geteuid()) << "the root master opens its logs there";
  EXPECT_EQ(testing::ReadText(conf / "mime.types"), "types {}\n");
  EXPECT_EQ(testing::ReadText(conf / "fastcgi_params"), "mine\n");
  // The runtime has no fastcgi.conf, so none may appear in the instance; a companion missing from
  // the runtime is passed over and does not fail the preparation.
  EXPECT_FALSE(fs::exists(conf / "fastcgi.conf"));
  EXPECT_EQ(testing::ReadText(web.vhosts_path), "# sites\n");

  // A copy of the runtime with only the base file's path taken away, so the message can come from
  // nothing else.
  runtimes::Binary no_base = nginx_;
  no_base.config_path.clear();
  EXPECT_EQ(PrepareWebServerInstanceFilesystem(config::Config{}, fs::path(), &web, Reach::kLoopback,
                                               no_base, {})
                .error()
                .message(),
            "nginx binary has no ConfigPath set");
}

TEST_F(PrepareTest, ApacheLayout) {
  const config::WebServerInstance web = Record("apache");
  ASSERT_TRUE(PrepareWebServerInstanceFilesystem(config::Config{}, fs::path(), &web,
                                                 Reach::kLoopback, apache_, {}));
  // The file has to exist before the server starts, because Apache refuses a configuration whose
  // Include names a missing file. A comment line is enough for that.
  EXPECT_EQ(testing::ReadText(web.vhosts_path), "# Zentrova vhosts\n");
  EXPECT_EQ(Owner(web.logs_dir), ::geteuid()) << "the root master opens its logs there";
  EXPECT_EQ(testing::StateOf(web.config_path).mode, 0644u);
}

// Unsafe values in any path the files name: refused before anything is made.
TEST_F(PrepareTest, UnsafePathsRefusedBeforeAnyWrite) {
  using Setter = std::function<void(config::WebServerInstance&, runtimes::Binary&)>;
  // Each setter spoils one path and leaves the others usable, so a check left out for that path
  // makes its case fail. The name is used only in the trace.
  const std::vector<std::pair<std::string, Setter>> cases = {
      {"docRoot", [](auto& w, auto&) { w.doc_root += "\"x"; }},
      {"configPath", [](auto& w, auto&) { w.config_path += "$x"; }},
      {"vhostsPath", [](auto& w, auto&) { w.vhosts_path += ";x"; }},
      {"logsDir", [](auto& w, auto&) { w.logs_dir += "\nx"; }},
      {"runtime rootDir", [](auto&, auto& b) { b.root_dir += ";"; }},
  };
  for (const std::string type : {"apache", "nginx"}) {
    for (const auto& [name, set] : cases) {
      SCOPED_TRACE(type + " " + name);
      config::WebServerInstance web = Record(type);
      // A copy, since the last setter changes the runtime and the fixture's own has to stay usable
      // for the following cases.
      runtimes::Binary runtime = Runtime(type);
      set(web, runtime);
      auto status = PrepareWebServerInstanceFilesystem(config::Config{}, fs::path(), &web,
                                                       Reach::kLoopback, runtime, {});
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().kind(), ErrorKind::kBadInput);
      // Holds for all ten combinations, two types by five paths: every path is checked before the
      // first folder is made, even one that would be written late in the preparation.
      EXPECT_FALSE(fs::exists(dir_.path() / "instances"));
    }
  }
}

}  // namespace
}  // namespace zentrova::webfiles
